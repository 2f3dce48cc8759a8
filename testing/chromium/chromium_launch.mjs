// The project's headless Chromium for page checks: the system browser, a fresh profile, no sandbox
// only when running as root (Chromium refuses it there), and nothing that talks to the network by itself.

import { chromium } from 'playwright-core';

// Any single step that takes longer is not coming.
export const kStepDeadlineMs = 20_000;

export function emit(message) {
  process.stdout.write(JSON.stringify(message) + '\n');
}

export async function launchChromium() {
  const root = process.getuid?.() === 0;
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    chromiumSandbox: !root,
    args: ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
           '--disable-sync'],
    timeout: kStepDeadlineMs,
  });
}

// A page that reports its script errors on stderr, so a failing run says why.
export async function newReportingPage(browser, options = {}) {
  const page = await browser.newPage(options);
  page.on('pageerror', (error) => process.stderr.write(`page error: ${error?.message ?? error}\n`));
  return page;
}
