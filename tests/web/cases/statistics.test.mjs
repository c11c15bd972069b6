// The teacher's statistics view: a stored report as the console hands it (every part in words,
// empty figures as "—", question texts sanitized), then a real exam on the demo exam with option
// shuffling on, on a rig of its own: two students pick the same option by its text, the teacher
// finishes, the view counts that option under its bank code, also after the page is reopened;
// and a live service without a report offers the generation that shows it.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test, expect } from '@playwright/test';
import { rig, sim, shot, startRig, answerInPage } from './helpers.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const REPORT = JSON.parse(fs.readFileSync(path.join(here, 'stats-report.json'), 'utf8'));
const DEMO = '26121501';
const LIVE = '26121502';

test.describe.configure({ mode: 'serial' });

// The teacher's page, logged in through the portal of `r`'s simulator; page errors collected.
async function teacherPage(browser, r) {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(String(err)));
  await page.goto(r.sim + '/portal?console=' + encodeURIComponent(r.console + '/web_teacher/'));
  await page.getByRole('link', { name: /T2026001/ }).click();
  await expect(page.getByRole('button', { name: '退出登录' })).toBeVisible();
  return page;
}

async function openStats(page, serviceId) {
  await page.getByLabel('统计的服务编号').fill(serviceId);
  await page.getByRole('button', { name: '读取统计' }).click();
}

function statsRegion(page) { return page.getByRole('region', { name: '统计', exact: true }); }

// The value cells of the row whose header is `header` in `table`.
function cellsOf(table, header) {
  return table.getByRole('row').filter({ has: table.page().getByRole('rowheader', { name: header, exact: true }) })
    .getByRole('cell');
}

// A question's article and its own figures, found by the question's bank id.
function questionOf(region, id) {
  return region.getByRole('article', { name: new RegExp('（题目编号 ' + id + '）$') });
}
function figuresOf(article, id) {
  return article.getByRole('table', { name: new RegExp('（题目编号 ' + id + '）$') });
}

async function expectFigures(table, pairs) {
  for (const [label, value] of pairs) await expect(cellsOf(table, label), label).toHaveText([value]);
}

test.describe('a stored report', () => {
  const R = rig();
  test.skip(!R, 'no rig (see the set-up output)');

  test('shows every part in words, empty figures as "—", questions by kind and text, answers as a person reads them', async ({ browser }) => {
    const page = await teacherPage(browser, R);
    await page.route('**/api/mivo/teacher/stats/get_local', (route) => route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ code: '0', msg: 'success', data: { source: 'local', data: REPORT } }),
    }));
    await openStats(page, REPORT.serviceId);
    const stats = statsRegion(page);
    await expect(stats.getByRole('heading', { name: '服务 26121509 的统计（本地）' })).toBeVisible();
    await expectFigures(stats.getByRole('table', { name: '统计', exact: true }),
      [['考试名称', '信息技术期末演示考试'], ['生成方式', '结束服务时生成']]);

    await expectFigures(stats.getByRole('table', { name: '统计概况' }), [
      ['学生总数', '4'], ['已交卷', '3'], ['未参加', '1'], ['未能统计的试卷', '1'], ['及格线', '—'], ['及格人数', '—'],
      ['及格率', '—'], ['平均分', '41.5'], ['最高分', '73'], ['最长用时', '30 分 30 秒'], ['最短用时', '—'],
      ['考试时长', '60 分 0 秒']]);

    const students = stats.getByRole('table', { name: '学生成绩' });
    await expect(cellsOf(students, 'S2026001')).toHaveText(
      ['李明', '高一(1)班', '男', '73 / 100', '30 分 30 秒', '未超时', '单选题 5 / 10；综合题 15 / 15']);
    await expect(cellsOf(students, 'S2026002').nth(4)).toHaveText('—');

    // A single choice, named by its kind and the start of its text (without the script's text),
    // the bank id second: options with counts and ratios, the right one marked in words.
    const singleName = '单选题：计算机中负责运算和控制的部件是哪一个？（题目编号 900101）';
    const single = stats.getByRole('article', { name: singleName, exact: true });
    await expect(single.getByRole('heading', { name: singleName, exact: true })).toBeVisible();
    await expect(single.getByText('计算机中负责运算和控制的部件是哪一个？', { exact: true })).toBeVisible();
    await expectFigures(single.getByRole('table', { name: singleName, exact: true }), [
      ['抽到次数', '2'], ['作答人数', '2'], ['答对人数', '1'], ['作答率', '100%'], ['正确率', '50%'], ['正确答案', 'B'],
      ['难度', '容易'], ['能力层次', '—'], ['知识点', '4101 计算机组成']]);
    const options = single.getByRole('table', { name: singleName + ' 的选项', exact: true });
    await expect(cellsOf(options, 'B')).toHaveText(['中央处理器', '1', '50%', '正确选项']);
    await expect(cellsOf(options, 'A')).toHaveText(['内存', '1', '50%', '—']);
    await expect(cellsOf(options, 'C')).toHaveText(['硬盘', '0', '0%', '—']);
    await expect(single.getByText('CPU 即中央处理器。')).toBeVisible();
    const unanswered = questionOf(stats, '900102');
    await expect(unanswered).toHaveAccessibleName('单选题：Word 文档的扩展名是？（题目编号 900102）');
    await expectFigures(figuresOf(unanswered, '900102'), [['正确率', '—'], ['知识点', '4102']]);
    await expect(cellsOf(unanswered.getByRole('table', { name: /的选项$/ }), 'C')).toHaveText(['.docx', '0', '—', '正确选项']);

    // A blank's reference answer: blanks joined by "；", a blank's alternatives by " 或 "; a long
    // text is cut with an ellipsis in the name.
    const blank = questionOf(stats, '900401');
    await expect(blank).toHaveAccessibleName(/^填空题：计算机的核心部件是____，.{10}…（题目编号 900401）$/);
    await expectFigures(figuresOf(blank, '900401'), [['正确答案', 'CPU 或 中央处理器；内存 或 主存']]);
    await expect(stats).not.toContainText('###');
    await expect(stats).not.toContainText('$$$');

    // An operation question's assessment points.
    const points = questionOf(stats, '900601').getByRole('table', { name: /的考核点$/ });
    await expect(cellsOf(points, '标题字体')).toHaveText(['2', '2', '1', '50%']);
    await expect(cellsOf(points, '正文段落')).toHaveText(['2', '0', '0', '—']);

    // A composite with its sub-questions, one objective and one operation: the answers are counted
    // in the sub-questions only, the composite's own row counts none.
    const composite = questionOf(stats, '900501');
    const compositeFigures = figuresOf(composite, '900501').first();
    await expectFigures(compositeFigures, [['抽到次数', '2'], ['知识点', '4401 云计算']]);
    for (const label of ['作答人数', '答对人数', '作答率', '正确率']) {
      await expect(cellsOf(compositeFigures, label), label).toHaveCount(0);
    }
    const subs = composite.getByRole('group', { name: /的小题$/ });
    await expect(subs.getByRole('article')).toHaveCount(2);
    const choiceSub = subs.getByRole('article', { name: '小题：下列属于云服务的是？（题目编号 90050101）', exact: true });
    await expectFigures(choiceSub.getByRole('table', { name: /90050101）$/ }), [['作答人数', '1'], ['答对人数', '1'], ['正确率', '100%']]);
    await expect(cellsOf(choiceSub.getByRole('table', { name: /的选项$/ }), 'A')).toHaveText(['云存储', '1', '100%', '正确选项']);
    const operationSub = questionOf(subs, '90050104');
    await expect(cellsOf(operationSub.getByRole('table', { name: /的考核点$/ }), '页边距')).toHaveText(['2', '1', '0', '0%']);

    const knowledge = stats.getByRole('table', { name: '知识点', exact: true });
    await expect(cellsOf(knowledge, '4101')).toHaveText(['计算机组成', '50%', '单选题 50%', '2500', '50']);
    await expect(cellsOf(knowledge, '4601')).toHaveText(['文字处理', '—', '操作题 —', '—', '—']);

    const warnings = stats.getByRole('region', { name: '提醒' }).getByRole('listitem');
    await expect(warnings).toHaveText(['本次考试没有设置及格线。', '有学生缺少开始或结束时间，未计算用时。', '有试卷文件过大，未能统计。']);
    await expect(stats).not.toContainText('W_');

    // The platform's HTML lost its scripts and handlers.
    expect(await page.evaluate(() => window.hit)).toBeUndefined();
    expect(await stats.locator('script, [onerror]').count()).toBe(0);
    expect(page.errors).toEqual([]);
    await shot(page, 'statistics-stored-report');
    await page.context().close();
  });
});

test.describe('an exam with shuffled options', () => {
  let S = null;        // the rig of this exam
  let stopRig = async () => {};
  let teacher;
  let bankCode = '';   // the bank code of the option both students pick

  test.beforeAll(async () => {
    test.setTimeout(180000);
    if (!rig()) return;
    const fixture = path.join(process.env.CV_SOURCE_DIR, 'tools', 'central-sim', 'fixtures', 'demo-shuffled.json');
    const started = await startRig(['--fixture', fixture]);
    stopRig = started.stop;
    if (!started.ready.skipped) S = started.ready;
    if (!S) return;
    const served = await sim('GET', 'exams/' + DEMO, undefined, S.sim);
    const question = served.data.questionList.find((q) => String(q.id) === '900101');
    bankCode = question.optionList.find((o) => o.content === '中央处理器').code;
    await sim('POST', 'exams/' + LIVE, served.data, S.sim);
  });

  test.afterAll(async () => {
    if (teacher) await teacher.context().close();
    await stopRig();
  });

  // One student of the demo roster logs in, picks the paper, answers the first question by the
  // option's text and submits; the code it saw for that option.
  async function studentAnswers(browser, code, password) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(S.console + '/web_student/');
    await page.getByLabel('考号').fill(code);
    await page.getByLabel('密码').fill(password);
    await page.getByRole('button', { name: '登录' }).click();
    await expect(page.getByRole('button', { name: '开始考试' })).toBeVisible();
    const paper = page.getByRole('radio', { name: '信息技术期末演示卷' });
    if (await paper.count()) await paper.check();
    await page.getByRole('button', { name: '开始考试' }).click();
    await expect(page.getByRole('heading', { name: /^第 1 题/ })).toContainText('单选题');
    const cpu = page.getByRole('radio', { name: /中央处理器/ });
    await cpu.check();
    await expect(page.getByRole('status').filter({ hasText: '已保存' }).first()).toBeVisible();
    const shown = await cpu.inputValue();
    await page.getByRole('button', { name: '交卷' }).click();
    await page.getByRole('dialog', { name: '确认交卷' }).getByRole('button', { name: '确认交卷' }).click();
    await expect(page.getByRole('heading', { name: '试卷已提交' })).toBeVisible();
    await context.close();
    return shown;
  }

  async function createService(serviceId) {
    await teacher.getByLabel('考试编号').fill(serviceId);
    await teacher.getByLabel('考试类型').selectOption('1');
    await teacher.getByRole('button', { name: '创建服务' }).click();
    await expect(teacher.getByRole('status').filter({ hasText: '服务已创建' })).toContainText(serviceId);
  }

  // The figures of the demo report after both students answered the single choice alike.
  async function expectDemoReport() {
    const stats = statsRegion(teacher);
    await expect(stats.getByRole('heading', { name: '服务 ' + DEMO + ' 的统计（本地）' })).toBeVisible();
    await expectFigures(stats.getByRole('table', { name: '统计概况' }), [
      ['学生总数', '4'], ['已交卷', '2'], ['及格线', '60'], ['及格人数', '0'], ['及格率', '0%']]);
    const options = questionOf(stats, '900101').getByRole('table', { name: /的选项$/ });
    await expect(cellsOf(options, bankCode)).toHaveText(['中央处理器', '2', '100%', '正确选项']);
    const knowledge = stats.getByRole('table', { name: '知识点', exact: true });
    await expect(cellsOf(knowledge, '4101').nth(1)).toHaveText('100%');
    await expect(cellsOf(knowledge, '4102').nth(1)).toHaveText('0%');
  }

  test('the view counts the option both students picked under its bank code, also when reopened', async ({ browser }) => {
    test.skip(!S, 'no rig for the shuffled exam (see the set-up output)');
    teacher = await teacherPage(browser, S);
    await createService(DEMO);
    const seen = [];
    seen.push(await studentAnswers(browser, 'S2026001', 'lm2026'));
    seen.push(await studentAnswers(browser, 'S2026002', 'zh2026'));
    expect(seen.every((c) => /^[A-D]$/.test(c))).toBe(true);

    const row = teacher.getByRole('region', { name: '考试服务' }).getByRole('row')
      .filter({ has: teacher.getByRole('rowheader', { name: DEMO, exact: true }) });
    await row.getByRole('button', { name: '结束' }).click();
    await answerInPage(teacher, '结束服务', '结束', expect);
    await expect(teacher.getByRole('status').filter({ hasText: '考试已结束：' })).toBeVisible({ timeout: 90000 });
    await openStats(teacher, DEMO);
    await expectDemoReport();
    await shot(teacher, 'statistics-shuffled-finished');

    await teacher.reload();
    await expect(teacher.getByRole('button', { name: '退出登录' })).toBeVisible();
    await openStats(teacher, DEMO);
    await expectDemoReport();
    expect(teacher.errors).toEqual([]);
  });

  test('a live service without a report shows the hint, whose action shows the report', async ({ browser }) => {
    test.skip(!S || !teacher, 'no rig for the shuffled exam (see the set-up output)');
    await createService(LIVE);
    await studentAnswers(browser, 'S2026003', 'wf2026');
    await openStats(teacher, LIVE);
    const stats = statsRegion(teacher);
    // The page's own words beside the action, not the console's hint with its route.
    const pending = stats.getByRole('status');
    await expect(pending).toHaveText('这个服务还没有统计报告，可以用已交的试卷现在生成：');
    await expect(pending.locator('xpath=..').getByRole('button', { name: '生成统计', exact: true })).toBeVisible();
    await expect(stats).not.toContainText('stats/');
    const [reply] = await Promise.all([
      teacher.waitForResponse((r) => r.url().endsWith('/api/mivo/teacher/stats/archive')),
      stats.getByRole('button', { name: '生成统计', exact: true }).click(),
    ]);
    expect((await reply.json()).code).toBe('0');
    await expect(stats.getByRole('heading', { name: '服务 ' + LIVE + ' 的统计（本地）' })).toBeVisible();
    await expectFigures(stats.getByRole('table', { name: '统计', exact: true }), [['生成方式', '手动生成']]);
    await expectFigures(stats.getByRole('table', { name: '统计概况' }), [['已交卷', '1'], ['考试中', '0']]);
    const options = questionOf(stats, '900101').getByRole('table', { name: /的选项$/ });
    await expect(cellsOf(options, bankCode).nth(1)).toHaveText('1');
    await shot(teacher, 'statistics-generated');
  });
});
