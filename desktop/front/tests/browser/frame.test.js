import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { agentRuns, artifactsDir, exit, LATE_MS, line, Refusal, step } from './harness.js';
import { browserSuite, test, expectText, expectToast, fakeFiles, setPaired, settled, until, visible } from './util.js';
import { DIALOGS, drop, dropFiles, menu, secondStart, siteOf } from './dialogs.js';

const env = browserSuite();

test('boot draws nothing until the host names the theme, then follows its events', async (t) => {
  let answer;
  const { page, desk } = await env.open(t, {
    noWait: true,
    handlers: { resolved_appearance: () => new Promise((r) => { answer = r; }) },
  });
  await until(() => answer, LATE_MS, 'resolved_appearance');
  assert.equal(await page.evaluate(() => document.getElementById('root').childElementCount), 0);
  assert.equal(await page.evaluate(() => document.documentElement.className), 'dark scroll-smooth');
  answer('light');
  await page.waitForSelector('.frame');
  const root = () => page.evaluate(() => [document.documentElement.classList.contains('light'),
    document.documentElement.classList.contains('dark'), document.documentElement.style.colorScheme]);
  assert.deepEqual(await root(), [true, false, 'light']);
  await desk.emit('appearance-resolved', 'dark');
  await until(async () => (await root())[1]);
  assert.deepEqual(await root(), [false, true, 'dark']);
});

test('a failed appearance question draws dark', async (t) => {
  const { page } = await env.open(t, { handlers: { resolved_appearance: () => new Refusal('no window') } });
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true);
});

test('launch flags open the join dialog with its server, and the countdown takes the window from it until it ends', async (t) => {
  const { page, desk } = await env.open(t, {
    // The countdown's clock stands still: a loaded machine may read it seconds after it began.
    clock: true,
    documents: { 'config/config.json': { firebase: { enabled: false }, processes: [] } },
    handlers: {
      launch_args: () => ['/app', '--pair', '--server', 'dev'],
      agent_cli_start: agentRuns((mode) => (mode === 'dismiss-reboot' ? [line('done', {}), exit(0)] : [])),
    },
  });
  await page.waitForSelector('[data-testid="join-site-dialog"]');
  await expectText(page, '[data-testid="join-environment"]', 'dev');
  await until(() => desk.runs?.length === 1);
  assert.deepEqual(desk.runs[0], { run: 'run-1', mode: 'join', payload: null, server: 'dev' });

  await desk.emit('vellmar://second-instance', { argv: ['/app', '--restart-prompt'], cwd: '/' });
  await page.waitForSelector('[data-testid="restart-countdown"]');
  await expectText(page, '[data-testid="restart-remaining"]', '2:00');
  assert.equal(await page.locator('[role="dialog"]').count(), 1);

  // The countdown ignores Escape; a --pair meanwhile waits for it.
  await page.keyboard.press('Escape');
  await desk.emit('vellmar://second-instance', { argv: ['/app', '--pair'], cwd: '/' });
  await page.waitForTimeout(100);
  assert.equal(await visible(page, '[data-testid="restart-countdown"]'), true);
  assert.equal(await page.locator('[role="dialog"]').count(), 1);
  // Once it is cancelled the join dialog that waited comes back with the pairing it asked
  // for, which went on behind the countdown: nothing called off, nothing asked again.
  await page.click('[data-testid="restart-countdown"] button:has-text("cancel")');
  await page.waitForSelector('[data-testid="join-site-dialog"]');
  assert.equal(await page.locator('[role="dialog"]').count(), 1);
  await page.waitForTimeout(100);
  assert.equal(desk.runs.filter((r) => r.mode === 'join').length, 1);
  assert.deepEqual(desk.callsOf('agent_cli_cancel'), []);
});

test('closing the join dialog dismisses --pair; a later start with it opens the dialog again', async (t) => {
  const { page, desk } = await env.open(t, {
    documents: { 'config/config.json': { firebase: { enabled: false }, processes: [] } },
    handlers: { launch_args: () => ['/app', '--pair'], agent_cli_start: agentRuns(() => []) },
  });
  await page.waitForSelector('[data-testid="join-site-dialog"]');
  assert.equal(await visible(page, '[data-testid="join-environment"]'), false);
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-testid="join-site-dialog"]', { state: 'detached' });
  await until(() => desk.callsOf('agent_cli_cancel').length === 1, LATE_MS, 'cancel of the given-up run');
  await desk.emit('vellmar://second-instance', { argv: ['/app'], cwd: '/' });
  await desk.emit('vellmar://second-instance', { argv: ['/app', '--PAIR', '--pair=1'], cwd: '/' });
  await page.waitForTimeout(100);
  assert.equal(await visible(page, '[data-testid="join-site-dialog"]'), false);
  // The leave dialog is replaced by the join dialog when --pair arrives.
  await setPaired(page, desk, true);
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-leave-site"]');
  await page.waitForSelector('[data-testid="leave-site-dialog"]');
  await desk.emit('vellmar://second-instance', { argv: ['/app', '--pair'], cwd: '/' });
  await page.waitForSelector('[data-testid="join-site-dialog"]');
  assert.equal(await visible(page, '[data-testid="leave-site-dialog"]'), false);
});

test('config.json: a burst of changes reads once; a failed read shows the callout and keeps the list', async (t) => {
  const { page, desk } = await env.open(t, {
    clock: true,
    documents: { 'config/config.json': { processes: [{ id: 'a', name: 'render' }] } },
  });
  await page.waitForSelector('[data-process-id="a"]');
  const reads = () => desk.callsOf('read_vellmar_json').filter((a) => a.path === 'config/config.json').length;
  const before = reads();
  for (let i = 0; i < 3; i += 1) {
    if (i > 0) await page.clock.runFor(30);
    await desk.emit('vellmar://file-changed', { file: 'config', path: '/data/config/config.json', at: 1 });
  }
  await desk.emit('vellmar://file-changed', { file: 'service_status', path: '/data/tmp/service_status.json', at: 1 });
  await page.clock.runFor(79);
  assert.equal(reads(), before);
  await page.clock.runFor(1);
  await until(() => reads() > before);

  const broken = 'invalid JSON in /data/config/config.json: expected value at line 1 column 1';
  desk.handlers.read_vellmar_json = ({ path }) => (path === 'config/config.json' ? new Refusal(broken) : {});
  await desk.emit('vellmar://file-changed', { file: 'config', path: '/data/config/config.json', at: 2 });
  await page.clock.runFor(80);
  await page.waitForSelector('[data-testid="config-error"]');
  await expectText(page, '[data-testid="config-error"]', `could not read config.json — showing the last copy this window read.\n${broken}`);
  assert.equal(await visible(page, '[data-process-id="a"]'), true);

  desk.handlers.read_vellmar_json = () => ({});
  await desk.emit('vellmar://file-changed', { file: 'config', path: '/data/config/config.json', at: 3 });
  await page.clock.runFor(80);
  await page.waitForSelector('[data-testid="config-error"]', { state: 'detached' });
  await page.waitForSelector('[data-testid="process-list-empty"]');
});

test('sidebar: remembered width is clamped, keys collapse and open it, changes are saved after quiet', async (t) => {
  const { page, desk } = await env.open(t, { clock: true, handlers: { sidebar_width: () => 150, sidebar_collapsed: () => false } });
  const width = () => page.locator('.sidebar-col').evaluate((el) => el.style.width);
  await until(async () => (await width()) === '200px');
  const divider = page.locator('[data-testid="sidebar-divider"]');
  await divider.focus();
  await page.keyboard.press('ArrowLeft');
  assert.equal(await width(), '48px');
  assert.equal(await page.locator('[data-testid="process-list"]').getAttribute('data-collapsed'), '');
  await until(() => desk.callsOf('set_sidebar_collapsed').length === 1);
  assert.deepEqual(desk.callsOf('set_sidebar_collapsed'), [{ collapsed: true }]);
  const leftOnRail = await divider.evaluate((el) => {
    const e = new KeyboardEvent('keydown', { key: 'ArrowLeft', bubbles: true, cancelable: true });
    el.dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.equal(leftOnRail, false);
  await page.keyboard.press('ArrowRight');
  assert.equal(await width(), '200px');
  await page.keyboard.press('End');
  assert.equal(await width(), '400px');
  assert.equal(await divider.getAttribute('aria-valuenow'), '400');
  await page.keyboard.press('Home');
  assert.equal(await width(), '48px');

  // Pointer drags: three moves 100 ms apart, then quiet: one width save 250 ms after the last.
  await page.keyboard.press('End');
  await until(() => desk.callsOf('set_sidebar_collapsed').at(-1)?.collapsed === false);
  await page.waitForTimeout(300); // the column's width transition runs on real time
  const widthSaves = desk.callsOf('set_sidebar_width').length;
  const collapsedSaves = desk.callsOf('set_sidebar_collapsed').length;
  const box = await divider.boundingBox();
  await page.mouse.move(box.x, box.y + 100);
  await page.mouse.down();
  for (const dx of [-20, -40, -60]) {
    await page.mouse.move(box.x + dx, box.y + 100);
    await page.clock.runFor(100);
  }
  // Moves reach the page on animation frames, which the fake clock also drives.
  await page.clock.runFor(100);
  assert.equal(desk.callsOf('set_sidebar_width').length, widthSaves);
  await page.clock.runFor(200);
  await until(() => desk.callsOf('set_sidebar_width').length === widthSaves + 1);
  assert.deepEqual(desk.callsOf('set_sidebar_width').at(-1), { width: 340 });
  assert.equal(desk.callsOf('set_sidebar_collapsed').length, collapsedSaves);
  // Dragging below 120 px collapses to the rail and keeps the width.
  await page.mouse.move(box.x - 281, box.y + 100);
  assert.equal(await width(), '48px');
  await page.mouse.up();
  await page.keyboard.press('Tab');
  await divider.focus();
  await page.keyboard.press('ArrowRight');
  assert.equal(await width(), '400px');
});

test('menu: arrow keys, Escape, appearance choice and start on login', async (t) => {
  const { page, desk } = await env.open(t, {
    handlers: { startup_link_enabled: () => false, set_startup_link: () => false, kavro_viewer_installed: () => false },
  });
  const trigger = page.locator('[data-testid="app-menu-trigger"]');
  await trigger.focus();
  await page.keyboard.press('Enter');
  await page.waitForSelector('[role="menu"]');
  const focused = () => page.evaluate(() => document.activeElement?.dataset.testid);
  assert.equal(await focused(), 'menu-docs');
  const labels = await page.locator('[role="menu"] > .menu-item-wrap > [data-menu-item]').evaluateAll((els) => els.map((e) => e.dataset.testid));
  assert.deepEqual(labels, ['menu-docs', 'menu-report-issue', 'menu-config', 'menu-logs', 'menu-appearance',
    'menu-start-on-login', 'menu-restart-service', 'menu-reload', 'menu-leave-site']);
  assert.equal(await page.locator('[role="menu"] > [role="separator"]').first().evaluate((el) => el.previousElementSibling?.textContent), 'logs');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), 'menu-report-issue');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('ArrowUp');
  assert.equal(await focused(), 'menu-leave-site');
  await page.keyboard.press('Escape');
  await page.waitForSelector('[role="menu"]', { state: 'detached' });
  assert.equal(await focused(), 'app-menu-trigger');

  await page.keyboard.press('Enter');
  for (let i = 0; i < 4; i += 1) await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), 'menu-appearance');
  await page.keyboard.press('ArrowRight');
  await until(async () => (await focused()) === 'menu-appearance-system');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await until(() => desk.callsOf('set_appearance_theme').length === 1);
  assert.deepEqual(desk.callsOf('set_appearance_theme'), [{ theme: 'dark' }]);
  // The page's colours follow only the host's event.
  await page.keyboard.press('Enter');
  await page.click('[data-testid="menu-appearance"]');
  assert.equal(await page.locator('[data-testid="menu-appearance-dark"]').getAttribute('aria-checked'), 'true');
  await page.click('[data-testid="menu-start-on-login"]');
  await until(() => desk.callsOf('set_startup_link').length === 1);
  await page.click('[data-testid="app-menu-trigger"]');
  assert.equal(await page.locator('[data-testid="menu-start-on-login"]').getAttribute('aria-checked'), 'false');
  await page.keyboard.press('Escape');

  desk.handlers.open_vellmar_path = () => new Refusal('/data/logs does not exist');
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-logs"]');
  await expectToast(page, { kind: 'error', title: 'could not open the logs folder', description: '/data/logs does not exist' });
});

// The login item changed elsewhere (the tray's check item) while the page showed it: the page
// reads it again when the window gets the focus and when its menu opens, so the mark follows,
// and a click then switches it on rather than clearing a stale mark. Reads that a change from
// the page crossed do not undo the change.
test('start on login is read again on focus and when the menu opens', async (t) => {
  let enabled = false;
  let held = null;  // while a list: reads answer, with the state they found, only when released
  const { page, desk } = await env.open(t, {
    handlers: {
      startup_link_enabled: () => {
        const now = enabled;
        return held ? new Promise((r) => held.push(() => r(now))) : now;
      },
      set_startup_link: (args) => { enabled = args.enabled; return enabled; },
    },
  });
  const trigger = page.locator('[data-testid="app-menu-trigger"]');
  const item = page.locator('[data-testid="menu-start-on-login"]');
  // Polled while the menu stands open (each look short, the poll itself the general minute).
  const mark = () => item.getAttribute('aria-checked', { timeout: 2000 });
  await trigger.click();
  await item.click();
  await until(() => enabled);
  await trigger.click();
  await until(async () => (await mark()) === 'true');

  // Off from the tray while the menu stands open: the window's focus reads it again.
  enabled = false;
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await until(async () => (await mark()) === 'false', LATE_MS, 'the mark to follow the focus');
  await item.click();
  await until(() => desk.callsOf('set_startup_link').length === 2);
  assert.deepEqual(desk.callsOf('set_startup_link'), [{ enabled: true }, { enabled: true }]);

  // Off from the tray again, and no focus: opening the menu reads it.
  enabled = false;
  await trigger.click();
  await until(async () => (await mark()) === 'false', LATE_MS, 'the mark to follow on opening');
  await page.keyboard.press('Escape');
  await page.waitForSelector('[role="menu"]', { state: 'detached' });

  // Reads still on their way when the page switches it on answer what they found before.
  held = [];
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await trigger.click();
  await until(() => held.length === 2);
  await item.click();
  await until(() => desk.callsOf('set_startup_link').length === 3);
  assert.deepEqual(desk.callsOf('set_startup_link')[2], { enabled: true });
  await new Promise((r) => setTimeout(r, 300));
  for (const answer of held.splice(0)) answer();  // both false
  await new Promise((r) => setTimeout(r, 300));
  await trigger.click();  // this read stays unanswered: the mark is the page's own
  assert.equal(await item.getAttribute('aria-checked'), 'true');
  for (const answer of held.splice(0)) answer();
  held = null;
});

test('menu without a login-item answer has no start on login; an installed viewer comes first', async (t) => {
  const { page } = await env.open(t, {
    handlers: { startup_link_enabled: () => new Refusal('no'), kavro_viewer_installed: () => true },
  });
  await page.click('[data-testid="app-menu-trigger"]');
  await page.waitForSelector('[data-testid="menu-kavro"]');
  assert.equal(await page.locator('[data-testid="menu-start-on-login"]').count(), 0);
  const first = await page.locator('[role="menu"] > .menu-item-wrap [data-menu-item]').first().getAttribute('data-testid');
  assert.equal(first, 'menu-kavro');
});

for (const platform of ['macos', 'linux', 'windows']) {
  test(`header on ${platform}`, async (t) => {
    const { page, desk } = await env.open(t, { platform, handlers: { 'shell:window.is_maximized': () => false } });
    const header = await page.locator('[data-titlebar]').evaluate((el) => [el.getBoundingClientRect().height, getComputedStyle(el).paddingLeft]);
    const buttons = page.locator('.window-button');
    if (platform === 'macos') {
      assert.deepEqual(header, [52, '96px']);
      assert.equal(await buttons.count(), 0);
      return;
    }
    assert.deepEqual(header, [40, '16px']);
    assert.deepEqual(await buttons.evaluateAll((els) => els.map((e) => e.getAttribute('aria-label'))), ['minimise', 'maximise', 'close']);
    desk.handlers['shell:window.is_maximized'] = () => true;
    desk.handlers['shell:window.toggle_maximize'] = () => null;
    await page.click('[data-testid="window-maximize"]');
    await desk.emit('shell:window.resized', null);
    await until(async () => (await page.locator('[data-testid="window-maximize"]').getAttribute('aria-label')) === 'restore');
    assert.ok(desk.callsOf('shell:window.toggle_maximize').length === 1);
  });
}

test('banners: order, re-checks every 5 s while standing, settings failures as toasts', async (t) => {
  let accessibility = false;
  const { page, desk } = await env.open(t, {
    clock: true,
    handlers: {
      screen_recording_granted: () => false,
      accessibility_granted: () => accessibility,
      clipboard_sharing: () => false,
      request_accessibility: () => new Refusal('open could not open x-apple.systempreferences: not found'),
    },
  });
  await page.waitForSelector('[data-testid="clipboard-banner"]');
  const order = await page.locator('.banners > [role="alert"]').evaluateAll((els) => els.map((e) => e.dataset.testid));
  assert.deepEqual(order, ['screen-recording-banner', 'accessibility-banner', 'clipboard-banner']);
  const asked = () => desk.callsOf('accessibility_granted').length;
  const start = asked();
  await page.clock.runFor(4999);
  assert.equal(asked(), start);
  await page.clock.runFor(1);
  await until(() => asked() === start + 1);
  accessibility = null;
  await page.clock.runFor(5000);
  await page.waitForSelector('[data-testid="accessibility-banner"]', { state: 'detached' });
  const settled = asked();
  const screenAsked = desk.callsOf('screen_recording_granted').length;
  await page.clock.runFor(15000);
  assert.equal(asked(), settled);
  assert.equal(desk.callsOf('screen_recording_granted').length, screenAsked);
  await page.click('[data-testid="clipboard-banner"] button');
  await until(() => desk.callsOf('request_clipboard_sharing').length === 1);
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await until(() => desk.callsOf('screen_recording_granted').length === screenAsked + 1);
  accessibility = false;
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.click('[data-testid="accessibility-banner"] button');
  await expectToast(page, { kind: 'error', title: 'could not open system settings', description: 'open could not open x-apple.systempreferences: not found' });
  assert.equal(await visible(page, '[data-testid="accessibility-banner"]'), true);
});

test('on linux the banners say what to do here and offer no settings to open; a data folder problem stands first', async (t) => {
  const problem = "vellmar's data folder /var/lib/vellmar does not exist, so nothing here can be changed — install the vellmar service (it creates that folder); vellmar picks it up as soon as the folder is there.";
  let rootProblem = problem;
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    handlers: {
      screen_recording_granted: () => false,
      accessibility_granted: () => false,
      clipboard_sharing: () => false,
      data_root_problem: () => rootProblem,
    },
  });
  await page.waitForSelector('[data-testid="clipboard-banner"]');
  const texts = await page.locator('.banners > [role="alert"]').evaluateAll((els) => els.map((e) => e.innerText.trim()));
  assert.deepEqual(texts, [
    problem,
    'vellmar cannot capture this screen: remote screenshots and kavro see nothing, because the x display it runs on could not be read. let vellmar read that display (a trusted x connection, inside your desktop session); vellmar checks again each time this window gets the focus.',
    'kavro can show this screen but cannot control it: the x server vellmar runs on offers no xtest extension for input. start vellmar inside your desktop session, on an x server with xtest.',
    'clipboard sharing is unavailable for vellmar on this machine: a kavro viewer gets nothing you copy here. start vellmar inside your desktop session.',
  ]);
  assert.equal(await page.locator('.banners button').count(), 0);
  assert.equal(desk.callsOf('data_root_problem').length, 1);
  // The folder made meanwhile: the notice is read again when the window gets the focus, and goes.
  rootProblem = null;
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.waitForSelector('[data-testid="data-root-problem"]', { state: 'detached' });
  assert.equal(desk.callsOf('data_root_problem').length, 2);
  assert.equal(await visible(page, '[data-testid="screen-recording-banner"]'), true);
  // The folder gone, made again closed to this user, then made usable while the window keeps
  // the focus: each word of the program that the folder's state changed reads the notice again.
  rootProblem = problem;
  await desk.emit('vellmar://data-root-changed', null);
  await page.waitForSelector('[data-testid="data-root-problem"]');
  assert.equal(await page.locator('[data-testid="data-root-problem"]').innerText(), problem);
  const unwritable = 'vellmar cannot write to its data folder /var/lib/vellmar: permission denied — give your user access to it (the vellmar service\'s installer sets this up); vellmar picks it up as soon as it can write to it.';
  rootProblem = unwritable;
  await desk.emit('vellmar://data-root-changed', null);
  await expectText(page, '[data-testid="data-root-problem"]', unwritable);
  rootProblem = null;
  await desk.emit('vellmar://data-root-changed', null);
  await page.waitForSelector('[data-testid="data-root-problem"]', { state: 'detached' });
  assert.equal(desk.callsOf('data_root_problem').length, 5);
});

test('of two reads of the data folder notice that cross, the later one counts', async (t) => {
  const problem = "vellmar's data folder /var/lib/vellmar does not exist, so nothing here can be changed — install the vellmar service (it creates that folder); vellmar picks it up as soon as the folder is there.";
  const answers = [];
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    handlers: {
      data_root_problem: () => new Promise((resolve) => answers.push(resolve)),
    },
  });
  await until(() => answers.length === 1, LATE_MS, 'the first read');
  answers[0](problem);
  await page.waitForSelector('[data-testid="data-root-problem"]');
  // Counts the answers the page has received, each before the page's own handler runs.
  await page.evaluate(() => {
    const channel = window.webkit.messageHandlers.vellmar;
    const post = channel.postMessage;
    window.rootAnswers = 0;
    channel.postMessage = (msg) => {
      const answer = post(msg);
      if (msg.cmd === 'data_root_problem') answer.finally(() => { window.rootAnswers += 1; }).catch(() => {});
      return answer;
    };
  });
  // A read on focus, still without the folder, answers only after the read that the
  // folder's arrival started.
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await until(() => answers.length === 2, LATE_MS, 'the read on focus');
  await desk.emit('vellmar://data-root-changed', null);
  await until(() => answers.length === 3, LATE_MS, 'the read on arrival');
  answers[2](null);
  await page.waitForSelector('[data-testid="data-root-problem"]', { state: 'detached' });
  answers[1](problem);
  await until(async () => (await page.evaluate(() => window.rootAnswers)) === 2, LATE_MS, 'the stale answer');
  // Whatever the answer changed is drawn by the next task.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal(await page.locator('[data-testid="data-root-problem"]').count(), 0);
  assert.equal(desk.callsOf('data_root_problem').length, 3);
});

test("the data folder's change event says what the program saw, and the folder's documents are read again", async (t) => {
  const root = '/var/lib/vellmar';
  const missing = `vellmar's data folder ${root} does not exist, so nothing here can be changed — install the vellmar service (it creates that folder); vellmar picks it up as soon as the folder is there.`;
  const access = "give your user access to it (the vellmar service's installer sets this up); vellmar picks it up as soon as it can";
  const unwritable = `vellmar cannot write to its data folder ${root}: permission denied — ${access} write to it.`;
  const unreadable = `vellmar cannot read its data folder ${root}: permission denied — ${access} read it.`;
  // What a read of the folder's state would catch: a state that passed by the time the
  // program last looked, which the notice must not end on.
  let passing = null;
  let closed = false;
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    documents: { 'config/config.json': {} },
    handlers: {
      data_root_problem: () => passing,
      read_vellmar_json: ({ path }, d) => {
        if (closed) return new Refusal(unreadable);
        return path in d.documents ? structuredClone(d.documents[path]) : {};
      },
    },
  });
  const rows = () => page.locator('[data-testid="process-row"]').evaluateAll((els) => els.map((e) => e.dataset.processId).join(' '));
  const notice = '[data-testid="data-root-problem"]';
  await until(() => desk.callsOf('data_root_problem').length === 1, LATE_MS, 'the first read');
  // The service's folder, this user may only read it: its process is listed.
  desk.documents['config/config.json'] = { processes: [{ id: 'kept', name: 'kept as it was' }] };
  passing = missing;
  await desk.emit('vellmar://data-root-changed', { problem: unwritable });
  await expectText(page, notice, unwritable);
  await until(async () => (await rows()) === 'kept', LATE_MS, 'the listed process');
  // Closed to this user: the list keeps the last copy it read, and says so once, the
  // folder's words standing in the notice alone.
  closed = true;
  await desk.emit('vellmar://data-root-changed', { problem: unreadable });
  await expectText(page, notice, unreadable);
  await expectText(page, '[data-testid="config-error"]', 'could not read config.json — showing the last copy this window read.');
  assert.equal(await rows(), 'kept');
  // Usable again: no notice, whatever a read in passing would have caught.
  closed = false;
  await desk.emit('vellmar://data-root-changed', { problem: null });
  await page.waitForSelector(notice, { state: 'detached' });
  await page.waitForSelector('[data-testid="config-error"]', { state: 'detached' });
  assert.equal(desk.callsOf('data_root_problem').length, 1);
});

test('while adding would be refused nothing offers it: the list, its drop hint and the add button say why, until it can', async (t) => {
  const unwritable = "vellmar cannot write to its data folder /var/lib/vellmar: permission denied — give your user access to it (the vellmar service's installer sets this up); vellmar picks it up as soon as it can write to it.";
  const blocked = 'processes can be added once vellmar can write to its data folder — see the notice above';
  const dropHint = 'drag a python script anywhere in this window to add it';
  const script = { '/srv/show/run.py': 'file', '/srv/show': 'dir' };
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    viewport: { width: 1060, height: 720 },
    handlers: {
      data_root_problem: () => unwritable,
      'shell:fs.exists': ({ path }) => path in script,
      'shell:fs.stat': ({ path }) => (path in script ? { isDirectory: script[path] === 'dir', isFile: script[path] === 'file', size: 1 } : new Refusal('no such file')),
      'shell:path.resolve_directory': () => new Refusal('no local data directory'),
    },
  });
  const card = '[data-testid="process-list-empty"]';
  const confirm = '[data-testid="drop-confirm"]';
  const placeholder = '[data-testid="detail-placeholder"]';
  const hint = '[data-testid="process-list-drop-hint"]';
  const add = '[data-testid="add-process"]';
  const tip = async () => {
    await page.mouse.move(0, 0);
    await page.hover(add);
    return (await page.waitForSelector('[role="tooltip"]')).innerText();
  };
  await expectText(page, '[data-testid="data-root-problem"]', unwritable);
  await expectText(page, card, `no processes yet\n${blocked}`);
  assert.equal(await page.locator(`${card} [data-icon="alert"]`).count(), 1);
  assert.equal(await page.locator(`${card} [data-icon="upload"]`).count(), 0);
  // A drop: the overlay and then a toast give the reason; nothing is read, queued or opened.
  await desk.emit('shell:drag-drop', { type: 'enter', paths: ['/srv/show/run.py'], position: { x: 1, y: 1 } });
  await expectText(page, '[data-testid="drop-overlay"]', blocked);
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, 'front-drop-refused-overlay-1060x720.png') });
  await desk.emit('shell:drag-drop', { type: 'drop', paths: ['/srv/show/run.py'], position: { x: 1, y: 1 } });
  await expectToast(page, { kind: 'warning', title: 'run.py was not added', description: blocked });
  await page.screenshot({ path: join(artifactsDir, 'front-drop-refused-1060x720.png') });
  assert.equal(await page.locator(confirm).count(), 0);
  assert.equal(desk.callsOf('shell:fs.exists').length, 0);
  await expectText(page, placeholder, 'no processes yet — a process shows its details here');
  // The add button stays in its place, says why it does nothing, and does nothing.
  assert.equal(await page.getAttribute(add, 'aria-disabled'), 'true');
  assert.equal(await tip(), blocked);
  await page.click(add, { force: true });
  // A list with a process: its drop room says the same.
  desk.documents['config/config.json'] = { processes: [{ id: 'a', name: 'render' }] };
  await desk.emit('vellmar://file-changed', { file: 'config', path: '/d/config/config.json', at: 1 });
  await expectText(page, hint, blocked);
  assert.equal(await page.getAttribute(hint, 'data-blocked'), '');
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, 'front-list-blocked-1060x720.png') });
  assert.equal(desk.callsOf('write_vellmar_json').length, 0);

  // Writable again: one invitation, in the same words in the card and the drop room.
  await desk.emit('vellmar://data-root-changed', { problem: null });
  await expectText(page, hint, dropHint);
  assert.equal(await page.getAttribute(add, 'aria-disabled'), null);
  assert.equal(await tip(), 'add process');
  await page.screenshot({ path: join(artifactsDir, 'front-list-writable-1060x720.png') });
  desk.documents['config/config.json'] = { processes: [] };
  await desk.emit('vellmar://file-changed', { file: 'config', path: '/d/config/config.json', at: 2 });
  await expectText(page, card, `no processes yet\n${dropHint}\nor use add process, above`);
  assert.equal(await page.locator(`${card} [data-icon="upload"]`).count(), 1);
  // A card queued while adds were possible stops offering the add once they are refused.
  await desk.emit('shell:drag-drop', { type: 'drop', paths: ['/srv/show/run.py'], position: { x: 1, y: 1 } });
  await expectText(page, `${confirm} [role="alert"]`, 'no program was found to run this — point this at the program');
  await desk.emit('vellmar://data-root-changed', { problem: unwritable });
  await expectText(page, `${confirm} [role="alert"]`, blocked);
  assert.equal(await page.locator(`${confirm} button:has-text("add process")`).isDisabled(), true);
  await page.keyboard.press('Escape');
  await desk.emit('vellmar://data-root-changed', { problem: null });
  await expectText(page, card, `no processes yet\n${dropHint}\nor use add process, above`);
  await page.click(add);
  await until(() => desk.documents['config/config.json'].processes.length === 1, LATE_MS, 'the added process');
  assert.equal(desk.callsOf('write_vellmar_json').length, 1);
});

test('a configuration that cannot be read is not shown as an empty list, and a last copy is spoken of only when there is one', async (t) => {
  const refused = "vellmar cannot read /var/lib/vellmar/config/config.json: permission denied — give your user read access to it (the vellmar service's installer sets this up); this window reads it again as soon as it changes.";
  let readable = false;
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    documents: { 'config/config.json': { processes: [{ id: 'a', name: 'render' }] } },
    handlers: {
      read_vellmar_json: ({ path }, d) => {
        if (path === 'config/config.json' && !readable) return new Refusal(refused);
        return path in d.documents ? structuredClone(d.documents[path]) : {};
      },
    },
  });
  const callout = '[data-testid="config-error"]';
  const add = '[data-testid="add-process"]';
  await expectText(page, callout, `could not read config.json, so the processes in it cannot be shown.\n${refused}`);
  await expectText(page, '[data-testid="process-list-unread"]', 'processes unknown\nconfig.json could not be read, so what it lists cannot be shown — see above');
  assert.equal(await page.locator('[data-testid="process-list-empty"]').count(), 0);
  assert.equal(await page.getAttribute(add, 'aria-disabled'), 'true');
  await expectText(page, '[data-testid="detail-placeholder"]', 'no process can be shown while config.json cannot be read');
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, 'front-config-unreadable-1060x640.png') });
  // Read once: listed. Refused again: the copy stays, and is said to be a copy.
  readable = true;
  await desk.emit('vellmar://file-changed', { file: 'config', path: '/d/config/config.json', at: 1 });
  await page.waitForSelector(callout, { state: 'detached' });
  await page.waitForSelector('[data-process-id="a"]');
  assert.equal(await page.getAttribute(add, 'aria-disabled'), null);
  await expectText(page, '[data-testid="detail-placeholder"]', 'select a process to view its details');
  readable = false;
  await desk.emit('vellmar://file-changed', { file: 'config', path: '/d/config/config.json', at: 2 });
  await expectText(page, callout, `could not read config.json — showing the last copy this window read.\n${refused}`);
  assert.equal(await visible(page, '[data-process-id="a"]'), true);
  assert.equal(await page.locator('[data-testid="process-list-unread"]').count(), 0);
  await expectText(page, '[data-testid="process-list-drop-hint"]', 'processes can be added once config.json can be read — see above');
});

test('a tooltip goes when the notice above its control comes or goes', async (t) => {
  const unwritable = 'vellmar cannot write to its data folder /var/lib/vellmar: permission denied';
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    documents: { 'config/config.json': { processes: [{ id: 'a', name: 'render' }] } },
  });
  await page.click('[data-process-id="a"]');
  await page.mouse.move(0, 0);
  // Shown by the keyboard's focus, which nothing moves away: a pointer resting where the
  // control was is not told it left by every web view either.
  const cases = [
    { control: 'button[aria-label="add process"]', tip: 'add process', problem: unwritable },
    { control: '[data-process-id="a"]', tip: 'inactive', problem: null },
  ];
  for (const c of cases) {
    await page.focus(c.control);
    await expectText(page, '[role="tooltip"]', c.tip);
    const before = await page.locator(c.control).boundingBox();
    await desk.emit('vellmar://data-root-changed', { problem: c.problem });
    await until(async () => (await page.locator(c.control).boundingBox()).y !== before.y, LATE_MS, `${c.control} moved`);
    await page.waitForSelector('[role="tooltip"]', { state: 'detached' });
  }
});

test('of two reads of the configuration that cross, the later one counts', async (t) => {
  const reads = [];
  const { page, desk } = await env.open(t, {
    handlers: {
      read_vellmar_json: ({ path }, d) => (path === 'config/config.json'
        ? new Promise((resolve) => reads.push(resolve))
        : structuredClone(d.documents[path] ?? {})),
    },
  });
  const list = (id) => ({ processes: [{ id, name: id }] });
  const rows = () => page.locator('[data-testid="process-row"]').evaluateAll((els) => els.map((e) => e.dataset.processId).join(' '));
  await until(() => reads.length === 1, LATE_MS, 'the first read');
  reads[0](list('first'));
  await until(async () => (await rows()) === 'first', LATE_MS, 'the first copy');
  // Counts the configuration's answers the page has received, each before the page's own handler runs.
  await page.evaluate(() => {
    const channel = window.webkit.messageHandlers.vellmar;
    const post = channel.postMessage;
    window.configAnswers = 0;
    channel.postMessage = (msg) => {
      const answer = post(msg);
      if (msg.cmd === 'read_vellmar_json' && msg.args.path === 'config/config.json') answer.finally(() => { window.configAnswers += 1; }).catch(() => {});
      return answer;
    };
  });
  // The document changes, then the folder: the read the folder's change started answers first.
  await desk.emit('vellmar://file-changed', { file: 'config', path: '/var/lib/vellmar/config/config.json', at: 1 });
  await until(() => reads.length === 2, LATE_MS, 'the read on the change');
  await desk.emit('vellmar://data-root-changed', { problem: null });
  await until(() => reads.length === 3, LATE_MS, 'the read on the folder');
  reads[2](list('latest'));
  await until(async () => (await rows()) === 'latest', LATE_MS, 'the latest copy');
  reads[1](list('stale'));
  await until(async () => (await page.evaluate(() => window.configAnswers)) === 2, LATE_MS, 'the stale answer');
  // Whatever the answer changed is drawn by the next task.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal(await rows(), 'latest');
});

test("the menu offers the icon menu's exit only where no notification area runs", async (t) => {
  let tray = true;
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    handlers: { tray_host_present: () => tray, exit_app: () => null },
  });
  const exitItem = '[data-testid="menu-exit"]';
  const openMenu = async () => {
    await page.click('[data-testid="app-menu-trigger"]');
    await page.waitForSelector('[data-testid="menu-docs"]');
  };
  await until(() => desk.callsOf('tray_host_present').length === 1, LATE_MS, 'the first question');
  await openMenu();
  assert.equal(await visible(page, exitItem), false);
  await page.keyboard.press('Escape');
  // The panel went away: the next opening of the menu asks again and offers the exit, which
  // asks the host to end the program.
  tray = false;
  await openMenu();
  await page.waitForSelector(exitItem);
  assert.equal(desk.callsOf('tray_host_present').length, 3);
  await page.click(exitItem);
  await until(() => desk.callsOf('exit_app').length === 1, LATE_MS, 'exit_app');
  // A question that fails offers nothing: only a plain "no" does.
  desk.handlers.tray_host_present = () => new Refusal('no bus');
  await openMenu();
  await page.waitForSelector(exitItem, { state: 'detached' });
});

test('the context menu is suppressed outside text fields', async (t) => {
  const { page } = await env.open(t);
  const prevented = (selector) => page.locator(selector).first().evaluate((el) => {
    const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    el.dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.equal(await prevented('.footer'), true);
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-report-issue"]');
  assert.equal(await prevented('[data-testid="report-description"]'), false);
});

test('dialogs keep the keyboard inside and give focus back when they close', async (t) => {
  const { page } = await env.open(t);
  const trigger = page.locator('[data-testid="app-menu-trigger"]');
  await trigger.focus();
  await page.keyboard.press('Enter');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-testid="report-issue-dialog"]');
  const inside = () => page.evaluate(() => !!document.activeElement.closest('[data-testid="report-issue-dialog"]'));
  // The first focus is where the person writes: typing at once does not change the category.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'feedback-description');
  await page.keyboard.type('s');
  assert.equal(await page.inputValue('#feedback-category'), 'bug');
  assert.equal(await page.inputValue('#feedback-description'), 's');
  for (let i = 0; i < 12; i += 1) {
    await page.keyboard.press('Tab');
    assert.equal(await inside(), true);
  }
  await page.locator('#feedback-category').focus();
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Close');
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-testid="report-issue-dialog"]', { state: 'detached' });
  // The menu's button is let in again by the render after the dialog has gone.
  await until(async () => (await page.evaluate(() => document.activeElement?.dataset.testid)) === 'app-menu-trigger',
    LATE_MS, 'the focus back on the menu button');
});

// The focus is given back while nothing else has it: a field the person went to as the dialog
// closed keeps it, and what they type there is not saved by a blur it did not ask for.
test('a field focused as a dialog closes keeps the focus the dialog would give back', async (t) => {
  const { page } = await env.open(t, { documents: { 'config/config.json': { processes: [{ id: 'a', name: 'render' }] } } });
  await page.click('[data-process-id="a"]');
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-report-issue"]');
  await page.waitForSelector('[data-testid="report-issue-dialog"]');
  // The menu's button, where the focus would go back, is let in again a render after the
  // dialog has gone: the field is focused before that.
  const seen = await page.evaluate(async () => {
    document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    while (document.querySelector('[data-testid="report-issue-dialog"]')) await new Promise((r) => { setTimeout(r, 0); });
    document.querySelector('#detail-name').focus();
    const first = document.activeElement?.id;
    await new Promise((r) => { setTimeout(r, 600); });
    return [first, document.activeElement?.id || document.activeElement?.dataset.testid || document.activeElement?.tagName];
  });
  assert.deepEqual(seen, ['detail-name', 'detail-name']);
});

// ---- a dialog owns the window ----------------------------------------------------------------

test("while a dialog is open only it and the window's own buttons can be used", async (t) => {
  for (const dialog of DIALOGS) {
    await t.test(dialog.name, async (t) => {
      const { page, desk } = await env.open(t, {
        platform: 'linux',
        documents: { 'config/config.json': { firebase: siteOf(dialog), processes: [{ id: 'a', name: 'render' }] } },
        handlers: {
          agent_cli_start: agentRuns(() => []),
          ...fakeFiles(dropFiles),
          'shell:window.minimize': () => null,
          'shell:window.toggle_maximize': () => null,
          'shell:window.is_maximized': () => false,
          'shell:window.start_dragging': () => null,
        },
      });
      await page.waitForSelector('[data-process-id="a"]');
      await dialog.open(page, desk);
      await page.waitForSelector(`[data-testid="${dialog.testId}"]`);

      // The menu's button stands above the dim layer but opens nothing.
      const trigger = page.locator('[data-testid="app-menu-trigger"]');
      const box = await trigger.boundingBox();
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await page.waitForTimeout(100);
      assert.equal(await page.locator('[role="menu"]').count(), 0);
      assert.equal(await trigger.isDisabled(), true);
      // Whatever lies behind the dialog is out of the pointer's reach.
      const behind = await page.evaluate(() => ['[data-process-id="a"]', '.footer', '.detail-pane', '.sidebar-divider'].map((sel) => {
        const r = document.querySelector(sel).getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + Math.min(r.width / 2, 20), r.top + r.height / 2);
        return hit?.closest('.main-row, .footer') && !hit.closest('.dialog-overlay') ? sel : null;
      }).filter(Boolean));
      assert.deepEqual(behind, []);
      // Nor can the keyboard reach it.
      const focusable = await page.evaluate(() => ['[data-process-id="a"]', '.sidebar-divider'].filter((sel) => {
        const el = document.querySelector(sel);
        el.focus();
        return document.activeElement === el;
      }));
      assert.deepEqual(focusable, []);
      // Files dragged over the window are not taken while another dialog is up: the person is
      // told, and the drag's source hears that they were not taken.
      if (dialog.testId !== 'drop-confirm') {
        await drop(desk, 'enter');
        assert.equal(await drop(desk, 'drop'), false);
        // What would show the drop (its reading of the files, the render after) has happened.
        await settled(page, desk);
        assert.equal(await page.locator('[data-testid="drop-overlay"], [data-testid="drop-confirm"]').count(), 0);
        // Beside the dialog, or waiting for room there (a tall dialog leaves none).
        await expectToast(page, { kind: 'warning', title: 'show.py was not added',
          description: 'nothing dropped on the window is taken while a dialog is open — close it, then drop again' }, { waiting: true });
      }
      // The window's own buttons still answer.
      await page.click('.window-buttons button[aria-label="minimise"]');
      await page.click('[data-testid="window-maximize"]');
      await until(() => desk.callsOf('shell:window.toggle_maximize').length === 1);
      assert.equal(desk.callsOf('shell:window.minimize').length, 1);
      // And the header still drags the window, leaving the dialog open.
      const spacer = await page.locator('.titlebar-spacer').boundingBox();
      const drags = desk.callsOf('shell:window.start_dragging').length;
      await page.mouse.move(spacer.x + spacer.width / 2, spacer.y + spacer.height / 2);
      await page.mouse.down();
      await page.mouse.up();
      await until(() => desk.callsOf('shell:window.start_dragging').length === drags + 1);
      assert.equal(await page.locator('[role="dialog"]').count(), 1);
      assert.equal(await visible(page, `[data-testid="${dialog.testId}"]`), true);
      mkdirSync(artifactsDir, { recursive: true });
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.screenshot({ path: join(artifactsDir, `front-dialog-owns-window-${dialog.testId}-linux.png`) });
      // A start with --pair: still one dialog, the join where the one open could be closed.
      await secondStart(desk, '--pair');
      await page.waitForSelector(`[data-testid="${dialog.pair}"]`);
      await settled(page, desk);
      assert.equal(await page.locator('[role="dialog"]').count(), 1);
    });
  }
});

// A dialog that cannot be closed keeps the window: a leave being carried out is not replaced
// by --pair or --restart-prompt, which wait until it has ended.
test('a leave being carried out is not replaced; the countdown and the join that were asked for follow as it ends', async (t) => {
  const [finish, finished] = step();
  const { page, desk } = await env.open(t, {
    handlers: {
      agent_cli_start: agentRuns((mode) => ({
        leave: [line('status', 'deregistering'), { until: finished }, line('done', {}), exit(0)],
        'dismiss-reboot': [line('done', {}), exit(0)],
      })[mode] || []),
    },
  });
  await menu(page, 'menu-leave-site');
  await page.click('[data-testid="leave-site-dialog"] button:has-text("leave site")');
  await expectText(page, '[data-testid="leave-status"]', 'deregistering…');
  await secondStart(desk, '--pair');
  await secondStart(desk, '--restart-prompt');
  await settled(page, desk);
  assert.equal(await visible(page, '[data-testid="leave-site-dialog"]'), true);
  assert.equal(await page.locator('[role="dialog"]').count(), 1);
  finish();
  await expectToast(page, { kind: 'success', title: 'this machine left its site' });
  // The finished leave can be closed, so it gives way at once: no one needs to be at the
  // machine for the planned restart to show. The countdown first, then the join.
  await page.waitForSelector('[data-testid="restart-countdown"]');
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, 'front-restart-prompt-after-leave.png') });
  assert.equal(await page.locator('[role="dialog"]').count(), 1);
  await page.click('[data-testid="restart-countdown"] button:has-text("cancel")');
  await page.waitForSelector('[data-testid="join-site-dialog"]');
  assert.equal(await page.locator('[role="dialog"]').count(), 1);
  // The machine has left its site, though this window has not read config.json since: the
  // pairing is asked for.
  await until(() => desk.runs.some((r) => r.mode === 'join'), LATE_MS, 'the pairing asked for after the leave');
});
