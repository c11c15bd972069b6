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

// The reply's msg (the console's own text); the network error when there was no reply.
export function refusalText(reply, fallback) {
  if (reply.networkError) return (fallback || '') + reply.networkError;
  return reply.msg || reply.msgKey || reply.code || fallback || '';
}

export function show(el, visible) {
  if (el) el.hidden = !visible;
}
