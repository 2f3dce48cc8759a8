// Headless Chromium on a page of a loopback test host, watching its main heading.
//
//   node page_headings.mjs URL HEADING...
//
// Loads URL in a fresh profile, then waits for each HEADING in turn to be the page's <h1> text and
// writes {"event":"shown","heading":H} as a line when it is. Exits 0 after the last one; on any
// failure writes {"event":"fatal","message":M,"headings":[...the page's h1 texts]} and exits 1.

import { emit, kStepDeadlineMs, launchChromium, newReportingPage } from './chromium_launch.mjs';

const [url, ...headings] = process.argv.slice(2);
let browser = null;
let page = null;

async function fatal(error) {
  let seen = [];
  try {
    seen = page ? await page.locator('h1').allTextContents() : [];
  } catch {}
  emit({ event: 'fatal', message: String(error?.message ?? error).split('\n')[0], headings: seen });
  await browser?.close().catch(() => {});
  process.exit(1);
}

try {
  browser = await launchChromium();
  page = await newReportingPage(browser);
  await page.goto(url, { timeout: kStepDeadlineMs });
  for (const heading of headings) {
    await page.locator('h1', { hasText: heading }).first().waitFor({ timeout: kStepDeadlineMs });
    emit({ event: 'shown', heading });
  }
  await browser.close();
  process.exit(0);
} catch (error) {
  await fatal(error);
}
