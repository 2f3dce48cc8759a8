// Headless Chromium driving a page of a loopback test host step by step, on Playwright's fake clock.
//
//   node page_steps.mjs URL WIDTHxHEIGHT STEPS_JSON
//
// Installs the fake clock, paused, loads URL in a viewport of that size, then runs each step of the JSON array:
//   ["see", text]       waits until an element with exactly that text is visible
//   ["gone", text]      waits until no element with that text is visible
//   ["focused", text]   the focused element's text is `text`
//   ["press", key]      presses a key on the focused element
//   ["click", name]     clicks the button of that name; a disarmed (aria-disabled) button is clicked too
//   ["clickFirst", sel] clicks the first element matching a CSS selector
//   ["run", ms]         advances the page's clock by ms, firing its timers
//   ["width", px]       resizes the viewport's width
//   ["visible", sel]    the first element matching a CSS selector is visible
//   ["fill", [sel, text]]     types text into the field matching a CSS selector, replacing its value
//   ["attr", [sel, name, v]]  waits until the first element matching sel has attribute name equal to v
//                             ("value" reads a field's current value, not its attribute)
//   ["style", [sel, prop, v]] waits until the first element matching sel has the computed style prop equal to v
//   ["media", features] emulates media features, e.g. {"reducedMotion":"reduce"}
//   ["mark", name]      writes {"event":"mark","name":name} so the caller can act at this point
// Writes {"event":"done"} and exits 0 after the last step; on any failure writes
// {"event":"fatal","message":M,"step":[...]} and exits 1.

import { emit, kStepDeadlineMs, launchChromium, newReportingPage } from './chromium_launch.mjs';

const [url, size, stepsJson] = process.argv.slice(2);
const [width, height] = size.split('x').map(Number);
let browser = null;
let current = null;

async function run(page, [kind, arg]) {
  const exact = (text) => page.getByText(text, { exact: true }).first();
  switch (kind) {
    case 'see': return exact(arg).waitFor({ state: 'visible', timeout: kStepDeadlineMs });
    case 'gone': return exact(arg).waitFor({ state: 'hidden', timeout: kStepDeadlineMs });
    case 'focused': {
      const text = await page.evaluate(() => document.activeElement?.textContent?.trim() ?? null);
      if (text !== arg) throw new Error(`focus is on ${JSON.stringify(text)}`);
      return;
    }
    case 'press': return page.keyboard.press(arg);
    // Forced: Playwright would wait for an aria-disabled button to arm, and the point is to press it before.
    case 'click': return page.getByRole('button', { name: arg, exact: true }).click({ force: true, timeout: kStepDeadlineMs });
    case 'clickFirst': return page.locator(arg).first().click({ timeout: kStepDeadlineMs });
    case 'run': return page.clock.runFor(arg);
    case 'width': return page.setViewportSize({ width: arg, height });
    case 'visible': {
      if (!(await page.locator(arg).first().isVisible())) throw new Error(`${arg} is not visible`);
      return;
    }
    case 'fill': return page.locator(arg[0]).first().fill(arg[1], { timeout: kStepDeadlineMs });
    case 'attr': {
      // Polled from here, on real time: the page's own clock is paused.
      const [selector, name, value] = arg;
      const until = Date.now() + kStepDeadlineMs;
      let seen = null;
      while (Date.now() < until) {
        const element = page.locator(selector).first();
        seen = name === 'value' ? await element.inputValue({ timeout: kStepDeadlineMs })
                                : await element.getAttribute(name, { timeout: kStepDeadlineMs });
        if (seen === value) return;
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      throw new Error(`${selector} has ${name}=${JSON.stringify(seen)}`);
    }
    case 'style': {
      const [selector, property, value] = arg;
      const until = Date.now() + kStepDeadlineMs;
      let seen = null;
      while (Date.now() < until) {
        seen = await page.locator(selector).first().evaluate(
          (element, name) => getComputedStyle(element)[name], property, { timeout: kStepDeadlineMs });
        if (seen === value) return;
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      throw new Error(`${selector} has ${property}: ${JSON.stringify(seen)}`);
    }
    case 'media': return page.emulateMedia(arg);
    case 'mark': return emit({ event: 'mark', name: arg });
    default: throw new Error(`unknown step ${kind}`);
  }
}

try {
  browser = await launchChromium();
  const page = await newReportingPage(browser, { viewport: { width, height } });
  // Paused from the start: the page's timers fire only when a step runs the clock.
  const start = Date.now();
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 1000);
  await page.goto(url, { timeout: kStepDeadlineMs });
  for (const step of JSON.parse(stepsJson)) {
    current = step;
    await run(page, step);
  }
  emit({ event: 'done' });
  await browser.close();
  process.exit(0);
} catch (error) {
  emit({ event: 'fatal', message: String(error?.message ?? error).split('\n')[0], step: current });
  await browser?.close().catch(() => {});
  process.exit(1);
}
