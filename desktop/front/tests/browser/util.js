// Shared set-up for the browser test files: one server and one browser per file.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { LATE_MS, launchBrowser, openPage, startServer } from './harness.js';

export function browserSuite() {
  const env = {};
  before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    env.server?.stop();
  });
  env.open = async (t, options) => {
    const opened = await openPage(env.browser, env.server, options);
    t.after(() => opened.close());
    return opened;
  };
  return env;
}

// Polls `fn` until it answers something truthy (or stops throwing), for at most `ms`: the
// general minute unless given, for a loaded machine (headless Chromium beside the rest of the
// suite); never a measure of the page.
export async function until(fn, ms = LATE_MS, what = 'condition') {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

export const text = (page, selector) => page.locator(selector).first().innerText();

export async function expectText(page, selector, expected, ms) {
  let seen;
  try {
    await until(async () => {
      seen = await page.locator(selector).first().innerText({ timeout: 200 });
      return expected instanceof RegExp ? expected.test(seen) : seen.trim() === expected;
    }, ms, selector);
  } catch {
    assert.fail(`${selector}: expected ${expected}, saw ${JSON.stringify(seen)}`);
  }
}

export const toasts = (page) => page.locator('[data-testid="toast"]').evaluateAll((els) => els.map((el) => ({
  kind: el.dataset.kind,
  title: el.querySelector('[data-testid="toast-title"]')?.textContent,
  description: el.querySelector('[data-testid="toast-description"]')?.textContent,
})));

export async function expectToast(page, expected) {
  await until(async () => (await toasts(page)).some((t) => Object.entries(expected).every(([k, v]) => t[k] === v)),
    LATE_MS, `toast ${JSON.stringify(expected)}`).catch(async () => assert.fail(`no toast ${JSON.stringify(expected)}; saw ${JSON.stringify(await toasts(page))}`));
}

export const visible = (page, selector) => page.locator(selector).first().isVisible();

// The colour a theme token gives, as the page computes colours.
export const tokenColor = (page, name) => page.evaluate((n) => {
  const probe = document.createElement('span');
  probe.style.color = `var(${n})`;
  document.body.append(probe);
  const c = getComputedStyle(probe).color;
  probe.remove();
  return c;
}, name);
