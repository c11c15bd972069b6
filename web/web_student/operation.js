// Operation questions on a machine with the student agent. The agent opens an office question
// (21 to 23) in the office suite and a web question (51 to 59) on its virtual drive; the page
// asks it to open one, then follows the session with long polls of the agent's status route,
// each waiting for a revision after the last one seen. An office question shows its state, its
// submission and its error as text, offers the question's resources while the agent names a
// drive for them, and can be reset after a confirmation; a web question's checklist goes to the
// agent, which hands it to the console with the session's identity.

import { post } from '/web_student/common/api.js';
import { h, showAlert, refusalText } from '/web_student/common/dom.js';
import { T, fmt } from '/web_student/texts.js';

export const isOfficeType = (t) => t >= 21 && t <= 23;
export const isWebType = (t) => t >= 51 && t <= 59;
// The questions the agent carries out.
export const isAgentOperation = (t) => isOfficeType(t) || isWebType(t);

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

function errorText(key) {
  return key ? fmt(T.opErrorKey, key) : '';
}

export class OperationDesk {
  // agent: the agent's origin; identity(): {serviceId, studentCode, token};
  // remainingSecs(): the exam's remaining seconds (or null when unlimited);
  // onAnswered(key, text): a web question's checklist was saved.
  constructor(agent, identity, remainingSecs, onAnswered) {
    this.agent = agent;
    this.identity = identity;
    this.remainingSecs = remainingSecs;
    this.onAnswered = onAnswered;
    this.ops = new Map();
    this.abort = new AbortController();
  }

  stop() {
    this.abort.abort();
  }

  opFor(entry) {
    let op = this.ops.get(entry.key);
    if (!op) {
      op = { key: entry.key, sid: '', state: '', submitted: false, submitError: '', lastError: '', vdisk: '',
        busy: false, notice: '', refusal: '', poll: null, view: null };
      this.ops.set(entry.key, op);
    }
    op.entry = entry;
    return op;
  }

  // The panel of one question. entry: {key, idBase, t, questionId, subId, subType, questionType,
  // name, content, materialUrl, resourceUrl, items, saved}.
  render(entry) {
    const op = this.opFor(entry);
    const office = isOfficeType(entry.t);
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
    let checklist = null;
    if (!office) {
      checklist = this.checklist(op, entry);
      parts.push(checklist.fieldset, checklist.mark, checklist.alert);
    }
    op.view = { state, submission, vdisk, error, openButton, resources, reset, checklist };
    this.update(op);
    return h('div', { className: 'op', id: id('panel') }, ...parts);
  }

  checklist(op, entry) {
    let done = new Set();
    try {
      const prev = JSON.parse(entry.saved || '{}');
      const list = Array.isArray(prev.items) ? prev.items : (Array.isArray(prev.answerList) ? prev.answerList : []);
      done = new Set(list.filter((it) => it && it.isCorrect === true).map((it) => String(it.itemId)));
    } catch (e) { /* nothing saved */ }
    const items = Array.isArray(entry.items) ? entry.items : [];
    const boxes = items.map((it, i) => {
      const boxId = entry.idBase + '-item-' + i;
      const input = h('input', { type: 'checkbox', id: boxId, value: String(it.itemId || '') });
      input.checked = done.has(String(it.itemId || ''));
      return h('label', { className: 'option', for: boxId }, input, ' ' + String(it.desc || it.typeCaption || it.itemId || ''));
    });
    const fieldset = h('fieldset', { 'aria-describedby': entry.textId }, h('legend', {}, T.webItems), ...boxes);
    const mark = h('span', { className: 'saved', id: entry.idBase + '-saved', role: 'status' });
    mark.hidden = true;
    const alert = h('div', { role: 'alert', className: 'alert', id: entry.idBase + '-alert' });
    alert.hidden = true;
    fieldset.addEventListener('change', async () => {
      const checked = new Set(Array.from(fieldset.querySelectorAll('input:checked')).map((i) => i.value));
      const list = items.map((it) => ({
        itemId: String(it.itemId || ''), weight: typeof it.weight === 'number' ? it.weight : 1, isCorrect: checked.has(String(it.itemId || '')),
      }));
      mark.hidden = false;
      mark.textContent = T.saving;
      showAlert(alert, '');
      const answer = { items: list };
      const reply = await post(this.agent + '/local/op/ques/answer', { sid: op.sid, answer });
      if (!reply.ok) { mark.hidden = true; showAlert(alert, refusalText(reply, T.agentError)); return; }
      mark.textContent = T.saved;
      this.onAnswered(entry.key, JSON.stringify(answer));
    });
    return { fieldset, mark, alert };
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
      else if (op.submitError) text = fmt(T.opSubmitFailed, op.submitError);
      v.submission.textContent = T.opSubmission + '：' + text;
    }
    v.vdisk.textContent = op.vdisk ? fmt(isOfficeType(op.entry.t) ? T.opResourceDrive : T.opWebDrive, op.vdisk) : '';
    v.vdisk.hidden = !op.vdisk;
    showAlert(v.error, errorText(op.lastError) || op.refusal || '');
    v.openButton.disabled = op.busy;
    if (v.resources) v.resources.hidden = !op.vdisk;
    if (v.reset) v.reset.disabled = op.busy;
    if (v.checklist) v.checklist.fieldset.disabled = !op.sid || op.state === 'closed' || op.state === 'error';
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
      op.refusal = refusalText(reply, T.agentError);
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
      op.state = String(d.state || op.state);
      op.submitted = d.answerSubmitted === true;
      op.submitError = String(d.answerSubmitError || '');
      op.lastError = String(d.lastError || '');
      op.vdisk = String(d.vdisk || '');
      this.update(op);
      // A session that ended keeps its record (and just after a new open the agent may still
      // report the earlier session of the same sid), so it is followed on, more slowly.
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
    if (!reply.ok) op.refusal = refusalText(reply, T.agentError);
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
      op.refusal = refusalText(reply, T.agentError);
      this.update(op);
      return;
    }
    // The session is gone with its work; the question can be opened afresh.
    if (op.poll) op.poll.abort();
    Object.assign(op, { sid: '', state: '', submitted: false, submitError: '', lastError: '', vdisk: '', notice: T.opResetDone });
    this.update(op);
  }
}
