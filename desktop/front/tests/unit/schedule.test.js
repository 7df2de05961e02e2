import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as s from '../../src/lib/schedule.js';

test('typed times', () => {
  const cases = [
    ['5pm', '24', 9, '17:00'], ['12am', '24', 9, '00:00'], ['930', '24', 9, '09:30'], ['2400', '24', 9, null],
    ['7:75', '24', 9, null], ['13pm', '24', 9, null], ['13:30 pm', '24', 9, '23:30'], ['  9:05   AM ', '24', 9, '09:05'],
    ['3:30', '12', 14, '15:30'], ['12:15', '12', 9, '00:15'], ['12:15', '12', 14, '12:15'], ['3:30', '24', 14, '03:30'],
    ['12 pm', '24', 0, '12:00'], ['0am', '24', 0, null], ['17:00', '12', 3, '17:00'], ['noon', '24', 0, null], ['', '24', 0, null],
  ];
  for (const [text, style, hour, want] of cases) assert.equal(s.parseTypedTime(text, style, hour), want, `${text} ${style} ${hour}`);
});

test('shown times and stepping', () => {
  assert.equal(s.formatTime('00:05', '12'), '12:05 am');
  assert.equal(s.formatTime('12:30', '12'), '12:30 pm');
  assert.equal(s.formatTime('17:00', '12'), '5:00 pm');
  assert.equal(s.formatTime('17:00', '24'), '17:00');
  assert.equal(s.stepTime('00:30', -60), '23:30');
  assert.equal(s.stepTime('23:50', 15), '00:05');
});

test('week segments: overnight ranges split, equal times draw nothing, colours by index', () => {
  const seg = s.weekSegments([
    { days: ['mon', 'xyz'], ranges: [{ start: '22:00', stop: '06:00' }, { start: '09:00', stop: '09:00' }] },
    { days: ['tue'], ranges: [{ start: '09:00', stop: '17:00' }], colorIndex: 11 },
  ]);
  assert.deepEqual(seg.mon, [{ start: 1320, stop: 1440, color: 0 }, { start: 0, stop: 360, color: 0 }]);
  assert.deepEqual(seg.tue, [{ start: 540, stop: 1020, color: 3 }]);
  assert.deepEqual(seg.wed, []);
});

test('summaries', () => {
  const cases = [
    [[{ days: ['mon', 'tue'], ranges: [{ start: '09:00', stop: '17:00' }] }], 'mon, tue: 09:00-17:00'],
    [[{ days: [], ranges: [{ start: '01:00', stop: '02:00' }, { start: '03:00' }] }, { days: ['sun'], ranges: [] }], 'all days: 01:00-02:00'],
    [[{ days: ['fri'], ranges: [{ start: '1', stop: '2' }] }, { days: ['sat'], ranges: [{ start: '3', stop: '4' }] }], 'fri: 1-2 | sat: 3-4'],
    [[], '(no schedule set — runs at all times)'],
    [null, '(no schedule set — runs at all times)'],
  ];
  for (const [blocks, want] of cases) assert.equal(s.scheduleSummary(blocks), want);
});

test('editor start, save filter and the next palette entry', () => {
  assert.deepEqual(s.editorStart(null), [s.defaultBlock()]);
  assert.deepEqual(s.editorStart([{ days: ['mon'] }, 3]), [s.defaultBlock()]);
  assert.deepEqual(s.editorStart([{ days: ['mon'] }, { days: ['sun'], ranges: [] }]), [{ days: ['sun'], ranges: [] }]);
  assert.deepEqual(s.blocksToSave([{ days: [], ranges: [1] }, { days: ['mon'], ranges: [] }, { days: ['mon'], ranges: [1] }]),
    [{ days: ['mon'], ranges: [1] }]);
  assert.equal(s.nextColorIndex([{ colorIndex: 0 }, { colorIndex: 1 }, { colorIndex: 3 }]), 2);
  assert.equal(s.nextColorIndex([{}, {}]), 2);
  assert.equal(s.nextColorIndex(Array.from({ length: 8 }, (_, i) => ({ colorIndex: i }))), 0);
});

test('clock sentence names the site clock by its place', () => {
  assert.match(s.clockSentence('America/Argentina/Buenos_Aires'), /times run on the site's clock \(Buenos Aires\)\.$/);
  assert.match(s.clockSentence(''), /times run on this machine's own clock\.$/);
  assert.equal(s.timezonePlace('UTC'), 'UTC');
  assert.equal(s.timezonePlace('Etc/'), 'Etc/');
});
