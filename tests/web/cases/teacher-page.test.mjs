// The teacher page during an exam and after it: the students as a board that refreshes itself and
// offers each row only the actions of its state, with confirmations and labelled inputs; the
// monitoring policy read and saved; a console on loopback only said so; a refusal of the
// platform in words; a page whose login ended elsewhere offers the way back; the statistics at
// a glance (bars, merged operation rows, folding parts, images that are gone said in words) and
// a regeneration refused after the finish that keeps the report on screen; the finish's
// confirmation, its steps and its account of the papers it hands in and keeps.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test, expect } from '@playwright/test';
import {
  rig, shot, shotOf, demoExamAs, createService, studentRowOf, studentStartsOn, nextPeriodNow, answerInPage,
} from './helpers.mjs';

const R = rig();
test.skip(!R, 'no rig (see the set-up output)');

const here = path.dirname(fileURLToPath(import.meta.url));
const REPORT = JSON.parse(fs.readFileSync(path.join(here, 'stats-report.json'), 'utf8'));
const BOARD = '26121521';

test.describe.configure({ mode: 'serial' });

let teacher;
const requests = [];

// The teacher through the portal, with the page address a loopback-only console is given.
async function portalLogin(browser, pageQuery) {
  const page = await (await browser.newContext()).newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(String(err)));
  await page.clock.install();
  await page.goto(R.sim + '/portal?console=' + encodeURIComponent(R.console + '/web_teacher/' + (pageQuery || '')));
  await page.getByRole('link', { name: /T2026001/ }).click();
  await expect(page.getByRole('button', { name: '退出登录' })).toBeVisible();
  return page;
}

const serviceRow = (id) => teacher.getByRole('region', { name: '考试服务' }).getByRole('row')
  .filter({ has: teacher.getByRole('rowheader', { name: id, exact: true }) });

test.beforeAll(async ({ browser }) => {
  await demoExamAs(BOARD);
  teacher = await portalLogin(browser, '?listen=loopback');
  teacher.on('request', (req) => requests.push(req.url()));
});

test.afterAll(async () => { if (teacher) await teacher.context().close(); });

test('an unknown exam id is refused in words, not with the platform\'s raw text; no connection in the page\'s words', async () => {
  await teacher.getByLabel('考试编号').fill('12345');
  await teacher.getByLabel('考试类型').selectOption('1');
  await teacher.getByRole('button', { name: '创建服务' }).click();
  const alert = teacher.getByRole('region', { name: '创建考试服务' }).getByRole('alert');
  await expect(alert).toBeVisible();
  await expect(alert).not.toContainText('unknown exam');
  await expect(alert).toContainText('12345');

  // The console out of reach: the page says so in its words, without the browser's.
  await teacher.route('**/api/mivo/teacher/service/create', (route) => route.abort('connectionrefused'));
  await teacher.getByRole('button', { name: '创建服务' }).click();
  await expect(alert).toHaveText('无法连接控制台，请检查网络');
  await teacher.unroute('**/api/mivo/teacher/service/create');
});

test('a loopback-only console gives the loopback address for students and says so', async () => {
  await createService(teacher, BOARD, expect);
  const address = teacher.locator('#student-address');
  await expect(address).toContainText(R.console + '/web_student/');
  await expect(address.getByRole('note')).toContainText('只在本机回环地址上监听');
});

test('the board refreshes by itself and offers each row only what applies, with labels and confirmations', async ({ browser }) => {
  const waiting = studentRowOf(teacher, 'S2026001');
  await expect(waiting).toContainText('未开始');
  for (const name of ['加时', '强制收卷', '换机', '重置重考', '申请重考']) {
    await expect(waiting.getByRole('button', { name, exact: true })).toBeHidden();
  }

  const student = await (await browser.newContext()).newPage();
  await studentStartsOn(student, R.console + '/web_student/', 'S2026001', 'lm2026', expect);
  // No click on "刷新": the board follows by itself.
  const before = requests.filter((u) => u.endsWith('/api/mivo/teacher/students')).length;
  await nextPeriodNow(teacher);
  await expect(waiting).toContainText('考试中', { timeout: 30000 });
  expect(requests.filter((u) => u.endsWith('/api/mivo/teacher/students')).length).toBeGreaterThan(before);
  await expect(waiting.getByRole('button', { name: '加时', exact: true })).toBeVisible();
  await expect(waiting.getByRole('button', { name: '强制收卷' })).toBeVisible();
  await expect(waiting.getByRole('button', { name: '换机' })).toBeVisible();
  // A kind of exam without retests offers none.
  await expect(waiting.getByRole('button', { name: '重置重考' })).toBeHidden();
  await expect(waiting.getByRole('button', { name: '申请重考' })).toBeHidden();
  await expect(waiting.getByRole('cell').filter({ hasText: /^\d{1,2}:\d\d:\d\d$/ }).first()).toBeVisible();
  await shot(teacher, 'teacher-board');

  // A labelled seconds field; nothing below 1 goes to the console.
  const seconds = waiting.getByLabel('加时秒数');
  await seconds.fill('0');
  const sent = requests.length;
  await waiting.getByRole('button', { name: '加时', exact: true }).click();
  await expect(teacher.getByRole('region', { name: '学生', exact: true }).getByRole('alert'))
    .toHaveText('加时秒数须为 1 到 1800 之间的整数。');
  expect(requests.slice(sent).filter((u) => u.endsWith('/add-time'))).toEqual([]);

  // 换机 and 关闭 ask first, in the page's own dialog (never the browser's); declined (by its
  // button, by Escape), nothing is sent and the focus is back on the action.
  const browserDialogs = [];
  teacher.on('dialog', (d) => { browserDialogs.push(d.message()); d.dismiss(); });
  const changePc = waiting.getByRole('button', { name: '换机' });
  await changePc.click();
  const asked = teacher.getByRole('dialog', { name: '换机' });
  await expect(asked).toContainText('S2026001');
  await expect(asked.getByRole('button', { name: '取消' })).toBeFocused();
  await shot(teacher, 'teacher-confirm');
  await answerInPage(teacher, '换机', '取消', expect);
  await expect(changePc).toBeFocused();
  await serviceRow(BOARD).getByRole('button', { name: '关闭' }).click();
  await expect(teacher.getByRole('dialog', { name: '关闭服务' })).toContainText(BOARD);
  await teacher.keyboard.press('Escape');
  await expect(teacher.getByRole('dialog')).toHaveCount(0);
  expect(browserDialogs).toEqual([]);
  expect(requests.slice(sent).filter((u) => u.endsWith('/change-pc') || u.endsWith('/service/close'))).toEqual([]);
  await expect(serviceRow(BOARD)).toContainText('运行中');

  // The student hands in: the row offers nothing more on this kind of exam.
  await student.getByRole('button', { name: '交卷' }).click();
  await student.getByRole('dialog', { name: '确认交卷' }).getByRole('button', { name: '确认交卷' }).click();
  await expect(student.getByRole('heading', { name: '试卷已提交' })).toBeVisible();
  await nextPeriodNow(teacher);
  await expect(waiting).toContainText('已交卷', { timeout: 30000 });
  await expect(waiting.getByRole('button')).toHaveCount(0);
  await student.context().close();
});

test('the monitoring policy is read and saved through the console, in the console\'s ranges', async () => {
  const policy = teacher.getByRole('region', { name: '监控策略' });
  const enabled = policy.getByLabel('启用监控');
  await expect(enabled).toBeVisible();
  // When it takes effect, said before the save.
  await expect(policy.getByRole('note')).toContainText('每位学生下次登录时生效');
  const interval = policy.getByLabel('截屏间隔（秒）');
  await expect(interval).toHaveAccessibleDescription('（10–3600）');

  // Below the range: the console takes the least it allows, and the page names the field by its
  // label with the value it now has (not by its path), nor lets the browser refuse in its words.
  await interval.fill('5');
  await policy.getByRole('button', { name: '保存监控策略' }).click();
  const done = policy.getByRole('status');
  await expect(done).toContainText('截屏间隔已调整为 10 秒');
  await expect(done).toContainText('每位学生下次登录时生效');
  await expect(done).not.toContainText('screenshot');
  await expect(policy.getByLabel('截屏间隔（秒）')).toHaveValue('10');

  const was = await enabled.isChecked();
  await enabled.setChecked(!was);
  await policy.getByLabel('截屏间隔（秒）').fill('45');
  const [saved] = await Promise.all([
    teacher.waitForResponse((r) => r.url().endsWith('/api/mivo/teacher/monitor/policy') && r.request().method() === 'POST'),
    policy.getByRole('button', { name: '保存监控策略' }).click(),
  ]);
  expect((await saved.json()).code).toBe('0');
  await expect(policy.getByRole('status')).toHaveText('监控策略已保存，每位学生下次登录时生效。');
  // Changed again in the form, the saved policy is no longer what the form shows: the word goes.
  await policy.getByLabel('定时截屏').click();
  await expect(policy.getByRole('status')).toBeHidden();
  await policy.getByLabel('定时截屏').click();
  // The page loaded afresh (the same login) reads what was saved.
  await teacher.reload();
  const again = teacher.getByRole('region', { name: '监控策略' });
  if (was) await expect(again.getByLabel('启用监控')).not.toBeChecked();
  else await expect(again.getByLabel('启用监控')).toBeChecked();
  await expect(again.getByLabel('截屏间隔（秒）')).toHaveValue('45');
});

test('after the finish the service stays listed with its statistics, which show at a glance; a refused regeneration keeps them', async () => {
  await serviceRow(BOARD).getByRole('button', { name: '结束' }).click();
  await answerInPage(teacher, '结束服务', '结束', expect);
  // This console has no cloud: the submitted paper is kept for later.
  await expect(teacher.getByRole('status').filter({ hasText: '考试已结束：0 名学生已自动交卷，1 份试卷尚未送达平台' }))
    .toBeVisible({ timeout: 90000 });
  // Its folder is gone, its report kept: listed as finished with its statistics alone, also
  // after a reload.
  for (const reload of [false, true]) {
    if (reload) await teacher.reload();
    await expect(serviceRow(BOARD)).toContainText('已结束');
    await expect(serviceRow(BOARD).getByRole('button')).toHaveText(['统计']);
  }
  await serviceRow(BOARD).getByRole('button', { name: '统计' }).click();
  await expect(teacher.getByLabel('统计的服务编号')).toHaveValue(BOARD);
  const stats = teacher.getByRole('region', { name: '统计', exact: true });
  await expect(stats.getByRole('heading', { name: '服务 ' + BOARD + ' 的统计（本地）' })).toBeVisible();
  await expect(stats.getByRole('img', { name: '分数分布' })).toBeVisible();
  await expect(stats.getByRole('img', { name: '各题正确率' })).toBeVisible();
  // Each operation question once.
  await expect(stats.getByRole('article', { name: /900601）$/ })).toHaveCount(1);
  await expect(stats.getByRole('article', { name: /900701）$/ })).toHaveCount(1);
  // The web question's image was in the material folder that finishing removed: said in words.
  await expect(stats.getByRole('article', { name: /900701）$/ }).getByRole('note')).toContainText('图片已随考试服务结束清理');
  await shot(teacher, 'teacher-statistics');

  // This console kept the service's files (its paper has not reached the platform), so a
  // regeneration would be made from the archive; one whose files were deleted is refused, as here.
  const refuse = (route) => route.fulfill({ contentType: 'application/json',
    body: JSON.stringify({ code: '1', msg: '统计不存在', msgKey: 'mivo.stats.notFound', data: {} }) });
  await teacher.route('**/api/mivo/teacher/stats/archive', refuse);
  await stats.getByRole('button', { name: '重新生成统计' }).click();
  await expect(teacher.getByRole('region', { name: '统计', exact: true }).getByRole('alert')).toContainText('下面仍是已保存的统计');
  await teacher.unroute('**/api/mivo/teacher/stats/archive', refuse);
  await expect(stats.getByRole('heading', { name: '服务 ' + BOARD + ' 的统计（本地）' })).toBeVisible();
  await expect(stats.getByRole('article', { name: /900101）$/ })).toBeVisible();
  expect(teacher.errors).toEqual([]);
});

test('the finish says whom it hands in and what it waits for, and accounts for the papers it keeps', async ({ browser }) => {
  const FINISH = '26121522';
  await demoExamAs(FINISH);
  await createService(teacher, FINISH, expect);
  const student = await (await browser.newContext()).newPage();
  await studentStartsOn(student, R.console + '/web_student/', 'S2026002', 'zh2026', expect);

  // The finish waits at the console's door while the list says it is handing in.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let finishing = false;
  const holdFinish = async (route) => { finishing = true; await held; await route.continue(); };
  const listWithPhase = async (route) => {
    const response = await route.fetch();
    const body = await response.json();
    if (finishing) for (const s of body.data.services || []) if (s.serviceId === FINISH) s.phase = 'handingIn';
    await route.fulfill({ response, json: body });
  };
  await teacher.route('**/api/mivo/teacher/service/finish', holdFinish);
  await teacher.route('**/api/mivo/teacher/service/list', listWithPhase);
  await serviceRow(FINISH).getByRole('button', { name: '结束' }).click();
  const asked = teacher.getByRole('dialog', { name: '结束服务' });
  await expect(asked).toContainText('还有 1 名学生在考试中，结束后将为他们自动交卷。');
  await expect(asked).toContainText(FINISH);
  await answerInPage(teacher, '结束服务', '结束', expect);
  await expect.poll(() => finishing).toBe(true);
  const said = teacher.getByRole('region', { name: '考试服务', exact: true }).getByRole('status');
  await teacher.clock.runFor(1000);   // the page's next look at the list
  await expect(said).toContainText('正在为仍在考试的学生自动交卷');
  release();
  await expect(said).toHaveText('考试已结束：1 名学生已自动交卷，1 份试卷尚未送达平台，已保留，连接恢复后自动上传',
    { timeout: 90000 });
  // Both stand-ins go once the calls they hold have ended (a list call may be under way).
  await teacher.unrouteAll({ behavior: 'wait' });

  // The kept papers are listed with the services until they have reached the platform.
  const kept = teacher.getByRole('list', { name: '尚未送达平台的试卷' });
  await expect(kept.getByRole('listitem').filter({ hasText: '服务 ' + FINISH })).toContainText('1 份试卷尚未送达');
  await shotOf(teacher.getByRole('region', { name: '考试服务', exact: true }), 'teacher-finish-kept');
  expect(teacher.errors).toEqual([]);
  await student.context().close();
});

test('a report\'s two rows of one operation question are one; parts fold; bars follow the figures', async ({ browser }) => {
  const page = await portalLogin(browser, '');
  const report = JSON.parse(JSON.stringify(REPORT));
  // The same question answered without points in one paper and with points in another.
  const points = report.questionInfo.operationList[0];
  const plain = Object.assign({}, points, { answerCount: 1, correctCount: 1, correctRate: 100 });
  delete plain.assessmentPoints;
  Object.assign(points, { drawCount: 3, answerCount: 2, correctCount: 1, answerRate: 66.7, correctRate: 50 });
  plain.drawCount = 3;
  report.questionInfo.operationList = [plain, points];
  await page.route('**/api/mivo/teacher/stats/get_local', (route) => route.fulfill({
    contentType: 'application/json', body: JSON.stringify({ code: '0', msg: 'success', data: { source: 'local', data: report } }),
  }));
  await page.getByLabel('统计的服务编号').fill(report.serviceId);
  await page.getByRole('button', { name: '读取统计' }).click();
  const stats = page.getByRole('region', { name: '统计', exact: true });
  const name = 'Word 操作题：把标题设为黑体。（题目编号 900601）';
  const word = stats.getByRole('article', { name, exact: true });
  await expect(word).toHaveCount(1);
  const figures = word.getByRole('table', { name, exact: true });
  const cell = (label) => figures.getByRole('row').filter({ has: page.getByRole('rowheader', { name: label, exact: true }) }).getByRole('cell');
  await expect(cell('抽到次数')).toHaveText('3');
  await expect(cell('作答人数')).toHaveText('3');
  await expect(cell('答对人数')).toHaveText('2');
  await expect(cell('正确率')).toHaveText('66.7%');
  await expect(word.getByRole('table', { name: /的考核点$/ }).getByRole('rowheader', { name: '标题字体' })).toBeVisible();

  // The score distribution: ten bands, the two students in theirs (73 of 100, 10 of 100).
  const bands = stats.getByRole('img', { name: '分数分布' }).locator('g.bar-row');
  await expect(bands).toHaveCount(10);
  expect(await bands.evaluateAll((gs) => gs.map((g) => Number(g.dataset.value)))).toEqual([0, 1, 0, 0, 0, 0, 0, 1, 0, 0]);
  // One bar per question and sub-question, named by the start of its text; no rate reads as an
  // empty bar.
  const rates = stats.getByRole('img', { name: '各题正确率' }).locator('g.bar-row');
  await expect(rates).toHaveCount(6);
  await expect(rates.first()).toContainText('计算机中负责运算和…');
  await expect(rates.first()).toContainText('50%');

  // A part folds and unfolds from its heading.
  const fold = stats.getByRole('button', { name: '学生成绩' });
  await expect(fold).toHaveAttribute('aria-expanded', 'true');
  await fold.click();
  await expect(stats.getByRole('table', { name: '学生成绩' })).toBeHidden();
  await fold.click();
  await expect(stats.getByRole('table', { name: '学生成绩' })).toBeVisible();
  await shot(page, 'teacher-statistics-glance');
  await shotOf(stats.getByRole('region', { name: '一览' }), 'teacher-statistics-bars');
  await page.context().close();
});

test('a second login ends the first page, which offers the way back and leaves the tray\'s title', async ({ browser }) => {
  const second = await portalLogin(browser, '');
  // The first page's next call (its board's refresh) finds its login gone.
  const back = teacher.getByRole('link', { name: '返回教学平台' }).or(teacher.getByRole('button', { name: '返回教学平台' }));
  await expect(back).toBeVisible({ timeout: 30000 });
  await expect(back).toBeFocused();
  await expect(teacher.getByRole('alert')).toContainText('登录失败');
  // Not the title the console's tray looks for: its "打开教师页面" opens the platform afresh.
  await expect(teacher).not.toHaveTitle(/Quorin智慧教学平台/);
  await shot(teacher, 'teacher-ended');
  await back.click();
  await teacher.waitForURL((url) => url.href.startsWith(R.sim + '/portal'));
  await second.context().close();
});
