// What the window says when something asked of the service fails is true: a run that asked
// nothing says it could not be started (the program's kind, not its words, tells), a restart
// being asked says so and is asked once, and the countdown stops promising what it will not do.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { agentRuns, artifactsDir, exit, line, Refusal, step } from './harness.js';
import { browserSuite, test, expectText, expectToast, until, menuTip } from './util.js';

const env = browserSuite();

const shot = async (page, name) => {
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, name) });
};

const NONCE = 'could not read /var/lib/vellmar/ipc/request_nonce (No such file or directory) — is the vellmar service running, and is this user in its group?';
// The error line the program sends for a seam failure; `asked` false adds its kind.
const failed = (text, asked) => ({ line: JSON.stringify(asked ? { event: 'error', value: text } : { event: 'error', value: text, kind: 'not-asked' }) });
const modes = (desk) => (desk.runs || []).map((r) => r.mode);
const menu = async (page, item) => {
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click(`[data-testid="${item}"]`);
};

test('leave: a failure that asked nothing says it could not be started and offers try again; one the service had says it did not finish', async (t) => {
  const cases = [
    { asked: false, text: NONCE, said: 'leaving lobby could not be started — nothing was asked of the vellmar service, and this machine is still paired to lobby.', again: true },
    { asked: true, text: 'the vellmar service did not finish the leave within 180s', said: 'leaving lobby did not finish. the footer shows whether this machine is still in the site.', again: false },
  ];
  for (const c of cases) {
    await t.test(c.asked ? 'asked' : 'not asked', async (t) => {
      const { page, desk } = await env.open(t, { handlers: { agent_cli_start: agentRuns(() => [failed(c.text, c.asked), exit(1)]) } });
      await menu(page, 'menu-leave-site');
      await page.click('[data-testid="leave-site-dialog"] button:has-text("leave site")');
      await expectText(page, '[data-testid="leave-description"]', c.said);
      await expectText(page, '[data-testid="leave-error"]', c.text);
      const again = page.locator('[data-testid="leave-site-dialog"] button:has-text("try again")');
      assert.equal(await again.count(), c.again ? 1 : 0);
      if (!c.again) return;
      await shot(page, 'front-leave-not-asked.png');
      await again.click();
      await until(() => modes(desk).length === 2);
      await expectText(page, '[data-testid="leave-description"]', c.said);
    });
  }
});

test('leave is unavailable with the reason while the request folder cannot be written, and offered again once it can', async (t) => {
  const problem = 'vellmar cannot write to the vellmar service\'s request folder /var/lib/vellmar/ipc/requests: Permission denied';
  let now = problem;
  const { page, desk } = await env.open(t, { handlers: { request_problem: () => now, agent_cli_start: agentRuns(() => []) } });
  await page.click('[data-testid="app-menu-trigger"]');
  const item = page.locator('[data-testid="menu-leave-site"]');
  await until(async () => (await item.getAttribute('aria-disabled')) === 'true', undefined, 'the menu to refuse the leave');
  const reason = `${problem} — this machine can leave its site once it can`;
  assert.equal(await menuTip(page, 'menu-leave-site'), reason);
  await page.keyboard.press('Escape');
  // A dialog opened before the folder went follows it while it is open.
  now = null;
  await page.click('[data-testid="app-menu-trigger"]');
  await until(async () => (await item.getAttribute('aria-disabled')) !== 'true', undefined, 'the menu to offer the leave');
  await item.click();
  const leave = page.locator('[data-testid="leave-site-dialog"] button:has-text("leave site")');
  assert.equal(await leave.isDisabled(), false);
  now = problem;
  await until(() => leave.isDisabled(), undefined, 'the leave to be unavailable');
  await expectText(page, '[data-testid="leave-refused"]', reason);
  await shot(page, 'front-leave-request-folder.png');
  await leave.click({ force: true });
  await page.waitForTimeout(100);
  assert.deepEqual(desk.callsOf('agent_cli_start'), []);
  now = null;
  await until(async () => !(await leave.isDisabled()), undefined, 'the leave to be offered again');
});

test('join: the status follows the phrase, and after a failure the words say what happened', async (t) => {
  const [fail, failing] = step();
  const { page, desk } = await env.open(t, {
    documents: { 'config/config.json': { firebase: { enabled: false } } },
    handlers: {
      agent_cli_start: agentRuns((mode, { run }) => (run === 'run-1'
        ? [line('phrase', { pairPhrase: 'amber river', pairingUrl: 'https://app.vellmar.io/add' }), { until: failing },
          failed('the pairing phrase expired', true), exit(1)]
        : [failed(NONCE, false), exit(1)])),
    },
  });
  await menu(page, 'menu-join-site');
  await page.waitForSelector('[data-testid="join-phrase"]:has-text("amber river")');
  await expectText(page, '[data-testid="join-status"]', 'waiting for this machine to be approved');
  fail();
  await expectText(page, '[data-testid="join-error"]', 'pairing failed\nthe pairing phrase expired');
  await expectText(page, '[data-testid="join-description"]', 'this machine has not joined a site. a new pairing asks for a new phrase.');
  await page.click('[data-testid="join-site-dialog"] button:has-text("try again")');
  await until(() => modes(desk).length === 2);
  await expectText(page, '[data-testid="join-error"]', `pairing could not be started\n${NONCE}`);
  await expectText(page, '[data-testid="join-description"]', 'pairing could not be started — nothing was asked of the vellmar service, and this machine has not joined a site.');
  await shot(page, 'front-join-not-asked.png');
});

test('report: a send that asked nothing says so, and keeps what was written', async (t) => {
  const { page } = await env.open(t, { handlers: { agent_cli_start: agentRuns(() => [failed(NONCE, false), exit(1)]) } });
  await menu(page, 'menu-report-issue');
  await page.fill('[data-testid="report-description"]', 'the screen froze');
  await page.click('[data-testid="report-issue-dialog"] button:has-text("submit")');
  await expectText(page, '[data-testid="report-error"]', `could not send the report\n${NONCE} — nothing was asked of the vellmar service`);
  assert.equal(await page.inputValue('[data-testid="report-description"]'), 'the screen froze');
  await shot(page, 'front-report-not-asked.png');
});

// Where each entry of the open menu stands.
const menuPlaces = (page) => page.locator('[role="menu"] [data-menu-item], [role="menu"] [role="separator"]').evaluateAll((els) => els.map((el) => {
  const r = el.getBoundingClientRect();
  return `${el.dataset.testid || el.getAttribute('role')} ${r.left},${r.top} ${r.width}x${r.height}`;
}));

test('restart service: said while it is asked, asked once however often pressed, its menu entry keeps its line, and a failure says what it is', async (t) => {
  const [answer, answered] = step();
  let calls = 0;
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    handlers: {
      service_restart: async () => {
        calls += 1;
        if (calls === 1) {
          await answered;
          return { method: 'seam', stateBefore: 'running' };
        }
        // The icon's menu asked one meanwhile: nothing more was asked, and nothing failed.
        if (calls === 2) return new Refusal('the service is being restarted', 'under-way');
        return new Refusal(NONCE, 'not-asked');
      },
    },
  });
  await page.click('[data-testid="app-menu-trigger"]');
  const before = await menuPlaces(page);
  await page.click('[data-testid="menu-restart-service"]');
  await expectText(page, '[data-testid="footer-status"]', /restarting service/);
  await page.click('[data-testid="app-menu-trigger"]');
  const item = page.locator('[data-testid="menu-restart-service"]');
  assert.equal(await item.getAttribute('aria-disabled'), 'true');
  // Nothing under the pointer moved: the reason is in the entry's tip, not on a line of its own.
  assert.deepEqual(await menuPlaces(page), before);
  assert.equal(await menuTip(page, 'menu-restart-service'), 'the service is being restarted');
  await shot(page, 'front-restart-service-asked.png');
  await item.click({ force: true });
  await page.keyboard.press('Escape');
  await page.waitForTimeout(100);
  assert.equal(desk.callsOf('service_restart').length, 1);
  answer();
  await expectToast(page, { kind: 'success', title: 'restarting the vellmar service' });
  await until(async () => !/restarting service/.test(await page.locator('[data-testid="footer-status"]').innerText()));

  await menu(page, 'menu-restart-service');
  await expectToast(page, { kind: 'info', title: 'restarting the vellmar service', description: 'the service is being restarted — nothing more was asked of it' });
  assert.equal((await page.locator('[data-testid="toast"][data-kind="error"]').count()), 0);
  await menu(page, 'menu-restart-service');
  await expectToast(page, { kind: 'error', title: 'could not restart the service', description: `${NONCE} — nothing was asked of the vellmar service` });
  assert.equal(desk.callsOf('service_restart').length, 3);
});

test('restart service: a restart under way when the page is reloaded is known to the page that comes back, and its failure is said there', async (t) => {
  let restarting = true;
  let failure = null;
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    handlers: {
      service_status: () => ({ installed: true, running: true, state: 'running', statusFile: { exists: true, ageSecs: 1, stale: false },
        restarting, restartFailure: failure }),
    },
  });
  await expectText(page, '[data-testid="footer-status"]', /restarting service/);
  // "reload window" while the program's restart is under way.
  await page.reload();
  await page.waitForSelector('.frame');
  await expectText(page, '[data-testid="footer-status"]', /restarting service/);
  await page.click('[data-testid="app-menu-trigger"]');
  assert.equal(await page.getAttribute('[data-testid="menu-restart-service"]', 'aria-disabled'), 'true');
  await page.keyboard.press('Escape');
  // The service answers: it failed.
  failure = { message: 'the vellmar service did not answer within 20s — it may not be running' };
  restarting = false;
  await expectToast(page, { kind: 'error', title: 'could not restart the service', description: failure.message });
  await shot(page, 'front-restart-failure-after-reload.png');
  assert.deepEqual(desk.callsOf('service_restart'), []);
});

test('restart service: the program\'s word that a restart is under way (from the icon\'s menu) holds the entry too', async (t) => {
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    handlers: {
      service_status: () => ({ installed: true, running: true, state: 'running', statusFile: { exists: true, ageSecs: 1, stale: false }, restarting: true }),
    },
  });
  await expectText(page, '[data-testid="footer-status"]', /restarting service/);
  await page.click('[data-testid="app-menu-trigger"]');
  assert.equal(await menuTip(page, 'menu-restart-service'), 'the service is being restarted');
  assert.deepEqual(desk.callsOf('service_restart'), []);
});

test('a failure of the icon\'s menu that no notification could show is shown in the window', async (t) => {
  const { page, desk } = await env.open(t);
  await desk.emit('vellmar://tray-failure', { title: 'restart failed', description: NONCE });
  await expectToast(page, { kind: 'error', title: 'restart failed', description: NONCE });
});

test('countdown: at 0:00 after two failed restarts it says what failed and what can be done, and nothing more happens', async (t) => {
  const { page, desk } = await env.open(t, {
    clock: true,
    handlers: {
      launch_args: () => ['/app', '--restart-prompt'],
      agent_cli_start: agentRuns((mode, { run }) => (run === 'run-1' ? [failed(NONCE, false), exit(1)]
        : [failed('the vellmar service did not answer within 20s — it may not be running', true), exit(1)])),
    },
  });
  await page.waitForSelector('[data-testid="restart-countdown"]');
  await page.click('[data-testid="restart-countdown"] button:has-text("restart now")');
  await expectText(page, '[data-testid="restart-error"]', `could not restart this machine\n${NONCE} — nothing was asked of the vellmar service`);
  await expectText(page, '[data-testid="restart-note"]', 'restarting automatically');
  for (let i = 0; i < 120; i += 1) await page.clock.runFor(1000);
  await until(() => modes(desk).length === 2);
  await expectText(page, '[data-testid="restart-error"]', 'could not restart this machine\nthe vellmar service did not answer within 20s — it may not be running');
  await expectText(page, '[data-testid="restart-note"]', 'not restarted — restart now tries again, cancel calls it off');
  assert.equal(await page.locator('[data-testid="restart-remaining"]').innerText(), '0:00');
  await shot(page, 'front-countdown-failed-at-zero.png');
  await page.clock.runFor(10000);
  assert.equal(modes(desk).length, 2);
});
