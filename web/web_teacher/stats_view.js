// The statistics report of one exam service as the teacher reads it: where it came from, the
// summary, every student's score, each question with its options, assessment points and
// sub-questions, the knowledge points and the warnings in words. Figures the report leaves
// empty (null) read "—". Question and option texts are the platform's HTML and go through the
// sanitizer; every other text is set as text.

import { h } from '/web_teacher/common/dom.js';
import { renderHtml } from '/web_teacher/common/sanitize.js';
import { T, fmt } from '/web_teacher/texts.js';

function isNone(v) { return v === null || v === undefined || (typeof v === 'number' && !Number.isFinite(v)); }

// A count, score or other plain figure.
function figure(v) {
  if (isNone(v)) return T.none;
  if (typeof v === 'number' || typeof v === 'string') return String(v);
  if (typeof v === 'boolean') return v ? T.yes : T.no;
  return T.none;
}

// A rate (a percentage with one decimal).
function rate(v) { return isNone(v) ? T.none : fmt(T.percent, v); }

function duration(v) {
  if (isNone(v) || typeof v !== 'number') return T.none;
  const secs = Math.max(0, Math.round(v));
  if (secs < 60) return fmt(T.seconds, secs);
  return fmt(T.minutesSeconds, Math.floor(secs / 60), secs % 60);
}

function timeText(secs) {
  if (typeof secs !== 'number' || !Number.isFinite(secs) || secs <= 0) return T.none;
  return new Date(secs * 1000).toLocaleString('zh-CN', { hour12: false });
}

function text(v) { return typeof v === 'string' ? v : (typeof v === 'number' ? String(v) : ''); }
function list(v) { return Array.isArray(v) ? v.filter((x) => x && typeof x === 'object') : []; }
function obj(v) { return v && typeof v === 'object' && !Array.isArray(v) ? v : {}; }

function html(tag, className, content) {
  const el = h(tag, { className });
  renderHtml(el, typeof content === 'string' ? content : '');
  return el;
}

// A two-column table of labelled figures: one row per [label, value].
function figures(label, rows) {
  return h('table', { className: 'grid figures', 'aria-label': label },
    h('tbody', {}, rows.map(([k, v]) => h('tr', {}, h('th', { scope: 'row' }, k), h('td', {}, v)))));
}

function table(label, columns, rows) {
  return h('table', { className: 'grid', 'aria-label': label },
    h('thead', {}, h('tr', {}, columns.map((c) => h('th', { scope: 'col' }, c)))),
    h('tbody', {}, rows));
}

function part(id, title, ...content) {
  return h('section', { className: 'stats-part', 'aria-labelledby': id },
    h('h4', { id }, title), ...content);
}

// ---- summary ----

function summaryPart(s) {
  const S = T.summary;
  const rows = [
    [S.totalStudents, figure(s.totalStudents)],
    [S.examinedCount, figure(s.examinedCount)],
    [S.examiningCount, figure(s.examiningCount)],
    [S.unexaminedCount, figure(s.unexaminedCount)],
    [S.skippedExaminedCount, figure(s.skippedExaminedCount)],
    [S.passingScore, figure(s.passingScore)],
    [S.passCount, figure(s.passCount)],
    [S.passRate, rate(s.passRate)],
    [S.avgScore, figure(s.avgScore)],
    [S.maxScore, figure(s.maxScore)],
    [S.minScore, figure(s.minScore)],
    [S.maxDurationSecs, duration(s.maxDurationSecs)],
    [S.minDurationSecs, duration(s.minDurationSecs)],
    [S.overdueCount, figure(s.overdueCount)],
    [S.durationSeconds, duration(s.durationSeconds)],
  ];
  return part('stats-summary', T.summaryTitle, figures(T.summaryTitle, rows));
}

// ---- students ----

function studentsPart(rows) {
  if (!rows.length) return part('stats-students', T.studentListTitle, h('p', { className: 'muted' }, T.noStudentRows));
  const body = rows.map((r) => h('tr', {},
    h('th', { scope: 'row' }, text(r.studentCode)),
    h('td', {}, text(r.name)),
    h('td', {}, text(r.className)),
    h('td', {}, text(r.sex)),
    h('td', {}, fmt(T.scoreOf, figure(r.obtainedScore), figure(r.fullScore))),
    h('td', {}, duration(r.durationSecs)),
    h('td', {}, r.overdue ? fmt(T.overdue, figure(r.overtimeSecs)) : T.notOverdue),
    h('td', {}, list(r.typeScores).map((t) => text(t.typeCaption) + ' ' + fmt(T.scoreOf, figure(t.score), figure(t.fullScore)))
      .join('；'))));
  return part('stats-students', T.studentListTitle, table(T.studentListTitle,
    [T.colCode, T.colStudent, T.colClass, T.colSex, T.colScore, T.colDuration, T.colOverdue, T.colTypeScores], body));
}

// ---- questions ----

function questionFigures(label, q, objective) {
  const Q = T.question;
  const rows = [
    [Q.drawCount, figure(q.drawCount)],
    [Q.answerCount, figure(q.answerCount)],
    [Q.correctCount, figure(q.correctCount)],
    [Q.answerRate, rate(q.answerRate)],
    [Q.correctRate, rate(q.correctRate)],
  ];
  if (objective) {
    if (typeof q.rightAnswer === 'string') rows.push([Q.rightAnswer, q.rightAnswer]);
    rows.push([Q.unmatchedCount, figure(q.unmatchedCount)]);
  }
  const level = (caption, n) => text(caption) || (isNone(n) || n === 0 ? T.none : String(n));
  rows.push([Q.difficulty, level(q.difficultyCaption, q.difficultyLevel)]);
  rows.push([Q.ability, level(q.abilityCaption, q.abilityLevel)]);
  const k = [text(q.knowledgeId), text(q.knowledgeCaption)].filter(Boolean).join(' ');
  rows.push([Q.knowledge, k || T.none]);
  return figures(label, rows);
}

function optionsTable(label, options) {
  return table(label, [T.colOption, T.colContent, T.colCount, T.colRatio, T.colCorrectOption],
    options.map((o) => h('tr', {},
      h('th', { scope: 'row' }, text(o.code)),
      h('td', {}, html('div', 'question-text', o.content)),
      h('td', {}, figure(o.count)),
      h('td', {}, rate(o.ratio)),
      h('td', {}, o.isCorrect === true ? T.correctOption : T.otherOption))));
}

function pointsTable(label, points) {
  const Q = T.question;
  return table(label, [T.colPoint, Q.drawCount, Q.answerCount, Q.correctCount, Q.correctRate],
    points.map((p) => h('tr', {},
      h('th', { scope: 'row' }, text(p.name) || '#' + (figure(p.index))),
      h('td', {}, figure(p.drawCount)),
      h('td', {}, figure(p.answerCount)),
      h('td', {}, figure(p.correctCount)),
      h('td', {}, rate(p.correctRate)))));
}

// One question, sub-question or composite row. `headingLevel` 5 for questions, 6 for sub-questions.
function questionBlock(q, sub, headingLevel) {
  const title = sub
    ? fmt(T.subQuestionHeading, text(q.subQuestionId), text(q.typeCaption))
    : fmt(T.questionHeading, text(q.questionId), text(q.typeCaption));
  const block = h('article', { className: sub ? 'stats-question stats-sub' : 'stats-question', 'aria-label': title },
    h('h' + headingLevel, {}, title),
    html('div', 'question-text', q.description));
  const options = list(q.optionStats);
  const points = list(q.assessmentPoints);
  const subs = list(q.subList);
  const objective = Array.isArray(q.optionStats) || typeof q.rightAnswer === 'string' || 'unmatchedCount' in q;
  block.appendChild(questionFigures(title, q, objective));
  if (options.length) block.appendChild(optionsTable(fmt(T.optionsOf, title), options));
  if (points.length) block.appendChild(pointsTable(fmt(T.pointsOf, title), points));
  if (typeof q.analysis === 'string' && q.analysis !== '') {
    block.appendChild(h('div', { className: 'analysis' }, h('strong', {}, T.analysis + '：'), html('div', 'question-text', q.analysis)));
  }
  if (subs.length) {
    block.appendChild(h('div', { className: 'stats-subs', role: 'group', 'aria-label': fmt(T.subListOf, title) },
      subs.map((s) => questionBlock(s, true, Math.min(6, headingLevel + 1)))));
  }
  return block;
}

function questionsPart(info) {
  const blocks = [];
  for (const key of ['objectiveList', 'operationList', 'combinationList']) {
    const rows = list(info[key]);
    if (!rows.length) continue;
    blocks.push(h('h5', {}, T.questionLists[key]), ...rows.map((q) => questionBlock(q, false, 5)));
  }
  if (!blocks.length) blocks.push(h('p', { className: 'muted' }, T.noQuestions));
  return part('stats-questions', T.questionsTitle, ...blocks);
}

// ---- knowledge points ----

function knowledgePart(rows) {
  if (!rows.length) return part('stats-knowledge', T.knowledgeTitle, h('p', { className: 'muted' }, T.noKnowledge));
  const body = rows.map((k) => {
    const byType = Object.keys(T.knowledgeRates).filter((key) => key in k)
      .map((key) => T.knowledgeRates[key] + ' ' + rate(k[key])).join('；');
    return h('tr', {},
      h('th', { scope: 'row' }, text(k.knowledgeId)),
      h('td', {}, text(k.knowledgeName)),
      h('td', {}, rate(k.overallScoreRate)),
      h('td', {}, byType),
      h('td', {}, figure(k.variance)),
      h('td', {}, figure(k.scoreStdDev)));
  });
  return part('stats-knowledge', T.knowledgeTitle, table(T.knowledgeTitle,
    [T.colKnowledge, T.colKnowledgeName, T.colOverall, T.colByType, T.colVariance, T.colStdDev], body));
}

// ---- warnings ----

function warningText(code) {
  return Object.prototype.hasOwnProperty.call(T.warnings, code) ? T.warnings[code] : fmt(T.unknownWarning, code);
}

function warningsPart(codes) {
  const items = codes.filter((c) => typeof c === 'string' && c !== '');
  if (!items.length) return part('stats-warnings', T.warningsTitle, h('p', { className: 'muted' }, T.noWarnings));
  return part('stats-warnings', T.warningsTitle, h('ul', {}, items.map((c) => h('li', {}, warningText(c)))));
}

// ---- the report ----

// The parts of one report; `cloud` the upload state a fresh generation gives (else absent).
export function reportParts(report) {
  const r = obj(report);
  if (r.skipped === true) return [h('p', { className: 'muted' }, T.statsSkipped)];
  const meta = [
    [T.statsMeta.serviceName, text(r.serviceName) || T.none],
    [T.statsMeta.trigger, T.statsTriggers[r.trigger] || text(r.trigger) || T.none],
    [T.statsMeta.generatedAt, timeText(r.generatedAt)],
  ];
  const cloud = obj(r.cloud);
  if (typeof cloud.state === 'string') meta.push([T.statsMeta.cloud, T.statsCloud[cloud.state] || cloud.state]);
  return [
    figures(T.statsTitle, meta),
    summaryPart(obj(r.summary)),
    studentsPart(list(r.studentList)),
    questionsPart(obj(r.questionInfo)),
    knowledgePart(list(r.knowledgeList)),
    warningsPart(Array.isArray(r.warnings) ? r.warnings : []),
  ];
}
