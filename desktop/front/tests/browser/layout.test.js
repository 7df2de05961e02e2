// What floats over the page (dialogs, menus, tooltips, toasts) lies inside the window and below
// its header, at the smallest window the shell allows and at a roomy one. Each run keeps
// pictures of the panels in both themes and of every dialog under <build>/artifacts.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { agentRuns, artifactsDir, exit, LATE_MS, Refusal } from './harness.js';
import { browserSuite, test, fakeFiles, setPaired, tokenColor, until } from './util.js';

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
  ...fakeFiles(files),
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
  await page.waitForSelector('[role="menu"].submenu');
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
  // A pairing is asked for only on a machine in no site.
  await setPaired(page, desk, false);
  await checkDialog(page, tag, 'join-site-dialog', () => desk.emit('vellmar://second-instance', { argv: ['/app', '--pair'], cwd: '/' }));
  await checkDialog(page, tag, 'schedule-editor', () => page.click('[data-testid="edit-schedule"]'));
  await checkDialog(page, tag, 'confirm-dialog', () => page.click('button:has-text("kill process")'));
  await checkDialog(page, tag, 'drop-confirm', () => desk.emit('shell:drag-drop', { type: 'drop', paths: ['/tmp/run.bat'], position: { x: 1, y: 1 } }));
  await checkDialog(page, tag, 'restart-countdown', () => desk.emit('vellmar://second-instance', { argv: ['/app', '--restart-prompt'], cwd: '/' }),
    (p) => p.click('[data-testid="restart-countdown"] button:has-text("cancel")'));

  // Three failures at once: the toasts stand above the footer, whose right end shows the version
  // (those the room clear of the page's controls cannot hold wait, counted).
  for (let i = 0; i < 3; i += 1) await menu('menu-docs')();
  await until(async () => (await page.locator('[data-testid="toast"], [data-testid="toast-waiting"]').count()) === 3, LATE_MS, 'three toasts');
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
  const token = (name) => tokenColor(page, name);
  const select = await look('[data-testid="report-category"]');
  assert.deepEqual([select.appearance, select.color, select.image], ['none', await token('--foreground'), true]);
  const checkbox = await look('[data-testid="report-attach-logs"]');
  assert.deepEqual([checkbox.appearance, checkbox.background], ['none', await token('--checkbox')]);
  await page.check('[data-testid="report-attach-logs"]');
  assert.equal((await look('[data-testid="report-attach-logs"]')).background, await token('--accent-cyan'));
  await shot(page, 'report-checked-dark');
});

// What an unavailable control looks like, in a form that compares: its fill, text and border.
const looks = (page, selector) => page.locator(selector).first().evaluate((el) => {
  const cs = getComputedStyle(el);
  return { background: cs.backgroundColor, color: cs.color, border: cs.borderColor, opacity: cs.opacity };
});

for (const theme of ['dark', 'light']) {
  test(`in the ${theme} theme an unavailable kill looks as unavailable as restart beside it, not red`, async (t) => {
    const { page } = await env.open(t, {
      platform: 'linux',
      handlers: { resolved_appearance: () => theme },
      documents: {
        'config/config.json': { processes: [
          { id: 'up', name: 'up', exe_path: '/usr/bin/up' }, { id: 'down', name: 'down', exe_path: '/usr/bin/down' }] },
        'tmp/app_states.json': { 7: { id: 'up', status: 'RUNNING', timestamp: 1 }, 8: { id: 'down', status: 'STOPPED', timestamp: 1 } },
      },
    });
    const kill = 'button:has-text("kill process")';
    const restart = 'button:has-text("restart process")';
    await page.click('[data-process-id="up"]');
    await until(async () => !(await page.locator(kill).isDisabled()), LATE_MS, 'kill offered');
    await page.mouse.move(0, 0);
    const liveKill = await looks(page, kill);
    await page.click('[data-process-id="down"]');
    await until(() => page.locator(kill).isDisabled(), LATE_MS, 'kill unavailable');
    await page.mouse.move(0, 0);
    const [deadKill, deadRestart] = [await looks(page, kill), await looks(page, restart)];
    assert.deepEqual(deadKill, deadRestart);
    assert.notEqual(liveKill.background, deadKill.background);
    await shot(page, `kill-unavailable-${theme}`);
    // The same in the list's menu: an unavailable kill is drawn as restart is.
    await page.click('[data-process-id="down"]', { button: 'right' });
    const item = (label) => `[role="menuitem"]:has-text("${label}")`;
    assert.deepEqual(await looks(page, item('kill process')), await looks(page, item('restart process')));
    await page.keyboard.press('Escape');
  });
}

// Text of the page (not of the overlay) that shows within the drop pill's box.
const textUnderPill = (page) => page.evaluate(() => {
  const overlay = document.querySelector('[data-testid="drop-overlay"]');
  const pill = overlay.querySelector('.drop-pill').getBoundingClientRect();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  const seen = [];
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.textContent.trim() || overlay.contains(n)) continue;
    if (!n.parentElement.checkVisibility({ visibilityProperty: true, opacityProperty: true })) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    if ([...range.getClientRects()].some((r) => r.right > pill.left && r.left < pill.right && r.bottom > pill.top && r.top < pill.bottom)) {
      seen.push(n.textContent.trim());
    }
  }
  return seen;
});

test('while a file is dragged over the window no text of the page stands out from behind the pill', async (t) => {
  const unwritable = 'vellmar cannot write to its data folder /var/lib/vellmar: permission denied.';
  let problem = null;
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    documents: { 'config/config.json': { processes: [] } },
    handlers: { data_root_problem: () => problem },
  });
  for (const [tag, viewport, blocked] of [
    ['1060x640', { width: 1060, height: 640 }, null], ['780x540', { width: 780, height: 540 }, null],
    ['blocked-780x540', { width: 780, height: 540 }, unwritable],
  ]) {
    await page.setViewportSize(viewport);
    problem = blocked;
    await desk.emit('vellmar://data-root-changed', { problem: blocked });
    await until(async () => (await page.locator('[data-testid="data-root-problem"]').count()) === (blocked ? 1 : 0), LATE_MS, 'the notice');
    await page.waitForSelector('[data-testid="detail-placeholder"]:has-text("a process shows its details here")');
    await desk.emit('shell:drag-drop', { type: 'enter', paths: ['/srv/show/run.py'], position: { x: 1, y: 1 } });
    await page.waitForSelector('[data-testid="drop-overlay"]');
    assert.deepEqual(await textUnderPill(page), [], tag);
    await shot(page, `drop-overlay-${tag}`);
    await desk.emit('shell:drag-drop', { type: 'leave', paths: [], position: { x: 1, y: 1 } });
    await page.waitForSelector('[data-testid="drop-overlay"]', { state: 'detached' });
    assert.equal(await page.locator('[data-testid="detail-placeholder"]').isVisible(), true, `${tag}: the sentence back`);
  }
});

// Where a field holds nothing, its placeholder is read whole: at the smallest window, on each
// platform (the program field's words differ).
test('at the smallest window the path fields show their placeholders whole', async (t) => {
  const expected = {
    linux: ['/usr/bin/your-program', 'a file to open, or command line arguments', 'the working directory for your process'],
    macos: ['/Applications/YourApp.app', 'a file to open, or command line arguments', 'the working directory for your process'],
    windows: ['the full path to your executable', 'a file to open, or command line arguments', 'the working directory for your process'],
  };
  for (const platform of ['linux', 'macos', 'windows']) {
    const { page, close } = await env.open(t, {
      platform, viewport: { width: 780, height: 540 }, documents: { 'config/config.json': { processes: [{ id: 'a', name: 'render' }] } },
    });
    await page.click('[data-process-id="a"]');
    await page.waitForSelector('#detail-cwd');
    const fields = await page.evaluate(() => ['#detail-exe_path', '#detail-file_path', '#detail-cwd'].map((sel) => {
      const el = document.querySelector(sel);
      const cs = getComputedStyle(el);
      const ctx = document.createElement('canvas').getContext('2d');
      ctx.font = getComputedStyle(el, '::placeholder').font;
      return {
        text: el.placeholder,
        room: el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight),
        width: ctx.measureText(el.placeholder).width,
      };
    }));
    assert.deepEqual(fields.map((f) => f.text), expected[platform], platform);
    for (const f of fields) assert.ok(f.width <= f.room, `${platform}: "${f.text}" needs ${f.width} px, the field has ${f.room}`);
    if (platform === 'linux') await shot(page, 'path-placeholders-780x540');
    await close();
  }
});

// ---- notices and what is in use -------------------------------------------------------------

// The points of the element's box (its centre and its corners, a pixel inside) where the
// window shows something other than what `owner` holds: what a press there would reach
// instead. `owner`: the closest box around the element that counts as it (`self` for the
// element itself).
const coveredAt = (page, selector, owner = 'self') => page.locator(selector).first().evaluate((el, own) => {
  const scope = own === 'self' ? el : el.closest(own);
  const r = el.getBoundingClientRect();
  const points = [[r.left + r.width / 2, r.top + r.height / 2], [r.left + 1, r.top + 1], [r.right - 1, r.top + 1],
    [r.left + 1, r.bottom - 1], [r.right - 1, r.bottom - 1]];
  return points.map(([x, y]) => {
    const hit = document.elementFromPoint(x, y);
    return hit && scope.contains(hit) ? null : `(${Math.round(x)}, ${Math.round(y)}) shows ${hit ? hit.outerHTML.slice(0, 60) : 'nothing'}`;
  }).filter(Boolean);
}, owner);

// Three failures from the menu, which stay (the page's clock stands still).
async function threeToasts(page) {
  for (let i = 0; i < 3; i += 1) {
    await page.click('[data-testid="app-menu-trigger"]');
    await page.click('[data-testid="menu-docs"]');
  }
  await until(async () => (await page.locator('[data-testid="toast"]').count()) === 3, LATE_MS, 'three toasts');
}

test('at 780x540 an open menu and its submenu stand above three toasts, every entry whole', async (t) => {
  // Failures long enough that the toasts reach up to where the submenu opens.
  const long = 'no handler for https links on this machine: none of the programs that open links is installed here';
  const { page } = await env.open(t, {
    platform: 'linux', viewport: { width: 780, height: 540 }, clock: true, documents, handlers: { ...handlers, open_external_url: () => new Refusal(long) },
  });
  await threeToasts(page);
  await page.click('[data-testid="app-menu-trigger"]');
  await page.waitForSelector('[data-testid="menu-leave-site"]');
  const under = [];
  const look = async () => {
    for (const id of await page.locator('[role="menu"] [data-menu-item]').evaluateAll((els) => els.map((e) => e.dataset.testid))) {
      const item = `[data-testid="${id}"]`;
      await page.locator(item).evaluate((el) => el.scrollIntoView({ block: 'nearest' }));
      for (const h of await coveredAt(page, item, '[role="menu"]')) under.push(`${id}: ${h}`);
    }
  };
  // A toast lies where the menu is: else no entry could be covered, whatever stands above.
  const toastsUnderMenus = () => page.evaluate(() => {
    const meets = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    const toasts = [...document.querySelectorAll('[data-testid="toast"]')].map((e) => e.getBoundingClientRect());
    return [...document.querySelectorAll('[role="menu"]')].map((m) => toasts.filter((r) => meets(r, m.getBoundingClientRect())).length);
  });
  assert.ok((await toastsUnderMenus())[0] > 0, 'no toast lies under the menu: the test shows nothing');
  await look();
  await shot(page, 'menu-over-toasts-780x540');
  await page.hover('[data-testid="menu-appearance"]');
  await page.waitForSelector('[data-testid="menu-appearance-light"]');
  const withSubmenu = await toastsUnderMenus();
  await shot(page, 'submenu-over-toasts-780x540');
  assert.ok(withSubmenu.length === 2 && withSubmenu.every((n) => n > 0), `toasts under the menu and its submenu: ${withSubmenu.join(', ')}`);
  await look();
  assert.deepEqual(under, []);
  assert.equal(await page.locator('[data-testid="toast"]').count(), 3, 'the toasts went: the test shows nothing');
});

test('a toast over a row of the list is closed by its button or by Escape, and the row is then pressed', async (t) => {
  const { page } = await env.open(t, { platform: 'linux', viewport: { width: 780, height: 540 }, clock: true, documents, handlers });
  await page.click('[data-process-id="p0"]');
  await page.waitForSelector('[data-testid="edit-schedule"]');
  await threeToasts(page);
  await settle(page);
  // A row of the list that a toast stands over: with the list full and the pane's controls
  // close together, the window leaves the toasts no room but over the list's rows.
  const covered = await page.evaluate(() => {
    const el = [...document.querySelectorAll('.process-row')].find((c) => {
      const r = c.getBoundingClientRect();
      return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest('[data-testid="toast"]');
    });
    el?.setAttribute('data-covered', '');
    return el ? el.getAttribute('aria-label') || el.id || el.textContent : null;
  });
  assert.ok(covered, 'no toast stands over a control: the test shows nothing');
  // The toast, if any, that a press at the control's centre would reach.
  const over = () => page.locator('[data-covered]').evaluate((el) => {
    const r = el.getBoundingClientRect();
    const toast = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest('[data-testid="toast"]');
    return toast ? [...document.querySelectorAll('[data-testid="toast"]')].indexOf(toast) : -1;
  });
  assert.notEqual(await over(), -1, `no toast stands over ${covered}: the test shows nothing`);
  await shot(page, 'toast-over-control-780x540');
  const field = page.locator('#detail-name');
  // By its button: the focus stays where it was.
  await field.focus();
  await page.locator('[data-testid="toast"]').nth(await over()).locator('[data-testid="toast-close"]').click();
  assert.equal(await page.locator('[data-testid="toast"]').count(), 2);
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'detail-name');
  // By Escape, with the focus in it: only that toast goes.
  const next = await over();
  const target = page.locator('[data-testid="toast"]').nth(next === -1 ? 0 : next);
  const title = await target.locator('[data-testid="toast-title"]').textContent();
  await target.locator('[data-testid="toast-close"]').focus();
  await page.keyboard.press('Escape');
  await until(async () => (await page.locator('[data-testid="toast"]').count()) === 1, LATE_MS, 'the toast to go');
  assert.ok(title.length > 0);
  if ((await over()) !== -1) await page.locator('[data-testid="toast"] [data-testid="toast-close"]').click();
  assert.equal(await over(), -1);
  // Heard by the control itself (a press on its icon too), whatever the press then opens or
  // moves: a dialog some other control opened is no proof.
  await page.locator('[data-covered]').evaluate((el) => {
    window.coveredPressed = 0;
    el.addEventListener('click', () => { window.coveredPressed += 1; }, { capture: true });
  });
  const box = await page.locator('[data-covered]').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  assert.equal(await page.evaluate(() => window.coveredPressed), 1, `the press did not reach ${covered}`);
  await shot(page, 'toast-closed-control-pressed-780x540');
});

test("a submenu that opens to its menu's left says so with its chevron", async (t) => {
  const { page } = await env.open(t, { platform: 'linux', viewport: { width: 780, height: 540 }, documents, handlers });
  await page.click('[data-testid="app-menu-trigger"]');
  // Which way the chevron's tip points: its middle vertex against the ends of its stroke.
  const points = () => page.locator('[data-testid="menu-appearance"] svg.menu-chevron').evaluate((svg) => {
    const path = svg.querySelector('path');
    const m = svg.getScreenCTM();
    const at = (l) => new DOMPoint(path.getPointAtLength(l).x, path.getPointAtLength(l).y).matrixTransform(m).x;
    const length = path.getTotalLength();
    return at(length / 2) < at(0) ? 'left' : 'right';
  });
  await page.hover('[data-testid="menu-appearance"]');
  await page.waitForSelector('[role="menu"].submenu');
  const opens = await page.evaluate(() => {
    const entry = document.querySelector('[data-testid="menu-appearance"]').getBoundingClientRect();
    const sub = document.querySelector('[role="menu"].submenu').getBoundingClientRect();
    return sub.right <= entry.left + 1 ? 'left' : sub.left >= entry.right - 1 ? 'right' : 'over';
  });
  assert.equal(opens, 'left');
  assert.equal(await points(), opens);
  await shot(page, 'submenu-chevron-left-780x540');
});

// The launch mode's control, its schedule pencil and the summary beside them stay inside the
// detail pane at the smallest window, whatever the list's width: nothing is reached only by
// scrolling the pane sideways.
for (const list of [288, 400]) {
  test(`at 780x540 with the list ${list} px wide the launch-mode row stays inside the detail pane`, async (t) => {
    const { page } = await env.open(t, {
      platform: 'linux', viewport: { width: 780, height: 540 }, documents, handlers: { ...handlers, sidebar_width: () => list },
    });
    await page.click('[data-process-id="p0"]');
    await page.waitForSelector('[data-testid="edit-schedule"]');
    const out = await page.evaluate(() => {
      const pane = document.querySelector('.detail-body');
      const p = pane.getBoundingClientRect();
      const found = [];
      if (pane.scrollWidth > pane.clientWidth) found.push(`the pane scrolls sideways by ${pane.scrollWidth - pane.clientWidth} px`);
      for (const el of document.querySelectorAll('.launch-mode-row, .launch-mode-row > *, [data-testid="edit-schedule"]')) {
        const r = el.getBoundingClientRect();
        if (r.right > p.right - 1 || r.left < p.left) found.push(`${el.className || el.tagName} from ${Math.round(r.left)} to ${Math.round(r.right)}, the pane from ${Math.round(p.left)} to ${Math.round(p.right)}`);
      }
      for (const s of document.querySelectorAll('.segment')) if (s.scrollWidth > s.clientWidth) found.push(`"${s.textContent}" is cut`);
      return found;
    });
    await shot(page, `launch-mode-row-list-${list}-780x540`);
    assert.deepEqual(out, []);
  });
}

// The detail header's status, its start time and the restart and kill buttons keep their words
// whole, inside the pane and apart from each other, at both window sizes and whatever the
// list's width.
for (const viewport of [{ width: 780, height: 540 }, { width: 1060, height: 640 }]) {
  test(`at ${viewport.width}x${viewport.height} the detail header's status and actions fit the pane at every list width`, async (t) => {
    let list = 200;
    const { page } = await env.open(t, {
      platform: 'linux', viewport, documents, handlers: { ...handlers, sidebar_width: () => list },
    });
    const found = [];
    for (list of [200, 288, 340, 380, 400]) {
      await page.evaluate(() => window.location.reload());
      await page.waitForSelector('[data-process-id="p0"]');
      await until(() => page.evaluate((w) => document.querySelector('.sidebar-col')?.getBoundingClientRect().width === w, list), LATE_MS, `the list at ${list} px`);
      await page.click('[data-process-id="p0"]');
      await page.waitForSelector('[data-testid="detail-started"]');
      await page.mouse.move(0, viewport.height / 2);
      const out = await page.evaluate(() => {
        const header = document.querySelector('[data-testid="detail-header"]');
        const cs = getComputedStyle(header);
        const h = header.getBoundingClientRect();
        const room = { left: h.left + parseFloat(cs.paddingLeft), right: h.right - parseFloat(cs.paddingRight) };
        const parts = [
          ['the status', document.querySelector('[data-testid="detail-status"]')],
          ['the start time', document.querySelector('[data-testid="detail-started"]')],
          ...[...header.querySelectorAll('.detail-status-row button')].map((b) => [`"${b.textContent}"`, b]),
        ];
        const seen = [];
        const boxes = parts.map(([name, el]) => {
          const r = el.getBoundingClientRect();
          if (r.left < room.left - 0.5 || r.right > room.right + 0.5) seen.push(`${name} spans ${Math.round(r.left)}..${Math.round(r.right)}, the header's room ${Math.round(room.left)}..${Math.round(room.right)}`);
          // Its words as drawn, inside its own box.
          const words = document.createRange();
          words.selectNodeContents(el);
          const w = words.getBoundingClientRect();
          if (w.left < r.left - 0.5 || w.right > r.right + 0.5) seen.push(`${name}'s words span ${Math.round(w.left)}..${Math.round(w.right)} in its box ${Math.round(r.left)}..${Math.round(r.right)}`);
          return [name, r];
        });
        for (let i = 0; i < boxes.length; i += 1) {
          for (let k = i + 1; k < boxes.length; k += 1) {
            const [a, ra] = boxes[i];
            const [b, rb] = boxes[k];
            const level = ra.top < rb.bottom && rb.top < ra.bottom;
            const apart = Math.max(rb.left - ra.right, ra.left - rb.right);
            if (level && apart < 6) seen.push(`${a} and ${b} are ${Math.round(apart)} px apart`);
          }
        }
        return { seen, pane: Math.round(h.width) };
      });
      for (const s of out.seen) found.push(`list ${list} px (pane ${out.pane} px): ${s}`);
      await shot(page, `detail-header-list-${list}-${viewport.width}x${viewport.height}`);
    }
    assert.deepEqual(found, []);
  });
}

// Notices of things added stand where none of the page's controls lies when the window leaves
// such room (a short list leaves room over its column): a press aimed at the launch mode's
// pencil reaches it. Where the window leaves none (a full list and a full pane), a press that
// lands on a notice and does nothing there lets it go its time, the pointer resting on it.
for (const viewport of [{ width: 780, height: 540 }, { width: 1060, height: 640 }]) {
  test(`at ${viewport.width}x${viewport.height} notices stand clear of the page's controls where there is room`, async (t) => {
    const { page, desk } = await env.open(t, {
      platform: 'linux', viewport, clock: true, handlers,
      documents: { ...documents, 'config/config.json': { firebase: { enabled: true, site_id: 'site-1' }, processes: [{ ...processes[0], name: 'render' }] } },
    });
    await page.click('[data-process-id="p0"]');
    await page.waitForSelector('[data-testid="edit-schedule"]');
    await page.mouse.move(0, viewport.height / 2);
    for (const name of ['one', 'two', 'three']) {
      await desk.emit('vellmar://tray-failure', { title: `${name} was added`, description: 'its launch mode is off — nothing will start it until you change that' });
    }
    await page.clock.runFor(300);
    await settle(page);
    const hidden = await page.evaluate(() => {
      const found = [];
      for (const el of document.querySelectorAll('.process-list button, .detail-header button, .detail-header input, .detail-body button, .detail-body input, [data-testid="sidebar-divider"]')) {
        const r = el.getBoundingClientRect();
        if (!r.width || r.bottom > document.querySelector('.footer').getBoundingClientRect().top) continue;
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (hit?.closest('[data-testid="toast"]')) found.push(el.getAttribute('aria-label') || el.id || el.textContent.trim().slice(0, 30));
      }
      return found;
    });
    await shot(page, `notices-clear-of-controls-${viewport.width}x${viewport.height}`);
    assert.deepEqual(hidden, [], 'notices stand over controls');
    assert.ok((await page.locator('[data-testid="toast"]').count()) >= 1, 'no notice in sight');
    const pencil = await page.locator('[data-testid="edit-schedule"]').boundingBox();
    await page.mouse.click(pencil.x + pencil.width / 2, pencil.y + pencil.height / 2);
    await page.waitForSelector('[data-testid="schedule-editor"]');
  });
}

test('at 780x540 a notice a press landed on by chance goes its time with the pointer resting on it', async (t) => {
  const { page, desk } = await env.open(t, { platform: 'linux', viewport: { width: 780, height: 540 }, clock: true, documents, handlers });
  await page.click('[data-process-id="p0"]');
  await desk.emit('vellmar://tray-failure', { title: 'one was added', description: 'its launch mode is off — nothing will start it until you change that' });
  await page.clock.runFor(300);
  const toast = page.locator('[data-testid="toast"]');
  const box = await toast.boundingBox();
  // A press on its words, aimed at what it stands over.
  await page.mouse.click(box.x + box.width / 3, box.y + box.height - 8);
  await page.clock.runFor(3000);
  assert.equal(await toast.count(), 1, 'it went before its time');
  // A failure of that length stays for its reading time, a little over 4 s.
  await page.clock.runFor(2000);
  await until(async () => (await toast.count()) === 0, LATE_MS, 'the notice to go with the pointer on it');
  // One the pointer comes onto afresh is held again.
  await desk.emit('vellmar://tray-failure', { title: 'two was added', description: 'its launch mode is off' });
  await page.clock.runFor(300);
  const again = await toast.boundingBox();
  await page.mouse.move(again.x + again.width / 2, again.y + again.height / 2, { steps: 3 });
  await page.clock.runFor(6000);
  assert.equal(await toast.count(), 1, 'a notice under a pointer that came onto it went');
});
