// The page's small building blocks: button, dialog, menu, tooltip, switch, callout and toasts,
// each with the roles and keys that assistive technology and keyboard users expect.
import { createContext, createPortal } from 'preact';
import { useCallback, useContext, useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { useEffect } from '../bridge/effect.js';
import { floatBounds, placeBeside, shiftInside } from './place.js';
import { IconAlert, IconChevronLeft, IconChevronRight, IconX } from './icons.jsx';
import { holders, holderWatchers, holdersChanged } from './windowHeld.js';

export const cx = (...parts) => parts.filter(Boolean).join(' ');

export const Button = ({ variant = 'primary', size, class: cls, children, ...rest }) => (
  <button type="button" class={cx('btn', `btn-${variant}`, size && `btn-${size}`, cls)} {...rest}>{children}</button>
);

// `:disabled` and not `[disabled]`: a control inside a disabled fieldset cannot take the focus either.
const FOCUSABLE = 'a[href], button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';
const focusables = (root) => [...root.querySelectorAll(FOCUSABLE)].filter((el) => el.offsetParent !== null || el === document.activeElement);

// ---- the window's dialogs ------------------------------------------------------------------

// While a closing dialog gives the focus back: a tip is for the pointer and for the keyboard,
// not for focus that was put back.
let givingBack = false;

// Where the dialog stands, as laid out: its opening zoom (a transform) is not counted.
export const laidOut = (el) => {
  let left = 0;
  let top = 0;
  for (let e = el; e; e = e.offsetParent) {
    left += e.offsetLeft;
    top += e.offsetTop;
  }
  return { left, top, right: left + el.offsetWidth, bottom: top + el.offsetHeight };
};

// An open dialog keeps its place while it is open, whatever comes or goes around it or in it,
// so that a press aimed at it lands where it was aimed: its top is set when it opens (centred
// on the room under the header for the height it then asks), and it grows downward, to the
// window's bottom at most, what does not fit scrolling in its body; when its words grow
// shorter it shrinks from the bottom, but not while the pointer is on one of its buttons (a
// failure that goes as its try again is pressed leaves that button under the pointer), and
// as soon as the pointer is off them. Where the pointer is, is what it last said: a footer that
// moved under a still pointer may still be taken as hovered by the engine, and hears no leave.
// Notices outside it never move it. What tells of something that happened in the body (a failure) is scrolled
// into view when it comes, with what follows it. A change of the window's size places it afresh.
const SAID = '[role="alert"], .dialog-kept';
const KEPT_GAP = 8;
const KEPT_WIDTH = 280;
// Narrower than this, a room beside the dialog is taken only where no other holds the note.
const KEPT_MIN = 140;
function placeBesideDialog(note, dialog, press) {
  const d = laidOut(dialog);
  const floor = (document.querySelector('[data-titlebar]')?.getBoundingClientRect().bottom ?? 0) + KEPT_GAP;
  const ceiling = window.innerHeight - KEPT_GAP;
  const at = press || { x: 0, y: (d.top + d.bottom) / 2 };
  const rooms = [
    { left: KEPT_GAP, right: d.left - KEPT_GAP, top: floor, bottom: ceiling, side: true },
    { left: d.right + KEPT_GAP, right: window.innerWidth - KEPT_GAP, top: floor, bottom: ceiling, side: true },
    { left: d.left, right: d.right, top: floor, bottom: d.top - KEPT_GAP },
    { left: d.left, right: d.right, top: d.bottom + KEPT_GAP, bottom: ceiling },
  ].map((room) => {
    const width = Math.floor(Math.min(KEPT_WIDTH, room.right - room.left));
    if (width <= 0) return null;
    note.style.width = `${width}px`;
    const h = note.offsetHeight;
    const far = Math.hypot(Math.max(room.left - at.x, 0, at.x - room.right), Math.max(room.top - at.y, 0, at.y - room.bottom));
    return { ...room, width, h, far, fits: h <= room.bottom - room.top && width >= KEPT_MIN };
  }).filter(Boolean);
  const fitting = rooms.filter((room) => room.fits).sort((a, b) => a.far - b.far);
  const room = fitting[0] || rooms.filter((x) => x.side).sort((a, b) => b.width - a.width)[0];
  if (!room) return;
  note.style.width = `${room.width}px`;
  // Level with the press beside the dialog, against the dialog's edge.
  const left = room.side && room.left < d.left ? room.right - room.width : room.left;
  const y = room.side ? at.y - room.h / 2 : room.top;
  note.style.left = `${Math.round(left)}px`;
  note.style.top = `${Math.round(Math.max(room.top, Math.min(y, room.bottom - room.h)))}px`;
}

function useKeptPlace(open, overlay, content, pressAt) {
  useLayoutEffect(() => {
    const dialog = content.current;
    const ov = overlay.current;
    if (!open || !dialog || !ov) return undefined;
    const part = (cls) => dialog.querySelector(`:scope > .${cls}`);
    const seen = new Set();
    let top = 0;
    let height = 0;
    // The height the dialog's parts ask for. The note a press beside the dialog brings, where
    // it stands beside the dialog, asks for none.
    const asked = () => {
      const body = part('dialog-body');
      const inner = body?.querySelector(':scope > .dialog-content');
      const footer = part('dialog-footer');
      let sum = dialog.offsetHeight - dialog.clientHeight + (part('dialog-header')?.offsetHeight ?? 0) + (footer?.offsetHeight ?? 0);
      if (body && inner && body.getClientRects().length) {
        const bs = getComputedStyle(body);
        sum += parseFloat(bs.paddingTop) + parseFloat(bs.paddingBottom) + inner.offsetHeight;
      }
      return Math.ceil(sum);
    };
    const room = () => {
      const cs = getComputedStyle(ov);
      return ov.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom);
    };
    const write = (r) => {
      dialog.style.marginTop = `${top}px`;
      dialog.style.height = `${height}px`;
      dialog.style.maxHeight = `${Math.max(0, r - top)}px`;
    };
    const said = () => [...dialog.querySelectorAll(SAID)].filter((el) => !el.parentElement.closest(SAID));
    // The note a press beside the dialog brings stands under the buttons where the dialog can
    // grow by its height; else outside the dialog, on the dimmed page, in the room around it
    // that holds it whole nearest to where the press was: it moves nothing and covers nothing.
    const placeKept = (r) => {
      const kept = part('dialog-footer')?.querySelector(':scope > .dialog-kept:not([data-at])');
      if (!kept) return;
      if (asked() <= r - top) {
        kept.dataset.at = 'below';
        return;
      }
      kept.dataset.at = 'beside';
      placeBesideDialog(kept, dialog, pressAt.current);
    };
    let pointer = null;
    const onButtons = () => Boolean(pointer) && [...(part('dialog-footer')?.querySelectorAll('button') || [])].some((b) => {
      const r = b.getBoundingClientRect();
      return pointer.x >= r.left && pointer.x <= r.right && pointer.y >= r.top && pointer.y <= r.bottom;
    });
    // Whether the height is held for the pointer, beyond what the dialog asks.
    let holding = false;
    const settle = () => {
      const r = room();
      placeKept(r);
      const want = asked();
      holding = want < height && onButtons();
      height = Math.min(holding ? height : want, r - top);
      write(r);
      const body = part('dialog-body');
      for (const el of said()) {
        if (seen.has(el)) continue;
        seen.add(el);
        if (!body?.contains(el)) continue;
        // From its first line on, with as much of what follows it (the controls that act on
        // it) as the body holds.
        const b = body.getBoundingClientRect();
        const e = el.getBoundingClientRect();
        const target = Math.min(body.scrollTop + e.top - b.top - 8, body.scrollHeight - body.clientHeight);
        if (e.top < b.top || target > body.scrollTop) body.scrollTop = target;
      }
    };
    const placeAnew = () => {
      const r = room();
      for (const el of said()) seen.add(el);
      height = Math.min(Math.max(height, asked()), r);
      top = Math.max(0, Math.floor((r - height) / 2));
      write(r);
      const kept = part('dialog-footer')?.querySelector(':scope > .dialog-kept[data-at="beside"]');
      if (kept) placeBesideDialog(kept, dialog, pressAt.current);
    };
    placeAnew();
    let ro = null;
    if (typeof ResizeObserver === 'function') {
      ro = new ResizeObserver(settle);
      for (const el of [part('dialog-header'), part('dialog-body')?.querySelector(':scope > .dialog-content'), part('dialog-footer')]) {
        if (el) ro.observe(el);
      }
    }
    window.addEventListener('resize', placeAnew);
    const follow = (e) => {
      pointer = { x: e.clientX, y: e.clientY };
      if (holding && !onButtons()) settle();
    };
    const gone = () => {
      pointer = null;
      if (holding) settle();
    };
    document.addEventListener('pointermove', follow, true);
    document.addEventListener('pointerdown', follow, true);
    document.documentElement.addEventListener('pointerleave', gone);
    return () => {
      ro?.disconnect();
      window.removeEventListener('resize', placeAnew);
      document.removeEventListener('pointermove', follow, true);
      document.removeEventListener('pointerdown', follow, true);
      document.documentElement.removeEventListener('pointerleave', gone);
    };
  }, [open]);
}

// Whether a dialog's body has anything to show is the dialog's own decision, looked at again
// whenever what it holds changes: a body with nothing in it takes no room, and one that gets
// something shows it. What this guards is that the decision is one the page makes and can be
// asked about (the body's `hidden`), the same in every engine and on every change, whatever an
// engine does with a selector on what a box holds (`:has`) when the content changes: not
// every engine has one, and whether it is looked at again then is the engine's affair.
function useBodyShown(open, body) {
  useLayoutEffect(() => {
    const el = body.current;
    const inner = el?.firstElementChild;
    if (!open || !inner) return undefined;
    const look = () => {
      const empty = ![...inner.childNodes].some((n) => n.nodeType === 1 || (n.nodeType === 3 && n.data !== ''));
      if (el.hidden !== empty) el.hidden = empty;
    };
    look();
    const mo = new MutationObserver(look);
    mo.observe(inner, { childList: true, characterData: true, subtree: true });
    return () => mo.disconnect();
  }, [open]);
}

// Dialogs inside it are placed by the frame, which decides which of them holds the window.
const Placed = createContext(false);
export const PlacedDialogs = ({ children }) => <Placed.Provider value>{children}</Placed.Provider>;

// `takesDrops`: files dropped on the window while this dialog is open are for it. `keep`: while
// the dialog holds what the person wrote and has not saved or sent, the words that say how to
// let it go; a press beside the dialog then leaves it open and shows them. Escape then closes
// it through `onKeep` where one is given, which keeps what was written for the next opening
// and says so; an `onKeep` that answers false keeps the dialog open, as a press beside does.
export function Dialog({
  open, onClose, title, description, children, footer, width, closeButton = true, dismissable = true,
  testId, initialFocus, onPaste, titleProps = {}, titleExtra, takesDrops = false, keep = null, onGiveWay, onKeep,
}) {
  const content = useRef(null);
  const overlay = useRef(null);
  const titleId = useId();
  const descId = useId();
  const latestClose = useRef(onClose);
  latestClose.current = onClose;
  const latestGiveWay = useRef(onGiveWay);
  latestGiveWay.current = onGiveWay;
  const latestDismissable = useRef(dismissable);
  latestDismissable.current = dismissable;
  const latestKeep = useRef(null);
  latestKeep.current = keep ? { onKeep } : null;
  const managed = useContext(Placed);
  // Where the last press began and ended: beside the dialog (on its backdrop) or not.
  const beside = useRef({ down: false, up: false });
  const [keptSaid, setKeptSaid] = useState(false);
  const body = useRef(null);
  useBodyShown(open, body);
  // Where the last press beside the dialog was: the note it brings stands near it.
  const pressAt = useRef(null);
  useKeptPlace(open, overlay, content, pressAt);
  // The words are said again only after a new press beside the dialog, once what they kept has
  // ended (a pairing that failed and is tried again).
  useEffect(() => { if (!keep) setKeptSaid(false); }, [keep]);

  useEffect(() => {
    setKeptSaid(false);
    if (!open) return undefined;
    const me = {
      overlay, managed, takesDrops, close: () => latestClose.current?.(), canClose: () => latestDismissable.current,
      giveWay: () => latestGiveWay.current,
    };
    const before = document.activeElement;
    holders.push(me);
    holdersChanged();
    const el = (initialFocus && initialFocus.current) || (content.current && focusables(content.current)[0]) || content.current;
    if (el) el.focus();
    const onKey = (e) => {
      if (holders[holders.length - 1] !== me || e.defaultPrevented) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        // A notice standing over the dialog (where the window leaves it no other room) is what
        // Escape closes first: the newest of them.
        const over = [...document.querySelectorAll('.toasts[data-place="over"] [data-testid="toast"] .toast-close')].pop();
        if (over) over.click();
        else if (!latestDismissable.current) return;
        else if (!latestKeep.current?.onKeep) latestClose.current?.();
        else if (latestKeep.current.onKeep() === false) setKeptSaid(true);
      } else if (e.key === 'Tab' && content.current) {
        const list = focusables(content.current);
        if (list.length === 0) return;
        const first = list[0];
        const last = list[list.length - 1];
        if (e.shiftKey && (document.activeElement === first || !content.current.contains(document.activeElement))) {
          e.preventDefault();
          last.focus();
        } else if (!e.shiftKey && (document.activeElement === last || !content.current.contains(document.activeElement))) {
          e.preventDefault();
          first.focus();
        }
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      holders.splice(holders.indexOf(me), 1);
      holdersChanged();
      // Back to where the focus was, unless another dialog holds the window now (a dialog this
      // one stood over takes its focus back). What was shut
      // out with the dialog (the menu's button) is let in again by a render that may come a
      // few frames later: until then the focus is tried again, while nothing else has taken it.
      const restore = (tries, again = false) => {
        if (!before || !before.isConnected || typeof before.focus !== 'function') return;
        if (holders.length && !holders[holders.length - 1].overlay.current?.contains(before)) return;
        // Focus that went elsewhere meanwhile (the person moved on) stays where it is.
        if (again && document.activeElement && document.activeElement !== document.body) return;
        givingBack = true;
        try {
          before.focus();
        } finally {
          givingBack = false;
        }
        const now = document.activeElement;
        if (now !== before && (!now || now === document.body) && tries > 0) setTimeout(() => restore(tries - 1, true), 16);
      };
      restore(30);
    };
  }, [open]);

  if (!open) return null;
  return (
    // Only a whole primary press beside the dialog (down and up on the backdrop) dismisses it,
    // and only when that costs nothing written; the backdrop stays for the whole press, so no
    // part of it (the release, the click, a secondary press's menu, a drag's text selection)
    // reaches what is behind.
    <div ref={overlay} class="dialog-overlay" data-state="open"
      onPointerDown={(e) => {
        const on = e.target === e.currentTarget;
        beside.current = { down: on && e.button === 0 && e.isPrimary, up: false };
        if (on) e.preventDefault();
      }}
      onMouseDown={(e) => { if (e.target === e.currentTarget) e.preventDefault(); }}
      onPointerUp={(e) => { beside.current.up = e.target === e.currentTarget; }}
      onContextMenu={(e) => { if (e.target === e.currentTarget) e.preventDefault(); }}
      onClick={(e) => {
        const press = beside.current;
        beside.current = { down: false, up: false };
        if (e.target !== e.currentTarget || !press.down || !press.up || !dismissable) return;
        if (keep) {
          pressAt.current = { x: e.clientX, y: e.clientY };
          setKeptSaid(true);
        }
        else onClose?.();
      }}>
      <div ref={content} role="dialog" aria-modal="true" aria-labelledby={titleId}
        aria-describedby={description ? descId : undefined} tabIndex={-1} class="dialog" data-testid={testId}
        style={width ? { maxWidth: `${width}rem` } : undefined} onPaste={onPaste}>
        <div class="dialog-header">
          <div class="dialog-title-row">
            <h2 id={titleId} class="dialog-title" {...titleProps}>{title}</h2>
            {titleExtra}
          </div>
          {description && <div id={descId} class="dialog-description">{description}</div>}
        </div>
        <div ref={body} class={cx('dialog-body', (footer || keep) && 'dialog-body-over-footer')}>
          <div class="dialog-content">{children}</div>
        </div>
        {(footer || (keep && keptSaid)) && (
          <div class="dialog-footer">
            {footer}
            {keep && keptSaid && <p class="dialog-kept" role="status" data-testid="dialog-kept">{keep}</p>}
          </div>
        )}
        {closeButton && (
          <button type="button" class="dialog-close" aria-label="Close" onClick={() => onClose?.()}><IconX size={16} /></button>
        )}
      </div>
    </div>
  );
}

// `tone` "danger" marks a failure: drawn in the theme's danger colours, as the attachment
// notices are, rather than as information.
export const Callout = ({ children, testId, class: cls, tone }) => (
  <div role="alert" class={cx('callout', tone === 'danger' && 'callout-danger', cls)} data-testid={testId}>
    <IconAlert size={16} class="callout-icon" />
    <div class="callout-body">{children}</div>
  </div>
);

export const Switch = ({ checked, onChange, disabled, label, testId }) => (
  <button type="button" role="switch" aria-checked={checked ? 'true' : 'false'} aria-label={label} disabled={disabled}
    data-testid={testId} data-state={checked ? 'checked' : 'unchecked'} class="switch"
    onClick={() => onChange(!checked)}>
    <span class="switch-thumb" />
  </button>
);

// ---- tooltip -------------------------------------------------------------------------------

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
    const r = el.getBoundingClientRect();
    // A tip is not drawn over what says the same beside it (a status already written there).
    const keepClear = [...document.querySelectorAll('[data-tip-clear]')].filter((c) => !anchor.current?.contains(c))
      .map((c) => c.getBoundingClientRect());
    const placed = placeBeside(anchorBox, { width: r.width, height: r.height }, side, floatBounds(), undefined, keepClear);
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

// ---- menus ---------------------------------------------------------------------------------

// Slides a floating panel that would cross the window's edge or the header back inside. A
// panel is never taller than that room: what does not fit scrolls inside it.
// Placed again when the window changes size while it is open.
function useKeepInside(ref, key) {
  const [size, setSize] = useState(0);
  useEffect(() => {
    const resized = () => setSize((n) => n + 1);
    window.addEventListener('resize', resized);
    return () => window.removeEventListener('resize', resized);
  }, []);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const bounds = floatBounds();
    el.style.translate = '';
    el.style.maxHeight = `${Math.max(0, bounds.bottom - bounds.top)}px`;
    const d = shiftInside(el.getBoundingClientRect(), bounds);
    if (d.x || d.y) el.style.translate = `${d.x}px ${d.y}px`;
  }, [key, size]);
}

const SUBMENU_WIDTH = 160;
// How far off the straight way to a submenu a hand may stray (px).
const HEADING_SLACK = 4;

// Whether the pointer at (x, y), having left a submenu's entry at `from`, is on its way to the
// submenu's box `to`: inside the triangle from where it left to the submenu's near side. How
// fast it goes does not matter.
function headingTo(from, to, x, y) {
  if (!from || !to) return false;
  const near = to.right <= from.x ? to.right : to.left >= from.x ? to.left : null;
  if (near === null || near === from.x) return false;
  const t = (from.x - x) / (from.x - near);
  if (t < 0 || t > 1) return false;
  const top = from.y + (to.top - from.y) * t - HEADING_SLACK;
  const bottom = from.y + (to.bottom - from.y) * t + HEADING_SLACK;
  return y >= top && y <= bottom;
}

// items: { type: 'item' | 'check' | 'radio' | 'sub' | 'separator' | 'note', label, icon, testId, onSelect,
// checked, destructive, disabled, items }. A note is text that says why items above are disabled.
// A submenu is drawn beside its panel, not inside it: a panel that scrolls would cut it off.
// It opens as the pointer comes onto its entry and stays open while the pointer is on its way
// to it, however slowly and across whatever lies between (the panels' edges, a neighbouring
// entry); on another entry of the panel, off that way, it closes.
// One entry is highlighted at a time, the focused one: the pointer's entry takes the focus, and
// the keyboard moves it. `autoFocus`: opened by the keyboard, the menu's first entry has the
// focus; opened by the pointer, the panel itself has it (the arrow keys start from there).
function MenuPanel({ items, onClose, style, class: cls, label, autoFocus = true, onLeft, onPointerEnter, panelRef }) {
  const panel = useRef(null);
  const tipIds = useId();
  // The open submenu: its entry's index, where it is drawn and whether the keyboard opened it.
  const [sub, setSubState] = useState({ index: -1, style: null, byKey: false });
  const subPanel = useRef(null);
  // The pointer's last place on the open submenu's entry, and where it left that entry from
  // (none once it reached the submenu).
  const lastOn = useRef(null);
  const leftAt = useRef(null);
  useKeepInside(panel, `${style?.left},${style?.top},${style?.right}`);
  // Which side the panel's submenus open on: its left where the room is there, else its right;
  // the entries' chevrons point that way.
  const [subSide, setSubSide] = useState('left');
  useLayoutEffect(() => {
    const box = panel.current?.getBoundingClientRect();
    if (!box) return;
    const side = box.left - SUBMENU_WIDTH >= floatBounds().left || box.right + SUBMENU_WIDTH > floatBounds().right ? 'left' : 'right';
    if (side !== subSide) setSubState({ index: -1, style: null, byKey: false });
    setSubSide(side);
  });
  const setSub = (index, byKey = false) => {
    leftAt.current = null;
    if (index < 0) {
      setSubState({ index: -1, style: null, byKey: false });
      return;
    }
    const entry = panel.current?.children[index]?.getBoundingClientRect();
    const box = panel.current?.getBoundingClientRect();
    if (!entry || !box) return;
    // Level with its entry, against the panel's side.
    const across = subSide === 'left' ? { right: `${window.innerWidth - box.left}px` } : { left: `${box.right}px` };
    setSubState({ index, byKey, style: { position: 'fixed', top: `${entry.top - 4}px`, ...across, width: `${SUBMENU_WIDTH}px` } });
  };
  const subIndex = sub.index;
  const focusPanel = () => panel.current?.focus({ preventScroll: true });
  const onEntry = (item, i, e) => {
    // Crossed on the way to the open submenu, an entry is neither highlighted nor does it close it.
    if (item.type !== 'sub' && subIndex >= 0) {
      if (headingTo(leftAt.current, subPanel.current?.getBoundingClientRect(), e.clientX, e.clientY)) return;
      setSub(-1);
    }
    const el = e.currentTarget.querySelector('[data-menu-item]');
    if (item.disabled) {
      if (el && el === document.activeElement) focusPanel();
    } else if (el && el !== document.activeElement) {
      el.focus({ preventScroll: true });
    }
    if (item.type === 'sub') {
      if (subIndex !== i) setSub(i);
      lastOn.current = { x: e.clientX, y: e.clientY };
    }
  };
  const leaveEntry = (item, i, e) => {
    if (item.type === 'sub' && subIndex === i) leftAt.current = lastOn.current || { x: e.clientX, y: e.clientY };
    if (e.currentTarget.contains(document.activeElement)) focusPanel();
  };
  // An unavailable entry is reached by the keyboard too, as the pointer reaches it: its tip,
  // shown as it takes the focus, says why; Enter on it does nothing.
  const itemEls = () => [...(panel.current?.querySelectorAll(':scope > .menu-item-wrap > [data-menu-item], :scope > .menu-item-wrap > .tooltip-anchor > [data-menu-item]') || [])];
  useLayoutEffect(() => {
    if (autoFocus) itemEls()[0]?.focus();
    else focusPanel();
  }, []);
  const move = (delta) => {
    const list = itemEls();
    if (!list.length) return;
    const at = list.indexOf(document.activeElement);
    if (at < 0) list[delta > 0 ? 0 : list.length - 1].focus();
    else list[(at + delta + list.length) % list.length].focus();
  };
  const onKeyDown = (e) => {
    if (e.target.closest('[role="menu"]') !== panel.current) return;
    const list = itemEls();
    switch (e.key) {
      case 'ArrowDown': e.preventDefault(); move(1); break;
      case 'ArrowUp': e.preventDefault(); move(-1); break;
      case 'Home': e.preventDefault(); list[0]?.focus(); break;
      case 'End': e.preventDefault(); list[list.length - 1]?.focus(); break;
      case 'ArrowLeft':
        if (onLeft) { e.preventDefault(); e.stopPropagation(); onLeft(); }
        break;
      case 'Escape': e.preventDefault(); e.stopPropagation(); onClose(true); break;
      case 'Tab': e.preventDefault(); onClose(true); break;
      default:
    }
  };
  const choose = (item, index) => {
    if (item.disabled) return;
    if (item.type === 'sub') { setSub(index); return; }
    onClose(true);
    item.onSelect?.();
  };
  const open = subIndex >= 0 ? items[subIndex] : null;
  return (
    <>
      <div ref={(el) => { panel.current = el; if (panelRef) panelRef.current = el; }} role="menu" aria-label={label} tabIndex={-1}
        class={cx('menu', cls)} style={style} onKeyDown={onKeyDown}
        onPointerEnter={onPointerEnter}
        // An entry scrolled away takes its submenu with it.
        onScroll={() => subIndex >= 0 && setSub(-1)}>
        {items.map((item, i) => {
          if (item.type === 'separator') return <div key={`s${i}`} role="separator" class="menu-separator" />;
          if (item.type === 'note') return <div key={`n${i}`} role="none" class="menu-note" data-testid={item.testId}>{item.label}</div>;
          const role = item.type === 'check' ? 'menuitemcheckbox' : item.type === 'radio' ? 'menuitemradio' : 'menuitem';
          // `tip`: why an entry is unavailable, beside it rather than under it: the entry keeps
          // its one line and nothing below it moves.
          const entry = (
              <div data-menu-item role={role} tabIndex={-1} data-testid={item.testId}
                aria-checked={item.type === 'check' || item.type === 'radio' ? (item.checked ? 'true' : 'false') : undefined}
                aria-haspopup={item.type === 'sub' ? 'menu' : undefined}
                aria-expanded={item.type === 'sub' ? (subIndex === i ? 'true' : 'false') : undefined}
                aria-disabled={item.disabled ? 'true' : undefined} aria-describedby={item.tip ? `${tipIds}-${i}` : undefined}
                class={cx('menu-item', item.destructive && 'menu-item-destructive', item.disabled && 'disabled')}
                onClick={() => choose(item, i)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); if (item.type === 'sub') setSub(i, true); else choose(item, i); }
                  if (e.key === 'ArrowRight' && item.type === 'sub' && !item.disabled) { e.preventDefault(); setSub(i, true); }
                }}>
                <span class="menu-icon">
                  {item.type === 'radio' ? (item.checked ? <span class="menu-dot" /> : null) : item.icon}
                </span>
                {item.type === 'radio' && item.icon && <span class="menu-icon muted">{item.icon}</span>}
                <span class="menu-label">{item.label}</span>
                {item.type === 'check' && item.checked && <span class="menu-check">✓</span>}
                {item.type === 'sub' && (subSide === 'left'
                  ? <IconChevronLeft size={14} class="menu-chevron" data-side="left" />
                  : <IconChevronRight size={14} class="menu-chevron" data-side="right" />)}
              </div>
          );
          return (
            <div key={item.testId || item.label} class="menu-item-wrap" onPointerEnter={(e) => onEntry(item, i, e)}
              onPointerMove={(e) => onEntry(item, i, e)} onPointerLeave={(e) => leaveEntry(item, i, e)}>
              {item.tip ? <Tooltip text={item.tip} side="left" class="menu-tip-anchor" over>{entry}</Tooltip> : entry}
              {item.tip && <span id={`${tipIds}-${i}`} hidden>{item.tip}</span>}
            </div>
          );
        })}
      </div>
      {open && sub.style && (
        <MenuPanel key={subIndex} items={open.items} class="submenu" label={open.label} style={sub.style} autoFocus={sub.byKey}
          panelRef={subPanel} onPointerEnter={() => { leftAt.current = null; }}
          onClose={(all) => { setSub(-1); if (all) onClose(true); }}
          onLeft={() => { setSub(-1); panel.current?.querySelector(`[data-testid="${open.testId}"]`)?.focus(); }} />
      )}
    </>
  );
}

// An open menu is drawn at the top of the page, as the tooltips are, and above them: inside
// its trigger's stacking context (the header's) it would lie under every tooltip of what is
// behind it, whatever its own level.
const MenuLayer = ({ holder, children }) => createPortal(<div ref={holder} class="menu-layer">{children}</div>, document.body);

// Closes on a press outside the given elements.
function useOutsidePress(active, refs, onOutside) {
  const latest = useRef(onOutside);
  latest.current = onOutside;
  useEffect(() => {
    if (!active) return undefined;
    const onDown = (e) => {
      if (refs.some((r) => r.current && r.current.contains(e.target))) return;
      latest.current();
    };
    document.addEventListener('pointerdown', onDown, true);
    return () => document.removeEventListener('pointerdown', onDown, true);
  }, [active]);
}

// A menu open when a dialog takes the window closes: nothing of it stays drawn over the dialog.
function useGiveWayToDialogs(open, close) {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!open) return undefined;
    const before = holders.length;
    const watch = () => { if (holders.length > before) latest.current(); };
    holderWatchers.add(watch);
    return () => holderWatchers.delete(watch);
  }, [open]);
}



// `onOpen` runs each time the menu opens, before it shows. A disabled menu closes and cannot
// be opened.
export function Menu({ label, testId, buttonClass, buttonContent, items, width = 208, onOpen, disabled = false }) {
  const [open, setOpen] = useState(false);
  useEffect(() => { if (disabled) setOpen(false); }, [disabled]);
  const button = useRef(null);
  const holder = useRef(null);
  const [pos, setPos] = useState(null);
  // Whether the keyboard opened it (a click's count is 0 when Enter or Space made it).
  const [byKey, setByKey] = useState(false);
  const close = useCallback((refocus) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  }, []);
  useOutsidePress(open, [button, holder], () => setOpen(false));
  useGiveWayToDialogs(open, () => setOpen(false));
  const toggle = (e) => {
    const r = button.current.getBoundingClientRect();
    setPos({ top: r.bottom + 4, right: window.innerWidth - r.right });
    setByKey(!e || e.detail === 0);
    if (!open && onOpen) onOpen();
    setOpen(!open);
  };
  return (
    <>
      <button ref={button} type="button" aria-label={label} aria-haspopup="menu" aria-expanded={open ? 'true' : 'false'}
        data-testid={testId} class={buttonClass} data-state={open ? 'open' : 'closed'} disabled={disabled} onClick={toggle}
        onKeyDown={(e) => { if (e.key === 'ArrowDown' && !open) { e.preventDefault(); toggle(null); } }}>
        {buttonContent}
      </button>
      {open && pos && (
        <MenuLayer holder={holder}>
          <MenuPanel items={items} label={label} onClose={close} autoFocus={byKey}
            style={{ position: 'fixed', top: `${pos.top}px`, right: `${pos.right}px`, width: `${width}px` }} />
        </MenuLayer>
      )}
    </>
  );
}

// A menu opened at a point (secondary click).
export function ContextMenu({ at, items, onClose, label }) {
  const holder = useRef(null);
  useOutsidePress(Boolean(at), [holder], () => onClose(false));
  useGiveWayToDialogs(Boolean(at), () => onClose(false));
  if (!at) return null;
  return (
    <MenuLayer holder={holder}>
      <MenuPanel items={items} label={label} onClose={onClose} autoFocus={false}
        style={{ position: 'fixed', left: `${at.x}px`, top: `${at.y}px`, width: '208px' }} />
    </MenuLayer>
  );
}
