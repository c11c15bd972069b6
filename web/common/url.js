// URLs in the console's replies carry a fixed placeholder base in place of the console's own
// address (only the agent's relay rewrites it). The page puts its own origin there before
// anything is shown or fetched.

export const PLACEHOLDER_BASE = 'http://192.0.2.1:29292';

export function rewriteAssetBase(text, origin) {
  if (typeof text !== 'string' || text === '') return text;
  const base = (origin || window.location.origin).replace(/\/+$/, '');
  return text.split(PLACEHOLDER_BASE).join(base);
}

// Every string inside a JSON value, rewritten (objects and arrays copied).
export function rewriteDeep(value, origin) {
  if (typeof value === 'string') return rewriteAssetBase(value, origin);
  if (Array.isArray(value)) return value.map((v) => rewriteDeep(v, origin));
  if (value && typeof value === 'object') {
    const out = {};
    for (const k of Object.keys(value)) out[k] = rewriteDeep(value[k], origin);
    return out;
  }
  return value;
}

// A URL as the page may use it: rebased, and for answer documents under /urlfile/ with the
// owner's credentials as query parameters. Null for anything that is not http(s) on this origin.
export function pageUrl(raw, credentials) {
  if (typeof raw !== 'string' || raw.trim() === '') return null;
  let url;
  try {
    url = new URL(rewriteAssetBase(raw.trim()), window.location.href);
  } catch (e) {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  if (url.origin !== window.location.origin) return null;
  if (url.pathname.startsWith('/urlfile/') && credentials) {
    for (const [k, v] of Object.entries(credentials)) {
      if (v !== undefined && v !== null && v !== '') url.searchParams.set(k, String(v));
    }
  }
  return url.href;
}
