// The student page never loses an answer, on a rig of its own whose agent under test monitors the
// screen (an X display of its own, a screenshot every 10 s) and can be stopped and started again:
// a reload while the agent is down, a new window after the browser was closed, the hand-in at
// time-up while a blank is being typed (also when time-up is the service's end time), the teacher
// closing the service and activating it again (then finishing it at once), and the reset of the
// Word question. Every answer is checked on the console itself.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test, expect, chromium } from '@playwright/test';
import {
  rig, sim, shot, startRig, answersOf, goToKind, answerInPage, saveScreenshotPolicy, reportAgentLogOnFailure,
} from './helpers.mjs';
import { execFileSync } from 'node:child_process';

const SERVICE = '26121561';
const ENDING = '26121562';
const PAPER = '信息技术期末演示卷';
const STUDENTS = {
  reload: ['S2026001', 'lm2026'], window: ['S2026002', 'zh2026'], timeUp: ['S2026003', 'wf2026'],
  pause: ['S2026004', 'zq2026'], ending: ['S2026001', 'lm2026'],
};

test.describe.configure({ mode: 'serial' });

let S = null;               // this file's rig
let rigCommand = async () => ({});
let stopRig = async () => {};
let teacher;
reportAgentLogOnFailure(test, () => S);

test.beforeAll(async ({ browser }) => {
  test.setTimeout(240000);
  if (!rig()) return;
  const started = await startRig(['--monitored-agent']);
  stopRig = started.stop;
  rigCommand = started.command;
  if (started.ready.skipped || !started.ready.agent) {
    console.log('answers case: no monitored agent: ' + (started.ready.skipped || started.ready.agentSkipped));
    return;
  }
  S = started.ready;
  // The Word question needs the simulated office suite where this agent looks for it.
  execFileSync(S.officeInstall, ['--root', path.join(S.agentData, 'office')],
    { env: Object.assign({}, process.env, { LOCALAPPDATA: S.agentData }), stdio: 'pipe' });
  const served = await sim('GET', 'exams/26121501', undefined, S.sim);
  await sim('POST', 'exams/' + SERVICE, served.data, S.sim);
  const ending = JSON.parse(JSON.stringify(served.data));
  ending.examInfo.minute = 1;
  ending.examInfo.endTime = '{{SIM_TIME:+50}}';
  await sim('POST', 'exams/' + ENDING, ending, S.sim);
  teacher = await (await browser.newContext()).newPage();
  await teacher.goto(S.sim + '/portal?console=' + encodeURIComponent(S.console + '/web_teacher/'));
  await teacher.getByRole('link', { name: /T2026001/ }).click();
  await expect(teacher.getByRole('button', { name: '退出登录' })).toBeVisible();
  await createService(SERVICE);
  // Screenshots every 10 s in this service: each login hands the agent the service's policy whole
  // (without one, monitoring is off).
  await saveScreenshotPolicy(teacher, 10, expect);
});

test.afterAll(async () => {
  if (teacher) await teacher.context().close();
  await stopRig();
});

test.beforeEach(() => {
  test.skip(!rig(), 'no rig (see the set-up output)');
  test.skip(!S, 'no monitored agent under test on this machine (see the output)');
});

async function createService(id) {
  await teacher.getByLabel('考试编号').fill(id);
  await teacher.getByLabel('考试类型').selectOption('1');
  await teacher.getByRole('button', { name: '创建服务' }).click();
  await expect(teacher.getByRole('status').filter({ hasText: '服务已创建' })).toContainText(id);
}

async function serviceAction(id, label, done) {
  const row = teacher.getByRole('row').filter({ has: teacher.getByRole('rowheader', { name: id, exact: true }) });
  // Closing and finishing ask first.
  await row.getByRole('button', { name: label }).click();
  if (label !== '激活') await answerInPage(teacher, label + '服务', label, expect);
  if (done) await expect(teacher.getByRole('status').filter({ hasText: done + id })).toBeVisible({ timeout: 90000 });
}

async function agent(line, want) {
  const answer = await rigCommand(line);
  expect(answer.agent, JSON.stringify(answer)).toBe(want);
}

function studentUrl(viaAgent) {
  return S.console + '/web_student/' + (viaAgent ? '?agentPort=' + S.agentPort : '');
}

async function logIn(page, [code, password]) {
  await page.getByLabel('考号').fill(code);
  await page.getByLabel('密码').fill(password);
  await page.getByRole('button', { name: '登录' }).click();
}

async function starts(page, who, viaAgent) {
  await page.goto(studentUrl(viaAgent));
  await logIn(page, who);
  await expect(page.getByRole('button', { name: '开始考试' })).toBeVisible();
  const paper = page.getByRole('radio', { name: PAPER });
  if (await paper.count()) await paper.check();
  await page.getByRole('button', { name: '开始考试' }).click();
  await expect(page.getByRole('timer')).toBeVisible();
}

const marks = (page, text) => page.getByRole('status').filter({ hasText: text });
const blank = (page) => page.getByLabel('第 1 空');
const agentNotice = (page) => page.getByRole('alert').filter({ hasText: '考试助手未运行，请稍候或举手联系老师' });
const clockSecs = (t) => t.trim().split(':').map(Number).reduce((a, n) => a * 60 + n, 0);
const timerSecs = async (page) => clockSecs(await page.getByRole('timer').textContent());

// The student's answers as the console holds them, asked of the console with the student's login.
async function consoleCall(page, tail) {
  return page.evaluate(async ([base, route]) => {
    const s = JSON.parse(sessionStorage.getItem('cv.student'));
    const res = await fetch(base + '/api/mivo/student/' + route, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ serviceId: s.serviceId, studentCode: s.studentCode, token: s.token }),
    });
    return res.json();
  }, [S.console, tail]);
}
async function consoleAnswers(page) {
  const reply = await consoleCall(page, 'info/paper');
  return Object.values(answersOf((reply.data && reply.data.paper) || {}));
}

// Screenshots of `code` that the console stored.
function screenshotsOf(code) {
  const file = path.join(S.appRoot, 'logs', 'data', 'data_upload.txt');
  const text = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
  return text.split('\n').filter((l) => l.includes('handleStudentUpload: ok kind=student_screen')
    && l.includes('studentCode=' + code)).length;
}

async function agentMonitor() {
  const res = await fetch(S.agent + '/local/monitor/status');
  return (await res.json()).data;
}

test('a reload while the agent is down keeps the unsaved answer, which reaches the console once the agent is back', async ({ browser }) => {
  test.setTimeout(180000);
  const who = STUDENTS.reload;
  const page = await (await browser.newContext()).newPage();
  await starts(page, who, true);
  await page.getByRole('radio', { name: /中央处理器/ }).check();
  await expect(marks(page, '已保存')).toBeVisible();

  await agent('agent-stop', 'stopped');
  await goToKind(page, '填空题', expect);
  await blank(page).fill('CPU');
  await blank(page).press('Tab');
  await expect(marks(page, '未保存')).toBeVisible();
  await expect(agentNotice(page)).toBeVisible();

  // Leaving asks first; the reload goes on once the student says yes.
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.type()); d.accept(); });
  await page.reload();
  expect(dialogs).toEqual(['beforeunload']);
  await expect(agentNotice(page)).toBeVisible();
  await expect(page.getByText('有 1 道题的答案尚未保存')).toBeVisible();
  await expect(page.getByText('已保存')).toHaveCount(0);
  await expect(page.getByLabel('考号')).toHaveCount(0);
  await shot(page, 'kept-agent-missing');
  expect(await consoleAnswers(page)).not.toContain('CPU,$$$,');

  // The agent is back: the page finds it, the kept answer goes, and the exam goes on through it.
  await agent('agent-start', 'started');
  await expect(agentNotice(page)).toBeHidden({ timeout: 15000 });
  await expect(page.getByText('你已开始本场考试，答过的题目已保存。')).toBeVisible();
  await expect.poll(() => consoleAnswers(page)).toContain('CPU,$$$,');
  await page.getByRole('button', { name: '继续考试' }).click();
  await expect(page.getByRole('timer')).toBeVisible();
  await goToKind(page, '填空题', expect);
  await expect(blank(page)).toHaveValue('CPU');

  await goToKind(page, 'Word 操作题', expect);
  await page.getByRole('button', { name: '打开题目' }).click();
  await expect(page.getByRole('status').filter({ hasText: '状态：' })).toHaveText('状态：已就绪', { timeout: 45000 });
  await expect.poll(() => screenshotsOf(who[0]), { timeout: 45000 }).toBeGreaterThan(0);
  await shot(page, 'kept-agent-back');

  // The Word question answered by the add-in, then reset: unanswered again in the navigation and
  // in the hand-in dialog.
  const nav = page.getByRole('navigation', { name: '题目导航' });
  const word = await goToKind(page, 'Word 操作题', expect);
  const emitted = await fetch('http://127.0.0.1:' + S.agentRelayPort + '/__sim/emit', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: 'DorIvuvuro', app: 'wps', msgName: 'QuestionAnswer',
      msgData: { result: { answerList: [{ itemId: 'p1', isCorrect: true, weight: 2 }] } } }),
  });
  expect((await emitted.json()).code).toBe('0');
  await expect(page.getByText('作答：已提交')).toBeVisible({ timeout: 45000 });
  await expect(nav.getByRole('button', { name: new RegExp('^第 ' + word + ' 题.*已作答') })).toBeVisible();
  await page.getByRole('button', { name: '重做本题' }).click();
  await page.getByRole('dialog', { name: '重做本题' }).getByRole('button', { name: '确认重做' }).click();
  await expect(page.getByText('本题已重置，可以重新打开。')).toBeVisible({ timeout: 45000 });
  await expect(nav.getByRole('button', { name: new RegExp('^第 ' + word + ' 题') })).not.toContainText('已作答');
  await page.getByRole('button', { name: '交卷' }).click();
  const dialog = page.getByRole('dialog', { name: '确认交卷' });
  await expect(dialog).toContainText(new RegExp('未作答：第 [0-9、]*\\b' + word + '\\b'));
  await shot(page, 'kept-word-reset');
  await dialog.getByRole('button', { name: '继续作答' }).click();
  await page.context().close();
});

test('a new window after the browser was closed still has the unsaved answer and saves it', async () => {
  test.setTimeout(180000);
  const who = STUDENTS.window;
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'cv-web-profile-'));
  const launch = () => chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', locale: 'zh-CN', viewport: { width: 1280, height: 800 },
  });
  try {
    let context = await launch();
    let page = await context.newPage();
    await starts(page, who, true);
    await agent('agent-stop', 'stopped');
    await goToKind(page, '填空题', expect);
    await blank(page).fill('RAM');
    await blank(page).press('Tab');
    await expect(marks(page, '未保存')).toBeVisible();
    await context.close();

    await agent('agent-start', 'started');
    context = await launch();
    page = await context.newPage();
    await page.goto(studentUrl(true));
    // The login is gone with the browser; the answer is not.
    await logIn(page, who);
    await expect(page.getByText('你已开始本场考试，答过的题目已保存。')).toBeVisible({ timeout: 30000 });
    await expect.poll(() => consoleAnswers(page)).toContain('RAM,$$$,');
    await page.getByRole('button', { name: '继续考试' }).click();
    await expect(page.getByRole('timer')).toBeVisible();
    await goToKind(page, '填空题', expect);
    await expect(blank(page)).toHaveValue('RAM');
    await shot(page, 'kept-new-window');
    await context.close();
  } finally {
    fs.rmSync(profile, { recursive: true, force: true });
  }
});

test('time-up while a blank is being typed hands in the typed text', async ({ browser }) => {
  const page = await (await browser.newContext()).newPage();
  await page.clock.install();
  await starts(page, STUDENTS.timeUp, false);
  await goToKind(page, '填空题', expect);
  const left = await timerSecs(page);
  await page.clock.fastForward((left - 2) * 1000);
  await expect.poll(() => timerSecs(page)).toBeLessThanOrEqual(2);
  // Typed, never left: no change event, and time-up comes before the typing pause would save it.
  await blank(page).fill('GPU');
  await page.clock.fastForward(2500);
  await expect(page.getByText('考试时间到，试卷已自动提交。')).toBeVisible();
  await expect(page.locator('#end-unsaved')).toHaveCount(0);
  expect(await consoleAnswers(page)).toContain('GPU,$$$,');
  await page.context().close();
});

test('a close pauses the exam; after the activation the countdown is the console\'s, the unsaved answer is stored and screenshots go on', async ({ browser }) => {
  test.setTimeout(180000);
  const who = STUDENTS.pause;
  const page = await (await browser.newContext()).newPage();
  await page.clock.install();
  await starts(page, who, true);
  await page.getByRole('radio', { name: /中央处理器/ }).check();
  await expect(marks(page, '已保存')).toBeVisible();
  await expect.poll(() => screenshotsOf(who[0]), { timeout: 45000 }).toBeGreaterThan(0);

  await serviceAction(SERVICE, '关闭', '服务已关闭：');
  await page.clock.fastForward(10000);
  const paused = page.getByRole('alert').filter({ hasText: '考试已暂停，请等待老师' });
  await expect(paused).toBeVisible();
  await expect(page.getByLabel('考号')).toHaveCount(0);
  const frozen = await timerSecs(page);
  await page.clock.fastForward(5000);
  expect(await timerSecs(page)).toBe(frozen);
  await goToKind(page, '填空题', expect);
  await blank(page).fill('ROM');
  await blank(page).press('Tab');
  await expect(marks(page, '未保存')).toBeVisible();
  await expect.poll(async () => (await agentMonitor()).credentials).toEqual(
    expect.objectContaining({ hasToken: true, paused: true, studentCode: who[0] }));
  await shot(page, 'kept-paused');

  await serviceAction(SERVICE, '激活', '服务已激活：');
  const before = screenshotsOf(who[0]);
  await page.clock.fastForward(20000);
  await expect(paused).toBeHidden();
  const countdown = await consoleCall(page, 'countdown/get');
  expect(countdown.code).toBe('0');
  expect(Math.abs((await timerSecs(page)) - countdown.data.remainingSecs)).toBeLessThanOrEqual(2);
  await expect(marks(page, '已保存')).toBeVisible();
  await expect.poll(() => consoleAnswers(page)).toContain('ROM,$$$,');
  await expect.poll(async () => (await agentMonitor()).credentials.paused).toBe(false);
  await expect.poll(() => screenshotsOf(who[0]), { timeout: 45000 }).toBeGreaterThan(before);
  await shot(page, 'kept-resumed');

  // Closed again, then activated and finished at once: the page ends, the agent stops.
  await serviceAction(SERVICE, '关闭', '服务已关闭：');
  await page.clock.fastForward(10000);
  await expect(paused).toBeVisible();
  await serviceAction(SERVICE, '激活', '服务已激活：');
  // The student still in the exam is handed in by the finish, so the teacher hears of that.
  await serviceAction(SERVICE, '结束');
  await expect(teacher.getByRole('status').filter({ hasText: /^(服务已结束：|考试已结束：)/ })).toBeVisible({ timeout: 90000 });
  await page.clock.fastForward(20000);
  await expect(page.getByRole('heading', { name: '考试已结束' })).toBeVisible();
  await expect(page.getByText('本场考试已结束')).toBeVisible();
  await expect.poll(agentMonitor).toEqual(expect.objectContaining({
    armed: false, credentials: expect.objectContaining({ hasToken: false }) }));
  await shot(page, 'kept-finished');
  await page.context().close();
});

test('time-up at the service\'s end time: the text typed just before it is in the paper', async ({ browser }) => {
  test.setTimeout(180000);
  await createService(ENDING);
  const page = await (await browser.newContext()).newPage();
  // The student's time runs out exactly at the service's end time: the console's remaining time
  // as the page hears it is what is left to the end.
  let end = 0;
  await page.route(S.console + '/api/mivo/student/heartbeat', async (route) => {
    const response = await route.fetch();
    const body = await response.json();
    if (end > 0 && String(body.code) === '0') body.data.serverRemainingSecs = Math.max(0, end - Math.floor(Date.now() / 1000));
    await route.fulfill({ response, json: body });
  });
  await starts(page, STUDENTS.ending, false);
  end = await page.evaluate(() => JSON.parse(sessionStorage.getItem('cv.student')).serviceInfo.endTime);
  expect(end).toBeGreaterThan(Date.now() / 1000);
  await goToKind(page, '填空题', expect);
  await blank(page).fill('SS');
  await expect.poll(() => timerSecs(page), { timeout: 90000 }).toBeLessThanOrEqual(2);
  await blank(page).pressSequentially('D');
  await expect(page.getByText('考试时间到，试卷已自动提交。')).toBeVisible({ timeout: 20000 });
  await expect(page.locator('#end-unsaved')).toHaveCount(0);
  expect(await consoleAnswers(page)).toContain('SSD,$$$,');
  await page.context().close();
});
