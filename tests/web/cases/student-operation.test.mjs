// The student page's operation questions on a machine with the agent. The page talks to a small
// scripted agent in this file, which answers the operation routes itself (so that each state
// can be set and each request seen) and hands every other request to the agent under test, whose
// relay carries the exam to the console. The Word question opens, is followed through its states
// by long polls, shows its resources, its submission and its error, is reset after a
// confirmation and opens again; the web question shows its tasks, and its save goes to the agent's
// answer route without a grade of the page's own.
// Then the same on the agent under test itself, with its real drivers.
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { test, expect } from '@playwright/test';
import { rig, sim, shot, addInAnswers, goToKind as goToKindOf, nextPeriodNow } from './helpers.mjs';

const R = rig();
test.skip(!R, 'no rig (see the set-up output)');

const DEMO = '26121501';
const SERVICE = '26121506';
const CODE = 'S2026003';
const PASSWORD = 'wf2026';

const WEB_FOLDER = '/home/student/.cv/drives/X';

// The scripted agent: the operation routes from `sessions`, everything else to `target`.
function scriptedAgent(target) {
  const targetUrl = new URL(target);
  const sessions = new Map();   // sid -> {rev, state, vdisk, answerSubmitted, answerSubmitError, lastError}
  const calls = [];             // {route, query, body}
  const waiters = new Set();
  const wake = (sid) => { for (const w of [...waiters]) if (w.sid === sid) { waiters.delete(w); w.resolve(); } };
  const send = (req, res, code, data, msgKey) => {
    res.writeHead(200, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': req.headers.origin || '*', Vary: 'Origin' });
    res.end(JSON.stringify({ code, data, msg: msgKey, msgKey }));
  };
  const view = (sid, s) => ({
    sid, state: s.state, rev: s.rev, vdisk: s.vdisk, answerSubmitted: s.answerSubmitted,
    answerSubmitError: s.answerSubmitError, lastError: s.lastError, lastEvent: s.state,
    documentUploaded: s.answerSubmitted,
  });
  const routes = {
    'open': (body) => {
      const sid = 'q' + body.studentCode + '-' + body.questionId + (body.subId ? '-' + body.subId : '');
      // As the agent does: the live session of another question is closed.
      for (const other of [...sessions.keys()]) if (other !== sid) { sessions.delete(other); wake(other); }
      const web = body.questionType >= 51 && body.questionType <= 59;
      // A web question's files in the folder its drive maps (no drive letters here).
      sessions.set(sid, { rev: 1, state: 'opening', vdisk: web ? WEB_FOLDER : '', answerSubmitted: false, answerSubmitError: '', lastError: '' });
      return ['0', { sid, questionType: body.questionType, state: 'opening', wpsNative: !web, vdisk: web ? WEB_FOLDER : '' }, 'agent.api.success'];
    },
    'resource/open': (body) => ['0', { opened: true, vdisk: 'X:' }, 'agent.api.success'],
    'reset': (body) => { sessions.delete(body.sid); wake(body.sid); return ['0', { reset: true, paper: {} }, 'agent.api.success']; },
    'answer': (body) => (sessions.has(body.sid) ? ['0', { status: 'saved', questionId: '900701' }, 'agent.api.success']
      : ['1', {}, 'apiOpSessionNotFound']),
  };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const route = url.pathname.startsWith('/local/op/ques/') ? url.pathname.slice('/local/op/ques/'.length) : null;
    if (route === null || req.method === 'OPTIONS') {
      const headers = Object.assign({}, req.headers, { host: targetUrl.host });
      const forward = http.request({ host: targetUrl.hostname, port: targetUrl.port, method: req.method, path: req.url, headers }, (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      });
      forward.on('error', () => { res.writeHead(502); res.end(); });
      req.pipe(forward);
      return;
    }
    let text = '';
    req.on('data', (d) => { text += d; });
    req.on('end', async () => {
      const query = Object.fromEntries(url.searchParams);
      const body = text ? JSON.parse(text) : {};
      calls.push({ route, query, body });
      if (route === 'status') {
        const since = Number(query.since || 0);
        let s = sessions.get(query.sid);
        if (s && since > 0 && since >= s.rev) {
          await new Promise((resolve) => {
            const w = { sid: query.sid, resolve };
            waiters.add(w);
            setTimeout(() => { waiters.delete(w); resolve(); }, Math.min(Number(query.waitMs || 0), 30000));
          });
          s = sessions.get(query.sid);
        }
        if (!s) { send(req, res, '1', {}, 'apiOpSessionNotFound'); return; }
        send(req, res, '0', since >= s.rev ? Object.assign(view(query.sid, s), { unchanged: true }) : view(query.sid, s), 'agent.api.success');
        return;
      }
      const handler = routes[route];
      if (!handler) { send(req, res, '1', {}, 'agent.api.notFound'); return; }
      const [code, data, key] = handler(body);
      send(req, res, code, data, key);
    });
  });
  return {
    calls, sessions,
    // Changes a session as the engine would and answers the polls waiting for it.
    set(sid, fields) {
      const s = sessions.get(sid);
      Object.assign(s, fields);
      s.rev += 1;
      wake(sid);
    },
    listen: () => new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port))),
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

let teacher;
let student;
let agent;
let agentPort;

function studentRow(code) {
  return teacher.getByRole('region', { name: '学生', exact: true }).getByRole('row')
    .filter({ has: teacher.getByRole('rowheader', { name: code, exact: true }) });
}

const goToKind = (page, caption) => goToKindOf(page, caption, expect);

const callsOf = (route) => agent.calls.filter((c) => c.route === route);

test.describe('operation questions through the agent (scripted operation routes)', () => {
  test.describe.configure({ mode: 'serial' });
  test.skip(!!R && !R.agent, 'no agent under test: ' + (R && R.agentSkipped));

  test.beforeAll(async ({ browser }) => {
    agent = scriptedAgent(R.agent);
    agentPort = await agent.listen();
    // The office suite for the agent's environment check at the start.
    execFileSync(R.officeInstall, ['--root', path.join(R.agentData, 'office')],
      { env: Object.assign({}, process.env, { LOCALAPPDATA: R.agentData }), stdio: 'pipe' });
    const served = await sim('GET', 'exams/' + DEMO);
    await sim('POST', 'exams/' + SERVICE, served.data);
    teacher = await (await browser.newContext()).newPage();
    await teacher.clock.install();
    await teacher.goto(R.sim + '/portal?console=' + encodeURIComponent(R.console + '/web_teacher/'));
    await teacher.getByRole('link', { name: /T2026001/ }).click();
    await expect(teacher.getByRole('button', { name: '退出登录' })).toBeVisible();
    await teacher.getByLabel('考试编号').fill(SERVICE);
    await teacher.getByLabel('考试类型').selectOption('1');
    await teacher.getByRole('button', { name: '创建服务' }).click();
    await expect(teacher.getByRole('status').filter({ hasText: '服务已创建' })).toContainText(SERVICE);
    await expect(studentRow(CODE)).toContainText('未开始');
  });

  test.afterAll(async () => {
    if (teacher) await teacher.context().close();
    if (student) await student.context().close();
    if (agent) await agent.close();
  });

  test('the Word question opens, is followed to ready and submitted, shows its resources, is reset and opens again', async ({ browser }) => {
    student = await (await browser.newContext()).newPage();
    await student.goto(R.console + '/web_student/?agentPort=' + agentPort);
    await student.getByLabel('考号').fill(CODE);
    await student.getByLabel('密码').fill(PASSWORD);
    await student.getByRole('button', { name: '登录' }).click();
    await expect(student.getByRole('button', { name: '开始考试' })).toBeVisible();
    const paper = student.getByRole('radio', { name: '信息技术期末演示卷' });
    if (await paper.count()) await paper.check();
    await student.getByRole('button', { name: '开始考试' }).click();
    await expect(student.getByRole('timer')).toBeVisible();

    await goToKind(student, 'Word 操作题');
    await expect(student.getByText('需要在考试机上通过 Quorin 考试助手完成')).toHaveCount(0);
    const state = student.getByRole('status').filter({ hasText: '状态：' });
    await expect(state).toHaveText('状态：未打开');
    await expect(student.getByRole('button', { name: '打开资源' })).toBeHidden();

    await student.getByRole('button', { name: '打开题目' }).click();
    await expect(state).toHaveText('状态：正在打开…');
    await expect.poll(() => callsOf('open').length).toBe(1);
    const open = callsOf('open')[0].body;
    expect(open).toMatchObject({ serviceId: SERVICE, studentCode: CODE, questionId: '900601', questionType: 21, questionName: 'Word 操作题' });
    expect(open.token).toBeTruthy();
    expect(open.content).toContain('黑体');
    expect(open.remainingSecs).toBeGreaterThan(0);
    expect(open).not.toHaveProperty('subId');
    const sid = 'q' + CODE + '-900601';

    // The first poll answers at once; the next ones wait for a later revision.
    await expect.poll(() => callsOf('status').filter((c) => c.query.since === '1').length).toBeGreaterThan(0);
    const first = callsOf('status')[0].query;
    expect(first).toEqual({ sid });
    expect(callsOf('status').find((c) => c.query.since === '1').query).toEqual({ sid, since: '1', waitMs: '10000' });
    agent.set(sid, { state: 'ready', vdisk: 'X:' });
    await expect(state).toHaveText('状态：已就绪');
    // An agent that names a drive letter: said as a drive.
    await expect(student.getByText('题目资源在 X: 盘', { exact: true })).toBeVisible();
    await expect(student.getByText('作答：尚未提交')).toBeVisible();
    await student.getByRole('button', { name: '打开资源' }).click();
    await expect.poll(() => callsOf('resource/open').length).toBe(1);
    expect(callsOf('resource/open')[0].body).toEqual({ sid });
    await shot(student, 'operation-word-ready');

    // No result yet from the suite before the student did anything: not an error of his.
    agent.set(sid, { answerSubmitError: 'apiOpResultInvalid', lastError: 'apiOpResultInvalid' });
    await expect.poll(() => callsOf('status').filter((c) => c.query.since === '3').length).toBeGreaterThan(0);
    await expect(student.getByText('作答：尚未提交')).toBeVisible();
    await expect(student.getByRole('alert').filter({ hasText: '操作题出错' })).toBeHidden();
    // A failure is told in words, never as a key.
    agent.set(sid, { answerSubmitError: 'apiOpUploadFailed', lastError: 'apiOpUploadFailed' });
    await expect(student.getByText('作答：提交失败（答案上传失败）')).toBeVisible();
    await expect(student.getByRole('alert').filter({ hasText: '操作题出错' })).toHaveText('操作题出错（答案上传失败）');
    await expect(student.getByText(/apiOp/)).toHaveCount(0);
    agent.set(sid, { answerSubmitted: true, answerSubmitError: '', lastError: '' });
    await expect(student.getByText('作答：已提交')).toBeVisible();
    await expect(student.getByRole('alert').filter({ hasText: '操作题出错' })).toBeHidden();
    await shot(student, 'operation-word-submitted');
    // Each poll after the first names the revision it has seen.
    const sinces = () => callsOf('status').filter((c) => c.query.sid === sid).map((c) => Number(c.query.since || 0));
    expect(sinces()).toContain(4);
    await expect.poll(sinces).toContain(5);

    // The reset asks first; cancelled, nothing is sent.
    await student.getByRole('button', { name: '重做本题' }).click();
    const dialog = student.getByRole('dialog', { name: '重做本题' });
    await expect(dialog).toContainText('重做将清除本题已完成的内容');
    await dialog.getByRole('button', { name: '取消' }).click();
    await expect(dialog).toBeHidden();
    expect(callsOf('reset')).toHaveLength(0);
    await student.getByRole('button', { name: '重做本题' }).click();
    await dialog.getByRole('button', { name: '确认重做' }).click();
    await expect(state).toHaveText('状态：未打开 本题已重置，可以重新打开。');
    expect(callsOf('reset')).toHaveLength(1);
    expect(callsOf('reset')[0].body).toMatchObject({ sid, serviceId: SERVICE, studentCode: CODE, questionId: '900601', questionType: 21 });
    await expect(student.getByText('作答：尚未提交')).toBeVisible();
    await expect(student.getByRole('button', { name: '打开资源' })).toBeHidden();

    await student.getByRole('button', { name: '打开题目' }).click();
    await expect(state).toHaveText('状态：正在打开…');
    await expect.poll(() => callsOf('open').length).toBe(2);
    agent.set(sid, { state: 'ready' });
    await expect(state).toHaveText('状态：已就绪');
  });

  test('the web question opens on the drive, its save goes to the agent without grades; the Word session shows closed', async () => {
    const relayed = [];
    student.on('request', (req) => { if (req.url().endsWith('/submit/answer')) relayed.push(req.url()); });
    await goToKind(student, '网页操作题');
    // The tasks to read, no ticks.
    await expect(student.getByRole('listitem').filter({ hasText: '我的班级主页' })).toBeVisible();
    await expect(student.getByRole('checkbox')).toHaveCount(0);
    const save = student.getByRole('button', { name: '保存本题' });
    await expect(save).toBeDisabled();
    await student.getByRole('button', { name: '打开题目' }).click();
    await expect(student.getByText('网页文件在 ' + WEB_FOLDER, { exact: true })).toBeVisible();
    expect(callsOf('open').at(-1).body).toMatchObject({ questionId: '900701', questionType: 51 });
    await expect(save).toBeEnabled();
    await save.click();
    await expect(student.getByRole('status').filter({ hasText: '已保存' })).toBeVisible();
    expect(callsOf('answer')).toHaveLength(1);
    expect(callsOf('answer')[0].body).toEqual({
      sid: 'q' + CODE + '-900701', answer: { items: [{ itemId: 'w1' }, { itemId: 'w2' }] },
    });
    expect(relayed).toEqual([]);
    await shot(student, 'operation-web-saved');

    // Opening the web question closed the Word session at the agent.
    await goToKind(student, 'Word 操作题');
    await expect(student.getByRole('status').filter({ hasText: '状态：' })).toHaveText('状态：已关闭');
  });

  test('the student submits and the teacher\'s table shows it', async () => {
    await student.getByRole('button', { name: '交卷' }).click();
    const dialog = student.getByRole('dialog', { name: '确认交卷' });
    await dialog.getByRole('button', { name: '确认交卷' }).click();
    await expect(student.getByRole('heading', { name: '试卷已提交' })).toBeVisible();
    await nextPeriodNow(teacher);
    await expect(studentRow(CODE)).toContainText('已交卷', { timeout: 20000 });
  });
});

// The same page on the agent under test with its real drivers and the simulated office suite: the
// Word question opens in the office host and becomes ready; the simulated add-in's answer is
// submitted by the agent and the page shows it; the web question's save goes through the agent,
// which hands the work on the drive to the console; the student submits and the teacher's table
// shows it.
test.describe('operation questions on the agent under test', () => {
  test.describe.configure({ mode: 'serial' });
  test.skip(!!R && !R.agent, 'no agent under test: ' + (R && R.agentSkipped));

  const REAL = '26121508';
  const REAL_CODE = 'S2026002';
  let page;
  let desk;

  function row(code) {
    return desk.getByRole('region', { name: '学生', exact: true }).getByRole('row')
      .filter({ has: desk.getByRole('rowheader', { name: code, exact: true }) });
  }

  test.beforeAll(async ({ browser }) => {
    execFileSync(R.officeInstall, ['--root', path.join(R.agentData, 'office')],
      { env: Object.assign({}, process.env, { LOCALAPPDATA: R.agentData }), stdio: 'pipe' });
    const served = await sim('GET', 'exams/' + DEMO);
    await sim('POST', 'exams/' + REAL, served.data);
    desk = await (await browser.newContext()).newPage();
    await desk.clock.install();
    await desk.goto(R.sim + '/portal?console=' + encodeURIComponent(R.console + '/web_teacher/'));
    await desk.getByRole('link', { name: /T2026001/ }).click();
    await expect(desk.getByRole('button', { name: '退出登录' })).toBeVisible();
    await desk.getByLabel('考试编号').fill(REAL);
    await desk.getByLabel('考试类型').selectOption('1');
    await desk.getByRole('button', { name: '创建服务' }).click();
    await expect(desk.getByRole('status').filter({ hasText: '服务已创建' })).toContainText(REAL);
  });

  test.afterAll(async () => {
    if (desk) await desk.context().close();
    if (page) await page.context().close();
  });

  test('the Word question becomes ready and, after the add-in\'s answer, submitted', async ({ browser }) => {
    page = await (await browser.newContext()).newPage();
    await page.goto(R.console + '/web_student/?agentPort=' + R.agentPort);
    await page.getByLabel('考号').fill(REAL_CODE);
    await page.getByLabel('密码').fill('zh2026');
    await page.getByRole('button', { name: '登录' }).click();
    await expect(page.getByRole('button', { name: '开始考试' })).toBeVisible();
    const paper = page.getByRole('radio', { name: '信息技术期末演示卷' });
    if (await paper.count()) await paper.check();
    await page.getByRole('button', { name: '开始考试' }).click();
    await expect(page.getByRole('timer')).toBeVisible();

    await goToKind(page, 'Word 操作题');
    const state = page.getByRole('status').filter({ hasText: '状态：' });
    await page.getByRole('button', { name: '打开题目' }).click();
    await expect(state).toHaveText('状态：已就绪', { timeout: 45000 });
    // The simulated suite answers the open with an empty result, which the agent refuses: nothing
    // for the student to see before he did anything.
    await expect(page.getByText('作答：尚未提交')).toBeVisible();
    await expect(page.getByRole('alert').filter({ hasText: '操作题出错' })).toHaveCount(0);
    await shot(page, 'agent-word-ready');

    // The add-in reports the student's answer with its grade.
    expect((await addInAnswers()).code).toBe('0');
    await expect(page.getByText('作答：已提交')).toBeVisible({ timeout: 45000 });
    await shot(page, 'agent-word-submitted');
  });

  test('the web question is saved through the agent; the student submits', async () => {
    await goToKind(page, '网页操作题');
    await page.getByRole('button', { name: '打开题目' }).click();
    // The agent under test names the folder that its drive maps, not a drive letter.
    await expect(page.getByText(/^网页文件在 \/\S+$/)).toBeVisible({ timeout: 45000 });
    await expect(page.getByText(/X: 盘/)).toHaveCount(0);
    const [saved] = await Promise.all([
      page.waitForResponse((r) => r.url() === R.agent + '/local/op/ques/answer'),
      page.getByRole('button', { name: '保存本题' }).click(),
    ]);
    expect((await saved.json()).code).toBe('0');
    await expect(page.getByRole('status').filter({ hasText: '已保存' })).toBeVisible();
    // Both operation questions were open on this page: none of their rules or checks is in it.
    const dom = await page.content();
    for (const marking of ['paragraph(1).font.name', 'firstLineIndent', 'text(h1)', 'follows(img', 'ruleString']) {
      expect(dom).not.toContain(marking);
    }
    await shot(page, 'agent-web-saved');

    await page.getByRole('button', { name: '交卷' }).click();
    await page.getByRole('dialog', { name: '确认交卷' }).getByRole('button', { name: '确认交卷' }).click();
    await expect(page.getByRole('heading', { name: '试卷已提交' })).toBeVisible({ timeout: 45000 });
    await nextPeriodNow(desk);
    await expect(row(REAL_CODE)).toContainText('已交卷', { timeout: 20000 });
    await shot(desk, 'agent-teacher-submitted');
  });
});
