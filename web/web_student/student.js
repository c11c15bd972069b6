// The student page: login, paper choice and start, the countdown with its heartbeat, the
// questions with answers saved on change (and while typing), and the submission. On a machine
// with the student agent every student call goes through the agent's relay, which checks the
// machine before the start and forwards each call to the console, and the agent carries out the
// operation questions; without it the page calls the console itself.
//
// No answer is lost on the way: every answer the console has not acknowledged is kept in
// localStorage (pending.js) until it is, and sent again on resume, when the connection or the
// agent is back, after a pause and before the hand-in. A page that went through the agent keeps
// to it: when the agent does not answer, the page says so and looks for it until it is back.

import { post, STUDENT_TOKEN_KEYS } from '/web_student/common/api.js';
import { h, showAlert, refusalText } from '/web_student/common/dom.js';
import { renderHtml } from '/web_student/common/sanitize.js';
import { rewriteDeep, pageUrl } from '/web_student/common/url.js';
import { standardAnswerText, givenBlanksText } from '/web_student/common/answers.js';
import { T, fmt, KEY_TEXTS } from '/web_student/texts.js';
import { findAgent, agentOrigin, agentPort } from '/web_student/agent.js';
import { OperationDesk, isAgentOperation } from '/web_student/operation.js';
import { readRecord, anyRecord, writeRecord, dropRecord, keepOnly } from '/web_student/pending.js';

const STORE_KEY = 'cv.student';
// An answer the console holds whose text it does not give back.
const HELD_ELSEWHERE = '\u0000held';
const HEARTBEAT_MS = 10000;
const PAUSED_BEAT_MS = 20000;   // while the teacher has closed the service
const AGENT_LOOK_MS = 2000;     // between two looks for an agent that does not answer
const TYPING_SAVE_MS = 3000;    // a text field is saved this long after the last keystroke
const END_MARGIN_MS = 5000;     // before the service's end time the field being edited is saved
// The relay's time-out of an answer: the longest a hand-in waits for the saves in flight.
const ANSWER_WAIT_MS = 60000;

// The console closed the service (a pause), and finished it.
const PAUSED_KEY = 'mivo.auth.serviceInterrupted';
const FINISHED_KEY = 'mivo.student.service.finished';

// Operation questions the page does not answer: office, web and browser ones (graded from the
// work the exam assistant hands in, or by the teacher's arrangement).
const OPERATION_TYPES = new Set([21, 22, 23, 31, 32, 33, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60]);
const isShow = (t) => t >= 100 && t <= 110;

let session = null;   // {serviceId, studentCode, token, serviceInfo, serviceConfig, studentInfo, paperId}
let exam = null;      // the running exam's state
let agent = '';       // the agent's origin when the page goes through it, else ''
let agentMissing = false;   // the page goes through the agent and it does not answer
let waiting = null;   // the screen that waits for the agent or for the end of a pause: {retry}

function app() { return document.getElementById('app'); }
function saveSession() { if (session) sessionStorage.setItem(STORE_KEY, JSON.stringify(session)); else sessionStorage.removeItem(STORE_KEY); }
function loadSession() {
  try {
    const v = JSON.parse(sessionStorage.getItem(STORE_KEY) || 'null');
    if (v && v.token && v.serviceId && v.studentCode) return v;
  } catch (e) { /* none */ }
  return null;
}
// Without a reply it is the agent that went away when the page goes through it.
function failText(reply) { return refusalText(reply, agent ? T.agentError : T.networkError, KEY_TEXTS); }
// Where a student call goes: the agent's relay, or the console's own route.
function studentUrl(tail) {
  return agent ? agent + '/local/mivo/student/' + tail : '/api/mivo/student/' + tail;
}
function credentials() { return session ? { serviceId: session.serviceId, studentCode: session.studentCode, token: session.token } : {}; }
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function announce(text) {
  const region = document.getElementById('announce');
  region.textContent = '';
  // A fresh text each time so that repeated warnings are spoken again.
  setTimeout(() => { region.textContent = text; }, 50);
}

// A student call. A refused login ends the exam screen and shows the login with the reply's msg;
// a finished service shows the end; a closed one pauses the exam (the reply goes back to the
// caller, whose answer stays unsaved). No reply from the agent means it is not running.
async function call(route, body) {
  const reply = await post(studentUrl(route), Object.assign({}, body || {}, credentials()));
  if (reply.networkError && agent) agentGone();
  if (reply.ok || !session) return reply;
  if (reply.msgKey === FINISHED_KEY) {
    serviceFinished(reply);
    return null;
  }
  if (reply.msgKey === PAUSED_KEY) {
    pauseExam();
    return reply;
  }
  if (STUDENT_TOKEN_KEYS.has(reply.msgKey)) {
    showLogin(failText(reply));
    return null;
  }
  return reply;
}

// ---- the agent ----

function showAgentNotice() {
  const box = document.getElementById('agent-notice');
  if (box) showAlert(box, agentMissing ? T.agentMissing : '');
}

// The agent stopped answering: the page says so and looks for it until it is back.
function agentGone() {
  if (agentMissing) return;
  agentMissing = true;
  showAgentNotice();
  lookForAgent();
}

async function lookForAgent() {
  while (agentMissing) {
    await sleep(AGENT_LOOK_MS);
    if (await findAgent(window.location.search)) {
      agentMissing = false;
      showAgentNotice();
      agentBack();
    }
  }
}

// The agent answers again: the page goes on through it.
function agentBack() {
  if (waiting) { waiting.retry(); return; }
  if (!exam || exam.ended) return;
  // An agent that started anew knows nothing of this exam: the start again arms its monitoring
  // (the console answers it as a resume).
  const body = { paperId: session.paperId || String((session.serviceConfig || {}).paperId || '') };
  const config = session.serviceConfig || {};
  if (config.envQuesTypes !== undefined) body.envQuesTypes = config.envQuesTypes;
  call('start', body);
  // The next accepted heartbeat sends again what is unsaved and says so.
  exam.offline = true;
  heartbeat();
}

// ---- the answers kept on this machine ----

function record() {
  if (!session) return null;
  return readRecord(session.serviceId, session.studentCode) || { viaAgent: !!agent, answers: {} };
}

// What the page holds unsaved goes to localStorage: the saves not acknowledged (with the call
// that sends them) and the text still being typed.
function persistPending() {
  if (!session || !exam || exam.ended) return;
  const answers = {};
  for (const [key, rec] of exam.saves) if (rec.state !== 'saved' && rec.stored) answers[key] = Object.assign({ answer: rec.answer }, rec.stored);
  for (const [key, draft] of exam.drafts) answers[key] = draft;
  writeRecord(session.serviceId, session.studentCode, { viaAgent: !!agent, answers });
}

function pendingCount() {
  if (exam && !exam.ended) return new Set([...unsavedKeys(), ...exam.drafts.keys()]).size;
  const r = session ? readRecord(session.serviceId, session.studentCode) : null;
  return r ? Object.keys(r.answers).length : 0;
}

// The answers of the record sent before the exam screen opens (a resume): each that the console
// takes leaves the record. `done()` after each reply.
async function sendRecorded(done) {
  const r = record();
  for (const [key, p] of Object.entries(r.answers)) {
    if (exam || !session) return;
    if (p.route !== 'submit/answer' || !p.body) continue;
    const reply = await call(p.route, p.body);
    if (exam || !session) return;
    if (reply && reply.ok) {
      const now = record();
      if (now.answers[key] && now.answers[key].answer === p.answer) delete now.answers[key];
      writeRecord(session.serviceId, session.studentCode, now);
    }
    done();
  }
}

function section(id, title, ...content) {
  return h('section', { className: 'card', id, 'aria-labelledby': id + '-title' }, h('h2', { id: id + '-title' }, title), ...content);
}
function alertRegion(id) { const a = h('div', { role: 'alert', className: 'alert', id }); a.hidden = true; return a; }

// ---- login ----

function showLogin(message) {
  stopExam();
  waiting = null;
  session = null;
  saveSession();
  document.getElementById('who').textContent = '';
  const code = h('input', { type: 'text', id: 'student-code', autocomplete: 'username', required: true });
  const password = h('input', { type: 'password', id: 'student-password', autocomplete: 'current-password', required: true });
  const alert = alertRegion('login-alert');
  const button = h('button', { type: 'submit' }, T.login);
  const form = h('form', { onsubmit: async (e) => {
    e.preventDefault();
    showAlert(alert, '');
    button.disabled = true;
    const reply = await post(studentUrl('login'), { studentCode: code.value.trim(), password: password.value });
    button.disabled = false;
    if (!reply.ok) { showAlert(alert, failText(reply)); password.select(); return; }
    const d = rewriteDeep(reply.data);
    const info = d.serviceInfo || {};
    const config = d.serviceConfig || {};
    session = {
      serviceId: String(info.id || config.id || ''), studentCode: code.value.trim(), token: String(d.token || ''),
      serviceInfo: info, serviceConfig: config, studentInfo: d.studentInfo || {}, paperId: '',
    };
    saveSession();
    // The unsaved answers of this student in this service stay; any other student's go.
    keepOnly(session.serviceId, session.studentCode);
    writeRecord(session.serviceId, session.studentCode, record());
    afterLogin();
  } },
  h('div', {}, h('label', { for: 'student-code' }, T.studentCode), code),
  h('div', {}, h('label', { for: 'student-password' }, T.password), password),
  button, alert);
  app().replaceChildren(section('login', T.loginTitle, form));
  showAlert(alert, message || '');
  code.focus();
}

// ---- before the exam ----

async function afterLogin() {
  waiting = null;
  const s = session.studentInfo || {};
  document.getElementById('who').textContent = (s.name ? s.name + ' ' : '') + session.studentCode;
  const reply = await call('info/manual');
  if (!reply) return;
  if (!reply.ok) {
    if (reply.networkError && agentMissing) { showWaiting(''); return; }
    if (reply.msgKey === PAUSED_KEY) { showWaiting(T.paused); return; }
    showStart(failText(reply), null);
    return;
  }
  const state = Number(reply.data.studentState || 0);
  if (state === 2) {
    dropRecord(session.serviceId, session.studentCode);
    showEnd(T.submitted, T.submittedText);
    return;
  }
  const manual = reply.data.manualInfo || {};
  // A started exam goes on with its paper: no choice again, the time it has left.
  if (state === 1) { showResume(); return; }
  showStart('', Number(manual.manualType) === 1 ? (manual.manualList || []) : null, false);
}

// Before the exam screen, while the agent does not answer or the service is paused: what is
// unsaved is said, nothing claims it saved. The page goes on by itself when the agent is back (or,
// in a pause, at its next look at the console).
function showWaiting(message) {
  const pending = pendingCount();
  const alert = alertRegion('start-alert');
  const parts = [];
  if (pending > 0) parts.push(h('p', { id: 'resume-text' }, fmt(T.pendingUnsaved, pending)));
  app().replaceChildren(section('start', T.resumeTitle, ...parts, alert));
  showAlert(alert, message || '');
  const mine = { retry: () => { if (waiting === mine) afterLogin(); } };
  waiting = mine;
  if (message) setTimeout(() => mine.retry(), PAUSED_BEAT_MS);
}

async function showResume() {
  const info = session.serviceInfo || {};
  const alert = alertRegion('start-alert');
  const left = h('p', { id: 'resume-left' });
  const text = h('p', { id: 'resume-text' });
  // 已保存 only when nothing waits; the count goes down as the kept answers reach the console.
  const showCount = () => {
    const n = pendingCount();
    text.textContent = n > 0 ? fmt(T.resumeUnsaved, n) : T.resumeText;
  };
  showCount();
  const button = h('button', { type: 'button', onclick: () => beginExam(button, alert, session.paperId || String((session.serviceConfig || {}).paperId || ''), true) }, T.resume);
  app().replaceChildren(section('start', T.resumeTitle,
    h('p', {}, T.examName + '：', h('strong', {}, String(info.name || ''))),
    text, left, button, alert));
  button.focus();
  sendRecorded(showCount);
  const reply = await call('countdown/get');
  if (!reply || !reply.ok) return;
  const duration = Number(reply.data.durationSeconds || 0);
  left.textContent = fmt(T.remainingLeft, duration > 0 ? formatSecs(Number(reply.data.remainingSecs || 0)) : T.unlimited);
}

// The start (or the resume) of the exam with `paperId`.
async function beginExam(button, alert, paperId, resumed) {
  const config = session.serviceConfig || {};
  showAlert(alert, '');
  button.disabled = true;
  const body = { paperId };
  // The relay checks this machine for the paper's question types before the console sees the start.
  if (agent && config.envQuesTypes !== undefined) body.envQuesTypes = config.envQuesTypes;
  const reply = await call('start', body);
  button.disabled = false;
  if (!reply) return;
  // The button stays for another try once the machine is put right.
  if (!reply.ok) { showAlert(alert, startRefusalText(reply)); return; }
  session.paperId = paperId;
  saveSession();
  startExam(reply.data, resumed);
}

// The agent's refusal of this machine says what the student does about it.
function startRefusalText(reply) {
  return reply.msgKey === 'agent.env.wpsMissing' ? T.envWpsMissing : failText(reply);
}

function showStart(message, papers) {
  const info = session.serviceInfo || {};
  const config = session.serviceConfig || {};
  const secs = Number(config.durationSeconds || 0);
  const alert = alertRegion('start-alert');
  const parts = [
    h('p', {}, T.examName + '：', h('strong', {}, String(info.name || ''))),
    h('p', {}, T.duration + '：' + (secs > 0 ? fmt(T.minutes, Math.round(secs / 60)) : T.unlimited)),
  ];
  let choice = null;
  if (papers) {
    const inputs = papers.map((p, i) => {
      const id = 'paper-' + i;
      const input = h('input', { type: 'radio', name: 'paper', id, value: String(p.id) });
      if (String(p.id) === session.paperId || papers.length === 1) input.checked = true;
      return h('label', { className: 'option', for: id }, input, ' ' + String(p.title || p.id));
    });
    choice = h('fieldset', {}, h('legend', {}, T.choosePaper), inputs);
    parts.push(choice);
  }
  const button = h('button', { type: 'button', onclick: () => {
    let paperId = String(config.paperId || '');
    if (choice) {
      const picked = choice.querySelector('input:checked');
      if (!picked) { showAlert(alert, T.pickPaperFirst); (choice.querySelector('input') || button).focus(); return; }
      paperId = picked.value;
    }
    beginExam(button, alert, paperId);
  } }, T.start);
  parts.push(button, alert);
  app().replaceChildren(section('start', papers ? T.choosePaperTitle : T.startTitle, ...parts));
  showAlert(alert, message || '');
  const firstPaper = choice && (choice.querySelector('input:checked') || choice.querySelector('input'));
  (firstPaper || button).focus();
}

// ---- the exam ----

// The paper's questions in order: {q, group, number}.
function flatten(paper) {
  const list = [];
  for (const m of paper.moduleList || []) {
    for (const g of m.groupList || []) {
      for (const q of g.questionList || []) list.push({ q, group: g, module: m, number: list.length + 1 });
    }
  }
  return list;
}

function keyOf(qid, subId) { return subId ? qid + ':' + subId : String(qid); }

const asText = (v) => (v === undefined || v === null || v === '' ? '' : (typeof v === 'object' ? JSON.stringify(v) : String(v)));

// The answer the console holds for an item of the paper. Choice, judge and blank answers come back
// as they were; the console keeps any other answer in its details and gives back its extraInfo
// and a placeholder studentAnswer that only tells it was answered.
function answerOf(item, type) {
  const answer = asText(item.studentAnswer);
  if (!answer || (type >= 1 && type <= 4) || type === 100) return answer;
  return asText(item.extraInfo) || HELD_ELSEWHERE;
}

function collectAnswers(list) {
  const answers = new Map();
  for (const { q } of list) {
    if (Number(q.type) === 20) {
      for (const sub of subsOf(q)) {
        const a = answerOf(sub, Number(sub.subType || sub.type));
        if (a) answers.set(keyOf(q.id, sub.id), a);
      }
    } else {
      const a = answerOf(q, Number(q.type));
      if (a) answers.set(keyOf(q.id), a);
    }
  }
  return answers;
}

function subsOf(q) {
  if (Array.isArray(q.subQuestionList) && q.subQuestionList.length) return q.subQuestionList;
  if (q.body && Array.isArray(q.body.subQuestionList)) return q.body.subQuestionList;
  return [];
}

function needsAnswer(q) {
  return !isShow(Number(q.type));
}

// The answer keys of a paper entry: a composite question's sub-questions, else the question.
function keysOf(entry) {
  const q = entry.q;
  if (Number(q.type) === 20) return subsOf(q).map((s) => keyOf(q.id, s.id));
  return [keyOf(q.id)];
}

// Answered is what the console holds, never what the page only tried to save.
function isAnswered(entry) {
  const keys = keysOf(entry);
  return keys.length > 0 && keys.every((k) => (exam.held.get(k) || '') !== '');
}

// 'failed' when any of the entry's answers is not saved, 'saving' while one is on its way, else ''.
function saveStateOf(entry) {
  let out = '';
  for (const k of keysOf(entry)) {
    const rec = exam.saves.get(k);
    if (!rec) continue;
    if (rec.state === 'failed') return 'failed';
    if (rec.state === 'saving') out = 'saving';
  }
  return out;
}

// ---- saving answers ----
// Each answer the student gives is sent at once (a text also a few seconds after the last
// keystroke); one whose save failed stays "not saved" on the page (and is not counted as
// answered) and is sent again on the student's next change, when the connection or the agent
// comes back, after a pause and before the hand-in. Only the latest answer of a key counts. Until
// the console acknowledges it, an answer is also kept in localStorage.

function showSaveState(key) {
  const rec = exam && exam.saves.get(key);
  for (const mark of document.querySelectorAll('[data-save-key]')) {
    if (mark.dataset.saveKey !== key) continue;
    mark.hidden = !rec;
    if (!rec) continue;
    mark.className = 'save-state ' + rec.state;
    mark.textContent = rec.state === 'saved' ? T.saved : rec.state === 'saving' ? T.saving : T.notSaved;
  }
}

// Sends `answer` of `key` with send() (which gives the reply); its reply. `stored` is the call
// ({route, body}) that a later page can send again, or null when the answer cannot outlive this
// page. A new answer of the student sends again the others that failed.
function saveAnswer(key, answer, send, stored, again) {
  exam.answers.set(key, answer);
  exam.drafts.delete(key);
  const rec = { state: 'saving', answer, send, stored: stored || null, done: null };
  exam.saves.set(key, rec);
  persistPending();
  showSaveState(key);
  renderNav();
  if (!again && !exam.paused) retryUnsaved(key);
  const mine = exam;
  rec.done = (async () => {
    const reply = await send();
    if (exam !== mine || exam.saves.get(key) !== rec) return reply;
    if (reply && reply.ok) {
      rec.state = 'saved';
      exam.held.set(key, answer);
    } else {
      rec.state = 'failed';
    }
    persistPending();
    showSaveState(key);
    renderNav();
    return reply;
  })();
  return rec.done;
}

// Sends again every answer whose save failed (but `except`); resolves when all came back.
function retryUnsaved(except) {
  if (!exam) return Promise.resolve();
  const waits = [];
  for (const [key, rec] of exam.saves) {
    if (key === except || rec.state !== 'failed') continue;
    waits.push(saveAnswer(key, rec.answer, rec.send, rec.stored, true));
  }
  return Promise.all(waits);
}

function unsavedKeys() {
  return exam ? [...exam.saves].filter(([, rec]) => rec.state !== 'saved').map(([key]) => key) : [];
}

function consoleSend(body) { return () => call('submit/answer', body); }

function saveThroughConsole(key, body) {
  return saveAnswer(key, body.answer, consoleSend(body), { route: 'submit/answer', body });
}

// The text being typed into `key`'s field: kept in localStorage at once, sent a few seconds after
// the last keystroke (at once near the service's end time). `flush` sends it now.
function typing(key, body, flush) {
  if (!exam || exam.ended) return;
  exam.drafts.set(key, { route: 'submit/answer', body, answer: body.answer });
  persistPending();
  const was = exam.edits.get(key);
  if (was) clearTimeout(was.timer);
  const edit = { flush, timer: 0 };
  exam.edits.set(key, edit);
  if (nearEnd()) { flushEdits(); return; }
  edit.timer = setTimeout(() => { if (exam && exam.edits.get(key) === edit) flushEdits(key); }, TYPING_SAVE_MS);
}

// Sends the fields being edited (`only` one of them when given).
function flushEdits(only) {
  if (!exam) return;
  for (const [key, edit] of [...exam.edits]) {
    if (only && key !== only) continue;
    clearTimeout(edit.timer);
    exam.edits.delete(key);
    edit.flush();
  }
}

// The field's answer goes unless the same text is already saved or on its way.
function sendIfChanged(key, answer, save) {
  if (exam) {
    const edit = exam.edits.get(key);
    if (edit) { clearTimeout(edit.timer); exam.edits.delete(key); }
    const rec = exam.saves.get(key);
    if (rec && rec.answer === answer && rec.state !== 'failed') { exam.drafts.delete(key); persistPending(); return; }
  }
  save(answer);
}

// The service's end time (serviceInfo.endTime, seconds) is near: the console refuses answers after it.
function nearEnd() {
  const end = Number((session && session.serviceInfo && session.serviceInfo.endTime) || 0);
  return end > 0 && Date.now() >= end * 1000 - END_MARGIN_MS;
}

// Before a hand-in: the fields being edited are saved, what failed is sent again, and the page
// waits for every save on its way, for at most the relay's answer time-out.
async function settleSaves() {
  flushEdits();
  retryUnsaved();
  const until = Date.now() + ANSWER_WAIT_MS;
  for (;;) {
    if (!exam) return;
    const flying = [...exam.saves.values()].filter((r) => r.state === 'saving' && r.done).map((r) => r.done);
    const left = until - Date.now();
    if (!flying.length || left <= 0) return;
    await Promise.race([Promise.all(flying), sleep(left)]);
  }
}

// The kept answers of this student that this paper has, back on the page as not saved.
function restoreRecorded() {
  const r = record();
  const keys = new Set(exam.list.flatMap(keysOf));
  for (const [key, p] of Object.entries(r.answers)) {
    if (!keys.has(key) || p.route !== 'submit/answer' || !p.body || typeof p.answer !== 'string') continue;
    exam.saves.set(key, { state: 'failed', answer: p.answer, send: consoleSend(p.body), stored: { route: p.route, body: p.body }, done: null });
    exam.answers.set(key, p.answer);
  }
}

// `resumed`: the exam was started before (another page, another login): the agent may still
// hold its operation questions' sessions.
function startExam(data, resumed) {
  const paper = rewriteDeep(data.paper || {});
  const duration = Number(data.durationSeconds || 0);
  stopExam();
  waiting = null;
  exam = {
    paper, list: flatten(paper), current: 0, answers: new Map(), held: new Map(), saves: new Map(),
    drafts: new Map(), edits: new Map(),
    unlimited: duration <= 0, deadline: 0, ack: null, ended: false, warned: new Set(), tick: null, beat: null,
    alert: null, offline: false, paused: false, frozen: 0, endSaved: false, granted: 0, grants: new Set(),
  };
  setRemaining(Number(data.remainingSecs || 0));
  exam.answers = collectAnswers(exam.list);
  exam.held = new Map(exam.answers);
  restoreRecorded();
  if (agent) {
    exam.desk = new OperationDesk(agent, credentials, () => (exam && !exam.unlimited ? remainingNow() : null), !!resumed, {
      save: (key, text, send) => saveAnswer(key, text, send, null),
      submitted: (key) => { if (exam && !exam.held.get(key)) { exam.held.set(key, '1'); renderNav(); } },
      reset: (key, questionId, paper) => questionReset(key, questionId, paper),
    });
  }
  renderExam();
  startClock();
  retryUnsaved();
}

// After 重做本题: the question is unanswered again everywhere; the console's paper says so.
function questionReset(key, questionId, paper) {
  if (!exam || exam.ended) return;
  exam.saves.delete(key);
  exam.drafts.delete(key);
  exam.held.delete(key);
  exam.answers.delete(key);
  persistPending();
  if (paper && typeof paper === 'object' && Array.isArray(paper.moduleList)) setPaper(paper, questionId);
  else renderNav();
}

function stopExam() {
  if (!exam) return;
  if (exam.tick) clearInterval(exam.tick);
  if (exam.beat) clearInterval(exam.beat);
  for (const edit of exam.edits.values()) clearTimeout(edit.timer);
  if (exam.desk) exam.desk.stop();
  exam.tick = exam.beat = null;
  exam.ended = true;
  document.getElementById('timer-box').hidden = true;
}

function formatSecs(total) {
  const s = Math.max(0, Math.floor(total));
  const hh = Math.floor(s / 3600);
  const mm = Math.floor((s % 3600) / 60);
  const ss = s % 60;
  const two = (n) => String(n).padStart(2, '0');
  return (hh > 0 ? hh + ':' : '') + two(mm) + ':' + two(ss);
}

// The countdown runs on the wall clock (timers of a background tab are throttled), set from the
// console's remaining seconds at each heartbeat. While the service is paused it stands still.
function setRemaining(secs) {
  exam.deadline = Date.now() + Math.max(0, secs) * 1000;
}

// The console's remaining seconds in a heartbeat's reply, as of when the heartbeat was sent (the
// console counted from the page's own remaining time then): the deadline is the send time plus
// that. A reply that would move the deadline later (one that waited, or the console's value from
// an earlier beat) moves it only by the time the teacher has added and the page not yet counted.
function takeServerRemaining(sentAt, secs) {
  const candidate = sentAt + Math.max(0, secs) * 1000;
  if (candidate <= exam.deadline) { exam.deadline = candidate; return; }
  const later = Math.min(candidate - exam.deadline, exam.granted * 1000);
  exam.deadline += later;
  exam.granted = Math.max(0, exam.granted - later / 1000);
}

// The time of the add-time commands in a reply, each command once.
function countGrants(commands) {
  for (const cmd of commands) {
    const id = String(cmd.commandId || '');
    if (cmd.type !== 'add-time' || !id || exam.grants.has(id)) continue;
    exam.grants.add(id);
    exam.granted += Math.max(0, Number((cmd.params || {}).seconds || 0));
  }
}

function remainingNow() {
  if (exam.paused) return exam.frozen;
  return Math.max(0, Math.ceil((exam.deadline - Date.now()) / 1000));
}

function showTime() {
  const box = document.getElementById('timer-box');
  const timer = document.getElementById('timer');
  box.hidden = false;
  const left = remainingNow();
  timer.textContent = exam.unlimited ? T.unlimited : formatSecs(left);
  box.classList.toggle('low', !exam.unlimited && left <= 300);
}

function checkWarnings() {
  if (exam.unlimited) return;
  const left = remainingNow();
  for (const [limit, text] of [[300, T.warn5], [60, T.warn1]]) {
    if (left <= limit && left > 0 && !exam.warned.has(limit)) {
      // A warning that is already past when the exam opens is not spoken.
      exam.warned.add(limit);
      if (left > limit - 15) { announce(text); showWarning(text); }
    } else if (left > limit) {
      exam.warned.delete(limit);
    }
  }
}

// The visible warning under the header; the spoken one is the announcement.
function showWarning(text) {
  const box = document.getElementById('time-warning');
  if (!box) return;
  box.textContent = fmt(T.warnBanner, text);
  box.hidden = false;
}

function startClock() {
  showTime();
  checkWarnings();
  exam.tick = setInterval(() => {
    if (exam.ended) return;
    // Shortly before the service's end time the field being edited goes, and every keystroke after.
    if (!exam.endSaved && nearEnd()) { exam.endSaved = true; flushEdits(); }
    if (!exam.unlimited && !exam.paused) {
      checkWarnings();
      if (remainingNow() === 0) { showTime(); submitPaper(true); return; }
    }
    showTime();
  }, 1000);
  setBeat(HEARTBEAT_MS);
  heartbeat();
}

function setBeat(ms) {
  if (exam.beat) clearInterval(exam.beat);
  exam.beat = setInterval(heartbeat, ms);
}

// The teacher closed the service: the exam screen stays with its answers, the countdown stands
// still, nothing is handed in at time-up, and the heartbeat goes on more slowly until the console
// accepts one again.
function pauseExam() {
  if (!exam || exam.ended || exam.paused) return;
  exam.frozen = remainingNow();
  exam.paused = true;
  showPauseNotice();
  setBeat(PAUSED_BEAT_MS);
  showTime();
}

function showPauseNotice() {
  const box = document.getElementById('pause-notice');
  if (box) showAlert(box, exam && exam.paused ? T.paused : '');
}

// The first heartbeat the console accepts after a pause: its remaining time, and what is unsaved
// goes again.
function resumeExam(serverSecs) {
  exam.paused = false;
  setRemaining(typeof serverSecs === 'number' ? serverSecs : exam.frozen);
  showPauseNotice();
  setBeat(HEARTBEAT_MS);
  retryUnsaved();
}

async function heartbeat() {
  if (!exam || exam.ended) return;
  const body = {};
  // While paused the console's stored time is the one that counts.
  if (!exam.unlimited && !exam.paused) body.remainingSecs = remainingNow();
  if (exam.ack) body.ack = exam.ack;
  const sentAck = exam.ack;
  const sentAt = Date.now();
  const reply = await call('heartbeat', body);
  if (!reply || !exam || exam.ended) return;
  if (!reply.ok) {
    if (exam.paused) return;
    exam.offline = true;
    // An agent that does not answer has its own notice.
    if (reply.networkError && agent) return;
    showAlert(exam.alert, reply.networkError ? T.connectionLost + '（' + failText(reply) + '）' : failText(reply));
    return;
  }
  const d = reply.data;
  const commands = Array.isArray(d.commands) ? d.commands : [];
  countGrants(commands);
  if (exam.paused) {
    // The console's time after a pause is taken whole, the time added meanwhile in it.
    resumeExam(d.serverRemainingSecs);
    exam.granted = 0;
  } else if (!exam.unlimited && typeof d.serverRemainingSecs === 'number') {
    takeServerRemaining(sentAt, d.serverRemainingSecs);
  }
  if (exam.offline) reconnected();
  if (sentAck && exam.ack === sentAck) exam.ack = null;
  showTime();
  for (const cmd of commands) await handleCommand(cmd);
}

// The connection is back: the answers the page holds unsaved go again.
async function reconnected() {
  exam.offline = false;
  const had = unsavedKeys().length > 0;
  showAlert(exam.alert, '');
  await retryUnsaved();
  if (had && exam && !exam.ended && unsavedKeys().length === 0) {
    const notice = document.getElementById('exam-notice');
    if (notice) { notice.textContent = T.connectionBack; notice.hidden = false; }
  }
}

async function handleCommand(cmd) {
  const id = String(cmd.commandId || '');
  if (!id) return;
  if (cmd.type === 'add-time') {
    const secs = Number((cmd.params || {}).seconds || 0);
    const text = secs % 60 === 0 ? fmt(T.addTime, secs / 60) : fmt(T.addTimeSecs, secs);
    const notice = document.getElementById('exam-notice');
    if (notice) { notice.textContent = text; notice.hidden = false; }
    announce(text);
    exam.ack = { commandId: id, result: true, errMsg: '' };
  } else if (cmd.type === 'force-end') {
    // The console has already ended the exam; the page acknowledges at once and closes.
    const ack = { commandId: id, result: true, errMsg: '' };
    const lost = lostText();
    dropRecord(session.serviceId, session.studentCode);
    stopExam();
    await post(studentUrl('heartbeat'), Object.assign({ ack }, credentials()));
    showEnd(T.forcedEnd, T.forcedEndText, lost);
  } else {
    exam.ack = { commandId: id, result: false, errMsg: 'unsupported command' };
  }
}

function renderExam() {
  const nav = h('nav', { className: 'questions', 'aria-label': T.questionsNav }, h('ol', { id: 'question-nav' }));
  exam.alert = alertRegion('exam-alert');
  const notice = h('div', { role: 'status', className: 'notice', id: 'exam-notice' });
  notice.hidden = true;
  const pause = h('div', { role: 'alert', className: 'alert', id: 'pause-notice' });
  pause.hidden = true;
  // Spoken through the announcement region; shown here for everyone.
  const warning = h('div', { className: 'time-warning', id: 'time-warning', 'aria-hidden': 'true' });
  warning.hidden = true;
  const pane = h('div', { id: 'question-pane' });
  const prev = h('button', { type: 'button', className: 'secondary', id: 'prev', onclick: () => goTo(exam.current - 1) }, T.prev);
  const next = h('button', { type: 'button', className: 'secondary', id: 'next', onclick: () => goTo(exam.current + 1) }, T.next);
  const submit = h('button', { type: 'button', id: 'submit', onclick: confirmSubmit }, T.submit);
  app().replaceChildren(warning, pause, notice, exam.alert,
    h('div', { className: 'exam' }, nav,
      h('div', {}, h('section', { className: 'card' }, pane), h('div', { className: 'row' }, prev, next, submit))));
  renderNav();
  renderQuestion(true);
}

function renderNav() {
  const ol = document.getElementById('question-nav');
  ol.replaceChildren(...exam.list.map((entry, i) => {
    const answered = needsAnswer(entry.q) && isAnswered(entry);
    const saving = saveStateOf(entry);
    const classes = [answered ? 'answered' : '', saving].filter(Boolean).join(' ');
    let badge = null;
    if (saving === 'failed') badge = h('span', { className: 'badge failed' }, h('span', { 'aria-hidden': 'true' }, T.navNotSaved), h('span', { className: 'visually-hidden' }, T.unsavedMark));
    else if (saving === 'saving') badge = h('span', { className: 'badge saving' }, h('span', { 'aria-hidden': 'true' }, '…'), h('span', { className: 'visually-hidden' }, T.savingMark));
    return h('li', {}, h('button', {
      type: 'button', className: classes, 'aria-current': i === exam.current ? 'true' : false,
      onclick: () => goTo(i),
    }, fmt(T.questionN, entry.number), answered ? h('span', { className: 'visually-hidden' }, T.answeredMark) : null, badge));
  }));
}

function goTo(i) {
  if (!exam || i < 0 || i >= exam.list.length) return;
  exam.current = i;
  renderNav();
  renderQuestion(true);
}

function renderQuestion(focus) {
  const pane = document.getElementById('question-pane');
  const entry = exam.list[exam.current];
  document.getElementById('prev').disabled = exam.current === 0;
  document.getElementById('next').disabled = exam.current >= exam.list.length - 1;
  if (!entry) { pane.replaceChildren(); return; }
  const q = entry.q;
  const t = Number(q.type);
  const caption = q.questionTypeCaption || entry.group.questionTypeCaption || '';
  const heading = h('h2', { id: 'question-heading', tabindex: '-1' },
    fmt(T.questionN, entry.number) + (caption ? ' ' + caption : '') + (q.score ? '（' + q.score + ' 分）' : ''));
  const parts = [heading];
  if (Number(entry.group.selectType) === 1) parts.push(selectGroupPart(q));
  parts.push(questionBody(q, t, String(q.id), '', entry.number));
  pane.replaceChildren(...parts);
  if (focus) heading.focus();
}

// The select-one alternatives still in the paper: more than one while the student has not
// chosen (the paper keeps its list of alternatives after the choice; the choice cuts the paper).
function openAlternatives() {
  const waiting = String(exam.paper.waitSelectQuesIds || '').split(',').map((s) => s.trim()).filter(Boolean);
  const present = new Set(exam.list.filter((e) => Number(e.group.selectType) === 1).map((e) => String(e.q.id)));
  const open = waiting.filter((id) => present.has(id));
  return open.length > 1 ? open : [];
}

function selectGroupPart(q) {
  const open = openAlternatives();
  const box = h('div', { className: 'notice' }, T.selectGroupHint);
  if (open.includes(String(q.id))) {
    box.appendChild(h('button', { type: 'button', onclick: () => chooseQuestion(String(q.id)) }, T.chooseThis));
  } else if (open.length === 0) {
    box.appendChild(document.createTextNode(' ' + T.chosen));
  }
  return box;
}

// After the console cut the paper to the alternative just answered.
async function reloadPaper(questionId) {
  const reply = await call('info/paper');
  if (!reply || !reply.ok) return;
  setPaper(reply.data.paper || {}, questionId);
}

function setPaper(raw, questionId) {
  const paper = rewriteDeep(raw);
  exam.paper = paper;
  exam.list = flatten(paper);
  exam.answers = collectAnswers(exam.list);
  exam.held = new Map(exam.answers);
  // What the console does not hold yet stays the page's answer.
  for (const [key, rec] of exam.saves) if (rec.state !== 'saved') exam.answers.set(key, rec.answer);
  const at = exam.list.findIndex((e) => String(e.q.id) === questionId);
  exam.current = at >= 0 ? at : Math.min(exam.current, exam.list.length - 1);
  renderNav();
  renderQuestion(true);
}

async function chooseQuestion(questionId) {
  showAlert(exam.alert, '');
  const reply = await call('paper/selectques', { questionId });
  if (!reply) return;
  if (!reply.ok) { showAlert(exam.alert, failText(reply)); return; }
  setPaper(reply.data.paper || {}, questionId);
}

function textBlock(html) {
  return renderHtml(h('div', { className: 'question-text' }), html || '');
}

// The body of one question or sub-question; `subId` empty for a whole question.
function questionBody(q, t, qid, subId, number, subType, parentId) {
  const questionId = parentId || qid;
  const key = keyOf(questionId, subId);
  const idBase = 'q-' + key.replace(/[^A-Za-z0-9_-]/g, '_');
  const mark = h('span', { className: 'save-state', id: idBase + '-saved', role: 'status', 'data-save-key': key });
  mark.hidden = true;
  const alert = alertRegion(idBase + '-alert');
  const text = textBlock(q.content);
  text.id = idBase + '-text';
  // The mark of an answer saved or on its way since the paper opened (after the pane is built).
  setTimeout(() => showSaveState(key), 0);
  const bodyOf = (answer) => {
    const body = { questionId, questionType: parentId ? 20 : t, answer };
    if (subId) { body.subId = subId; body.subType = subType; }
    return body;
  };
  const save = async (answer) => {
    showAlert(alert, '');
    const reply = await saveThroughConsole(key, bodyOf(answer));
    if (!reply || !exam) return;
    // A pause and an agent that does not answer have notices of their own; the answer stays
    // unsaved until they are over.
    if (!reply.ok) { if (reply.msgKey !== PAUSED_KEY && !(reply.networkError && agent)) showAlert(alert, failText(reply)); return; }
    // An answer to a select-one alternative is the student's choice: the console cut the paper.
    if (!parentId && openAlternatives().includes(questionId)) await reloadPaper(questionId);
  };
  const given = exam.answers.get(key) || '';
  const saved = given === HELD_ELSEWHERE ? '' : given;
  const legend = subId ? fmt(T.subQuestionN, number) : fmt(T.questionN, number);

  if (t === 20 && !subId) {
    const subs = subsOf(q);
    return h('div', {}, text, ...subs.map((sub, i) => h('div', { className: 'sub' },
      questionBody(sub, Number(sub.type), String(sub.id), String(sub.id), i + 1, Number(sub.type), qid))));
  }
  if (t === 1 || t === 3 || t === 2) {
    const multiple = t === 2;
    const chosen = new Set(saved.split(',').map((s) => s.trim()).filter(Boolean));
    const options = (q.optionList || []).map((o, i) => {
      const code = String(o.code || String.fromCharCode(65 + i));
      const id = idBase + '-opt-' + i;
      const input = h('input', { type: multiple ? 'checkbox' : 'radio', name: idBase, id, value: code });
      input.checked = chosen.has(code);
      const label = h('label', { className: 'option', for: id }, input, ' ' + code + '. ');
      const content = renderHtml(h('span'), o.content || '');
      label.appendChild(content);
      return label;
    });
    const fieldset = h('fieldset', { 'aria-describedby': text.id }, h('legend', {}, legend + ' ' + T.yourAnswer), ...options);
    fieldset.addEventListener('change', () => {
      const picked = Array.from(fieldset.querySelectorAll('input:checked')).map((i) => i.value);
      save(multiple ? picked.join(',') : (picked[0] || ''));
    });
    return h('div', {}, text, fieldset, mark, alert);
  }
  if (t === 4) {
    const count = Math.max(1, ((q.content || '').match(/_{2,}/g) || []).length);
    const values = count > 1 ? saved.split(',$$$,') : [saved];
    const inputs = [];
    for (let i = 0; i < count; i++) {
      const id = idBase + '-blank-' + i;
      const input = h('input', { type: 'text', id, autocomplete: 'off' });
      input.value = values[i] || '';
      inputs.push(h('div', {}, h('label', { for: id }, fmt(T.blankN, i + 1)), input));
    }
    const fieldset = h('fieldset', { 'aria-describedby': text.id }, h('legend', {}, legend + ' ' + T.yourAnswer), ...inputs);
    const value = () => {
      const parts = Array.from(fieldset.querySelectorAll('input')).map((i) => i.value.trim());
      return parts.every((p) => p === '') ? '' : parts.join(',$$$,');
    };
    const now = () => sendIfChanged(key, value(), save);
    fieldset.addEventListener('input', () => typing(key, bodyOf(value()), now));
    fieldset.addEventListener('change', now);
    return h('div', {}, text, fieldset, mark, alert);
  }
  if (exam.desk && isAgentOperation(t)) {
    const caption = String(q.questionTypeCaption || '');
    return h('div', {}, text, exam.desk.render({
      key, idBase, t, questionId, subId, subType, questionType: parentId ? 20 : t, textId: text.id,
      name: caption || legend, content: q.content || '', materialUrl: q.materialUrl || '',
      resourceUrl: q.resourceUrl || '', items: q.items, saved: given,
    }));
  }
  if (OPERATION_TYPES.has(t)) {
    const parts = [text, h('p', { className: 'notice', role: 'note' }, agent ? T.operationNotOnAgent : T.operationHandOff)];
    const material = pageUrl(q.materialUrl, credentials());
    if (material) parts.push(h('p', {}, h('a', { href: material, download: '' }, T.material)));
    return h('div', {}, ...parts);
  }
  if (isShow(t)) return h('div', {}, text, h('p', { className: 'muted' }, T.showOnly));
  const id = idBase + '-text-answer';
  const area = h('textarea', { id, 'aria-describedby': text.id });
  area.value = saved;
  if (given === HELD_ELSEWHERE) area.placeholder = T.heldElsewhere;
  const now = () => sendIfChanged(key, area.value, save);
  area.addEventListener('input', () => typing(key, bodyOf(area.value), now));
  area.addEventListener('change', now);
  return h('div', {}, text, h('label', { for: id }, legend + ' ' + T.yourAnswer), area, mark, alert);
}

// ---- submission and the end ----

function numbersText(entries) {
  return fmt(T.questionList, entries.map((e) => e.number).join(T.listSep));
}

async function confirmSubmit() {
  const submit = document.getElementById('submit');
  flushEdits();
  // What failed to save goes once more before the student decides.
  if (unsavedKeys().length) {
    submit.disabled = true;
    await retryUnsaved();
    if (!exam || exam.ended) return;
    submit.disabled = false;
  }
  const unsaved = exam.list.filter((e) => saveStateOf(e) !== '');
  const unanswered = exam.list.filter((e) => needsAnswer(e.q) && !isAnswered(e) && saveStateOf(e) === '');
  const dialog = document.getElementById('confirm-dialog');
  const lines = [unanswered.length > 0 ? fmt(T.confirmText, unanswered.length) : T.confirmAll];
  if (unanswered.length) lines.push(fmt(T.confirmUnanswered, numbersText(unanswered)));
  if (unsaved.length) lines.push(fmt(T.confirmUnsaved, unsaved.length, numbersText(unsaved)));
  document.getElementById('confirm-text').replaceChildren(...lines.map((l) => h('span', { className: 'confirm-line' }, l)));
  const yes = document.getElementById('confirm-yes');
  const no = document.getElementById('confirm-no');
  const close = () => { yes.onclick = null; no.onclick = null; dialog.close(); };
  yes.onclick = () => { close(); submitPaper(false); };
  no.onclick = () => { close(); document.getElementById('submit').focus(); };
  dialog.showModal();
  no.focus();
}

async function submitPaper(timeUp) {
  if (!exam || exam.submitting) return;
  exam.submitting = true;
  await settleSaves();
  if (!exam || exam.ended) return;
  const reply = await call('submit/paper');
  if (!reply || !exam || exam.ended) return;
  if (!reply.ok) {
    exam.submitting = false;
    if (reply.msgKey !== PAUSED_KEY) showAlert(exam.alert, failText(reply));
    return;
  }
  const lost = lostText();
  dropRecord(session.serviceId, session.studentCode);
  stopExam();
  showEnd(T.submitted, timeUp ? T.timeUp : T.submittedText, lost);
}

// The answers the console refused or never got, for the end screen.
function lostText() {
  if (exam && !exam.ended) {
    const lost = exam.list.filter((e) => saveStateOf(e) !== '' || keysOf(e).some((k) => exam.drafts.has(k)));
    return lost.length ? fmt(T.endUnsaved, numbersText(lost)) : '';
  }
  const n = pendingCount();
  return n > 0 ? fmt(T.endUnsavedCount, n) : '';
}

// The teacher finished the service: the exam is over, whatever screen the page shows.
function serviceFinished(reply) {
  if (document.getElementById('end')) return;
  const lost = lostText();
  dropRecord(session.serviceId, session.studentCode);
  waiting = null;
  stopExam();
  showEnd(T.serviceFinished, reply.msg || T.serviceFinishedText, lost, true);
}

function showEnd(title, text, lost, noResult) {
  stopExam();
  waiting = null;
  const parts = [h('p', {}, text)];
  if (lost) parts.push(h('p', { className: 'alert', role: 'alert', id: 'end-unsaved' }, lost));
  const config = (session && session.serviceConfig) || {};
  // The console answers the result when either switch of the service is on.
  const out = h('div', { id: 'result' });
  const alert = alertRegion('analysis-alert');
  const withResult = !noResult && (Number(config.showAnalysis) === 1 || Number(config.showResult) === 1);
  if (withResult) parts.push(alert, out);
  app().replaceChildren(h('section', { className: 'card end', id: 'end', 'aria-labelledby': 'end-title' },
    h('h2', { id: 'end-title', tabindex: '-1' }, title), ...parts));
  document.getElementById('end-title').focus();
  if (withResult) loadResult(out, alert);
}

const score2 = (v) => (typeof v === 'number' && Number.isFinite(v) ? String(Math.round(v * 100) / 100) : '—');

async function loadResult(out, alert) {
  out.replaceChildren(h('p', { className: 'muted' }, T.resultLoading));
  const reply = await call('info/analysis');
  if (!reply) return;
  if (!reply.ok) { out.replaceChildren(); showAlert(alert, failText(reply)); return; }
  const d = reply.data;
  if (d.available !== true) {
    out.replaceChildren(h('p', { className: 'muted' }, d.reason === 'analysis_disabled' ? T.resultHidden : T.resultNotReady));
    return;
  }
  const parts = [h('h3', { id: 'result-title' }, T.resultTitle),
    h('p', { className: 'total-score', id: 'total-score' }, fmt(T.totalScore, score2(d.paperScore), score2(d.totalScore)))];
  const modules = Array.isArray(d.moduleScoreList) ? d.moduleScoreList : [];
  if (modules.length) {
    parts.push(h('table', { className: 'grid', 'aria-label': T.sectionScores },
      h('caption', {}, T.sectionScores),
      h('thead', {}, h('tr', {}, [T.colSection, T.colScore, T.colFull].map((c) => h('th', { scope: 'col' }, c)))),
      h('tbody', {}, modules.map((m) => h('tr', {}, h('th', { scope: 'row' }, String(m.title || m.id || '')),
        h('td', {}, score2(m.studentScore)), h('td', {}, score2(m.totalScore)))))));
  }
  if (d.paper && typeof d.paper === 'object') parts.push(analysisTable(rewriteDeep(d.paper)));
  out.replaceChildren(...parts);
}

// The state of a graded item: correctState, or "not answered" when the console holds no answer
// (for a composite question: for none of its sub-questions).
function stateText(item) {
  const answered = (it) => asText(it.studentAnswer) !== '';
  const any = Number(item.type) === 20 ? subsOf(item).some(answered) : answered(item);
  if (!any) return T.noAnswer;
  return T.correctStates[Number(item.correctState || 0)] || T.correctStates[0];
}

// A choice answer (option codes, several joined by ",") as its options, each "B. <option text>"
// on a line of its own; a blank answer as its blanks in words.
function answerView(v, item, standard) {
  if (Number(item.type) === 4) return standard ? standardAnswerText(v) : givenBlanksText(v);
  const options = Array.isArray(item.optionList) ? item.optionList : [];
  return asText(v).split(',').map((c) => c.trim()).filter(Boolean).map((code) => {
    const option = options.find((o) => String(o.code) === code);
    const line = h('span', { className: 'answer-option' }, code + '. ');
    if (option) line.appendChild(renderHtml(h('span'), option.content || ''));
    return line;
  });
}

function analysisTable(paper) {
  const rows = [];
  const row = (label, item, caption) => {
    const t = Number(item.type);
    const choiceLike = t >= 1 && t <= 4;
    rows.push(h('tr', { className: 'state-' + Number(item.correctState || 0) },
      h('th', { scope: 'row' }, label), h('td', {}, caption),
      h('td', {}, stateText(item)), h('td', {}, score2(item.studentScore ?? 0) + ' / ' + score2(item.score)),
      h('td', {}, choiceLike ? answerView(item.studentAnswer, item, false) : ''),
      h('td', {}, choiceLike ? answerView(item.rightAnswer ?? item.answer, item, true) : '')));
  };
  flatten(paper).forEach((entry) => {
    const q = entry.q;
    const caption = String(q.questionTypeCaption || entry.group.questionTypeCaption || '');
    if (Number(q.type) === 20) {
      row(fmt(T.questionN, entry.number), q, caption);
      subsOf(q).forEach((sub, i) => row(fmt(T.questionN, entry.number) + ' ' + fmt(T.subQuestionN, i + 1), sub, ''));
    } else if (!isShow(Number(q.type))) {
      row(fmt(T.questionN, entry.number), q, caption);
    }
  });
  return h('table', { className: 'grid analysis', 'aria-label': T.analysisTitle },
    h('caption', {}, T.analysisTitle),
    h('thead', {}, h('tr', {}, [T.colQuestion, T.colKind, T.colState, T.colScore, T.colYourAnswer, T.colRightAnswer]
      .map((c) => h('th', { scope: 'col' }, c)))),
    h('tbody', {}, rows));
}

// ---- start ----

async function load() {
  window.addEventListener('online', () => { if (exam && !exam.ended) retryUnsaved(); });
  // Leaving while an answer is unsaved asks first.
  window.addEventListener('beforeunload', (e) => {
    if (pendingCount() === 0) return;
    e.preventDefault();
    e.returnValue = '';
  });
  session = loadSession();
  // A page of this machine went through the agent (this window or an earlier one): this one does
  // too, and waits for the agent when it does not answer.
  const kept = session ? readRecord(session.serviceId, session.studentCode) : anyRecord();
  agent = await findAgent(window.location.search);
  if (!agent && kept && kept.viaAgent) {
    agent = agentOrigin(agentPort(window.location.search));
    agentGone();
  }
  if (session) afterLogin();
  else showLogin('');
}

load();
