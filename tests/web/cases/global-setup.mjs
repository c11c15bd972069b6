// Starts cv_web_rig (the simulator and a real console) for the whole run and writes its
// addresses to <out>/rig.json; the returned function stops it. When the rig cannot have its
// desktop (exit 77) the reason goes to <out>/skipped and every test skips.
import fs from 'node:fs';
import path from 'node:path';
import { startRig } from './helpers.mjs';

export default async function globalSetup() {
  const build = process.env.CV_BUILD_DIR;
  const out = process.env.CV_WEB_OUT;
  if (!build || !out) throw new Error('CV_BUILD_DIR and CV_WEB_OUT must be set (run-web-tests.sh)');
  fs.mkdirSync(out, { recursive: true });
  const { ready, stop } = await startRig([]);
  if (ready.skipped) {
    fs.writeFileSync(path.join(out, 'skipped'), ready.skipped + '\n');
    return async () => {};
  }
  fs.writeFileSync(path.join(out, 'rig.json'), JSON.stringify(ready));
  return stop;
}
