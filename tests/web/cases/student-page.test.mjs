// The student page keeps every answer the student gave: a save that failed stays "not saved" (never
// "answered"), goes again on the next change, when the connection comes back and before the
// hand-in, whose dialog names the questions left unanswered or unsaved. A student who loses the
// agent mid-exam and comes back has all his answers on the console. A resumed exam goes on with
// its time and the operation questions' state; the end screen shows the scores the service lets
// him see; the time warnings are on screen.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test, expect } from '@playwright/test';
import {
  rig, shot, teacherThroughPortal, demoExamAs, createService, studentRowOf, studentLogsIn, studentStartsOn,
  goToKind, paperOnConsole, answersOf, addInAnswers, nextPeriodNow, reportAgentLogOnFailure,
} from './helpers.mjs';

const R = rig();
reportAgentLogOnFailure(test, R);
test.skip(!R, 'no rig (see the set-up output)');

const SERVICE = '26121511';
const RESULT_ONLY = '26121512';

let teacher;

test.describe.configure({ mode: 'serial' });

const nav = (page) => page.getByRole('navigation', { name: '题目导航' });
const navButton = (page, n) => nav(page).getByRole('button', { name: new RegExp('^第 ' + n + ' 题') });
const marks = (page, text) => page.getByRole('status').filter({ hasText: text });

// Opens the operation question on screen; while the agent still closes an earlier session (of an
// earlier case) it says so, and the student tries again, as the page asks him to.
async function openOperation(page) {
  await expect(async () => {
    const [opened] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/local/op/ques/open')),
      page.getByRole('button', { name: '打开题目' }).click(),
    ]);
    expect((await opened.json()).code).toBe('0');
  }).toPass({ timeout: 60000, intervals: [2000] });
}

test.beforeAll(async ({ browser }) => {
  await demoExamAs(SERVICE);
  teacher = await teacherThroughPortal(browser);
  await createService(teacher, SERVICE, expect);
});

test.afterAll(async () => {
  if (teacher) await teacher.context().close();
});

test('a failed save is not answered, shows "not saved", goes again on the next change and the hand-in lists it', async ({ browser }) => {
  const page = await (await browser.newContext()).newPage();
  await studentStartsOn(page, R.console + '/web_student/', 'S2026001', 'lm2026', expect);
  await shot(page, 'student-paper');
  // The console's answer route goes away.
  const dropped = [];
  await page.route('**/api/mivo/student/submit/answer', (route) => { dropped.push(route.request().postDataJSON()); return route.abort(); });
  await page.getByRole('radio', { name: /中央处理器/ }).check();
  await expect(marks(page, '未保存')).toBeVisible();
  await expect(navButton(page, 1)).toHaveAccessibleName(/未保存/);
  await expect(navButton(page, 1)).not.toHaveAccessibleName(/已作答/);
  // The page's words, not the browser's.
  await expect(page.getByRole('alert')).toHaveText('无法连接控制台，请检查网络');
  await shot(page, 'student-not-saved');

  // The hand-in sends it once more (still refused) and names it, and every question not answered,
  // the operation questions among them.
  const office = await goToKind(page, 'Word 操作题', expect);
  const web = await goToKind(page, '网页操作题', expect);
  const before = dropped.length;
  await page.getByRole('button', { name: '交卷' }).click();
  const dialog = page.getByRole('dialog', { name: '确认交卷' });
  await expect(dialog).toBeVisible();
  expect(dropped.length).toBeGreaterThan(before);
  await expect(dialog).toContainText('有 1 道题的答案尚未保存到考试服务：第 1 题。');
  const unanswered = (await dialog.textContent()).match(/未作答：第 ([0-9、]+) 题。/);
  expect(unanswered).not.toBeNull();
  const numbers = unanswered[1].split('、').map(Number);
  expect(numbers).toContain(office);
  expect(numbers).toContain(web);
  expect(numbers).not.toContain(1);
  await shot(page, 'student-confirm-unsaved');
  await dialog.getByRole('button', { name: '继续作答' }).click();

  // Back again: the next answer sends the unsaved one with it.
  await page.unroute('**/api/mivo/student/submit/answer');
  await goToKind(page, '多选题', expect);
  await page.getByRole('checkbox', { name: /键盘/ }).check();
  await expect(navButton(page, 1)).toHaveAccessibleName(/已作答/);
  await expect(navButton(page, 1)).not.toHaveAccessibleName(/未保存/);
  const held = answersOf((await paperOnConsole(page)).data.paper);
  expect(held['900101']).toBeTruthy();
  expect(held['900201']).toBe('A');
  await page.context().close();
});

test('an answer the console refuses as too large shows as refused, not as a lost connection', async ({ browser }) => {
  const page = await (await browser.newContext()).newPage();
  // The student of the first case, back in his exam.
  await studentLogsIn(page, R.console + '/web_student/', 'S2026001', 'lm2026', expect);
  await page.getByRole('button', { name: '继续考试' }).click();
  await expect(page.getByRole('timer')).toBeVisible();
  await goToKind(page, '填空题', expect);
  const blank = page.getByLabel('第 1 空');
  const refused = page.getByRole('alert').filter({ hasText: '提交的内容过大' });
  const lost = page.getByRole('alert').filter({ hasText: '无法连接控制台' });
  // A blank of 90,000 bytes: over what the console takes for a blanks answer (64 KiB).
  await blank.fill('长'.repeat(30000));
  await blank.press('Tab');
  await expect(refused).toBeVisible();
  await expect(marks(page, '未保存')).toBeVisible();
  await expect(lost).toHaveCount(0);
  // A bare 413 (a proxy's, without the console's envelope) reads the same.
  await page.route('**/api/mivo/student/submit/answer', (route) =>
    route.fulfill({ status: 413, contentType: 'text/html', body: '<html>413 Request Entity Too Large</html>' }));
  await blank.fill('短');
  await blank.press('Tab');
  await expect(refused).toBeVisible();
  await expect(lost).toHaveCount(0);
  await page.unroute('**/api/mivo/student/submit/answer');
  await shot(page, 'student-answer-too-large');
  await page.context().close();
});

test.describe('through the agent', () => {
  test.skip(!!R && !R.agent, 'no agent under test: ' + (R && R.agentSkipped));
  // The student the agent under test already knows from the operation cases: the agent keeps
  // another student's recent session on this machine from being replaced.
  const CODE = 'S2026002';
  const PASSWORD = 'zh2026';
  let student;

  test.beforeAll(() => {
    // The office suite for the agent's check of this machine at the start (once: an earlier case
    // may have installed it and its programs may be running).
    const root = path.join(R.agentData, 'office');
    if (fs.existsSync(path.join(root, 'office6'))) return;
    execFileSync(R.officeInstall, ['--root', root],
      { env: Object.assign({}, process.env, { LOCALAPPDATA: R.agentData }), stdio: 'pipe' });
  });

  test.afterAll(async () => { if (student) await student.context().close(); });

  test('answers given while the agent is away reach the console when it is back, shown as saved', async ({ browser }) => {
    const context = await browser.newContext();
    student = await context.newPage();
    const url = R.console + '/web_student/?agentPort=' + R.agentPort;
    await studentStartsOn(student, url, CODE, PASSWORD, expect);

    // The Word question through the agent and the simulated suite: ready, nothing said about a
    // result the student has not made yet; then the add-in's answer is submitted.
    await goToKind(student, 'Word 操作题', expect);
    const state = student.getByRole('status').filter({ hasText: '状态：' });
    await openOperation(student);
    await expect(state).toHaveText('状态：已就绪', { timeout: 45000 });
    await expect(student.getByText('作答：尚未提交')).toBeVisible();
    await expect(student.getByRole('alert').filter({ hasText: '操作题出错' })).toHaveCount(0);
    await expect(student.getByText(/apiOp/)).toHaveCount(0);
    await shot(student, 'question-operation-agent');
    expect((await addInAnswers()).code).toBe('0');
    await expect(student.getByText('作答：已提交')).toBeVisible({ timeout: 45000 });

    // The web question saved through the agent, which hands the work on the drive to the console.
    // (After the operation cases the agent still holds this student's closed session of the same
    // question from another exam: the page follows this open, never that session.)
    await goToKind(student, '网页操作题', expect);
    await openOperation(student);
    await expect(student.getByText(/^网页文件在 \//)).toBeVisible({ timeout: 45000 });
    // The tasks show before the agent's open has answered; the save opens with it.
    const saveWeb = student.getByRole('button', { name: '保存本题' });
    await expect(saveWeb).toBeEnabled({ timeout: 45000 });
    await saveWeb.click();
    await expect(marks(student, '已保存')).toBeVisible();

    // The agent goes away: every call to it fails.
    const agentRoutes = 'http://127.0.0.1:' + R.agentPort + '/**';
    await context.route(agentRoutes, (route) => route.abort());
    await goToKind(student, '单选题', expect);
    await student.getByRole('radio', { name: /中央处理器/ }).check();
    await expect(marks(student, '未保存')).toBeVisible();
    await goToKind(student, '填空题', expect);
    await student.getByLabel('第 1 空').fill('CPU');
    await student.getByLabel('第 2 空').fill('内存');
    await student.getByLabel('第 2 空').press('Tab');
    await expect(marks(student, '未保存')).toBeVisible();
    const composite = await goToKind(student, '综合题', expect);
    await student.getByRole('group', { name: '小题 1 作答' }).getByRole('radio', { name: /云存储/ }).check();
    await expect(marks(student, '未保存')).toBeVisible();
    // The agent gone: the page says it is the agent (and waits for it), and keeps the answers.
    await expect(student.getByRole('alert').filter({ hasText: '考试助手' })).toHaveText(['考试助手未运行，请稍候或举手联系老师']);
    await expect(student.getByText(/fetch|Failed/i)).toHaveCount(0);
    await expect(student.getByText('无法连接控制台')).toHaveCount(0);
    await expect(nav(student).getByRole('button', { name: /未保存/ })).toHaveCount(3);
    await shot(student, 'student-agent-away');

    // Back: within a heartbeat the page sends them again and shows them saved.
    await context.unroute(agentRoutes);
    await expect(nav(student).getByRole('button', { name: /未保存/ })).toHaveCount(0, { timeout: 30000 });
    await expect(student.getByRole('status').filter({ hasText: '连接已恢复' })).toBeVisible();
    await expect(navButton(student, composite)).not.toHaveAccessibleName(/已作答/);   // one sub-question of three
    for (const n of [1]) await expect(navButton(student, n)).toHaveAccessibleName(/已作答/);
    const consolePaper = (await paperOnConsole(student)).data.paper;
    const held = answersOf(consolePaper);
    expect(held['900101']).toBeTruthy();
    expect(held['900401']).toBe('CPU,$$$,内存');
    expect(held['900501:90050101']).toBeTruthy();
    // The web question's answer is held (graded from the work at the console).
    expect(held['900701']).toBeTruthy();
  });

  test('a new login goes on with the time left and the operation questions\' state', async ({ browser }) => {
    await student.context().close();
    student = await (await browser.newContext()).newPage();
    await studentLogsIn(student, R.console + '/web_student/?agentPort=' + R.agentPort, CODE, PASSWORD, expect);
    await expect(student.getByRole('heading', { name: '继续考试' })).toBeVisible();
    await expect(student.getByText(/^剩余时间：\d+:\d\d/)).toBeVisible();
    await expect(student.getByRole('radio', { name: '信息技术期末演示卷' })).toHaveCount(0);
    await shot(student, 'student-resume');
    await student.getByRole('button', { name: '继续考试' }).click();
    await expect(student.getByRole('timer')).toBeVisible();
    await expect(navButton(student, 1)).toHaveAccessibleName(/已作答/);

    await goToKind(student, 'Word 操作题', expect);
    // Its session was closed when the web question opened; the console holds its answer.
    await expect(student.getByText('作答：已提交')).toBeVisible();
    await goToKind(student, '网页操作题', expect);
    await expect(student.getByRole('listitem').filter({ hasText: '我的班级主页' })).toBeVisible();
    await expect(student.getByRole('status').filter({ hasText: '状态：' })).toHaveText(/状态：已就绪/);
    await shot(student, 'question-web-resumed');
  });

  test('the end screen shows the total, the sections and each question\'s state', async () => {
    await student.getByRole('button', { name: '交卷' }).click();
    const dialog = student.getByRole('dialog', { name: '确认交卷' });
    await expect(dialog).toBeVisible();
    await shot(student, 'student-confirm');
    const [analysis] = await Promise.all([
      student.waitForResponse((r) => r.url().endsWith('/info/analysis')),
      dialog.getByRole('button', { name: '确认交卷' }).click(),
    ]);
    const reply = await analysis.json();
    expect(reply.code).toBe('0');
    const d = reply.data;
    expect(d.available).toBe(true);
    await expect(student.getByRole('heading', { name: '试卷已提交' })).toBeVisible();
    await expect(student.locator('#total-score')).toHaveText('总分：' + d.paperScore + ' / ' + d.totalScore);
    const sections = student.getByRole('table', { name: '各部分得分' });
    for (const m of d.moduleScoreList) {
      await expect(sections.getByRole('row').filter({ has: student.getByRole('rowheader', { name: m.title }) }))
        .toContainText(String(m.studentScore));
    }
    const table = student.getByRole('table', { name: '逐题情况' });
    await expect(table).toBeVisible();
    // The single choice answered: its state from the reply.
    const single = d.paper.moduleList[0].groupList[0].questionList[0];
    const states = { 1: '正确', 2: '错误', 3: '部分正确', 0: '未评分' };
    await expect(table.getByRole('row').filter({ has: student.getByRole('rowheader', { name: '第 1 题', exact: true }) }))
      .toContainText(states[single.correctState]);
    await expect(table).toContainText('未作答');
    // The student's and the right option by their code and text; blanks in words.
    const answersIn = (caption) => table.getByRole('row').filter({ has: student.getByRole('cell', { name: caption, exact: true }) })
      .first().getByRole('cell');
    const cpu = single.optionList.find((o) => o.content === '中央处理器');
    await expect(answersIn('单选题').nth(3)).toHaveText(cpu.code + '. 中央处理器');
    await expect(answersIn('单选题').nth(4)).toHaveText(cpu.code + '. 中央处理器');
    await expect(answersIn('多选题').nth(4)).toHaveText('A. 键盘C. 鼠标');
    await expect(answersIn('多选题').nth(4).locator('.answer-option')).toHaveText(['A. 键盘', 'C. 鼠标']);
    await expect(answersIn('填空题').nth(3)).toHaveText('CPU；内存');
    await expect(answersIn('填空题').nth(4)).toHaveText('CPU 或 中央处理器；内存 或 主存');
    await expect(table).not.toContainText('$$$');
    await shot(student, 'student-result');
    await nextPeriodNow(teacher);
    await expect(studentRowOf(teacher, CODE)).toContainText('已交卷', { timeout: 20000 });
  });
});

test('the login asks for the 考号; the only paper is chosen already', async ({ browser }) => {
  const page = await (await browser.newContext()).newPage();
  await page.goto(R.console + '/web_student/');
  await expect(page.getByLabel('考号')).toBeFocused();
  await expect(page.getByLabel('学号')).toHaveCount(0);
  await page.getByLabel('考号').fill('S2026003');
  await page.getByLabel('密码').fill('wf2026');
  await page.getByRole('button', { name: '登录' }).click();
  await expect(page.getByRole('radio', { name: '信息技术期末演示卷' })).toBeChecked();
  await expect(page.getByRole('radio')).toHaveCount(1);
  await page.context().close();
});

// Papers to choose from, the page's calls stood in for: one of two is not chosen for the student.
test('with two papers a start without a chosen one asks for one first', async ({ browser }) => {
  const page = await (await browser.newContext()).newPage();
  const reply = (data) => ({ contentType: 'application/json', body: JSON.stringify({ code: '0', msg: 'success', data }) });
  const answers = {
    login: { token: 't', serviceInfo: { id: 's1', name: '演示' }, serviceConfig: { id: 's1', durationSeconds: 600 }, studentInfo: { name: '甲' } },
    'info/manual': { studentState: 0, manualInfo: { manualType: 1, manualList: [{ id: 'p1', title: '甲卷' }, { id: 'p2', title: '乙卷' }] } },
  };
  const starts = [];
  await page.route('**/api/mivo/student/**', (route) => {
    const tail = new URL(route.request().url()).pathname.slice('/api/mivo/student/'.length);
    if (tail === 'start') starts.push(route.request().postDataJSON());
    return route.fulfill(reply(answers[tail] || {}));
  });
  await page.goto(R.console + '/web_student/');
  await page.getByLabel('考号').fill('S1');
  await page.getByLabel('密码').fill('x');
  await page.getByRole('button', { name: '登录' }).click();
  await expect(page.getByRole('radio')).toHaveCount(2);
  await expect(page.getByRole('radio', { checked: true })).toHaveCount(0);
  await page.getByRole('button', { name: '开始考试' }).click();
  await expect(page.getByRole('alert')).toHaveText('请先选择一份试卷，再开始考试。');
  expect(starts).toEqual([]);
  await page.context().close();
});

test('warnings at 5 and 1 minutes are on screen', async ({ browser }) => {
  const page = await (await browser.newContext()).newPage();
  await page.clock.install();
  await studentStartsOn(page, R.console + '/web_student/', 'S2026003', 'wf2026', expect);
  const timer = page.getByRole('timer');
  const clock = (t) => t.trim().split(':').map(Number).reduce((a, n) => a * 60 + n, 0);
  const left = clock(await timer.textContent());
  const banner = page.locator('#time-warning');
  await expect(banner).toBeHidden();
  await page.clock.fastForward((left - 295) * 1000);
  await expect(banner).toBeVisible();
  await expect(banner).toContainText('距离考试结束还有 5 分钟');
  await shot(page, 'student-warning');
  await page.clock.fastForward(240 * 1000);
  await expect(banner).toContainText('距离考试结束还有 1 分钟');
  await page.context().close();
});

test('with "show result" alone the end screen shows the scores and no question by question', async ({ browser }) => {
  await demoExamAs(RESULT_ONLY, (doc) => { doc.examInfo.showAnalysis = 0; doc.examInfo.showResult = 1; });
  await createService(teacher, RESULT_ONLY, expect);
  const page = await (await browser.newContext()).newPage();
  await studentStartsOn(page, R.console + '/web_student/', 'S2026004', 'zq2026', expect);
  await page.getByRole('radio', { name: /中央处理器/ }).check();
  await expect(marks(page, '已保存')).toBeVisible();
  await page.getByRole('button', { name: '交卷' }).click();
  await page.getByRole('dialog', { name: '确认交卷' }).getByRole('button', { name: '确认交卷' }).click();
  await expect(page.locator('#total-score')).toHaveText(/^总分：[0-9.]+ \/ 100$/);
  await expect(page.getByRole('table', { name: '各部分得分' })).toBeVisible();
  await expect(page.getByRole('table', { name: '逐题情况' })).toHaveCount(0);
  await page.context().close();
});

// The console answers a heartbeat late (it froze): the countdown stays where the page's own clock
// has it, and the next heartbeat tells the console that, not the late reply's time plus its wait.
test('a heartbeat reply that waited does not add its wait to the countdown', async ({ browser }) => {
  const page = await (await browser.newContext()).newPage();
  await page.clock.install();
  await studentStartsOn(page, R.console + '/web_student/', 'S2026001', 'lm2026', expect);
  const clock = (t) => t.trim().split(':').map(Number).reduce((a, n) => a * 60 + n, 0);
  const beats = [];
  let held = false;
  await page.route('**/api/mivo/student/heartbeat', async (route) => {
    beats.push(route.request().postDataJSON().remainingSecs);
    if (held) return route.continue();
    held = true;
    const response = await route.fetch();
    const body = await response.json();
    // The reply stays away 8 s of the page's time (less than a beat).
    await page.clock.fastForward(8000);
    return route.fulfill({ response, json: body });
  });
  const [late] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/mivo/student/heartbeat')),
    nextPeriodNow(page),
  ]);
  const sent = beats[0];
  expect((await late.json()).data.serverRemainingSecs).toBe(sent);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const shown = clock(await page.getByRole('timer').textContent());
  expect(shown).toBeLessThanOrEqual(sent - 7);
  expect(shown).toBeGreaterThanOrEqual(sent - 10);
  await nextPeriodNow(page);
  await expect.poll(() => beats.length).toBe(2);
  expect(beats[1]).toBeLessThanOrEqual(sent - 17);
  await page.context().close();
});

// An office question of types 31 to 33 on a machine with the agent: the agent does not open these,
// so the page does not tell the student that he needs the agent he has. The agent and the console
// are stood in for by the page's routes (a paper with such a question exists in no fixture).
test('an office question the agent does not open does not ask for the agent', async ({ browser }) => {
  const page = await (await browser.newContext()).newPage();
  const agent = 'http://127.0.0.1:9';
  const reply = (data) => ({ contentType: 'application/json', headers: { 'Access-Control-Allow-Origin': '*' },
    body: JSON.stringify({ code: '0', msg: 'success', msgKey: 'ok', data }) });
  await page.route(agent + '/local/status', (route) => route.fulfill(reply({ app: 'cv_agent_mivo' })));
  const paper = { moduleList: [{ title: 'M', groupList: [{ questionTypeCaption: 'Excel 操作题', questionList: [
    { id: 7001, type: 31, questionTypeCaption: 'Excel 操作题', score: 10, content: '<p>完成表格。</p>' }] }] }] };
  const answers = {
    login: { token: 't', serviceInfo: { id: 's1', name: '演示' }, serviceConfig: { id: 's1', durationSeconds: 600, paperId: 'p1' }, studentInfo: { name: '甲' } },
    'info/manual': { studentState: 0, manualInfo: { manualType: 0 } },
    start: { paper, remainingSecs: 600, durationSeconds: 600 },
    heartbeat: { serverRemainingSecs: 600, commands: [] },
  };
  await page.route(agent + '/local/mivo/student/**', (route) => {
    if (route.request().method() === 'OPTIONS') return route.fulfill({ status: 204, headers: { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': 'Content-Type' } });
    const tail = new URL(route.request().url()).pathname.slice('/local/mivo/student/'.length);
    return route.fulfill(reply(answers[tail] || {}));
  });
  await page.goto(R.console + '/web_student/?agentPort=9');
  await page.getByLabel('考号').fill('S1');
  await page.getByLabel('密码').fill('x');
  await page.getByRole('button', { name: '登录' }).click();
  await page.getByRole('button', { name: '开始考试' }).click();
  await expect(page.getByRole('heading', { name: /^第 1 题 Excel 操作题/ })).toBeVisible();
  await expect(page.getByRole('note')).toHaveText('这类操作题不在本页面作答，考试助手也不打开它；请按老师的安排完成。');
  await expect(page.getByText('需要在考试机上通过 Quorin 考试助手完成')).toHaveCount(0);
  await page.context().close();
});
