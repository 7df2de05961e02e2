// What the page puts over itself stands clear of what the person must reach, at the smallest
// window the shell allows and at a roomy one: notices with no dialog open and a long list, the
// tip that says why a menu entry is unavailable. Pictures go under <build>/artifacts.
import assert from 'node:assert/strict';
import { agentRuns, line, Refusal } from './harness.js';
import { browserSuite, expectToast, settle, settled, settledShot, test, until } from './util.js';

const env = browserSuite();

const SIZES = [{ width: 780, height: 540 }, { width: 1060, height: 640 }];
const tag = (v) => `${v.width}x${v.height}`;

const shot = (page, name) => settledShot(page, `clear-${name}`);

// A dozen processes and more: the list scrolls, and the selected one's detail pane is full.
const processes = Array.from({ length: 14 }, (_, i) => ({
  id: `p${i}`, name: `projection wall ${i + 1}`, exe_path: `/opt/show/bin/projection-wall-${i + 1}`, launch_mode: 'always',
  args: '--fullscreen', cwd: '/opt/show',
}));
const documents = {
  'config/config.json': { firebase: { enabled: true, site_id: 'site-1' }, processes },
  'tmp/app_states.json': { 41: { id: 'p0', status: 'RUNNING', timestamp: Math.floor(Date.now() / 1000) - 3600 } },
};

// The controls of the detail pane, the header and the footer whose centre a notice covers.
const coveredControls = (page) => page.evaluate(() => {
  const found = [];
  const controls = 'button, input, select, textarea, a[href], [role="switch"], [tabindex="0"]';
  for (const el of document.querySelectorAll(`:is(.detail-pane, [data-titlebar], .footer) :is(${controls})`)) {
    const r = el.getBoundingClientRect();
    if (!r.width || !r.height) continue;
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    if (x < 0 || y < 0 || x > innerWidth || y > innerHeight) continue;
    // Scrolled out of its pane's sight: nothing to press there.
    const hit = document.elementFromPoint(x, y);
    if (!hit || el.contains(hit)) continue;
    if (hit.closest('.toasts, .toasts-waiting')) found.push(el.getAttribute('aria-label') || el.id || el.textContent.trim().slice(0, 30) || el.tagName);
  }
  return found;
});

// A notice covers none of the detail pane's, the header's or the footer's controls, whatever
// the list's width, at both sizes: where the pane leaves no band the notices stand over the
// list's rows; where the list is too narrow for them (collapsed) they wait, and the header says
// that a failure waits.
for (const viewport of SIZES) {
  for (const list of [{ width: 288 }, { width: 200 }, { collapsed: true }]) {
    const named = list.collapsed ? 'collapsed' : `${list.width}`;
    test(`at ${tag(viewport)} with a long list ${named} notices cover no control of the detail pane, the header or the footer`, async (t) => {
      const { page, desk } = await env.open(t, {
        platform: 'linux', viewport, clock: true, documents,
        handlers: { sidebar_width: () => list.width ?? 288, sidebar_collapsed: () => Boolean(list.collapsed) },
      });
      await page.click('[data-process-id="p0"]');
      await page.waitForSelector('[data-testid="detail-header"]');
      await page.mouse.move(viewport.width / 2, 1);
      for (const name of ['one', 'two']) {
        await desk.emit('vellmar://tray-failure', { title: `${name} was added`, description: 'its launch mode is off — nothing will start it until you change that' });
      }
      await desk.emit('vellmar://tray-failure', {
        title: 'could not restart the service',
        description: 'the service manager refused: unit vellmar.service is masked — unmask it and try again',
      });
      await page.clock.runFor(300);
      await settle(page);
      await page.waitForTimeout(50);
      const covered = await coveredControls(page);
      await shot(page, `notices-list-${named}-${tag(viewport)}`);
      assert.deepEqual(covered, [], 'notices stand over controls');
      // The failure is in sight, or the header says that a failure waits.
      const said = await page.evaluate(() => Boolean(document.querySelector('[data-testid="toast"][data-kind="error"]'))
        || /failures? waits?/.test(document.querySelector('[data-testid="toasts-waiting"]')?.textContent ?? ''));
      assert.ok(said, 'the failure is neither in sight nor said to wait');
    });
  }
}

// The tip that says why a menu entry is unavailable stands clear of its entry and inside the
// window: wrapped to the room beside the menu, or above or below the entry.
for (const viewport of SIZES) {
  test(`at ${tag(viewport)} an unavailable menu entry's tip stands clear of its entry and inside the window`, async (t) => {
    const unwritable = 'vellmar cannot write to its data folder /var/lib/vellmar: permission denied — give your user access to it.';
    const found = [];
    for (const paired of [true, false]) {
      const { page } = await env.open(t, {
        platform: 'linux', viewport, clock: true, handlers: { data_root_problem: () => unwritable },
        documents: { 'config/config.json': { firebase: paired ? { enabled: true, site_id: 'site-1' } : { enabled: false }, processes: [] } },
      });
      await page.waitForSelector('[data-testid="data-root-problem"]');
      await page.click('[data-testid="app-menu-trigger"]');
      await page.waitForSelector('[role="menu"]');
      for (const id of paired ? ['menu-restart-service', 'menu-leave-site'] : ['menu-restart-service', 'menu-join-site']) {
        await page.hover(`[data-testid="${id}"]`, { force: true });
        await page.clock.runFor(500);
        await settle(page);
        const seen = await page.locator(`[data-testid="${id}"]`).evaluate((entry) => {
          const tip = document.querySelector('[role="tooltip"]');
          if (!tip) return ['no tip'];
          const a = entry.getBoundingClientRect();
          const b = tip.getBoundingClientRect();
          const out = [];
          if (b.left < a.right && b.right > a.left && b.top < a.bottom && b.bottom > a.top) {
            out.push(`the tip (${Math.round(b.left)}..${Math.round(b.right)}, ${Math.round(b.top)}..${Math.round(b.bottom)}) covers its entry (${Math.round(a.left)}..${Math.round(a.right)}, ${Math.round(a.top)}..${Math.round(a.bottom)})`);
          }
          if (b.left < 0 || b.top < 0 || b.right > innerWidth || b.bottom > innerHeight) out.push('the tip is not inside the window');
          if (tip.scrollHeight > tip.clientHeight + 1) out.push('the tip cuts its words');
          return out;
        });
        for (const s of seen) found.push(`${paired ? 'paired' : 'not paired'}, ${id}: ${s}`);
        await shot(page, `menu-tip-${id}-${tag(viewport)}`);
      }
    }
    assert.deepEqual(found, []);
  });
}

// A failure whose words take longer than 4 s to read stays for their reading time; a short
// one goes after its 4 s. Its time runs only while the window is shown: one that came while
// the window was hidden is there when it comes back.
for (const viewport of SIZES) {
  test(`at ${tag(viewport)} a long failure stays for its reading time, and no notice's time runs while the window is hidden`, async (t) => {
    const { page, desk } = await env.open(t, { platform: 'linux', viewport, clock: true, documents });
    await page.waitForSelector('[data-process-id="p0"]');
    await page.mouse.move(viewport.width / 2, 1);
    const long = 'the service manager refused: unit vellmar.service is masked, so nothing can start it; '
      + 'run systemctl unmask vellmar.service as the superuser, then restart the service from this menu or from the icon in the notification area. '
      + 'the last lines of the service log are in /var/lib/vellmar/logs/service.log';
    const count = (title) => page.locator(`[data-testid="toast"]:has([data-testid="toast-title"]:text-is("${title}"))`).count();
    await desk.emit('vellmar://tray-failure', { title: 'could not change start on login', description: long });
    await desk.emit('vellmar://tray-failure', { title: 'could not open the logs folder', description: 'no such folder' });
    await page.clock.runFor(4500);
    assert.deepEqual([await count('could not change start on login'), await count('could not open the logs folder')], [1, 0],
      'after 4.5 s the long failure is there and the short one gone');
    await page.clock.runFor(60 * (long.length + 31) - 4500 + 500);
    assert.equal(await count('could not change start on login'), 0, 'the long failure stayed past its reading time');

    // Hidden: the window closed to the notification area.
    const visibility = (state) => page.evaluate((s) => {
      Object.defineProperty(document, 'visibilityState', { value: s, configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    }, state);
    await visibility('hidden');
    await desk.emit('vellmar://tray-failure', { title: 'could not restart the service', description: 'the request folder is gone' });
    await page.clock.runFor(60_000);
    assert.equal(await count('could not restart the service'), 1, 'the failure went unseen while the window was hidden');
    await visibility('visible');
    await page.clock.runFor(3000);
    assert.equal(await count('could not restart the service'), 1, 'the failure went before its time once the window was shown');
    await page.clock.runFor(1500);
    assert.equal(await count('could not restart the service'), 0);
  });
}

// One Escape clears the notices standing over a dialog (those not yet in sight wait until the
// dialog closes, and none is lost); the next closes the dialog.
for (const viewport of SIZES) {
  test(`at ${tag(viewport)} one Escape clears what stands over a dialog, the next closes it, and no notice is lost`, async (t) => {
    const { page, desk } = await env.open(t, { platform: 'linux', viewport, clock: true, documents });
    await page.click('[data-process-id="p0"]');
    await page.click('[data-testid="edit-schedule"]');
    await page.waitForSelector('[data-testid="schedule-editor"]');
    await page.mouse.move(1, viewport.height / 2);
    for (let i = 1; i <= 6; i += 1) await desk.emit('vellmar://tray-failure', { title: `could not open the logs folder (${i})`, description: 'xdg-open is not installed' });
    await page.clock.runFor(300);
    await settle(page);
    const over = await page.evaluate(() => document.querySelector('.toasts')?.dataset.place === 'over');
    if (viewport.height === 540) assert.ok(over, 'the notices do not stand over the dialog: the test shows nothing');
    const inSight = () => page.locator('[data-testid="toast"]').count();
    const before = await inSight();
    assert.ok(before > 0, 'no notice in sight');
    await page.keyboard.press('Escape');
    await page.clock.runFor(100);
    await settle(page);
    if (over) {
      assert.equal(await page.locator('[data-testid="schedule-editor"]').count(), 1, 'the first Escape closed the dialog');
      assert.equal(await inSight(), 0, 'notices still stand over the dialog after one Escape');
      await page.keyboard.press('Escape');
    }
    await page.waitForSelector('[data-testid="schedule-editor"]', { state: 'detached' });
    // What waited comes into sight now.
    await page.clock.runFor(300);
    const left = await page.locator('[data-testid="toast"], [data-testid="toast-waiting"]').count();
    assert.equal(left, over ? 6 - before : 6, 'a notice was lost');
  });
}

// The detail header keeps its height, and restart and kill their place under the pointer,
// whatever its words say: the start time as it grows ("1 minute" to "4 minutes"), restarting
// (no start time: the old one's would be wrong), running again, the states no longer readable
// ("as last read"), killed. Its words stay whole. At both sizes, whatever the list's width.
const CLOCK_S = new Date('2026-03-02T10:00:01').getTime() / 1000;
const STATES = 'tmp/app_states.json';
const headerSteps = [
  { words: 'running started 1 minute ago', states: { 41: { id: 'p0', status: 'RUNNING', timestamp: CLOCK_S - 60 } } },
  { words: 'running started 4 minutes ago', wait: 3 * 60_000 },
  { words: 'restarting', states: { 41: { id: 'p0', status: 'RESTARTING', timestamp: CLOCK_S - 600 } } },
  { words: 'running started less than a minute ago', states: { 42: { id: 'p0', status: 'RUNNING', timestamp: CLOCK_S + 180 } } },
  { words: 'running as last read started less than a minute ago', unreadable: true },
  { words: 'killed', states: { 42: { id: 'p0', status: 'KILLED', timestamp: CLOCK_S + 180 } } },
];
for (const viewport of SIZES) {
  test(`at ${tag(viewport)} the detail header keeps its height and its buttons' place whatever its words say`, async (t) => {
    const found = [];
    for (const width of [200, 288, 400]) {
      const { page, desk } = await env.open(t, {
        platform: 'linux', viewport, clock: true, documents: { ...documents, [STATES]: headerSteps[0].states }, handlers: { sidebar_width: () => width },
      });
      await page.click('[data-process-id="p0"]');
      const read = desk.handlers.read_vellmar_json;
      const look = () => page.evaluate(() => {
        const h = document.querySelector('[data-testid="detail-header"]');
        const at = (name) => {
          const r = [...h.querySelectorAll('button')].find((b) => b.textContent.includes(name)).getBoundingClientRect();
          return `${Math.round(r.left)},${Math.round(r.top)}`;
        };
        const words = [...h.querySelectorAll('[data-testid="detail-status"], [data-testid="detail-status-stale"], [data-testid="detail-started"]')]
          .map((e) => e.textContent.replace(/\s+/g, ' ').trim()).join(' ');
        // Words cut at the room kept for them.
        const state = h.querySelector('.detail-state');
        return {
          words, cut: Boolean(state) && state.scrollWidth > state.clientWidth,
          height: Math.round(h.getBoundingClientRect().height), restart: at('restart'), kill: at('kill'),
        };
      });
      let first;
      for (const step of headerSteps) {
        if (step.wait) await page.clock.runFor(step.wait);
        if (step.states || step.unreadable) {
          if (step.states) desk.documents[STATES] = step.states;
          desk.handlers.read_vellmar_json = step.unreadable
            ? (a, d) => (a.path === STATES ? new Refusal('app_states.json: unexpected end of input') : read(a, d)) : read;
          await desk.emit('vellmar://file-changed', { file: 'app_states', path: `/var/lib/vellmar/${STATES}`, at: Date.now() });
          await page.clock.runFor(100);
        }
        let seen;
        await until(async () => (seen = await look()).words === step.words).catch(() => {});
        if (seen.words !== step.words) {
          found.push(`list ${width}: the header says "${seen.words}", not "${step.words}"`);
          break;
        }
        first ??= seen;
        if (seen.cut) found.push(`list ${width}: "${seen.words}" is cut`);
        for (const k of ['height', 'restart', 'kill']) {
          if (seen[k] !== first[k]) found.push(`list ${width}: ${k} ${first[k]} with "${first.words}", ${seen[k]} with "${seen.words}"`);
        }
      }
      await shot(page, `detail-header-killed-list-${width}-${tag(viewport)}`);
    }
    assert.deepEqual(found, []);
  });
}

// A row's menu says why restart and kill are not offered, as the detail pane does, its tip
// clear of the entry.
for (const viewport of SIZES) {
  test(`at ${tag(viewport)} a row's menu says why restart and kill are not offered`, async (t) => {
    const { page } = await env.open(t, { platform: 'linux', viewport, clock: true, documents });
    await page.click('[data-process-id="p1"]', { button: 'right' });
    await page.waitForSelector('[role="menu"]');
    const found = [];
    for (const [id, words] of [['row-menu-restart', 'nothing to restart while this process is inactive'], ['row-menu-kill', 'nothing to terminate while this process is inactive']]) {
      await page.hover(`[data-testid="${id}"]`, { force: true });
      await page.clock.runFor(500);
      const seen = await page.locator(`[data-testid="${id}"]`).evaluate((entry) => {
        const tip = document.querySelector('[role="tooltip"]');
        if (!tip) return { words: null };
        const a = entry.getBoundingClientRect();
        const b = tip.getBoundingClientRect();
        return { words: tip.textContent, over: b.left < a.right && b.right > a.left && b.top < a.bottom && b.bottom > a.top, disabled: entry.getAttribute('aria-disabled') };
      });
      if (seen.words !== words) found.push(`${id}: its tip says ${JSON.stringify(seen.words)}`);
      if (seen.over) found.push(`${id}: its tip covers it`);
      if (seen.disabled !== 'true') found.push(`${id}: offered`);
      await page.mouse.move(1, 1);
      await page.clock.runFor(100);
    }
    await shot(page, `row-menu-why-${tag(viewport)}`);
    assert.deepEqual(found, []);
  });
}

// Where vellmar's pairing answer names no page, "open pairing page" says why it cannot be used.
test('open pairing page says why it is not offered when the pairing answer names no page', async (t) => {
  const { page } = await env.open(t, {
    platform: 'linux', clock: true,
    documents: { 'config/config.json': { firebase: { enabled: false }, processes: [] } },
    handlers: { agent_cli_start: agentRuns(() => [line('phrase', { pairPhrase: 'amber river' })]) },
  });
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-join-site"]');
  await page.waitForSelector('[data-testid="join-phrase"]:has-text("amber river")');
  const button = page.locator('[data-testid="join-open-page"]');
  assert.equal(await button.isDisabled(), true);
  const tip = await button.evaluate((b) => document.getElementById(b.getAttribute('aria-describedby'))?.textContent ?? null);
  assert.equal(await page.locator('[data-testid="join-no-page"]').isVisible(), true, 'the reason is not in sight');
  await shot(page, 'join-no-pairing-page');
  assert.equal(tip, "vellmar's answer named no pairing page to open — approve this machine with the phrase above, from any device");
});

// After a kill, a failed restart and a delete, the keyboard stays in the page: the focus is on
// a control (the process's row, the row in a deleted one's place, the list's add button), not
// on the page's body; a row it lands on is in sight in the scrolled list (a tip would float
// over nothing there). After "+" the keyboard goes on into the new process's name: a space
// typed lands there and adds no second process.
test('the focus stays on a control in sight after a kill, a failed restart and a delete, and goes into the name after +', async (t) => {
  const { page, desk } = await env.open(t, {
    platform: 'linux', viewport: { width: 780, height: 540 },
    documents: {
      ...documents,
      'tmp/app_states.json': {
        41: { id: 'p0', status: 'RUNNING', timestamp: Math.floor(Date.now() / 1000) - 3600 },
        42: { id: 'p1', status: 'RUNNING', timestamp: Math.floor(Date.now() / 1000) - 60 },
      },
    },
    handlers: {
      terminate_pid: ({ pid }) => (pid === 42 ? new Refusal('pid 42 is running /usr/bin/other, not /opt/show/bin/projection-wall-2 — refusing to terminate it')
        : { method: 'signaled', waitedMs: 1, windowsClosed: 0, imagePath: '/opt/show/bin/projection-wall-1' }),
    },
  });
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return 'the body';
    if (!el.dataset.processId) return el.id || el.getAttribute('aria-label') || el.textContent.trim().slice(0, 20);
    const r = el.getBoundingClientRect();
    const box = el.closest('.process-rows').getBoundingClientRect();
    return `row ${el.dataset.processId}${r.top >= box.top - 1 && r.bottom <= box.bottom + 1 ? '' : ' out of sight'}`;
  });
  const found = [];
  // Kill.
  await page.click('[data-process-id="p0"]');
  await page.click('[data-testid="detail-header"] button:has-text("kill process")');
  await page.click('[data-testid="confirm-dialog"] button:has-text("kill")');
  await expectToast(page, { kind: 'success', title: 'projection wall 1 was killed' }).catch(() => {});
  await page.waitForFunction(() => document.querySelector('[data-testid="detail-status"]')?.textContent === 'killed');
  await page.waitForTimeout(300);
  if ((await focused()) === 'the body') found.push('after a kill the focus is on the body');
  // A restart the program refuses.
  await page.click('[data-process-id="p1"]');
  await page.click('[data-testid="detail-header"] button:has-text("restart process")');
  await page.click('[data-testid="confirm-dialog"] button:has-text("restart")');
  await page.waitForSelector('[data-testid="toast"][data-kind="error"]');
  await page.waitForTimeout(300);
  if ((await focused()) === 'the body') found.push('after a failed restart the focus is on the body');
  // Delete, from the row's menu, the list scrolled to its end: the first rows are out of sight.
  await page.evaluate(() => { const rows = document.querySelector('.process-rows'); rows.scrollTop = rows.scrollHeight; });
  await page.click('[data-process-id="p12"]', { button: 'right' });
  await page.click('[role="menu"] [role="menuitem"]:has-text("delete")');
  await page.click('[data-testid="confirm-dialog"] button:has-text("remove")');
  await page.waitForSelector('[data-process-id="p12"]', { state: 'detached' });
  await page.waitForTimeout(300);
  const afterDelete = await focused();
  if (afterDelete !== 'row p13') found.push(`after a delete the focus is on ${afterDelete}, not on the row in its place`);
  await shot(page, 'focus-after-delete-780x540');
  // "+", then a space.
  const rows = await page.locator('.process-row').count();
  await page.focus('[data-testid="add-process"]');
  await page.keyboard.press('Enter');
  await until(async () => (await page.locator('.process-row').count()) === rows + 1, undefined, 'the new process');
  await until(async () => (await focused()) === 'detail-name', undefined, 'the focus in the new name').catch(() => {});
  const afterAdd = await focused();
  if (afterAdd !== 'detail-name') found.push(`after + the focus is on ${afterAdd}, not in the new name`);
  await page.keyboard.press('Space');
  await settled(page, desk);
  const added = (await page.locator('.process-row').count()) - rows;
  if (added !== 1) found.push(`a space typed after + added ${added} processes`);
  assert.deepEqual(found, []);
});
