// Starts cv_web_rig (the simulator and a real console) for the whole run and writes its
// addresses to <out>/rig.json; the returned function stops it. When the rig cannot have its
// desktop (exit 77) the reason goes to <out>/skipped and every test skips.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

export default async function globalSetup() {
  const build = process.env.CV_BUILD_DIR;
  const out = process.env.CV_WEB_OUT;
  if (!build || !out) throw new Error('CV_BUILD_DIR and CV_WEB_OUT must be set (run-web-tests.sh)');
  fs.mkdirSync(out, { recursive: true });
  const child = spawn(path.join(build, 'bin', 'cv_web_rig'), [], { stdio: ['pipe', 'pipe', 'pipe'], env: process.env });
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
  if (ready.skipped) {
    fs.writeFileSync(path.join(out, 'skipped'), ready.skipped + '\n');
    return async () => {};
  }
  fs.writeFileSync(path.join(out, 'rig.json'), JSON.stringify(ready));
  return async () => {
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGTERM'), 40000);
    await ended;
    clearTimeout(timer);
  };
}
