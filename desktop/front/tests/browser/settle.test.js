// Nothing a person entered or asked for is lost on a road they did not choose: a dialog closes
// on save only once what it saved has landed, a pairing under way outlasts a stray press, a
// leave's outcome outlasts the dialogs that come in front of it, a --pair on a paired machine
// asks nothing, and pausing the countdown at 0:00 never restarts the machine.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { agentRuns, artifactsDir, exit, line, Refusal, step } from './harness.js';
import { browserSuite, expectText, expectToast, fakeFiles, settled, test, until, visible } from './util.js';

const env = browserSuite();

const shot = async (page, name) => {
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, `front-${name}.png`) });
};
const menu = async (page, item) => {
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click(`[data-testid="${item}"]`);
};
const secondStart = (desk, flag) => desk.emit('vellmar://second-instance', { argv: ['/app', flag], cwd: '/' });
const modes = (desk) => (desk.runs || []).map((r) => r.mode);
// A primary press on the backdrop, left of any dialog.
const pressBeside = (page) => page.mouse.click(5, 300);
// The renders and effects of what the page has been told have run (a task after the next frame).
const rendered = (page) => page.evaluate(() => new Promise((r) => { requestAnimationFrame(() => setTimeout(r, 0)); }));
// The same on a page whose clock stands still (no frame and no timer comes): every command the
// page asked is answered and what the answers set off has run, round after round until one asks
// nothing new. The page renders on its promise queue, which the clock leaves alone.
async function settledOnClock(page, desk) {
  for (;;) {
    await until(() => desk.pending === 0, undefined, "the desktop's answers");
    const asked = desk.calls.length;
    for (let i = 0; i < 3; i += 1) await page.evaluate(() => new Promise((r) => { queueMicrotask(r); }));
    if (desk.pending === 0 && desk.calls.length === asked) return;
  }
}

const CONFIG = 'config/config.json';
const render = { id: 'a', name: 'render', exe_path: '/usr/bin/render', launch_mode: 'scheduled', autolaunch: true, schedules: null };
const FULL = `vellmar cannot save /var/lib/vellmar/${CONFIG}: no space is left on the disk it lies on — free some space there, then try again; config.json was left as it was.`;
const CHANGED = `/var/lib/vellmar/${CONFIG} changed meanwhile (another program wrote it while this change was made); nothing was written`;

// How a write of config.json fails: the program's words, and its kind where it gives one.
const REFUSALS = [
  { name: 'a full data folder', refusal: () => new Refusal(FULL), tries: 1 },
  // Another program that rewrites the document under every change: the page reads it afresh
  // and tries again a few times before it gives up.
  { name: 'config.json changed meanwhile each time', refusal: () => new Refusal(CHANGED, 'changed-meanwhile'), tries: 4 },
];
const said = (refusal, what, again) => (refusal.kind
  ? `could not ${what} — another program kept changing config.json while it was written, and nothing was saved; ${again} tries again\n${refusal.text}`
  : `could not ${what}\n${refusal.text}`);

// Each dialog that saves into config.json: how it is opened and filled in, what must still be
// in it after a failed save, and what the document holds once a save has landed.
const SAVERS = [
  {
    name: 'schedule editor', testId: 'schedule-editor', error: 'schedule-error', save: 'save schedule', what: 'save the schedule',
    open: async (page) => {
      await page.click('[data-process-id="a"]');
      await page.click('[data-testid="edit-schedule"]');
    },
    fill: async (page) => {
      await page.fill('[aria-label="block 1 name"]', 'opening hours');
      await page.click('[data-testid="schedule-editor"] button:has-text("add schedule block")');
    },
    kept: async (page) => {
      assert.equal(await page.locator('[data-testid="schedule-block"]').count(), 2);
      assert.equal(await page.inputValue('[aria-label="block 1 name"]'), 'opening hours');
    },
    landed: (doc) => {
      const blocks = doc.processes[0].schedules;
      assert.equal(blocks.length, 2);
      assert.equal(blocks[0].name, 'opening hours');
    },
  },
  {
    name: 'add process', testId: 'drop-confirm', error: 'drop-error', save: 'add process', what: 'add the process',
    open: (page, desk) => desk.emit('shell:drag-drop', { type: 'drop', paths: ['/tmp/show.exe'], position: { x: 1, y: 1 } }),
    fill: (page) => page.fill('#drop-name', 'show control'),
    kept: async (page) => assert.equal(await page.inputValue('#drop-name'), 'show control'),
    landed: (doc) => assert.deepEqual(doc.processes.map((e) => e.name), ['render', 'show control']),
  },
];

test('a dialog that saves closes only once its save has landed; a failed save keeps all that was entered and says what failed', async (t) => {
  for (const saver of SAVERS) {
    for (const way of REFUSALS) {
      await t.test(`${saver.name}, ${way.name}`, async (t) => {
        const { page, desk } = await env.open(t, {
          platform: 'linux',
          documents: { [CONFIG]: { processes: [render] } },
          handlers: fakeFiles({ '/tmp/show.exe': 'file', '/tmp': 'dir' }),
        });
        const land = desk.handlers.write_vellmar_json;
        const refusal = way.refusal();
        desk.handlers.write_vellmar_json = (args, d) => (args.path === CONFIG ? refusal : land(args, d));
        const configWrites = () => desk.callsOf('write_vellmar_json').filter((a) => a.path === CONFIG).length;
        const before = structuredClone(desk.documents[CONFIG]);
        await page.waitForSelector('[data-process-id="a"]');
        await saver.open(page, desk);
        await page.waitForSelector(`[data-testid="${saver.testId}"]`);
        await saver.fill(page);
        const dialog = `[data-testid="${saver.testId}"]`;
        await page.click(`${dialog} button:has-text("${saver.save}")`);
        await expectText(page, `[data-testid="${saver.error}"]`, said(refusal, saver.what, saver.save));
        await settled(page, desk);
        assert.equal(configWrites(), way.tries);
        assert.equal(await visible(page, dialog), true);
        await saver.kept(page);
        assert.deepEqual(desk.documents[CONFIG], before);
        // Said in the dialog, not in a toast beside it as well.
        assert.equal(await page.locator('[data-testid="toast"][data-kind="error"]').count(), 0);
        await shot(page, `save-failed-${saver.testId}-${way.tries === 1 ? 'full' : 'changed'}`);

        // Once the folder takes it, the same button saves what is shown, and the dialog closes.
        desk.handlers.write_vellmar_json = land;
        await page.click(`${dialog} button:has-text("${saver.save}")`);
        await page.waitForSelector(dialog, { state: 'detached' });
        saver.landed(desk.documents[CONFIG]);
      });
    }
  }
});

test('while the save is under way the dialog is neither closed nor changed, and closes as it lands', async (t) => {
  const [answer, answered] = step();
  const { page, desk } = await env.open(t, { documents: { [CONFIG]: { processes: [render] } } });
  const land = desk.handlers.write_vellmar_json;
  desk.handlers.write_vellmar_json = async (args, d) => { await answered; return land(args, d); };
  await page.click('[data-process-id="a"]');
  await page.click('[data-testid="edit-schedule"]');
  await page.fill('[aria-label="block 1 name"]', 'opening hours');
  await page.click('[data-testid="schedule-editor"] button:has-text("save schedule")');
  await expectText(page, '[data-testid="schedule-editor"] .dialog-footer .btn-primary', 'saving…');
  await page.keyboard.press('Escape');
  await pressBeside(page);
  await rendered(page);
  assert.equal(await visible(page, '[data-testid="schedule-editor"]'), true);
  assert.equal(await page.locator('[aria-label="block 1 name"]').isDisabled(), true);
  answer();
  await page.waitForSelector('[data-testid="schedule-editor"]', { state: 'detached' });
  assert.equal(desk.documents[CONFIG].processes[0].schedules[0].name, 'opening hours');
});

test('a press beside the join dialog while its pairing is under way keeps it, and cancels nothing', async (t) => {
  const [fail, failing] = step();
  const { page, desk } = await env.open(t, {
    documents: { [CONFIG]: { firebase: { enabled: false }, processes: [] } },
    handlers: {
      agent_cli_start: agentRuns(() => [line('phrase', { pairPhrase: 'amber river', pairingUrl: 'https://app.vellmar.io/add' }),
        { until: failing }, line('error', 'the pairing phrase expired'), exit(1)]),
    },
  });
  await menu(page, 'menu-join-site');
  await page.waitForSelector('[data-testid="join-phrase"]:has-text("amber river")');
  await pressBeside(page);
  await settled(page, desk);
  assert.equal(await visible(page, '[data-testid="join-site-dialog"]'), true);
  await expectText(page, '[data-testid="dialog-kept"]', 'a click beside this dialog keeps the pairing going — cancel calls it off');
  assert.deepEqual(desk.callsOf('agent_cli_cancel'), []);
  assert.deepEqual(modes(desk), ['join']);
  await shot(page, 'join-press-beside-kept');
  // A pairing that has ended holds nothing: a press beside the dialog then closes it.
  fail();
  await page.waitForSelector('[data-testid="join-error"]');
  await pressBeside(page);
  await page.waitForSelector('[data-testid="join-site-dialog"]', { state: 'detached' });
});

// A dialog fits its words: a join opened before config.json was read asks for room for "asking
// vellmar…", and once the machine is known to be paired its words are shorter: it shrinks from
// the bottom, its top where it was, with no blank band under its buttons.
test('--pair on a paired machine known late: the join dialog shrinks to its words from the bottom', async (t) => {
  const [read, readable] = step();
  const { page, desk } = await env.open(t, {
    viewport: { width: 780, height: 540 },
    handlers: {
      launch_args: () => ['/app', '--pair'],
      agent_cli_start: agentRuns(() => []),
      read_vellmar_json: async ({ path }, d) => {
        if (path === CONFIG) await readable;
        return path in d.documents ? structuredClone(d.documents[path]) : {};
      },
    },
  });
  await page.waitForSelector('[data-testid="join-site-dialog"] .hint:has-text("asking vellmar…")');
  const box = () => page.locator('[data-testid="join-site-dialog"]').evaluate((d) => {
    const r = d.getBoundingClientRect();
    const buttons = Math.max(...[...d.querySelectorAll('.dialog-footer button')].map((b) => b.getBoundingClientRect().bottom));
    return { top: Math.round(r.top), height: Math.round(r.height), blank: Math.round(r.bottom - buttons) };
  });
  // Its opening zoom ended.
  await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => Number.isFinite(a.effect?.getComputedTiming().endTime))
    .map((a) => a.finished.catch(() => {}))));
  const asking = await box();
  read();
  await expectText(page, '[data-testid="join-description"]', /^this machine is already paired to lobby/);
  await settled(page, desk);
  await rendered(page);
  const paired = await box();
  await shot(page, 'pair-while-paired-known-late');
  assert.equal(paired.top, asking.top, 'the dialog moved');
  assert.ok(paired.height < asking.height, `the dialog kept the height of its asking (${asking.height} px)`);
  // The footer's own padding, no more.
  assert.ok(paired.blank <= 25, `${paired.blank} px of blank under the buttons`);
});

// The leave fails while its dialog is in front; the flag's dialog comes, and once it is closed
// the leave's outcome is there to read.
const FLAG_DURING_LEAVE = [
  { name: '--restart-prompt as the leave ends', flag: '--restart-prompt', when: 'working' },
  { name: '--restart-prompt after the leave failed', flag: '--restart-prompt', when: 'failed' },
  { name: '--pair as the leave ends', flag: '--pair', when: 'working' },
];

test("a flag's dialog that comes as a leave fails leaves its outcome to be read once it closes", async (t) => {
  const failure = 'the vellmar service did not finish the leave within 180s';
  for (const c of FLAG_DURING_LEAVE) {
    await t.test(c.name, async (t) => {
      const [finish, finished] = step();
      const { page, desk } = await env.open(t, {
        clock: c.flag === '--restart-prompt',
        handlers: {
          agent_cli_start: agentRuns((mode) => ({
            leave: [line('status', 'deregistering'), { until: finished }, line('error', failure), exit(1)],
            'dismiss-reboot': [line('done', {}), exit(0)],
          })[mode] || []),
        },
      });
      await menu(page, 'menu-leave-site');
      await page.click('[data-testid="leave-site-dialog"] button:has-text("leave site")');
      await expectText(page, '[data-testid="leave-status"]', 'deregistering…');
      if (c.when === 'working') await secondStart(desk, c.flag);
      finish();
      if (c.when === 'failed') {
        await page.waitForSelector('[data-testid="leave-error"]');
        await secondStart(desk, c.flag);
      }
      const front = c.flag === '--pair' ? 'join-site-dialog' : 'restart-countdown';
      await page.waitForSelector(`[data-testid="${front}"]`);
      assert.equal(await page.locator('[role="dialog"]').count(), 1);
      if (c.flag === '--pair') {
        // The machine is still paired: nothing is asked of the service.
        await expectText(page, '[data-testid="join-description"]', /^this machine is already paired to lobby/);
        await page.click('[data-testid="join-site-dialog"] button:has-text("close")');
      } else {
        await page.click('[data-testid="restart-countdown"] button:has-text("cancel")');
      }
      await page.waitForSelector('[data-testid="leave-site-dialog"]');
      await expectText(page, '[data-testid="leave-description"]', 'leaving lobby did not finish. the footer shows whether this machine is still in the site.');
      await expectText(page, '[data-testid="leave-error"]', failure);
      assert.equal(modes(desk).includes('join'), false);
      await shot(page, `leave-outcome-after-${c.flag.slice(2)}-${c.when}`);
      // Read and closed, it is gone for good.
      await page.click('[data-testid="leave-site-dialog"] button:has-text("close")');
      await page.waitForSelector('[data-testid="leave-site-dialog"]', { state: 'detached' });
      await settledOnClock(page, desk);
      assert.equal(await page.locator('[role="dialog"]').count(), 0);
    });
  }
});

test('--pair on a paired machine asks nothing of the service, says so, and offers the leave', async (t) => {
  const [read, readable] = step();
  const { page, desk } = await env.open(t, {
    handlers: {
      launch_args: () => ['/app', '--pair'],
      agent_cli_start: agentRuns(() => []),
    },
  });
  await page.waitForSelector('[data-testid="join-site-dialog"]');
  await expectText(page, '[data-testid="join-description"]',
    'this machine is already paired to lobby — nothing was asked of the vellmar service. to join another site, leave this one first.');
  await settled(page, desk);
  assert.deepEqual(desk.callsOf('agent_cli_start'), []);
  await shot(page, 'pair-while-paired');
  await page.click('[data-testid="join-leave"]');
  await page.waitForSelector('[data-testid="leave-site-dialog"]');
  await expectText(page, '[data-testid="leave-description"]', /^remove this machine from lobby\?/);
  // Closing the leave brings no join back: the flag was answered.
  await page.click('[data-testid="leave-site-dialog"] button:has-text("cancel")');
  await settled(page, desk);
  assert.equal(await page.locator('[role="dialog"]').count(), 0);
  assert.deepEqual(desk.callsOf('agent_cli_start'), []);

  // At a start whose config.json is still being read, nothing is asked until it is known.
  await t.test('config.json not yet read', async (t) => {
    let waiting = 0;
    const opened = await env.open(t, {
      documents: { [CONFIG]: { firebase: { enabled: false }, processes: [] } },
      handlers: {
        launch_args: () => ['/app', '--pair'],
        agent_cli_start: agentRuns(() => []),
        read_vellmar_json: async ({ path }, d) => {
          if (path === CONFIG) {
            waiting += 1;
            await readable;
            waiting -= 1;
          }
          return path in d.documents ? structuredClone(d.documents[path]) : {};
        },
      },
    });
    const d = opened.desk;
    await opened.page.waitForSelector('[data-testid="join-site-dialog"]');
    await until(() => d.callsOf('launch_args').length === 2 && waiting > 0 && d.pending === waiting, undefined,
      'only the reads of config.json unanswered');
    await rendered(opened.page);
    assert.deepEqual(d.callsOf('agent_cli_start'), []);
    read();
    await until(() => d.callsOf('agent_cli_start').length === 1, undefined, 'the pairing asked once config.json is read');
  });
});

test('at 0:00 after a failed restart, pausing never restarts the machine; switching pause off tries once', async (t) => {
  const { page, desk } = await env.open(t, {
    clock: true,
    handlers: {
      launch_args: () => ['/app', '--restart-prompt'],
      agent_cli_start: agentRuns(() => [line('error', 'the vellmar service did not answer within 20s — it may not be running'), exit(1)]),
    },
  });
  const reboots = () => modes(desk).filter((m) => m === 'reboot-now').length;
  await page.waitForSelector('[data-testid="restart-countdown"]');
  for (let i = 0; i < 120; i += 1) await page.clock.runFor(1000);
  await until(() => reboots() === 1);
  await expectText(page, '[data-testid="restart-note"]', 'not restarted — restart now tries again, cancel calls it off');
  const pause = page.locator('[data-testid="restart-pause"]');
  await pause.click();
  await until(async () => (await pause.getAttribute('aria-checked')) === 'true');
  await page.clock.runFor(5000);
  await settledOnClock(page, desk);
  assert.equal(reboots(), 1);
  await expectText(page, '[data-testid="restart-remaining"]', '0:00');
  await shot(page, 'countdown-paused-at-zero');
  await pause.click();
  await until(() => reboots() === 2, undefined, 'the restart asked again as pause is switched off');
  await expectText(page, '[data-testid="restart-error"]', /could not restart this machine/);
  await page.clock.runFor(5000);
  await settledOnClock(page, desk);
  assert.equal(reboots(), 2);
});
