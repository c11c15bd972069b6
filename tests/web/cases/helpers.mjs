// Shared helpers of the web tests: starting a rig, the rig's addresses, the simulator's control
// API, screenshots kept in the build folder, and a log of every request the browser makes.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const out = process.env.CV_WEB_OUT || './out';

export function rig() {
  const file = path.join(out, 'rig.json');
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : null;
}

// Starts cv_web_rig with `args` (e.g. ['--fixture', file]). `ready` is its addresses, or
// {skipped: reason} when it cannot have its desktop (exit 77); `stop` ends it.
export async function startRig(args) {
  const child = spawn(path.join(process.env.CV_BUILD_DIR, 'bin', 'cv_web_rig'), args,
    { stdio: ['pipe', 'pipe', 'pipe'], env: process.env });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; process.stderr.write(d); });
  const ready = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => resolve(JSON.parse(line)));
    child.once('exit', (code) => {
      if (code === 77) resolve({ skipped: stderr.trim() || 'the rig skipped' });
      else reject(new Error('cv_web_rig ended with ' + code + ':\n' + stderr));
    });
  });
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGTERM'), 40000);
    await ended;
    clearTimeout(timer);
  };
  return { ready, stop };
}

export async function sim(method, route, body, base) {
  const res = await fetch((base || rig().sim) + '/__sim/' + route, {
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
