// Long texts stay inside what holds them and failures look like failures, at the smallest
// window the shell allows and at a roomy one. Pictures of each go under <build>/artifacts.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { agentRuns, artifactsDir, exit, line, Refusal, step } from './harness.js';
import { browserSuite, test, expectText, setPaired, tokenColor } from './util.js';

const env = browserSuite();
// The roomy window in the light theme, the smallest in the dark one.
const SIZES = [{ width: 1280, height: 800, theme: 'light' }, { width: 780, height: 540, theme: 'dark' }];
const tag = (v) => `${v.width}x${v.height}`;
const openAt = (t, { width, height, theme }, options) => env.open(t, {
  ...options, platform: 'linux', viewport: { width, height }, handlers: { resolved_appearance: () => theme, ...options.handlers },
});

async function shot(page, name) {
  mkdirSync(artifactsDir, { recursive: true });
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => Number.isFinite(a.effect?.getComputedTiming().endTime))
    .map((a) => a.finished.catch(() => {}))));
  await page.screenshot({ path: join(artifactsDir, `front-${name}.png`) });
}

// Boxes and whether each element's own text is cut, for the selectors given.
const measure = (page, selectors) => page.evaluate((sels) => Object.fromEntries(Object.entries(sels).map(([k, sel]) => {
  const el = document.querySelector(sel);
  if (!el) return [k, null];
  const r = el.getBoundingClientRect();
  return [k, { left: r.left, top: r.top, right: r.right, bottom: r.bottom, height: r.height, cut: el.scrollWidth > el.clientWidth,
    lineHeight: parseFloat(getComputedStyle(el).lineHeight) }];
})), selectors);

function expectInside(inner, outer, what) {
  const e = 0.5;
  assert.ok(inner && outer, `${what}: missing`);
  assert.ok(inner.left >= outer.left - e && inner.right <= outer.right + e && inner.top >= outer.top - e && inner.bottom <= outer.bottom + e,
    `${what}: ${JSON.stringify(inner)} is not inside ${JSON.stringify(outer)}`);
}

const STATUSES = {
  unbroken: `uploading-${'x'.repeat(990)}`,
  words: Array.from({ length: 120 }, (_, i) => `part ${i + 1}`).join(' then '),
};

for (const viewport of SIZES) {
  test(`report dialog at ${tag(viewport)}: a long status wraps beside its buttons, which stay whole and in view`, async (t) => {
    for (const [kind, status] of Object.entries(STATUSES)) {
      const [finish, finished] = step();
      const { page } = await openAt(t, viewport, {
        handlers: { agent_cli_start: agentRuns(() => [line('status', status), { until: finished }, line('done', {}), exit(0)]) },
      });
      await page.click('[data-testid="app-menu-trigger"]');
      await page.click('[data-testid="menu-report-issue"]');
      await page.fill('[data-testid="report-description"]', 'the wall went dark');
      await page.click('[data-testid="report-issue-dialog"] button:has-text("submit")');
      await expectText(page, '[data-testid="report-status"]', status);
      const dialog = '[data-testid="report-issue-dialog"]';
      // Wherever the dialog's body is scrolled, the footer's buttons are whole and in its view.
      for (const scroll of ['top', 'bottom']) {
        await page.locator(`${dialog} .dialog-body`).evaluate((d, s) => { d.scrollTop = s === 'top' ? 0 : d.scrollHeight; }, scroll);
        const m = await measure(page, {
          dialog, status: '[data-testid="report-status"]',
          cancel: `${dialog} .dialog-footer .btn-outline`, sending: `${dialog} .dialog-footer .btn-primary`,
        });
        const where = `${kind} status at ${tag(viewport)}, scrolled to the ${scroll}`;
        expectInside(m.status, m.dialog, `${where}: the status`);
        for (const b of ['cancel', 'sending']) {
          expectInside(m[b], m.dialog, `${where}: ${b}`);
          assert.equal(m[b].cut, false, `${where}: ${b} is cut`);
        }
        assert.ok(m.status.height <= 3 * m.status.lineHeight + 1, `${where}: the status takes ${m.status.height} px`);
        await shot(page, `report-long-status-${kind}-${tag(viewport)}-${scroll}`);
      }
      // Cut to three lines, it is whole in its title.
      assert.equal(await page.locator('[data-testid="report-status"]').getAttribute('title'), status);
      finish();
      await page.waitForSelector(dialog, { state: 'detached' });
    }
  });

  test(`footer at ${tag(viewport)}: a long host badge and a version with build metadata stay in the bar, the status whole`, async (t) => {
    const host = 'staging-eu-west-2.fleet-api.internal.example.test:8443';
    const version = '4.2.0-rc.1+build.20260301.5f2c9e1a7b3d0c4e';
    const { page } = await openAt(t, viewport, {
      handlers: { hostname: () => 'render-node-07' },
      documents: {
        'config/config.json': { firebase: { enabled: true, api_base: `https://${host}/api` }, processes: [] },
        'tmp/service_status.json': { firebase: { connected: false }, service: { version } },
      },
    });
    await expectText(page, '[data-testid="footer-status"]', 'render-node-07 was removed from site');
    await expectText(page, '[data-testid="footer-environment"]', host);
    await expectText(page, '.footer > :last-child', `v${version}`);
    const m = await measure(page, {
      footer: '.footer', status: '[data-testid="footer-status"]', line: '.footer-line', join: '.footer button',
      badge: '[data-testid="footer-environment"]', version: '.footer > :last-child',
    });
    for (const k of ['status', 'join', 'badge', 'version']) expectInside(m[k], m.footer, `the footer's ${k} at ${tag(viewport)}`);
    assert.equal(m.line.cut, false, `the status line is cut at ${tag(viewport)}`);
    assert.ok(m.badge.right <= m.version.left && m.join.right <= m.badge.left, 'the footer\'s parts overlap');
    await shot(page, `footer-long-${tag(viewport)}`);
    // A part cut short shows its whole text in its tooltip.
    for (const [k, whole] of [['badge', host], ['version', `v${version}`]]) {
      await page.hover(k === 'badge' ? '[data-testid="footer-environment"]' : '.footer > :last-child');
      await expectText(page, '[role="tooltip"]', whole);
      if (k === 'version') await shot(page, `footer-long-tooltip-${tag(viewport)}`);
      await page.mouse.move(viewport.width / 2, 200);
      await page.waitForSelector('[role="tooltip"]', { state: 'detached' });
    }
  });

  test(`failures at ${tag(viewport)} are drawn in the danger colours`, async (t) => {
    const [cancelled, cancelDone] = step();
    const { page, desk } = await openAt(t, viewport, {
      handlers: {
        launch_args: () => ['/app', '--restart-prompt'],
        agent_cli_start: agentRuns((mode) => ({
          'reboot-now': [line('error', 'the service refused: a reboot is already pending'), exit(1)],
          'dismiss-reboot': [{ until: cancelDone }, line('done'), exit(0)],
          join: [{ stream: 'stderr', line: 'network unreachable' }, exit(3)],
          leave: [line('error', 'the dashboard did not answer'), exit(1)],
          'report-issue': [line('error', 'the service is restarting'), exit(1)],
        })[mode]),
        open_external_url: () => new Refusal('no browser'),
      },
    });
    const danger = async (testId) => {
      const box = page.locator(`[data-testid="${testId}"]`);
      assert.equal(await box.evaluate((el) => getComputedStyle(el).borderTopColor), await tokenColor(page, '--destructive'), `${testId}'s border`);
      assert.equal(await box.locator('.callout-icon').evaluate((el) => getComputedStyle(el).color), await tokenColor(page, '--danger'), `${testId}'s icon`);
    };

    const countdown = '[data-testid="restart-countdown"]';
    await page.click(`${countdown} button:has-text("restart now")`);
    await expectText(page, '[data-testid="restart-error"]', 'could not restart this machine\nthe service refused: a reboot is already pending');
    await danger('restart-error');
    await shot(page, `failure-restart-${tag(viewport)}`);
    // While the cancel is carried out the countdown says so, and nothing about restarting.
    await page.click(`${countdown} button:has-text("cancel")`);
    await expectText(page, `${countdown} .countdown-note`, 'cancelling the restart');
    await shot(page, `countdown-cancelling-${tag(viewport)}`);
    cancelled();
    await page.waitForSelector(countdown, { state: 'detached' });

    await page.click('[data-testid="app-menu-trigger"]');
    await page.click('[data-testid="menu-leave-site"]');
    await page.click('[data-testid="leave-site-dialog"] button:has-text("leave site")');
    await expectText(page, '[data-testid="leave-error"]', 'the dashboard did not answer');
    await danger('leave-error');
    await shot(page, `failure-leave-${tag(viewport)}`);
    await page.click('[data-testid="leave-site-dialog"] button:has-text("close")');

    // A pairing is asked for only on a machine in no site.
    await setPaired(page, desk, false);
    await desk.emit('vellmar://second-instance', { argv: ['/app', '--pair'], cwd: '/' });
    await expectText(page, '[data-testid="join-error"]', 'pairing failed\nnetwork unreachable');
    await danger('join-error');
    await shot(page, `failure-join-${tag(viewport)}`);
    await page.click('[data-testid="join-site-dialog"] button:has-text("close")');
    await page.waitForSelector('[data-testid="join-site-dialog"]', { state: 'detached' });

    await page.click('[data-testid="app-menu-trigger"]');
    await page.click('[data-testid="menu-report-issue"]');
    await page.fill('[data-testid="report-description"]', 'it broke');
    await page.click('[data-testid="report-issue-dialog"] button:has-text("submit")');
    await expectText(page, '[data-testid="report-error"]', 'could not send the report\nthe service is restarting');
    await danger('report-error');
    await shot(page, `failure-report-${tag(viewport)}`);
  });
}
