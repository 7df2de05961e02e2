// Shared set-up for the browser test files: one server and one browser per file, and the
// limit each test runs under.
import { after, before, test as nodeTest } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { artifactsDir, LATE_MS, launchBrowser, openPage, Refusal, startServer } from './harness.js';

// How long one test (with its subtests) or one set-up may take before it fails by its own
// name: far above what the slowest takes on a loaded machine (each of its waits gives up
// after LATE_MS), far below the suite's own limit, so that a hang is named where it happens
// rather than ending the whole suite unnamed.
export const TEST_LIMIT_MS = 5 * 60_000;

// node's `test`, under TEST_LIMIT_MS unless the test asks for its own; every browser test
// file takes `test` from here.
export function test(name, options, fn) {
  if (typeof options === 'function') return nodeTest(name, { timeout: TEST_LIMIT_MS }, options);
  return nodeTest(name, { timeout: TEST_LIMIT_MS, ...options }, fn);
}

export function browserSuite() {
  const env = {};
  before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
  }, { timeout: TEST_LIMIT_MS });
  after(async () => {
    await env.browser?.close();
    env.server?.stop();
  }, { timeout: TEST_LIMIT_MS });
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

// Waits until the page has done what the last events set off: every command it asked of the
// desktop is answered, and the renders and effects those answers bring have run (a task after
// the next frame), round after round until one asks nothing new. A check that something did
// not come waits for what would have brought it, not for a time.
export async function settled(page, desk) {
  for (;;) {
    await until(() => desk.pending === 0, LATE_MS, "the desktop's answers");
    const asked = desk.calls.length;
    await page.evaluate(() => new Promise((r) => { requestAnimationFrame(() => setTimeout(r, 0)); }));
    if (desk.pending === 0 && desk.calls.length === asked) return;
  }
}

// config.json's site changed as the service changes it (a pairing, a leave), and read again by
// the page: a --pair afterwards asks for a pairing only where the machine is in no site.
export async function setPaired(page, desk, paired) {
  const path = 'config/config.json';
  desk.documents[path] = { ...desk.documents[path], firebase: paired ? { enabled: true, site_id: 'site-1' } : { enabled: false } };
  const reads = () => desk.callsOf('read_vellmar_json').filter((a) => a.path === path).length;
  const before = reads();
  await desk.emit('vellmar://file-changed', { file: 'config', path: `/var/lib/vellmar/${path}`, at: 1 });
  // The page reads a changed document once the changes have stopped for a moment.
  if (desk.clock) await page.clock.runFor(100);
  await until(() => reads() > before && desk.pending === 0, LATE_MS, 'config.json read again');
  await page.evaluate(() => new Promise((r) => { queueMicrotask(r); }));
}

// Finite animations (a dialog's zoom and fade) end before boxes are measured.
export const settle = (page) => page.evaluate(() => Promise.all(document.getAnimations()
  .filter((a) => Number.isFinite(a.effect?.getComputedTiming().endTime))
  .map((a) => a.finished.catch(() => {}))));

// A picture of the page once its finite animations ended, as <artifacts>/front-<name>.png.
export async function settledShot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  await settle(page);
  await page.screenshot({ path: join(artifactsDir, `front-${name}.png`) });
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

// The notices shown, and (`waiting`) those that wait for room beside an open dialog.
export const toasts = (page, { waiting = false } = {}) => page.locator(waiting ? '[data-testid="toast"], [data-testid="toast-waiting"]' : '[data-testid="toast"]').evaluateAll((els) => els.map((el) => ({
  kind: el.dataset.kind,
  title: el.querySelector('[data-testid="toast-title"]')?.textContent,
  description: el.querySelector('[data-testid="toast-description"]')?.textContent,
})));

// `waiting`: a notice waiting for room beside an open dialog counts as well.
export async function expectToast(page, expected, { waiting = false } = {}) {
  await until(async () => (await toasts(page, { waiting })).some((t) => Object.entries(expected).every(([k, v]) => t[k] === v)),
    LATE_MS, `toast ${JSON.stringify(expected)}`).catch(async () => assert.fail(`no toast ${JSON.stringify(expected)}; saw ${JSON.stringify(await toasts(page, { waiting }))}`));
}

// Why a menu entry is unavailable: its tip, shown as the pointer rests on it (`clock`: the
// page's time moves only when the test moves it).
export async function menuTip(page, testId, { clock = false } = {}) {
  await page.hover(`[data-testid="${testId}"]`, { force: true });
  if (clock) await page.clock.runFor(500);
  return (await page.waitForSelector('[role="tooltip"]')).innerText();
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

// The shell's file-system answers for a page that looks at `files` (path -> 'file' | 'dir')
// and nothing else: what a dropped or chosen path is, and no local data folder.
export const fakeFiles = (files) => ({
  'shell:fs.exists': ({ path }) => path in files,
  'shell:fs.stat': ({ path }) => (path in files ? { isDirectory: files[path] === 'dir', isFile: files[path] === 'file', size: 1 } : new Refusal('no such file')),
  'shell:fs.read_dir': () => [],
  'shell:path.resolve_directory': () => new Refusal('no local data directory'),
});
