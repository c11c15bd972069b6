// The answers the console has not acknowledged yet, kept in the browser's localStorage so that a
// reload, a new window or a crash of the browser loses none of them. One record per service and
// student: {viaAgent, answers: {<key>: {route, body, answer}}}, `body` being the call as it is
// sent without the login. viaAgent says that the page went through the student agent, so that a
// page opened later on this machine waits for the agent instead of calling the console itself.
// A record goes at a successful hand-in and when another student logs in on this machine.

const PREFIX = 'cv.student.pending:';

function keyOf(serviceId, studentCode) {
  return PREFIX + serviceId + ':' + studentCode;
}

function parse(text) {
  try {
    const v = JSON.parse(text || 'null');
    if (!v || typeof v !== 'object') return null;
    const answers = v.answers && typeof v.answers === 'object' ? v.answers : {};
    return { viaAgent: v.viaAgent === true, answers };
  } catch (e) {
    return null;
  }
}

function storedKeys() {
  const out = [];
  try {
    for (let i = 0; i < localStorage.length; i++) {
      const k = localStorage.key(i);
      if (k && k.startsWith(PREFIX)) out.push(k);
    }
  } catch (e) { /* storage not available */ }
  return out;
}

export function readRecord(serviceId, studentCode) {
  try {
    return parse(localStorage.getItem(keyOf(serviceId, studentCode)));
  } catch (e) {
    return null;
  }
}

// Any record of this machine (a new window does not know its student before the login).
export function anyRecord() {
  for (const k of storedKeys()) {
    const r = parse(localStorage.getItem(k));
    if (r) return r;
  }
  return null;
}

export function writeRecord(serviceId, studentCode, record) {
  try {
    localStorage.setItem(keyOf(serviceId, studentCode), JSON.stringify(record));
    return true;
  } catch (e) {
    return false;
  }
}

export function dropRecord(serviceId, studentCode) {
  try { localStorage.removeItem(keyOf(serviceId, studentCode)); } catch (e) { /* none */ }
}

// After a login: the records of every other student or service of this machine go.
export function keepOnly(serviceId, studentCode) {
  const mine = keyOf(serviceId, studentCode);
  for (const k of storedKeys()) {
    if (k === mine) continue;
    try { localStorage.removeItem(k); } catch (e) { /* none */ }
  }
}
