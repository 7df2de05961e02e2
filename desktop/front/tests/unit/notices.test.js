import { test } from 'node:test';
import assert from 'node:assert/strict';
import { arrangeNotices } from '../../src/lib/notices.js';

// Notices written as "kind:height" (the height where it matters), ids 1, 2, 3… in the order
// they came.
const kinds = { s: 'success', i: 'info', w: 'warning', e: 'error', l: 'loading' };
const notices = (words) => words.split(' ').map((word, k) => {
  const [kind, height] = word.split(':');
  return { id: k + 1, kind: kinds[kind], height: height === undefined ? undefined : Number(height) };
});

test('which notices are in sight, which wait, and in what order', () => {
  const corner = { max: 3 };
  const overHeader = { max: 3, height: 120, gap: 8, urgentOnly: true };
  const cases = [
    // [what, notices, room, in sight, waiting in the order they come]
    ['three at most, oldest first', 'e e e e e', corner, [1, 2, 3], [4, 5]],
    ['a failure after three successes takes the place of the newest', 's s s e', corner, [1, 2, 4], [3]],
    ['a warning after three notes of information comes too', 'i i i w', corner, [1, 2, 4], [3]],
    ['failures and warnings first, then the rest, each oldest first', 's e i w s e', corner, [2, 4, 6], [1, 3, 5]],
    ['two failures after three successes: one success stays', 's s s e w', corner, [1, 4, 5], [2, 3]],
    ['under way counts as information', 'l l l e', corner, [1, 2, 4], [3]],
    ['over a dialog\'s header only failures and warnings stand', 's:40 s:40 s:40 e:60', overHeader, [4], [1, 2, 3]],
    ['over a dialog\'s header, as many as its room holds', 'e:60 w:50 e:40', overHeader, [1, 2], [3]],
    ['over a dialog\'s header with only successes: none', 's:40 i:40', overHeader, [], [1, 2]],
    // Above or below a dialog: as tall as the room allows.
    ['a notice too tall for what is left holds no place', 's:100 s:100 i:40', { max: 3, height: 150, gap: 8 }, [1, 3], [2]],
    ['a failure first, whatever came before it', 's:60 e:100', { max: 3, height: 150, gap: 8 }, [2], [1]],
    ['a tall failure does not hold back a short one', 'e:130 e:40 e:40', { max: 3, height: 100, gap: 8 }, [2, 3], [1]],
    ['one not yet laid out there waits until it is', 's:40 s s:40', { max: 3, height: 150, gap: 8 }, [1, 3], [2]],
    ['gaps count', 's:50 s:50 s:50', { max: 3, height: 158, gap: 8 }, [1, 2], [3]],
    ['held under the pointer: those stay, every other one waits', 's s s e', { max: 3, held: [1, 2, 3] }, [1, 2, 3], [4]],
    ['held ones that went hold nothing', 's s e', { max: 3, held: [9] }, [1, 2, 3], []],
    ['held, some gone: the rest of those held stay', 's s s e', { max: 3, held: [2, 3, 9] }, [2, 3], [4, 1]],
    ['none', '', corner, [], []],
  ];
  for (const [what, written, room, shown, waiting] of cases) {
    assert.deepEqual(arrangeNotices(written ? notices(written) : [], room), { shown, waiting }, what);
  }
});
