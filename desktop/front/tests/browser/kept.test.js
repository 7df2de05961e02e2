// What a person wrote and has not saved or sent is not lost on a road they did not choose: a
// dialog that gives way to a launch flag's keeps it for its next opening, a page that comes
// back takes it from the program, a held report can be read and copied while the data folder
// refuses a send, and "reload window" and an exit ask first where it would be lost.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { agentRuns, artifactsDir, exit, HELD_REPORTS, line, Refusal } from './harness.js';
import { browserSuite, expectText, expectToast, fakeFiles, settled, test, until } from './util.js';

const env = browserSuite();

const shot = async (page, name) => {
  mkdirSync(artifactsDir, { recursive: true });
  // Painted as it stays, not while it fades in.
  await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity)
    .map((a) => a.finished.catch(() => {}))));
  await page.screenshot({ path: join(artifactsDir, `front-${name}.png`) });
};
const CONFIG = {
  firebase: { enabled: true, site_id: 'site-1' },
  processes: [{ id: 'a', name: 'render', exe_path: '/usr/bin/render', cwd: '/srv', launch_mode: 'scheduled',
    schedules: [{ name: 'days', days: ['mon'], ranges: [{ start: '09:00', stop: '17:00' }] }] },
  { id: 'b', name: 'wall', exe_path: '/usr/bin/wall', cwd: '/srv', launch_mode: 'scheduled',
    schedules: [{ name: 'nights', days: ['tue'], ranges: [{ start: '20:00', stop: '23:00' }] }] }],
};
const editor = '[data-testid="schedule-editor"]';
const card = '[data-testid="drop-confirm"]';
const join_ = '[data-testid="join-site-dialog"]';
const report = '[data-testid="report-issue-dialog"]';
const blockName = `${editor} [aria-label="block 1 name"]`;
const secondStart = (desk, flag) => desk.emit('vellmar://second-instance', { argv: ['/app', flag], cwd: '/' });
const openEditor = async (page) => {
  await page.click('[data-process-id="a"]');
  await page.click('[data-testid="edit-schedule"]');
  await page.waitForSelector(editor);
};
const openReport = async (page) => {
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-report-issue"]');
  await page.waitForSelector(report);
};
// Whether the window shows the element at its centre and its corners: nothing stands over it,
// and no scrolled box hides it.
const inSight = (page, locator) => locator.first().evaluate((el) => {
  const r = el.getBoundingClientRect();
  return [[r.left + r.width / 2, r.top + r.height / 2], [r.left + 3, r.top + 3], [r.right - 3, r.bottom - 3]]
    .every(([x, y]) => el.contains(document.elementFromPoint(x, y)));
});
const closeJoin = async (page) => {
  await page.keyboard.press('Escape');
  await page.waitForSelector(join_, { state: 'detached' });
};

test('an edited schedule and an edited add-process card given way to a second start come back at their next opening, said', async (t) => {
  const files = { '/srv/show/run.py': 'file', '/srv/show/b.py': 'file', '/srv/show/c.py': 'file' };
  const { page, desk } = await env.open(t, { platform: 'linux', documents: { 'config/config.json': CONFIG }, handlers: fakeFiles(files) });

  await openEditor(page);
  await page.fill(blockName, 'late shift');
  await until(() => desk.kept.schedule?.edits?.[0]?.blocks?.[0]?.name === 'late shift', undefined, 'the edit kept by the program');
  await secondStart(desk, '--pair');
  await page.waitForSelector(join_);
  await page.waitForSelector(editor, { state: 'detached' });
  await expectToast(page, { kind: 'info', title: 'your unsaved schedule changes were kept — edit schedule opens with them again' });
  await closeJoin(page);
  // Another process's edit, thrown away, leaves the first one's kept.
  await page.click('[data-process-id="b"]');
  await page.click('[data-testid="edit-schedule"]');
  await page.fill(blockName, 'early shift');
  await until(() => desk.kept.schedule?.edits?.length === 2, undefined, 'both edits kept');
  await page.click(`${editor} button:has-text("cancel")`);
  await until(() => desk.kept.schedule?.edits?.length === 1, undefined, 'the second edit let go');
  await page.click('[data-process-id="a"]');
  await page.click('[data-testid="edit-schedule"]');
  await page.waitForSelector(editor);
  assert.equal(await page.inputValue(blockName), 'late shift');
  await expectText(page, '[data-testid="schedule-back"]', 'your unsaved changes are back — save schedule keeps them, cancel throws them away');
  await shot(page, 'schedule-edit-back-after-give-way');
  // Cancel is the person's own: the edit goes, here and in the program.
  await page.click(`${editor} button:has-text("cancel")`);
  await until(() => !('schedule' in desk.kept), undefined, 'the edit let go');
  await page.click('[data-testid="edit-schedule"]');
  assert.equal(await page.inputValue(blockName), 'days');
  assert.equal(await page.locator('[data-testid="schedule-back"]').count(), 0);
  await page.keyboard.press('Escape');
  await page.waitForSelector(editor, { state: 'detached' });

  // The notice names every card that waits, the edited one and the files behind it.
  await desk.emit('shell:drag-drop', { type: 'drop', paths: Object.keys(files), position: { x: 1, y: 1 } });
  await page.waitForSelector(card);
  await page.fill('#drop-name', 'show runner');
  await until(() => desk.kept.add?.cards?.[0]?.entry?.name === 'show runner', undefined, 'the card kept by the program');
  await secondStart(desk, '--pair');
  await page.waitForSelector(join_);
  await page.waitForSelector(card, { state: 'detached' });
  await expectToast(page, { kind: 'info',
    title: 'your unsaved changes to the process you were adding and the 2 other files waiting were kept — shown again once the other dialog closes' });
  await closeJoin(page);
  await page.waitForSelector(card);
  assert.equal(await page.inputValue('#drop-name'), 'show runner');
  await expectText(page, '[data-testid="drop-back"]', 'your unsaved changes are back — add process adds it, skip passes over this file');
  await expectText(page, '[data-testid="drop-remaining"]', '2 more files are waiting.');
  await shot(page, 'add-card-back-after-give-way');
  for (let i = 0; i < 3; i += 1) await page.click(`${card} button:has-text("skip")`);
  await until(() => !('add' in desk.kept), undefined, 'the card let go');
});

test('a page that comes back takes the schedule edit, the card and the report it was writing from the program, and says so', async (t) => {
  const files = { '/srv/show/run.py': 'file' };
  const { page, desk } = await env.open(t, { platform: 'linux', documents: { 'config/config.json': CONFIG }, handlers: fakeFiles(files) });
  await openEditor(page);
  await page.fill(blockName, 'late shift');
  await until(() => desk.kept.schedule?.edits?.[0]?.blocks?.[0]?.name === 'late shift', undefined, 'the edit kept');
  // The page goes (a reload starts it from nothing but what the desktop keeps).
  await page.reload();
  await page.waitForSelector('.frame');
  await expectToast(page, { kind: 'info', title: 'your unsaved schedule changes for render are back — edit schedule opens with them' });
  await page.waitForSelector('[data-testid="edit-schedule"]');
  await page.click('[data-testid="edit-schedule"]');
  await page.waitForSelector(editor);
  assert.equal(await page.inputValue(blockName), 'late shift');
  await page.waitForSelector('[data-testid="schedule-back"]');
  await page.click(`${editor} button:has-text("cancel")`);
  // Cancel is the person's own: the edit goes.
  await page.waitForSelector(editor, { state: 'detached' });
  await until(() => !('schedule' in desk.kept), undefined, 'the edit let go');

  await desk.emit('shell:drag-drop', { type: 'drop', paths: ['/srv/show/run.py'], position: { x: 1, y: 1 } });
  await page.fill('#drop-name', 'show runner');
  await until(() => desk.kept.add?.cards?.[0]?.entry?.name === 'show runner', undefined, 'the card kept');
  await page.reload();
  await page.waitForSelector(card);
  assert.equal(await page.inputValue('#drop-name'), 'show runner');
  await page.waitForSelector('[data-testid="drop-back"]');
  await expectToast(page, { kind: 'info', title: 'your unsaved changes are back — the process you were adding is shown again' });
  await page.click(`${card} button:has-text("skip")`);

  await openReport(page);
  await page.fill('[data-testid="report-description"]', 'the wall went dark at nine');
  await until(() => desk.kept.report?.description === 'the wall went dark at nine', undefined, 'the report kept');
  await page.reload();
  await page.waitForSelector('.frame');
  await expectToast(page, { kind: 'info', title: 'the report you were writing is back — submit issue opens with it again' });
  // Taken from the program into the data folder's keeping.
  await until(() => desk.documents[HELD_REPORTS]?.reports?.[0]?.description === 'the wall went dark at nine', undefined, 'the report in the data folder');
  await openReport(page);
  assert.equal(await page.inputValue('[data-testid="report-description"]'), 'the wall went dark at nine');
  await page.waitForSelector('[data-testid="report-back"]');
  await shot(page, 'report-back-after-page-came-back');

  // What the program could not keep is said by the page that comes back.
  const lost = await env.open(t, { platform: 'linux', documents: { 'config/config.json': CONFIG },
    kept: { schedule: { lost: 'it is larger than vellmar keeps of a draft (128 KiB, 200000 bytes here)' } } });
  await expectToast(lost.page, { kind: 'warning', title: 'your unsaved schedule changes could not be kept',
    description: 'it is larger than vellmar keeps of a draft (128 KiB, 200000 bytes here)' });
  await until(() => !('schedule' in lost.desk.kept), undefined, 'the words said once');
});

test('a report held while the data folder refuses a send can be read and copied, and sent once the folder is mended', async (t) => {
  const problem = '/var/lib/vellmar is read-only for this user';
  let folder = null;
  const runs = [];
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    handlers: {
      data_root_problem: () => folder,
      write_vellmar_json: ({ path, json }, d) => {
        if (folder) return new Refusal(`could not write ${path}: ${folder}`);
        d.documents[path] = structuredClone(json);
        return { lock: 'held', waitedMs: 0, attempts: 1, bytes: 1 };
      },
      agent_cli_start: agentRuns((mode) => {
        runs.push(mode);
        return [line('done', { issueNumber: 4 }), exit(0)];
      }),
    },
  });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await openReport(page);
  await page.fill('[data-testid="report-description"]', 'the wall went dark at nine');
  // The folder turns read-only; a second start takes the window from the report.
  folder = problem;
  await desk.emit('vellmar://data-root-changed', { problem });
  await secondStart(desk, '--pair');
  await page.waitForSelector(join_);
  await expectToast(page, { kind: 'warning', title: 'the report you were writing is kept only while vellmar runs' });
  await until(() => desk.kept['held-reports']?.[0]?.description === 'the wall went dark at nine', undefined, 'the program keeping it');
  await closeJoin(page);

  // "submit issue" opens with it although a send would be refused now.
  await openReport(page);
  assert.equal(await page.inputValue('[data-testid="report-description"]'), 'the wall went dark at nine');
  await page.waitForSelector('[data-testid="report-refused"]');
  assert.equal(await page.locator(`${report} button:has-text("submit")`).isDisabled(), true);
  await page.click('[data-testid="report-copy"]');
  await expectText(page, '[data-testid="report-copy"]', 'copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'something broke\n\nthe wall went dark at nine');
  await shot(page, 'report-held-read-only-folder');

  // Mended: the same dialog sends it.
  folder = null;
  await desk.emit('vellmar://data-root-changed', { problem: null });
  await until(async () => !(await page.locator(`${report} button:has-text("submit")`).isDisabled()), undefined, 'submit offered');
  await page.click(`${report} button:has-text("submit")`);
  await expectToast(page, { kind: 'success', title: 'thanks — your issue was sent as #4' });
  assert.deepEqual(runs.filter((m) => m !== 'join'), ['report-issue']);
  await until(() => !('held-reports' in desk.kept) && !('report' in desk.kept), undefined, 'the program letting it go');
});

test('reload window asks first while a report lives only in this window, and an exit asks while the program keeps words', async (t) => {
  const problem = '/var/lib/vellmar is read-only for this user';
  let keeps = true;
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    handlers: {
      data_root_problem: () => problem,
      write_vellmar_json: ({ path }) => new Refusal(`could not write ${path}: ${problem}`),
      keep_draft: ({ name, draft }, d) => {
        if (!keeps && draft !== null) return new Refusal('the application is shutting down');
        if (draft === null) delete d.kept[name];
        else d.kept[name] = structuredClone(draft);
        return null;
      },
      exit_app: () => null,
    },
    kept: {
      'held-reports': [{ key: '0b7e1c2a-1111-4222-8333-444455556666', category: 'bug', description: 'the wall went dark at nine',
        attachLogs: false, attachments: [], error: null }],
    },
  });
  await expectToast(page, { kind: 'info', title: 'a report you wrote that was not sent is back — submit issue opens with it again' });
  await settled(page, desk);

  // The program keeps it: a reload loses nothing and asks nothing.
  await page.evaluate(() => { window.before = true; });
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-reload"]');
  await until(() => page.evaluate(() => !window.before && !!document.querySelector('.frame')), undefined, 'the reload');
  await expectToast(page, { kind: 'info', title: 'a report you wrote that was not sent is back — submit issue opens with it again' });

  // Now the program refuses it: once it is shown and taken away again by a second start, it
  // lives only in this window.
  keeps = false;
  await openReport(page);
  assert.equal(await page.inputValue('[data-testid="report-description"]'), 'the wall went dark at nine');
  await secondStart(desk, '--pair');
  await page.waitForSelector(join_);
  await closeJoin(page);
  await settled(page, desk);
  await page.evaluate(() => { window.before = true; });
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-reload"]');
  const confirm = '[data-testid="confirm-dialog"]';
  await page.waitForSelector(confirm);
  await expectText(page, `${confirm} .dialog-title`, 'reload the window?');
  await expectText(page, `${confirm} .dialog-description`, /^a report you wrote that was not sent is kept only in this window — vellmar could not keep it anywhere else \(the application is shutting down\), and a reload throws it away\.$/);
  await shot(page, 'reload-asks-first');
  await page.click(`${confirm} button:has-text("cancel")`);
  await settled(page, desk);
  assert.equal(await page.evaluate(() => window.before), true);
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-reload"]');
  await page.click(`${confirm} button:has-text("reload anyway")`);
  await until(() => page.evaluate(() => !window.before && !!document.querySelector('.frame')), undefined, 'the reload');

  // The program asks before an exit that would lose what it keeps.
  keeps = true;
  await settled(page, desk);
  desk.kept['held-reports'] = [{ key: '0b7e1c2a-1111-4222-8333-444455556666', category: 'bug', description: 'the wall went dark at nine',
    attachLogs: false, attachments: [], error: null }];
  await desk.emit('vellmar://exit-asked', null);
  await page.waitForSelector(confirm);
  await expectText(page, `${confirm} .dialog-title`, 'exit vellmar?');
  await expectText(page, `${confirm} .dialog-description`, 'a report you wrote that was not sent is kept only while vellmar runs — exiting throws it away.');
  await shot(page, 'exit-asks-first');
  await page.click(`${confirm} button:has-text("cancel")`);
  await until(() => desk.callsOf('exit_app').length === 1, undefined, 'the answer');
  assert.deepEqual(desk.callsOf('exit_app'), [{ confirmed: false }]);
  await desk.emit('vellmar://exit-asked', null);
  await page.click(`${confirm} button:has-text("exit anyway")`);
  await until(() => desk.callsOf('exit_app').length === 2, undefined, 'the answer');
  assert.deepEqual(desk.callsOf('exit_app')[1], { confirmed: true });
});

// A draft the program refused to keep lives in this window alone: an exit asks, and names it.
test('an exit while a draft could not be kept asks, and names what only this window holds', async (t) => {
  const words = 'it is larger than vellmar keeps of a draft (128 KiB, 140000 bytes here)';
  const confirm = '[data-testid="confirm-dialog"]';
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    documents: { 'config/config.json': CONFIG },
    handlers: {
      // As the program does: the words stand in the refused draft's place.
      keep_draft: ({ name, draft }, d) => {
        if (draft === null) delete d.kept[name];
        else if (name === 'schedule') {
          d.kept[name] = { lost: words };
          return new Refusal(words);
        } else d.kept[name] = structuredClone(draft);
        return null;
      },
      exit_app: () => null,
    },
  });
  await openEditor(page);
  await page.fill(blockName, 'late shift');
  await expectToast(page, { kind: 'warning', title: 'your unsaved schedule changes could not be kept' });
  await desk.emit('vellmar://exit-asked', null);
  await until(async () => desk.callsOf('exit_app').length > 0 || (await page.locator(confirm).count()) > 0, undefined, 'a question or an answer');
  assert.deepEqual(desk.callsOf('exit_app'), [], 'the exit went on without a question');
  await expectText(page, `${confirm} .dialog-description`,
    `your unsaved schedule changes are kept only in this window — vellmar could not keep them (${words}) — exiting throws them away.`);
  await shot(page, 'exit-asks-for-a-draft-not-kept');
  await page.click(`${confirm} button:has-text("cancel")`);
  await until(() => desk.callsOf('exit_app').length === 1, undefined, 'the answer');
  assert.deepEqual(desk.callsOf('exit_app'), [{ confirmed: false }]);
  assert.equal(await page.inputValue(blockName), 'late shift');
});

test('an exit asked over an open dialog stands over it in sight, and a second exit while it stands finds it standing', async (t) => {
  const confirm = '[data-testid="confirm-dialog"]';
  const cases = [
    { name: 'report', viewport: { width: 780, height: 540 }, dialog: report, field: '[data-testid="report-description"]',
      open: async (page, desk) => {
        await openReport(page);
        await page.fill('[data-testid="report-description"]', 'the wall went dark at nine');
        await until(() => desk.kept.report?.description === 'the wall went dark at nine', undefined, 'the report kept');
      },
      said: 'the report you were writing is kept only while vellmar runs — exiting throws it away.' },
    { name: 'schedule', viewport: { width: 1060, height: 640 }, dialog: editor, field: blockName,
      open: async (page, desk) => {
        await openEditor(page);
        await page.fill(blockName, 'late shift');
        await until(() => desk.kept.schedule?.edits?.[0]?.blocks?.[0]?.name === 'late shift', undefined, 'the edit kept');
      },
      said: 'your unsaved schedule changes are kept only while vellmar runs — exiting throws them away.' },
  ];
  for (const c of cases) {
    const { page, desk } = await env.open(t, { platform: 'linux', viewport: c.viewport, documents: { 'config/config.json': CONFIG },
      handlers: { exit_app: () => null } });
    await c.open(page, desk);
    await desk.emit('vellmar://exit-asked', null);
    await page.waitForSelector(confirm);
    await expectText(page, `${confirm} .dialog-description`, c.said);
    // In sight, over the dialog: a press at each of its buttons finds that button, whole in the window.
    const inSight = () => page.evaluate((sel) => [...document.querySelectorAll(`${sel} button`)].map((b) => {
      const r = b.getBoundingClientRect();
      return r.top >= 0 && r.bottom <= window.innerHeight && r.left >= 0 && r.right <= window.innerWidth
        && document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)?.closest('button') === b;
    }), confirm);
    assert.deepEqual(await inSight(), [true, true], c.name);
    assert.equal(await page.locator('[data-testid="toast-waiting"]').count(), 0, `${c.name}: nothing waits for room`);
    await shot(page, `exit-asked-over-${c.name}`);
    // Chosen again while it stands: the same question, one of it, and nothing answered.
    await desk.emit('vellmar://exit-asked', null);
    await settled(page, desk);
    assert.equal(await page.locator(confirm).count(), 1, c.name);
    assert.deepEqual(await inSight(), [true, true], c.name);
    assert.deepEqual(desk.callsOf('exit_app'), [], c.name);
    // Escape dismisses the question alone: its answer goes to the program, and the dialog under
    // it keeps its words and the keyboard. Looked at once the page has done what the key set off.
    await page.keyboard.press('Escape');
    await settled(page, desk);
    assert.deepEqual(desk.callsOf('exit_app'), [{ confirmed: false }], `${c.name}: the answer Escape on the question gives`);
    assert.equal(await page.locator(confirm).count(), 0, `${c.name}: the question Escape closes`);
    assert.equal(await page.locator(c.dialog).count(), 1, `${c.name}: the dialog under the question`);
    assert.equal(await page.inputValue(c.field), c.name === 'report' ? 'the wall went dark at nine' : 'late shift');
    await until(() => page.evaluate((sel) => document.querySelector(sel)?.contains(document.activeElement), c.dialog), undefined, 'the focus back in the dialog');
    // Asked again, "exit anyway" is the answer that lets the exit go on.
    await desk.emit('vellmar://exit-asked', null);
    await page.click(`${confirm} button:has-text("exit anyway")`);
    await until(() => desk.callsOf('exit_app').length === 2, undefined, 'the answer');
    assert.deepEqual(desk.callsOf('exit_app')[1], { confirmed: true }, c.name);
  }
});

test('a kept schedule edit over a schedule another program changed says so, and its save lands only on what was shown', async (t) => {
  const { page, desk } = await env.open(t, { platform: 'linux', documents: { 'config/config.json': structuredClone(CONFIG) } });
  const scheduleOf = () => desk.documents['config/config.json'].processes[0].schedules;
  const dashboard = (name) => {
    desk.documents['config/config.json'].processes[0].schedules = [{ name, days: ['sat'], ranges: [{ start: '10:00', stop: '12:00' }] }];
  };
  await openEditor(page);
  await page.fill(blockName, 'late shift');
  await until(() => desk.kept.schedule?.edits?.[0]?.blocks?.[0]?.name === 'late shift', undefined, 'the edit kept');
  assert.deepEqual(desk.kept.schedule.edits[0].from, CONFIG.processes[0].schedules, 'kept with what it was made from');
  // Another program writes the schedule; the page goes and comes back.
  dashboard('set by the dashboard');
  await page.reload();
  await page.waitForSelector('.frame');
  await expectToast(page, { kind: 'info', title: 'your unsaved schedule changes for render are back — edit schedule opens with them' });
  await page.click('[data-testid="edit-schedule"]');
  await page.waitForSelector(editor);
  assert.equal(await page.inputValue(blockName), 'late shift');
  await expectText(page, '[data-testid="schedule-changed"]',
    'the schedule was changed elsewhere after these changes were begun — save schedule replaces that change with what is shown here; cancel keeps it');
  await shot(page, 'schedule-kept-edit-over-changed-schedule');
  // Changed once more while the editor is open: the save lands on nothing it did not show.
  dashboard('set again by the dashboard');
  await page.click(`${editor} button:has-text("save schedule")`);
  await expectText(page, '[data-testid="schedule-error"]',
    'could not save the schedule — another program changed it while you edited it, and nothing was saved; save schedule again replaces that change with yours');
  assert.equal(scheduleOf()[0].name, 'set again by the dashboard');
  await shot(page, 'schedule-save-refused-over-changed-schedule');
  // Told of it, the person saves again: it lands.
  await page.click(`${editor} button:has-text("save schedule")`);
  await page.waitForSelector(editor, { state: 'detached' });
  assert.equal(scheduleOf()[0].name, 'late shift');
  await until(() => !('schedule' in desk.kept), undefined, 'the edit let go');
});

test('after the page went, an add whose write had landed is said as added, and a draft refused at once is said at once', async (t) => {
  let answer;
  const answered = new Promise((r) => { answer = r; });
  const files = { '/srv/show/run.py': 'file' };
  for (let i = 0; i < 60; i += 1) files[`/srv/${'deep/'.repeat(200)}show-${i}.py`] = 'file';
  const { page, desk } = await env.open(t, { platform: 'linux', documents: { 'config/config.json': structuredClone(CONFIG) }, handlers: {
    ...fakeFiles(files),
    // The add's write lands, and the page goes before it hears so.
    write_vellmar_json: ({ path, json }, d) => {
      d.documents[path] = structuredClone(json);
      return path === 'config/config.json' ? answered.then(() => null) : null;
    },
    // The program refuses what is over its bound, leaving the words in its place.
    keep_draft: ({ name, draft }, d) => {
      if (draft === null) delete d.kept[name];
      else if (JSON.stringify(draft).length > 128 * 1024) {
        d.kept[name] = { lost: 'it is larger than vellmar keeps of a draft (128 KiB)' };
        return new Refusal('it is larger than vellmar keeps of a draft (128 KiB)');
      } else d.kept[name] = structuredClone(draft);
      return null;
    },
  } });
  await desk.emit('shell:drag-drop', { type: 'drop', paths: ['/srv/show/run.py'], position: { x: 1, y: 1 } });
  await page.fill('#drop-name', 'show runner');
  if (await page.locator('#drop-program').count()) await page.fill('#drop-program', '/usr/bin/python3');
  await page.click(`${card} button:has-text("add process")`);
  await until(() => desk.documents['config/config.json'].processes.some((e) => e.name === 'show runner'), undefined, 'the write landed');
  await until(() => typeof desk.kept.add?.cards?.[0]?.addingId === 'string', undefined, 'the card kept as being added');
  await page.reload();
  await page.waitForSelector('.frame');
  await expectToast(page, { kind: 'success', title: 'show runner was added' });
  answer();
  await settled(page, desk);
  assert.equal(await page.locator(card).count(), 0, 'no card offers it again');
  assert.ok(!('add' in desk.kept));

  // Sixty waiting files with long paths are more than the program keeps: said as it refuses.
  await desk.emit('shell:drag-drop', { type: 'drop', paths: Object.keys(files).slice(1), position: { x: 1, y: 1 } });
  await page.waitForSelector(card);
  await expectToast(page, { kind: 'warning', title: 'the files waiting to be added and your changes to them could not be kept',
    description: 'it is larger than vellmar keeps of a draft (128 KiB) — they are kept only in this window, and a reload or a stop of its page throws them away.' },
  { waiting: true });
  assert.deepEqual(desk.kept.add, { lost: 'it is larger than vellmar keeps of a draft (128 KiB)' });
  await shot(page, 'add-draft-refused-said-at-once');
  await page.reload();
  await page.waitForSelector('.frame');
  await expectToast(page, { kind: 'warning', title: 'the files waiting to be added and your changes to them could not be kept',
    description: 'it is larger than vellmar keeps of a draft (128 KiB)' }, { waiting: true });
});

// The two ways to close a dialog that cost nothing written: Escape and its close button.
const CLOSES = [
  { name: 'Escape', close: (page) => page.keyboard.press('Escape') },
  { name: 'the close button', close: (page, dialog) => page.click(`${dialog} .dialog-close`) },
];

test('Escape and the close button leave what was written in the report and the schedule editor kept, and say so; cancel throws it away', async (t) => {
  const files = { '/srv/show/run.py': 'file', '/srv/show/other.py': 'file' };
  const { page, desk } = await env.open(t, { platform: 'linux', documents: { 'config/config.json': CONFIG }, handlers: fakeFiles(files) });
  const cases = [
    { name: 'report', dialog: report, open: openReport, write: () => page.fill('[data-testid="report-description"]', 'the wall went dark at nine'),
      kept: () => desk.kept.report?.description === 'the wall went dark at nine' || desk.documents[HELD_REPORTS]?.reports?.[0]?.description === 'the wall went dark at nine',
      said: 'the report you were writing was kept — submit issue opens with it again',
      shown: async () => (await page.inputValue('[data-testid="report-description"]')) === 'the wall went dark at nine',
      back: ['[data-testid="report-held"]',
        'your unsaved changes are back — this is the report you were writing when this dialog was closed. submit sends it, discard report throws it away.'],
      cancel: () => page.click(`${report} button:has-text("cancel")`),
      // Kept, it is a held report: let go by its discard.
      throwAway: async () => {
        await page.click('[data-testid="report-discard-button"]');
        await page.click('[data-testid="report-discard-confirm"]');
      } },
    { name: 'schedule editor', dialog: editor, open: openEditor,
      write: async () => {
        await page.click(`${editor} .add-block`);
        await page.fill(`${editor} [aria-label="block 2 name"]`, 'late shift');
      },
      kept: () => desk.kept.schedule?.edits?.[0]?.blocks?.[1]?.name === 'late shift',
      said: 'your unsaved schedule changes were kept — edit schedule opens with them again',
      shown: async () => (await page.locator(`${editor} [aria-label="block 2 name"]`).count()) === 1
        && (await page.inputValue(`${editor} [aria-label="block 2 name"]`)) === 'late shift',
      back: ['[data-testid="schedule-back"]', 'your unsaved changes are back — save schedule keeps them, cancel throws them away'],
      cancel: () => page.click(`${editor} button:has-text("cancel")`) },
  ];
  for (const c of cases) {
    // Cancel throws it away.
    await c.open(page);
    await c.write();
    await until(c.kept, undefined, `${c.name}: kept as written`);
    await c.cancel();
    await page.waitForSelector(c.dialog, { state: 'detached' });
    await c.open(page);
    assert.equal(await c.shown(), false, `${c.name}: gone after cancel`);
    await c.cancel();
    await page.waitForSelector(c.dialog, { state: 'detached' });
    // Escape and the close button keep it, and say so.
    for (const how of CLOSES) {
      await c.open(page);
      await c.write();
      await until(c.kept, undefined, `${c.name}: kept as written`);
      await how.close(page, c.dialog);
      await page.waitForSelector(c.dialog, { state: 'detached' });
      await expectToast(page, { kind: 'info', title: c.said }, { waiting: true });
      assert.ok(await c.kept(), `${c.name}: still kept after ${how.name}`);
      await c.open(page);
      assert.equal(await c.shown(), true, `${c.name}: back after ${how.name}`);
      await expectText(page, ...c.back);
      if (how.name === 'Escape') await shot(page, `escape-kept-${c.name.replace(/ /g, '-')}`);
      await (c.throwAway || c.cancel)();
      await page.waitForSelector(c.dialog, { state: 'detached' });
    }
  }
});

test('Escape on an edited add card puts it behind the files waiting, said in the dialog; alone it stays; only skip passes over it', async (t) => {
  const files = { '/srv/show/run.py': 'file', '/srv/show/other.py': 'file' };
  const { page, desk } = await env.open(t, { platform: 'linux', documents: { 'config/config.json': CONFIG }, handlers: fakeFiles(files),
    viewport: { width: 780, height: 540 } });
  // An edited add card with another file waiting goes behind it, changes and all; alone, it
  // stays as a press beside leaves it; only skip passes over it.
  await desk.emit('shell:drag-drop', { type: 'drop', paths: ['/srv/show/run.py', '/srv/show/other.py'], position: { x: 1, y: 1 } });
  await page.waitForSelector(card);
  await page.fill('#drop-name', 'show runner');
  await page.keyboard.press('Escape');
  await until(async () => (await page.inputValue('#drop-name')) === 'other', undefined, 'the next card shown');
  // Said in the dialog, in sight: a notice behind it could not be read while it stands.
  const kept = page.locator(`${card} [data-testid="drop-kept"]`);
  await expectText(page, `${card} [data-testid="drop-kept"]`, 'kept — show runner opens with your changes again after the other file waiting');
  assert.ok(await inSight(page, kept), 'the words in sight');
  await shot(page, 'escape-kept-add-card-behind');
  await page.click(`${card} button:has-text("skip")`);
  await until(async () => (await page.inputValue('#drop-name')) === 'show runner', undefined, 'the edited card back');
  await page.waitForSelector('[data-testid="drop-back"]');
  assert.equal(await kept.count(), 0, 'the words went with the card they spoke over');
  // Alone, nothing waits: the words name only the changes.
  await page.keyboard.press('Escape');
  await expectText(page, '[data-testid="dialog-kept"]', 'a click beside this dialog keeps your changes — skip passes over this file');
  assert.equal(await page.inputValue('#drop-name'), 'show runner');
  await shot(page, 'escape-kept-add-card');
  await page.click(`${card} button:has-text("skip")`);
  await page.waitForSelector(card, { state: 'detached' });
  await until(() => !('add' in desk.kept), undefined, 'the card let go');
});

test('the add dialog\'s close button closes it and keeps every file waiting, changes and all, until asked for again', async (t) => {
  const files = Object.fromEntries(Array.from({ length: 5 }, (_, i) => [`/srv/show/run${i}.py`, 'file']));
  const { page, desk } = await env.open(t, { platform: 'linux', documents: { 'config/config.json': CONFIG }, handlers: fakeFiles(files) });
  await desk.emit('shell:drag-drop', { type: 'drop', paths: Object.keys(files), position: { x: 1, y: 1 } });
  await page.waitForSelector(card);
  await page.fill('#drop-name', 'show runner');
  await page.click(`${card} .dialog-close`);
  await page.waitForSelector(card, { state: 'detached' });
  await expectToast(page, { kind: 'info',
    title: 'your unsaved changes to the process you were adding and the 4 other files waiting were kept — 5 waiting, above the processes, shows them again' });
  await until(() => desk.kept.add?.cards?.length === 5, undefined, 'the whole queue kept');
  assert.equal(desk.kept.add.cards[0].entry.name, 'show runner');
  await shot(page, 'add-queue-closed-waiting');
  // Asked for again: every card, the edited one first, said to be back.
  await page.click('[data-testid="add-waiting"]');
  await page.waitForSelector(card);
  assert.equal(await page.inputValue('#drop-name'), 'show runner');
  await page.waitForSelector('[data-testid="drop-back"]');
  await expectText(page, '[data-testid="drop-remaining"]', '4 more files are waiting.');
  assert.equal(await page.locator('[data-testid="add-waiting"]').count(), 0);
  // Closed again, a drop brings the dialog back with the files that waited.
  await page.click(`${card} .dialog-close`);
  await page.waitForSelector(card, { state: 'detached' });
  await desk.emit('shell:drag-drop', { type: 'drop', paths: ['/srv/show/run4.py'], position: { x: 1, y: 1 } });
  await page.waitForSelector(card);
  await expectText(page, '[data-testid="drop-remaining"]', '4 more files are waiting.');
});

test('the note a press beside brings goes with its card: the next card, not edited, shows none', async (t) => {
  const files = { '/srv/show/a.py': 'file', '/srv/show/b.py': 'file', '/srv/show/c.py': 'file' };
  const { page, desk } = await env.open(t, { platform: 'linux', documents: { 'config/config.json': CONFIG }, handlers: fakeFiles(files) });
  await desk.emit('shell:drag-drop', { type: 'drop', paths: Object.keys(files), position: { x: 1, y: 1 } });
  await page.waitForSelector(card);
  await page.fill('#drop-name', 'first');
  await page.fill(`${card} #drop-program`, '/usr/bin/python3');
  await page.mouse.click(5, 300);
  await expectText(page, '[data-testid="dialog-kept"]', 'a click beside this dialog keeps your changes and the 2 other files waiting — skip passes over this file');
  await page.click(`${card} button:has-text("add process")`);
  await until(async () => (await page.inputValue('#drop-name')) === 'b', undefined, 'the next card shown');
  assert.equal(await page.locator('[data-testid="dialog-kept"]').count(), 0);
  // Not edited, with a file behind it, a press beside names what it keeps: the files, no changes.
  await page.mouse.click(5, 300);
  await expectText(page, '[data-testid="dialog-kept"]', 'a click beside this dialog keeps the 2 files waiting — skip passes over this file');
});

test('Escape closes a notice standing over a dialog or focused, not the dialog', async (t) => {
  const { page, desk } = await env.open(t, { platform: 'linux', documents: { 'config/config.json': CONFIG }, viewport: { width: 780, height: 540 } });
  await openEditor(page);
  for (const how of ['over', 'focused']) {
    // A failure comes while the editor holds the window.
    await desk.emit('vellmar://tray-failure', { title: `could not open the logs folder (${how})`, description: 'xdg-open is not installed' });
    const notice = page.locator('[data-testid="toast"]', { hasText: `(${how})` });
    await notice.waitFor();
    if (how === 'focused') {
      // With room beside the dialog the notice stands there, and has the focus.
      await page.setViewportSize({ width: 1280, height: 800 });
      await notice.locator('[data-testid="toast-close"]').focus();
    } else {
      await until(() => page.evaluate(() => document.querySelector('.toasts')?.dataset.place === 'over'), undefined, 'the notice over the dialog');
      await page.focus(blockName);
    }
    await page.keyboard.press('Escape');
    await notice.waitFor({ state: 'detached' });
    assert.equal(await page.locator(editor).count(), 1, `the editor stays (${how})`);
  }
  await page.keyboard.press('Escape');
  await page.waitForSelector(editor, { state: 'detached' });
});

test('sixty files waiting to be added come back whole with a page that comes back', async (t) => {
  const files = Object.fromEntries(Array.from({ length: 60 }, (_, i) => [`/srv/show/run${String(i).padStart(2, '0')}.py`, 'file']));
  const { page, desk } = await env.open(t, { platform: 'linux', documents: { 'config/config.json': CONFIG }, handlers: fakeFiles(files) });
  await desk.emit('shell:drag-drop', { type: 'drop', paths: Object.keys(files), position: { x: 1, y: 1 } });
  await page.waitForSelector(card);
  await expectText(page, '[data-testid="drop-remaining"]', '59 more files are waiting.');
  await until(() => desk.kept.add?.cards?.length === 60, undefined, 'the whole queue kept');
  await page.reload();
  await page.waitForSelector(card);
  await expectText(page, '[data-testid="drop-remaining"]', '59 more files are waiting.');
  await shot(page, 'add-queue-of-sixty-back');
  for (let i = 0; i < 59; i += 1) await page.click(`${card} button:has-text("skip")`);
  assert.equal(await page.inputValue('#drop-name'), 'run59');
});
