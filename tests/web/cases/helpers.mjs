// Shared helpers of the web tests: the rig's addresses, the simulator's control API,
// screenshots kept in the build folder, and a log of every request the browser makes.
import fs from 'node:fs';
import path from 'node:path';

const out = process.env.CV_WEB_OUT || './out';

export function rig() {
  const file = path.join(out, 'rig.json');
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : null;
}

export async function sim(method, route, body) {
  const r = rig();
  const res = await fetch(r.sim + '/__sim/' + route, {
    method, headers: { 'Content-Type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res.json();
}

export async function shot(page, name) {
  await page.screenshot({ path: path.join(out, 'screenshots', name + '.png'), fullPage: true });
}

export const requests = [];
export const consoleErrors = [];

// Records every request and every console error of the pages of `context`.
export function watch(context) {
  context.on('request', (req) => requests.push({ url: req.url(), frame: safeFrameUrl(req) }));
  context.on('page', (page) => {
    page.on('console', (msg) => { if (msg.type() === 'error') consoleErrors.push(page.url() + ': ' + msg.text()); });
    page.on('pageerror', (err) => consoleErrors.push(page.url() + ': ' + String(err)));
  });
  return context;
}

function safeFrameUrl(req) {
  try { return req.frame().url(); } catch (e) { return ''; }
}
