// What floats over the page (dialogs, menus, tooltips, toasts) lies inside the window and below
// its header, at the smallest window the shell allows and at a roomy one. Each run keeps
// pictures of the panels in both themes and of every dialog under <build>/artifacts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { agentRuns, artifactsDir, exit, LATE_MS, Refusal } from './harness.js';
import { browserSuite, until } from './util.js';

const env = browserSuite();

const range = (start, stop) => ({ start, stop });
const processes = Array.from({ length: 14 }, (_, i) => ({
  id: `p${i}`, name: `projection wall ${i + 1}`, exe_path: `/opt/show/bin/projection-wall-${i + 1}`, launch_mode: 'always',
}));
// Three blocks of two ranges make the schedule editor taller than the smallest window.
processes[0] = {
  ...processes[0],
  launch_mode: 'scheduled',
  schedules: [
    { days: ['mon', 'tue', 'wed', 'thu', 'fri'], ranges: [range('09:00', '12:00'), range('13:00', '18:00')], name: 'weekdays' },
    { days: ['sat', 'sun'], ranges: [range('10:00', '14:00'), range('22:00', '02:00')], name: 'weekend' },
    { days: ['fri'], ranges: [range('18:00', '23:30'), range('06:00', '07:00')] },
  ],
};

const documents = {
  'config/config.json': { firebase: { enabled: true, site_id: 'site-1' }, processes },
  'tmp/app_states.json': { 41: { id: 'p0', status: 'RUNNING', timestamp: Math.floor(Date.now() / 1000) - 3600 } },
};
const files = { '/tmp/run.bat': 'file', '/tmp': 'dir' };
const handlers = {
  open_external_url: () => new Refusal('no handler for https links on this machine'),
  // The join dialog's run waits for a phrase; the countdown's cancel ends at once.
  agent_cli_start: agentRuns((mode) => (mode === 'dismiss-reboot' ? [exit(0)] : [])),
  'shell:window.is_maximized': () => false,
  'shell:fs.exists': ({ path }) => path in files,
  'shell:fs.stat': ({ path }) => (path in files ? { isDirectory: files[path] === 'dir', isFile: files[path] === 'file', size: 1 } : new Refusal('no such file')),
  'shell:fs.read_dir': () => [],
  'shell:path.resolve_directory': () => new Refusal('no local data directory'),
};

// Finite animations (a dialog's zoom and fade) end before boxes are measured.
const settle = (page) => page.evaluate(() => Promise.all(document.getAnimations()
  .filter((a) => Number.isFinite(a.effect?.getComputedTiming().endTime))
  .map((a) => a.finished.catch(() => {}))));

// Every box matching `selector` lies inside the window, below the header and, for `above`,
// above that element's top edge.
async function expectPlaced(page, selector, what, above) {
  await settle(page);
  const seen = await page.evaluate(([sel, aboveSel]) => {
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, height: r.height };
    };
    return {
      boxes: [...document.querySelectorAll(sel)].map(box),
      header: document.querySelector('[data-titlebar]').getBoundingClientRect().bottom,
      floor: aboveSel ? document.querySelector(aboveSel).getBoundingClientRect().top : innerHeight,
      width: innerWidth,
      height: innerHeight,
    };
  }, [selector, above]);
  assert.ok(seen.boxes.length > 0, `${what}: nothing matches ${selector}`);
  const e = 0.5;
  for (const b of seen.boxes) {
    const where = `${what} at ${JSON.stringify(b)} in a ${seen.width}x${seen.height} window below a header ending at ${seen.header}`;
    assert.ok(b.left >= -e && b.right <= seen.width + e, `${where}: off the side`);
    assert.ok(b.top >= seen.header - e, `${where}: under the header`);
    assert.ok(b.bottom <= Math.min(seen.floor, seen.height) + e, `${where}: below ${above || 'the window'}`);
  }
  return seen.boxes;
}

async function shot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  await settle(page);
  await page.screenshot({ path: join(artifactsDir, `front-${name}.png`) });
}

async function setTheme(page, desk, theme) {
  await desk.emit('appearance-resolved', theme);
  await until(() => page.evaluate((th) => document.documentElement.classList.contains(th), theme));
}

// Opens a dialog, checks it and its close button, keeps a picture and closes it with Escape.
async function checkDialog(page, tag, testId, open, close = (p) => p.keyboard.press('Escape')) {
  await open();
  const dialog = `[data-testid="${testId}"]`;
  await page.waitForSelector(dialog);
  await expectPlaced(page, dialog, testId);
  if (await page.locator(`${dialog} > .dialog-close`).count()) await expectPlaced(page, `${dialog} > .dialog-close`, `${testId}'s close button`);
  await shot(page, `${tag}-${testId}`);
  await close(page);
  await page.waitForSelector(dialog, { state: 'detached' });
}

// The pointer rests on the footer's empty middle, where nothing shows a tooltip.
async function restPointer(page) {
  const { width, height } = page.viewportSize();
  await page.mouse.move(width / 2, height - 8);
  await page.waitForSelector('[role="tooltip"]', { state: 'detached' });
}

async function hoverTooltip(page, selector, what, picture) {
  await page.hover(selector);
  await page.waitForSelector('[role="tooltip"]');
  const [box] = await expectPlaced(page, '[role="tooltip"]', what);
  // A short tip reads on one or two lines, not as a narrow column.
  assert.ok(box.height < 48, `${what}: ${box.height} px high`);
  if (picture) await shot(page, picture);
  await restPointer(page);
}

async function tour(t, platform, viewport, theme) {
  const tag = `${platform}-${viewport.width}x${viewport.height}`;
  const { page, desk } = await env.open(t, { platform, viewport, documents, handlers });
  await page.click('[data-process-id="p0"]');
  await page.waitForSelector('[data-testid="detail-started"]');
  await restPointer(page);
  for (const th of ['light', 'dark']) {
    await setTheme(page, desk, th);
    await shot(page, `${tag}-main-${th}`);
  }
  await setTheme(page, desk, theme);

  await hoverTooltip(page, 'button:has-text("kill process")', 'the kill button\'s tooltip', `${tag}-kill-tooltip`);
  await hoverTooltip(page, 'button[aria-label="add process"]', 'the add button\'s tooltip');
  await hoverTooltip(page, '[data-process-id="p1"]', 'a row\'s tooltip');

  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-appearance"]');
  await page.waitForSelector('[role="menu"] [role="menu"]');
  await expectPlaced(page, '[role="menu"]', 'the menu and its submenu');
  await shot(page, `${tag}-menu`);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await page.waitForSelector('[role="menu"]', { state: 'detached' });

  // The lowest whole row, pressed near its bottom: the actions menu opens from the window's lower edge.
  const low = await page.evaluate(() => {
    const limit = document.querySelector('.process-rows').getBoundingClientRect().bottom;
    const rows = [...document.querySelectorAll('[data-testid="process-row"]')].filter((r) => r.getBoundingClientRect().bottom <= limit);
    const r = rows[rows.length - 1].getBoundingClientRect();
    return { x: r.left + r.width - 8, y: r.bottom - 2 };
  });
  await page.mouse.click(low.x, low.y, { button: 'right' });
  await page.waitForSelector('[role="menu"]');
  await expectPlaced(page, '[role="menu"]', 'a row\'s actions menu');
  await shot(page, `${tag}-row-menu`);
  await page.keyboard.press('Escape');
  await page.waitForSelector('[role="menu"]', { state: 'detached' });
  await page.click('[data-process-id="p0"]');

  const menu = (item) => async () => {
    await page.click('[data-testid="app-menu-trigger"]');
    await page.click(`[data-testid="${item}"]`);
  };
  await checkDialog(page, tag, 'report-issue-dialog', menu('menu-report-issue'));
  await checkDialog(page, tag, 'leave-site-dialog', menu('menu-leave-site'));
  await checkDialog(page, tag, 'join-site-dialog', () => desk.emit('vellmar://second-instance', { argv: ['/app', '--pair'], cwd: '/' }));
  await checkDialog(page, tag, 'schedule-editor', () => page.click('[data-testid="edit-schedule"]'));
  await checkDialog(page, tag, 'confirm-dialog', () => page.click('button:has-text("kill process")'));
  await checkDialog(page, tag, 'drop-confirm', () => desk.emit('shell:drag-drop', { type: 'drop', paths: ['/tmp/run.bat'], position: { x: 1, y: 1 } }));
  await checkDialog(page, tag, 'restart-countdown', () => desk.emit('vellmar://second-instance', { argv: ['/app', '--restart-prompt'], cwd: '/' }),
    (p) => p.click('[data-testid="restart-countdown"] button:has-text("cancel")'));

  // Three failures at once: the toasts stand above the footer, whose right end shows the version.
  for (let i = 0; i < 3; i += 1) await menu('menu-docs')();
  await until(async () => (await page.locator('[data-testid="toast"]').count()) === 3, LATE_MS, 'three toasts');
  await expectPlaced(page, '[data-testid="toast"]', 'a toast', '.footer');
  await shot(page, `${tag}-toasts`);
}

for (const [platform, viewport, theme] of [
  ['linux', { width: 780, height: 540 }, 'dark'],
  ['linux', { width: 1280, height: 800 }, 'light'],
  ['macos', { width: 780, height: 540 }, 'light'],
]) {
  test(`on ${platform} at ${viewport.width}x${viewport.height} nothing floats off-screen or under the header`, async (t) => {
    await tour(t, platform, viewport, theme);
  });
}

test('a tooltip with a huge text stays inside the window', async (t) => {
  const long = `/Volumes/show/${'very-long-folder-name/'.repeat(300)}wall.app`;
  const { page } = await env.open(t, {
    platform: 'linux',
    viewport: { width: 780, height: 540 },
    documents: { 'config/config.json': { processes: [{ id: 'a', name: 'wall', exe_path: long }] } },
  });
  await page.click('[data-process-id="a"]');
  await page.waitForSelector('[data-testid="path-overlay"]');
  await page.hover('[data-testid="path-overlay"]', { force: true });
  await page.waitForSelector('[role="tooltip"]');
  await expectPlaced(page, '[role="tooltip"]', 'the whole path\'s tooltip');
  await shot(page, 'long-path-tooltip');
});

test('the issue dialog\'s category select and checkbox are drawn by the theme, not the platform', async (t) => {
  const { page } = await env.open(t);
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-report-issue"]');
  const look = (selector) => page.locator(selector).evaluate((el) => {
    const s = getComputedStyle(el);
    return { appearance: s.appearance, color: s.color, background: s.backgroundColor, image: s.backgroundImage !== 'none' };
  });
  const token = (name) => page.evaluate((n) => {
    const probe = document.createElement('span');
    probe.style.color = `var(${n})`;
    document.body.append(probe);
    const c = getComputedStyle(probe).color;
    probe.remove();
    return c;
  }, name);
  const select = await look('[data-testid="report-category"]');
  assert.deepEqual([select.appearance, select.color, select.image], ['none', await token('--foreground'), true]);
  const checkbox = await look('[data-testid="report-attach-logs"]');
  assert.deepEqual([checkbox.appearance, checkbox.background], ['none', await token('--checkbox')]);
  await page.check('[data-testid="report-attach-logs"]');
  assert.equal((await look('[data-testid="report-attach-logs"]')).background, await token('--accent-cyan'));
  await shot(page, 'report-checked-dark');
});
