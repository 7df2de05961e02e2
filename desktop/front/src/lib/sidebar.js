// The process list column: width limits, the divider's drag and keys.

export const SIDEBAR = { defaultWidth: 288, min: 200, max: 400, rail: 48, collapseBelow: 120, step: 8, bigStep: 32 };

export function clampWidth(w) {
  if (typeof w !== 'number' || !Number.isFinite(w)) return SIDEBAR.defaultWidth;
  return Math.min(SIDEBAR.max, Math.max(SIDEBAR.min, Math.round(w)));
}

export const columnWidth = (layout) => (layout.collapsed ? SIDEBAR.rail : layout.width);

// The layout while the divider is dragged `dx` pixels from where it was pressed.
export function dragLayout(start, dx) {
  const candidate = columnWidth(start) + dx;
  if (candidate < SIDEBAR.collapseBelow) return { collapsed: true, width: start.width };
  return { collapsed: false, width: clampWidth(candidate) };
}

// The layout after a key on the focused divider, or null when the key is not handled.
export function keyLayout(layout, key, shift) {
  const step = shift ? SIDEBAR.bigStep : SIDEBAR.step;
  switch (key) {
    case 'ArrowLeft':
      if (layout.collapsed) return null;
      if (layout.width <= SIDEBAR.min) return { collapsed: true, width: layout.width };
      return { collapsed: false, width: clampWidth(layout.width - step) };
    case 'ArrowRight':
      if (layout.collapsed) return { collapsed: false, width: clampWidth(layout.width) };
      return { collapsed: false, width: clampWidth(layout.width + step) };
    case 'Home':
      return { collapsed: true, width: layout.width };
    case 'End':
      return { collapsed: false, width: SIDEBAR.max };
    default:
      return null;
  }
}
