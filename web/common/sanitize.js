// Question texts are the platform's HTML. They are parsed inertly (DOMParser runs no script)
// and rebuilt node by node from an allow-list: text, a few text and table tags, and images whose
// source is on this page's origin. No scripts, event attributes or styles; never raw innerHTML.

import { rewriteAssetBase } from './url.js';

const TAGS = new Set([
  'p', 'br', 'span', 'div', 'b', 'strong', 'i', 'em', 'u', 's', 'sub', 'sup', 'small', 'mark',
  'ul', 'ol', 'li', 'blockquote', 'pre', 'code', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr',
  'table', 'caption', 'colgroup', 'col', 'thead', 'tbody', 'tfoot', 'tr', 'th', 'td', 'img',
]);
// Elements whose content is dropped with them.
const DROP = new Set(['script', 'style', 'template', 'iframe', 'object', 'embed', 'noscript', 'svg', 'math']);

function safeImageSource(src) {
  if (typeof src !== 'string' || src.trim() === '') return null;
  try {
    const url = new URL(rewriteAssetBase(src.trim()), window.location.href);
    if ((url.protocol === 'http:' || url.protocol === 'https:') && url.origin === window.location.origin) return url.href;
  } catch (e) { /* not a URL */ }
  return null;
}

function copyChildren(from, to) {
  for (const child of Array.from(from.childNodes)) {
    const copy = cleanNode(child);
    if (copy) to.appendChild(copy);
  }
}

function cleanNode(node) {
  if (node.nodeType === Node.TEXT_NODE) return document.createTextNode(node.nodeValue);
  if (node.nodeType !== Node.ELEMENT_NODE) return null;
  const tag = node.tagName.toLowerCase();
  if (DROP.has(tag)) return null;
  if (!TAGS.has(tag)) {
    // Unknown wrappers keep their text.
    const frag = document.createDocumentFragment();
    copyChildren(node, frag);
    return frag;
  }
  if (tag === 'img') {
    const src = safeImageSource(node.getAttribute('src'));
    if (!src) return null;
    const img = document.createElement('img');
    img.src = src;
    img.alt = node.getAttribute('alt') || '';
    return img;
  }
  const el = document.createElement(tag);
  if (tag === 'td' || tag === 'th') {
    for (const a of ['colspan', 'rowspan']) {
      const v = node.getAttribute(a);
      if (v && /^[0-9]{1,3}$/.test(v)) el.setAttribute(a, v);
    }
  }
  copyChildren(node, el);
  return el;
}

// Fills `container` with the cleaned content of `html` (its old content removed).
export function renderHtml(container, html) {
  container.replaceChildren();
  if (typeof html !== 'string' || html === '') return container;
  const doc = new DOMParser().parseFromString(html, 'text/html');
  copyChildren(doc.body, container);
  return container;
}

// The text content of `html` as the cleaned rendering shows it (no script or style text), its
// blanks folded, for labels and summaries.
export function htmlText(html) {
  const el = renderHtml(document.createElement('div'), html);
  return (el.textContent || '').replace(/\s+/g, ' ').trim();
}

// The start of `html`'s text: at most `max` characters, an ellipsis when it goes on.
export function textStart(html, max) {
  const text = htmlText(html);
  return text.length > max ? text.slice(0, max) + '…' : text;
}
