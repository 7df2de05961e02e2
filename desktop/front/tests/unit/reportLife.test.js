import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  awaitingOf, find, heldOf, initialLife, keptIds, lifeOf, programCopy, shownOf,
} from '../../src/lib/reportLife.js';

// A report as the data folder or the program keeps it.
const kept = (key, over = {}) => ({
  key, category: 'bug', description: `words of ${key}`, attachLogs: false, attachments: [], error: null, ...over,
});
const shot = (id) => ({ id, size: 10, kind: 'png' });
// Being sent when the page went: the program's copy carries its send's mark.
const marked = (key) => kept(key, { sending: { by: '4242-1', key: `send-${key}` } });
const ev = {
  open: (key = 'fresh', take = true) => ({ type: 'open', key, take }),
  write: (description) => ({ type: 'edit', change: { description } }),
  attach: (id) => ({ type: 'staged', file: shot(id) }),
  folder: (...reports) => ({ type: 'folder-read', reports }),
  program: (held, written = null) => ({ type: 'program-kept', held, written }),
  submit: { type: 'submit' },
  run: (key, ids) => ({ type: 'run', key, ids }),
  sent: (key) => ({ type: 'sent', key }),
  failed: (key, error = 'the service is restarting', unasked = false) => ({ type: 'send-failed', key, error, unasked }),
  refused: (key, why) => ({ type: 'take-refused', key, gone: why === 'gone', why, fresh: 'new' }),
  closed: { type: 'closed', fresh: 'kept-new' },
  awaited: (key, event, error = null) => ({ type: 'awaited', key, event, error }),
};
const lived = (events) => events.reduce(lifeOf, initialLife());
const writing = [ev.open('f', false), ev.write('the wall went dark')];
const sending = [...writing, ev.submit, ev.run('f', ['s1'])];
const showingHeld = [ev.folder(kept('h1'), kept('h2')), ev.open('f')];

// Each row: what happened before, the event, and after it: the reports by key (null: it left),
// the held ones in their order, and what the dialog says.
const ROWS = [
  // A press of submit.
  ['submit sends a report with words', writing, ev.submit, { reports: { f: { stage: 'sending', error: null } } }],
  ['submit without words says so and sends nothing', [ev.open('f', false)], ev.submit,
    { reports: { f: { stage: 'writing', error: 'please describe the issue before submitting.' } }, dialog: { told: 1 } }],
  ['a send is never repeated: submit while it is being sent changes nothing', sending, ev.submit, { unchanged: true }],
  ['submit clears a maybe-sent mark', [ev.program([marked('m')]), ev.awaited('m', undefined), ev.open('f')], ev.submit,
    { reports: { m: { stage: 'sending', maybeSent: false } } }],
  // The program's answer to a send.
  ['sent while shown: the dialog closes on it', sending, ev.sent('f'), { reports: { f: { stage: 'sent', attachments: [] } }, dialog: { ending: 'sent' } }],
  ['sent, then the dialog closes: it leaves', [...sending, ev.sent('f')], ev.closed, { reports: { f: null }, held: [] }],
  ['sent after its dialog was left: it leaves', [...sending, ev.closed], ev.sent('f'), { reports: { f: null } }],
  ['failed while shown: its words stay, the failure said', sending, ev.failed('f', 'no network', true),
    { reports: { f: { stage: 'writing', error: 'no network', unasked: true, flying: null } }, dialog: { told: 1 } }],
  ['failed after its dialog was left: held last, kept by the program', [ev.folder(kept('h1')), ...sending, ev.closed], ev.failed('f'),
    { reports: { f: { stage: 'held', error: 'the service is restarting', onlyHere: true, kept: true } }, held: ['h1', 'f'] }],
  ['failed while a fresh dialog nobody wrote in is open: it takes that dialog', [...sending, ev.closed, ev.open('g', false)], ev.failed('f'),
    { reports: { f: { stage: 'writing', kept: true, error: 'the service is restarting' }, g: null }, dialog: { key: 'f', from: null } }],
  ['failed while another report is written: held', [...sending, ev.closed, ev.open('g', false), ev.write('other')], ev.failed('f'),
    { reports: { f: { stage: 'held' }, g: { stage: 'writing' } }, held: ['f'], dialog: { key: 'g' } }],
  // A second program on the data folder.
  ['a held report another program sent: not sent, its words stay as a new report', [...showingHeld, ev.submit], ev.refused('h1', 'gone'),
    { reports: { h1: null, new: { stage: 'writing', kept: false, unasked: true, description: 'words of h1' } }, dialog: { key: 'new', from: null } }],
  ['a held report the folder could not give up: not sent, said', [...showingHeld, ev.submit], ev.refused('h1', 'disk full'),
    { reports: { h1: { stage: 'writing', kept: true, error: 'it could not be marked as being sent from here in the data folder, where another vellmar may send it too: disk full' } } }],
  ['refused after its dialog was left: it leaves', [...showingHeld, ev.submit, ev.closed], ev.refused('h1', 'gone'), { reports: { h1: null } }],
  // Escape, cancel and "discard report": newest words win, a fresh report's cancel throws it away.
  ['Escape keeps what was written, first, under a new key', [ev.folder(kept('h1')), ...writing, { type: 'escape' }], ev.closed,
    { reports: { f: null, 'kept-new': { stage: 'held', description: 'the wall went dark', onlyHere: true } }, held: ['kept-new', 'h1'] }],
  ['cancel throws a fresh report away', [...writing, ev.attach('s1'), { type: 'cancel' }], ev.closed, { reports: { f: null }, held: [] }],
  ['a held report left by cancel is kept with its newest words', [...showingHeld, ev.write('newer words'), { type: 'cancel' }], ev.closed,
    { reports: { h1: { stage: 'held', description: 'newer words', cameBack: false } }, held: ['h1', 'h2'] }],
  ['a held report left by another dialog is kept too', [...showingHeld, ev.write('newer words')], ev.closed,
    { reports: { h1: { stage: 'held', description: 'newer words' } }, held: ['h1', 'h2'] }],
  ['"discard report" asks once more', showingHeld, { type: 'ask-discard' }, { dialog: { discarding: true } }],
  ['"keep it" asks no more', [...showingHeld, { type: 'ask-discard' }], { type: 'keep-it' }, { dialog: { discarding: false } }],
  ['"discard report" throws a held report away', [...showingHeld, { type: 'discard' }], ev.closed, { reports: { h1: null }, held: ['h2'] }],
  ['a fresh report with nothing written leaves on Escape', [ev.open('f', false), { type: 'escape' }], ev.closed, { reports: { f: null } }],
  ['a report being sent stays its send\'s when its dialog closes', sending, ev.closed, { reports: { f: { stage: 'sending' } }, held: [] }],
  // The files staged into the shown report.
  ['staging is said while it goes on', [ev.open('f', false)], { type: 'staging', on: true }, { dialog: { staging: true } }],
  ['staging ended is said', [ev.open('f', false), { type: 'staging', on: true }], { type: 'staging', on: false }, { dialog: { staging: false } }],
  ['held reports read late wait while files are staged into a dialog nobody wrote in',
    [ev.open('f', false), { type: 'staging', on: true }, ev.folder(kept('h1'))], { type: 'take-held' }, { unchanged: true }],
  ['a staged file joins the shown report, after those before', [...writing, ev.attach('s1')], ev.attach('s2'),
    { reports: { f: { attachments: [shot('s1'), shot('s2')] } } }],
  ['a preview goes to its own file', [...writing, ev.attach('s1'), ev.attach('s2')], { type: 'previewed', id: 's2', preview: 'data:image/png;base64,AA' },
    { reports: { f: { attachments: [shot('s1'), { ...shot('s2'), preview: 'data:image/png;base64,AA' }] } } }],
  ['an unstaged file leaves, the others stay', [...writing, ev.attach('s1'), ev.attach('s2')], { type: 'unstaged', id: 's1' },
    { reports: { f: { attachments: [shot('s2')] } } }],
  ['a file that was only staged makes a report no blank one: Escape holds it', [ev.open('f', false), ev.attach('s1'), { type: 'escape' }], ev.closed,
    { reports: { f: null, 'kept-new': { stage: 'held', attachments: [shot('s1')] } }, held: ['kept-new'] }],
  ['a file staged with no dialog open goes to no report', [...writing, { type: 'escape' }, ev.closed], ev.attach('s1'), { unchanged: true }],
  // The dialog opening.
  ['the dialog opens with the first held report', [ev.folder(kept('h1'), kept('h2'))], ev.open('f'),
    { reports: { h1: { stage: 'writing', kept: true } }, held: ['h2'], dialog: { key: 'h1', from: 'earlier' } }],
  // Its note says how it came to be held: closed by the person, or put aside by another dialog.
  ['one kept by Escape or the close button opens as closed by the person', [...writing, { type: 'escape' }, ev.closed], ev.open('g'),
    { reports: { 'kept-new': { stage: 'writing' } }, dialog: { key: 'kept-new', from: 'closed' } }],
  ['one a held report\'s cancel kept opens as closed by the person', [...showingHeld, { type: 'cancel' }, ev.closed], ev.open('g'),
    { dialog: { key: 'h1', from: 'closed' } }],
  ['one another dialog took the window from opens as put aside', [...writing, ev.closed], ev.open('g'),
    { dialog: { key: 'kept-new', from: 'draft' } }],
  ['one held as failed opens with its failure said', [ev.folder(kept('h1', { error: 'refused' }))], ev.open('f'),
    { reports: { h1: { error: 'refused' } }, dialog: { from: null, told: 1 } }],
  ['held reports read late take a dialog nobody wrote in', [ev.open('f', false), ev.folder(kept('h1'))], { type: 'take-held' },
    { reports: { f: null, h1: { stage: 'writing' } }, dialog: { key: 'h1' } }],
  ['held reports read late wait while a report is written', [...writing, ev.folder(kept('h1'))], { type: 'take-held' }, { unchanged: true }],
  // The page going and coming back.
  ['the program\'s copy is newer than the folder\'s, and takes its place', [ev.folder(kept('a'), kept('b'), kept('c'))],
    ev.program([kept('b', { description: 'newer' })]),
    { reports: { b: { description: 'newer', cameBack: true, onlyHere: true } }, held: ['a', 'b', 'c'] }],
  ['the report being written when the page went comes back first', [ev.folder(kept('a'))], ev.program([], kept('w')),
    { held: ['w', 'a'], reports: { w: { cameBack: true } } }],
  ['one the page went while sending awaits the program\'s answer, not offered', [ev.folder(kept('a'))], ev.program([marked('m')]),
    { reports: { m: { stage: 'awaiting' } }, held: ['a'] }],
  ['the program says it was sent: it leaves', [ev.program([marked('m')])], ev.awaited('m', 'done'), { reports: { m: null } }],
  ['the program says it was refused: held with its words', [ev.folder(kept('a')), ev.program([marked('m')])],
    ev.awaited('m', 'error', 'no such repository'),
    { reports: { m: { stage: 'held', maybeSent: false, error: 'no such repository', onlyHere: true } }, held: ['a', 'm'] }],
  ['the program knows of no such send: held as maybe sent', [ev.program([marked('m')])], ev.awaited('m', undefined),
    { reports: { m: { stage: 'held', maybeSent: true } }, held: ['m'] }],
  ['the folder read again offers no report twice', [ev.program([marked('m')])], ev.folder(kept('m', { maybeSent: true })),
    { unchanged: true }],
  ['one held before as maybe sent comes back held, not awaited again', [], ev.program([], kept('m', { maybeSent: true })),
    { reports: { m: { stage: 'held', maybeSent: true } }, held: ['m'] }],
  ['one read from the folder is known as filed there; a fresh one held is not', [ev.folder(kept('a')), ...writing, { type: 'escape' }],
    ev.closed, { reports: { a: { filed: true }, 'kept-new': { filed: false } }, held: ['kept-new', 'a'] }],
  ['the filed fact outlives the page with the program\'s copy', [], ev.program([kept('a', { filed: true })]),
    { reports: { a: { filed: true, onlyHere: true } } }],
  // The data folder's keeping.
  ['a refused keep leaves a held report to the program', [ev.folder(kept('a'))], { type: 'folder-refused', key: 'a' },
    { reports: { a: { onlyHere: true } }, copy: ['a'] }],
  ['a refused keep of a report not held changes nothing', [...writing], { type: 'folder-refused', key: 'f' }, { unchanged: true }],
  ['a keep taken gives the report to the folder', [ev.program([kept('a')])], { type: 'folder-kept', key: 'a' },
    { reports: { a: { onlyHere: false } }, copy: [] }],
  ['let go: a held report leaves', [ev.folder(kept('a'), kept('b'))], { type: 'let-go', key: 'a' }, { held: ['b'] }],
];

for (const [name, before, event, want] of ROWS) {
  test(name, () => {
    const was = lived(before);
    const life = lifeOf(was, event);
    if (want.unchanged) {
      assert.ok(life === was, 'changed');
      return;
    }
    for (const [key, facts] of Object.entries(want.reports ?? {})) {
      const r = find(life, key);
      if (facts === null) {
        assert.equal(r, null, `${key} stayed`);
        continue;
      }
      assert.ok(r, `${key} is gone`);
      for (const [fact, value] of Object.entries(facts)) assert.deepEqual(r[fact], value, `${key}.${fact}`);
    }
    if (want.held) assert.deepEqual(heldOf(life).map((r) => r.key), want.held, 'held');
    if (want.copy) assert.deepEqual(programCopy(life).map((r) => r.key), want.copy, "the program's copy");
    for (const [fact, value] of Object.entries(want.dialog ?? {})) assert.deepEqual(life.dialog?.[fact], value, `dialog.${fact}`);
  });
}

test('the staged files a clearing keeps, and what the program keeps', () => {
  // Sending one report after its dialog was left, a second written in the dialog, one held.
  const life = lived([
    ev.folder(kept('h', { attachments: [shot('h1')] })), ev.program([marked('m')]),
    ev.open('f', false), ev.write('first'), ev.attach('s1'), ev.submit, ev.run('f', ['s1']), { type: 'escape' }, ev.closed,
    ev.open('g', false), ev.attach('s2'),
  ]);
  assert.equal(find(life, 'f').stage, 'sending');
  assert.deepEqual(keptIds(life), ['s1', 'h1', 's2']);
  assert.deepEqual(awaitingOf(life).map((r) => r.key), ['m']);
  // Awaiting first, then the held ones the folder did not take.
  assert.deepEqual(programCopy(lifeOf(life, { type: 'folder-refused', key: 'h' })).map((r) => r.key), ['m', 'h']);
  // The send ends: its files are no longer the service's.
  assert.deepEqual(keptIds(lifeOf(life, ev.sent('f'))), ['h1', 's2']);
  assert.equal(shownOf(lifeOf(life, ev.closed)), null);
});
