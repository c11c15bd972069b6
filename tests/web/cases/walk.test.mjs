// One exam walked as a person does it, the teacher's page and two students', one through the agent:
// every screen on the way, its dialogs among them, is read for what a person should not meet
// there: English words (outside a few names and codes), message keys and field paths, and answers
// in the form they are stored in. The statistics view and the result screen are kept as pictures.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test, expect } from '@playwright/test';
import {
  rig, shot, shotOf, teacherThroughPortal, demoExamAs, studentRowOf, studentLogsIn, goToKind, eachQuestion, nextPeriodNow,
  answerInPage, saveScreenshotPolicy,
} from './helpers.mjs';

const R = rig();
test.skip(!R, 'no rig (see the set-up output)');

const SERVICE = '26121541';
// Names and codes a screen may show in Latin letters: the product, the office suite and its
// document kinds, and the codes the demo exam's own texts use.
const ALLOWED = ['Quorin', 'WPS', 'Word', 'CPU', 'IP', 'URL', 'docx', 'xlsx', 'pptx', 'png'];

test.describe.configure({ mode: 'serial' });

// What the visible screen shows that a person should not meet: the English words outside the
// list, the keys and paths (dotted names), the stored answer forms. Addresses and folder paths
// are set aside first: they are codes of their own.
async function unreadable(page) {
  return page.evaluate((allowed) => {
    const found = [];
    const shown = (el) => {
      if (el.closest('script, style, template')) return false;
      const option = el.closest('option');
      if (option) return option.parentElement.checkVisibility();
      return el.checkVisibility({ visibilityProperty: true });
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.nodeValue;
      if (!text.trim() || !n.parentElement || !shown(n.parentElement)) continue;
      const scrubbed = text.replace(/https?:\/\/\S+/g, ' ').replace(/(^|[\s在])\/\S+/g, ' ');
      const where = (n.parentElement.id || n.parentElement.tagName) + ' ' + (n.parentElement.closest('[id]') || {}).id;
      for (const w of scrubbed.match(/[A-Za-z]{3,}/g) || []) if (!allowed.includes(w)) found.push('word ' + w + ': ' + text.trim() + ' @' + where);
      for (const k of scrubbed.match(/\b[A-Za-z_][A-Za-z0-9_]*(\.[A-Za-z_][A-Za-z0-9_]*)+/g) || []) found.push('key ' + k + ': ' + text.trim());
      if (/\$\$\$|###|\{"|\[\{/.test(text)) found.push('stored form: ' + text.trim());
    }
    return found;
  }, ALLOWED);
}

async function expectReadable(page, screen) {
  expect(await unreadable(page), screen).toEqual([]);
}

let teacher;
let viaAgent;
let onConsole;

test.beforeAll(async ({ browser }) => {
  await demoExamAs(SERVICE);
  teacher = await teacherThroughPortal(browser);
  if (R.agent) {
    // The office suite for the agent's check of this machine (an earlier case may have installed it).
    const root = path.join(R.agentData, 'office');
    if (!fs.existsSync(path.join(root, 'office6'))) {
      execFileSync(R.officeInstall, ['--root', root],
        { env: Object.assign({}, process.env, { LOCALAPPDATA: R.agentData }), stdio: 'pipe' });
    }
  }
});

test.afterAll(async () => {
  for (const page of [teacher, viaAgent, onConsole]) if (page) await page.context().close();
});

test('the teacher\'s screens before the exam read as words', async () => {
  await expectReadable(teacher, 'teacher, logged in');
  await teacher.getByLabel('考试编号').fill(SERVICE);
  await teacher.getByLabel('考试类型').selectOption('21');
  await teacher.getByRole('button', { name: '创建服务' }).click();
  await expect(teacher.getByRole('status').filter({ hasText: '服务已创建' })).toContainText(SERVICE);
  await expect(studentRowOf(teacher, 'S2026003')).toContainText('未开始');
  await expectReadable(teacher, 'teacher, service created');

  await expect(await saveScreenshotPolicy(teacher, 5, expect)).toContainText('截屏间隔已调整为 10 秒');
  await expectReadable(teacher, 'teacher, policy saved and adjusted');

  // Statistics asked for before there is a report.
  await teacher.getByLabel('统计的服务编号').fill(SERVICE);
  await teacher.getByRole('button', { name: '读取统计' }).click();
  await expect(teacher.getByRole('region', { name: '统计', exact: true }).getByRole('button', { name: '生成统计', exact: true })).toBeVisible();
  await expectReadable(teacher, 'teacher, statistics not made yet');
});

test('a student\'s road through the agent reads as words, to the result', async ({ browser }) => {
  test.skip(!R.agent, 'no agent under test: ' + R.agentSkipped);
  viaAgent = await (await browser.newContext()).newPage();
  await viaAgent.goto(R.console + '/web_student/?agentPort=' + R.agentPort);
  await expect(viaAgent.getByLabel('考号')).toBeFocused();
  await expectReadable(viaAgent, 'student, login');
  await studentLogsIn(viaAgent, R.console + '/web_student/?agentPort=' + R.agentPort, 'S2026003', 'wf2026', expect);
  await expect(viaAgent.getByRole('radio', { name: '信息技术期末演示卷' })).toBeChecked();
  await expectReadable(viaAgent, 'student, start');
  await viaAgent.getByRole('button', { name: '开始考试' }).click();
  await expect(viaAgent.getByRole('timer')).toBeVisible();

  // Each question on screen once, some answered.
  await eachQuestion(viaAgent, expect, async (n, caption) => {
    if (caption.includes('单选题') && n === 1) await viaAgent.getByRole('radio', { name: /中央处理器/ }).check();
    if (caption.includes('多选题')) await viaAgent.getByRole('checkbox', { name: /键盘/ }).check();
    if (caption.includes('填空题')) {
      await viaAgent.getByLabel('第 1 空').fill('CPU');
      await viaAgent.getByLabel('第 2 空').fill('主存');
      await viaAgent.getByLabel('第 2 空').press('Tab');
      await expect(viaAgent.getByRole('status').filter({ hasText: '已保存' })).toBeVisible();
    }
    await expectReadable(viaAgent, 'student, question ' + n + ' (' + caption + ')');
    return false;
  });

  await viaAgent.getByRole('button', { name: '交卷' }).click();
  const dialog = viaAgent.getByRole('dialog', { name: '确认交卷' });
  await expect(dialog).toBeVisible();
  await expectReadable(viaAgent, 'student, hand-in dialog');
  await dialog.getByRole('button', { name: '确认交卷' }).click();
  const result = viaAgent.getByRole('table', { name: '逐题情况' });
  await expect(result).toBeVisible();
  await expect(result).toContainText('中央处理器');
  await expectReadable(viaAgent, 'student, result');
  await shot(viaAgent, 'walk-result');
});

test('a student the teacher hands in, and the teacher\'s dialogs, read as words', async ({ browser }) => {
  onConsole = await (await browser.newContext()).newPage();
  await onConsole.clock.install();
  await studentLogsIn(onConsole, R.console + '/web_student/', 'S2026004', 'zq2026', expect);
  await onConsole.getByRole('button', { name: '开始考试' }).click();
  await expect(onConsole.getByRole('timer')).toBeVisible();
  await goToKind(onConsole, 'Word 操作题', expect);
  await expectReadable(onConsole, 'student without the agent, office question');

  await nextPeriodNow(teacher);
  const row = studentRowOf(teacher, 'S2026004');
  await expect(row).toContainText('考试中', { timeout: 20000 });
  await expectReadable(teacher, 'teacher, board during the exam');
  await row.getByRole('button', { name: '换机' }).click();
  await expect(teacher.getByRole('dialog', { name: '换机' })).toBeVisible();
  await expectReadable(teacher, 'teacher, change of machine dialog');
  await answerInPage(teacher, '换机', '取消', expect);
  await row.getByRole('button', { name: '强制收卷' }).click();
  await expect(teacher.getByRole('dialog', { name: '强制收卷' })).toBeVisible();
  await expectReadable(teacher, 'teacher, forced end dialog');
  await answerInPage(teacher, '强制收卷', '强制收卷', expect);
  await expect(teacher.getByRole('status').filter({ hasText: '已向 S2026004 发送强制收卷' })).toBeVisible();
  await nextPeriodNow(onConsole);
  await expect(onConsole.getByRole('heading', { name: '老师已结束你的考试' })).toBeVisible({ timeout: 15000 });
  await expectReadable(onConsole, 'student, handed in by the teacher');
});

test('the teacher\'s screens after the exam read as words, the statistics among them', async () => {
  await nextPeriodNow(teacher);
  if (R.agent) await expect(studentRowOf(teacher, 'S2026003')).toContainText('已交卷', { timeout: 20000 });
  // A submitted student on the kind with retests: the reset is offered.
  await expect(studentRowOf(teacher, 'S2026004').getByRole('button', { name: '重置重考' })).toBeVisible({ timeout: 20000 });
  await expectReadable(teacher, 'teacher, board after the exam');

  const service = teacher.getByRole('region', { name: '考试服务' }).getByRole('row')
    .filter({ has: teacher.getByRole('rowheader', { name: SERVICE, exact: true }) });
  await service.getByRole('button', { name: '结束' }).click();
  await expect(teacher.getByRole('dialog', { name: '结束服务' })).toBeVisible();
  await expectReadable(teacher, 'teacher, finish dialog');
  await answerInPage(teacher, '结束服务', '结束', expect);
  // Without a cloud the papers stay kept for later: said with the finish.
  await expect(teacher.getByRole('status').filter({ hasText: '考试已结束：' })).toBeVisible({ timeout: 90000 });
  await expect(service).toContainText('已结束');
  await expectReadable(teacher, 'teacher, service finished');

  await service.getByRole('button', { name: '统计' }).click();
  const stats = teacher.getByRole('region', { name: '统计', exact: true });
  await expect(stats.getByRole('heading', { name: '服务 ' + SERVICE + ' 的统计（本地）' })).toBeVisible();
  await expect(stats.getByRole('article').first()).toBeVisible();
  await expectReadable(teacher, 'teacher, statistics');
  await shot(teacher, 'walk-statistics');
  await shotOf(stats.getByRole('article', { name: /（题目编号 900401）$/ }), 'walk-statistics-blank');
  await shotOf(stats.getByRole('article', { name: /（题目编号 900501）$/ }), 'walk-statistics-composite');
});
