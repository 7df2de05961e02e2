// Which notices are in sight, which wait, and in what order: one rule, over the notices (oldest
// first) and the room they are given, so that nothing else decides it.
//
// A notice: { id, kind, height } (its height as laid out in that room; unknown until it has
// been laid out there). The room: { max } notices at most, `height` px of it (Infinity where
// the notices share their corner among themselves), `gap` px between two, `urgentOnly` where
// only what the person must see may stand (over a dialog's header), and `held`: the ids the
// pointer holds where they are.
//
// What must be seen goes first: a failure or a warning comes before any notice of a lesser
// kind, however long those have waited, and takes the place of one already in sight. A notice
// that the room cannot hold (too tall for what is left, or of a kind the room does not take)
// holds no place: the next in line that fits comes instead. In sight they stand in the order
// they came, so that one coming in moves none before it in the line. While the pointer holds
// notices, those stay and every other one waits: nothing moves under the pointer.
const URGENT = new Set(['error', 'warning']);
export const isUrgent = (kind) => URGENT.has(kind);

// The notices in the order they come into sight: failures and warnings first, each group
// oldest first.
const inLine = (notices) => [...notices.filter((n) => isUrgent(n.kind)), ...notices.filter((n) => !isUrgent(n.kind))];

export function arrangeNotices(notices, room) {
  const { max = 3, height = Infinity, gap = 0, urgentOnly = false, held = null } = room;
  const order = new Map(notices.map((n, i) => [n.id, i]));
  const byAge = (ids) => [...ids].sort((a, b) => order.get(a) - order.get(b));
  const still = held ? notices.filter((n) => held.includes(n.id)).map((n) => n.id) : [];
  const line = inLine(notices);
  let shown = [];
  if (still.length) shown = still;
  else {
    let used = -gap;
    for (const n of line) {
      if (shown.length >= max) break;
      if (urgentOnly && !isUrgent(n.kind)) continue;
      if (Number.isFinite(height)) {
        if (!(n.height >= 0) || used + gap + n.height > height) continue;
        used += gap + n.height;
      }
      shown.push(n.id);
    }
  }
  const inSight = new Set(shown);
  return { shown: byAge(shown), waiting: line.filter((n) => !inSight.has(n.id)).map((n) => n.id) };
}

// How long a notice in sight stays: 4 s, or, for a failure or a warning whose words take longer
// to read, their reading time (about a thousand characters a minute), so that what must be seen
// is not gone before it could be read.
export const NOTICE_MS = 4000;
const READ_MS_PER_CHAR = 60;
export function noticeMs({ kind, title = '', description = '' }) {
  if (!isUrgent(kind)) return NOTICE_MS;
  return Math.max(NOTICE_MS, READ_MS_PER_CHAR * (String(title ?? '').length + String(description ?? '').length));
}
