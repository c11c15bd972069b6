// Calls to the console: POST with a JSON body, the reply's envelope {code, msg, msgKey, data}.
// A reply of the console's API is HTTP 200, or a 4xx or 5xx refusal of what was sent (413: a body
// over its route's limit, 503: the console is too busy, come back later) carrying the same
// envelope; code "0" is a success, anything else a refusal whose msg is shown as it stands.

export class ApiReply {
  constructor(body, networkError) {
    this.body = body || {};
    this.networkError = networkError || '';
  }
  get ok() { return !this.networkError && String(this.body.code) === '0'; }
  get code() { return this.body.code === undefined ? '' : String(this.body.code); }
  get msg() { return typeof this.body.msg === 'string' ? this.body.msg : ''; }
  get msgKey() { return typeof this.body.msgKey === 'string' ? this.body.msgKey : ''; }
  get data() {
    const d = this.body.data;
    return d && typeof d === 'object' ? d : {};
  }
}

export async function post(path, body) {
  let response;
  try {
    response = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body || {}),
      cache: 'no-store',
      credentials: 'same-origin',
    });
  } catch (e) {
    return new ApiReply(null, String(e && e.message ? e.message : e));
  }
  let parsed = null;
  try {
    parsed = await response.json();
  } catch (e) {
    parsed = null;
  }
  if (!parsed || typeof parsed !== 'object') {
    // A body too large is refused, whoever refused it: that answer, not the connection.
    if (response.status === 413) return new ApiReply(TOO_LARGE, '');
    return new ApiReply(null, 'HTTP ' + response.status);
  }
  return new ApiReply(parsed, '');
}

const TOO_LARGE = Object.freeze({ code: '1', msg: '提交的内容过大', msgKey: 'mivo.common.bodyTooLarge', data: {} });

// Refusals that mean the caller's login is gone: the page goes back to its login screen. (A
// student's "mivo.auth.serviceInterrupted" is not one: the teacher closed the service for a while
// and the same login works again after it is activated.)
export const TEACHER_TOKEN_KEYS = new Set([
  'mivo.auth.userCodeAndTokenRequired', 'mivo.auth.missingToken', 'mivo.auth.invalidToken',
  'mivo.auth.tokenExpired', 'mivo.auth.userCodeMismatch', 'mivo.auth.forbiddenUserType',
]);
export const STUDENT_TOKEN_KEYS = new Set([
  'mivo.auth.tokenMismatch', 'mivo.auth.studentNotLoggedInOrServiceIdMismatch', 'mivo.auth.noTeacherLoggedIn',
]);
