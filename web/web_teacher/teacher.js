// The teacher page: login from the platform's portal, exam services, the running exam's
// students and their commands, retests and statistics.

import { post, TEACHER_TOKEN_KEYS } from '/web_teacher/common/api.js';
import { h, showAlert, refusalText } from '/web_teacher/common/dom.js';
import { rewriteDeep } from '/web_teacher/common/url.js';
import { T, fmt } from '/web_teacher/texts.js';
import { reportParts } from '/web_teacher/stats_view.js';

const STORE_KEY = 'cv.teacher';
const REFRESH_MS = 5000;
const KINDS = [1, 11, 12, 13, 21];

let auth = null;          // {userCode, token, userName}
let refreshTimer = null;
let running = { serviceId: '' };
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
    showLogin(refusalText(reply));
    return null;
  }
  return reply;
}

function failText(reply) { return refusalText(reply, T.networkError); }

// ---- login ----

function showLogin(message) {
  stopRefresh();
  auth = null;
  saveAuth(null);
  document.getElementById('logout').hidden = true;
  document.getElementById('teacher-name').textContent = '';
  const alert = h('div', { role: 'alert', className: 'alert', id: 'login-alert' });
  app().replaceChildren(h('section', { className: 'card', 'aria-labelledby': 'login-title' },
    h('h2', { id: 'login-title' }, T.loginTitle),
    h('p', {}, T.loginHint),
    alert));
  showAlert(alert, message ? T.loginFailed + message : '');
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
  auth = { userCode: body.userCode, token: reply.data.token || '', userName: reply.data.userName || body.userName };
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

function alertRegion(id) { const a = h('div', { role: 'alert', className: 'alert', id }); a.hidden = true; return a; }
function statusRegion(id) { const s = h('div', { role: 'status', className: 'notice', id }); s.hidden = true; return s; }
function say(region, text) { showAlert(region, text); }

function showMain() {
  document.getElementById('teacher-name').textContent = auth.userName ? auth.userName + '（' + auth.userCode + '）' : auth.userCode;
  document.getElementById('logout').hidden = false;

  // Create
  ui.examId = h('input', { type: 'text', id: 'exam-id', autocomplete: 'off', inputmode: 'numeric' });
  ui.kind = h('select', { id: 'exam-kind' }, KINDS.map((k) => h('option', { value: String(k) }, T.kinds[k])));
  ui.createAlert = alertRegion('create-alert');
  ui.createDone = statusRegion('create-done');
  ui.address = h('p', { id: 'student-address', hidden: true });
  const createForm = h('form', { onsubmit: (e) => { e.preventDefault(); createService(); } },
    h('div', { className: 'row' },
      h('label', { for: 'exam-id' }, T.examId), ui.examId,
      h('label', { for: 'exam-kind' }, T.examKind), ui.kind,
      h('button', { type: 'submit' }, T.create)),
    ui.createAlert, ui.createDone);

  // Services
  ui.servicesAlert = alertRegion('services-alert');
  ui.servicesDone = statusRegion('services-done');
  ui.servicesBody = h('tbody');
  ui.servicesEmpty = h('p', { className: 'muted' }, T.noServices);
  const servicesTable = h('table', { className: 'grid', 'aria-labelledby': 'services-title' },
    h('thead', {}, h('tr', {}, [T.colService, T.colName, T.colState, T.colActions].map((c) => h('th', { scope: 'col' }, c)))),
    ui.servicesBody);

  // Overview and students
  ui.overview = h('div', { id: 'overview-body' });
  ui.studentsAlert = alertRegion('students-alert');
  ui.studentsDone = statusRegion('students-done');
  ui.studentsBody = h('tbody');
  ui.rows = new Map();
  const studentsTable = h('table', { className: 'grid', 'aria-labelledby': 'students-title' },
    h('thead', {}, h('tr', {}, [T.colCode, T.colStudent, T.colClass, T.colStudentState, T.colIp, T.colOverdue, T.colActions]
      .map((c) => h('th', { scope: 'col' }, c)))),
    ui.studentsBody);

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
    section('services', T.servicesTitle, ui.servicesAlert, ui.servicesDone, servicesTable, ui.servicesEmpty),
    section('overview', T.overviewTitle, ui.overview),
    section('students', T.studentsTitle,
      h('div', { className: 'row' }, h('button', { type: 'button', className: 'secondary', onclick: () => refresh() }, T.refresh)),
      ui.studentsAlert, ui.studentsDone, studentsTable),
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
  if (!reply.ok) { say(ui.createAlert, failText(reply)); return; }
  const d = reply.data;
  let text = T.created + (d.serviceId || '');
  if (Array.isArray(d.closedServices) && d.closedServices.length) text += '；' + T.closedPrevious + d.closedServices.join('、');
  say(ui.createDone, text);
  await refresh();
}

function showStudentAddress(recommendedIp) {
  const host = recommendedIp || window.location.hostname;
  const port = window.location.port ? ':' + window.location.port : '';
  const address = 'http://' + host + port + '/web_student/';
  ui.address.replaceChildren(h('strong', {}, T.studentAddress + '：'), h('span', { className: 'address' }, address));
  ui.address.hidden = false;
}

async function loadServices() {
  const reply = await call('service/list');
  if (!reply) return;
  if (!reply.ok) { say(ui.servicesAlert, failText(reply)); return; }
  const services = Array.isArray(reply.data.services) ? reply.data.services : [];
  ui.servicesEmpty.hidden = services.length > 0;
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
  ui.servicesBody.replaceChildren(...rows);
}

async function serviceAction(action, serviceId) {
  say(ui.servicesAlert, '');
  say(ui.servicesDone, '');
  if (action === 'finish' && !window.confirm(fmt(T.confirmFinish, serviceId))) return;
  if (action === 'finish') say(ui.servicesDone, T.finishing);
  const reply = await call('service/' + action, { serviceId });
  if (!reply) return;
  if (!reply.ok) { say(ui.servicesDone, ''); say(ui.servicesAlert, failText(reply)); return; }
  say(ui.servicesDone, { activate: T.activated, close: T.closed, finish: T.finished }[action] + serviceId);
  if (action === 'finish') ui.statsId.value = serviceId;
  await refresh();
}

// ---- overview and students ----

async function loadOverview() {
  const reply = await call('overview');
  if (!reply) return;
  if (!reply.ok) { ui.overview.replaceChildren(h('p', { role: 'alert', className: 'alert' }, failText(reply))); return; }
  const d = reply.data;
  running = { serviceId: String(d.serviceId || ''), name: String(d.examName || '') };
  if (!running.serviceId) {
    ui.overview.replaceChildren(h('p', { className: 'muted' }, T.noRunning));
    ui.address.hidden = true;
    ui.studentsBody.replaceChildren();
    ui.rows.clear();
    return;
  }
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
    row.cells.overdue.textContent = s.overdue ? fmt(T.overdue, s.overtimeSecs) : '';
    row.el.dataset.state = String(s.state);
  }
  for (const [code, row] of ui.rows) {
    if (!seen.has(code)) { row.el.remove(); ui.rows.delete(code); }
  }
  const ordered = items.map((s) => ui.rows.get(String(s.code || ''))).filter(Boolean);
  ordered.forEach((row, i) => { if (ui.studentsBody.children[i] !== row.el) ui.studentsBody.insertBefore(row.el, ui.studentsBody.children[i] || null); });
}

function studentRow(code) {
  const cells = { name: h('td'), cls: h('td'), state: h('td'), ip: h('td'), overdue: h('td') };
  const secondsId = 'add-seconds-' + code;
  const seconds = h('input', { type: 'number', id: secondsId, min: '1', max: '1800', value: '300', 'aria-label': T.addSeconds, size: '5' });
  const reason = h('input', { type: 'text', 'aria-label': T.retestReason, size: '8' });
  const btn = (label, fn) => h('button', { type: 'button', className: 'secondary', onclick: fn }, label);
  const actions = h('div', { className: 'row', role: 'group', 'aria-label': fmt(T.actionsFor, code) },
    seconds, btn(T.addTime, () => studentAction('add-time', code, { seconds: Number(seconds.value) })),
    btn(T.forceEnd, () => studentAction('force-end', code)),
    btn(T.changePc, () => studentAction('change-pc', code)),
    btn(T.resetStudent, () => studentAction('retest/reset', code)),
    reason, btn(T.applyRetest, () => studentAction('retest/apply', code, { reason: reason.value })));
  const el = h('tr', {}, h('th', { scope: 'row' }, code), cells.name, cells.cls, cells.state, cells.ip, cells.overdue, h('td', {}, actions));
  return { el, cells };
}

async function studentAction(route, studentCode, extra) {
  say(ui.studentsAlert, '');
  say(ui.studentsDone, '');
  if (route === 'force-end' && !window.confirm(fmt(T.confirmForceEnd, studentCode))) return;
  if (route === 'retest/reset' && !window.confirm(fmt(T.confirmReset, studentCode))) return;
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

// ---- statistics ----

function renderReport(serviceId, source, report) {
  const heading = h('h3', {}, fmt(T.statsOf, serviceId) + (source ? '（' + (T.statsSource[source] || source) + '）' : ''));
  if (!report || typeof report !== 'object' || !Object.keys(report).length) {
    ui.statsOut.replaceChildren(heading, h('p', { className: 'muted' }, T.statsEmpty));
    return;
  }
  ui.statsOut.replaceChildren(heading, ...reportParts(report));
}

// No report yet while the service's data is there: the console's hint and the action that makes one.
function renderPending(serviceId, hint) {
  const status = h('p', { role: 'status', className: 'notice' }, hint || T.statsEmpty);
  ui.statsOut.replaceChildren(
    h('h3', {}, fmt(T.statsOf, serviceId) + '（' + T.statsSource.pending + '）'),
    status,
    h('div', { className: 'row' },
      h('button', { type: 'button', onclick: () => loadStats(serviceId, true) }, T.statsGenerate)));
}

async function loadStats(serviceId, regenerate) {
  say(ui.statsAlert, '');
  ui.statsId.value = serviceId;
  if (regenerate) ui.statsOut.replaceChildren(h('p', { role: 'status', className: 'muted' }, T.statsGenerating));
  const reply = await call(regenerate ? 'stats/archive' : 'stats/get_local', { serviceId });
  if (!reply) return;
  if (!reply.ok) { ui.statsOut.replaceChildren(); say(ui.statsAlert, failText(reply)); return; }
  const d = rewriteDeep(reply.data);
  if (regenerate) renderReport(serviceId, 'local', d);
  else if (d.source === 'pending') renderPending(serviceId, typeof d.hint === 'string' ? d.hint : '');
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
