// Keeps floating boxes (tooltips, menus) inside the part of the window the page owns: below
// the header and clear of the window's edges.

const MARGIN = 4;

// The room a floating box may use: the window less a margin, starting under the header.
export function floatBounds() {
  const header = document.querySelector('[data-titlebar]');
  const top = header ? header.getBoundingClientRect().bottom : 0;
  return { left: MARGIN, top: top + MARGIN, right: window.innerWidth - MARGIN, bottom: window.innerHeight - MARGIN };
}

// `lo` wins over `hi`: a box larger than its room shows its start (a title, a first item).
const clamp = (v, lo, hi) => Math.max(lo, Math.min(v, hi));

const OPPOSITE = { top: 'bottom', bottom: 'top', left: 'right', right: 'left' };

// Whether a box of `size` fits on side `s` of `anchor`, `gap` away, inside `bounds`.
const roomOn = (anchor, size, s, bounds, gap) => ({
  top: anchor.top - gap - size.height >= bounds.top,
  bottom: anchor.bottom + gap + size.height <= bounds.bottom,
  left: anchor.left - gap - size.width >= bounds.left,
  right: anchor.right + gap + size.width <= bounds.right,
})[s];

function placeOn(anchor, size, s, bounds, gap) {
  let left;
  let top;
  if (s === 'top' || s === 'bottom') {
    left = anchor.left + anchor.width / 2 - size.width / 2;
    top = s === 'top' ? anchor.top - gap - size.height : anchor.bottom + gap;
  } else {
    top = anchor.top + anchor.height / 2 - size.height / 2;
    left = s === 'right' ? anchor.right + gap : anchor.left - gap - size.width;
  }
  return {
    side: s,
    left: clamp(left, bounds.left, bounds.right - size.width),
    top: clamp(top, bounds.top, bounds.bottom - size.height),
  };
}

const covers = (placed, size, box) => placed.left < box.right && placed.left + size.width > box.left
  && placed.top < box.bottom && placed.top + size.height > box.top;

// Where a box of `size` goes on `side` ("top", "bottom", "left", "right") of `anchor`, `gap`
// away: on the opposite side when its own has no room and the other has, then slid along
// the edge into `bounds`. A box that would cover one of `keepClear` (what must stay readable
// beside it) goes to the first other side with room where it covers none of them.
export function placeBeside(anchor, size, side, bounds, gap = 6, keepClear = []) {
  const s = !roomOn(anchor, size, side, bounds, gap) && roomOn(anchor, size, OPPOSITE[side], bounds, gap) ? OPPOSITE[side] : side;
  const placed = placeOn(anchor, size, s, bounds, gap);
  if (!keepClear.some((box) => covers(placed, size, box))) return placed;
  // Along its own side first, past what it would cover: still beside its anchor, level with it
  // (above or below, it would stand over what is next to the anchor: the next row's name).
  if (s === 'left' || s === 'right') {
    const hit = keepClear.filter((box) => covers(placed, size, box));
    const left = s === 'right' ? Math.max(...hit.map((box) => box.right)) + gap : Math.min(...hit.map((box) => box.left)) - gap - size.width;
    const there = { side: s, left, top: placed.top };
    if (left >= bounds.left && left + size.width <= bounds.right && !keepClear.some((box) => covers(there, size, box))) return there;
  }
  const across = side === 'top' || side === 'bottom' ? ['right', 'left'] : ['bottom', 'top'];
  for (const other of [OPPOSITE[side], ...across]) {
    if (!roomOn(anchor, size, other, bounds, gap)) continue;
    const there = placeOn(anchor, size, other, bounds, gap);
    if (!keepClear.some((box) => covers(there, size, box))) return there;
  }
  return placed;
}

// The shift that brings `box` inside `bounds` (zero on a side where it already is).
export function shiftInside(box, bounds) {
  const width = box.right - box.left;
  const height = box.bottom - box.top;
  return {
    x: clamp(box.left, bounds.left, bounds.right - width) - box.left,
    y: clamp(box.top, bounds.top, bounds.bottom - height) - box.top,
  };
}
