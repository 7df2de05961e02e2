// The dialog: it holds the window while it is open, keeps the focus inside it, and keeps its place.
import { createContext } from 'preact';
import { useContext, useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { useEffect } from '../bridge/effect.js';
import { cx } from './kit.jsx';
import { IconX } from './icons.jsx';
import { CLEAR_OVER_DIALOG, holders, holdersChanged } from './windowHeld.js';

// `:disabled` and not `[disabled]`: a control inside a disabled fieldset cannot take the focus either.
const FOCUSABLE = 'a[href], button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';
const focusables = (root) => [...root.querySelectorAll(FOCUSABLE)].filter((el) => el.offsetParent !== null || el === document.activeElement);

// While a closing dialog gives the focus back: a tip is for the pointer and for the keyboard,
// not for focus that was put back.
export let givingBack = false;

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
const SAID = '[role="alert"], .dialog-kept, [data-said]';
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
      // What came to be said at once (the words a keep left and the next card's alert) is
      // read from the first of it: the later ones follow it as far as the body holds them.
      const fresh = said().filter((el) => !seen.has(el));
      for (const el of fresh) seen.add(el);
      const el = fresh.find((x) => body?.contains(x));
      if (!el) return;
      // From its first line on, with as much of what follows it (the controls that act on
      // it) as the body holds; and the body's top edge cuts nothing above it in half (the
      // countdown's big count): that is scrolled past where the body scrolls so far, else
      // shown whole where what is said still fits whole under it.
      const b = body.getBoundingClientRect();
      const at = (r) => body.scrollTop + r.top - b.top;
      const e = el.getBoundingClientRect();
      const end = body.scrollHeight - body.clientHeight;
      let target = Math.min(at(e) - 8, end);
      for (const c of body.querySelector(':scope > .dialog-content')?.children || []) {
        const r = c.getBoundingClientRect();
        if (c.contains(el) || at(r) >= target || at(r) + r.height <= target) continue;
        if (at(r) + r.height <= Math.min(at(e), end)) target = at(r) + r.height;
        else if (at(e) + e.height - at(r) <= body.clientHeight) target = at(r);
        break;
      }
      if (e.top < b.top || target > body.scrollTop) body.scrollTop = target;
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
// let it go; a press beside the dialog then leaves it open and shows them. Escape and the close
// button then close it through `onKeep` where one is given, which keeps what was written for
// the next opening and says so; an `onKeep` that answers false keeps the dialog open, as a
// press beside does. `keepFor`: what the words speak of; once it changes (the next card of a
// queue) words said of the one before are not left standing. `onCloseButton`: where the close
// button does something of its own.
export function Dialog({
  open, onClose, title, description, children, footer, width, closeButton = true, dismissable = true,
  testId, initialFocus, onPaste, titleProps = {}, titleExtra, takesDrops = false, keep = null, keepFor, onGiveWay, onKeep,
  onCloseButton,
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
  // Closing by Escape or the close button: nothing written is thrown away by either.
  const letGo = () => {
    if (!latestDismissable.current) return;
    if (!latestKeep.current?.onKeep) latestClose.current?.();
    else if (latestKeep.current.onKeep() === false) setKeptSaid(true);
  };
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
  useEffect(() => setKeptSaid(false), [keepFor]);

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
        // What stands over the dialog (notices, where the window leaves them no other room) is
        // what Escape clears first, all of it at once (ui/notices.jsx).
        const over = new Event(CLEAR_OVER_DIALOG, { cancelable: true });
        window.dispatchEvent(over);
        if (over.defaultPrevented) return;
        letGo();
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
          <button type="button" class="dialog-close" aria-label="Close" onClick={() => (onCloseButton ? dismissable && onCloseButton() : letGo())}><IconX size={16} /></button>
        )}
      </div>
    </div>
  );
}
