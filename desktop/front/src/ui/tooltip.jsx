// The tooltip: drawn at the page's top beside what it speaks of, for the pointer and the keyboard.
import { createPortal } from 'preact';
import { useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { useEffect } from '../bridge/effect.js';
import { floatBounds, placeBeside } from './place.js';
import { cx } from './kit.jsx';
import { givingBack } from './dialog.jsx';

const TIP_GAP = 6;
// The narrowest a tip is wrapped to beside its anchor.
const TIP_WRAP_MIN = 160;

// `steady`: the anchor stays while there is no text, so that what it holds is not mounted
// afresh each time a tip comes or goes. `over`: the tip stands above open menus (an entry's own).
export function Tooltip({ text, side = 'top', children, mono, class: cls, steady, over }) {
  // The anchor's box while the tip is shown; the tip is first laid out hidden, then placed
  // from its own measure.
  const [anchorBox, setAnchorBox] = useState(null);
  const [pos, setPos] = useState(null);
  const anchor = useRef(null);
  const tip = useRef(null);
  const timer = useRef(null);
  const id = useId();
  useEffect(() => () => clearTimeout(timer.current), []);
  useLayoutEffect(() => {
    const el = tip.current;
    if (!anchorBox || !el) return;
    // Measured at the corner: near the right edge the box would shrink to the room left there.
    el.style.left = '0';
    el.style.top = '0';
    el.style.maxWidth = '';
    let r = el.getBoundingClientRect();
    const bounds = floatBounds();
    // Wider than the room on either side of its anchor: wrapped to the larger room there, or,
    // where that is too narrow to read, above or below the anchor; never slid back over it.
    let s = side;
    if (side === 'left' || side === 'right') {
      const room = { left: anchorBox.left - TIP_GAP - bounds.left, right: bounds.right - anchorBox.right - TIP_GAP };
      if (r.width > room.left && r.width > room.right) {
        s = room.left >= room.right ? 'left' : 'right';
        if (room[s] >= TIP_WRAP_MIN) {
          el.style.maxWidth = `${Math.floor(room[s])}px`;
          r = el.getBoundingClientRect();
        } else {
          s = 'bottom';
        }
      }
    }
    // A tip is not drawn over what says the same beside it (a status already written there).
    const keepClear = [...document.querySelectorAll('[data-tip-clear]')].filter((c) => !anchor.current?.contains(c))
      .map((c) => c.getBoundingClientRect());
    const placed = placeBeside(anchorBox, { width: r.width, height: r.height }, s, bounds, TIP_GAP, keepClear);
    // Written here as well: the renderer skips a style equal to the one it last rendered.
    el.style.left = `${placed.left}px`;
    el.style.top = `${placed.top}px`;
    setPos(placed);
  }, [anchorBox, text, side]);
  const show = () => {
    clearTimeout(timer.current);
    if (!text) return;
    timer.current = setTimeout(() => {
      const r = anchor.current?.getBoundingClientRect();
      if (!r) return;
      setPos(null);
      setAnchorBox(r);
    }, 400);
  };
  const hide = () => {
    clearTimeout(timer.current);
    setAnchorBox(null);
    setPos(null);
  };
  // A tip whose words went (what it spoke of is under way) goes, and does not come back with
  // them: the pointer brings it again.
  useEffect(() => { if (!text) hide(); }, [text]);
  // A control that moves while its tip is shown (a notice above it came or went) leaves the
  // pointer behind, and no leave is heard until the pointer moves: the tip goes with the
  // place it was shown for rather than pointing at whatever now stands there.
  useEffect(() => {
    if (!anchorBox) return undefined;
    let frame = 0;
    const watch = () => {
      const r = anchor.current?.getBoundingClientRect();
      if (!r || r.left !== anchorBox.left || r.top !== anchorBox.top) {
        hide();
        return;
      }
      frame = requestAnimationFrame(watch);
    };
    frame = requestAnimationFrame(watch);
    return () => cancelAnimationFrame(frame);
  }, [anchorBox]);
  if (!text && !steady) return children;
  const shown = Boolean(anchorBox) && Boolean(text);
  const style = pos ? { left: `${pos.left}px`, top: `${pos.top}px` } : { left: '0', top: '0', visibility: 'hidden' };
  // The tip is drawn at the top of the page, not inside its anchor: an anchor within a
  // stacking context of its own (a sticky row, a panel) would otherwise let whatever comes
  // later in that context (the sidebar's divider) be drawn across the tip.
  return (
    <span ref={anchor} class={cx('tooltip-anchor', cls)} onPointerEnter={show} onPointerLeave={hide}
      onFocusIn={() => { if (!givingBack) show(); }}
      onFocusOut={hide} aria-describedby={shown ? id : undefined}>
      {children}
      {shown && createPortal(
        <span ref={tip} id={id} role="tooltip" class={cx('tooltip', mono && 'mono', over && 'tooltip-over-menu')} style={style}>{text}</span>,
        document.body,
      )}
    </span>
  );
}
