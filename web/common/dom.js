// Small DOM helpers shared by the pages.

// h('button', {type: 'button', onclick: fn}, 'text', child, ...)
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
    else if (k === 'className') el.className = v;
    else if (k === 'text') el.textContent = v;
    else if (v === true) el.setAttribute(k, '');
    else el.setAttribute(k, String(v));
  }
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    el.appendChild(typeof c === 'string' || typeof c === 'number' ? document.createTextNode(String(c)) : c);
  }
  return el;
}

// Shows `message` in an alert region (role="alert"), or clears it.
export function showAlert(region, message) {
  if (!region) return;
  region.textContent = message || '';
  region.hidden = !message;
}

// A message key (letters, digits, dots and underscores, no words of a person) rather than a text.
export function isRawKey(text) {
  return typeof text === 'string' && /^[A-Za-z][A-Za-z0-9_.]*$/.test(text);
}

// A key in the page's words: its text in `keys`, else `unknown` (the key itself stays for the log).
export function keyText(key, keys, unknown) {
  if (keys && Object.prototype.hasOwnProperty.call(keys, key)) return keys[key];
  return unknown || key;
}

// The reply's msg (the console's own text); `fallback` (the page's words for "no connection")
// when there was no reply, without the browser's text. A msg that is only a key is shown in the
// page's words from `keys`.
export function refusalText(reply, fallback, keys, unknown) {
  if (reply.networkError) return fallback || '';
  const msg = reply.msg || reply.msgKey;
  if (msg && isRawKey(msg) && (keys || unknown)) return keyText(reply.msgKey || msg, keys, unknown || msg);
  return msg || reply.code || fallback || '';
}

export function show(el, visible) {
  if (el) el.hidden = !visible;
}

// A question in a dialog of the page (never the browser's, whose buttons speak the browser's
// language): resolves true for `yes`, false for `no`, Escape or a close. The question gets the
// focus on `no`; the element that had the focus gets it back.
export function askInPage(title, text, yes, no) {
  const back = document.activeElement;
  const id = 'ask-' + Date.now().toString(36);
  const yesButton = h('button', { type: 'button', id: id + '-yes' }, yes);
  const noButton = h('button', { type: 'button', className: 'secondary', id: id + '-no' }, no);
  const dialog = h('dialog', { className: 'ask', 'aria-labelledby': id + '-title', 'aria-describedby': id + '-text' },
    h('h2', { id: id + '-title' }, title),
    h('p', { id: id + '-text' }, text),
    h('div', { className: 'row' }, yesButton, noButton));
  document.body.appendChild(dialog);
  return new Promise((resolve) => {
    let answer = false;
    yesButton.addEventListener('click', () => { answer = true; dialog.close(); });
    noButton.addEventListener('click', () => dialog.close());
    dialog.addEventListener('close', () => {
      dialog.remove();
      if (back && typeof back.focus === 'function' && back.isConnected) back.focus();
      resolve(answer);
    }, { once: true });
    dialog.showModal();
    noButton.focus();
  });
}
