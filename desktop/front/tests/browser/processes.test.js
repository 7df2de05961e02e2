import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { artifactsDir, LATE_MS, Refusal } from './harness.js';
import { browserSuite, test, expectText, expectToast, fakeFiles, until, visible } from './util.js';

const env = browserSuite();
const config = (processes, extra = {}) => ({ 'config/config.json': { firebase: { enabled: true, site_id: 's' }, ...extra, processes } });
const doc = (desk) => desk.documents['config/config.json'];

test('add and duplicate: names, fields and selection', async (t) => {
  const { page, desk } = await env.open(t, { documents: { 'config/config.json': { other: 1 } } });
  await page.waitForSelector('[data-testid="process-list-empty"]');
  await page.click('button[aria-label="add process"]');
  await until(() => doc(desk).processes?.length === 1);
  const first = doc(desk).processes[0];
  assert.deepEqual(Object.keys(doc(desk)), ['other', 'processes']);
  assert.match(first.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(first.name, 'untitled process');
  await page.waitForSelector(`[data-process-id="${first.id}"][aria-current="true"]`);
  await page.click('button[aria-label="add process"]');
  await until(() => doc(desk).processes?.length === 2);
  assert.equal(doc(desk).processes[1].name, 'untitled process 2');

  await page.click(`[data-process-id="${first.id}"]`, { button: 'right' });
  await page.click('[role="menu"] >> text=duplicate');
  await until(() => doc(desk).processes.length === 3);
  const copy = doc(desk).processes[2];
  assert.equal(copy.name, 'untitled process (copy)');
  assert.equal(copy.launch_mode, 'off');
  await page.waitForSelector(`[data-process-id="${copy.id}"][aria-current="true"]`);
  // Restart and kill are offered only for a live process.
  await page.click(`[data-process-id="${first.id}"]`, { button: 'right' });
  assert.equal(await page.locator('[role="menuitem"]:has-text("kill process")').getAttribute('aria-disabled'), 'true');
  await page.keyboard.press('Escape');

  desk.handlers.write_vellmar_json = () => new Refusal('could not write config/config.json: read-only file system');
  await page.click('button[aria-label="add process"]');
  await expectToast(page, { kind: 'error', title: 'could not add the process', description: 'could not write config/config.json: read-only file system' });
});

test('kill: confirmation text, candidates and pids in order, the record marked KILLED, the toast', async (t) => {
  const { page, desk } = await env.open(t, {
    documents: {
      ...config([{ id: 'a', name: 'render', exe_path: '/Applications/Render.app', launch_mode: 'always', autolaunch: true }]),
      'tmp/app_states.json': { 41: { id: 'a', status: 'RUNNING', timestamp: 100 }, 40: { id: 'a', status: 'STOPPED', timestamp: 50 } },
    },
    handlers: {
      terminate_pid: ({ pid, expectedExe }) => {
        if (pid === 41 && expectedExe === '/Applications/Render.app') return new Refusal('pid 41 is running /x/Render, not /Applications/Render.app — refusing to terminate it');
        return { method: 'graceful', waitedMs: 20, windowsClosed: 1, imagePath: '/x/Render' };
      },
    },
  });
  await page.click('[data-process-id="a"]');
  await expectText(page, '[data-testid="detail-status"]', 'running');
  await page.click('button:has-text("kill process")');
  await page.waitForSelector('[data-testid="confirm-dialog"]');
  await expectText(page, '[data-testid="confirm-dialog"] .dialog-description',
    'kill render? it will be terminated, and because its launch mode is not off the service will start it again within a few seconds. set the launch mode to off first if you want it to stay stopped.');
  // Escape drops the request without running it.
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-testid="confirm-dialog"]', { state: 'detached' });
  assert.equal(desk.callsOf('terminate_pid').length, 0);
  await page.click('button:has-text("kill process")');
  await page.click('[data-testid="confirm-dialog"] button:has-text("kill")');
  await expectToast(page, { kind: 'success', title: 'render was killed', description: 'pid 41 — the service will start it again, because its launch mode is not off' });
  assert.deepEqual(desk.callsOf('terminate_pid'), [
    { pid: 41, expectedExe: '/Applications/Render.app', gracefulTimeoutMs: null },
    { pid: 41, expectedExe: 'Render.app', gracefulTimeoutMs: null },
  ]);
  assert.deepEqual(desk.documents['tmp/app_states.json']['41'], { id: 'a', status: 'KILLED', timestamp: 100 });
});

test('restart that finds no running instance warns and leaves the record alone', async (t) => {
  const states = { 7: { id: 'a', status: 'RUNNING' } };
  const { page, desk } = await env.open(t, {
    documents: { ...config([{ id: 'a', name: 'render', exe_path: '/usr/bin/render', launch_mode: 'off' }]), 'tmp/app_states.json': states },
    handlers: { terminate_pid: () => ({ method: 'not_found' }) },
  });
  await page.click('[data-process-id="a"]');
  await page.click('button:has-text("restart process")');
  await expectText(page, '[data-testid="confirm-dialog"] .dialog-description',
    'restart render? this will briefly stop the process before the service starts it again. its launch mode is off, so it will not be watched afterwards.');
  await page.click('[data-testid="confirm-dialog"] button:has-text("restart")');
  await expectToast(page, { kind: 'warning', title: 'no running instance of render was found' });
  assert.deepEqual(desk.documents['tmp/app_states.json'], states);
});

test('a kill that reads app_states.json blank or missing, as while another program rewrites it, reads it again and kills the running process', async (t) => {
  const STATES = 'tmp/app_states.json';
  let empty = 0;
  const { page, desk } = await env.open(t, {
    documents: {
      ...config([{ id: 'a', name: 'K1', exe_path: '/usr/bin/k1', launch_mode: 'off' }]),
      [STATES]: { 41: { id: 'a', status: 'RUNNING', timestamp: 100 } },
    },
    handlers: {
      read_vellmar_json: ({ path }, d) => {
        const held = path in d.documents ? structuredClone(d.documents[path]) : {};
        if (path !== STATES || empty === 0) return held;
        empty -= 1;
        return {};  // met blank, or the folder gone for a moment
      },
      terminate_pid: () => ({ method: 'signaled', waitedMs: 1, windowsClosed: 0, imagePath: '/usr/bin/k1' }),
    },
  });
  await page.click('[data-process-id="a"]');
  await expectText(page, '[data-testid="detail-status"]', 'running');
  await page.click('button:has-text("kill process")');
  empty = 2;
  await page.click('[data-testid="confirm-dialog"] button:has-text("kill")');
  await expectToast(page, { kind: 'success', title: 'K1 was killed', description: 'pid 41 — it stays stopped until you set its launch mode to always on or scheduled' });
  assert.deepEqual(desk.callsOf('terminate_pid').map((c) => c.pid), [41]);
  assert.equal(desk.documents[STATES][41].status, 'KILLED');
});

test('launch mode: precondition warning, the mode written, the state adjusted', async (t) => {
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    documents: {
      ...config([{ id: 'a', name: 'render', exe_path: '', launch_mode: 'off', autolaunch: false }]),
      'tmp/app_states.json': { 9: { id: 'a', status: 'STOPPED', timestamp: 3, note: 'kept' } },
    },
  });
  await page.click('[data-process-id="a"]');
  await page.click('[data-testid="launch-mode-always"]');
  await expectToast(page, { kind: 'warning', title: 'a program path is required before a launch mode can be set' });
  assert.equal(desk.callsOf('write_vellmar_json').length, 0);
  assert.equal(await page.locator('[data-testid="launch-mode-off"]').getAttribute('aria-checked'), 'true');

  await page.fill('#detail-exe_path', '  /usr/bin/render ');
  await page.keyboard.press('Enter');
  await until(() => doc(desk).processes[0].exe_path === '/usr/bin/render');
  await page.click('[data-testid="launch-mode-always"]');
  await until(() => doc(desk).processes[0].launch_mode === 'always');
  assert.equal(doc(desk).processes[0].autolaunch, true);
  await until(() => desk.documents['tmp/app_states.json']['9'].status === 'QUEUED');
  assert.deepEqual(desk.documents['tmp/app_states.json']['9'], { id: 'a', status: 'QUEUED', timestamp: 3, note: 'kept' });
  // Timing fields dim while the mode is off and carry it.
  assert.equal(await page.locator('[data-testid="when-to-run-timing"]').getAttribute('data-dimmed'), null);
});

test('detail form: Enter saves once with the save rule; a reload while typing keeps the typed text', async (t) => {
  const { page, desk } = await env.open(t, {
    documents: config([{ id: 'a', name: 'render', exe_path: '/x', cwd: '/old', time_to_init: 20, extra: true }]),
  });
  await page.click('[data-process-id="a"]');
  await page.fill('#detail-wait', ' 9 ');
  await page.keyboard.press('Enter');
  await until(() => desk.callsOf('write_vellmar_json').length === 1);
  await page.fill('#detail-name', 'render 2 ');
  await page.keyboard.press('Enter');
  await until(() => doc(desk).processes[0].name === 'render 2');
  await page.waitForTimeout(150);
  assert.equal(desk.callsOf('write_vellmar_json').length, 2);
  assert.deepEqual(doc(desk).processes[0], {
    id: 'a', name: 'render 2', exe_path: '/x', cwd: '/old', time_to_init: '10', extra: true,
    file_path: '', time_delay: '0', relaunch_attempts: '5',
  });
  assert.equal(await page.inputValue('#detail-wait'), '10');

  // Clearing the name and leaving writes nothing.
  await page.fill('#detail-name', '');
  await page.locator('#detail-name').blur();
  await page.waitForTimeout(100);
  assert.equal(desk.callsOf('write_vellmar_json').length, 2);

  await page.fill('#detail-name', 'typed');
  desk.documents['config/config.json'].processes[0].cwd = '/new';
  await desk.emit('vellmar://file-changed', { file: 'config', path: '/d/config/config.json', at: 1 });
  await page.waitForTimeout(250);
  assert.equal(await page.inputValue('#detail-name'), 'typed');
  await page.locator('#detail-name').blur();
  await until(() => doc(desk).processes[0].name === 'typed');
  assert.equal(doc(desk).processes[0].cwd, '/old');
  // With no field focused, a reload shows the stored value at once.
  desk.documents['config/config.json'].processes[0].cwd = '/newer';
  await desk.emit('vellmar://file-changed', { file: 'config', path: '/d/config/config.json', at: 2 });
  await until(async () => (await page.inputValue('#detail-cwd')) === '/newer');
});

test('stopped process: restart and kill disabled; Windows offers priority and visibility', async (t) => {
  const { page, desk } = await env.open(t, {
    platform: 'windows',
    documents: {
      ...config([{ id: 'a', name: 'r', exe_path: 'C:\\r.exe', visibility: 'Hide', priority: 'idle', launch_mode: 'always' }]),
      'tmp/app_states.json': { 3: { id: 'a', status: 'STOPPED', timestamp: 1 } },
    },
    handlers: { detail_sections: () => ({ whatToRun: true, whenToRun: true, howToRun: true }) },
  });
  await page.click('[data-process-id="a"]');
  assert.equal(await page.locator('button:has-text("kill process")').isDisabled(), true);
  assert.equal(await page.locator('button:has-text("restart process")').isDisabled(), true);
  await page.hover('button:has-text("kill process")', { force: true });
  await page.waitForSelector('[role="tooltip"]:has-text("kill — nothing to terminate while this process is stopped")');
  await page.waitForSelector('[data-testid="priority"]');
  assert.equal(await page.inputValue('[data-testid="priority"]'), 'Normal');
  assert.equal(await page.inputValue('[data-testid="visibility"]'), 'Hidden');
  await page.selectOption('[data-testid="priority"]', 'High');
  await until(() => doc(desk).processes[0].priority === 'High');
});

test('row drag reorders; a short move is a click; Escape cancels', async (t) => {
  const ids = ['a', 'b', 'c', 'd'];
  const { page, desk } = await env.open(t, { documents: config(ids.map((id) => ({ id, name: id }))) });
  const centre = async (id) => {
    const b = await page.locator(`[data-process-id="${id}"]`).boundingBox();
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  };
  const b = await centre('b');
  const d = await centre('d');
  await page.mouse.move(b.x, b.y);
  await page.mouse.down();
  await page.mouse.move(b.x, b.y + 3);
  await page.mouse.up();
  await page.waitForSelector('[data-process-id="b"][aria-current="true"]');
  assert.equal(desk.callsOf('write_vellmar_json').length, 0);

  await page.mouse.move(b.x, b.y);
  await page.mouse.down();
  await page.mouse.move(b.x, b.y + 10);
  await page.mouse.move(b.x, d.y + 5);
  assert.equal(await page.evaluate(() => document.body.dataset.rowDragging), 'true');
  await page.keyboard.press('Escape');
  await page.mouse.up();
  assert.equal(await page.evaluate(() => document.body.dataset.rowDragging), undefined);
  assert.equal(desk.callsOf('write_vellmar_json').length, 0);

  // The row's status tip, shown under the pointer before the drag, goes as the drag begins and
  // stays away while it lasts.
  await page.mouse.move(b.x, b.y);
  await page.waitForSelector('[role="tooltip"]');
  await page.mouse.down();
  await page.mouse.move(b.x, b.y + 10);
  await page.mouse.move(b.x, d.y + 5);
  await page.waitForTimeout(600);
  assert.equal(await page.locator('[role="tooltip"]').count(), 0, 'a tip stays up during the drag');
  await page.mouse.up();
  await until(() => doc(desk).processes.map((e) => e.id).join('') === 'acdb');
});

test('schedule editor: typed times, overnight ranges, week view and the saved list', async (t) => {
  const { page, desk } = await env.open(t, {
    documents: {
      ...config([{ id: 'a', name: 'r', exe_path: '/r', launch_mode: 'scheduled', schedules: null }]),
      'tmp/service_status.json': { firebase: { connected: true, site_id: 's', schedule_timezone: 'America/Argentina/Buenos_Aires' } },
    },
  });
  await page.click('[data-process-id="a"]');
  await expectText(page, '[data-testid="schedule-note"]', '(no schedule set — runs at all times)');
  await page.click('[data-testid="edit-schedule"]');
  await page.waitForSelector('[data-testid="schedule-editor"]');
  await expectText(page, '[data-testid="schedule-editor"] .dialog-description', /times run on the site's clock \(Buenos Aires\)\.$/);
  assert.equal(await page.locator('[data-testid="schedule-block"]').count(), 1);
  const start = page.locator('input[aria-label="start"]');
  const stop = page.locator('input[aria-label="stop"]');
  await start.click();
  await page.keyboard.type('10pm');
  await page.keyboard.press('Enter');
  await stop.click();
  await page.keyboard.type('600');
  await stop.blur();
  await page.waitForSelector('.badge:has-text("+1 day")');
  const segs = await page.locator('[data-testid="week-summary-mon"] .week-seg').evaluateAll((els) => els.map((e) => [e.style.top, e.style.height]));
  assert.equal(segs.length, 2);
  assert.equal(await page.locator('[data-testid="week-summary-sat"]').getAttribute('data-active'), null);
  // Arrow keys step an hour; Escape drops the edit without closing the editor.
  await stop.click();
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Escape');
  assert.equal(await visible(page, '[data-testid="schedule-editor"]'), true);
  await page.click('button:has-text("add schedule block")');
  assert.equal(await page.locator('[data-testid="schedule-block"]').count(), 2);
  await page.locator('[data-testid="schedule-block"]').nth(1).locator('button[aria-label="monday"]').click();
  await page.click('button:has-text("save schedule")');
  await until(() => Array.isArray(doc(desk).processes[0].schedules));
  const saved = doc(desk).processes[0].schedules;
  assert.equal(saved.length, 2);
  assert.deepEqual(saved[0], { days: ['mon', 'tue', 'wed', 'thu', 'fri'], ranges: [{ start: '22:00', stop: '05:00' }] });
  assert.equal(saved[1].colorIndex, 1);
  await expectText(page, '[data-testid="schedule-note"]', 'mon, tue, wed, thu, fri: 22:00-05:00 | tue, wed, thu, fri: 09:00-17:00');
});

test('drops: analysis, refusals, the queue and adding', async (t) => {
  const files = { '/Applications/Render.app': 'dir', '/Applications': 'dir', '/tmp/run.sh': 'file', '/tmp/show.toe': 'file', '/tmp': 'dir' };
  const { page, desk } = await env.open(t, {
    documents: config([{ id: 'x', name: 'Show' }]),
    handlers: {
      ...fakeFiles(files),
      'shell:dialog.open': () => '/Applications/TouchDesigner.app',
    },
  });
  await page.waitForSelector('[data-process-id="x"]');
  await desk.emit('shell:drag-drop', { type: 'enter', paths: ['/tmp/run.sh'], position: { x: 1, y: 1 } });
  await page.waitForSelector('[data-testid="drop-overlay"]');
  await desk.emit('shell:drag-drop', { type: 'drop', paths: ['/Applications/Render.app', '/tmp/run.sh', '/tmp/show.toe', '/applications/render.app/'], position: { x: 1, y: 1 } });
  await page.waitForSelector('[data-testid="drop-overlay"]', { state: 'detached' });
  await expectToast(page, { kind: 'warning', title: 'run.sh was not added', description: 'vellmar does not know how to launch a .sh file' });
  await page.waitForSelector('[data-testid="drop-confirm"]');
  await expectText(page, '[data-testid="drop-confirm"] .dialog-description', 'vellmar read this as an application. 1 more file is waiting.');
  assert.equal(await page.inputValue('#drop-name'), 'render');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'drop-name');
  await page.keyboard.press('Enter');
  await until(() => doc(desk).processes.length === 2);
  const added = doc(desk).processes[1];
  assert.equal(added.exe_path, '/Applications/Render.app');
  assert.equal(added.cwd, '/Applications');
  assert.equal(added.launch_mode, 'off');
  await expectToast(page, { kind: 'success', title: 'render was added', description: 'its launch mode is off — nothing will start it until you change that' });

  await expectText(page, '[data-testid="drop-confirm"] .dialog-description', 'vellmar read this as a touchdesigner project.');
  await expectText(page, '[data-testid="drop-confirm"] [role="alert"]', 'touchdesigner was not found on this machine — point this at TouchDesigner.app');
  await page.fill('#drop-name', ' show ');
  await page.click('[data-testid="drop-confirm"] button[aria-label="browse for an app"]');
  await expectText(page, '[data-testid="drop-confirm"] [role="alert"]', 'a process named show already exists on this machine');
  assert.equal(await page.locator('[data-testid="drop-confirm"] button:has-text("add process")').isDisabled(), true);
  // Edited, the card is passed over by skip only: Escape leaves it, as a press beside does.
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-testid="dialog-kept"]');
  await page.click('[data-testid="drop-confirm"] button:has-text("skip")');
  await page.waitForSelector('[data-testid="drop-confirm"]', { state: 'detached' });

  // Drops are ignored while a process row is being dragged inside the list.
  await page.evaluate(() => { document.body.dataset.rowDragging = 'true'; });
  await desk.emit('shell:drag-drop', { type: 'drop', paths: ['/Applications/Render.app'], position: { x: 1, y: 1 } });
  await page.waitForTimeout(150);
  assert.equal(await visible(page, '[data-testid="drop-confirm"]'), false);
});

test('a refused edit shows what the file holds again, but for the field being typed in', async (t) => {
  const { page, desk } = await env.open(t, { documents: config([{ id: 'a', name: 'render', exe_path: '/x' }]) });
  await page.click('[data-process-id="a"]');
  const unwritable = 'vellmar cannot save /var/lib/vellmar/config/config.json: permission denied: your user may not write '
    + "to it or to the folder /var/lib/vellmar/config that holds it — give your user write access to both (the vellmar service's "
    + 'installer sets this up), then try again; config.json was left as it was.';
  desk.handlers.write_vellmar_json = () => new Refusal(unwritable);
  const fields = () => page.evaluate(() => ['#detail-name', '#detail-delay', '#detail-wait'].map((s) => document.querySelector(s).value));
  // Enter: every field back, the corrected empty timings too.
  await page.fill('#detail-name', 'renamed');
  await page.keyboard.press('Enter');
  await expectToast(page, { kind: 'error', title: 'could not save the process', description: unwritable });
  await until(async () => JSON.stringify(await fields()) === JSON.stringify(['render', '', '']), undefined, 'the stored fields');
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, 'front-save-refused-1060x640.png') });
  // Leaving for another field that is typed in meanwhile: that one keeps its text.
  let answer;
  desk.handlers.write_vellmar_json = () => new Promise((r) => { answer = r; });
  await page.fill('#detail-name', 'renamed again');
  await page.click('#detail-delay');
  await until(() => answer, undefined, 'the write');
  await page.keyboard.type('7');
  answer(new Refusal(unwritable));
  await until(async () => (await fields())[0] === 'render', undefined, 'the name back');
  assert.deepEqual(await fields(), ['render', '07', '']);
  assert.equal(await page.locator('[data-process-id="a"]').innerText(), 'render');
  assert.equal(doc(desk).processes[0].name, 'render');
});

test('a process added at the end of a long list is scrolled into view', async (t) => {
  const many = Array.from({ length: 12 }, (_, i) => ({ id: `p${i}`, name: `process ${i}` }));
  const { page, desk } = await env.open(t, { viewport: { width: 780, height: 540 }, documents: config(many) });
  await page.waitForSelector('[data-process-id="p11"]');
  await page.click('button[aria-label="add process"]');
  await until(() => doc(desk).processes.length === 13);
  const added = doc(desk).processes[12].id;
  const row = `[data-process-id="${added}"][aria-current="true"]`;
  await page.waitForSelector(row);
  const inView = () => page.evaluate((sel) => {
    const r = document.querySelector(sel).getBoundingClientRect();
    const box = document.querySelector('.process-rows').getBoundingClientRect();
    return r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
  }, row);
  await until(inView, undefined, 'the added row in view');
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, 'front-added-in-view-780x540.png') });
});

// Every control of the detail pane that changes the process, and how it is found.
const EDIT_CONTROLS = [
  '#detail-name', '#detail-exe_path', '#detail-file_path', '#detail-cwd', '#detail-delay', '#detail-wait', '#detail-attempts',
  '[data-testid="priority"]', '[data-testid="visibility"]', 'button[aria-label="browse for an executable"]',
  'button[aria-label="browse for a file"]', 'button[aria-label="browse for a working directory"]',
  '[data-testid="launch-mode-off"]', '[data-testid="launch-mode-always"]', '[data-testid="launch-mode-scheduled"]',
  '[data-testid="edit-schedule"]',
];

// Each control that cannot be used, with the text that says why; an offered one shows none.
const controlStates = (page) => page.evaluate((selectors) => selectors.map((sel) => {
  const el = document.querySelector(sel);
  if (!el) return { sel, missing: true };
  const why = (el.getAttribute('aria-describedby') || '').split(' ').map((id) => document.getElementById(id)?.textContent || '').join(' ').trim();
  return { sel, unavailable: el.matches(':disabled') || el.readOnly === true, why };
}), EDIT_CONTROLS);

test('while the data folder cannot be written the detail pane offers no change: each control says why; reading and selecting stay', async (t) => {
  const unwritable = "vellmar cannot write to its data folder /var/lib/vellmar: permission denied — give your user access to it (the vellmar service's installer sets this up); vellmar picks it up as soon as it can write to it.";
  const rootReason = 'this process can be changed once vellmar can write to its data folder — see the notice above';
  const configReason = 'this process can be changed once config.json can be read — see above';
  let problem = unwritable;
  const { page, desk } = await env.open(t, {
    platform: 'windows',
    viewport: { width: 1280, height: 800 },
    documents: {
      ...config([
        { id: 'a', name: ' render ', exe_path: 'C:\\show\\render.exe', launch_mode: 'scheduled', autolaunch: true,
          schedules: [{ days: ['mon'], ranges: [{ start: '09:00', stop: '17:00' }] }] },
        { id: 'b', name: 'wall', exe_path: 'C:\\show\\wall.exe', cwd: 'C:\\show' },
      ]),
      'tmp/app_states.json': { 41: { id: 'a', status: 'RUNNING', timestamp: Math.floor(Date.now() / 1000) - 3600 } },
    },
    handlers: {
      data_root_problem: () => problem,
      detail_sections: () => ({ whatToRun: true, whenToRun: true, howToRun: true }),
      terminate_pid: () => ({ method: 'graceful', waitedMs: 1, windowsClosed: 1, imagePath: 'C:\\show\\render.exe' }),
    },
  });
  const kill = 'button:has-text("kill process")';
  const restart = 'button:has-text("restart process")';
  const tip = async (sel) => {
    await page.mouse.move(0, 0);
    await page.hover(sel, { force: true });
    const shown = await page.waitForSelector('[role="tooltip"]');
    return shown.innerText();
  };
  await page.click('[data-process-id="a"]');
  await page.waitForSelector('[data-testid="data-root-problem"]');
  await until(async () => (await page.inputValue('#detail-name')) === ' render ', LATE_MS, 'the process shown');
  const blockedStates = await controlStates(page);
  assert.deepEqual(blockedStates.filter((c) => !c.unavailable || c.why !== rootReason), [], 'controls offered, or not saying why');
  await expectText(page, '[data-testid="detail-blocked"]', rootReason);
  // The running process is neither restarted nor killed: both would mark it in the folder.
  assert.equal(await page.locator(kill).isDisabled(), true);
  assert.equal(await page.locator(restart).isDisabled(), true);
  assert.match(await tip(kill), /^kill — not while vellmar cannot write to its data folder/);
  assert.match(await tip(restart), /^restart — not while vellmar cannot write to its data folder/);
  assert.equal(await tip('[data-testid="edit-schedule"]'), rootReason);
  // Tries that change nothing: typing, Enter, a launch mode, a priority.
  await page.click('#detail-name');
  await page.keyboard.type('x');
  await page.keyboard.press('Enter');
  await page.click('[data-testid="launch-mode-off"]', { force: true });
  await page.click('[data-testid="edit-schedule"]', { force: true });
  assert.equal(await page.inputValue('#detail-name'), ' render ');
  assert.equal(await page.locator('[data-testid="schedule-editor"]').count(), 0);
  // Reading stays: the schedule's summary, the fields' texts; sections open and close.
  await expectText(page, '[data-testid="schedule-note"]', 'mon: 09:00-17:00');
  await page.click('[data-testid="how-to-run-toggle"]');
  await until(() => desk.callsOf('set_detail_section').length === 1, LATE_MS, 'the section remembered');
  mkdirSync(artifactsDir, { recursive: true });
  await page.click('[data-testid="how-to-run-toggle"]');
  await page.mouse.move(0, 0);
  await page.screenshot({ path: join(artifactsDir, 'front-detail-read-only-1280x800.png') });
  await page.setViewportSize({ width: 780, height: 540 });
  await page.screenshot({ path: join(artifactsDir, 'front-detail-read-only-780x540.png') });
  // Selecting stays; the list's menu offers no change either, and says why.
  await page.click('[data-process-id="b"]');
  await until(async () => (await page.inputValue('#detail-name')) === 'wall', LATE_MS, 'the other process shown');
  await page.click('[data-process-id="b"]', { button: 'right' });
  for (const item of ['duplicate', 'delete', 'kill process', 'restart process']) {
    assert.equal(await page.locator(`[role="menuitem"]:has-text("${item}")`).getAttribute('aria-disabled'), 'true', item);
  }
  await expectText(page, '[data-testid="process-actions-blocked"]', rootReason);
  await page.keyboard.press('Escape');
  assert.equal(desk.callsOf('write_vellmar_json').length, 0);
  assert.equal(desk.callsOf('terminate_pid').length, 0);

  // Writable again: everything is offered, and a change is saved.
  problem = null;
  await desk.emit('vellmar://data-root-changed', { problem: null });
  await page.waitForSelector('[data-testid="detail-blocked"]', { state: 'detached' });
  assert.deepEqual((await controlStates(page)).filter((c) => c.unavailable || c.why), []);
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.click('[data-process-id="a"]');
  assert.equal(await page.locator(kill).isDisabled(), false);
  // A schedule being edited when the folder closes can be read, not saved.
  await page.click('[data-testid="edit-schedule"]');
  await page.waitForSelector('[data-testid="schedule-editor"]');
  await desk.emit('vellmar://data-root-changed', { problem: unwritable });
  // The editor says the folder's words itself: the notice they would point at lies under the dimmed page.
  await expectText(page, '[data-testid="schedule-blocked"]', `this process can be changed once vellmar can write to its data folder: ${unwritable}`);
  assert.equal(await page.locator('[data-testid="schedule-editor"] button:has-text("save schedule")').isDisabled(), true);
  assert.equal(await page.locator('[data-testid="schedule-editor"] [data-day="tue"]').isDisabled(), true);
  assert.equal(await page.locator('[data-testid="schedule-editor"] input[aria-label="start"]').isDisabled(), true);
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-testid="schedule-editor"]', { state: 'detached' });
  // Text typed but not saved when the folder closes gives way to what the file holds.
  await desk.emit('vellmar://data-root-changed', { problem: null });
  await page.waitForSelector('[data-testid="detail-blocked"]', { state: 'detached' });
  await page.fill('#detail-cwd', 'C:\\elsewhere');
  await desk.emit('vellmar://data-root-changed', { problem: unwritable });
  await until(async () => (await page.inputValue('#detail-cwd')) === '', LATE_MS, 'the stored cwd back');
  await page.click('[data-testid="detail-status"]');
  assert.equal(desk.callsOf('write_vellmar_json').length, 0);

  // config.json that cannot be read refuses changes of the process, not its restart and kill.
  await desk.emit('vellmar://data-root-changed', { problem: null });
  desk.handlers.read_vellmar_json = ({ path }) => (path === 'config/config.json' ? new Refusal('config.json: invalid json at line 1') : structuredClone(desk.documents[path] ?? {}));
  await desk.emit('vellmar://file-changed', { file: 'config', path: '/d/config/config.json', at: 2 });
  await expectText(page, '[data-testid="detail-blocked"]', configReason);
  assert.deepEqual((await controlStates(page)).filter((c) => !c.unavailable || c.why !== configReason), []);
  assert.equal(await page.locator(kill).isDisabled(), false);
  await page.click(kill);
  await page.click('[data-testid="confirm-dialog"] button:has-text("kill")');
  await until(() => desk.documents['tmp/app_states.json'][41]?.status === 'KILLED', LATE_MS, 'the kill marked');
  assert.equal(desk.callsOf('write_vellmar_json').filter((a) => a.path === 'config/config.json').length, 0);
});

test('a change is made to what config.json holds when it is written: made again after another writer, never written over processes from a blank read', async (t) => {
  const CONFIG = 'config/config.json';
  const originals = [{ id: 'o1', name: 'one' }, { id: 'o2', name: 'two' }, { id: 'o3', name: 'three' }];
  // `between`: what another program does to the document after the page's read of it and
  // before its write (once per read while it is set).
  let blank = 0;
  let between = null;
  const { page, desk } = await env.open(t, {
    documents: config(originals),
    handlers: {
      read_vellmar_json: ({ path }, d) => {
        const held = path in d.documents ? structuredClone(d.documents[path]) : {};
        if (path !== CONFIG) return held;
        if (blank > 0) {
          blank -= 1;
          return {};  // met while the other program had it truncated
        }
        if (between) between();
        return held;
      },
    },
  });
  await page.waitForSelector('[data-process-id="o3"]');
  const ids = () => doc(desk).processes.map((e) => e.id);
  const writes = () => desk.callsOf('write_vellmar_json').filter((a) => a.path === CONFIG);

  // A blank read: its change is refused by the writer, made again to the fresh copy.
  blank = 1;
  await page.click('button[aria-label="add process"]');
  await until(() => ids().length === 4, LATE_MS, 'the add written');
  assert.deepEqual(ids().slice(0, 3), ['o1', 'o2', 'o3']);
  assert.deepEqual(writes().map((w) => w.madeFrom.processes?.length ?? 0), [0, 3]);

  // Another writer between the read and the write: its process stays, the add lands beside it.
  between = () => {
    between = null;
    desk.documents[CONFIG] = { ...doc(desk), processes: [...doc(desk).processes, { id: 'svc' }] };
  };
  await page.click('button[aria-label="add process"]');
  await until(() => ids().length === 6, LATE_MS, 'the second add written');
  assert.deepEqual(ids().slice(0, 5), ['o1', 'o2', 'o3', ids()[3], 'svc']);

  // One that never stops: refused in words, nothing of the page's written.
  let n = 0;
  between = () => {
    n += 1;
    desk.documents[CONFIG] = { ...doc(desk), processes: [...doc(desk).processes, { id: `busy${n}` }] };
  };
  const before = writes().length;
  const added = ids();
  await page.click('button[aria-label="add process"]');
  await expectToast(page, {
    kind: 'error',
    title: 'could not add the process',
    description: '/var/lib/vellmar/config/config.json changed meanwhile (another program wrote it while this change was made); nothing was written',
  });
  between = null;
  assert.equal(writes().length - before, 4);
  assert.deepEqual(ids(), [...added, 'busy1', 'busy2', 'busy3', 'busy4']);
});

test('kill and restart are offered only where their mark can be written; a kill whose mark is refused stops nothing', async (t) => {
  const STATES = 'tmp/app_states.json';
  const cannot = 'permission denied: your user may not write to it or to the folder /var/lib/vellmar/tmp that holds it';
  let problem = cannot;
  const { page, desk } = await env.open(t, {
    viewport: { width: 1280, height: 800 },
    documents: {
      ...config([{ id: 'a', name: 'victim', exe_path: '/usr/bin/victim', launch_mode: 'always' }]),
      [STATES]: { 41: { id: 'a', status: 'RUNNING', timestamp: Math.floor(Date.now() / 1000) - 60 } },
    },
    handlers: {
      document_write_problem: ({ path }) => (path === STATES ? problem : null),
      terminate_pid: () => ({ method: 'graceful', waitedMs: 1, windowsClosed: 0, imagePath: '/usr/bin/victim' }),
    },
  });
  const kill = 'button:has-text("kill process")';
  const restart = 'button:has-text("restart process")';
  const tip = async (sel) => {
    await page.mouse.move(0, 0);
    await page.evaluate(() => document.activeElement?.blur());  // a focused control shows its tip too
    await page.waitForSelector('[role="tooltip"]', { state: 'detached' });
    await page.hover(sel, { force: true });
    return (await page.waitForSelector('[role="tooltip"]')).innerText();
  };
  await page.click('[data-process-id="a"]');
  await expectText(page, '[data-testid="detail-status"]', 'running');
  await until(async () => page.locator(kill).isDisabled(), LATE_MS, 'kill not offered');
  assert.equal(await page.locator(restart).isDisabled(), true);
  assert.equal(await tip(kill), `kill — not while vellmar cannot save app_states.json, where the stop is marked as wanted for the service: ${cannot}`);
  assert.equal(await tip(restart), `restart — not while vellmar cannot save app_states.json, where the restart is marked for the service: ${cannot}`);
  await page.click('[data-process-id="a"]', { button: 'right' });
  for (const item of ['kill process', 'restart process']) {
    assert.equal(await page.locator(`[role="menuitem"]:has-text("${item}")`).getAttribute('aria-disabled'), 'true', item);
  }
  await expectText(page, '[data-testid="process-actions-unmarked"]',
    `restart and kill wait: vellmar cannot save app_states.json, where the stop is marked as wanted for the service: ${cannot}`);
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, 'front-kill-unmarkable-menu.png') });
  await page.keyboard.press('Escape');
  await page.hover(kill, { force: true });
  await page.waitForSelector('[role="tooltip"]');
  await page.screenshot({ path: join(artifactsDir, 'front-kill-unmarkable-tip.png') });

  // The folder seemed writable when offered, and refuses the mark, which comes before any signal.
  problem = null;
  await desk.emit('vellmar://file-changed', { file: 'app_states', path: '/d/tmp/app_states.json', at: 1 });
  await until(async () => !(await page.locator(kill).isDisabled()), LATE_MS, 'kill offered again');
  const refusal = `vellmar cannot save /var/lib/vellmar/tmp/app_states.json: ${cannot} — give your user write access to both (the vellmar service's installer sets this up), then try again; app_states.json was left as it was.`;
  const write = desk.handlers.write_vellmar_json;
  desk.handlers.write_vellmar_json = (args, d) => (args.path === STATES ? new Refusal(refusal) : write(args, d));
  await page.click(kill);
  await page.click('[data-testid="confirm-dialog"] button:has-text("kill")');
  await expectToast(page, {
    kind: 'error',
    title: 'could not kill victim',
    description: `vellmar cannot save app_states.json, where the stop is marked as wanted for the service: ${refusal} — nothing was done`,
  });
  assert.equal(desk.callsOf('terminate_pid').length, 0);
  assert.equal(desk.documents[STATES][41].status, 'RUNNING');

  // A states read that fails: the statuses shown say they are the last copy read, where they are shown.
  const unread = 'vellmar cannot read /var/lib/vellmar/tmp/app_states.json: tmp/ is a link, which vellmar does not follow — put the folder itself in its place; this window reads it again as soon as it changes.';
  const read = desk.handlers.read_vellmar_json;
  desk.handlers.read_vellmar_json = (args, d) => (args.path === STATES ? new Refusal(unread) : read(args, d));
  await desk.emit('vellmar://file-changed', { file: 'app_states', path: '/d/tmp/app_states.json', at: 2 });
  await expectText(page, '[data-testid="process-states-stale"]', 'statuses as last read — app_states.json could not be read');
  await expectText(page, '[data-testid="detail-status-stale"]', 'as last read');
  assert.equal(await tip('[data-testid="detail-status-stale"]'), `app_states.json could not be read: ${unread}`);
  await page.screenshot({ path: join(artifactsDir, 'front-states-last-copy.png') });
  desk.handlers.read_vellmar_json = read;
  await desk.emit('vellmar://file-changed', { file: 'app_states', path: '/d/tmp/app_states.json', at: 3 });
  await page.waitForSelector('[data-testid="process-states-stale"]', { state: 'detached' });
});

test('without the service a restart is refused in words, the records it would act on show what they are, and launch modes say they wait for it', async (t) => {
  const now = Math.floor(Date.now() / 1000);
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    documents: {
      ...config([
        { id: 'a', name: 'logger', exe_path: '/opt/kiosk/logger.sh', launch_mode: 'always', autolaunch: true },
        { id: 'b', name: 'render', exe_path: '/usr/bin/python3', launch_mode: 'always', autolaunch: true },
        { id: 'c', name: 'clock', exe_path: '/usr/bin/clock', launch_mode: 'scheduled', autolaunch: true },
        { id: 'd', name: 'player', exe_path: '/usr/bin/player', launch_mode: 'always', autolaunch: true },
      ]),
      'tmp/app_states.json': {
        41: { id: 'a', status: 'RUNNING', timestamp: now - 60 },
        42: { id: 'b', status: 'RESTARTING', timestamp: now - 60 },
        43: { id: 'c', status: 'QUEUED', timestamp: now - 60 },
        44: { id: 'd', status: 'RESTARTING', timestamp: now - 60 },
      },
    },
    handlers: {
      service_status: () => ({ installed: false, running: false, state: 'not_installed', startType: 'unknown', statusFile: { exists: false, ageSecs: null, stale: true } }),
      process_running: ({ pid }) => pid === 44,
    },
  });
  const restartWords = 'the vellmar service is not installed on this machine, so nothing would start the process again';
  await page.click('[data-process-id="a"]');
  await expectText(page, '[data-testid="detail-status"]', 'running');
  // The kill stays offered (it says that nothing starts the process again); the restart is not.
  await until(async () => page.locator('button:has-text("restart process")').isDisabled(), LATE_MS, 'restart refused');
  assert.equal(await page.locator('button:has-text("kill process")').isDisabled(), false);
  await page.hover('button:has-text("restart process")', { force: true });
  await page.waitForSelector(`[role="tooltip"]:has-text("restart — ${restartWords}")`);
  await expectText(page, '[data-testid="launch-mode-no-service"]', 'launch modes act once the vellmar service is installed on this machine');
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, 'front-restart-no-service.png') });
  await page.click('[data-process-id="a"]', { button: 'right' });
  assert.equal(await page.locator('[role="menuitem"]:has-text("restart process")').getAttribute('aria-disabled'), 'true');
  assert.notEqual(await page.locator('[role="menuitem"]:has-text("kill process")').getAttribute('aria-disabled'), 'true');
  await expectText(page, '[data-testid="process-actions-no-service"]', `no restart: ${restartWords}`);
  await page.screenshot({ path: join(artifactsDir, 'front-restart-no-service-menu.png') });
  await page.keyboard.press('Escape');

  // Marked restarting with no service to start it: stopped, and nothing under way; queued with
  // none to launch it: not running. The file's own word is in the status's tip.
  for (const [id, shown, recorded] of [['b', 'stopped', 'restarting'], ['c', 'inactive', 'queued']]) {
    await page.click(`[data-process-id="${id}"]`);
    await expectText(page, '[data-testid="detail-status"]', shown);
    assert.equal(await page.locator('[data-testid="detail-started"]').count(), 0, id);
    assert.equal(await page.locator('button:has-text("restart process")').isDisabled(), true, id);
    assert.equal(await page.getAttribute(`[data-process-id="${id}"]`, 'data-status'), shown === 'stopped' ? 'STOPPED' : 'INACTIVE');
    await page.hover('[data-testid="detail-status"]');
    await page.waitForSelector(`[role="tooltip"]:has-text("app_states.json marks it ${recorded}, but the vellmar service, which would act on that, is not installed on this machine")`);
  }
  // Marked restarting, but its pid still runs (a restart whose stop never came): running, and
  // it can be killed.
  await page.click('[data-process-id="d"]');
  await expectText(page, '[data-testid="detail-status"]', 'running');
  await until(async () => !(await page.locator('button:has-text("kill process")').isDisabled()), LATE_MS, 'kill offered');
  assert.equal(await page.locator('button:has-text("restart process")').isDisabled(), true);
  assert.equal(desk.callsOf('terminate_pid').length, 0);
  assert.equal(desk.documents['tmp/app_states.json'][42].status, 'RESTARTING');
});

test('each kill and restart asked in the window leaves one line in the program log: name, pid and outcome', async (t) => {
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    documents: {
      ...config([
        { id: 'a', name: 'logger', exe_path: '/opt/kiosk/logger.sh', launch_mode: 'off' },
        { id: 'b', name: 'render', exe_path: '/usr/bin/python3', launch_mode: 'off' },
      ]),
      'tmp/app_states.json': { 41: { id: 'a', status: 'RUNNING', timestamp: 100 }, 42: { id: 'b', status: 'RUNNING', timestamp: 100 } },
    },
    handlers: {
      terminate_pid: ({ pid, expectedExe }) => (pid === 42
        ? new Refusal(`pid 42 is running /usr/bin/sleep, not ${expectedExe} — refusing to terminate it`)
        : { method: 'signaled', waitedMs: 3, windowsClosed: 0, imagePath: '/usr/bin/dash' }),
    },
  });
  const lines = () => desk.callsOf('log_event').filter((c) => c.message.includes('as asked in the window'));
  const ask = async (id, action) => {
    await page.click(`[data-process-id="${id}"]`, { button: 'right' });
    await page.click(`[role="menuitem"]:has-text("${action} process")`);
    await page.click(`[data-testid="confirm-dialog"] button:text-is("${action}")`);
  };
  await ask('a', 'restart');
  await expectToast(page, { kind: 'success', title: 'logger was stopped' });
  await ask('b', 'kill');
  await expectToast(page, { kind: 'error', title: 'could not kill render' });
  await ask('a', 'kill');
  await expectToast(page, { kind: 'success', title: 'logger was killed' });
  await until(() => lines().length === 3);
  assert.deepEqual(lines(), [
    { level: 'info', message: 'stopped logger (pid 41) for a restart, as asked in the window' },
    { level: 'warn', message: 'could not kill render (pid 42), as asked in the window: pid 42 is running /usr/bin/sleep, not python3 — refusing to terminate it' },
    { level: 'info', message: 'killed logger (pid 41), as asked in the window' },
  ]);
});

test('a kill under way is shown: its status says so, restart and kill wait, and its end is said once', async (t) => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    viewport: { width: 780, height: 540 },
    documents: {
      ...config([{ id: 'a', name: 'player', exe_path: '/opt/kiosk/player.sh', launch_mode: 'always', autolaunch: true }]),
      'tmp/app_states.json': { 41: { id: 'a', status: 'RUNNING', timestamp: Math.floor(Date.now() / 1000) - 60 } },
    },
    handlers: { terminate_pid: async () => { await held; return { method: 'terminated', waitedMs: 5012, windowsClosed: 0, imagePath: '/usr/bin/dash' }; } },
  });
  const kill = '[data-testid="detail-header"] button:has-text("kill process")';
  const restart = '[data-testid="detail-header"] button:has-text("restart process")';
  await page.click('[data-process-id="a"]');
  await expectText(page, '[data-testid="detail-status"]', 'running');
  const before = await page.locator(kill).boundingBox();
  await page.click(kill);
  await page.click('[data-testid="confirm-dialog"] button:text-is("kill")');
  await until(() => desk.callsOf('terminate_pid').length === 1);
  // Marked before the signal; the window says the kill is under way, not the record's word.
  assert.equal(desk.documents['tmp/app_states.json'][41].status, 'KILLED');
  await expectText(page, '[data-testid="detail-status"]', 'killing…');
  assert.equal(await page.locator(kill).isDisabled(), true);
  assert.equal(await page.locator(kill).getAttribute('aria-busy'), 'true');
  assert.equal(await page.locator(restart).isDisabled(), true);
  assert.deepEqual(await page.locator(kill).boundingBox(), before, 'the kill button stays where it was');
  await page.hover(kill, { force: true });
  await page.waitForSelector('[role="tooltip"]:has-text("kill — a kill of this process is under way")');
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, 'front-kill-under-way.png') });
  await page.mouse.move(0, 0);
  await page.click('[data-process-id="a"]', { button: 'right' });
  assert.equal(await page.locator('[role="menuitem"]:has-text("kill process")').getAttribute('aria-disabled'), 'true');
  assert.equal(await page.locator('[role="menuitem"]:has-text("restart process")').getAttribute('aria-disabled'), 'true');
  await page.screenshot({ path: join(artifactsDir, 'front-kill-under-way-menu.png') });
  await page.keyboard.press('Escape');
  release();
  await expectToast(page, { kind: 'success', title: 'player was killed' });
  await expectText(page, '[data-testid="detail-status"]', 'killed');
  assert.equal(desk.callsOf('terminate_pid').length, 1);
  assert.equal(desk.callsOf('log_event').filter((c) => c.message.includes('as asked in the window')).length, 1);
});
