// Shared helpers of the web tests: starting a rig, the rig's addresses, the simulator's control
// API, screenshots kept in the build folder, and a log of every request the browser makes.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const out = process.env.CV_WEB_OUT || './out';

export function rig() {
  const file = path.join(out, 'rig.json');
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : null;
}

// Starts cv_web_rig with `args` (e.g. ['--fixture', file]). `ready` is its addresses, or
// {skipped: reason} when it cannot have its desktop (exit 77); `stop` ends it; `command(line)`
// (e.g. 'agent-stop', 'agent-start') gives the rig's JSON answer to that line.
export async function startRig(args) {
  const child = spawn(path.join(process.env.CV_BUILD_DIR, 'bin', 'cv_web_rig'), args,
    { stdio: ['pipe', 'pipe', 'pipe'], env: process.env });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; process.stderr.write(d); });
  const lines = readline.createInterface({ input: child.stdout });
  const answers = [];   // the resolvers of the commands sent, in order
  const ready = await new Promise((resolve, reject) => {
    let first = true;
    lines.on('line', (line) => {
      if (first) { first = false; resolve(JSON.parse(line)); return; }
      const next = answers.shift();
      if (next) next(JSON.parse(line));
    });
    child.once('exit', (code) => {
      if (code === 77) resolve({ skipped: stderr.trim() || 'the rig skipped' });
      else reject(new Error('cv_web_rig ended with ' + code + ':\n' + stderr));
    });
  });
  const command = (line) => new Promise((resolve) => {
    answers.push(resolve);
    child.stdin.write(line + '\n');
  });
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGTERM'), 40000);
    await ended;
    clearTimeout(timer);
  };
  return { ready, stop, command };
}

export async function sim(method, route, body, base) {
  const res = await fetch((base || rig().sim) + '/__sim/' + route, {
    method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res.json();
}

export async function shot(page, name) {
  await page.screenshot({ path: path.join(out, 'screenshots', name + '.png'), fullPage: true });
}

// A screenshot of one part of a page.
export async function shotOf(locator, name) {
  await locator.screenshot({ path: path.join(out, 'screenshots', name + '.png') });
}

export const requests = [];
export const consoleErrors = [];

// Records every request and every console error of the pages of `context`.
export function watch(context) {
  context.on('request', (req) => requests.push({ url: req.url(), frame: safeFrameUrl(req) }));
  context.on('page', (page) => {
    page.on('console', (msg) => { if (msg.type() === 'error') consoleErrors.push(page.url() + ': ' + msg.text()); });
    page.on('pageerror', (err) => consoleErrors.push(page.url() + ': ' + String(err)));
  });
  return context;
}

function safeFrameUrl(req) {
  try { return req.frame().url(); } catch (e) { return ''; }
}

// The teacher page asks the console for its tables every 10 s and the student page sends its
// heartbeat every 10 s, both on the page's clock. On a page whose clock was installed before it
// loaded (clock.install(), which keeps the clock running), this moves the clock on by one period:
// what the console already holds shows now instead of at the next period. The case's wait after
// it stays as the guard (a period that was missed comes by itself).
export const PAGE_PERIOD_MS = 10000;
export async function nextPeriodNow(page) {
  await page.clock.fastForward(PAGE_PERIOD_MS);
}

// The steps that most cases share, found by role and label as a person would.

// A teacher page logged in through the platform's portal.
export async function teacherThroughPortal(browser) {
  const R = rig();
  const page = await (await browser.newContext()).newPage();
  await page.clock.install();
  await page.goto(R.sim + '/portal?console=' + encodeURIComponent(R.console + '/web_teacher/'));
  await page.getByRole('link', { name: /T2026001/ }).click();
  await page.getByRole('button', { name: '退出登录' }).waitFor();
  return page;
}

// A copy of the simulator's demo exam under `id`, changed by `edit(doc)` when given.
export async function demoExamAs(id, edit) {
  const served = await sim('GET', 'exams/26121501');
  const doc = JSON.parse(JSON.stringify(served.data));
  if (edit) edit(doc);
  await sim('POST', 'exams/' + id, doc);
}

// The teacher creates the service of exam `id` (kind 1) and waits for the console's word.
export async function createService(teacher, id, expect) {
  await teacher.getByLabel('考试编号').fill(id);
  await teacher.getByLabel('考试类型').selectOption('1');
  await teacher.getByRole('button', { name: '创建服务' }).click();
  await expect(teacher.getByRole('status').filter({ hasText: '服务已创建' })).toContainText(id);
}

// Answers the page's own confirmation titled `title` with its button `button` (its "取消" to decline).
export async function answerInPage(page, title, button, expect) {
  const dialog = page.getByRole('dialog', { name: title });
  await expect(dialog).toBeVisible();
  await dialog.getByRole('button', { name: button, exact: true }).click();
  await expect(dialog).toHaveCount(0);
}

// Saves the running service's monitoring policy on the teacher page: monitoring on with a
// screenshot every `seconds`; the word the page gives for it.
export async function saveScreenshotPolicy(teacher, seconds, expect) {
  const policy = teacher.getByRole('region', { name: '监控策略' });
  await policy.getByLabel('启用监控').check();
  await policy.getByLabel('定时截屏').check();
  await policy.getByLabel('截屏间隔（秒）').fill(String(seconds));
  await policy.getByRole('button', { name: '保存监控策略' }).click();
  const said = policy.getByRole('status');
  await expect(said).toContainText('监控策略已保存');
  return said;
}

export function studentRowOf(teacher, code) {
  return teacher.getByRole('region', { name: '学生', exact: true }).getByRole('row')
    .filter({ has: teacher.getByRole('rowheader', { name: code, exact: true }) });
}

// The student logs in on `url` and starts (or goes on with) the exam.
export async function studentLogsIn(page, url, code, password, expect) {
  await page.goto(url);
  await page.getByLabel('考号').fill(code);
  await page.getByLabel('密码').fill(password);
  await page.getByRole('button', { name: '登录' }).click();
}

export async function studentStartsOn(page, url, code, password, expect) {
  await studentLogsIn(page, url, code, password, expect);
  await expect(page.getByRole('button', { name: '开始考试' })).toBeVisible();
  const paper = page.getByRole('radio', { name: '信息技术期末演示卷' });
  if (await paper.count()) await paper.check();
  await page.getByRole('button', { name: '开始考试' }).click();
  await expect(page.getByRole('timer')).toBeVisible();
}

// Goes through the paper's questions in order by its navigation, calling `visit(n, heading text)`
// on each; stops at the first for which it gives true: its number, else 0.
export async function eachQuestion(page, expect, visit) {
  const nav = page.getByRole('navigation', { name: '题目导航' });
  const count = await nav.getByRole('button').count();
  for (let n = 1; n <= count; n++) {
    await nav.getByRole('button', { name: new RegExp('^第 ' + n + ' 题') }).click();
    const heading = page.getByRole('heading', { name: new RegExp('^第 ' + n + ' 题') });
    await expect(heading).toBeFocused();
    if (await visit(n, await heading.textContent())) return n;
  }
  return 0;
}

// Goes to the first question of a kind; its number.
export async function goToKind(page, caption, expect) {
  const n = await eachQuestion(page, expect, (_, heading) => heading.includes(caption));
  if (!n) throw new Error('no question of kind ' + caption);
  return n;
}

// The student's paper as the console holds it, asked of the console itself with the page's login.
export async function paperOnConsole(page) {
  const R = rig();
  return page.evaluate(async (consoleBase) => {
    const s = JSON.parse(sessionStorage.getItem('cv.student'));
    const res = await fetch(consoleBase + '/api/mivo/student/info/paper', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ serviceId: s.serviceId, studentCode: s.studentCode, token: s.token }),
    });
    return res.json();
  }, R.console);
}

// The studentAnswer of each question and sub-question of a paper, by "id" or "id:subId".
export function answersOf(paper) {
  const out = {};
  for (const m of paper.moduleList || []) for (const g of m.groupList || []) for (const q of g.questionList || []) {
    const subs = q.subQuestionList || (q.body && q.body.subQuestionList) || [];
    if (Number(q.type) === 20) { for (const s of subs) if (s.studentAnswer) out[q.id + ':' + s.id] = s.studentAnswer; }
    else if (q.studentAnswer) out[String(q.id)] = q.studentAnswer;
  }
  return out;
}

// The simulated office add-in reports the student's Word answer with its grade, through the
// simulated suite's relay, on the relay port the rig gave the agent.
export async function addInAnswers() {
  const R = rig();
  const emitted = await fetch('http://127.0.0.1:' + R.agentRelayPort + '/__sim/emit', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name: 'DorIvuvuro', app: 'wps', msgName: 'QuestionAnswer',
      msgData: { result: { answerList: [{ itemId: 'p1', isCorrect: true, weight: 2 }, { itemId: 'p2', isCorrect: false, weight: 1 }] } } }),
  });
  return emitted.json();
}

// The last `lines` lines of the agent's logs, for the report of a case that failed (what the agent
// did with the page's calls is not on the page).
export function agentLogTail(R, lines = 120) {
  if (!R || !R.agentData) return '';
  const dir = path.join(R.agentData, 'corvelware', 'cv_agent_mivo', 'logs');
  if (!fs.existsSync(dir)) return '(no agent log folder ' + dir + ')';
  const files = fs.readdirSync(dir).filter((f) => f.endsWith('.log')).map((f) => path.join(dir, f));
  files.sort((a, b) => fs.statSync(a).mtimeMs - fs.statSync(b).mtimeMs);
  const all = files.flatMap((f) => fs.readFileSync(f, 'utf8').split('\n'));
  return all.slice(-lines).join('\n');
}

// Prints the agent's log tail after each case of the file that fails; `rigOf` is the rig's
// addresses or a function giving them (a rig the file starts itself).
export function reportAgentLogOnFailure(test, rigOf) {
  test.afterEach(async ({}, testInfo) => {
    if (testInfo.status === testInfo.expectedStatus) return;
    console.log('--- agent log (tail)\n' + agentLogTail(typeof rigOf === 'function' ? rigOf() : rigOf));
  });
}
