import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { agentRuns, artifactsDir, exit, line, Refusal, step } from './harness.js';
import { browserSuite, test, expectText, expectToast, until, visible } from './util.js';

const env = browserSuite();
const restartPrompt = { launch_args: () => ['/app', '--restart-prompt'] };
const remaining = (page) => page.locator('[data-testid="restart-remaining"]').innerText();
const modes = (desk) => (desk.runs || []).map((r) => r.mode);

test('countdown: 2:00, pause holds it, 0:00 starts reboot-now once and success closes', async (t) => {
  const { page, desk } = await env.open(t, {
    clock: true,
    handlers: { ...restartPrompt, agent_cli_start: agentRuns(() => [line('done', {}), exit(0)]) },
  });
  await page.waitForSelector('[data-testid="restart-countdown"]');
  assert.equal(await remaining(page), '2:00');
  await page.clock.runFor(1000);
  await until(async () => (await remaining(page)) === '1:59');
  await page.click('[data-testid="restart-pause"]');
  await expectText(page, '[data-testid="restart-countdown"] .countdown-note', 'countdown paused');
  await page.clock.runFor(10000);
  assert.equal(await remaining(page), '1:59');
  await page.click('[data-testid="restart-pause"]');
  for (let i = 0; i < 119; i += 1) await page.clock.runFor(1000);
  await until(async () => (await remaining(page)) === '0:00');
  await until(() => modes(desk).length === 1);
  assert.deepEqual(desk.runs[0], { run: 'run-1', mode: 'reboot-now', payload: null, server: null });
  await page.waitForSelector('[data-testid="restart-countdown"]', { state: 'detached' });
});

test('countdown: a failed restart at 0 waits for the person; restart now twice starts one run', async (t) => {
  let fail = true;
  const [finish, finished] = step();
  const { page, desk } = await env.open(t, {
    clock: true,
    handlers: {
      ...restartPrompt,
      agent_cli_start: agentRuns(() => (fail ? [line('error', 'the service did not answer'), exit(1)] : [{ until: finished }, line('done'), exit(0)])),
    },
  });
  await page.waitForSelector('[data-testid="restart-countdown"]');
  for (let i = 0; i < 120; i += 1) await page.clock.runFor(1000);
  await page.waitForSelector('[data-testid="restart-error"]');
  await expectText(page, '[data-testid="restart-error"]', 'could not restart this machine\nthe service did not answer');
  await page.clock.runFor(5000);
  assert.deepEqual(modes(desk), ['reboot-now']);
  fail = false;
  const now = page.locator('[data-testid="restart-countdown"] button:has-text("restart now")');
  await now.evaluate((b) => { b.click(); b.click(); });
  await until(() => modes(desk).length === 2);
  finish();
  await page.waitForSelector('[data-testid="restart-countdown"]', { state: 'detached' });
  assert.deepEqual(modes(desk), ['reboot-now', 'reboot-now']);
});

test('countdown: a cancel being carried out holds the count, says so, and never restarts the machine', async (t) => {
  const [release, released] = step();
  const { page, desk } = await env.open(t, {
    clock: true,
    handlers: {
      ...restartPrompt,
      // The dismiss run answers only after the count has run out.
      agent_cli_start: agentRuns((mode) => (mode === 'dismiss-reboot' ? [{ until: released }, line('done'), exit(0)] : [line('done'), exit(0)])),
    },
  });
  await page.waitForSelector('[data-testid="restart-countdown"]');
  for (let i = 0; i < 118; i += 1) await page.clock.runFor(1000);
  await until(async () => (await remaining(page)) === '0:02');
  await page.click('[data-testid="restart-countdown"] button:has-text("cancel")');
  await expectText(page, '[data-testid="restart-countdown"] button.btn-outline', 'cancelling…');
  await expectText(page, '[data-testid="restart-countdown"] .countdown-note', 'cancelling the restart');
  assert.equal(await page.locator('[data-testid="restart-pause"]').isDisabled(), true);
  // Past the moment the count would have run out.
  for (let i = 0; i < 3; i += 1) await page.clock.runFor(1000);
  await page.waitForTimeout(100);
  assert.equal(await remaining(page), '0:02');
  await expectText(page, '[data-testid="restart-countdown"] .countdown-note', 'cancelling the restart');
  assert.deepEqual(modes(desk), ['dismiss-reboot']);
  release();
  await page.waitForSelector('[data-testid="restart-countdown"]', { state: 'detached' });
  assert.deepEqual(modes(desk), ['dismiss-reboot']);
  // A second start with the flag opens it afresh.
  await desk.emit('vellmar://second-instance', { argv: ['/app', '--restart-prompt'], cwd: '/' });
  await page.waitForSelector('[data-testid="restart-countdown"]');
  assert.equal(await remaining(page), '2:00');
});

test('footer: checking, then the phrase by status; badge and version', async (t) => {
  let answer;
  const { page, desk } = await env.open(t, {
    handlers: { service_status: () => new Promise((r) => { answer = r; }) },
    documents: {
      'config/config.json': { firebase: { enabled: true, site_id: 's1', api_base: 'https://dev.vellmar.io/api' } },
      'tmp/service_status.json': { firebase: { connected: false, site_id: 's1', site_name: 'lobby' }, health: { error_code: 'auth_error' }, service: { version: '4.2.0' } },
    },
  });
  await expectText(page, '[data-testid="footer-status"]', 'checking');
  answer({ installed: true, running: true, state: 'running', startType: 'auto', statusFile: { exists: true, ageSecs: 1, stale: false } });
  await expectText(page, '[data-testid="footer-status"]', 'authentication required for studio-1');
  await expectText(page, '[data-testid="footer-environment"]', 'dev');
  await expectText(page, '.footer', /v4\.2\.0$/);
  desk.handlers.service_status = () => ({ installed: true, running: true, state: 'running', statusFile: { exists: true, ageSecs: 500, stale: true } });
  await desk.emit('vellmar://file-changed', { file: 'service_status', path: '/d/tmp/service_status.json', at: 1 });
  await expectText(page, '[data-testid="footer-status"]', 'service not running on studio-1');
  assert.equal(await page.locator('.footer button').count(), 0);
});

test('footer where the system runs the service: no start, never started by the page', async (t) => {
  const missing = () => ({ installed: false, running: false, state: 'unknown', startType: 'unknown', statusFile: { exists: false, ageSecs: null, stale: true } });
  const down = () => ({ installed: true, running: false, state: 'stopped', startType: 'systemd', statusFile: { exists: true, ageSecs: 1, stale: false } });
  // The web engine says Linux and so does the desktop; a desktop built for Linux whose web
  // view passes for a Mac still draws its own window buttons.
  for (const [platform, navigatorPlatform] of [['linux', 'linux'], ['macos', 'macos'], ['linux', 'macos']]) {
    const { page, desk } = await env.open(t, { platform, navigatorPlatform, handlers: { service_status: missing, service_start: () => null } });
    await expectText(page, '[data-testid="footer-status"]', 'service not installed on studio-1');
    assert.equal(await page.locator('.frame').getAttribute('data-platform'), platform);
    assert.equal(await page.locator('[data-testid="window-maximize"]').count(), platform === 'macos' ? 0 : 1);
    desk.handlers.service_status = down;
    await desk.emit('vellmar://file-changed', { file: 'service_status', path: '/d/tmp/service_status.json', at: 1 });
    await expectText(page, '[data-testid="footer-status"]', 'service not running on studio-1');
    await until(() => desk.callsOf('read_vellmar_json').some((a) => a.path === 'tmp/service_status.json'));
    await page.waitForTimeout(300);
    assert.equal(await page.locator('.footer button:has-text("start service")').count(), 0);
    assert.equal(desk.callsOf('service_start').length, 0, `${platform} page on ${navigatorPlatform} started the service`);
  }
});

test('footer where the page runs the service: start service when down; one automatic start unless an update runs', async (t) => {
  const down = () => ({ installed: true, running: false, state: 'stopped', statusFile: { exists: true, ageSecs: 1, stale: false } });
  const { page, desk } = await env.open(t, {
    platform: 'windows',
    handlers: { service_status: down, service_start: () => null },
    documents: { 'config/config.json': { firebase: { enabled: true } } },
  });
  await until(() => desk.callsOf('service_start').length === 1);
  assert.deepEqual(desk.callsOf('service_start'), [{ allowElevation: false }]);
  await page.click('.footer button:has-text("start service")');
  await until(() => desk.callsOf('service_start').length === 2);
  assert.deepEqual(desk.callsOf('service_start')[1], { allowElevation: true });

  const p = (n) => String(n).padStart(2, '0');
  // An update that began five minutes ago is still under way (ten minutes at most), however
  // long this machine takes to open the page.
  const d = new Date(Date.now() - 300000);
  const marker = { started_at: `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}` };
  const second = await env.open(t, {
    platform: 'windows',
    handlers: { service_status: down, service_start: () => null },
    documents: { 'logs/update_in_progress.json': marker },
  });
  await until(() => second.desk.callsOf('read_vellmar_json').some((a) => a.path === 'logs/update_in_progress.json'));
  await second.page.waitForTimeout(200);
  assert.equal(second.desk.callsOf('service_start').length, 0);
});

test('join: phrase, pairing page, joined with a reconnect, toast', async (t) => {
  const [approve, approved] = step();
  const { page, desk } = await env.open(t, {
    documents: { 'config/config.json': { firebase: { enabled: false } }, 'tmp/service_status.json': { firebase: { connected: true } } },
    handlers: {
      agent_cli_start: agentRuns((mode, { server, run }) => {
        if (server === 'dev') return [line('phrase', { pairPhrase: 'dev words', verificationUri: 'https://dev.vellmar.io/add' })];
        const phrase = [line('status', 'asking'), line('phrase', { pairPhrase: 'amber river', pairingUrl: 'https://pair.example.test:8443/add?c=1' })];
        return run === 'run-1' ? [...phrase, { until: approved }, line('authorized', { siteId: 's9', serviceRestarted: true }), exit(0)] : phrase;
      }),
      open_external_url: () => new Refusal('open could not open https://pair.example.test:8443/add?c=1: no browser'),
    },
  });
  await page.click('.footer button:has-text("join site")');
  await page.waitForSelector('[data-testid="join-phrase"]:has-text("amber river")');
  await expectText(page, '[data-testid="join-environment"]', 'pair.example.test:8443');
  await page.click('button:has-text("open pair.example.test:8443/add")');
  await expectText(page, '[data-testid="join-site-dialog"] .notice', 'could not open a browser on this machine — use the phrase from another device');
  assert.deepEqual(desk.callsOf('open_external_url'), [{ url: 'https://pair.example.test:8443/add?c=1' }]);
  approve();
  await expectText(page, '[data-testid="join-status"]', 'paired — the service is running');
  await expectToast(page, { kind: 'success', title: 'this machine joined a site' });
  await expectText(page, '[data-testid="join-site-dialog"] .dialog-description', 'it will appear on your dashboard at pair.example.test:8443 shortly.');
  await page.click('[data-testid="join-site-dialog"] button:has-text("close")');

  // Five quick clicks on the title switch to the development server.
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-join-site"]');
  await page.waitForSelector('[data-testid="join-phrase"]:has-text("amber river")');
  for (let i = 0; i < 5; i += 1) await page.click('[data-testid="join-site-dialog"] h2');
  await page.waitForSelector('[data-testid="join-phrase"]:has-text("dev words")');
  assert.equal(desk.runs.at(-1).server, 'dev');
  await until(() => desk.callsOf('agent_cli_cancel').length >= 1);
});

test('join: a run that ends without an answer fails with its error output', async (t) => {
  const { page } = await env.open(t, {
    documents: { 'config/config.json': { firebase: { enabled: false }, processes: [] } },
    handlers: {
      launch_args: () => ['/app', '--pair'],
      agent_cli_start: agentRuns(() => [{ stream: 'stderr', line: 'network unreachable' }, exit(3)]),
    },
  });
  await expectText(page, '[data-testid="join-error"]', 'pairing failed\nnetwork unreachable');
});

test('leave where the service carries it out: hidden statuses, logged steps, the left phase', async (t) => {
  const [finish, finished] = step();
  const { page, desk } = await env.open(t, {
    documents: { 'tmp/service_status.json': { firebase: { connected: true, site_id: 'site-1', site_name: 'lobby' } } },
    handlers: {
      // The run stays at its last status until the test has seen it, however slow the page.
      agent_cli_start: agentRuns(() => [line('status', 'deregistering'), line('status', 'stopping the service'),
        { until: finished }, line('done', { deregistered: false }), exit(0)]),
    },
  });
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-leave-site"]');
  await expectText(page, '[data-testid="leave-description"]', 'remove this machine from lobby? vellmar takes it off the dashboard, then restarts its service. pairing it again needs a new phrase.');
  await page.click('[data-testid="leave-site-dialog"] button:has-text("leave site")');
  await expectText(page, '[data-testid="leave-status"]', 'deregistering…');
  await page.keyboard.press('Escape');
  assert.equal(await visible(page, '[data-testid="leave-site-dialog"]'), true);
  finish();
  await expectText(page, '[data-testid="leave-description"]', 'this machine has left lobby and is no longer monitored. its row is still on the dashboard — you can remove it there.');
  await expectToast(page, { kind: 'success', title: 'this machine left its site' });
  assert.deepEqual(desk.callsOf('log_event').map((a) => a.message), [
    'leave-site: started — the service carries it out', 'leave-site: service: deregistering', 'leave-site: done']);
  assert.equal(desk.callsOf('service_stop').length, 0);
  await page.click('[data-testid="leave-site-dialog"] button:has-text("join a site")');
  await page.waitForSelector('[data-testid="join-site-dialog"]');
});

test('leave where the page stops the service: stop, leave, start again', async (t) => {
  let state = 'running';
  const { page, desk } = await env.open(t, {
    platform: 'windows',
    handlers: {
      service_status: () => ({ installed: true, running: state === 'running', state, statusFile: { stale: false } }),
      service_stop: () => { setTimeout(() => { state = 'stopped'; }, 600); return { method: 'scm', stateBefore: 'running' }; },
      service_start: () => { setTimeout(() => { state = 'running'; }, 300); return null; },
      agent_cli_start: agentRuns(() => [line('done', {}), exit(0)]),
    },
  });
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-leave-site"]');
  await page.click('[data-testid="leave-site-dialog"] button:has-text("leave site")');
  await expectText(page, '[data-testid="leave-description"]', 'this machine has left lobby and is no longer monitored.');
  const log = desk.callsOf('log_event').map((a) => a.message.replace(/^leave-site: /, ''));
  assert.deepEqual(log, ['started', 'service before the stop: running (installed=true)', 'requesting the service stop',
    'stop requested via scm, waiting for the scm', 'service stopped', 'spawning the leave helper', 'helper finished, deregistered=true',
    'starting the service again', 'service running again', 'done']);
  assert.deepEqual(desk.callsOf('service_start').at(-1), { allowElevation: true });
});

test('issue report: limits, staging notices, payload and the success toast', async (t) => {
  let n = 0;
  const [finish, finished] = step();
  const { page, desk } = await env.open(t, {
    handlers: {
      'shell:dialog.open': () => [...Array.from({ length: 12 }, (_, i) => `/shots/s${i}.png`), '/clips/big.mov'],
      stage_issue_screenshot: ({ path }) => { n += 1; return { id: `s${n}`, size: 1000, kind: 'png', preview: 'data:image/png;base64,iVBORw0KGgo=' }; },
      stage_issue_video: ({ room }) => (room < 10 * 1048576 ? new Refusal('too big') : new Refusal('the video is larger than the room left')),
      discard_issue_screenshots: ({ ids }) => ids.length,
      // The run says it uploads until the test has seen that, however slow the page.
      agent_cli_start: agentRuns(() => [line('status', 'uploading'), { until: finished },
        line('done', { issueNumber: 42, logsAttached: true, screenshotsAttached: 2 }), exit(0)]),
    },
  });
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-report-issue"]');
  await expectText(page, '[data-testid="report-remaining"]', '1000 characters left');
  const submit = page.locator('[data-testid="report-issue-dialog"] button:has-text("submit")');
  await page.fill('[data-testid="report-description"]', '   ');
  assert.equal(await submit.isDisabled(), true);
  await page.fill('[data-testid="report-description"]', 'x'.repeat(1200));
  await expectText(page, '[data-testid="report-remaining"]', '0 characters left');

  await page.click('button:has-text("add screenshots or video")');
  await until(async () => (await page.locator('[data-testid="report-screenshot"]').count()) === 10);
  await expectText(page, '[data-testid="report-attachment-notice"]', /^up to 10 screenshots per issue\s+big\.mov: the video is larger than the room left$/);
  await expectText(page, '[data-testid="report-attachment-limit"]', '0.1 of 100 MB used');
  // Removing two leaves eight; closing would discard them, sending takes them along.
  await page.click('[data-testid="report-screenshot"] >> nth=0 >> button');
  await until(() => desk.callsOf('discard_issue_screenshots').length === 1);
  for (let i = 0; i < 7; i += 1) await page.click('[data-testid="report-screenshot"] >> nth=0 >> button');
  await until(async () => (await page.locator('[data-testid="report-screenshot"]').count()) === 2);
  await page.fill('[data-testid="report-description"]', '  it broke  ');
  await page.check('[data-testid="report-attach-logs"]');
  await page.selectOption('[data-testid="report-category"]', 'rant');
  await submit.click();
  await expectText(page, '[data-testid="report-status"]', 'uploading');
  finish();
  await expectToast(page, { kind: 'success', title: 'thanks — your issue was sent as #42', description: 'system info, the logs and 2 screenshots went with it.' });
  await page.waitForSelector('[data-testid="report-issue-dialog"]', { state: 'detached' });
  assert.deepEqual(desk.runs[0].payload, { category: 'rant', description: 'it broke', attachLogs: true, screenshots: ['s9', 's10'], videos: [] });
  assert.equal(desk.callsOf('discard_issue_screenshots').length, 8);

  // Reopened, everything is fresh; cancel discards staged ids in one call.
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-report-issue"]');
  assert.equal(await page.inputValue('[data-testid="report-category"]'), 'bug');
  assert.equal(await page.inputValue('[data-testid="report-description"]'), '');
  desk.handlers['shell:dialog.open'] = () => '/shots/one.png';
  await page.click('button:has-text("add screenshots or video")');
  await until(async () => (await page.locator('[data-testid="report-screenshot"]').count()) === 1);
  await page.click('[data-testid="report-issue-dialog"] button:has-text("cancel")');
  await until(() => desk.callsOf('discard_issue_screenshots').length === 9);
  assert.deepEqual(desk.callsOf('discard_issue_screenshots').at(-1), { ids: ['s11'] });
});

test('issue report: a failed run keeps the dialog and shows the error', async (t) => {
  const { page } = await env.open(t, {
    handlers: { agent_cli_start: agentRuns(() => [{ stream: 'stderr', line: 'upload refused' }, exit(2)]) },
  });
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-report-issue"]');
  await page.fill('[data-testid="report-description"]', 'x');
  await page.click('[data-testid="report-issue-dialog"] button:has-text("submit")');
  await expectText(page, '[data-testid="report-error"]', 'could not send the report\nupload refused');
  assert.equal(await visible(page, '[data-testid="report-issue-dialog"]'), true);
});

// ---- a report being sent keeps its files ----------------------------------------------------

const shot = (id) => ({ id, size: 1000, kind: 'png', preview: 'data:image/png;base64,iVBORw0KGgo=' });

// The report dialog with one staged screenshot, sent: the run goes on until the test ends it
// with `finish(events)`.
async function sendingReport(t, extra = {}) {
  let finish;
  let staged = 0;
  const ended = new Promise((r) => { finish = r; });
  const opened = await env.open(t, {
    clock: extra.clock,
    handlers: {
      'shell:dialog.open': () => '/shots/a.png',
      stage_issue_screenshot: () => { staged += 1; return shot(`${String(staged).repeat(32)}.png`); },
      discard_issue_screenshots: ({ ids }) => ids.length,
      sweep_issue_attachments: () => 0,
      agent_cli_start: agentRuns((mode) => (mode === 'report-issue' ? [line('status', 'uploading'), { until: ended }] : [line('done', {}), exit(0)])),
      ...extra.handlers,
    },
  });
  const { page, desk } = opened;
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-report-issue"]');
  await page.fill('[data-testid="report-description"]', 'it broke');
  await page.click('button:has-text("add screenshots or video")');
  await page.waitForSelector('[data-testid="report-screenshot"]');
  await page.click('[data-testid="report-issue-dialog"] button:has-text("submit")');
  await expectText(page, '[data-testid="report-status"]', 'uploading');
  // The run's end, sent as the desktop would.
  const end = async (events) => {
    finish();
    for (const e of events) await desk.emit('vellmar://agent-cli', { run: desk.runs[0].run, stream: e.stream || 'stdout', line: e.line ?? null, code: e.code ?? null });
  };
  return { ...opened, end };
}

const LEAVE_A_SENDING_REPORT = [
  { name: 'Escape', leave: (page) => page.keyboard.press('Escape') },
  { name: 'the close button', leave: (page) => page.click('[data-testid="report-issue-dialog"] button[aria-label="Close"]') },
  { name: 'a press outside', leave: (page) => page.mouse.click(5, 300) },
  { name: '--pair', leave: (page, desk) => desk.emit('vellmar://second-instance', { argv: ['/app', '--pair'], cwd: '/' }) },
  { name: '--restart-prompt', leave: (page, desk) => desk.emit('vellmar://second-instance', { argv: ['/app', '--restart-prompt'], cwd: '/' }), clock: true },
];

test('a report being sent keeps its files whatever closes its dialog; a failed send then holds them for the next opening and says so', async (t) => {
  for (const way of LEAVE_A_SENDING_REPORT) {
    await t.test(way.name, async (t) => {
      const { page, desk, end } = await sendingReport(t, { clock: way.clock });
      await way.leave(page, desk);
      await page.waitForSelector('[data-testid="report-issue-dialog"]', { state: 'detached' });
      await page.waitForTimeout(100);
      assert.deepEqual(desk.callsOf('discard_issue_screenshots'), []);
      await end([line('error', 'the service is restarting'), exit(1)]);
      await expectToast(page, { kind: 'error', title: 'could not send the report — submit issue opens with it again', description: 'the service is restarting' });
      assert.deepEqual(desk.callsOf('discard_issue_screenshots'), []);
      if (way.name === 'Escape') {
        mkdirSync(artifactsDir, { recursive: true });
        await page.screenshot({ path: join(artifactsDir, 'front-report-left-then-failed.png') });
      }
    });
  }
});

test('a report left while it is sent is told when it gets through, and its files stay with the service', async (t) => {
  const { page, desk, end } = await sendingReport(t);
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, 'front-report-sending.png') });
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-testid="report-issue-dialog"]', { state: 'detached' });
  // Opened again meanwhile: what is left over is cleared, but for the report being sent, and
  // nothing is staged before that clearing has answered.
  const [clear, cleared] = step();
  desk.handlers.sweep_issue_attachments = () => cleared.then(() => 0);
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-report-issue"]');
  // (The page's start and the first opening cleared with nothing to keep.)
  await until(() => desk.callsOf('sweep_issue_attachments').length === 3);
  assert.deepEqual(desk.callsOf('sweep_issue_attachments'), [{ keep: [] }, { keep: [] }, { keep: [`${'1'.repeat(32)}.png`] }]);
  assert.equal(await page.inputValue('[data-testid="report-description"]'), '');
  await page.click('button:has-text("add screenshots or video")');
  await page.waitForTimeout(100);
  assert.equal(desk.callsOf('stage_issue_screenshot').length, 1);
  clear();
  await until(() => desk.callsOf('stage_issue_screenshot').length === 2);

  await end([line('done', { issueNumber: 7, screenshotsAttached: 1 }), exit(0)]);
  await expectToast(page, { kind: 'success', title: 'thanks — your issue was sent as #7' });
  // The dialog opened since is left as it is.
  await page.waitForSelector('[data-testid="report-screenshot"]');
  assert.equal(await visible(page, '[data-testid="report-issue-dialog"]'), true);
  assert.equal(await page.locator('[data-testid="report-issue-dialog"] button:has-text("submit")').isDisabled(), true);
  assert.deepEqual(desk.callsOf('discard_issue_screenshots'), []);
});
