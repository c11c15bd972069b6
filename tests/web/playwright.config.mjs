// Playwright for the exam web bundle: Debian's Chromium (no browser download), one worker, the
// steps of one exam in order against the one console that the global set-up starts.
import { defineConfig } from '@playwright/test';

const out = process.env.CV_WEB_OUT || './out';

export default defineConfig({
  testDir: './cases',
  testMatch: /.*\.test\.mjs$/,
  workers: 1,
  fullyParallel: false,
  retries: 0,
  timeout: 120000,
  expect: { timeout: 15000 },
  reporter: [['list']],
  outputDir: out + '/results',
  globalSetup: './cases/global-setup.mjs',
  use: {
    browserName: 'chromium',
    launchOptions: { executablePath: '/usr/bin/chromium' },
    locale: 'zh-CN',
    viewport: { width: 1280, height: 800 },
    actionTimeout: 15000,
  },
});
