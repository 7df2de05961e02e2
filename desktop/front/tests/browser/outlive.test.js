// What the page asked of the service goes on when the page goes (killed, reloaded): the page
// that comes back takes the run up where it stands, and asks nothing a second time.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { agentRuns, artifactsDir, exit, line, step } from './harness.js';
import { browserSuite, expectText, expectToast, settled, test, until } from './util.js';
import { secondStart } from './dialogs.js';

const env = browserSuite();

const shot = async (page, name) => {
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, `front-${name}.png`) });
};
const UNPAIRED = { 'config/config.json': { processes: [] } };
const dialog = '[data-testid="join-site-dialog"]';
const modes = (desk, mode) => (desk.runs || []).filter((r) => r.mode === mode).length;
// The page goes and comes back with nothing but what the desktop keeps.
const pageGoes = async (page) => {
  await page.reload();
  await page.waitForSelector('.frame');
};

test('a pairing under way when the page goes is taken up by the page that comes back: one phrase asked for, whether the footer or a launch flag asked', async (t) => {
  for (const how of ['footer', '--pair']) {
    await t.test(how, async (t) => {
      const [approve, approved] = step();
      const { page, desk } = await env.open(t, {
        platform: 'linux',
        documents: UNPAIRED,
        handlers: {
          ...(how === '--pair' ? { launch_args: () => ['/app', '--pair'] } : {}),
          agent_cli_start: agentRuns((mode) => (mode === 'join'
            ? [line('phrase', { pairPhrase: 'amber river', pairingUrl: 'https://app.vellmar.io/add' }), line('status', 'still waiting'),
              { until: approved }, line('authorized', { siteId: 'site-1', serviceRestarted: false }), exit(0)]
            : [])),
        },
      });
      if (how === 'footer') await page.click('[data-testid="footer-join"]');
      await expectText(page, '[data-testid="join-phrase"]', 'amber river');
      await pageGoes(page);
      // The dialog comes back by itself with the phrase being approved, not a new one.
      await page.waitForSelector(dialog);
      await expectText(page, '[data-testid="join-phrase"]', 'amber river');
      await expectText(page, dialog, /still waiting/);
      await shot(page, `join-taken-up-after-page-went-${how === 'footer' ? 'footer' : 'pair-flag'}`);
      assert.equal(modes(desk, 'join'), 1);
      approve();
      await expectText(page, dialog, /paired — this machine will appear on your dashboard shortly/);
      // Said once: the description says what joined, not the same again.
      assert.equal((await page.locator(dialog).innerText()).match(/shortly/g).length, 1, await page.locator(dialog).innerText());
      await expectText(page, `${dialog} .dialog-description`, 'this machine joined a site at app.vellmar.io.');
      assert.equal(modes(desk, 'join'), 1);
      assert.deepEqual(desk.callsOf('agent_cli_cancel'), []);
    });
  }
});

test('a pairing the person called off is not taken up: the page that comes back asks for a phrase of its own', async (t) => {
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    documents: UNPAIRED,
    handlers: { agent_cli_start: agentRuns(() => [line('phrase', { pairPhrase: 'amber river' }), { until: new Promise(() => {}) }]) },
  });
  await page.click('[data-testid="footer-join"]');
  await expectText(page, '[data-testid="join-phrase"]', 'amber river');
  await page.keyboard.press('Escape');
  await page.waitForSelector(dialog, { state: 'detached' });
  await until(() => desk.callsOf('agent_cli_cancel').length === 1);
  await pageGoes(page);
  await page.waitForTimeout(200);
  assert.equal(await page.locator(dialog).count(), 0);
  await page.click('[data-testid="footer-join"]');
  await expectText(page, '[data-testid="join-phrase"]', 'amber river');
  assert.equal(modes(desk, 'join'), 2);
});

test('"restart now" pressed, the page gone: the countdown that comes back knows the restart under way, asks no second one, and says how it ended', async (t) => {
  const [end, ended] = step();
  const { page, desk } = await env.open(t, {
    clock: true,
    handlers: {
      launch_args: () => ['/app', '--restart-prompt'],
      agent_cli_start: agentRuns(() => [{ until: ended }, line('error', 'the vellmar service could not restart this machine'), exit(1)]),
    },
  });
  await page.waitForSelector('[data-testid="restart-countdown"]');
  await page.click('[data-testid="restart-countdown"] button:has-text("restart now")');
  await until(() => modes(desk, 'reboot-now') === 1);
  await pageGoes(page);
  await page.waitForSelector('[data-testid="restart-countdown"]');
  const now = page.locator('[data-testid="restart-countdown"] button:has-text("restarting…")');
  await now.waitFor();
  assert.equal(await now.isDisabled(), true);
  await expectText(page, '[data-testid="restart-note"]', 'restarting this machine');
  // The count has nothing left to start: it shows no time, and never asks again.
  assert.equal(await page.locator('[data-testid="restart-remaining"]').count(), 0, 'a time shown that does not count');
  for (let i = 0; i < 130; i += 1) await page.clock.runFor(1000);
  assert.equal(await page.locator('[data-testid="restart-remaining"]').count(), 0);
  await now.evaluate((b) => b.click());
  await shot(page, 'countdown-restart-taken-up-after-page-went');
  assert.equal(modes(desk, 'reboot-now'), 1);
  end();
  await expectText(page, '[data-testid="restart-error"]', 'could not restart this machine\nthe vellmar service could not restart this machine');
  assert.equal(modes(desk, 'reboot-now'), 1);
});

test('"restart now" pressed before the program has said whether a restart is under way is kept, and asks once', async (t) => {
  for (const underWay of [false, true]) {
    await t.test(underWay ? 'one under way' : 'none under way', async (t) => {
      const [answer, answered] = step();
      const { page, desk } = await env.open(t, {
        handlers: {
          launch_args: () => ['/app', '--restart-prompt'],
          agent_cli_runs: async () => {
            await answered;
            return underWay ? [{ run: 'run-0', mode: 'reboot-now', lines: [] }] : [];
          },
          agent_cli_start: agentRuns(() => [line('done'), exit(0)]),
        },
      });
      await page.waitForSelector('[data-testid="restart-countdown"]');
      await page.click('[data-testid="restart-countdown"] button:has-text("restart now")');
      await page.waitForSelector('[data-testid="restart-countdown"] button:has-text("restarting…")');
      answer();
      if (underWay) {
        await page.waitForTimeout(200);
        await desk.emit('vellmar://agent-cli', { run: 'run-0', stream: 'stdout', line: JSON.stringify({ event: 'done' }), code: null });
        await desk.emit('vellmar://agent-cli', { run: 'run-0', stream: 'exit', line: null, code: 0 });
      }
      await page.waitForSelector('[data-testid="restart-countdown"]', { state: 'detached' });
      assert.equal(modes(desk, 'reboot-now'), underWay ? 0 : 1);
    });
  }
});

test('a restart answered while no page was open is shown by the page that comes back, which asks no second one and counts down no more', async (t) => {
  for (const how of [{ name: 'done', end: [line('done'), exit(0)] },
    { name: 'failed', end: [line('error', 'the vellmar service could not restart this machine'), exit(1)] }]) {
    await t.test(how.name, async (t) => {
      const [end, ended] = step();
      const { page, desk } = await env.open(t, {
        clock: true,
        handlers: {
          launch_args: () => ['/app', '--restart-prompt'],
          agent_cli_start: agentRuns((mode) => (mode === 'reboot-now' ? [{ until: ended }, ...how.end] : [line('done'), exit(0)])),
        },
      });
      await page.waitForSelector('[data-testid="restart-countdown"]');
      await page.click('[data-testid="restart-countdown"] button:has-text("restart now")');
      await until(() => modes(desk, 'reboot-now') === 1);
      // The page goes; the service answers before a page is back.
      await page.goto('about:blank');
      end();
      await until(() => desk.restartEnded, undefined, 'the restart ended');
      await page.goto(env.server.url);
      await page.waitForSelector('.frame');
      if (how.name === 'done') {
        await expectToast(page, { kind: 'success', title: 'restarting this machine',
          description: 'the restart asked before the window\'s page stopped was taken up by the vellmar service' });
        await page.waitForSelector('[data-testid="restart-countdown"]', { state: 'detached' });
        await shot(page, 'countdown-restart-answered-while-page-gone-done');
        // The prompt it answered is closed: a page loaded again shows neither.
        assert.equal(desk.restartEnded, undefined);
      } else {
        await expectText(page, '[data-testid="restart-error"]', 'could not restart this machine\nthe vellmar service could not restart this machine');
        await expectText(page, '[data-testid="restart-note"]', 'not restarted — restart now tries again, cancel calls it off');
        await shot(page, 'countdown-restart-answered-while-page-gone-failed');
      }
      // Nothing counts down to a second restart.
      const before = await page.locator('[data-testid="restart-remaining"]').count() && await page.locator('[data-testid="restart-remaining"]').innerText();
      for (let i = 0; i < 130; i += 1) await page.clock.runFor(1000);
      if (before) assert.equal(await page.locator('[data-testid="restart-remaining"]').innerText(), before);
      assert.equal(modes(desk, 'reboot-now'), 1);
    });
  }
});

test('a pairing waiting for approval gives way to the countdown of a second start and comes back as it closes: nothing called off', async (t) => {
  const [approve, approved] = step();
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    documents: UNPAIRED,
    handlers: {
      agent_cli_start: agentRuns((mode) => (mode === 'join'
        ? [line('phrase', { pairPhrase: 'amber river' }), line('status', 'still waiting'), { until: approved },
          line('authorized', { siteId: 'site-1', serviceRestarted: false }), exit(0)]
        : [line('done'), exit(0)])),
    },
  });
  await page.click('[data-testid="footer-join"]');
  await expectText(page, '[data-testid="join-phrase"]', 'amber river');
  await secondStart(desk, '--restart-prompt');
  await page.waitForSelector('[data-testid="restart-countdown"]');
  await page.waitForSelector(dialog, { state: 'detached' });
  await settled(page, desk);
  assert.deepEqual(desk.callsOf('agent_cli_cancel'), []);
  await shot(page, 'join-behind-countdown');
  await page.click('[data-testid="restart-countdown"] button:has-text("cancel")');
  await page.waitForSelector('[data-testid="restart-countdown"]', { state: 'detached' });
  // Back as it stood: the phrase being approved, not a new one.
  await page.waitForSelector(dialog);
  await expectText(page, '[data-testid="join-phrase"]', 'amber river');
  await expectText(page, dialog, /still waiting/);
  approve();
  await expectText(page, dialog, /paired — this machine will appear on your dashboard shortly/);
  assert.equal(modes(desk, 'join'), 1);
  assert.deepEqual(desk.callsOf('agent_cli_cancel'), []);
});

test('cancel pressed, the page gone: the countdown that comes back shows the cancel, never runs down to a restart, and a refused cancel is said with restart now and cancel offered', async (t) => {
  const refusal = 'the vellmar service could not call the restart off';
  for (const how of [
    { name: 'refused once the page is back', gone: 'reload', end: [line('error', refusal), exit(1)] },
    { name: 'refused while no page was open', gone: 'blank', end: [line('error', refusal), exit(1)] },
    { name: 'done while no page was open', gone: 'blank', end: [line('done'), exit(0)] },
  ]) {
    await t.test(how.name, async (t) => {
      const [end, ended] = step();
      const { page, desk } = await env.open(t, {
        clock: true,
        handlers: {
          launch_args: () => ['/app', '--restart-prompt'],
          agent_cli_start: agentRuns((mode) => (mode === 'dismiss-reboot' ? [{ until: ended }, ...how.end] : [line('done'), exit(0)])),
        },
      });
      const countdown = '[data-testid="restart-countdown"]';
      await page.waitForSelector(countdown);
      await page.click(`${countdown} button:has-text("cancel")`);
      await until(() => modes(desk, 'dismiss-reboot') === 1);
      if (how.gone === 'reload') {
        await pageGoes(page);
        await page.waitForSelector(countdown);
        await expectText(page, '[data-testid="restart-note"]', 'cancelling the restart');
        assert.equal(await page.locator(`${countdown} button:has-text("cancelling…")`).isDisabled(), true);
        // Past the whole count and more: the cancel under way holds it.
        for (let i = 0; i < 150; i += 1) await page.clock.runFor(1000);
        await shot(page, 'countdown-cancel-taken-up-after-page-went');
        assert.equal(modes(desk, 'reboot-now'), 0);
        end();
      } else {
        await page.goto('about:blank');
        end();
        await until(() => desk.restartEnded, undefined, 'the cancel ended');
        await page.goto(env.server.url);
        await page.waitForSelector('.frame');
      }
      if (how.end[0].line.includes('done')) {
        await expectToast(page, { kind: 'success', title: 'the restart was cancelled',
          description: 'the cancel pressed before the window\'s page stopped was carried out by the vellmar service' });
        await page.waitForSelector(countdown, { state: 'detached' });
        assert.equal(desk.restartEnded, undefined);
      } else {
        await expectText(page, '[data-testid="restart-error"]', `could not cancel the restart\n${refusal}`);
        await expectText(page, '[data-testid="restart-note"]', 'countdown stopped by cancel — restart now restarts this machine, cancel asks again');
        for (const label of ['cancel', 'restart now']) assert.equal(await page.locator(`${countdown} button:has-text("${label}")`).isEnabled(), true);
        await shot(page, `countdown-cancel-refused-${how.gone}`);
      }
      // Nothing runs down to a restart after a cancel, however long.
      const shown = await page.locator('[data-testid="restart-remaining"]').count();
      const before = shown && await page.locator('[data-testid="restart-remaining"]').innerText();
      for (let i = 0; i < 150; i += 1) await page.clock.runFor(1000);
      if (shown) assert.equal(await page.locator('[data-testid="restart-remaining"]').innerText(), before);
      assert.equal(modes(desk, 'reboot-now'), 0);
      assert.equal(modes(desk, 'dismiss-reboot'), 1);
      // The cancel done, the prompt is gone; refused, the person decides, with a time shown or
      // none (taken up from a page that went): restart now restarts.
      if (how.end[0].line.includes('done')) return;
      await page.click(`${countdown} button:has-text("restart now")`);
      await page.waitForSelector(countdown, { state: 'detached' });
      assert.equal(modes(desk, 'reboot-now'), 1);
    });
  }
});

test('a leave under way when the page goes is taken up by the page that comes back: shown under way, then its refusal, and never asked twice', async (t) => {
  const refusal = 'the site refused: this machine has open jobs';
  const leaveDialog = '[data-testid="leave-site-dialog"]';
  for (const gone of ['reload', 'blank']) {
    await t.test(gone === 'reload' ? 'ended once the page was back' : 'ended while no page was open', async (t) => {
      const [end, ended] = step();
      const { page, desk } = await env.open(t, {
        platform: 'linux',
        handlers: {
          agent_cli_start: agentRuns((mode) => (mode === 'leave'
            ? [line('status', 'telling the site'), { until: ended }, line('error', refusal), exit(1)] : [])),
        },
      });
      await page.click('[data-testid="app-menu-trigger"]');
      await page.click('[data-testid="menu-leave-site"]');
      await page.click(`${leaveDialog} button:has-text("leave site")`);
      await expectText(page, '[data-testid="leave-status"]', 'telling the site…');
      if (gone === 'reload') {
        await pageGoes(page);
        // Back by itself, under way: no question about another leave.
        await page.waitForSelector(leaveDialog);
        await expectText(page, '[data-testid="leave-status"]', 'telling the site…');
        await shot(page, 'leave-taken-up-after-page-went');
        end();
      } else {
        await page.goto('about:blank');
        end();
        await until(() => desk.leaveEnded, undefined, 'the leave ended');
        await page.goto(env.server.url);
        await page.waitForSelector('.frame');
        await page.waitForSelector(leaveDialog);
      }
      await expectText(page, '[data-testid="leave-error"]', refusal);
      await expectText(page, '[data-testid="leave-description"]', 'leaving lobby did not finish. the footer shows whether this machine is still in the site.');
      await shot(page, `leave-refusal-after-page-went-${gone}`);
      assert.equal(modes(desk, 'leave'), 1);
      // Seen and closed, it is let go: a page loaded again asks nothing and shows nothing.
      await page.click(`${leaveDialog} button:has-text("close")`);
      await page.waitForSelector(leaveDialog, { state: 'detached' });
      await until(() => !desk.leaveEnded, undefined, 'the end let go');
      await pageGoes(page);
      await settled(page, desk);
      assert.equal(await page.locator(leaveDialog).count(), 0);
      // A new leave is a question again.
      await page.click('[data-testid="app-menu-trigger"]');
      await page.click('[data-testid="menu-leave-site"]');
      await expectText(page, '[data-testid="leave-description"]', /^remove this machine from lobby\?/);
      assert.equal(modes(desk, 'leave'), 1);
    });
  }
});
