import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as r from '../../src/lib/report.js';
import { serverFlag } from '../../src/lib/launch.js';
import { clampWidth, dragLayout, keyLayout } from '../../src/lib/sidebar.js';
import { changeDocument, normalizeAppStates, createChain } from '../../src/lib/documents.js';
import { shortenPath } from '../../src/lib/shorten.js';
import { platformKindOf } from '../../src/lib/platform.js';
import { errorText } from '../../src/lib/util.js';

test('report toasts', () => {
  // What was asked for: logs or not, and how many screenshots and videos went out.
  const asked = (attachLogs, screenshots, videos) => ({
    attachLogs, screenshots: Array.from({ length: screenshots }, (_, i) => `s${i}`), videos: Array.from({ length: videos }, (_, i) => `v${i}`),
  });
  const cases = [
    [{ issueNumber: 42, logsAttached: true, screenshotsAttached: 2 }, asked(true, 2, 0),
      'success', 'thanks — your issue was sent as #42', 'system info, the logs and 2 screenshots went with it.'],
    [{ logsAttached: false, screenshotsAttached: 1 }, asked(true, 2, 0),
      'warning', 'your issue was sent, but the logs and 1 of 2 screenshots could not be attached', 'try again, or send them another way.'],
    [{}, asked(false, 0, 0), 'success', 'thanks — your issue was sent', 'system info and the last lines of the service log went with it.'],
    [{ videosAttached: 0 }, asked(false, 0, 1), 'warning', 'your issue was sent, but the video could not be attached', 'try again, or send it another way.'],
    [{ screenshotsAttached: 0 }, asked(false, 3, 0), 'warning', 'your issue was sent, but the 3 screenshots could not be attached', 'try again, or send them another way.'],
    [{ logsAttached: false }, asked(true, 0, 0), 'warning', 'your issue was sent, but the logs could not be attached', 'try again, or send the logs folder another way.'],
    [{ screenshotsAttached: 1, videosAttached: 1 }, asked(false, 1, 1),
      'success', 'thanks — your issue was sent', 'system info, the last lines of the service log, 1 screenshot and 1 video went with it.'],
    // Logs that were not asked for are not missing, alone or beside a missing file.
    [{ issueNumber: 42, logsAttached: false }, asked(false, 0, 0),
      'success', 'thanks — your issue was sent as #42', 'system info and the last lines of the service log went with it.'],
    [{ logsAttached: false, screenshotsAttached: 0 }, asked(false, 1, 0), 'warning', 'your issue was sent, but the screenshot could not be attached', 'try again, or send it another way.'],
    // A report with no number of its own is named by how its words begin: reports sent together
    // are told apart; one with a number is named by it.
    [{}, { ...asked(false, 0, 0), description: '  the wall\n went dark  ' }, 'success', 'thanks — your issue was sent',
      '"the wall went dark" — system info and the last lines of the service log went with it.'],
    [{}, { ...asked(false, 0, 0), description: 'projector 7 in the west hall flickers every few minutes since the update' }, 'success',
      'thanks — your issue was sent', '"projector 7 in the west hall flickers every few…" — system info and the last lines of the service log went with it.'],
    [{ videosAttached: 0 }, { ...asked(false, 0, 1), description: 'report 12' }, 'warning', 'your issue was sent, but the video could not be attached',
      '"report 12" — try again, or send it another way.'],
    [{ issueNumber: 7 }, { ...asked(false, 0, 0), description: 'report 12' }, 'success', 'thanks — your issue was sent as #7',
      'system info and the last lines of the service log went with it.'],
  ];
  for (const [done, payload, kind, title, description] of cases) {
    assert.deepEqual(r.sentToast(done, payload), { kind, title, description }, JSON.stringify([done, payload.attachLogs]));
  }
});

test('report sizes and payload', () => {
  assert.equal(r.formatMb(0), '0.1');
  assert.equal(r.formatMb(r.MAX_TOTAL_BYTES), '100');
  assert.equal(r.formatMb(1572864), '1.5');
  assert.equal(r.limitText([]), 'up to 100 MB, or paste an image');
  assert.equal(r.limitText([], false), 'up to 100 MB');
  assert.equal(r.limitText([{ size: 1048576 * 95 }]), '95 of 100 MB used');
  assert.equal(r.isVideoPath('C:\\v\\clip.MOV'), true);
  assert.equal(r.isVideoPath('/a/b.png'), false);
  assert.equal(r.lastComponent('/a/b/'), '/a/b/');
  assert.deepEqual(r.buildPayload('rant', '  x ', true, [{ id: 's1', size: 1 }, { id: 'v1', size: 1, name: 'a.mp4' }, { id: 's2', size: 1 }]),
    { category: 'rant', description: 'x', attachLogs: true, screenshots: ['s1', 's2'], videos: ['v1'] });
});

test('server flag', () => {
  const cases = [
    [['app', '--pair', '--server', 'dev'], 'dev'], [['--server=prod'], 'prod'], [['--server', 'staging'], null],
    [['--pair', '--server'], null], [['--server', 'staging', '--server', 'dev'], null], [['--SERVER', 'dev'], null], [[], null],
  ];
  for (const [argv, want] of cases) assert.equal(serverFlag(argv), want, argv.join(' '));
});

test('sidebar clamp, drag and keys', () => {
  assert.deepEqual([150, 1000, NaN, '3', 250.6].map(clampWidth), [200, 400, 288, 288, 251]);
  assert.deepEqual(dragLayout({ collapsed: false, width: 300 }, -181), { collapsed: true, width: 300 });
  assert.deepEqual(dragLayout({ collapsed: false, width: 300 }, -180), { collapsed: false, width: 200 });
  assert.deepEqual(dragLayout({ collapsed: true, width: 350 }, 72), { collapsed: false, width: 200 });
  assert.deepEqual(dragLayout({ collapsed: true, width: 350 }, 71), { collapsed: true, width: 350 });
  const cases = [
    [{ collapsed: false, width: 200 }, 'ArrowLeft', false, { collapsed: true, width: 200 }],
    [{ collapsed: true, width: 200 }, 'ArrowRight', false, { collapsed: false, width: 200 }],
    [{ collapsed: false, width: 390 }, 'ArrowRight', true, { collapsed: false, width: 400 }],
    [{ collapsed: false, width: 300 }, 'ArrowLeft', true, { collapsed: false, width: 268 }],
    [{ collapsed: true, width: 250 }, 'End', false, { collapsed: false, width: 400 }],
    [{ collapsed: false, width: 250 }, 'Home', false, { collapsed: true, width: 250 }],
    [{ collapsed: true, width: 250 }, 'ArrowLeft', false, null],
    [{ collapsed: false, width: 250 }, 'a', false, null],
  ];
  for (const [layout, key, shift, want] of cases) assert.deepEqual(keyLayout(layout, key, shift), want, `${key} ${JSON.stringify(layout)}`);
});

test('app states are cleaned; update chain runs steps in order past failures', async () => {
  assert.deepEqual(normalizeAppStates([1]), {});
  assert.deepEqual(normalizeAppStates(null), {});
  assert.deepEqual(normalizeAppStates({ note: {}, 12: { id: 'a' }, 13: 4, 14: [], 15: null }), { 12: { id: 'a' } });
  const chain = createChain();
  const order = [];
  const slow = (v, ms, fail) => () => new Promise((res, rej) => setTimeout(() => { order.push(v); (fail ? rej : res)(v); }, ms));
  const results = await Promise.allSettled([chain(slow(1, 30)), chain(slow(2, 1, true)), chain(slow(3, 1))]);
  assert.deepEqual(order, [1, 2, 3]);
  assert.deepEqual(results.map((x) => x.status), ['fulfilled', 'rejected', 'fulfilled']);
});

test('path shortening keeps the root and the longest tail that fits', () => {
  const fits = (n) => (t) => t.length <= n;
  assert.equal(shortenPath('/a/b', fits(10)), '/a/b');
  assert.equal(shortenPath('C:\\Users\\me\\Projects\\show.toe', fits(22)), 'C:\\\u2026\\Projects\\show.toe');
  assert.equal(shortenPath('C:\\Users\\me\\Projects\\show.toe', fits(21)), 'C:\\\u2026\\show.toe');
  assert.equal(shortenPath('/Users/me/Projects/show.toe', fits(20)), '\u2026/Projects/show.toe');
  assert.equal(shortenPath('/Users/me/averyveryverylongname', fits(10)), '\u2026ylongname');
  assert.equal(shortenPath('/abc', fits(0)), '\u2026');
});

test('platform kind and error texts', () => {
  assert.equal(platformKindOf('MacIntel', ''), 'macos');
  assert.equal(platformKindOf('', 'Mozilla/5.0 (iPad; ...)'), 'macos');
  assert.equal(platformKindOf('Linux x86_64', 'Mozilla/5.0 (X11; Linux x86_64)'), 'linux');
  assert.equal(platformKindOf('Linux armv8l', 'Mozilla/5.0 (Linux; Android 14)'), 'windows');
  assert.equal(platformKindOf('Win32', ''), 'windows');
  assert.equal(errorText(new Error('m')), 'm');
  assert.equal(errorText('plain'), 'plain');
  assert.equal(errorText(3), '3');
});

test('start time phrases and tooltip', async () => {
  const { distanceAgo, startedTooltip } = await import('../../src/lib/time.js');
  const now = Date.parse('2026-03-02T10:00:00');
  const cases = [[10, 'less than a minute ago'], [60, '1 minute ago'], [5 * 60, '5 minutes ago'], [60 * 60, 'about 1 hour ago'],
    [5 * 3600, 'about 5 hours ago'], [26 * 3600, '1 day ago'], [3 * 86400, '3 days ago']];
  for (const [s, want] of cases) assert.equal(distanceAgo(now - s * 1000, now), want, String(s));
  assert.equal(startedTooltip(Date.parse('2026-03-01T09:05:07')), 'Sun 1 Mar, 09:05:07');
});

test('a change is made again to the fresh copy when the document changed before its write, a few times at most', async () => {
  const words = '/d/config/config.json changed meanwhile (another program wrote it while this change was made); nothing was written';
  // The program says what kind of refusal it is: the page goes by that, not by its words.
  const changed = { message: words, kind: 'changed-meanwhile' };
  // A document another writer changes `busy` times between the change's read and its write.
  const run = async (busy, writeFails = null) => {
    let doc = { processes: ['a'] };
    const writes = [];
    const outcome = await changeDocument({
      read: async () => structuredClone(doc),
      write: async (next, madeFrom) => {
        writes.push(madeFrom);
        if (writeFails) throw writeFails;
        if (busy > 0) {
          busy -= 1;
          doc = { processes: [...doc.processes, `other${busy}`] };
        }
        if (JSON.stringify(doc) !== JSON.stringify(madeFrom)) throw changed;
        doc = next;
      },
      change: (d) => ({ ...d, processes: [...d.processes, 'mine'] }),
      pause: async () => {},
    }).then((written) => ({ written }), (error) => ({ error }));
    return { outcome, writes, doc };
  };
  const settled = await run(2);
  assert.deepEqual(settled.outcome.written, { processes: ['a', 'other1', 'other0', 'mine'] });
  assert.equal(settled.writes.length, 3);
  assert.deepEqual(settled.doc, settled.outcome.written);
  // Never settling: refused in words, and the document holds only the other writer's changes.
  const refused = await run(9);
  assert.equal(refused.outcome.error, changed);
  assert.equal(refused.writes.length, 4);
  assert.ok(!refused.doc.processes.includes('mine'));
  // Any other failure is the caller's at once.
  const other = await run(0, 'vellmar cannot save /d/config/config.json: permission denied');
  assert.equal(other.writes.length, 1);
  assert.match(other.outcome.error, /permission denied/);
  // The same words without the kind are no refusal of that kind: tried once.
  const worded = await run(0, words);
  assert.equal(worded.writes.length, 1);
  assert.equal(worded.outcome.error, words);
});

test('held reports are read strictly: what vellmar wrote comes back, anything else is refused in words', () => {
  const shot = { id: `${'a'.repeat(32)}.png`, size: 10, kind: 'png', preview: 'data:image/png;base64,AA==' };
  const video = { id: `${'b'.repeat(32)}.mov`, size: 20, kind: 'mov', name: 'take 1.mov' };
  const report = { key: '0f0e-1', category: 'bug', description: 'dark', attachLogs: true, attachments: [shot, video], error: 'down' };
  const doc = r.heldDocument([report]);
  // Previews are not kept: they come back from the files.
  assert.deepEqual(doc.reports[0].attachments, [{ id: shot.id, size: 10, kind: 'png' }, video]);
  assert.deepEqual(r.readHeldReports(JSON.parse(JSON.stringify(doc))), doc.reports);
  assert.deepEqual(r.readHeldReports({}), []);
  const kept = doc.reports[0];
  const cases = [
    [[], 'it is not a JSON object'],
    [{ reports: [], more: 1 }, 'it holds other members than "reports"'],
    [{ reports: {} }, '"reports" is not a list'],
    [{ reports: [{ ...kept, extra: true }] }, /^report 1 is not a report as vellmar keeps one/],
    [{ reports: [{ ...kept, category: 'complaint' }] }, 'report 1: the category "complaint" is not one of vellmar\'s'],
    [{ reports: [{ ...kept, description: 'x'.repeat(1001) }] }, 'report 1: the description is not text of at most 1000 characters'],
    [{ reports: [{ ...kept, attachLogs: 'yes' }] }, 'report 1: attachLogs is not true or false'],
    [{ reports: [{ ...kept, attachments: [{ ...kept.attachments[0], id: '../../etc/passwd' }] }] },
      'report 1, attachment 1 names no staged file ("../../etc/passwd")'],
    [{ reports: [{ ...kept, attachments: [{ ...kept.attachments[0], kind: 'webp' }] }] },
      `report 1, attachment 1: the kind "webp" does not fit ${shot.id}`],
    [{ reports: [{ ...kept, attachments: [{ ...kept.attachments[0], size: -1 }] }] }, 'report 1, attachment 1: the size is not a byte count'],
    [{ reports: [{ ...kept, attachments: [kept.attachments[0], kept.attachments[0]] }] }, 'report 1 names a file twice'],
    [{ reports: [kept, kept] }, 'two reports have the same key'],
    [{ reports: Array.from({ length: 21 }, (_, i) => ({ ...kept, key: `k${i}` })) }, 'it holds more than 20 reports'],
  ];
  for (const [bad, words] of cases) assert.throws(() => r.readHeldReports(bad), { message: words }, JSON.stringify(bad).slice(0, 80));
});
