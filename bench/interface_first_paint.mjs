// First paint of the setup screen in headless Chromium from a warm cache, beside a page that holds the
// same heading and nothing else, served by the same host. Run by velkor-interface-bench, which serves
// both and answers the interface's calls.
//
//   node interface_first_paint.mjs SETUP_URL EMPTY_URL ROUNDS
//
// One browser, one page: each side is loaded once uncounted (the cache warms), then the rounds
// alternate the two sides. A round's figures, in ms from the start of its navigation: `fcp` (the first
// contentful paint) and `heading` (the end of the first frame that shows the heading "Connect this
// machine"). Writes one JSON line per round: {side, fcp, heading}.

import { emit, launchChromium, newReportingPage } from '../testing/chromium/chromium_launch.mjs';

const [setupUrl, emptyUrl, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText);
const kHeading = 'Connect this machine';

// In the page, before its scripts: the moment after the frame in which the heading first shows.
function watchHeading(heading) {
  const seen = () => [...document.querySelectorAll('h1')].some((h) => h.textContent.trim() === heading);
  const mark = () => {
    // The frame with the heading is painted right after this callback; a message lands after it.
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        window.__headingPainted = performance.now();
      };
      channel.port2.postMessage(null);
    });
  };
  const observer = new MutationObserver(() => {
    if (seen()) {
      observer.disconnect();
      mark();
    }
  });
  observer.observe(document, { subtree: true, childList: true, characterData: true });
}

async function load(page, url) {
  await page.goto(url, { waitUntil: 'commit', timeout: 20_000 });
  await page.waitForFunction(() => typeof window.__headingPainted === 'number', null, { timeout: 20_000 });
  return page.evaluate(() => ({
    fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? null,
    heading: window.__headingPainted,
  }));
}

let browser = null;
try {
  browser = await launchChromium();
  const page = await newReportingPage(browser, { viewport: { width: 900, height: 700 } });
  await page.addInitScript(watchHeading, kHeading);
  await load(page, setupUrl);
  await load(page, emptyUrl);
  for (let round = 0; round < rounds; ++round) {
    const sides = round % 2 === 0 ? [['setup', setupUrl], ['empty', emptyUrl]] : [['empty', emptyUrl], ['setup', setupUrl]];
    for (const [side, url] of sides) emit({ side, ...(await load(page, url)) });
  }
  await browser.close();
  process.exit(0);
} catch (error) {
  emit({ event: 'fatal', message: String(error?.message ?? error).split('\n')[0] });
  await browser?.close().catch(() => {});
  process.exit(1);
}
