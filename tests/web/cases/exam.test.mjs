// One exam through the web bundle, against a real console and the simulated platform: the
// teacher through the portal, students answering every kind of question, the teacher's
// commands, the service's life to its statistics, retests, and the refusals each page shows.
// Controls are found by role and label only.
import fs from 'node:fs';
import { test, expect } from '@playwright/test';
import { rig, sim, shot, watch, requests, consoleErrors, goToKind as goToKindOf, nextPeriodNow, answerInPage } from './helpers.mjs';

const R = rig();
test.skip(!R, 'no rig (see the set-up output)');

const PLACEHOLDER = 'http://192.0.2.1:29292';
const AGENT_PROBE = 'http://127.0.0.1:29295/local/status';
const DEMO = '26121501';
const RETEST = '26121502';
const LATER = '26121503';
const CHOICE = '26121504';

let browserRef;
let teacher;            // the teacher's page
const submitted = [];   // the bodies of the answers saved by the first student

test.describe.configure({ mode: 'serial' });

async function newPage(browser) {
  const context = watch(await browser.newContext());
  return context.newPage();
}

function parseClock(text) {
  const parts = text.trim().split(':').map(Number);
  return parts.reduce((acc, n) => acc * 60 + n, 0);
}

// A student logged in and started on the student page.
async function studentStarts(page, code, password) {
  await page.goto(R.console + '/web_student/');
  await expect(page).toHaveTitle('Quorin学生端');
  await page.getByLabel('考号').fill(code);
  await page.getByLabel('密码').fill(password);
  await page.getByRole('button', { name: '登录' }).click();
  await pickPaper(page);
  await page.getByRole('button', { name: '开始考试' }).click();
  await expect(page.getByRole('timer')).toBeVisible();
}

// The first question of a kind (the number of judge questions is the paper strategy's); its number.
const goToKind = (page, caption) => goToKindOf(page, caption, expect);

// The demo service lets the student choose the paper (manualType 1).
async function pickPaper(page) {
  await expect(page.getByRole('button', { name: '开始考试' })).toBeVisible();
  const paper = page.getByRole('radio', { name: '信息技术期末演示卷' });
  if (await paper.count()) await paper.check();
}

async function replyOf(page, route, action) {
  const [response] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith(route) && r.request().method() === 'POST'),
    action(),
  ]);
  return response.json();
}

function studentRow(code) {
  return teacher.getByRole('region', { name: '学生', exact: true }).getByRole('row').filter({ has: teacher.getByRole('rowheader', { name: code, exact: true }) });
}

test.beforeAll(async ({ browser }) => {
  browserRef = browser;
  // The demo exam under two more ids: one for retests, one that starts in an hour.
  const served = await sim('GET', 'exams/' + DEMO);
  const doc = served.data;
  await sim('POST', 'exams/' + RETEST, doc);
  const later = JSON.parse(JSON.stringify(doc));
  later.examInfo.startTime = '{{SIM_TIME:+3600}}';
  await sim('POST', 'exams/' + LATER, later);
  // Two select-one groups of one question each in place of the single-choice group.
  const choice = JSON.parse(JSON.stringify(doc));
  const groups = choice.paper.moduleList[0].groupList;
  const single = groups[0];
  groups.splice(0, 1,
    Object.assign({}, single, { selectType: 1, examinationPaperQuestions: [single.examinationPaperQuestions[0]] }),
    Object.assign({}, single, { selectType: 1, examinationPaperQuestions: [single.examinationPaperQuestions[1]] }));
  // A reading item (show type 100) and a short-answer question (type 5, a text answer).
  choice.paper.moduleList[0].groupList.push(
    { questionType: 100, questionTypeCaption: '阅读材料', optionOrder: 0, questionOrder: 0, selectType: 0,
      examinationPaperQuestions: [{ questionId: '900801', score: 0 }] },
    { questionType: 5, questionTypeCaption: '简答题', optionOrder: 0, questionOrder: 0, selectType: 0,
      examinationPaperQuestions: [{ questionId: '900901', score: 5 }] });
  choice.questionList.push(
    { id: 900801, type: 100, questionTypeCaption: '阅读材料', score: 0,
      content: '<p>下表列出三种存储设备。</p><table><tr><th>设备</th><th>类型</th></tr><tr><td>硬盘</td><td>外存</td></tr></table>' },
    { id: 900901, type: 5, questionTypeCaption: '简答题', score: 5, content: '简述中央处理器的作用。', answer: '' });
  await sim('POST', 'exams/' + CHOICE, choice);
});

test('the console deployed the three pages at its start', async () => {
  const log = fs.readFileSync(R.systemLog, 'utf8');
  for (const page of ['web_teacher', 'web_student', 'web_wps']) {
    expect(log).toMatch(new RegExp('ensureWebResources: deployed\\W+' + page));
  }
});

test('an expired platform session is refused with the console\'s message', async ({ browser }) => {
  const page = await newPage(browser);
  const session = await sim('POST', 'sessions', { userCode: 'T2026001', userType: 'teacher' });
  const id = session.data.sessionId;
  await sim('POST', 'sessions/expire', { sessionId: id });
  const reply = await replyOf(page, '/api/mivo/common/login', () =>
    page.goto(R.console + '/web_teacher/?userCode=T2026001&userType=teacher&sessionId=' + encodeURIComponent(id)));
  expect(reply.code).not.toBe('0');
  await expect(page.getByRole('alert')).toContainText(reply.msg);
  expect(page.url()).not.toContain('sessionId');
  await shot(page, 'teacher-session-expired');
  await page.context().close();
});

test('the teacher comes in through the portal and creates the demo exam\'s service', async ({ browser }) => {
  teacher = await newPage(browser);
  await teacher.clock.install();
  await teacher.goto(R.sim + '/portal?console=' + encodeURIComponent(R.console + '/web_teacher/'));
  await teacher.getByRole('link', { name: /T2026001/ }).click();
  await expect(teacher).toHaveTitle('Quorin智慧教学平台');
  await expect(teacher.getByRole('button', { name: '退出登录' })).toBeVisible();
  expect(teacher.url()).toBe(R.console + '/web_teacher/');
  await teacher.getByLabel('考试编号').fill(DEMO);
  await teacher.getByLabel('考试类型').selectOption('1');
  await teacher.getByRole('button', { name: '创建服务' }).click();
  await expect(teacher.getByRole('status').filter({ hasText: '服务已创建' })).toContainText(DEMO);
  await expect(teacher.getByText(/http:\/\/[0-9.]+:[0-9]+\/web_student\//)).toBeVisible();
  await expect(studentRow('S2026001')).toContainText('未开始');
  await shot(teacher, 'teacher-service');
});

test('a student answers one question of each type and submits', async ({ browser }) => {
  const page = await newPage(browser);
  page.on('request', (req) => {
    if (req.url().endsWith('/api/mivo/student/submit/answer')) submitted.push(JSON.parse(req.postData() || '{}'));
  });
  await page.goto(R.console + '/web_student/');
  await shot(page, 'student-login');
  await page.getByLabel('考号').fill('S2026001');
  await page.getByLabel('密码').fill('lm2026');
  await page.getByRole('button', { name: '登录' }).click();
  await pickPaper(page);
  await shot(page, 'student-start');
  await page.getByRole('button', { name: '开始考试' }).click();

  const timer = page.getByRole('timer');
  const first = parseClock(await timer.textContent());
  await expect.poll(async () => parseClock(await timer.textContent()), { timeout: 5000 }).toBeLessThan(first);

  const nav = page.getByRole('navigation', { name: '题目导航' });
  const go = (caption) => goToKind(page, caption);
  const saved = () => expect(page.getByRole('status').filter({ hasText: '已保存' }).first()).toBeVisible();

  // 1: single choice
  const cpu = page.getByRole('radio', { name: /中央处理器/ });
  await cpu.check();
  // Options may be shuffled; the answer is the option's code.
  const cpuCode = await cpu.inputValue();
  await saved();
  await shot(page, 'question-single');
  // 3: multiple choice
  await go('多选题');
  await page.getByRole('checkbox', { name: /键盘/ }).check();
  await page.getByRole('checkbox', { name: /鼠标/ }).check();
  await expect(page.getByRole('status').filter({ hasText: '已保存' })).toBeVisible();
  await shot(page, 'question-multiple');
  // 4: judge
  await go('判断题');
  await page.getByRole('radio', { name: /正确/ }).check();
  await saved();
  await shot(page, 'question-judge');
  // 5: blanks
  await go('填空题');
  await page.getByLabel('第 1 空').fill('CPU');
  await page.getByLabel('第 2 空').fill('内存');
  await page.getByLabel('第 2 空').press('Tab');
  await saved();
  await shot(page, 'question-blanks');
  // 6: composite
  await go('综合题');
  await page.getByRole('group', { name: '小题 1 作答' }).getByRole('radio', { name: /云存储/ }).check();
  await page.getByRole('group', { name: '小题 2 作答' }).getByRole('radio', { name: /正确/ }).check();
  await page.getByRole('group', { name: '小题 3 作答' }).getByLabel('第 1 空').fill('云计算');
  await page.getByRole('group', { name: '小题 3 作答' }).getByLabel('第 1 空').press('Tab');
  await expect(page.getByRole('status').filter({ hasText: '已保存' })).toHaveCount(3);
  await shot(page, 'question-composite');
  // 7: the office operation needs the agent
  await go('Word 操作题');
  await expect(page.getByText('需要在考试机上通过 Quorin 考试助手完成')).toBeVisible();
  await shot(page, 'question-operation');
  // 8: web operation: graded from the work, which only the agent hands in; no ticks to set here
  await go('网页操作题');
  await expect(page.getByText('需要在考试机上通过 Quorin 考试助手完成').last()).toBeVisible();
  await expect(page.getByRole('checkbox', { name: /我的班级主页/ })).toHaveCount(0);
  // No marking rule or check of the paper anywhere in the page.
  const dom = await page.content();
  for (const marking of ['paragraph(1).font.name', 'firstLineIndent', 'text(h1)', 'follows(img', 'wpsRuleString', 'ruleString']) {
    expect(dom).not.toContain(marking);
  }
  await shot(page, 'question-web');

  await page.getByRole('button', { name: '交卷' }).click();
  const dialog = page.getByRole('dialog', { name: '确认交卷' });
  const total = await nav.getByRole('button').count();
  const answered = await nav.getByRole('button', { name: /已作答/ }).count();
  // Every question counts, the operation questions (the agent's, not answered here) too.
  await expect(dialog).toContainText('还有 ' + (total - answered) + ' 道题未作答');
  await shot(page, 'student-confirm');
  await dialog.getByRole('button', { name: '确认交卷' }).click();
  await expect(page.getByRole('heading', { name: '试卷已提交' })).toBeVisible();
  await shot(page, 'student-submitted');

  // What went to the console, in the forms the scoring reads.
  const byId = (id, sub) => submitted.filter((b) => String(b.questionId) === id && (sub ? String(b.subId) === sub : !b.subId)).pop();
  expect(byId('900101')).toMatchObject({ questionType: 1, answer: cpuCode });
  expect(byId('900201')).toMatchObject({ questionType: 2, answer: 'A,C' });
  expect(byId('900401')).toMatchObject({ questionType: 4, answer: 'CPU,$$$,内存' });
  expect(byId('900501', '90050101')).toMatchObject({ questionType: 20, subType: 1, answer: 'A' });
  expect(byId('900501', '90050103')).toMatchObject({ questionType: 20, subType: 4, answer: '云计算' });
  expect(byId('900701')).toBeUndefined();
  expect(byId('900601')).toBeUndefined();

  await nextPeriodNow(teacher);
  await expect(studentRow('S2026001')).toContainText('已交卷', { timeout: 20000 });
  await shot(teacher, 'teacher-submitted');
  await page.context().close();
});

test('added time grows the countdown within a beat, a forced end shows the end screen', async ({ browser }) => {
  const page = await newPage(browser);
  await page.clock.install();
  await studentStarts(page, 'S2026002', 'zh2026');
  await nextPeriodNow(teacher);
  await expect(studentRow('S2026002')).toContainText('考试中', { timeout: 20000 });
  const before = parseClock(await page.getByRole('timer').textContent());
  const row = studentRow('S2026002');
  await row.getByLabel('加时秒数').fill('600');
  await row.getByRole('button', { name: '加时' }).click();
  await expect(teacher.getByRole('status').filter({ hasText: '已为 S2026002 加时 600 秒' })).toBeVisible();
  await nextPeriodNow(page);
  await expect.poll(async () => parseClock(await page.getByRole('timer').textContent()), { timeout: 15000 })
    .toBeGreaterThan(before + 500);
  await expect(page.getByRole('status').filter({ hasText: '增加了 10 分钟' })).toBeVisible();
  await shot(page, 'student-added-time');

  await row.getByRole('button', { name: '强制收卷' }).click();
  await answerInPage(teacher, '强制收卷', '强制收卷', expect);
  await expect(teacher.getByRole('status').filter({ hasText: '已向 S2026002 发送强制收卷' })).toBeVisible();
  await nextPeriodNow(page);
  await expect(page.getByRole('heading', { name: '老师已结束你的考试' })).toBeVisible({ timeout: 15000 });
  await shot(page, 'student-forced-end');
  await page.context().close();
});

test('a wrong password shows the console\'s message', async ({ browser }) => {
  const page = await newPage(browser);
  await page.goto(R.console + '/web_student/');
  await page.getByLabel('考号').fill('S2026003');
  await page.getByLabel('密码').fill('not-the-password');
  const reply = await replyOf(page, '/api/mivo/student/login', () => page.getByRole('button', { name: '登录' }).click());
  expect(reply.code).not.toBe('0');
  await expect(page.getByRole('alert')).toHaveText(reply.msg);
  await shot(page, 'student-wrong-password');
  await page.context().close();
});

test('a login elsewhere sends the first page back to its login with the message', async ({ browser }) => {
  const first = await newPage(browser);
  await first.clock.install();
  await studentStarts(first, 'S2026003', 'wf2026');
  const second = await newPage(browser);
  await second.goto(R.console + '/web_student/');
  await second.getByLabel('考号').fill('S2026003');
  await second.getByLabel('密码').fill('wf2026');
  await second.getByRole('button', { name: '登录' }).click();
  // The exam was started on the first page: the second goes on with it.
  await expect(second.getByRole('button', { name: '继续考试' })).toBeVisible();
  const refusal = first.waitForResponse(async (r) => r.url().endsWith('/api/mivo/student/heartbeat') &&
    (await r.json()).code !== '0', { timeout: 15000 });
  await nextPeriodNow(first);
  const refused = await refusal;
  const reply = await refused.json();
  await expect(first.getByRole('alert')).toHaveText(reply.msg);
  await expect(first.getByLabel('考号')).toBeVisible();
  await shot(first, 'student-replaced');
  await first.context().close();
  await second.context().close();
});

test('a student answers and moves between questions by keyboard alone', async ({ browser }) => {
  const page = await newPage(browser);
  await page.goto(R.console + '/web_student/');
  await expect(page.getByLabel('考号')).toBeFocused();
  await page.keyboard.type('S2026004');
  await page.keyboard.press('Tab');
  await page.keyboard.type('zq2026');
  await page.keyboard.press('Enter');
  await expect(page.getByRole('radio', { name: '信息技术期末演示卷' })).toBeFocused();
  await page.keyboard.press('Space');
  await page.keyboard.press('Tab');
  await expect(page.getByRole('button', { name: '开始考试' })).toBeFocused();
  await page.keyboard.press('Enter');
  const heading = page.getByRole('heading', { name: /^第 1 题/ });
  await expect(heading).toBeFocused();
  await page.keyboard.press('Tab');
  await expect(page.getByRole('radio').first()).toBeFocused();
  await expect(page.locator(':focus-visible')).toHaveCount(1);
  await page.keyboard.press('ArrowDown');
  await expect(page.getByRole('radio').nth(1)).toBeChecked();
  await expect(page.getByRole('status').filter({ hasText: '已保存' })).toBeVisible();
  await page.keyboard.press('Tab');    // the previous-question button is disabled: next
  await expect(page.getByRole('button', { name: '下一题' })).toBeFocused();
  await page.keyboard.press('Enter');
  await expect(page.getByRole('heading', { name: /^第 2 题/ })).toBeFocused();
  await page.keyboard.press('Shift+Tab');
  await expect(page.getByRole('navigation', { name: '题目导航' }).getByRole('button', { name: /^第 1 题.*已作答/ })).toBeVisible();
  await shot(page, 'student-keyboard');
  await page.context().close();
});

test('the teacher closes, reactivates and finishes the service and opens its statistics', async () => {
  const row = teacher.getByRole('row').filter({ has: teacher.getByRole('rowheader', { name: DEMO, exact: true }) });
  const created = teacher.getByRole('region', { name: '创建考试服务' }).getByRole('status');
  await expect(created).toContainText('服务已创建：' + DEMO);
  await row.getByRole('button', { name: '关闭' }).click();
  await answerInPage(teacher, '关闭服务', '关闭', expect);
  await expect(teacher.getByRole('status').filter({ hasText: '服务已关闭' })).toBeVisible();
  await expect(row).toContainText('已关闭');
  // What the creation's word spoke of has changed (the service no longer runs): it is gone.
  await expect(created).toBeHidden();
  await row.getByRole('button', { name: '激活' }).click();
  await expect(teacher.getByRole('status').filter({ hasText: '服务已激活' })).toBeVisible();
  await expect(row).toContainText('运行中');
  await row.getByRole('button', { name: '结束' }).click();
  await answerInPage(teacher, '结束服务', '结束', expect);
  await expect(teacher.getByRole('status').filter({ hasText: '考试已结束：' })).toBeVisible({ timeout: 90000 });
  await teacher.getByLabel('统计的服务编号').fill(DEMO);
  await teacher.getByRole('button', { name: '读取统计' }).click();
  await expect(teacher.getByRole('heading', { name: new RegExp('服务 ' + DEMO + ' 的统计') })).toBeVisible();
  await shot(teacher, 'teacher-statistics');
});

test('retests: a reset, the query, and an apply offered for uploaded papers only', async ({ browser }) => {
  // The kind that has retests is named where the kind is chosen.
  await expect(teacher.getByLabel('考试类型')).toHaveAccessibleDescription('只有“可重考的考试 (21)”的学生可以申请重考；其他类型的考试没有重考。');
  await teacher.getByLabel('考试编号').fill(RETEST);
  await teacher.getByLabel('考试类型').selectOption('21');
  await teacher.getByRole('button', { name: '创建服务' }).click();
  await expect(teacher.getByRole('status').filter({ hasText: '服务已创建' })).toContainText(RETEST);
  for (const [code, password] of [['S2026001', 'lm2026'], ['S2026002', 'zh2026']]) {
    const page = await newPage(browser);
    await studentStarts(page, code, password);
    await page.getByRole('button', { name: '交卷' }).click();
    await page.getByRole('dialog').getByRole('button', { name: '确认交卷' }).click();
    await expect(page.getByRole('heading', { name: '试卷已提交' })).toBeVisible();
    await page.context().close();
  }
  await nextPeriodNow(teacher);
  await expect(studentRow('S2026001')).toContainText('已交卷', { timeout: 20000 });
  await studentRow('S2026001').getByRole('button', { name: '重置重考' }).click();
  await answerInPage(teacher, '重置重考', '重置重考', expect);
  await expect(teacher.getByRole('status').filter({ hasText: 'S2026001 已重置' })).toBeVisible();
  await expect(studentRow('S2026001')).toContainText('未开始');

  const query = await replyOf(teacher, '/api/mivo/teacher/retest/query',
    () => teacher.getByRole('button', { name: '查询重考审核' }).click());
  expect(query.code).toBe('0');
  await expect(teacher.getByRole('region', { name: '重考', exact: true }).getByRole('status')).toHaveText(query.msg);

  // Submitted, not uploaded (this rig has no cloud): a reset, no application, which the platform
  // takes only for an uploaded paper.
  const row = studentRow('S2026002');
  await expect(row).toContainText('已交卷（未上传）');
  await expect(row.getByRole('button', { name: '重置重考' })).toBeVisible();
  await expect(row.getByRole('button', { name: '申请重考' })).toBeHidden();
  await expect(row.getByLabel('重考原因')).toBeHidden();

  // The board says uploaded (stood in for): the application is offered; the console, which holds
  // the paper as not uploaded, refuses it in words.
  const students = '**/api/mivo/teacher/students';
  await teacher.route(students, async (route) => {
    const response = await route.fetch();
    const body = await response.json();
    for (const s of (body.data && body.data.items) || []) if (s.code === 'S2026002') s.state = 3;
    await route.fulfill({ response, json: body });
  });
  await nextPeriodNow(teacher);
  await expect(row).toContainText('已交卷（已上传）', { timeout: 20000 });
  await row.getByLabel('重考原因').fill('身体不适');
  const apply = await replyOf(teacher, '/api/mivo/teacher/retest/apply', () => row.getByRole('button', { name: '申请重考' }).click());
  expect(apply.msgKey).toBe('mivo.teacher.retest.submittedNotUploaded');
  await expect(teacher.getByRole('region', { name: '学生', exact: true }).getByRole('alert')).toHaveText(apply.msg);
  await shot(teacher, 'teacher-retest');
  await teacher.unroute(students);
});

test('the countdown speaks its warnings at 5 and 1 minutes and submits at 0', async ({ browser }) => {
  const page = await newPage(browser);
  await page.clock.install();
  await studentStarts(page, 'S2026003', 'wf2026');
  const log = page.getByRole('log', { name: '考试提醒' });
  const timer = page.getByRole('timer');
  const left = parseClock(await timer.textContent());
  await page.clock.fastForward((left - 290) * 1000);
  await expect(log).toHaveText('距离考试结束还有 5 分钟。');
  await expect.poll(async () => parseClock(await timer.textContent())).toBeLessThanOrEqual(290);
  await shot(page, 'student-five-minutes');
  await page.clock.fastForward(240 * 1000);
  await expect(log).toHaveText('距离考试结束还有 1 分钟。');
  await page.clock.fastForward(70 * 1000);
  await expect(page.getByRole('heading', { name: '试卷已提交' })).toBeVisible();
  await expect(page.getByText('考试时间到，试卷已自动提交。')).toBeVisible();
  await page.context().close();
});

test('a select-one group lets the student pick one alternative', async ({ browser }) => {
  await teacher.getByLabel('考试编号').fill(CHOICE);
  await teacher.getByLabel('考试类型').selectOption('1');
  await teacher.getByRole('button', { name: '创建服务' }).click();
  await expect(teacher.getByRole('status').filter({ hasText: '服务已创建' })).toContainText(CHOICE);
  const page = await newPage(browser);
  await studentStarts(page, 'S2026001', 'lm2026');
  const nav = page.getByRole('navigation', { name: '题目导航' });
  const before = await nav.getByRole('button').count();
  await expect(page.getByText('以下题目任选其一作答。')).toBeVisible();
  await nav.getByRole('button', { name: /^第 2 题/ }).click();
  await shot(page, 'question-select-one');
  const reply = await replyOf(page, '/api/mivo/student/paper/selectques', () => page.getByRole('button', { name: '选做本题' }).click());
  expect(reply.code).toBe('0');
  await expect(nav.getByRole('button')).toHaveCount(before - 1);
  await expect(page.getByRole('heading', { name: /^第 1 题/ })).toBeFocused();
  await expect(page.getByText('已选做本题')).toBeVisible();
  await expect(page.getByRole('button', { name: '选做本题' })).toHaveCount(0);

  // A reading item only displays; a short-answer question takes a text.
  await goToKind(page, '阅读材料');
  await expect(page.getByRole('cell', { name: '外存' })).toBeVisible();
  await expect(page.getByText('本题仅供阅读，无需作答。')).toBeVisible();
  await shot(page, 'question-show');
  const n = await goToKind(page, '简答题');
  const text = page.getByRole('textbox', { name: new RegExp('^第 ' + n + ' 题 作答') });
  await text.fill('负责运算和控制。');
  await text.press('Tab');
  await expect(page.getByRole('status').filter({ hasText: '已保存' })).toBeVisible();
  await shot(page, 'question-text');
  await page.context().close();

  // A first answer to an alternative is the choice too.
  const other = await newPage(browser);
  await studentStarts(other, 'S2026002', 'zh2026');
  const otherNav = other.getByRole('navigation', { name: '题目导航' });
  await other.getByRole('radio').first().check();
  await expect(otherNav.getByRole('button')).toHaveCount(before - 1);
  await expect(other.getByText('已选做本题')).toBeVisible();
  await other.context().close();
});

test('a login before the exam starts shows the console\'s message', async ({ browser }) => {
  await teacher.getByLabel('考试编号').fill(LATER);
  await teacher.getByLabel('考试类型').selectOption('1');
  await teacher.getByRole('button', { name: '创建服务' }).click();
  await expect(teacher.getByRole('status').filter({ hasText: '服务已创建' })).toContainText(LATER);
  const page = await newPage(browser);
  await page.goto(R.console + '/web_student/');
  await page.getByLabel('考号').fill('S2026001');
  await page.getByLabel('密码').fill('lm2026');
  const reply = await replyOf(page, '/api/mivo/student/login', () => page.getByRole('button', { name: '登录' }).click());
  expect(reply.code).not.toBe('0');
  await expect(page.getByRole('alert')).toHaveText(reply.msg);
  await shot(page, 'student-not-started');
  await page.context().close();
});

test('the add-in page loads and names itself without console errors', async ({ browser }) => {
  const page = await newPage(browser);
  const before = consoleErrors.length;
  await page.goto(R.console + '/web_wps/?questionName=' + encodeURIComponent('Word 操作题') + '&content=' +
    encodeURIComponent('<p>把标题设为黑体</p><script>window.bad = 1</script>'));
  await expect(page).toHaveTitle('Quorin办公操作题助手');
  await expect(page.getByText('题目：Word 操作题')).toBeVisible();
  await expect(page.getByText('把标题设为黑体')).toBeVisible();
  expect(await page.evaluate(() => window.bad)).toBeUndefined();
  await shot(page, 'wps');
  expect(consoleErrors.slice(before)).toEqual([]);
  await page.context().close();
});

test('question HTML keeps text, tables and same-origin images only', async ({ browser }) => {
  const page = await newPage(browser);
  await page.goto(R.console + '/web_student/');
  const result = await page.evaluate(async (placeholder) => {
    const { renderHtml } = await import('/web_student/common/sanitize.js');
    const { pageUrl } = await import('/web_student/common/url.js');
    const box = document.createElement('div');
    renderHtml(box, '<p style="color:red" onclick="window.hit=1">题<b>干</b><script>window.hit=2</script></p>' +
      '<table><tr><td colspan="2">表</td></tr></table>' +
      '<img src="' + placeholder + '/urlfile/a.png" onerror="window.hit=3"><img src="http://example.com/x.png">' +
      '<a href="javascript:alert(1)">链接</a><iframe src="/x"></iframe>');
    const imgs = Array.from(box.querySelectorAll('img')).map((i) => i.src);
    const attrs = Array.from(box.querySelectorAll('*')).flatMap((e) => Array.from(e.attributes).map((a) => a.name));
    return {
      html: box.innerHTML, imgs, attrs, text: box.textContent, hit: window.hit,
      file: pageUrl(placeholder + '/urlfile/u/ans.docx', { serviceId: 's', studentCode: 'c', token: 't' }),
      other: pageUrl(placeholder + '/avatar/p.png', { token: 't' }),
      outside: pageUrl('http://example.com/a.docx', { token: 't' }),
    };
  }, PLACEHOLDER);
  expect(result.hit).toBeUndefined();
  expect(result.imgs).toEqual([R.console + '/urlfile/a.png']);
  expect(result.attrs.sort()).toEqual(['alt', 'colspan', 'src']);
  expect(result.text).toBe('题干表链接');
  expect(result.html).toContain('<b>干</b>');
  expect(result.html).not.toMatch(/script|iframe|href|style|onclick|onerror/);
  expect(result.file).toBe(R.console + '/urlfile/u/ans.docx?serviceId=s&studentCode=c&token=t');
  expect(result.other).toBe(R.console + '/avatar/p.png');
  expect(result.outside).toBeNull();
  await page.context().close();
});

test('every request of the pages went to the console, none to the placeholder base', async () => {
  await teacher.context().close();
  const origin = new URL(R.console).origin;
  const simOrigin = new URL(R.sim).origin;
  const strays = requests.filter((r) => {
    if (r.url.startsWith(PLACEHOLDER)) return true;
    const o = new URL(r.url).origin;
    // The portal's own pages are the platform's.
    if (o === simOrigin && new URL(r.url).pathname.startsWith('/portal')) return false;
    // The student page asks for the agent at its default port, which nothing here answers.
    if (r.url === AGENT_PROBE) return false;
    return o !== origin;
  });
  expect(strays).toEqual([]);
  expect(requests.length).toBeGreaterThan(20);
});
