// Operation questions on a machine with the student agent. The agent opens an office question
// (21 to 23) in the office suite and a web question (51 to 59) on its virtual drive; the page
// asks it to open one, then follows the session with long polls of the agent's status route,
// each waiting for a revision after the last one seen. An office question shows its state, its
// submission and its error as text, offers the question's resources while the agent names a
// drive for them, and can be reset after a confirmation; a web question shows its tasks to read,
// and its save asks the agent to hand the work on the drive to the console, which grades it.

import { post } from '/web_student/common/api.js';
import { h, showAlert, refusalText, keyText } from '/web_student/common/dom.js';
import { isOfficeDocument, isWeb } from '/web_student/common/kinds.js';
import { T, fmt, KEY_TEXTS, UNKNOWN_KEY_TEXT } from '/web_student/texts.js';

// The questions the agent carries out.
export const isAgentOperation = (t) => isOfficeDocument(t) || isWeb(t);

const WAIT_MS = 10000;        // how long one status poll may be held by the agent
const MIN_ROUND_MS = 1000;    // a poll that comes back at once waits out the rest of this
const ENDED_ROUND_MS = 5000; // the same for a session that is closed or failed
const RETRY_MS = 2000;        // after a poll that failed

const STATE_TEXT = {
  opening: T.opStateOpening, ready: T.opStateReady, closing: T.opStateClosing, closed: T.opStateClosed, error: T.opStateError,
};

function sleep(ms, signal) {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    if (signal) signal.addEventListener('abort', () => { clearTimeout(timer); resolve(); }, { once: true });
  });
}

// GET on the agent; the reply's envelope as an object, or {networkError} when none came.
async function getJson(url, signal) {
  try {
    const response = await fetch(url, { method: 'GET', cache: 'no-store', credentials: 'omit', signal });
    const body = await response.json();
    return body && typeof body === 'object' ? body : { networkError: 'HTTP ' + response.status };
  } catch (e) {
    return { networkError: String(e && e.message ? e.message : e) };
  }
}

// Where the agent keeps a question's files: the folder it names, or a drive ("X:") as a drive.
function placeText(vdisk) {
  return /^[A-Za-z]:$/.test(vdisk) ? fmt(T.driveLetter, vdisk) : vdisk;
}

function errorText(key) {
  return key ? fmt(T.opErrorKey, keyText(key, KEY_TEXTS, UNKNOWN_KEY_TEXT)) : '';
}

function agentRefusal(reply) {
  return refusalText(reply, T.agentError, KEY_TEXTS, UNKNOWN_KEY_TEXT);
}

// What the office suite reports before the student has done anything in the document: no result
// yet, which is not an error of his.
const NOT_YET = new Set(['apiOpResultInvalid', 'apiOpNoAnswerYet']);

// A web question's save as the agent takes it: the tasks by id, no grades of the page's own
// (the console grades the work the agent uploads with it).
export function webSaveAnswer(items) {
  return { items: items.map((it) => ({ itemId: String(it.itemId || '') })) };
}

// The agent's session of a question: the name it gives when the page names none.
export function defaultSid(studentCode, questionId, subId) {
  return 'q' + studentCode + '-' + questionId + (subId ? '-' + subId : '');
}

export class OperationDesk {
  // agent: the agent's origin; identity(): {serviceId, studentCode, token};
  // remainingSecs(): the exam's remaining seconds (or null when unlimited); resumed: the exam was
  // started before, so the agent may hold sessions of its questions;
  // hooks.save(key, answerText, send): the page's saving of an answer (its mark, its retries);
  // send() posts it and gives the reply; hooks.submitted(key): an office answer reached the console;
  // hooks.reset(key, questionId, paper): the question was reset, `paper` the console's paper after it.
  constructor(agent, identity, remainingSecs, resumed, hooks) {
    this.agent = agent;
    this.resumed = resumed;
    this.identity = identity;
    this.remainingSecs = remainingSecs;
    this.hooks = hooks;
    this.ops = new Map();
    this.abort = new AbortController();
  }

  stop() {
    this.abort.abort();
  }

  opFor(entry) {
    let op = this.ops.get(entry.key);
    if (!op) {
      // An answer the console already holds (a resumed exam) counts as submitted.
      op = { key: entry.key, sid: '', state: '', submitted: !!entry.saved, submitError: '', lastError: '', vdisk: '',
        busy: false, notice: '', refusal: '', poll: null, view: null, touched: false, probed: false };
      this.ops.set(entry.key, op);
    }
    op.entry = entry;
    return op;
  }

  // The panel of one question. entry: {key, idBase, t, questionId, subId, subType, questionType,
  // name, content, materialUrl, resourceUrl, items, saved}.
  render(entry) {
    const op = this.opFor(entry);
    const office = isOfficeDocument(entry.t);
    const id = (s) => entry.idBase + '-op-' + s;
    const state = h('p', { id: id('state'), role: 'status' });
    const submission = office ? h('p', { id: id('submission') }) : null;
    const vdisk = h('p', { id: id('vdisk') });
    const error = h('div', { role: 'alert', className: 'alert', id: id('error') });
    const openButton = h('button', { type: 'button', id: id('open'), onclick: () => this.open(op) }, T.opOpen);
    const resources = office ? h('button', { type: 'button', className: 'secondary', id: id('resources'),
      onclick: () => this.openResources(op) }, T.opResources) : null;
    const reset = office ? h('button', { type: 'button', className: 'secondary', id: id('reset'),
      onclick: () => this.confirmReset(op) }, T.opReset) : null;
    const parts = [state, submission, vdisk, error, h('div', { className: 'row' }, openButton, resources, reset)];
    let tasks = null;
    if (!office) {
      tasks = this.tasks(op, entry);
      parts.push(tasks.fieldset, tasks.mark, tasks.alert);
    }
    op.view = { state, submission, vdisk, error, openButton, resources, reset, tasks };
    this.update(op);
    if (this.resumed && !op.probed) this.resume(op);
    return h('div', { className: 'op', id: id('panel') }, ...parts);
  }

  // A web question's tasks as a list to read, and the save that hands the work to the agent.
  tasks(op, entry) {
    const items = Array.isArray(entry.items) ? entry.items : [];
    const list = h('ol', { className: 'tasks', 'aria-describedby': entry.textId },
      ...items.map((it) => h('li', {}, String(it.desc || it.typeCaption || it.itemId || ''))));
    const fieldset = h('fieldset', {}, h('legend', {}, T.webItems), list);
    const mark = h('span', { className: 'save-state', id: entry.idBase + '-saved', role: 'status', 'data-save-key': entry.key });
    mark.hidden = true;
    const alert = h('div', { role: 'alert', className: 'alert', id: entry.idBase + '-alert' });
    alert.hidden = true;
    const saveButton = h('button', { type: 'button', id: entry.idBase + '-op-save', onclick: async () => {
      showAlert(alert, '');
      const answer = webSaveAnswer(items);
      const sid = op.sid;
      const reply = await this.hooks.save(entry.key, JSON.stringify(answer),
        () => post(this.agent + '/local/op/ques/answer', { sid, answer }));
      if (reply && !reply.ok) showAlert(alert, agentRefusal(reply));
    } }, T.webSave);
    fieldset.appendChild(saveButton);
    return { fieldset, mark, alert, saveButton };
  }

  // Shows the op's state in its panel, when the panel is on screen.
  update(op) {
    const v = op.view;
    if (!v) return;
    const stateText = op.state ? (STATE_TEXT[op.state] || op.state) : T.opStateNone;
    v.state.textContent = T.opState + '：' + (op.busy && !op.state ? T.opStateOpening : stateText) + (op.notice ? ' ' + op.notice : '');
    if (v.submission) {
      let text = T.opNotSubmitted;
      if (op.submitted) text = T.opSubmitted;
      else if (this.shownError(op, op.submitError)) text = fmt(T.opSubmitFailed, keyText(op.submitError, KEY_TEXTS, UNKNOWN_KEY_TEXT));
      v.submission.textContent = T.opSubmission + '：' + text;
    }
    v.vdisk.textContent = op.vdisk ? fmt(isOfficeDocument(op.entry.t) ? T.opResourceDrive : T.opWebDrive, placeText(op.vdisk)) : '';
    v.vdisk.hidden = !op.vdisk;
    showAlert(v.error, (this.shownError(op, op.lastError) ? errorText(op.lastError) : '') || op.refusal || '');
    v.openButton.disabled = op.busy;
    if (v.resources) v.resources.hidden = !op.vdisk;
    if (v.reset) v.reset.disabled = op.busy;
    if (v.tasks) v.tasks.saveButton.disabled = !op.sid || op.state === 'closed' || op.state === 'error';
  }

  // An error of the session as the student sees it: none for "no result yet" before anything of
  // his was submitted.
  shownError(op, key) {
    if (!key) return false;
    return op.touched || !NOT_YET.has(key);
  }

  // After a reload or a new login: the agent may still hold this question's session.
  async resume(op) {
    op.probed = true;
    const e = op.entry;
    const who = this.identity();
    if (!who.studentCode) return;
    const sid = defaultSid(who.studentCode, e.questionId, e.subId);
    const body = await getJson(this.agent + '/local/op/ques/status?' + new URLSearchParams({ sid }).toString(), this.abort.signal);
    if (op.sid || body.networkError || String(body.code) !== '0') return;
    op.sid = sid;
    this.apply(op, body.data && typeof body.data === 'object' ? body.data : {});
    this.follow(op);
  }

  // A status reply's fields on the op.
  apply(op, d) {
    op.state = String(d.state || op.state);
    // The suite reports "no usable result" for a document the student has not worked on yet; after a
    // first submission the same report means his later work did not get through.
    if (d.answerSubmitted === true) op.touched = true;
    // An answer the console held before this session stays submitted.
    op.submitted = d.answerSubmitted === true || (op.submitted && !d.answerSubmitError);
    op.submitError = String(d.answerSubmitError || '');
    op.lastError = String(d.lastError || '');
    op.vdisk = String(d.vdisk || '');
    if (d.answerSubmitted === true && this.hooks.submitted) this.hooks.submitted(op.key);
    this.update(op);
  }

  async open(op) {
    const e = op.entry;
    op.busy = true;
    op.refusal = '';
    op.notice = '';
    this.update(op);
    const body = Object.assign({
      questionId: e.questionId, questionType: e.questionType, questionName: e.name || '', content: e.content || '',
      materialUrl: e.materialUrl || '', resourceUrl: e.resourceUrl || '',
    }, this.identity());
    if (e.subId) { body.subId = e.subId; body.subType = e.subType; }
    const left = this.remainingSecs();
    if (typeof left === 'number') body.remainingSecs = left;
    const reply = await post(this.agent + '/local/op/ques/open', body);
    op.busy = false;
    if (!reply.ok) {
      op.refusal = agentRefusal(reply);
      this.update(op);
      return;
    }
    const d = reply.data;
    op.sid = String(d.sid || '');
    op.state = String(d.state || 'opening');
    op.vdisk = String(d.vdisk || '');
    op.lastError = '';
    this.update(op);
    this.follow(op);
  }

  // Long polls of the session's status until the agent no longer knows it (replaced by another
  // question, reset, cleaned up), it is opened again or the exam ends. Each poll after the first
  // waits for a revision past the last one.
  async follow(op) {
    if (op.poll) op.poll.abort();
    const poll = new AbortController();
    op.poll = poll;
    const sid = op.sid;
    const signal = AbortSignal.any([poll.signal, this.abort.signal]);
    const live = () => !signal.aborted && op.sid === sid;
    let rev = 0;
    while (live()) {
      const began = Date.now();
      const query = new URLSearchParams({ sid });
      if (rev > 0) { query.set('since', String(rev)); query.set('waitMs', String(WAIT_MS)); }
      const body = await getJson(this.agent + '/local/op/ques/status?' + query.toString(), signal);
      if (!live()) break;
      if (body.networkError || String(body.code) !== '0') {
        if (body.msgKey === 'apiOpSessionNotFound') {
          // Closed by the agent: another question was opened, or the session was finalized.
          op.state = 'closed';
          op.vdisk = '';
          this.update(op);
          break;
        }
        await sleep(RETRY_MS, signal);
        continue;
      }
      const d = body.data && typeof body.data === 'object' ? body.data : {};
      if (Number.isInteger(d.rev) && d.rev > 0) rev = d.rev;
      this.apply(op, d);
      // A session that ended keeps its record, so it is followed on, more slowly.
      const ended = op.state === 'closed' || op.state === 'error';
      const spent = Date.now() - began;
      const round = ended ? ENDED_ROUND_MS : MIN_ROUND_MS;
      if (spent < round) await sleep(round - spent, signal);
    }
    if (op.poll === poll) op.poll = null;
  }

  async openResources(op) {
    op.refusal = '';
    const reply = await post(this.agent + '/local/op/ques/resource/open', { sid: op.sid });
    if (!reply.ok) op.refusal = agentRefusal(reply);
    else if (reply.data.opened !== true) op.refusal = T.opResourcesNotReady;
    this.update(op);
  }

  confirmReset(op) {
    const dialog = document.getElementById('reset-dialog');
    const yes = document.getElementById('reset-yes');
    const no = document.getElementById('reset-no');
    const close = () => { yes.onclick = null; no.onclick = null; dialog.close(); };
    yes.onclick = () => { close(); this.reset(op); };
    no.onclick = () => { close(); if (op.view) op.view.reset.focus(); };
    dialog.showModal();
    no.focus();
  }

  async reset(op) {
    const e = op.entry;
    op.busy = true;
    op.refusal = '';
    this.update(op);
    const body = Object.assign({ sid: op.sid, questionId: e.questionId, questionType: e.questionType }, this.identity());
    if (e.subId) body.subId = e.subId;
    const reply = await post(this.agent + '/local/op/ques/reset', body);
    op.busy = false;
    if (!reply.ok) {
      op.refusal = agentRefusal(reply);
      this.update(op);
      return;
    }
    // The session is gone with its work; the question can be opened afresh, and is unanswered.
    if (op.poll) op.poll.abort();
    Object.assign(op, { sid: '', state: '', submitted: false, submitError: '', lastError: '', vdisk: '', notice: T.opResetDone });
    this.update(op);
    if (this.hooks.reset) this.hooks.reset(e.key, e.questionId, reply.data.paper);
  }
}
