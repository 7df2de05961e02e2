// What an open dialog and the menu offer stays true as the machine changes under them, and a
// status tip does not hide the status the detail pane writes beside it.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { agentRuns, artifactsDir, Refusal } from './harness.js';
import { browserSuite, test, expectText, until, menuTip } from './util.js';

const env = browserSuite();

const unwritable = 'vellmar cannot write to its data folder /var/lib/vellmar: permission denied — give your user access to it.';
const folderReason = 'this machine can leave its site once vellmar can write to its data folder — see the notice above';

const shot = async (page, name) => {
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, name) });
};

test('a leave dialog opened while the data folder could be written stops offering the leave once it cannot, and says why', async (t) => {
  for (const platform of ['macos', 'windows']) {
    await t.test(platform, async (t) => {
      const { page, desk } = await env.open(t, { platform, handlers: { agent_cli_start: agentRuns(() => []) } });
      await page.click('[data-testid="app-menu-trigger"]');
      await page.click('[data-testid="menu-leave-site"]');
      const leave = page.locator('[data-testid="leave-site-dialog"] button:has-text("leave site")');
      assert.equal(await leave.isDisabled(), false);
      await desk.emit('vellmar://data-root-changed', { problem: unwritable });
      await until(() => leave.isDisabled(), undefined, 'the leave to be unavailable');
      await expectText(page, '[data-testid="leave-refused"]', folderReason);
      assert.equal(await leave.getAttribute('aria-describedby'), await page.locator('[data-testid="leave-refused"]').getAttribute('id'));
      await leave.click({ force: true });
      await page.waitForTimeout(100);
      assert.deepEqual(desk.callsOf('agent_cli_start'), []);
      assert.deepEqual(desk.callsOf('service_stop'), []);
      if (platform === 'macos') await shot(page, 'front-leave-refused-macos.png');
      // Writable again: offered again, with nothing said against it.
      await desk.emit('vellmar://data-root-changed', { problem: null });
      await until(async () => !(await leave.isDisabled()), undefined, 'the leave to be offered again');
      assert.equal(await page.locator('[data-testid="leave-refused"]').count(), 0);
    });
  }
});

test('a leave the service was never asked for does not say that leaving did not finish', async (t) => {
  const refusal = 'the vellmar service is already carrying out another request — try again when it has finished';
  const { page } = await env.open(t, { handlers: { agent_cli_start: () => new Refusal(refusal) } });
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-leave-site"]');
  await page.click('[data-testid="leave-site-dialog"] button:has-text("leave site")');
  await expectText(page, '[data-testid="leave-error"]', refusal);
  const said = await page.locator('[data-testid="leave-description"]').innerText();
  assert.doesNotMatch(said, /did not finish/);
  assert.equal(said, 'leaving lobby could not be started — nothing was asked of the vellmar service, and this machine is still paired to lobby.');
});

test('restart service is not offered while the footer says the service is not installed', async (t) => {
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    handlers: {
      service_status: () => ({ installed: false, running: false, state: 'not_installed', statusFile: { exists: false, stale: true } }),
      service_restart: () => new Refusal('Unit vellmar.service not found.'),
      'shell:window.is_maximized': () => false,
    },
  });
  await expectText(page, '[data-testid="footer-status"]', /service not installed/);
  await page.click('[data-testid="app-menu-trigger"]');
  const item = page.locator('[data-testid="menu-restart-service"]');
  assert.equal(await item.getAttribute('aria-disabled'), 'true');
  assert.equal(await menuTip(page, 'menu-restart-service'), 'the vellmar service is not installed on this machine — there is nothing to restart');
  await item.click({ force: true });
  await page.waitForTimeout(100);
  assert.deepEqual(desk.callsOf('service_restart'), []);
  await shot(page, 'front-menu-restart-not-installed-linux.png');
});

test("a row's status tip is not drawn over the detail pane's own status", async (t) => {
  for (const viewport of [{ width: 1060, height: 640 }, { width: 780, height: 540 }]) {
    await t.test(`${viewport.width}x${viewport.height}`, async (t) => {
      const { page } = await env.open(t, {
        viewport,
        documents: { 'config/config.json': { processes: [{ id: 'a', name: 'render' }, { id: 'b', name: 'audio mixing desk, stage left' }] } },
      });
      await page.click('[data-process-id="a"]');
      await page.waitForSelector('[data-testid="detail-status"]');
      for (const id of ['a', 'b']) {
        await page.mouse.move(0, 0);
        await page.waitForSelector('[role="tooltip"]', { state: 'detached' });
        await page.hover(`[data-process-id="${id}"]`);
        const tip = await page.waitForSelector('[role="tooltip"]:has-text("inactive")');
        await until(async () => (await tip.evaluate((el) => getComputedStyle(el).visibility)) === 'visible');
        const [a, b] = [await tip.boundingBox(), await page.locator('[data-testid="detail-status"]').boundingBox()];
        const overlap = a.x < b.x + b.width && a.x + a.width > b.x && a.y < b.y + b.height && a.y + a.height > b.y;
        assert.equal(overlap, false, `row ${id}: tip ${JSON.stringify(a)} over the status ${JSON.stringify(b)}`);
        // Still beside its row, within the window.
        const row = await page.locator(`[data-process-id="${id}"]`).boundingBox();
        assert.ok(a.y + a.height >= row.y - 12 && a.y <= row.y + row.height + 12, `row ${id}: tip away from its row`);
        assert.ok(a.x >= 0 && a.x + a.width <= viewport.width);
        // Nor over another row's name.
        for (const other of ['a', 'b'].filter((o) => o !== id)) {
          const n = await page.locator(`[data-process-id="${other}"] .process-name`).boundingBox();
          const over = a.x < n.x + n.width && a.x + a.width > n.x && a.y < n.y + n.height && a.y + a.height > n.y;
          assert.equal(over, false, `row ${id}: tip ${JSON.stringify(a)} over row ${other}'s name ${JSON.stringify(n)}`);
        }
        if (id === 'a') await shot(page, `front-row-tip-clear-${viewport.width}x${viewport.height}.png`);
      }
    });
  }
});
