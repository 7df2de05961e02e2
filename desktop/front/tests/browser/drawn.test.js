// What the window draws where it is easy to draw wrong: paths wider than their fields, menus
// over the page, a tip beside the sidebar's divider, and offers the data folder would refuse.
// Each run keeps pictures under <build>/artifacts.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { agentRuns, artifactsDir, exit, LATE_MS, line, Refusal } from './harness.js';
import { browserSuite, test, expectText, until, menuTip } from './util.js';

const env = browserSuite();

async function shot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, `front-${name}.png`) });
}

async function setTheme(page, desk, theme) {
  await desk.emit('appearance-resolved', theme);
  await until(() => page.evaluate((th) => document.documentElement.classList.contains(th), theme), LATE_MS, theme);
}

// Waits until `problems()` lists none; fails with the last list seen.
async function expectNone(problems, what) {
  let seen = [];
  try {
    await until(async () => { seen = await problems(); return seen.length === 0; }, LATE_MS, what);
  } catch {
    assert.deepEqual(seen, [], what);
  }
}

const folders = Array.from({ length: 8 }, (_, i) => `very-long-folder-name-0${i + 1}`).join('/');
const longPath = (tail) => `/home/show/${folders}/${tail}`;

// Everything wrong with how the paths matching `selector` are drawn: a field that does not
// fill what its row leaves it, a frame around it, a font other than the monospaced one (in the
// field and in what is drawn over it), a shortened form that does not fit its box, has no
// ellipsis or is not the path's own end.
const pathProblems = (page, selector) => page.evaluate((sel) => {
  const problems = [];
  const mono = (el) => getComputedStyle(el).fontFamily.startsWith('"Geist Mono"');
  for (const el of document.querySelectorAll(sel)) {
    const name = el.id || el.dataset.testid;
    const full = el.value ?? el.dataset.path;
    const box = el.getBoundingClientRect();
    const row = el.closest('.path-row, .form-grid');
    if (row.matches('.path-row')) {
      const button = row.querySelector('button').getBoundingClientRect();
      const rowBox = row.getBoundingClientRect();
      if (Math.abs(box.right - rowBox.right) > 1 || box.left - button.right > 7) {
        problems.push(`${name}: ${box.width} px wide in a row of ${rowBox.width} px`);
      }
    } else if (Math.abs(box.right - el.closest('.dialog').querySelector('.form-grid').getBoundingClientRect().right) > 1) {
      problems.push(`${name}: ends at ${box.right}, short of its column`);
    }
    for (let a = el.parentElement; a !== row; a = a.parentElement) {
      const cs = getComputedStyle(a);
      if (parseFloat(cs.borderLeftWidth) || parseFloat(cs.paddingLeft)) problems.push(`${name}: framed by ${a.className}`);
    }
    if (!mono(el)) problems.push(`${name}: drawn in ${getComputedStyle(el).fontFamily}`);
    const shown = el.matches('input') ? el.parentElement.querySelector('[data-testid="path-overlay"]') : el;
    if (!shown) {
      problems.push(`${name}: not shortened`);
      continue;
    }
    const text = shown.textContent;
    if (!mono(shown) || getComputedStyle(shown).fontSize !== getComputedStyle(el).fontSize) {
      problems.push(`${name}: shortened form drawn in ${getComputedStyle(shown).font}`);
    }
    const range = document.createRange();
    range.selectNodeContents(shown);
    const need = range.getBoundingClientRect().width;
    const cs = getComputedStyle(shown);
    const room = shown.getBoundingClientRect().width - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
    if (need > room + 0.5) problems.push(`${name}: "${text}" needs ${need} px, has ${room}`);
    const cut = text.indexOf('\u2026');
    if (cut < 0 || !full.startsWith(text.slice(0, cut)) || !full.endsWith(text.slice(cut + 1))) {
      problems.push(`${name}: "${text}" is not a shortening of its path`);
    }
  }
  return problems;
}, selector);

const detailFields = '#detail-exe_path, #detail-file_path, #detail-cwd';

test('a path wider than its field fills its row in the monospaced font and shows where it was cut, in both themes, at both sizes and after a resize', async (t) => {
  const entry = { id: 'a', name: 'wall', exe_path: longPath('bin/wall-render'), file_path: longPath('scenes/opening.toe'), cwd: longPath('work') };
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    viewport: { width: 1280, height: 800 },
    handlers: { resolved_appearance: () => 'light' },
    documents: { 'config/config.json': { processes: [entry] } },
  });
  await page.click('[data-process-id="a"]');
  await page.waitForSelector('#detail-cwd');
  // Each step changes one thing: the theme, or the window's size.
  for (const [theme, viewport, how] of [
    ['light', { width: 1280, height: 800 }, 'opened'], ['dark', { width: 1280, height: 800 }, 'themed'],
    ['dark', { width: 780, height: 540 }, 'resized'], ['light', { width: 780, height: 540 }, 'themed'],
    ['light', { width: 1280, height: 800 }, 'resized'],
  ]) {
    const tag = `${theme}-${viewport.width}x${viewport.height}-${how}`;
    await page.setViewportSize(viewport);
    await setTheme(page, desk, theme);
    await page.mouse.move(0, 0);
    await expectNone(() => pathProblems(page, detailFields), tag);
    await shot(page, `long-path-${tag}`);
  }

  // Focused, the field shows the whole path, still monospaced and as wide; the tip says it whole.
  const before = await page.locator('#detail-exe_path').boundingBox();
  await page.click('#detail-exe_path');
  assert.equal(await page.locator('#detail-exe_path ~ [data-testid="path-overlay"]').count(), 0);
  const focused = await page.locator('#detail-exe_path').evaluate((el) => ({
    font: getComputedStyle(el).fontFamily, color: getComputedStyle(el).color, value: el.value,
  }));
  assert.match(focused.font, /^"Geist Mono"/);
  assert.notEqual(focused.color, 'rgba(0, 0, 0, 0)');
  assert.equal(focused.value, entry.exe_path);
  assert.deepEqual(await page.locator('#detail-exe_path').boundingBox(), before);
  await shot(page, 'long-path-focused');
  await page.click('[data-testid="detail-status"]');
  await page.hover('#detail-cwd');
  const tip = await page.waitForSelector('[role="tooltip"]');
  assert.equal(await tip.innerText(), entry.cwd);
  assert.match(await tip.evaluate((el) => getComputedStyle(el).fontFamily), /^"Geist Mono"/);
  await shot(page, 'long-path-tooltip-1280x800');
});

test('the add-process dialog draws its paths as the detail pane does', async (t) => {
  const script = longPath('scripts/render.py');
  const batch = longPath('scripts/start-wall.bat');
  const files = { [script]: 'file', [batch]: 'file' };
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    viewport: { width: 780, height: 540 },
    handlers: {
      'shell:fs.exists': ({ path }) => path in files,
      'shell:fs.stat': ({ path }) => (path in files ? { isDirectory: false, isFile: true, size: 1 } : new Refusal('no such file')),
      'shell:path.resolve_directory': () => new Refusal('no local data directory'),
    },
  });
  const dialog = '[data-testid="drop-confirm"]';
  await desk.emit('shell:drag-drop', { type: 'drop', paths: [script, batch], position: { x: 1, y: 1 } });
  // The program to choose is typed in a field; the script's path and folder are read.
  await page.fill('#drop-program', longPath('bin/python3'));
  await page.locator('#drop-program').blur();
  await page.mouse.move(0, 0);
  await expectNone(() => pathProblems(page, '#drop-program'), 'the program field');
  // The whole path each read-only text stands for, for the check to compare with.
  const readOnly = (ids) => page.evaluate((list) => list.forEach(([id, path]) => {
    document.querySelector(`[data-testid="${id}"]`).dataset.path = path;
  }), ids);
  await readOnly([['drop-file-path', script], ['drop-cwd', longPath('scripts')]]);
  await expectNone(() => pathProblems(page, `${dialog} [data-testid="drop-file-path"], ${dialog} [data-testid="drop-cwd"]`), 'the script');
  await shot(page, 'long-path-add-script-780x540');
  await page.hover(`${dialog} [data-testid="drop-file-path"]`);
  assert.equal(await (await page.waitForSelector('[role="tooltip"]')).innerText(), script);
  await page.click(`${dialog} button:has-text("skip")`);
  await page.waitForSelector(`${dialog} [data-testid="drop-program-text"]`);
  await readOnly([['drop-program-text', batch], ['drop-cwd', longPath('scripts')]]);
  await page.setViewportSize({ width: 1280, height: 800 });
  await setTheme(page, desk, 'light');
  await page.mouse.move(0, 0);
  await expectNone(() => pathProblems(page, `${dialog} [data-testid="drop-program-text"], ${dialog} [data-testid="drop-cwd"]`), 'the batch file');
  await shot(page, 'long-path-add-batch-1280x800');
});

// The alpha of an element's computed background colour, in any of the forms the engine writes.
const backgroundAlpha = (page, selector) => page.locator(selector).first().evaluate((el) => {
  const c = getComputedStyle(el).backgroundColor;
  const slash = /\/\s*([\d.]+)(%?)\s*\)$/.exec(c);
  if (slash) return parseFloat(slash[1]) / (slash[2] ? 100 : 1);
  const rgba = /^rgba\([^,]+,[^,]+,[^,]+,\s*([\d.]+)\)$/.exec(c);
  return rgba ? parseFloat(rgba[1]) : 1;
});

test('the menus of the dark theme hide the page behind them without a blur', async (t) => {
  const { page } = await env.open(t, {
    platform: 'linux',
    documents: { 'config/config.json': { processes: [{ id: 'a', name: 'sleeper', exe_path: '/usr/bin/sleep' }] } },
  });
  await page.click('[data-process-id="a"]');
  await page.waitForSelector('#detail-exe_path');
  // The engine of a machine without compositing draws no blur: neither does this page now.
  await page.addStyleTag({ content: '* { backdrop-filter: none !important; }' });
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-appearance"]');
  await page.waitForSelector('[role="menu"].submenu');
  assert.equal(await backgroundAlpha(page, '[role="menu"]'), 1, 'the menu');
  assert.equal(await backgroundAlpha(page, '[role="menu"].submenu'), 1, 'its submenu');
  await shot(page, 'menu-unblurred-dark');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await page.waitForSelector('[role="menu"]', { state: 'detached' });
  await page.click('[data-process-id="a"]', { button: 'right' });
  await page.waitForSelector('[role="menu"]');
  assert.equal(await backgroundAlpha(page, '[role="menu"]'), 1, 'a row\'s menu');
  await shot(page, 'row-menu-unblurred-dark');
});

test("the collapse button's tip is drawn over the sidebar's divider", async (t) => {
  const { page } = await env.open(t, { platform: 'linux', viewport: { width: 780, height: 540 } });
  await page.hover('[data-testid="collapse-sidebar"]');
  await page.waitForSelector('[role="tooltip"]');
  // What is drawn on top where the divider crosses the tip: the tip's own text's line.
  const top = await page.evaluate(() => {
    const tip = document.querySelector('[role="tooltip"]');
    const divider = document.querySelector('[data-testid="sidebar-divider"]').getBoundingClientRect();
    const box = tip.getBoundingClientRect();
    tip.style.pointerEvents = 'auto';
    const hit = document.elementFromPoint(divider.left + divider.width / 2, box.top + box.height / 2);
    tip.style.pointerEvents = '';
    return { crosses: box.left < divider.left && box.right > divider.right, hit: hit === tip ? 'the tip' : hit?.dataset.testid || hit?.className };
  });
  assert.deepEqual(top, { crosses: true, hit: 'the tip' });
  await shot(page, 'collapse-tooltip-780x540');
});

test('while the data folder cannot be written no row offers a drag and join site says why it is not offered', async (t) => {
  const unwritable = "vellmar cannot write to its data folder /var/lib/vellmar: permission denied — give your user access to it (the vellmar service's installer sets this up); vellmar picks it up as soon as it can write to it.";
  const changeReason = 'this process can be changed once vellmar can write to its data folder — see the notice above';
  const joinReason = 'a site can be joined once vellmar can write to its data folder — see the notice above';
  const ids = ['a', 'b', 'c', 'd'];
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    handlers: { data_root_problem: () => unwritable },
    documents: { 'config/config.json': { processes: ids.map((id) => ({ id, name: `wall ${id}` })) } },
  });
  await page.waitForSelector('[data-testid="data-root-problem"]');
  const grip = (id) => page.locator(`[data-process-id="${id}"] [data-testid="row-grip"]`).evaluate((el) => getComputedStyle(el).visibility === 'visible' && getComputedStyle(el).opacity !== '0');
  const tip = async (selector) => {
    await page.mouse.move(0, 0);
    await page.waitForSelector('[role="tooltip"]', { state: 'detached' });
    await page.hover(selector);
    return (await page.waitForSelector('[role="tooltip"]')).innerText();
  };

  // The grip does not come on hover, and the row's tip says why.
  assert.equal(await tip('[data-process-id="b"]'), `inactive\n${changeReason}`);
  assert.equal(await grip('b'), false, 'a grip on the hovered row');
  await shot(page, 'row-no-grip-1060x640');
  // A drag is not taken up: nothing is marked dragged or dropped, nothing is written.
  const centre = async (id) => {
    const b = await page.locator(`[data-process-id="${id}"]`).boundingBox();
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  };
  const [b, d] = [await centre('b'), await centre('d')];
  await page.mouse.move(b.x, b.y);
  await page.mouse.down();
  await page.mouse.move(b.x, b.y + 10);
  await page.mouse.move(b.x, d.y + 5);
  const during = await page.evaluate(() => ({
    rowDragging: document.body.dataset.rowDragging ?? null,
    dragged: document.querySelectorAll('[data-dragging]').length,
    indicators: document.querySelectorAll('.drop-indicator').length,
  }));
  await page.mouse.up();
  assert.deepEqual(during, { rowDragging: null, dragged: 0, indicators: 0 });
  assert.equal(desk.callsOf('write_vellmar_json').length, 0);
  assert.equal(await page.locator('[data-testid="toast"]').count(), 0);

  // Join site stands in the menu and the footer, unavailable, with the reason; choosing it opens nothing.
  await page.click('[data-testid="app-menu-trigger"]');
  assert.equal(await page.getAttribute('[data-testid="menu-join-site"]', 'aria-disabled'), 'true');
  assert.equal(await menuTip(page, 'menu-join-site'), joinReason);
  await shot(page, 'menu-join-blocked-1060x640');
  await page.click('[data-testid="menu-join-site"]', { force: true });
  await page.click('[data-testid="app-menu-trigger"]');
  await page.waitForSelector('[role="menu"]', { state: 'detached' });
  assert.equal(await page.getAttribute('[data-testid="footer-join"]', 'aria-disabled'), 'true');
  assert.equal(await tip('[data-testid="footer-join"]'), joinReason);
  await shot(page, 'footer-join-blocked-1060x640');
  await page.click('[data-testid="footer-join"]', { force: true });
  assert.equal(await page.locator('[data-testid="join-site-dialog"]').count(), 0);
  assert.equal(desk.callsOf('agent_cli_start').length, 0);

  // Writable again: the grip comes on hover, and join site opens its dialog.
  await desk.emit('vellmar://data-root-changed', { problem: null });
  await page.waitForSelector('[data-testid="data-root-problem"]', { state: 'detached' });
  assert.equal(await tip('[data-process-id="b"]'), 'inactive');
  assert.equal(await grip('b'), true, 'no grip on the hovered row');
  assert.equal(await page.getAttribute('[data-testid="footer-join"]', 'aria-disabled'), null);
  await page.click('[data-testid="footer-join"]');
  await page.waitForSelector('[data-testid="join-site-dialog"]');
});

test('while the data folder cannot be written nothing asked of the service is offered: each entry says why, and the countdown holds', async (t) => {
  const unwritable = "vellmar cannot write to its data folder /var/lib/vellmar: permission denied — give your user access to it (the vellmar service's installer sets this up); vellmar picks it up as soon as it can write to it.";
  const why = (what) => `${what} once vellmar can write to its data folder — see the notice above`;
  let problem = unwritable;
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    clock: true,
    handlers: { data_root_problem: () => problem, agent_cli_start: agentRuns(() => [line('done', {}), exit(0)]) },
    documents: { 'config/config.json': { firebase: { enabled: true, site_id: 'site-1' }, processes: [] } },
  });
  await page.waitForSelector('[data-testid="data-root-problem"]');
  const entries = [
    { entry: 'menu-report-issue', reason: why('an issue can be submitted') },
    { entry: 'menu-restart-service', reason: why('the service can be restarted') },
    { entry: 'menu-leave-site', reason: why('this machine can leave its site') },
  ];
  await page.click('[data-testid="app-menu-trigger"]');
  await page.waitForSelector('[role="menu"]');
  await shot(page, 'menu-service-asks-blocked-1060x640');
  await page.click('[data-testid="app-menu-trigger"]');
  await page.waitForSelector('[role="menu"]', { state: 'detached' });
  for (const { entry, reason } of entries) {
    await page.click('[data-testid="app-menu-trigger"]');
    assert.equal(await page.getAttribute(`[data-testid="${entry}"]`, 'aria-disabled'), 'true', entry);
    assert.equal(await menuTip(page, entry, { clock: true }), reason);
    await page.click(`[data-testid="${entry}"]`, { force: true });
    await page.click('[data-testid="app-menu-trigger"]');
    await page.waitForSelector('[role="menu"]', { state: 'detached' });
  }
  assert.equal(await page.locator('[role="dialog"]').count(), 0);
  assert.deepEqual(['service_restart', 'write_vellmar_json', 'agent_cli_start'].map((c) => desk.callsOf(c).length), [0, 0, 0]);
  assert.equal(await page.locator('[data-testid="toast"]').count(), 0);

  // The countdown says at once that it cannot restart from here, and does not run down to a refusal.
  await desk.emit('vellmar://second-instance', { argv: ['/app', '--restart-prompt'], cwd: '/' });
  await expectText(page, '[data-testid="restart-blocked"]', why('this machine can be restarted from here'));
  await page.clock.runFor(125000);
  assert.equal(await page.locator('[data-testid="restart-remaining"]').innerText(), '2:00');
  assert.equal(await page.locator('[data-testid="restart-countdown"] button:has-text("restart now")').isDisabled(), true);
  assert.equal(desk.callsOf('agent_cli_start').length, 0);
  await shot(page, 'countdown-blocked-1060x640');
  // Writable again: the count goes on from where it stood.
  problem = null;
  await desk.emit('vellmar://data-root-changed', { problem: null });
  await page.waitForSelector('[data-testid="restart-blocked"]', { state: 'detached' });
  await page.clock.runFor(1000);
  await until(async () => (await page.locator('[data-testid="restart-remaining"]').innerText()) === '1:59');
});

// From the keyboard an unavailable entry is reached as the pointer reaches it: the arrows stop
// on it, its tip says why as it takes the focus (and it is what the entry is described by), and
// Enter on it does nothing.
test('the arrow keys stop on an unavailable menu entry, whose tip says why, and Enter on it does nothing', async (t) => {
  const unwritable = 'vellmar cannot write to its data folder /var/lib/vellmar: permission denied — give your user access to it.';
  const why = (what) => `${what} once vellmar can write to its data folder — see the notice above`;
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    clock: true,
    handlers: { data_root_problem: () => unwritable, agent_cli_start: agentRuns(() => [line('done', {}), exit(0)]) },
    documents: { 'config/config.json': { firebase: { enabled: true, site_id: 'site-1' }, processes: [] } },
  });
  await page.waitForSelector('[data-testid="data-root-problem"]');
  await page.focus('[data-testid="app-menu-trigger"]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[role="menu"]');
  const focused = () => page.evaluate(() => document.activeElement?.dataset.testid ?? null);
  const reached = [];
  for (let i = 0; i < 16 && !reached.includes('menu-leave-site'); i += 1) {
    const id = await focused();
    if (id && !reached.includes(id)) reached.push(id);
    if (!['menu-restart-service', 'menu-leave-site'].includes(id)) {
      await page.keyboard.press('ArrowDown');
      continue;
    }
    await page.clock.runFor(500);
    const tip = await page.locator('[role="tooltip"]').innerText().catch(() => 'no tip');
    const reason = id === 'menu-leave-site' ? why('this machine can leave its site') : why('the service can be restarted');
    assert.equal(tip, reason, `${id}'s tip`);
    assert.equal(await page.locator(`[data-testid="${id}"]`).evaluate((el) => document.getElementById(el.getAttribute('aria-describedby'))?.textContent), reason);
    await shot(page, `menu-${id}-by-keyboard`);
    await page.keyboard.press('Enter');
    await page.clock.runFor(100);
    assert.equal(await page.locator('[role="menu"]').count(), 1, `Enter on ${id} closed the menu`);
    assert.equal(await focused(), id);
    await page.keyboard.press('ArrowDown');
  }
  assert.ok(reached.includes('menu-restart-service') && reached.includes('menu-leave-site'), `the arrows reached ${reached.join(', ')}`);
  assert.equal(await page.locator('[role="dialog"]').count(), 0);
  assert.deepEqual(['service_restart', 'agent_cli_start'].map((c) => desk.callsOf(c).length), [0, 0]);
});
