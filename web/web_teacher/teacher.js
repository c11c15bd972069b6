// The teacher page: login from the platform's portal, exam services, the running exam's
// students as a board that refreshes itself with the commands that apply to each student, the
// service's monitoring policy, retests and statistics.

import { post, ApiReply, TEACHER_TOKEN_KEYS } from '/web_teacher/common/api.js';
import { h, showAlert, refusalText, isRawKey, askInPage } from '/web_teacher/common/dom.js';
import { rewriteDeep } from '/web_teacher/common/url.js';
import { T, fmt } from '/web_teacher/texts.js';
import { reportParts } from '/web_teacher/stats_view.js';

const STORE_KEY = 'cv.teacher';
// The board's pace: often enough to follow a lab, rarely enough to leave the console alone.
const REFRESH_MS = 10000;
const KINDS = [1, 11, 12, 13, 21];
// The exam kind whose students may be reset and apply for a retest.
const RETEST_KIND = 21;
const MAX_ADD_SECONDS = 1800;
// The console's range of the screenshot interval, in seconds.
const INTERVAL_RANGE = [10, 3600];

let auth = null;          // {userCode, token, userName, platform, loopback}
let refreshTimer = null;
let running = { serviceId: '', examFrom: 0 };
const ui = {};

function loadAuth() {
  try {
    const v = JSON.parse(sessionStorage.getItem(STORE_KEY) || 'null');
    if (v && v.userCode && v.token) return v;
  } catch (e) { /* none */ }
  return null;
}

function saveAuth(v) {
  if (v) sessionStorage.setItem(STORE_KEY, JSON.stringify(v));
  else sessionStorage.removeItem(STORE_KEY);
}

function app() { return document.getElementById('app'); }

// A teacher call; a refused login sends the page back to its login screen with the reply's msg.
async function call(route, body) {
  const reply = await post('/api/mivo/teacher/' + route, Object.assign({}, body || {}, {
    userCode: auth ? auth.userCode : '', token: auth ? auth.token : '',
  }));
  if (!reply.ok && TEACHER_TOKEN_KEYS.has(reply.msgKey)) {
    showEnded(refusalText(reply));
    return null;
  }
  return reply;
}

function failText(reply) { return refusalText(reply, T.networkError, T.keys, T.unknownKey); }

// A refusal of the platform passed on by the console as it came (its own words, not Chinese):
// said as the platform's answer.
function platformText(reply) {
  const msg = reply.msg;
  if (!reply.networkError && msg && !/[\u4e00-\u9fff]/.test(msg) && !isRawKey(msg)) {
    const unknown = /^unknown exam:?\s*(\S*)/i.exec(msg);
    if (unknown) return fmt(T.unknownExam, unknown[1] || ui.examId.value.trim());
    return fmt(T.platformRefused, msg);
  }
  return failText(reply);
}

// ---- login ----

function showLogin(message) {
  stopRefresh();
  auth = null;
  saveAuth(null);
  document.title = T.title;
  document.getElementById('logout').hidden = true;
  document.getElementById('teacher-name').textContent = '';
  const alert = h('div', { role: 'alert', className: 'alert', id: 'login-alert' });
  app().replaceChildren(h('section', { className: 'card', 'aria-labelledby': 'login-title' },
    h('h2', { id: 'login-title' }, T.loginTitle),
    h('p', {}, T.loginHint),
    alert));
  showAlert(alert, message ? T.loginFailed + message : '');
}

// The page's login ended elsewhere (another login, the token expired): the way back to the
// platform, and a title of its own so that the console's tray does not take this window for
// a live teacher page and opens a fresh one.
function showEnded(message) {
  const platform = auth && auth.platform;
  showLogin('');
  document.title = T.endedTitle;
  const alert = document.getElementById('login-alert');
  showAlert(alert, T.loginFailed + message);
  const back = platform
    ? h('a', { href: platform, className: 'button', id: 'back-to-platform' }, T.backToPlatform)
    : h('button', { type: 'button', id: 'back-to-platform', onclick: () => history.back() }, T.backToPlatform);
  alert.parentNode.append(h('p', {}, T.endedHint), h('p', {}, back));
  back.focus();
}

// Where the teacher came from: the platform page that sent him here (its origin at least).
function platformAddress() {
  try {
    const ref = new URL(document.referrer);
    if ((ref.protocol === 'http:' || ref.protocol === 'https:') && ref.origin !== window.location.origin) return ref.href;
  } catch (e) { /* no referrer */ }
  return '';
}

async function loginFromPortal(params) {
  app().replaceChildren(h('p', { className: 'muted' }, T.loggingIn));
  const body = {
    userCode: params.get('userCode') || '',
    userType: params.get('userType') || 'teacher',
    sessionId: params.get('sessionId') || '',
    userName: params.get('userName') || '',
  };
  const reply = await post('/api/mivo/common/login', body);
  if (!reply.ok) {
    showLogin(failText(reply));
    return;
  }
  auth = {
    userCode: body.userCode, token: reply.data.token || '', userName: reply.data.userName || body.userName,
    platform: platformAddress(),
    // Set by whoever configured this page's address for a console that listens on loopback only.
    loopback: params.get('listen') === 'loopback',
  };
  saveAuth(auth);
  showMain();
}

async function logout() {
  const token = auth ? auth.token : '';
  await post('/api/mivo/common/logout', { token });
  showLogin('');
}

// ---- main screen ----

function section(id, title, ...content) {
  return h('section', { className: 'card', id, 'aria-labelledby': id + '-title' },
    h('h2', { id: id + '-title' }, title), ...content);
}

// A confirmation in the page's own dialog: `yes` names the action, the other button keeps things.
function ask(title, text, yes) { return askInPage(title, text, yes, T.cancel); }

function alertRegion(id) { const a = h('div', { role: 'alert', className: 'alert', id }); a.hidden = true; return a; }
function statusRegion(id) { const s = h('div', { role: 'status', className: 'notice', id }); s.hidden = true; return s; }
function say(region, text) { showAlert(region, text); delete region.dataset.about; }

function showMain() {
  document.getElementById('teacher-name').textContent = auth.userName ? auth.userName + '（' + auth.userCode + '）' : auth.userCode;
  document.getElementById('logout').hidden = false;

  // Create
  ui.examId = h('input', { type: 'text', id: 'exam-id', autocomplete: 'off', inputmode: 'numeric' });
  const kindHint = h('span', { className: 'muted', id: 'exam-kind-hint' }, fmt(T.retestKindHint, T.kinds[RETEST_KIND]));
  ui.kind = h('select', { id: 'exam-kind', 'aria-describedby': kindHint.id },
    KINDS.map((k) => h('option', { value: String(k) }, T.kinds[k])));
  ui.createAlert = alertRegion('create-alert');
  ui.createDone = statusRegion('create-done');
  ui.address = h('p', { id: 'student-address', hidden: true });
  const createForm = h('form', { onsubmit: (e) => { e.preventDefault(); createService(); } },
    h('div', { className: 'row' },
      h('label', { for: 'exam-id' }, T.examId), ui.examId,
      h('label', { for: 'exam-kind' }, T.examKind), ui.kind,
      h('button', { type: 'submit' }, T.create)),
    h('p', {}, kindHint),
    ui.createAlert, ui.createDone);

  // Services
  ui.servicesAlert = alertRegion('services-alert');
  ui.servicesDone = statusRegion('services-done');
  ui.servicesBody = h('tbody');
  ui.servicesEmpty = h('p', { className: 'muted' }, T.noServices);
  const servicesTable = h('table', { className: 'grid', 'aria-labelledby': 'services-title' },
    h('thead', {}, h('tr', {}, [T.colService, T.colName, T.colState, T.colActions].map((c) => h('th', { scope: 'col' }, c)))),
    ui.servicesBody);
  ui.undelivered = h('ul', { id: 'undelivered-list', 'aria-labelledby': 'undelivered-title' });
  ui.undeliveredBox = h('div', { id: 'undelivered', hidden: true },
    h('h3', { id: 'undelivered-title' }, T.undeliveredTitle), ui.undelivered);

  // Overview and students
  ui.overview = h('div', { id: 'overview-body' });
  ui.studentsAlert = alertRegion('students-alert');
  ui.studentsDone = statusRegion('students-done');
  ui.studentsBody = h('tbody');
  ui.rows = new Map();
  const studentsTable = h('table', { className: 'grid board', 'aria-labelledby': 'students-title' },
    h('thead', {}, h('tr', {}, [T.colCode, T.colStudent, T.colClass, T.colStudentState, T.colIp, T.colStart, T.colEnd,
      T.colOverdue, T.colActions].map((c) => h('th', { scope: 'col' }, c)))),
    ui.studentsBody);
  ui.updated = h('span', { className: 'muted', id: 'board-updated' });

  // Monitoring policy
  ui.policyAlert = alertRegion('policy-alert');
  ui.policyDone = statusRegion('policy-done');
  // The console brings every value into its range and says so; the browser's own checks (in the
  // browser's words) stay out of it.
  ui.policyForm = h('form', { id: 'policy-form', novalidate: true, onsubmit: (e) => { e.preventDefault(); savePolicy(); } });
  ui.policyForm.hidden = true;
  // A change in the form: the saved policy is no longer what the form shows.
  ui.policyForm.addEventListener('input', () => say(ui.policyDone, ''));

  // Retests
  ui.retestAlert = alertRegion('retest-alert');
  ui.retestDone = statusRegion('retest-done');
  ui.retestOut = h('div', { id: 'retest-out' });

  // Statistics
  ui.statsAlert = alertRegion('stats-alert');
  ui.statsOut = h('div', { id: 'stats-out' });
  ui.statsId = h('input', { type: 'text', id: 'stats-service', autocomplete: 'off' });
  const statsForm = h('form', { onsubmit: (e) => { e.preventDefault(); loadStats(ui.statsId.value.trim(), false); } },
    h('div', { className: 'row' },
      h('label', { for: 'stats-service' }, T.statsService), ui.statsId,
      h('button', { type: 'submit' }, T.statsLocal),
      h('button', { type: 'button', className: 'secondary', onclick: () => loadStats(ui.statsId.value.trim(), true) }, T.statsArchive)));

  app().replaceChildren(
    section('create', T.createTitle, createForm, ui.address),
    section('services', T.servicesTitle, ui.servicesAlert, ui.servicesDone, servicesTable, ui.servicesEmpty,
      ui.undeliveredBox),
    section('overview', T.overviewTitle, ui.overview),
    section('students', T.studentsTitle,
      h('div', { className: 'row' }, h('button', { type: 'button', className: 'secondary', onclick: () => refresh() }, T.refresh),
        h('span', { className: 'muted' }, fmt(T.autoRefresh, REFRESH_MS / 1000)), ui.updated),
      ui.studentsAlert, ui.studentsDone, studentsTable),
    section('policy', T.policyTitle, ui.policyAlert, ui.policyDone, ui.policyForm),
    section('retest', T.retestTitle,
      h('div', { className: 'row' }, h('button', { type: 'button', onclick: () => queryRetests() }, T.retestQuery)),
      ui.retestAlert, ui.retestDone, ui.retestOut),
    section('stats', T.statsTitle, statsForm, ui.statsAlert, ui.statsOut));
  refresh();
  startRefresh();
}

function startRefresh() {
  stopRefresh();
  refreshTimer = setInterval(() => { if (document.visibilityState === 'visible') refresh(); }, REFRESH_MS);
}

function stopRefresh() {
  if (refreshTimer) clearInterval(refreshTimer);
  refreshTimer = null;
}

async function refresh() {
  if (!auth) return;
  await Promise.all([loadServices(), loadOverview()]);
}

// ---- services ----

async function createService() {
  say(ui.createAlert, '');
  say(ui.createDone, '');
  const reply = await call('service/create', { serviceId: ui.examId.value.trim(), examFrom: Number(ui.kind.value) });
  if (!reply) return;
  if (!reply.ok) { say(ui.createAlert, platformText(reply)); return; }
  const d = reply.data;
  let text = T.created + (d.serviceId || '');
  if (Array.isArray(d.closedServices) && d.closedServices.length) text += '；' + T.closedPrevious + d.closedServices.join('、');
  sayDone(ui.createDone, text, 'running|' + (d.serviceId || ''));
  await refresh();
}

const isLoopbackHost = (host) => host === 'localhost' || /^127\./.test(host) || host === '[::1]';

// The address students open. A console that listens on loopback only (the demo) answers no LAN
// address: the page says so and gives the loopback address, usable on this machine only.
function showStudentAddress(recommendedIp) {
  const port = window.location.port ? ':' + window.location.port : '';
  const loopback = (auth && auth.loopback) || (!recommendedIp && isLoopbackHost(window.location.hostname));
  const host = loopback ? (isLoopbackHost(window.location.hostname) ? window.location.hostname : '127.0.0.1')
    : (recommendedIp || window.location.hostname);
  const address = 'http://' + host + port + '/web_student/';
  ui.address.replaceChildren(h('strong', {}, T.studentAddress + '：'), h('span', { className: 'address' }, address),
    ...(loopback ? [h('span', { className: 'notice loopback', role: 'note' }, T.loopbackOnly)] : []));
  ui.address.hidden = false;
}

async function loadServices() {
  const reply = await call('service/list');
  if (!reply) return;
  if (!reply.ok) { say(ui.servicesAlert, failText(reply)); return; }
  const services = Array.isArray(reply.data.services) ? reply.data.services : [];
  const finished = Array.isArray(reply.data.finished) ? reply.data.finished : [];
  ui.servicesEmpty.hidden = services.length + finished.length > 0;
  ui.kinds = new Map(services.map((s) => [String(s.serviceId || ''), Number(s.examFrom || 0)]));
  const states = new Map([...finished.map((s) => [String(s.serviceId || ''), 'finished']),
    ...services.map((s) => [String(s.serviceId || ''), String(s.state || 'unknown')])]);
  // A service no longer listed has been finished (without a report to keep).
  keepDoneWhile(ui.servicesDone, (id) => states.get(id) || 'finished');
  const rows = services.map((s) => {
    const id = String(s.serviceId || '');
    const state = String(s.state || 'unknown');
    const btn = (label, fn) => h('button', { type: 'button', className: 'secondary', onclick: fn }, label);
    return h('tr', {},
      h('th', { scope: 'row' }, id),
      h('td', {}, String(s.name || '')),
      h('td', {}, T.serviceStates[state] || state),
      h('td', {}, h('div', { className: 'row', role: 'group', 'aria-label': fmt(T.actionsFor, id) },
        state === 'running' ? btn(T.close, () => serviceAction('close', id)) : btn(T.activate, () => serviceAction('activate', id)),
        btn(T.finish, () => serviceAction('finish', id)),
        btn(T.stats, () => loadStats(id, false)))));
  });
  ui.servicesBody.replaceChildren(...rows, ...finished.map(finishedRow));
  showUndelivered(reply.data.archived);
}

// A finished service whose statistics the console keeps: its statistics are all it offers.
function finishedRow(s) {
  const id = String(s.serviceId || '');
  return h('tr', { className: 'finished' },
    h('th', { scope: 'row' }, id),
    h('td', {}, String(s.name || '')),
    h('td', {}, T.serviceStates.finished),
    h('td', {}, h('div', { className: 'row', role: 'group', 'aria-label': fmt(T.actionsFor, id) },
      h('button', { type: 'button', className: 'secondary', onclick: () => loadStats(id, false) }, T.stats))));
}

// A success message stays while what it speaks of is as it said: `about` is that, and
// `current(about)` what it is now; the message goes once they differ.
function sayDone(region, text, about) {
  say(region, text);
  region.dataset.about = about;
}

function keepDoneWhile(region, current) {
  const about = region.dataset.about;
  if (region.hidden || !about) return;
  const [subject, was] = about.split('|');
  if (current(subject) !== was) { say(region, ''); delete region.dataset.about; }
}

// Finished services whose papers have not all reached the platform: listed until they have.
function showUndelivered(archived) {
  const list = Array.isArray(archived) ? archived.filter((a) => Number(a.notDelivered) > 0) : [];
  ui.undelivered.replaceChildren(...list.map((a) =>
    h('li', {}, fmt(T.undeliveredRow, String(a.serviceId || ''), String(a.name || a.archive || ''), Number(a.notDelivered)))));
  ui.undeliveredBox.hidden = list.length === 0;
}

async function serviceAction(action, serviceId) {
  say(ui.servicesAlert, '');
  say(ui.servicesDone, '');
  if (action === 'finish') { await finishService(serviceId); return; }
  if (action === 'close' && !(await ask(T.closeTitle, fmt(T.confirmClose, serviceId), T.close))) return;
  const reply = await call('service/' + action, { serviceId });
  if (!reply) return;
  if (!reply.ok) { say(ui.servicesDone, ''); say(ui.servicesAlert, failText(reply)); return; }
  sayDone(ui.servicesDone, { activate: T.activated, close: T.closed }[action] + serviceId,
    serviceId + '|' + { activate: 'running', close: 'closed' }[action]);
  await refresh();
}

// ---- finish ----

const FINISH_POLL_MS = 1000;

// The service's row of the list as the console sees it now.
async function serviceRowNow(serviceId) {
  const reply = await call('service/list');
  if (!reply || !reply.ok || !Array.isArray(reply.data.services)) return null;
  return reply.data.services.find((s) => String(s.serviceId || '') === serviceId) || null;
}

// The confirmation says who is still in the exam (handed in by the finish) and warns about the
// operation documents that stay on the students' machines.
function finishQuestion(serviceId, row) {
  const inExam = row ? Number(row.inExamCount || 0) : 0;
  const operations = row ? Number(row.operationOpenCount || 0) : 0;
  return (inExam > 0 ? fmt(T.confirmFinishSitting, inExam) : '')
    + (operations > 0 ? fmt(T.confirmFinishOperation, operations) : '')
    + fmt(T.confirmFinish, serviceId);
}

async function finishService(serviceId) {
  const row = await serviceRowNow(serviceId);
  if (!(await ask(T.finishTitle, finishQuestion(serviceId, row), T.finish))) return;
  say(ui.servicesDone, T.finishing);
  // While the finish runs, its step is read from the list.
  let open = true;
  const poll = async () => {
    while (open) {
      await new Promise((resolve) => setTimeout(resolve, FINISH_POLL_MS));
      if (!open) break;
      const now = await serviceRowNow(serviceId);
      const phase = now && T.finishPhases[now.phase];
      if (open && phase) say(ui.servicesDone, T.finishing + ' ' + phase);
    }
  };
  poll();
  const reply = await call('service/finish', { serviceId });
  open = false;
  if (!reply) return;
  if (!reply.ok) { say(ui.servicesDone, ''); say(ui.servicesAlert, failText(reply)); return; }
  const d = reply.data || {};
  const handedIn = Number(d.handedIn || 0);
  const notDelivered = Number(d.notDelivered || 0);
  sayDone(ui.servicesDone, handedIn > 0 || notDelivered > 0 ? fmt(T.finishedAccount, handedIn, notDelivered) : T.finished + serviceId,
    serviceId + '|finished');
  ui.statsId.value = serviceId;
  await refresh();
}

// ---- overview and students ----

async function loadOverview() {
  const reply = await call('overview');
  if (!reply) return;
  if (!reply.ok) { ui.overview.replaceChildren(h('p', { role: 'alert', className: 'alert' }, failText(reply))); return; }
  const d = reply.data;
  const serviceId = String(d.serviceId || '');
  if (serviceId !== running.serviceId) ui.policyLoaded = '';
  keepDoneWhile(ui.createDone, () => serviceId);
  keepDoneWhile(ui.policyDone, () => serviceId);
  running = { serviceId, name: String(d.examName || ''), examFrom: (ui.kinds && ui.kinds.get(serviceId)) || 0 };
  if (!running.serviceId) {
    ui.overview.replaceChildren(h('p', { className: 'muted' }, T.noRunning));
    ui.address.hidden = true;
    ui.studentsBody.replaceChildren();
    ui.rows.clear();
    ui.policyForm.hidden = true;
    ui.policyLoaded = '';
    return;
  }
  if (ui.policyLoaded !== running.serviceId) loadPolicy();
  showStudentAddress(d.recommendedIp);
  const counter = (label, value) => h('div', {}, label + '：', h('strong', {}, String(value || 0)));
  ui.overview.replaceChildren(
    h('p', {}, h('strong', {}, running.name), '（' + running.serviceId + '）',
      d.classnames ? '　' + T.classes + '：' + d.classnames : ''),
    h('div', { className: 'counters' },
      counter(T.total, d.totalStudents), counter(T.started, d.startedCount), counter(T.submitted, d.submittedCount),
      counter(T.uploaded, d.uploadedCount), counter(T.notUploaded, d.notUploadedCount)));
  await loadStudents();
}

async function loadStudents() {
  const serviceId = running.serviceId;
  const items = [];
  for (let page = 1; page <= 50; page++) {
    const reply = await call('students', { serviceId, page, pageSize: 200 });
    if (!reply) return;
    if (!reply.ok) { say(ui.studentsAlert, failText(reply)); return; }
    const d = reply.data;
    if (Array.isArray(d.items)) items.push(...d.items);
    if (!d.hasMore) break;
  }
  const seen = new Set();
  for (const s of items) {
    const code = String(s.code || '');
    seen.add(code);
    let row = ui.rows.get(code);
    if (!row) { row = studentRow(code); ui.rows.set(code, row); }
    row.cells.name.textContent = String(s.name || '');
    row.cells.cls.textContent = String(s.class_name || '');
    row.cells.state.textContent = T.studentStates[s.state] || String(s.state);
    row.cells.ip.textContent = String(s.ip || '');
    row.cells.start.textContent = clockText(s.start_time);
    row.cells.end.textContent = clockText(s.end_time);
    row.cells.overdue.textContent = s.overdue ? fmt(T.overdue, s.overtimeSecs) : '';
    row.el.dataset.state = String(s.state);
    showActions(row, Number(s.state), String(s.ip || ''));
  }
  ui.updated.textContent = fmt(T.updatedAt, new Date().toLocaleTimeString('zh-CN', { hour12: false }));
  for (const [code, row] of ui.rows) {
    if (!seen.has(code)) { row.el.remove(); ui.rows.delete(code); }
  }
  keepDoneWhile(ui.studentsDone, studentStateOf);
  const ordered = items.map((s) => ui.rows.get(String(s.code || ''))).filter(Boolean);
  ordered.forEach((row, i) => { if (ui.studentsBody.children[i] !== row.el) ui.studentsBody.insertBefore(row.el, ui.studentsBody.children[i] || null); });
}

function clockText(secs) {
  if (typeof secs !== 'number' || !Number.isFinite(secs) || secs <= 0) return '';
  return new Date(secs * 1000).toLocaleTimeString('zh-CN', { hour12: false });
}

function studentRow(code) {
  const cells = { name: h('td'), cls: h('td'), state: h('td'), ip: h('td'), start: h('td'), end: h('td'), overdue: h('td') };
  const safe = code.replace(/[^A-Za-z0-9_-]/g, '_');
  const seconds = h('input', { type: 'number', id: 'add-seconds-' + safe, min: '1', max: String(MAX_ADD_SECONDS), value: '300', size: '5' });
  const reason = h('input', { type: 'text', id: 'retest-reason-' + safe, size: '8' });
  const btn = (label, fn) => h('button', { type: 'button', className: 'secondary', onclick: fn }, label);
  const addTime = h('span', { className: 'row' }, h('label', { for: seconds.id, className: 'small' }, T.addSeconds), seconds,
    btn(T.addTime, () => addTimeTo(code, seconds)));
  const forceEnd = btn(T.forceEnd, () => studentAction('force-end', code));
  const changePc = btn(T.changePc, () => studentAction('change-pc', code));
  const reset = btn(T.resetStudent, () => studentAction('retest/reset', code));
  const apply = h('span', { className: 'row' }, h('label', { for: reason.id, className: 'small' }, T.retestReason), reason,
    btn(T.applyRetest, () => studentAction('retest/apply', code, { reason: reason.value })));
  const none = h('span', { className: 'muted' }, T.noActions);
  const actions = h('div', { className: 'row', role: 'group', 'aria-label': fmt(T.actionsFor, code) },
    addTime, forceEnd, changePc, reset, apply, none);
  const el = h('tr', {}, h('th', { scope: 'row' }, code), cells.name, cells.cls, cells.state, cells.ip, cells.start, cells.end,
    cells.overdue, h('td', {}, actions));
  return { el, cells, actions: { addTime, forceEnd, changePc, reset, apply, none } };
}

// Only what applies to the student's state: time and the forced end while he is in the exam, a
// change of machine once he logged in and until he submits, the retest actions after the
// submission on the kind of exam that has retests (the application once his paper is uploaded:
// the platform decides on the uploaded paper).
function showActions(row, state, ip) {
  const a = row.actions;
  const inExam = state === 1;
  const submitted = state === 2 || state === 3;
  const uploaded = state === 3;
  const retests = running.examFrom === RETEST_KIND;
  a.addTime.hidden = !inExam;
  a.forceEnd.hidden = !inExam;
  a.changePc.hidden = !(inExam || (state === 0 && ip !== ''));
  a.reset.hidden = !(submitted && retests);
  a.apply.hidden = !(uploaded && retests);
  a.none.hidden = !(a.addTime.hidden && a.forceEnd.hidden && a.changePc.hidden && a.reset.hidden && a.apply.hidden);
}

function addTimeTo(code, input) {
  say(ui.studentsAlert, '');
  const value = Number(input.value);
  if (!Number.isInteger(value) || value < 1 || value > MAX_ADD_SECONDS) {
    say(ui.studentsAlert, fmt(T.addSecondsRange, MAX_ADD_SECONDS));
    input.focus();
    return;
  }
  studentAction('add-time', code, { seconds: value });
}

async function studentAction(route, studentCode, extra) {
  say(ui.studentsAlert, '');
  say(ui.studentsDone, '');
  if (route === 'force-end' && !(await ask(T.forceEnd, fmt(T.confirmForceEnd, studentCode), T.forceEnd))) return;
  if (route === 'retest/reset' && !(await ask(T.resetStudent, fmt(T.confirmReset, studentCode), T.resetStudent))) return;
  if (route === 'change-pc' && !(await ask(T.changePc, fmt(T.confirmChangePc, studentCode), T.changePc))) return;
  const reply = await call(route, Object.assign({ serviceId: running.serviceId, studentCode }, extra || {}));
  if (!reply) return;
  if (!reply.ok) { say(ui.studentsAlert, failText(reply)); return; }
  const done = {
    'add-time': () => fmt(T.addedTime, studentCode, reply.data.addedSeconds),
    'force-end': () => fmt(T.forcedEnd, studentCode),
    'change-pc': () => fmt(T.changedPc, studentCode),
    'retest/reset': () => fmt(T.resetDone, studentCode),
    'retest/apply': () => fmt(T.retestApplied, studentCode),
  }[route];
  say(ui.studentsDone, done());
  await refresh();
  if (!ui.studentsDone.hidden) ui.studentsDone.dataset.about = studentCode + '|' + studentStateOf(studentCode);
}

function studentStateOf(code) {
  const row = ui.rows.get(code);
  return row ? row.el.dataset.state : 'gone';
}

// ---- retests ----

async function queryRetests() {
  say(ui.retestAlert, '');
  say(ui.retestDone, '');
  ui.retestOut.replaceChildren();
  const reply = await call('retest/query', { serviceId: running.serviceId });
  if (!reply) return;
  if (!reply.ok) { say(ui.retestAlert, failText(reply)); return; }
  const items = Array.isArray(reply.data.items) ? reply.data.items : [];
  if (!items.length) { say(ui.retestDone, reply.msg && reply.msg !== 'success' ? reply.msg : T.noPending); return; }
  ui.retestOut.replaceChildren(h('table', { className: 'grid', 'aria-label': T.retestTitle },
    h('thead', {}, h('tr', {}, [T.colCode, T.colStudent, T.colState].map((c) => h('th', { scope: 'col' }, c)))),
    h('tbody', {}, items.map((it) => h('tr', {},
      h('th', { scope: 'row' }, String(it.code || '')), h('td', {}, String(it.name || '')),
      h('td', {}, (T.retestResults[it.result] || String(it.result || '')) + (it.reason ? '（' + it.reason + '）' : '')))))));
  await refresh();
}

// ---- monitoring policy ----

async function loadPolicy() {
  const serviceId = running.serviceId;
  ui.policyLoaded = serviceId;
  say(ui.policyAlert, '');
  const query = new URLSearchParams({ userCode: auth.userCode, token: auth.token, serviceId });
  let reply;
  try {
    const response = await fetch('/api/mivo/teacher/monitor/policy?' + query.toString(), { cache: 'no-store', credentials: 'same-origin' });
    reply = new ApiReply(await response.json(), '');
  } catch (e) {
    say(ui.policyAlert, T.networkError);
    ui.policyLoaded = '';
    return;
  }
  if (serviceId !== running.serviceId) return;
  if (!reply.ok) {
    if (TEACHER_TOKEN_KEYS.has(reply.msgKey)) { showEnded(refusalText(reply)); return; }
    say(ui.policyAlert, failText(reply) || T.policyLoadFailed);
    return;
  }
  renderPolicy(reply.data.policy || {});
}

function renderPolicy(policy) {
  ui.policy = JSON.parse(JSON.stringify(policy));
  const shot = policy.screenshot || {};
  const record = policy.record || {};
  const keys = policy.shortcuts || {};
  const box = (id, label, checked) => {
    const input = h('input', { type: 'checkbox', id });
    input.checked = checked === true;
    return { input, el: h('label', { for: id, className: 'option' }, input, ' ' + label) };
  };
  const num = (id, label, value, [min, max]) => {
    const hint = h('span', { className: 'muted', id: id + '-range' }, fmt(T.policyRange, min, max));
    const input = h('input', { type: 'number', id, min: String(min), max: String(max), value: String(value ?? ''), size: '5',
      'aria-describedby': hint.id });
    return { input, el: h('span', {}, h('label', { for: id }, label), input, hint) };
  };
  const enabled = box('policy-enabled', T.policyEnabled, policy.enabled);
  const screenshot = box('policy-screenshot', T.policyScreenshot, shot.enabled);
  const interval = num('policy-interval', T.policyInterval, shot.intervalSecs, INTERVAL_RANGE);
  const recording = box('policy-record', T.policyRecord, record.enabled);
  const shortcuts = box('policy-shortcuts', T.policyShortcuts, keys.enabled);
  const list = h('input', { type: 'text', id: 'policy-shortcut-list', size: '40', value: (Array.isArray(keys.list) ? keys.list : []).join(', ') });
  ui.policyInputs = { enabled, screenshot, interval, recording, shortcuts, list };
  ui.policyForm.replaceChildren(
    h('fieldset', {}, h('legend', {}, fmt(T.policyOf, running.serviceId)),
      enabled.el,
      h('div', { className: 'row' }, screenshot.el, interval.el),
      recording.el,
      h('div', { className: 'row' }, shortcuts.el, h('label', { for: list.id }, T.policyShortcutList), list)),
    h('p', { className: 'muted', role: 'note' }, T.policyAppliesAtLogin),
    h('button', { type: 'submit' }, T.policySave));
  ui.policyForm.hidden = false;
}

async function savePolicy() {
  say(ui.policyAlert, '');
  say(ui.policyDone, '');
  const i = ui.policyInputs;
  const p = JSON.parse(JSON.stringify(ui.policy || {}));
  p.enabled = i.enabled.input.checked;
  p.screenshot = Object.assign({}, p.screenshot, { enabled: i.screenshot.input.checked, intervalSecs: Number(i.interval.input.value) });
  p.record = Object.assign({}, p.record, { enabled: i.recording.input.checked });
  p.shortcuts = Object.assign({}, p.shortcuts, {
    enabled: i.shortcuts.input.checked, list: i.list.value.split(/[,，\s]+/).map((k) => k.trim()).filter(Boolean),
  });
  const reply = await call('monitor/policy', { serviceId: running.serviceId, policy: p });
  if (!reply) return;
  if (!reply.ok) { say(ui.policyAlert, failText(reply)); return; }
  const d = reply.data;
  renderPolicy(d.policy || p);
  const adjusted = [...(Array.isArray(d.clamped) ? d.clamped : []), ...(Array.isArray(d.ignored) ? d.ignored : [])];
  sayDone(ui.policyDone, [T.policySaved, ...adjustedTexts(adjusted, d.policy || p)].join(''), 'policy|' + running.serviceId);
}

// Each field the console brought into range, by its label and the value it now has; members it
// did not take, in words.
function adjustedTexts(paths, policy) {
  const out = [];
  let other = 0;
  for (const path of new Set(paths.map(String))) {
    const field = T.policyFields[path];
    if (!field) { other += 1; continue; }
    if (typeof field === 'string') { out.push(field); continue; }
    const [section, key] = path.split('.');
    const value = ((policy || {})[section] || {})[key];
    out.push(fmt(T.policyAdjustedTo, field[0], String(value ?? '') + (field[1] || '')));
  }
  if (other) out.push(fmt(T.policyAdjustedOther, other));
  return out;
}

// ---- statistics ----

function renderReport(serviceId, source, report) {
  const heading = h('h3', {}, fmt(T.statsOf, serviceId) + (source ? '（' + (T.statsSource[source] || source) + '）' : ''));
  if (!report || typeof report !== 'object' || !Object.keys(report).length) {
    ui.statsOut.replaceChildren(heading, h('p', { className: 'muted' }, T.statsEmpty));
    return;
  }
  ui.statsOut.replaceChildren(heading, ...reportParts(report));
}

// No report yet while the service's data is there: what to do, beside the action that makes one.
function renderPending(serviceId) {
  ui.statsOut.replaceChildren(
    h('h3', {}, fmt(T.statsOf, serviceId) + '（' + T.statsSource.pending + '）'),
    h('div', { className: 'row' },
      h('span', { role: 'status', className: 'notice' }, T.statsPendingHint),
      h('button', { type: 'button', onclick: () => loadStats(serviceId, true) }, T.statsGenerate)));
}

async function loadStats(serviceId, regenerate) {
  say(ui.statsAlert, '');
  ui.statsId.value = serviceId;
  // A report on screen stays there when a new one cannot be made.
  const shown = ui.statsShown === serviceId ? [...ui.statsOut.childNodes] : [];
  const busy = h('p', { role: 'status', className: 'muted' }, T.statsGenerating);
  if (regenerate) {
    if (shown.length) ui.statsOut.prepend(busy);
    else ui.statsOut.replaceChildren(busy);
  }
  const reply = await call(regenerate ? 'stats/archive' : 'stats/get_local', { serviceId });
  busy.remove();
  if (!reply) return;
  if (!reply.ok) {
    if (regenerate && shown.length) {
      ui.statsOut.replaceChildren(...shown);
      say(ui.statsAlert, (reply.msgKey === 'mivo.stats.notFound' ? T.statsDataGone : failText(reply)) + T.statsKept);
      return;
    }
    ui.statsOut.replaceChildren();
    ui.statsShown = '';
    say(ui.statsAlert, failText(reply));
    return;
  }
  ui.statsShown = serviceId;
  const d = rewriteDeep(reply.data);
  if (regenerate) renderReport(serviceId, 'local', d);
  else if (d.source === 'pending') renderPending(serviceId);
  else renderReport(serviceId, d.source, d.data);
  document.getElementById('stats').scrollIntoView();
}

// ---- start ----

function start() {
  document.getElementById('logout').addEventListener('click', logout);
  const params = new URLSearchParams(window.location.search);
  if (params.get('sessionId')) {
    // The platform's session id is used once and leaves the address bar.
    history.replaceState(null, '', window.location.pathname);
    loginFromPortal(params);
    return;
  }
  auth = loadAuth();
  if (auth) showMain();
  else showLogin('');
}

start();
