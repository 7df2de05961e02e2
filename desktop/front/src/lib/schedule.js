// Weekly schedule windows: typed times, the week view's segments and the summaries.
import { isPlainObject } from './util.js';

export const DAYS = ['mon', 'tue', 'wed', 'thu', 'fri', 'sat', 'sun'];
export const DAY_LETTERS = { mon: 'M', tue: 'T', wed: 'W', thu: 'T', fri: 'F', sat: 'S', sun: 'S' };
export const DAY_NAMES = {
  mon: 'monday', tue: 'tuesday', wed: 'wednesday', thu: 'thursday', fri: 'friday', sat: 'saturday', sun: 'sunday',
};

export const newRange = () => ({ start: '09:00', stop: '17:00' });
export const defaultBlock = () => ({ days: ['mon', 'tue', 'wed', 'thu', 'fri'], ranges: [newRange()] });

// The clock style of the page's locale: 24-hour for an h23/h24 cycle, 12-hour otherwise.
export function localeClockStyle() {
  try {
    const cycle = new Intl.DateTimeFormat(undefined, { hour: 'numeric' }).resolvedOptions().hourCycle;
    return cycle === 'h23' || cycle === 'h24' ? '24' : '12';
  } catch {
    return '12';
  }
}

const pad = (n) => String(n).padStart(2, '0');
export const toMinutes = (hhmm) => Number(hhmm.slice(0, 2)) * 60 + Number(hhmm.slice(3, 5));
export const fromMinutes = (m) => `${pad(Math.floor(m / 60))}:${pad(m % 60)}`;

export function formatTime(value, style) {
  if (style === '24') return value;
  const h = Number(value.slice(0, 2));
  const hour = h % 12 === 0 ? 12 : h % 12;
  return `${hour}:${value.slice(3, 5)} ${h < 12 ? 'am' : 'pm'}`;
}

export const stepTime = (value, minutes) => fromMinutes((((toMinutes(value) + minutes) % 1440) + 1440) % 1440);

// A typed time as HH:MM, or null when it cannot be read. `currentHour` keeps the half of the
// day for a 12-hour entry without am or pm.
export function parseTypedTime(text, style, currentHour) {
  const t = text.trim().toLowerCase().replace(/\s+/g, ' ');
  let m = /^(\d{1,2}):(\d{2}) ?(am|pm)?$/.exec(t);
  if (m) {
    let h = Number(m[1]);
    const min = Number(m[2]);
    if (min > 59) return null;
    if (m[3] === 'pm' && h !== 12) h = Math.min(h + 12, 23);
    else if (m[3] === 'am' && h === 12) h = 0;
    else if (!m[3] && style === '12' && h >= 1 && h <= 12) {
      if (currentHour >= 12 && h !== 12) h += 12;
      else if (currentHour < 12 && h === 12) h = 0;
    }
    if (h > 23) return null;
    return `${pad(h)}:${pad(min)}`;
  }
  m = /^(\d{1,2}) ?(am|pm)$/.exec(t);
  if (m) {
    let h = Number(m[1]);
    if (h < 1 || h > 12) return null;
    if (m[2] === 'pm' && h !== 12) h += 12;
    if (m[2] === 'am' && h === 12) h = 0;
    return `${pad(h)}:00`;
  }
  m = /^\d{3,4}$/.exec(t);
  if (m) {
    const n = Number(t);
    const h = Math.floor(n / 100);
    const min = n % 100;
    if (h > 23 || min > 59) return null;
    return `${pad(h)}:${pad(min)}`;
  }
  return null;
}

export const paletteIndex = (block, position) =>
  (typeof block.colorIndex === 'number' ? block.colorIndex : position) % 8;

// Segments per day: { day: [{ start, stop, color }] } in minutes of the day.
export function weekSegments(blocks) {
  const out = Object.fromEntries(DAYS.map((d) => [d, []]));
  blocks.forEach((block, position) => {
    const color = paletteIndex(block, position);
    for (const day of Array.isArray(block.days) ? block.days : []) {
      if (!DAYS.includes(day)) continue;
      for (const r of Array.isArray(block.ranges) ? block.ranges : []) {
        if (typeof r?.start !== 'string' || typeof r?.stop !== 'string') continue;
        const a = toMinutes(r.start);
        const b = toMinutes(r.stop);
        if (!Number.isFinite(a) || !Number.isFinite(b)) continue;
        if (b > a) out[day].push({ start: a, stop: b, color });
        else if (b < a) out[day].push({ start: a, stop: 1440, color }, { start: 0, stop: b, color });
      }
    }
  });
  return out;
}

export function scheduleSummary(schedules) {
  const parts = [];
  for (const block of Array.isArray(schedules) ? schedules : []) {
    if (!isPlainObject(block)) continue;
    const ranges = (Array.isArray(block.ranges) ? block.ranges : [])
      .filter((r) => r && r.start && r.stop)
      .map((r) => `${r.start}-${r.stop}`);
    if (ranges.length === 0) continue;
    const days = Array.isArray(block.days) && block.days.length > 0 ? block.days.join(', ') : 'all days';
    parts.push(`${days}: ${ranges.join(', ')}`);
  }
  return parts.length ? parts.join(' | ') : '(no schedule set — runs at all times)';
}

// The blocks the editor starts from: the well-formed stored ones, else the default block.
export function editorStart(schedules) {
  const kept = (Array.isArray(schedules) ? schedules : [])
    .filter((b) => isPlainObject(b) && Array.isArray(b.days) && Array.isArray(b.ranges))
    .map((b) => structuredClone(b));
  return kept.length ? kept : [defaultBlock()];
}

export const blocksToSave = (blocks) => blocks.filter((b) => b.days.length > 0 && b.ranges.length > 0);

export function nextColorIndex(blocks) {
  const used = new Set(blocks.map((b, i) => paletteIndex(b, i)));
  for (let k = 0; k < 8; k += 1) if (!used.has(k)) return k;
  return 0;
}

export function timezonePlace(tz) {
  const spaced = tz.replace(/_/g, ' ');
  const last = spaced.slice(spaced.lastIndexOf('/') + 1);
  return last || spaced;
}

export function clockSentence(tz) {
  const head = 'the service runs this process during these windows and stops it outside them.';
  return tz ? `${head} times run on the site's clock (${timezonePlace(tz)}).` : `${head} times run on this machine's own clock.`;
}
