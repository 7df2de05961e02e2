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

// Where a box of `size` goes on `side` ("top", "bottom", "left", "right") of `anchor`, `gap`
// away: on the opposite side when its own has no room and the other has, then slid along
// the edge into `bounds`.
export function placeBeside(anchor, size, side, bounds, gap = 6) {
  const room = {
    top: anchor.top - gap - size.height >= bounds.top,
    bottom: anchor.bottom + gap + size.height <= bounds.bottom,
    left: anchor.left - gap - size.width >= bounds.left,
    right: anchor.right + gap + size.width <= bounds.right,
  };
  const opposite = { top: 'bottom', bottom: 'top', left: 'right', right: 'left' }[side];
  const s = !room[side] && room[opposite] ? opposite : side;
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

// The shift that brings `box` inside `bounds` (zero on a side where it already is).
export function shiftInside(box, bounds) {
  const width = box.right - box.left;
  const height = box.bottom - box.top;
  return {
    x: clamp(box.left, bounds.left, bounds.right - width) - box.left,
    y: clamp(box.top, bounds.top, bounds.bottom - height) - box.top,
  };
}
