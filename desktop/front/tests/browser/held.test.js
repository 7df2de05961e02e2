// A report that could not be sent after its dialog was left is kept, with its files, in the
// data folder until it is sent or thrown away: it comes back after a reload and after a new
// start. Where the folder cannot take it, the program keeps it, and the person is told it lives only as long as the program.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { agentRuns, artifactsDir, exit, HELD_REPORTS, line, Refusal, step } from './harness.js';
import { browserSuite, expectText, expectToast, settled, test, toasts, until } from './util.js';

const env = browserSuite();

const shot = async (page, name) => {
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, `front-${name}.png`) });
};
const dialog = '[data-testid="report-issue-dialog"]';
const openReport = async (page) => {
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-report-issue"]');
  await page.waitForSelector(dialog);
};
const SHOT = `${'a'.repeat(32)}.png`;
const MAYBE_SENT = 'this report may have been sent already — how its send ended is not known; submit sends it again';
const PICTURE = 'data:image/png;base64,iVBORw0KGgo=';

// A desktop whose report runs go on until the test ends them: `end(events)`.
function reportDesk(extra = {}) {
  const runs = [];
  return {
    runs,
    handlers: {
      'shell:dialog.open': () => '/shots/a.png',
      stage_issue_screenshot: () => ({ id: SHOT, size: 1000, kind: 'png', preview: PICTURE }),
      discard_issue_screenshots: ({ ids }) => ids.length,
      sweep_issue_attachments: () => 0,
      issue_attachment_preview: ({ id }) => (id === SHOT ? PICTURE : new Refusal(`${id} is no longer staged`)),
      agent_cli_start: agentRuns((mode, { run }) => {
        const [finish, finished] = step();
        runs.push({ run, finish });
        return [line('status', 'uploading'), { until: finished }];
      }),
      ...extra,
    },
  };
}

// Writes a report, sends it, leaves the dialog while it is sent, and lets the send fail.
async function leftThenFailed(page, desk, runs) {
  await openReport(page);
  await page.selectOption('[data-testid="report-category"]', 'rant');
  await page.fill('[data-testid="report-description"]', 'the wall went dark at nine');
  await page.check('[data-testid="report-attach-logs"]');
  await page.click('button:has-text("add screenshots or video")');
  await page.waitForSelector('[data-testid="report-screenshot"]');
  await page.click(`${dialog} button:has-text("submit")`);
  await expectText(page, '[data-testid="report-status"]', 'uploading');
  await page.keyboard.press('Escape');
  await page.waitForSelector(dialog, { state: 'detached' });
  const { run, finish } = runs.at(-1);
  finish();
  await desk.emit('vellmar://agent-cli', { run, stream: 'stdout', line: JSON.stringify({ event: 'error', value: 'the service is restarting' }), code: null });
  await desk.emit('vellmar://agent-cli', { run, stream: 'exit', line: null, code: 1 });
}

const shownAgain = async (page) => {
  await until(async () => (await page.inputValue('[data-testid="report-description"]')) === 'the wall went dark at nine',
    undefined, 'the kept description');
  assert.equal(await page.inputValue('[data-testid="report-category"]'), 'rant');
  assert.equal(await page.isChecked('[data-testid="report-attach-logs"]'), true);
  await until(async () => (await page.locator('[data-testid="report-screenshot"] img').getAttribute('src')) === PICTURE,
    undefined, 'the screenshot with its picture');
  await expectText(page, '[data-testid="report-error"]', 'could not send the report\nthe service is restarting');
};

test('a report held after a failed send comes back after a reload and after a new start, its files kept until it is sent', async (t) => {
  const { runs, handlers } = reportDesk();
  const { page, desk } = await env.open(t, { platform: 'linux', handlers });
  await leftThenFailed(page, desk, runs);
  await expectToast(page, { kind: 'error', title: 'could not send the report — submit issue opens with it again', description: 'the service is restarting' });
  await until(() => desk.documents[HELD_REPORTS]?.reports?.length === 1, undefined, 'the report kept in the data folder');
  const [kept] = desk.documents[HELD_REPORTS].reports;
  assert.deepEqual({ ...kept, key: typeof kept.key }, {
    key: 'string', category: 'rant', description: 'the wall went dark at nine', attachLogs: true,
    attachments: [{ id: SHOT, size: 1000, kind: 'png' }], error: 'the service is restarting',
  });

  // "reload window": the page starts again from nothing but what the desktop keeps.
  await page.reload();
  await page.waitForSelector('.frame');
  await openReport(page);
  await shownAgain(page);
  // Its file is kept by every clearing of leftovers, and nothing was discarded.
  await settled(page, desk);
  assert.deepEqual(desk.callsOf('sweep_issue_attachments').at(-1), { keep: [SHOT] });
  assert.deepEqual(desk.callsOf('discard_issue_screenshots'), []);
  await shot(page, 'report-held-after-reload');

  // A new start of the program: another page on the same data folder.
  const again = await env.open(t, { platform: 'linux', handlers: reportDesk().handlers, documents: desk.documents });
  await openReport(again.page);
  await shownAgain(again.page);
  await shot(again.page, 'report-held-after-new-start');

  // Sent at last: the data folder lets it go, and the next opening is fresh.
  again.desk.handlers.agent_cli_start = agentRuns(() => [line('done', { issueNumber: 9, screenshotsAttached: 1, logsAttached: true }), exit(0)]);
  await again.page.click(`${dialog} button:has-text("submit")`);
  await expectToast(again.page, { kind: 'success', title: 'thanks — your issue was sent as #9' });
  assert.deepEqual(again.desk.runs.at(-1).payload.screenshots, [SHOT]);
  await until(() => again.desk.documents[HELD_REPORTS]?.reports?.length === 0, undefined, 'the kept report let go');
  await settled(again.page, again.desk);
  assert.deepEqual(again.desk.callsOf('discard_issue_screenshots'), []);
  await openReport(again.page);
  await settled(again.page, again.desk);
  assert.equal(await again.page.inputValue('[data-testid="report-description"]'), '');
});

test('a held report is let go only by its discard report, which says what it throws away; Escape and cancel keep it', async (t) => {
  const { runs, handlers } = reportDesk();
  const { page, desk } = await env.open(t, { platform: 'linux', handlers });
  await leftThenFailed(page, desk, runs);
  await until(() => desk.documents[HELD_REPORTS]?.reports?.length === 1, undefined, 'the report kept');
  await page.reload();
  await page.waitForSelector('.frame');
  for (const leave of [() => page.keyboard.press('Escape'), () => page.click(`${dialog} button:has-text("cancel")`)]) {
    await openReport(page);
    await shownAgain(page);
    await leave();
    await page.waitForSelector(dialog, { state: 'detached' });
    await expectToast(page, { kind: 'info', title: 'the report was kept — submit issue opens with it again' });
  }
  await settled(page, desk);
  assert.equal(desk.documents[HELD_REPORTS].reports.length, 1);
  assert.deepEqual(desk.callsOf('discard_issue_screenshots'), []);
  await openReport(page);
  await shownAgain(page);
  await page.click('[data-testid="report-discard-button"]');
  await expectText(page, '[data-testid="report-discard"]',
    'this throws away the report "the wall went dark at nine" and its attachment — it is not sent, and it does not come back.');
  await shot(page, 'report-discard-says-what');
  // "keep it" is a way back; the second press throws it away.
  await page.click('[data-testid="report-discard-keep"]');
  assert.equal(await page.locator('[data-testid="report-discard"]').count(), 0);
  await page.click('[data-testid="report-discard-button"]');
  await page.click('[data-testid="report-discard-confirm"]');
  await page.waitForSelector(dialog, { state: 'detached' });
  await until(() => desk.documents[HELD_REPORTS].reports.length === 0, undefined, 'the kept report let go');
  // Its files go once the folder has let it go: waited for, then counted once settled.
  await until(() => desk.callsOf('discard_issue_screenshots').length > 0, undefined, 'its files discarded');
  await settled(page, desk);
  assert.deepEqual(desk.callsOf('discard_issue_screenshots'), [{ ids: [SHOT] }]);
});

test('words added to a held report come back, the newest, after a reload with the data folder read-only', async (t) => {
  let readOnly = false;
  const why = 'vellmar cannot save /var/lib/vellmar/tmp/held_issue_reports.1000.json: read-only file system';
  const { runs, handlers } = reportDesk();
  const { page, desk } = await env.open(t, { platform: 'linux', handlers });
  // The folder takes writes until it is made read-only.
  const writer = desk.handlers.write_vellmar_json;
  desk.handlers.write_vellmar_json = (args, d) => (readOnly && args.path === HELD_REPORTS ? new Refusal(why) : writer(args, d));
  await leftThenFailed(page, desk, runs);
  await until(() => desk.documents[HELD_REPORTS]?.reports?.length === 1 && !desk.documents[HELD_REPORTS].reports[0].sending,
    undefined, 'the report kept in the folder, its send ended');
  readOnly = true;
  await openReport(page);
  await shownAgain(page);
  await page.fill('[data-testid="report-description"]', 'the wall went dark at nine, and again at ten');
  await until(() => desk.kept.report?.description === 'the wall went dark at nine, and again at ten', undefined, 'the newest words kept');
  await page.reload();
  await page.waitForSelector('.frame');
  await openReport(page);
  await until(async () => (await page.inputValue('[data-testid="report-description"]')) === 'the wall went dark at nine, and again at ten',
    undefined, 'the newest words');
  await shot(page, 'report-newest-words-back-read-only-folder');
  // Left again, it is kept with them.
  await page.keyboard.press('Escape');
  await page.reload();
  await page.waitForSelector('.frame');
  await openReport(page);
  await until(async () => (await page.inputValue('[data-testid="report-description"]')) === 'the wall went dark at nine, and again at ten',
    undefined, 'the newest words after leaving');
  assert.equal(desk.documents[HELD_REPORTS].reports[0].description, 'the wall went dark at nine', 'the folder was never written');
});

test('a report whose page went while it was sent is not offered again once the service sent it, and is said as possibly sent where that is not known', async (t) => {
  const outcomes = {};
  const { runs, handlers } = reportDesk();
  const start = handlers.agent_cli_start;
  const { page, desk } = await env.open(t, { platform: 'linux', handlers: {
    ...handlers,
    agent_cli_start: (args, d) => {
      outcomes[args.key] = { event: 'running' };
      return start(args, d);
    },
    agent_cli_outcome: ({ key }) => outcomes[key] ?? null,
  } });
  const sendThenGo = async (words) => {
    await openReport(page);
    await page.fill('[data-testid="report-description"]', words);
    await page.click(`${dialog} button:has-text("submit")`);
    await expectText(page, '[data-testid="report-status"]', 'uploading');
    await until(() => desk.kept.report?.description === words && desk.kept.report.sending, undefined, 'kept as being sent');
    // The send is asked under a key of its own.
    const { key } = desk.kept.report.sending;
    await page.reload();
    await page.waitForSelector('.frame');
    return key;
  };
  // The service finishes the send after the page went.
  const sent = await sendThenGo('the wall went dark at nine');
  await settled(page, desk);
  outcomes[sent] = { event: 'done', value: { issueNumber: 7, logsAttached: false } };
  await expectToast(page, { kind: 'success', title: 'thanks — your issue was sent as #7 — it was being sent when the window\'s page stopped' });
  await settled(page, desk);
  assert.equal(desk.callsOf('agent_cli_start').length, 1, 'one request in all');
  assert.ok(!('report' in desk.kept) && !('held-reports' in desk.kept), JSON.stringify(desk.kept));
  assert.equal((desk.documents[HELD_REPORTS]?.reports ?? []).length, 0);
  await openReport(page);
  assert.equal(await page.inputValue('[data-testid="report-description"]'), '', 'not offered as unsent');
  await page.keyboard.press('Escape');
  await page.waitForSelector(dialog, { state: 'detached' });

  // A send the program knows nothing of comes back said as possibly sent.
  const unknown = await sendThenGo('the wall went dark at ten');
  delete outcomes[unknown];
  await expectToast(page, { kind: 'warning', title: 'a report was being sent when the window\'s page stopped — it may have been sent already' });
  await openReport(page);
  await until(async () => (await page.inputValue('[data-testid="report-description"]')) === 'the wall went dark at ten', undefined, 'the report');
  await expectText(page, '[data-testid="report-error"]', MAYBE_SENT);
  assert.equal(await page.locator('[data-testid="report-back"], [data-testid="report-held"]').count(), 0);
  await shot(page, 'report-maybe-sent-after-page-went');
  await page.click('[data-testid="report-discard-button"]');
  await page.click('[data-testid="report-discard-confirm"]');
  await page.waitForSelector(dialog, { state: 'detached' });

  // A send that never reached the service says so after the page went, as its dialog would.
  const unasked = await sendThenGo('the wall went dark at eleven');
  await settled(page, desk);
  outcomes[unasked] = { event: 'error', value: '/var/lib/vellmar/ipc/requests is not writable', kind: 'not-asked' };
  await expectToast(page, { kind: 'error', title: 'could not send the report — submit issue opens with it again',
    description: '/var/lib/vellmar/ipc/requests is not writable — nothing was asked of the vellmar service' });
});

test('where the data folder cannot keep a held report, its toast says it lives only as long as the program', async (t) => {
  const why = 'vellmar cannot save /var/lib/vellmar/tmp/held_issue_reports.1000.json: permission denied';
  const { runs, handlers } = reportDesk({
    write_vellmar_json: ({ path }) => (path === HELD_REPORTS ? new Refusal(why) : null),
  });
  const { page, desk } = await env.open(t, { platform: 'linux', handlers });
  await leftThenFailed(page, desk, runs);
  // Said as it was sent, and read: the failure that comes after it takes its place.
  await expectToast(page, { kind: 'warning', title: 'the report being sent is kept only while vellmar runs' });
  await page.click('[data-testid="toast"][data-kind="warning"] [data-testid="toast-close"]');
  await expectToast(page, {
    kind: 'error', title: 'could not send the report — it is kept only while vellmar runs',
    description: `the service is restarting — submit issue opens with it again; vellmar could not keep it in its data folder: ${why}`,
  });
  await shot(page, 'report-held-window-only');
  // This window still has it.
  await openReport(page);
  await shownAgain(page);
});

test('a kept reports document that is not as vellmar writes it is refused in words and never written over', async (t) => {
  const written = { reports: [{ key: 'a1', category: 'complaint', description: 'x', attachLogs: false, attachments: [], error: null }] };
  const { runs, handlers } = reportDesk();
  const { page, desk } = await env.open(t, { platform: 'linux', handlers, documents: { [HELD_REPORTS]: written } });
  await openReport(page);
  await expectText(page, '[data-testid="report-kept-problem"]',
    `a report kept from before is not shown: ${HELD_REPORTS} cannot be used: report 1: the category "complaint" is not one of vellmar's`);
  await shot(page, 'report-kept-refused');
  await page.click(`${dialog} button:has-text("cancel")`);
  await leftThenFailed(page, desk, runs);
  // Shown, or waiting its turn behind the word that the report being sent is kept only here.
  await until(async () => (await toasts(page, { waiting: true })).some((x) => x.title === 'could not send the report — it is kept only while vellmar runs'),
    undefined, 'the toast');
  assert.deepEqual(desk.documents[HELD_REPORTS], written);
  // Mended, the document is read again at the next opening, and nothing is said against it.
  desk.documents[HELD_REPORTS] = { reports: [] };
  await openReport(page);
  await until(async () => (await page.locator('[data-testid="report-kept-problem"]').count()) === 0, undefined, 'the problem no longer said');
});

test('a report being written when another dialog takes the window is kept for the next opening, and said', async (t) => {
  const { handlers } = reportDesk();
  const { page, desk } = await env.open(t, { platform: 'linux', handlers: { ...handlers, agent_cli_start: agentRuns(() => []) } });
  await openReport(page);
  await page.fill('[data-testid="report-description"]', 'half a thought');
  await page.click('button:has-text("add screenshots or video")');
  await page.waitForSelector('[data-testid="report-screenshot"]');
  await desk.emit('vellmar://second-instance', { argv: ['/app', '--pair'], cwd: '/' });
  await page.waitForSelector('[data-testid="join-site-dialog"]');
  await expectToast(page, { kind: 'info', title: 'the report you were writing was kept — submit issue opens with it again' });
  assert.deepEqual(desk.callsOf('discard_issue_screenshots'), []);
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-testid="join-site-dialog"]', { state: 'detached' });
  await openReport(page);
  assert.equal(await page.inputValue('[data-testid="report-description"]'), 'half a thought');
  assert.equal(await page.locator('[data-testid="report-screenshot"]').count(), 1);
  await page.waitForSelector('[data-testid="report-held"]');
  await shot(page, 'report-draft-kept');
});

// Two programs on one data folder (two logins of one account) both offer the report it keeps:
// a send marks it in the folder first, so only one of them sends it, and the other says why it
// did not and keeps the words.
test('two programs on one data folder racing one held report send it once', async (t) => {
  const kept = { key: '0b7e1c2a-1111-4222-8333-444455556666', category: 'bug', description: 'the wall went dark at nine',
    attachLogs: false, attachments: [], error: 'the service is restarting' };
  const sends = [];
  const both = [];
  for (let i = 0; i < 2; i += 1) {
    const { handlers } = reportDesk({
      agent_cli_start: agentRuns((mode, { payload }) => {
        sends.push(payload.description);
        return [line('done', { issueNumber: 9, logsAttached: false }), exit(0)];
      }),
    });
    both.push(await env.open(t, { platform: 'linux', handlers, documents: { [HELD_REPORTS]: { reports: [kept] } }, sender: `${4242 + i}-1` }));
  }
  // One folder: the second program's writes land where the first one's do; each runs.
  both[1].desk.documents = both[0].desk.documents;
  both[0].desk.alive.push(both[1].desk.sender);
  both[1].desk.alive.push(both[0].desk.sender);
  for (const { page } of both) {
    await openReport(page);
    await until(async () => (await page.inputValue('[data-testid="report-description"]')) === kept.description, undefined, 'the held report');
  }
  await Promise.all(both.map(({ page }) => page.click(`${dialog} button:has-text("submit")`)));
  // Each one ends its send: sent (its dialog gone), or refused in its dialog.
  const error = '[data-testid="report-error"]';
  const ended = async ({ page }) => (await page.locator(dialog).count()) === 0 || (await page.locator(error).count()) > 0;
  await until(async () => (await ended(both[0])) && (await ended(both[1])), undefined, 'both sends ended');
  for (const b of both) await settled(b.page, b.desk);
  assert.deepEqual(sends, [kept.description], 'one send in all');
  const [sender, other] = (await both[0].page.locator(dialog).count()) === 0 ? both : [both[1], both[0]];
  await expectToast(sender.page, { kind: 'success', title: 'thanks — your issue was sent as #9' });
  // Refused while the other sends it, or once it has sent it.
  await expectText(other.page, error, new RegExp('^could not send the report\n(it could not be marked as being sent from here in the data folder, '
    + 'where another vellmar may send it too: another vellmar on this data folder \\(another login of this account\\) is sending it now'
    + '|another vellmar on this data folder \\(another login of this account\\) sent this report or threw it away, so it was not sent from '
    + 'here \\(submit sends it as a new report\\)) — nothing was asked of the vellmar service$'));
  assert.equal(await other.page.inputValue('[data-testid="report-description"]'), kept.description, 'the words stay');
  await shot(other.page, 'report-sent-by-another-program');
  assert.deepEqual(both[0].desk.documents[HELD_REPORTS].reports, []);
});

// A held report is kept in the data folder while it is sent, marked with its sender and the
// send's key; the service's folder keeps the send's request and answer until the data folder
// has been told how it ended. The program killed while the service works on it (or after), the
// next start follows that send under its key, marked as its own meanwhile, and ends it as the
// answer says; one whose request is not there is offered again as possibly sent.
test('a held report whose program was killed while it was sent is followed by the next start to its end', async (t) => {
  const kept = { key: '0b7e1c2a-1111-4222-8333-444455556666', category: 'bug', description: 'the wall went dark at nine',
    attachLogs: true, attachments: [], error: 'the service is restarting' };
  const UNDER_WAY = { event: 'running' };
  const FOLLOWS = 'a report was being sent when vellmar stopped — its send goes on, and vellmar says how it ends';
  for (const how of [
    { name: 'refused while no program ran', left: { event: 'error', value: 'the issue tracker is down' } },
    { name: 'sent while no program ran', left: { event: 'done', value: { issueNumber: 11, logsAttached: true } } },
    { name: 'still under way, then refused', left: UNDER_WAY, then: { event: 'error', value: 'the issue tracker is down' } },
    { name: 'still under way, then sent', left: UNDER_WAY, then: { event: 'done', value: { issueNumber: 11, logsAttached: true } } },
    { name: 'not known', left: null },
  ]) {
    await t.test(how.name, async (t) => {
      const { handlers } = reportDesk();
      const first = await env.open(t, { platform: 'linux', handlers, documents: { [HELD_REPORTS]: { reports: [kept] } }, sender: '4242-1' });
      await openReport(first.page);
      await until(async () => (await first.page.inputValue('[data-testid="report-description"]')) === kept.description, undefined, 'the held report');
      await first.page.click(`${dialog} button:has-text("submit")`);
      await expectText(first.page, '[data-testid="report-status"]', 'uploading');
      // Kept, words and all, marked as being sent by this program under the send's key.
      const [marked] = first.desk.documents[HELD_REPORTS].reports;
      assert.equal(marked?.description, kept.description, JSON.stringify(first.desk.documents[HELD_REPORTS]));
      assert.equal(marked.sending.by, '4242-1');
      const { key } = marked.sending;
      assert.equal(key, first.desk.callsOf('agent_cli_start')[0].key);
      // The program is killed; what the service's folder holds of the send, by its key.
      const folder = structuredClone(first.desk.documents[HELD_REPORTS]);
      await first.close();
      const end = how.then ?? how.left;
      const { page, desk } = await env.open(t, { platform: 'linux', documents: { [HELD_REPORTS]: folder }, sender: '5151-2',
        handlers: reportDesk().handlers, left: how.left ? { [key]: how.left } : {} });
      if (how.then) {
        // Said as taken up, marked as this program's send, and not offered meanwhile.
        await expectToast(page, { kind: 'info', title: FOLLOWS });
        await until(() => desk.documents[HELD_REPORTS].reports[0]?.sending?.by === '5151-2', undefined, 'marked as the follower\'s');
        assert.equal(desk.documents[HELD_REPORTS].reports[0].sending.key, key);
        await openReport(page);
        assert.equal(await page.inputValue('[data-testid="report-description"]'), '', 'not offered while it is sent');
        await page.keyboard.press('Escape');
        await page.waitForSelector(dialog, { state: 'detached' });
        desk.left[key] = how.then;
      }
      if (end?.event === 'done') {
        await expectToast(page, { kind: 'success', title: 'thanks — your issue was sent as #11 — it was being sent when vellmar stopped' });
        await until(() => desk.documents[HELD_REPORTS].reports.length === 0, undefined, 'the sent report let go');
        await openReport(page);
        assert.equal(await page.inputValue('[data-testid="report-description"]'), '', 'not offered again');
      } else {
        await expectToast(page, end
          ? { kind: 'error', title: 'a report being sent when vellmar stopped was not sent — submit issue opens with it again', description: 'the issue tracker is down' }
          : { kind: 'warning', title: 'a report was being sent when vellmar stopped — it may have been sent already' });
        await until(() => !desk.documents[HELD_REPORTS].reports[0]?.sending, undefined, 'the mark taken away');
        const [held] = desk.documents[HELD_REPORTS].reports;
        assert.equal(held.description, kept.description);
        if (end) assert.equal(held.error, 'the issue tracker is down');
        else assert.equal(held.maybeSent, true);
        await openReport(page);
        await until(async () => (await page.inputValue('[data-testid="report-description"]')) === kept.description, undefined, 'offered again');
        await expectText(page, '[data-testid="report-error"]', end ? 'could not send the report\nthe issue tracker is down' : MAYBE_SENT);
        await shot(page, `report-sender-killed-${how.name.replaceAll(' ', '-')}`);
      }
      // The answer read, and taken out of the service's folder once the data folder was told;
      // nothing asked again.
      await settled(page, desk);
      await until(() => !(key in desk.left), undefined, 'the send\'s request and answer taken out');
      assert.deepEqual(desk.callsOf('report_send_settled'), end ? [{ key }] : []);
      assert.equal(desk.callsOf('agent_cli_start').length, 0, 'nothing sent by itself');
      if (!how.then) assert.equal((await toasts(page)).filter((x) => x.title === FOLLOWS).length, 0, 'an ended send is not said as going on');
    });
  }
});

// The program reads the service's "done" and is killed before the data folder is told (its
// write to the folder never lands): the service's folder keeps the answer, and the next start
// says the report sent and offers it no more.
test('a report whose "done" was read when the program was killed, before the data folder was told, is said sent and not offered again', async (t) => {
  const kept = { key: '0b7e1c2a-1111-4222-8333-444455556666', category: 'bug', description: 'the wall went dark at nine',
    attachLogs: false, attachments: [], error: 'the service is restarting' };
  const { runs, handlers } = reportDesk();
  const first = await env.open(t, { platform: 'linux', handlers, documents: { [HELD_REPORTS]: { reports: [kept] } }, sender: '4242-1' });
  await openReport(first.page);
  await until(async () => (await first.page.inputValue('[data-testid="report-description"]')) === kept.description, undefined, 'the held report');
  await first.page.click(`${dialog} button:has-text("submit")`);
  await expectText(first.page, '[data-testid="report-status"]', 'uploading');
  const { key } = first.desk.documents[HELD_REPORTS].reports[0].sending;
  // The folder's next write hangs: the program dies with it.
  const writes = first.desk.handlers.write_vellmar_json;
  let hung = false;
  first.desk.handlers.write_vellmar_json = (args, d) => {
    if (args.path !== HELD_REPORTS) return writes(args, d);
    hung = true;
    return new Promise(() => {});
  };
  const done = { event: 'done', value: { issueNumber: 12, logsAttached: false } };
  const { run, finish } = runs[0];
  finish();
  await first.desk.emit('vellmar://agent-cli', { run, stream: 'stdout', line: JSON.stringify(done), code: null });
  await first.desk.emit('vellmar://agent-cli', { run, stream: 'exit', line: null, code: 0 });
  await expectToast(first.page, { kind: 'success', title: 'thanks — your issue was sent as #12' });
  await until(() => hung, undefined, 'the data folder being told');
  assert.deepEqual(first.desk.callsOf('report_send_settled'), [], 'the answer stays until the folder was told');
  const folder = structuredClone(first.desk.documents[HELD_REPORTS]);
  await first.close();

  const { page, desk } = await env.open(t, { platform: 'linux', documents: { [HELD_REPORTS]: folder }, sender: '5151-2',
    handlers: reportDesk().handlers, left: { [key]: done } });
  await expectToast(page, { kind: 'success', title: 'thanks — your issue was sent as #12 — it was being sent when vellmar stopped' });
  await until(() => desk.documents[HELD_REPORTS].reports.length === 0, undefined, 'the sent report let go');
  await until(() => !(key in desk.left), undefined, 'the send\'s request and answer taken out');
  await openReport(page);
  assert.equal(await page.inputValue('[data-testid="report-description"]'), '', 'not offered again');
  assert.equal(desk.callsOf('agent_cli_start').length, 0, 'nothing sent by itself');
});

// Notices as they come, each counted once, whatever else the page shows meanwhile.
function noticesSeen(page) {
  const seen = [];
  let on = true;
  const look = async () => {
    while (on) {
      try {
        seen.push(...await page.locator('[data-testid="toast"]').evaluateAll((els) => els.filter((el) => !el.dataset.seen).map((el) => {
          el.dataset.seen = '1';
          return el.querySelector('[data-testid="toast-title"]')?.textContent ?? '';
        })));
      } catch { /* the page is loading again */ }
      await new Promise((r) => { setTimeout(r, 50); });
    }
  };
  const done = look();
  return { seen, stop: async () => { on = false; await done; } };
}

// What the person submitted lives in the data folder, marked as being sent, from the moment it
// goes until its end is known: a held report with the words and the screenshot added before
// its submit, or a fresh one. The program ends mid-send (killed, or exited: its page and its
// memory go either way); the next start tells how the send ended, once, and offers what was
// sent (sent: nothing) — then says nothing more of it on a reload.
for (const report of ['held, edited, with a screenshot added', 'fresh, with a screenshot']) {
  test(`a ${report.split(',')[0]} report being sent when the program ends comes back from the data folder as it was sent, said once`, async (t) => {
    const words = 'the wall went dark at nine — and the hall too';
    const held = { key: '0b7e1c2a-1111-4222-8333-444455556666', category: 'bug', description: 'the wall went dark',
      attachLogs: false, attachments: [], error: 'the service is restarting' };
    for (const how of [
      { name: 'sent', left: { event: 'done', value: { issueNumber: 11, logsAttached: false, screenshotsAttached: 1 } },
        notice: { kind: 'success', title: 'thanks — your issue was sent as #11 — it was being sent when vellmar stopped' } },
      { name: 'refused', left: { event: 'error', value: 'the issue tracker is down' }, error: 'could not send the report\nthe issue tracker is down',
        notice: { kind: 'error', title: 'a report being sent when vellmar stopped was not sent — submit issue opens with it again' } },
      { name: 'silent', left: null, error: MAYBE_SENT,
        notice: { kind: 'warning', title: 'a report was being sent when vellmar stopped — it may have been sent already' } },
    ]) {
      await t.test(how.name, async (t) => {
        const first = await env.open(t, { platform: 'linux', handlers: reportDesk().handlers, sender: '4242-1',
          documents: report.startsWith('held') ? { [HELD_REPORTS]: { reports: [held] } } : {} });
        await openReport(first.page);
        if (report.startsWith('held')) {
          await until(async () => (await first.page.inputValue('[data-testid="report-description"]')) === held.description, undefined, 'the held report');
        }
        await first.page.fill('[data-testid="report-description"]', words);
        await first.page.click('button:has-text("add screenshots or video")');
        await first.page.waitForSelector('[data-testid="report-screenshot"]');
        await first.page.click(`${dialog} button:has-text("submit")`);
        await expectText(first.page, '[data-testid="report-status"]', 'uploading');
        // In the folder as it is sent: the words and the screenshot with the mark, in one change.
        const [start] = first.desk.callsOf('agent_cli_start');
        const [marked] = first.desk.documents[HELD_REPORTS]?.reports ?? [];
        assert.equal(marked?.description, words, JSON.stringify(first.desk.documents[HELD_REPORTS]));
        assert.deepEqual(marked.attachments, [{ id: SHOT, size: 1000, kind: 'png' }]);
        assert.deepEqual(marked.sending, { by: '4242-1', key: start.key });
        if (report.startsWith('held')) assert.equal(marked.key, held.key);
        assert.equal(first.desk.documents[HELD_REPORTS].reports.length, 1);
        const folder = structuredClone(first.desk.documents[HELD_REPORTS]);
        await first.close();

        // The next start: the service answered the send under its key, in its folder.
        const { page, desk } = await env.open(t, { platform: 'linux', documents: { [HELD_REPORTS]: folder }, sender: '5151-2',
          handlers: reportDesk().handlers, left: how.left ? { [start.key]: how.left } : {} });
        const notices = noticesSeen(page);
        t.after(() => notices.stop());
        await expectToast(page, how.notice);
        // Counted by the watcher before anything moves on: a reload at once would take it away unseen.
        await until(() => notices.seen.includes(how.notice.title), undefined, 'the notice counted');
        if (how.name === 'sent') {
          await until(() => desk.documents[HELD_REPORTS].reports.length === 0, undefined, 'the sent report let go');
        } else {
          await until(() => desk.documents[HELD_REPORTS].reports[0] && !desk.documents[HELD_REPORTS].reports[0].sending,
            undefined, 'the mark taken away');
          await openReport(page);
          await until(async () => (await page.inputValue('[data-testid="report-description"]')) === words, undefined, 'the words sent');
          await page.waitForSelector('[data-testid="report-screenshot"]');
          await expectText(page, '[data-testid="report-error"]', how.error);
          await shot(page, `report-program-ended-${report.split(',')[0]}-${how.name}`);
        }
        // A page death with the dialog open, then a reload: nothing more is said of that send.
        for (let i = 0; i < 2; i += 1) {
          await settled(page, desk);
          await page.reload();
          await page.waitForSelector('.frame');
          await settled(page, desk);
          if (how.name !== 'sent') {
            await openReport(page);
            await until(async () => (await page.inputValue('[data-testid="report-description"]')) === words, undefined, 'the words again');
            await expectText(page, '[data-testid="report-error"]', how.error);
          }
        }
        await notices.stop();
        assert.deepEqual(notices.seen.filter((n) => /sent/.test(n) && !/is back/.test(n)), [how.notice.title], 'one notice of the send');
        assert.equal(desk.callsOf('agent_cli_start').length, 0, 'nothing sent by itself');
        if (how.name === 'sent') {
          await openReport(page);
          assert.equal(await page.inputValue('[data-testid="report-description"]'), '', 'not offered again');
        }
      });
    }
  });
}

// Two programs on one data folder show one held report; the first sends it while the second
// leaves its dialog. The second's keep never drops the first one's mark nor puts back a report
// the first sent: it lets its copy go and says why; its discard leaves the first one's files.
test('a second program leaving a held report another one sends keeps neither its copy nor a sent report', async (t) => {
  const held = { key: '0b7e1c2a-1111-4222-8333-444455556666', category: 'bug', description: 'the wall went dark at nine',
    attachLogs: false, attachments: [{ id: SHOT, size: 1000, kind: 'png' }], error: 'the service is restarting' };
  for (const road of [
    { name: 'Escape while the other sends', leave: (page) => page.keyboard.press('Escape'), sent: false,
      notice: 'the report was not kept here — another vellmar on this data folder (another login of this account) is sending it now',
      // The changes made in the second are not in the send: said, with its words.
      said: 'it sends the report as it was before the changes made here, which were not kept — the description written here: '
        + 'the wall went dark at nine, said from the second' },
    { name: 'the close button once the other sent it', leave: (page) => page.click(`${dialog} .dialog-close`), sent: true,
      notice: 'the report was not kept — another vellmar on this data folder (another login of this account) sent it or threw it away' },
    { name: 'discard report while the other sends', sent: false, leave: async (page) => {
      await page.click('[data-testid="report-discard-button"]');
      await page.click('[data-testid="report-discard-confirm"]');
    }, notice: 'the report was discarded here, but the data folder still keeps a copy — it may come back after a reload' },
  ]) {
    await t.test(road.name, async (t) => {
      const a = reportDesk();
      const b = reportDesk();
      const first = await env.open(t, { platform: 'linux', handlers: a.handlers, documents: { [HELD_REPORTS]: { reports: [held] } }, sender: '4242-1' });
      const second = await env.open(t, { platform: 'linux', handlers: b.handlers, documents: { [HELD_REPORTS]: { reports: [held] } }, sender: '5151-2' });
      second.desk.documents = first.desk.documents;
      first.desk.alive.push('5151-2');
      second.desk.alive.push('4242-1');
      for (const { page } of [first, second]) {
        await openReport(page);
        await until(async () => (await page.inputValue('[data-testid="report-description"]')) === held.description, undefined, 'the held report');
      }
      await second.page.fill('[data-testid="report-description"]', 'the wall went dark at nine, said from the second');
      await first.page.click(`${dialog} button:has-text("submit")`);
      await expectText(first.page, '[data-testid="report-status"]', 'uploading');
      const { run, finish } = a.runs[0];
      if (road.sent) {
        finish();
        await first.desk.emit('vellmar://agent-cli', { run, stream: 'stdout', line: JSON.stringify({ event: 'done', value: { issueNumber: 9 } }), code: null });
        await first.desk.emit('vellmar://agent-cli', { run, stream: 'exit', line: null, code: 0 });
        await until(() => first.desk.documents[HELD_REPORTS].reports.length === 0, undefined, 'sent by the first');
      }
      const before = JSON.stringify(first.desk.documents[HELD_REPORTS]);
      await road.leave(second.page);
      await second.page.waitForSelector(dialog, { state: 'detached' });
      // What the second says, or what it did to the folder.
      await until(async () => (await toasts(second.page)).length > 0 || JSON.stringify(first.desk.documents[HELD_REPORTS]) !== before,
        undefined, 'what the second says');
      await settled(second.page, second.desk);
      const reports = first.desk.documents[HELD_REPORTS].reports;
      if (road.sent) assert.deepEqual(reports, [], 'a sent report is not put back');
      else {
        assert.equal(reports.length, 1, 'the report the first one sends');
        assert.equal(reports[0].description, held.description, "the first one's words");
        assert.equal(reports[0].sending?.by, '4242-1', "the first one's mark");
        assert.deepEqual(second.desk.callsOf('discard_issue_screenshots'), [], "the first one's files stay");
      }
      await expectToast(second.page, { title: road.notice, ...(road.said ? { description: road.said } : {}) });
      // The second offers it no more: its dialog opens empty, and nothing is sent from it.
      await openReport(second.page);
      assert.equal(await second.page.inputValue('[data-testid="report-description"]'), '');
      assert.equal(second.desk.callsOf('agent_cli_start').length, 0);
      if (!road.sent) finish();
    });
  }
});

// The held-reports document takes as many reports as its reader does: one more held is refused
// in words, kept by the program while it runs, and the folder's twenty stay readable.
test('with twenty reports held, one more is kept only while vellmar runs, and the twenty stay shown', async (t) => {
  const twenty = Array.from({ length: 20 }, (_, i) => ({ key: `0b7e1c2a-1111-4222-8333-4444556666${String(i).padStart(2, '0')}`,
    category: 'bug', description: `held ${i + 1}`, attachLogs: false, attachments: [], error: null }));
  const full = 'the data folder keeps at most 20 reports that were not sent — send or discard one of them, and this one is kept there too';
  const { runs, handlers } = reportDesk();
  const { page, desk } = await env.open(t, { platform: 'linux', handlers });
  await settled(page, desk);
  // Another vellmar on the data folder held twenty meanwhile. A fresh report is sent all the
  // same, and said as kept only while vellmar runs; its failed send is held here.
  desk.documents[HELD_REPORTS] = { reports: twenty };
  await leftThenFailed(page, desk, runs);
  await expectToast(page, { kind: 'warning', title: 'the report being sent is kept only while vellmar runs',
    description: `vellmar could not keep it in its data folder: ${full} — should the vellmar service not send it, an exit of vellmar before it has ended throws it away` });
  await page.click('[data-testid="toast"][data-kind="warning"] [data-testid="toast-close"]');
  await expectToast(page, { kind: 'error', title: 'could not send the report — it is kept only while vellmar runs',
    description: `the service is restarting — submit issue opens with it again; vellmar could not keep it in its data folder: ${full}` });
  await settled(page, desk);
  assert.deepEqual(desk.documents[HELD_REPORTS].reports.map((r) => r.description), twenty.map((r) => r.description));
  assert.deepEqual(desk.kept['held-reports']?.map((r) => r.description), ['the wall went dark at nine']);
  // Another start on the folder shows its twenty, none refused.
  const again = await env.open(t, { platform: 'linux', handlers: reportDesk().handlers, documents: desk.documents });
  await openReport(again.page);
  await until(async () => (await again.page.inputValue('[data-testid="report-description"]')) === 'held 1', undefined, 'the first of twenty');
  assert.equal(await again.page.locator('[data-testid="report-kept-problem"]').count(), 0);
});

// An exit asked while a report is sent says what is true of it: kept in the data folder with
// its send's mark (the next start follows the send), or, where the folder could not take it,
// kept only while vellmar runs, which the send said as it went; with its dialog left too.
test('an exit asked during a send says where the report being sent is kept', async (t) => {
  const confirm = '[data-testid="confirm-dialog"]';
  const why = 'vellmar cannot save /var/lib/vellmar/tmp/held_issue_reports.1000.json: read-only file system';
  for (const c of [
    { name: 'in the data folder', said: 'a report being sent stays in vellmar\'s data folder — the vellmar service goes on sending it, and vellmar says how it ended when it next starts.' },
    { name: 'read-only data folder', readOnly: true,
      said: 'a report being sent is kept only while vellmar runs — vellmar could not keep it in its data folder: should the vellmar service not send it, exiting throws it away.' },
  ]) {
    await t.test(c.name, async (t) => {
      const { handlers } = reportDesk({ exit_app: () => null,
        ...(c.readOnly ? { write_vellmar_json: ({ path }) => (path === HELD_REPORTS ? new Refusal(why) : null) } : {}) });
      const { page, desk } = await env.open(t, { platform: 'linux', handlers });
      await openReport(page);
      await page.fill('[data-testid="report-description"]', 'the wall went dark at nine');
      await page.click(`${dialog} button:has-text("submit")`);
      await expectText(page, '[data-testid="report-status"]', 'uploading');
      if (c.readOnly) {
        await expectToast(page, { kind: 'warning', title: 'the report being sent is kept only while vellmar runs',
          description: `vellmar could not keep it in its data folder: ${why} — should the vellmar service not send it, an exit of vellmar before it has ended throws it away` });
      }
      for (const left of [false, true]) {
        if (left) {
          await page.keyboard.press('Escape');
          await page.waitForSelector(dialog, { state: 'detached' });
          await settled(page, desk);
        }
        const answered = desk.callsOf('exit_app').length;
        await desk.emit('vellmar://exit-asked', null);
        await until(async () => desk.callsOf('exit_app').length > answered || (await page.locator(confirm).count()) > 0, undefined, 'a question or an exit');
        assert.deepEqual(desk.callsOf('exit_app').slice(answered), [], `the exit went on without a word${left ? ' once the dialog was left' : ''}`);
        await expectText(page, `${confirm} .dialog-description`, c.said);
        if (!left) await shot(page, `exit-asked-during-a-send-${c.name.replaceAll(' ', '-')}`);
        await page.click(`${confirm} button:has-text("cancel")`);
        await page.waitForSelector(confirm, { state: 'detached' });
      }
    });
  }
});
