// The statistics report of one exam service as the teacher reads it: where it came from, the
// summary with the score distribution and each question's correct rate as bars, every student's
// score, each question with its options, assessment points and sub-questions, the knowledge
// points and the warnings in words; each part folds. Figures the report leaves empty (null) read
// "—". Question and option texts are the platform's HTML and go through the sanitizer; every
// other text is set as text.

import { h } from '/web_teacher/common/dom.js';
import { renderHtml, textStart } from '/web_teacher/common/sanitize.js';
import { standardAnswerText } from '/web_teacher/common/answers.js';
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

// The question's images live in the service's material folder, which finishing the service
// removes: an image that no longer loads says so in words instead of showing as broken.
function html(tag, className, content) {
  const el = h(tag, { className });
  renderHtml(el, typeof content === 'string' ? content : '');
  for (const img of el.querySelectorAll('img')) {
    img.addEventListener('error', () => {
      img.replaceWith(h('span', { className: 'image-gone', role: 'note' }, T.imageGone));
    }, { once: true });
  }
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

// A part of the report that folds: its heading is the button that shows or hides it.
function part(id, title, ...content) {
  const body = h('div', { className: 'stats-body', id: id + '-body' }, ...content);
  const toggle = h('button', { type: 'button', className: 'fold', 'aria-expanded': 'true', 'aria-controls': id + '-body' }, title);
  toggle.addEventListener('click', () => {
    const open = toggle.getAttribute('aria-expanded') !== 'true';
    toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
    body.hidden = !open;
  });
  return h('section', { className: 'stats-part', 'aria-labelledby': id }, h('h4', { id }, toggle), body);
}

// ---- bars ----

const SVG = 'http://www.w3.org/2000/svg';
function svg(tag, attrs, ...children) {
  const el = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) el.setAttribute(k, String(v));
  for (const c of children) el.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
  return el;
}

// Horizontal bars: rows of {label, value, text} with values from 0 to `max`; drawn as inline SVG
// with each row's label and figure as text, so that the chart reads without colour too.
function bars(label, rows, max) {
  const rowH = 22;
  const labelW = 150;
  const barW = 360;
  const width = labelW + barW + 70;
  const height = rows.length * rowH + 4;
  const chart = svg('svg', { class: 'bars', role: 'img', 'aria-label': label, width, height, viewBox: '0 0 ' + width + ' ' + height },
    svg('title', {}, label));
  rows.forEach((r, i) => {
    const y = i * rowH + 2;
    const w = max > 0 && typeof r.value === 'number' ? Math.max(0, Math.min(1, r.value / max)) * barW : 0;
    const g = svg('g', { class: 'bar-row', 'data-value': typeof r.value === 'number' ? r.value : '' },
      svg('text', { x: labelW - 6, y: y + 15, 'text-anchor': 'end', class: 'bar-label' }, r.label),
      svg('rect', { x: labelW, y: y + 3, width: barW, height: rowH - 8, class: 'bar-track' }),
      svg('rect', { x: labelW, y: y + 3, width: w.toFixed(1), height: rowH - 8, class: 'bar-fill' }),
      svg('text', { x: labelW + barW + 6, y: y + 15, class: 'bar-figure' }, r.text));
    chart.appendChild(g);
  });
  return chart;
}

// The students' scores in ten bands of the full marks (the last band holds full marks).
function distribution(students) {
  const counts = new Array(10).fill(0);
  let scored = 0;
  for (const r of students) {
    if (typeof r.obtainedScore !== 'number' || typeof r.fullScore !== 'number' || r.fullScore <= 0) continue;
    const band = Math.min(9, Math.max(0, Math.floor((r.obtainedScore / r.fullScore) * 10)));
    counts[band] += 1;
    scored += 1;
  }
  return { counts, scored };
}

function distributionChart(students) {
  const { counts, scored } = distribution(students);
  if (!scored) return h('p', { className: 'muted' }, T.noDistribution);
  const max = Math.max(...counts);
  const rows = counts.map((n, i) => ({
    label: fmt(T.band, i * 10, i === 9 ? 100 : i * 10 + 10 - 1), value: n, text: fmt(T.people, n),
  }));
  return bars(T.distributionTitle, rows, max);
}

// How a question is named: its kind and the start of its text, the bank id second. A
// sub-question's kind in the report is its composite's, so it is named a sub-question.
const LABEL_CHARS = 24;
const BAR_LABEL_CHARS = 9;

function captionOf(q) {
  return q.subQuestionId ? T.subCaption : (text(q.typeCaption) || T.questionCaption);
}

export function questionLabel(q) {
  const start = textStart(q.description, LABEL_CHARS);
  const id = text(q.subQuestionId) || text(q.questionId);
  return fmt(start ? T.questionLabel : T.questionLabelBare, captionOf(q), start, id);
}

function barLabel(q) {
  return textStart(q.description, BAR_LABEL_CHARS) || captionOf(q);
}

function rateChart(questions) {
  const rows = questions.map((q) => ({
    label: barLabel(q),
    value: isNone(q.correctRate) ? null : q.correctRate,
    text: rate(q.correctRate),
  }));
  if (!rows.length) return h('p', { className: 'muted' }, T.noQuestions);
  return bars(T.correctRatesTitle, rows, 100);
}

function chartsPart(r, info) {
  const questions = [...list(info.objectiveList), ...mergedOperationRows(list(info.operationList))];
  for (const c of list(info.combinationList)) questions.push(...mergedOperationRows(list(c.subList)));
  return part('stats-charts', T.chartsTitle,
    h('figure', { className: 'chart' }, h('figcaption', {}, T.distributionTitle), distributionChart(list(r.studentList))),
    h('figure', { className: 'chart' }, h('figcaption', {}, T.correctRatesTitle), rateChart(questions)));
}

// ---- operation rows ----

// An operation question answered with assessment points in some papers and without in others has
// two rows in the report: one from the papers without points and one from the points. They are
// one question to the teacher: the counts add up, the points come from the points row.
function rateOf(n, of) {
  return of > 0 ? Math.round((n / of) * 1000) / 10 : null;
}

export function mergedOperationRows(rows) {
  const out = [];
  const byKey = new Map();
  for (const row of rows) {
    const key = text(row.questionId) + '/' + text(row.subQuestionId);
    const seen = byKey.get(key);
    if (!seen) {
      const copy = Object.assign({}, row);
      byKey.set(key, copy);
      out.push(copy);
      continue;
    }
    const points = list(seen.assessmentPoints).length ? seen.assessmentPoints : row.assessmentPoints;
    const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
    seen.drawCount = Math.max(num(seen.drawCount), num(row.drawCount));
    seen.answerCount = num(seen.answerCount) + num(row.answerCount);
    seen.correctCount = num(seen.correctCount) + num(row.correctCount);
    seen.answerRate = rateOf(seen.answerCount, seen.drawCount);
    seen.correctRate = rateOf(seen.correctCount, seen.answerCount);
    if (points) seen.assessmentPoints = points;
    if (!text(seen.analysis) && text(row.analysis)) seen.analysis = row.analysis;
  }
  return out;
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

// A composite question is answered in its sub-questions: its own row counts no answers, so its
// figures are those of the sub-questions alone.
function questionFigures(label, q, objective, composite) {
  const Q = T.question;
  const rows = [[Q.drawCount, figure(q.drawCount)]];
  if (!composite) {
    rows.push([Q.answerCount, figure(q.answerCount)], [Q.correctCount, figure(q.correctCount)],
      [Q.answerRate, rate(q.answerRate)], [Q.correctRate, rate(q.correctRate)]);
  }
  if (objective) {
    if (typeof q.rightAnswer === 'string') rows.push([Q.rightAnswer, standardAnswerText(q.rightAnswer)]);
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
      h('th', { scope: 'row' }, text(p.name) || fmt(T.pointN, typeof p.index === 'number' ? p.index + 1 : figure(p.index))),
      h('td', {}, figure(p.drawCount)),
      h('td', {}, figure(p.answerCount)),
      h('td', {}, figure(p.correctCount)),
      h('td', {}, rate(p.correctRate)))));
}

// One question, sub-question or composite row. `headingLevel` 5 for questions, 6 for sub-questions.
function questionBlock(q, sub, headingLevel) {
  const title = questionLabel(q);
  const block = h('article', { className: sub ? 'stats-question stats-sub' : 'stats-question', 'aria-label': title },
    h('h' + headingLevel, {}, title),
    html('div', 'question-text', q.description));
  const options = list(q.optionStats);
  const points = list(q.assessmentPoints);
  const subs = mergedOperationRows(list(q.subList));
  const objective = Array.isArray(q.optionStats) || typeof q.rightAnswer === 'string' || 'unmatchedCount' in q;
  block.appendChild(questionFigures(title, q, objective, !sub && Array.isArray(q.subList)));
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
    const rows = key === 'operationList' ? mergedOperationRows(list(info[key])) : list(info[key]);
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
    chartsPart(r, obj(r.questionInfo)),
    studentsPart(list(r.studentList)),
    questionsPart(obj(r.questionInfo)),
    knowledgePart(list(r.knowledgeList)),
    warningsPart(Array.isArray(r.warnings) ? r.warnings : []),
  ];
}
