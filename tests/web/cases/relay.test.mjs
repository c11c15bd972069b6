// The student page on a machine with the agent: opened with the agent under test's port, it finds
// the agent at load and makes every student call through the agent's relay. The start is refused
// with the environment check's message until the simulated office suite is installed for that
// agent; then the student answers and submits, and the teacher's table shows it. The console of
// this run is the agent's teacher.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test, expect } from '@playwright/test';
import { rig, sim, shot, nextPeriodNow } from './helpers.mjs';

const R = rig();
test.skip(!R, 'no rig (see the set-up output)');

const DEMO = '26121501';
const RELAYED = '26121505';
const CODE = 'S2026004';
const PASSWORD = 'zq2026';

let teacher;
let student;
const calls = [];   // every request of the student's page: {url, method, body}

function studentRow(code) {
  return teacher.getByRole('region', { name: '学生', exact: true }).getByRole('row')
    .filter({ has: teacher.getByRole('rowheader', { name: code, exact: true }) });
}

function relayUrl(tail) { return R.agent + '/local/mivo/student/' + tail; }

async function replyOf(page, url, action) {
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.url() === url && r.request().method() === 'POST'),
    action(),
  ]);
  return { request: response.request(), body: await response.json() };
}

function studentLog() {
  const file = path.join(R.appRoot, 'logs', 'data', 'data_student.txt');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
}

test('the page takes the agent\'s port from agentPort when that is 1 to 65535, else 29295', async ({ browser }) => {
  const page = await (await browser.newContext()).newPage();
  await page.goto(R.console + '/web_student/');
  const ports = await page.evaluate(async () => {
    const { agentPort } = await import('/web_student/agent.js');
    return ['', '?agentPort=1', '?agentPort=65535', '?agentPort=65536', '?agentPort=0', '?agentPort=-5',
      '?agentPort=4000.5', '?agentPort=abc', '?agentPort=', '?lang=zh&agentPort=4000'].map((q) => agentPort(q));
  });
  expect(ports).toEqual([29295, 1, 65535, 29295, 29295, 29295, 29295, 29295, 29295, 4000]);
  await page.context().close();
});

test('a status reply that does not name the agent leaves the page on the console', async ({ browser }) => {
  // The console's own port: it answers, but not as the agent.
  const context = await browser.newContext();
  const seen = [];
  context.on('request', (req) => seen.push(req.url()));
  const page = await context.newPage();
  await page.goto(R.console + '/web_student/?agentPort=' + new URL(R.console).port);
  await page.getByLabel('考号').fill(CODE);
  await page.getByLabel('密码').fill('not-the-password');
  const [login] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/mivo/student/login')),
    page.getByRole('button', { name: '登录' }).click(),
  ]);
  expect(login.url()).toBe(R.console + '/api/mivo/student/login');
  expect(seen).toContain(R.console + '/local/status');
  await context.close();
});

test.describe('through the agent\'s relay', () => {
  test.describe.configure({ mode: 'serial' });
  test.skip(!!R && !R.agent, 'no agent under test: ' + (R && R.agentSkipped));

  test.beforeAll(async ({ browser }) => {
    // An agent without its relay answers the relay's paths as unknown routes.
    const probe = await fetch(relayUrl('heartbeat'), {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}',
    });
    if (probe.status === 404) {
      console.log('relay case: skipped: the agent under test has no student relay (404 on ' + relayUrl('heartbeat') + ')');
      test.skip(true, 'the agent under test has no student relay');
      return;
    }
    const served = await sim('GET', 'exams/' + DEMO);
    await sim('POST', 'exams/' + RELAYED, served.data);
    teacher = await (await browser.newContext()).newPage();
    await teacher.clock.install();
    await teacher.goto(R.sim + '/portal?console=' + encodeURIComponent(R.console + '/web_teacher/'));
    await teacher.getByRole('link', { name: /T2026001/ }).click();
    await expect(teacher.getByRole('button', { name: '退出登录' })).toBeVisible();
    await teacher.getByLabel('考试编号').fill(RELAYED);
    await teacher.getByLabel('考试类型').selectOption('1');
    await teacher.getByRole('button', { name: '创建服务' }).click();
    await expect(teacher.getByRole('status').filter({ hasText: '服务已创建' })).toContainText(RELAYED);
    await expect(studentRow(CODE)).toContainText('未开始');
  });

  test.afterAll(async () => {
    if (teacher) await teacher.context().close();
    if (student) await student.context().close();
  });

  test('the start shows the environment refusal until the office suite is installed, then the student submits', async ({ browser }) => {
    const context = await browser.newContext();
    context.on('request', (req) => calls.push({ url: req.url(), method: req.method(), body: req.postData() }));
    student = await context.newPage();
    await student.goto(R.console + '/web_student/?agentPort=' + R.agentPort);
    await expect(student).toHaveTitle('Quorin学生端');
    await student.getByLabel('考号').fill(CODE);
    await student.getByLabel('密码').fill(PASSWORD);
    const login = await replyOf(student, relayUrl('login'), () => student.getByRole('button', { name: '登录' }).click());
    expect(login.body.code).toBe('0');
    const types = login.body.data.serviceConfig.envQuesTypes;
    expect(types).toContain(21);

    await expect(student.getByRole('button', { name: '开始考试' })).toBeVisible();
    const paper = student.getByRole('radio', { name: '信息技术期末演示卷' });
    if (await paper.count()) await paper.check();
    const refused = await replyOf(student, relayUrl('start'), () => student.getByRole('button', { name: '开始考试' }).click());
    expect(JSON.parse(refused.request.postData()).envQuesTypes).toEqual(types);
    expect(refused.body.code).toBe('1');
    expect(refused.body.msgKey).toBe('agent.env.wpsMissing');
    // What the student does about it, and the start stays for another try.
    await expect(student.getByRole('alert')).toHaveText('本机未安装 WPS，无法开始含 Word 操作题的考试，请举手联系老师');
    await expect(student.getByRole('button', { name: '开始考试' })).toBeEnabled();
    await expect(student.getByRole('timer')).toBeHidden();
    await shot(student, 'relay-environment-refused');
    const started = 'handleStart: enter serviceId=' + RELAYED + ' studentCode=' + CODE;
    expect(studentLog()).not.toContain(started);

    // The office suite's install step for the agent's data root, then the same start passes.
    execFileSync(R.officeInstall, ['--root', path.join(R.agentData, 'office')],
      { env: Object.assign({}, process.env, { LOCALAPPDATA: R.agentData }), stdio: 'pipe' });
    const passed = await replyOf(student, relayUrl('start'), () => student.getByRole('button', { name: '开始考试' }).click());
    expect(passed.body.code).toBe('0');
    await expect(student.getByRole('timer')).toBeVisible();
    await expect.poll(studentLog).toContain(started);
    await nextPeriodNow(teacher);
    await expect(studentRow(CODE)).toContainText('考试中', { timeout: 20000 });

    const cpu = student.getByRole('radio', { name: /中央处理器/ });
    const saved = await replyOf(student, relayUrl('submit/answer'), () => cpu.check());
    expect(saved.body.code).toBe('0');
    await expect(student.getByRole('status').filter({ hasText: '已保存' }).first()).toBeVisible();
    await shot(student, 'relay-answered');

    await student.getByRole('button', { name: '交卷' }).click();
    const dialog = student.getByRole('dialog', { name: '确认交卷' });
    const submitted = await replyOf(student, relayUrl('submit/paper'),
      () => dialog.getByRole('button', { name: '确认交卷' }).click());
    expect(submitted.body.code).toBe('0');
    await expect(student.getByRole('heading', { name: '试卷已提交' })).toBeVisible();
    await shot(student, 'relay-submitted');
  });

  test('every student call went to the agent\'s origin, none to the console\'s student API', async () => {
    const studentCalls = calls.filter((c) => c.url.includes('/mivo/student/'));
    expect(calls.filter((c) => c.url.includes('/api/mivo/student/'))).toEqual([]);
    for (const c of studentCalls) {
      expect(c.url.startsWith(R.agent + '/local/mivo/student/'), c.url).toBe(true);
      expect(c.method, c.url).toBe('POST');
    }
    const tails = [...new Set(studentCalls.map((c) => c.url.slice(relayUrl('').length)))];
    for (const tail of ['login', 'info/manual', 'start', 'heartbeat', 'submit/answer', 'submit/paper']) {
      expect(tails, tail).toContain(tail);
    }
    expect(calls.filter((c) => c.url === R.agent + '/local/status' && c.method === 'GET')).toHaveLength(1);
  });

  test('the teacher\'s table shows the student submitted', async () => {
    await nextPeriodNow(teacher);
    await expect(studentRow(CODE)).toContainText('已交卷', { timeout: 20000 });
    await shot(teacher, 'relay-teacher-submitted');
  });
});
