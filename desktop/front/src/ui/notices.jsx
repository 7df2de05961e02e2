// The notices (toasts): what useToast pushes, stood where they hide nothing the person may want.
import { createContext } from 'preact';
import { useCallback, useContext, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { useEffect } from '../bridge/effect.js';
import { arrangeNotices, noticeMs } from '../lib/notices.js';
import { cx } from './kit.jsx';
import { IconCircleCheck, IconInfo, IconOctagonX, IconTriangle, IconX, Spinner } from './icons.jsx';
import { laidOut } from './dialog.jsx';
import { CLEAR_OVER_DIALOG, holders, holderWatchers } from './windowHeld.js';
import { WholeLines } from './wholeLines.jsx';

const ToastContext = createContext(() => {});
export const useToast = () => useContext(ToastContext);
const TOAST_ICONS = {
  success: IconCircleCheck, info: IconInfo, warning: IconTriangle, error: IconOctagonX, loading: Spinner,
};

const TOAST_MAX = 3;
// Toasts stand at the window's bottom right, three at most; the rest wait their turn, their
// count shown, and each one's time (noticeMs) runs only while it is in sight, the window shown:
// none goes unseen. Which are in
// sight and which wait is one rule (arrangeNotices): a failure or a warning never waits behind
// a notice of a lesser kind. While a dialog holds the window they stand where none of it lies,
// and never move it: beside it, as narrow as the room there allows down to TOAST_BESIDE_MIN;
// else above or below it, in the larger of the two rooms it leaves. Where the dialog leaves no
// such room, only failures and warnings come into sight, over the dialog's header (its title
// and description, clear of its controls); other notices wait until room comes or the dialog
// closes.
const TOAST_WIDTH = 356;
const TOAST_BESIDE_MIN = 240;
const TOAST_EDGE = 16;
const TOAST_GAP = 8;
// Less room than a toast's title and a line of its description: none.
const TOAST_ROOM_MIN = 64;
// The narrowest the toasts stand over the process list's rows.
const TOAST_LIST_MIN = 160;

// The newest open dialog's box.
const dialogInUse = () => holders[holders.length - 1]?.overlay.current?.querySelector('[role="dialog"]') || null;

// Where the toasts stand: null (their own corner), { side: 'right', width },
// { side: 'top' | 'bottom', top | bottom, room, width } or, with no room around the dialog,
// { side: 'over', top, left, room, width }: over the dialog's header, clear of its close
// button, for failures and warnings only.
function toastPlace() {
  const dialog = dialogInUse();
  if (!dialog) return freePlace();
  const d = laidOut(dialog);
  const beside = window.innerWidth - d.right - TOAST_GAP - TOAST_EDGE;
  const header = document.querySelector('[data-titlebar]')?.getBoundingClientRect().bottom ?? 0;
  const under = Math.ceil(header + TOAST_GAP);
  if (beside >= TOAST_BESIDE_MIN) return { side: 'right', width: Math.floor(Math.min(TOAST_WIDTH, beside)) };
  const width = Math.floor(Math.min(TOAST_WIDTH, window.innerWidth - 2 * TOAST_EDGE));
  const above = Math.floor(d.top - TOAST_GAP - (header + TOAST_GAP));
  const below = Math.floor(window.innerHeight - TOAST_EDGE - (d.bottom + TOAST_GAP));
  if (Math.max(above, below) >= TOAST_ROOM_MIN) {
    if (above >= below) return { side: 'top', top: under, room: above, width };
    return { side: 'bottom', bottom: TOAST_EDGE, room: below, width };
  }
  const head = dialog.querySelector(':scope > .dialog-header');
  const close = dialog.querySelector(':scope > .dialog-close');
  const right = close ? close.offsetLeft - TOAST_GAP : d.right - d.left - TOAST_GAP;
  return {
    side: 'over', top: d.top + TOAST_GAP, left: d.left + TOAST_GAP, width: Math.max(0, Math.floor(Math.min(TOAST_WIDTH, right - TOAST_GAP))),
    room: Math.max(TOAST_ROOM_MIN, (head?.offsetHeight ?? 0) - 2 * TOAST_GAP),
  };
}
// With no dialog open the toasts stand where none of the page's controls lies, as long as the
// window leaves such room: in the tallest band between the controls (those scrolled out of
// sight not counted) at the window's right, over the detail pane, or at its left, over the
// process list, the right where both are as tall. Where neither leaves TOAST_ROOM_MIN, they
// stand over the list's rows (the rows scroll, and the list is not where the person works),
// clear of the list's own buttons, as narrow as the list down to TOAST_LIST_MIN; where the list
// is narrower than that (folded to its rail), nowhere: they wait, and the header says what
// waits ({ side: 'none' }).
const PAGE_CONTROLS = 'button, input, select, textarea, a[href], [role="switch"], [tabindex="0"]';
const OUTSIDE_PAGE = '[data-titlebar], .footer, .toasts, .toasts-waiting, .menu-layer, [role="tooltip"]';
function freePlace() {
  const header = document.querySelector('[data-titlebar]')?.getBoundingClientRect().bottom ?? 0;
  const footer = document.querySelector('.footer')?.getBoundingClientRect().top ?? window.innerHeight;
  const top = header + TOAST_GAP;
  const bottom = footer - 12;
  const controls = [];
  for (const el of document.querySelectorAll(PAGE_CONTROLS)) {
    if (el.closest(OUTSIDE_PAGE)) continue;
    let r = el.getBoundingClientRect();
    if (!r.width || !r.height) continue;
    // Only what its scrolling boxes leave in sight.
    for (let box = el.parentElement; box && box !== document.body; box = box.parentElement) {
      const cs = getComputedStyle(box);
      if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
      const b = box.getBoundingClientRect();
      r = { left: Math.max(r.left, b.left), right: Math.min(r.right, b.right), top: Math.max(r.top, b.top), bottom: Math.min(r.bottom, b.bottom) };
    }
    if (r.right > r.left && r.bottom > r.top) controls.push({ left: r.left, right: r.right, top: r.top, bottom: r.bottom, row: Boolean(el.closest('.process-row-wrap')) });
  }
  const divider = document.querySelector('[data-testid="sidebar-divider"]')?.getBoundingClientRect().left ?? 0;
  const wide = Math.floor(Math.min(TOAST_WIDTH, window.innerWidth - 2 * TOAST_EDGE));
  const overList = Math.floor(Math.min(TOAST_WIDTH, divider - TOAST_EDGE - TOAST_GAP));
  const columns = [
    { right: window.innerWidth - TOAST_EDGE, width: wide },
    { left: TOAST_EDGE, width: overList },
    { left: TOAST_EDGE, width: overList, rows: true, min: TOAST_LIST_MIN },
  ];
  let chosen = null;
  for (const c of columns) {
    if (c.width < (c.min ?? TOAST_BESIDE_MIN) || (c.rows && chosen)) continue;
    const left = c.left ?? c.right - c.width;
    const right = left + c.width;
    const across = controls.filter((r) => r.right > left - 4 && r.left < right + 4 && r.bottom > top && r.top < bottom && !(c.rows && r.row))
      .sort((a, b) => a.top - b.top);
    let best = null;
    let from = top;
    for (const r of [...across, { top: bottom + TOAST_GAP, bottom }]) {
      const room = r.top - TOAST_GAP - from;
      if (!best || room > best.room) best = { from, room };
      from = Math.max(from, r.bottom + TOAST_GAP);
    }
    // The whole band from under the header to over the footer is free: their own corner.
    if (c.left === undefined && best.room >= bottom - top) return null;
    if (best.room >= TOAST_ROOM_MIN && (!chosen || best.room > chosen.room)) {
      chosen = { side: 'free', bottom: Math.ceil(window.innerHeight - best.from - best.room), left, room: Math.floor(best.room), width: c.width };
    }
  }
  return chosen ?? { side: 'none' };
}
const samePlace = (a, b) => (a === b) || (a && b && a.side === b.side && a.width === b.width && a.top === b.top
  && a.bottom === b.bottom && a.room === b.room && a.left === b.left);

// Follows the dialogs, the window's size and the dialog's own size.
// `active`: whether there are toasts to place; with none the page is not looked at.
function useToastPlace(active) {
  const [place, setPlace] = useState(null);
  const on = useRef(active);
  on.current = active;
  const again = useRef(() => {});
  useLayoutEffect(() => { again.current(); }, [active]);
  useLayoutEffect(() => {
    let ro = null;
    let watched = null;
    const measure = () => {
      const next = on.current ? toastPlace() : null;
      setPlace((old) => (samePlace(old, next) ? old : next));
      const dialog = dialogInUse();
      if (dialog !== watched && typeof ResizeObserver === 'function') {
        ro?.disconnect();
        ro = new ResizeObserver(() => measure());
        if (dialog) ro.observe(dialog);
        watched = dialog;
      }
    };
    measure();
    again.current = measure;
    holderWatchers.add(measure);
    window.addEventListener('resize', measure);
    // The page's controls move as it scrolls and changes: looked at again once a frame at most.
    let frame = 0;
    const soon = () => {
      if (!frame && on.current) frame = requestAnimationFrame(() => { frame = 0; measure(); });
    };
    document.addEventListener('scroll', soon, true);
    const mo = typeof MutationObserver === 'function' ? new MutationObserver(soon) : null;
    mo?.observe(document.body, { childList: true, subtree: true });
    return () => {
      holderWatchers.delete(measure);
      window.removeEventListener('resize', measure);
      document.removeEventListener('scroll', soon, true);
      mo?.disconnect();
      cancelAnimationFrame(frame);
      ro?.disconnect();
    };
  }, []);
  return place;
}

// One toast, with its own close button; Escape closes it while the focus is in it. It stays
// while the pointer is on it or the focus in it, and goes its time after that: `hold(true)` and
// `hold(false)`; a toast that waits for room is held too. A press on it that does nothing there
// (not its button, no words chosen) was aimed at what it stood over: from then until the
// pointer leaves, the pointer holds neither it nor the others (`letGo`).
function Toast({ t, hold, close, waiting, letGo }) {
  const on = useRef({ pointer: false, focus: false, waiting: false });
  const passed = useRef(false);
  // Where the focus came from: it goes back there when the toast is closed from the keyboard
  // (an open menu stays in use), else to the open menu, if any.
  const from = useRef(null);
  const set = (key, value) => {
    const was = on.current.pointer || on.current.focus || on.current.waiting;
    on.current = { ...on.current, [key]: value };
    const is = on.current.pointer || on.current.focus || on.current.waiting;
    if (is !== was) hold(t.id, is);
  };
  useEffect(() => { set('waiting', waiting); }, [waiting]);
  useEffect(() => () => {
    if (on.current.pointer || on.current.focus || on.current.waiting) hold(t.id, false);
  }, []);
  const Icon = TOAST_ICONS[t.kind] || IconInfo;
  return (
    <li class={cx('toast', `toast-${t.kind}`, waiting && 'toast-waiting')} data-testid={waiting ? 'toast-waiting' : 'toast'} data-kind={t.kind} data-toast-id={t.id}
      role={waiting ? undefined : 'status'} aria-hidden={waiting ? 'true' : undefined}
      onPointerEnter={() => { if (!passed.current) set('pointer', true); }}
      onPointerLeave={() => { passed.current = false; set('pointer', false); }}
      onClick={(e) => {
        if (e.target.closest('.toast-close') || String(window.getSelection?.() ?? '')) return;
        passed.current = true;
        set('pointer', false);
        letGo();
      }}
      onFocusIn={(e) => {
        if (e.relatedTarget && !e.currentTarget.contains(e.relatedTarget)) from.current = e.relatedTarget;
        set('focus', true);
      }}
      onFocusOut={(e) => { if (!e.currentTarget.contains(e.relatedTarget)) set('focus', false); }}
      onKeyDown={(e) => {
        if (e.key !== 'Escape') return;
        // Only the toast: an open dialog or menu stays, and takes the keyboard back.
        e.preventDefault();
        e.stopPropagation();
        const back = from.current?.isConnected && !from.current.closest('[inert]') ? from.current
          : document.querySelector('.menu-layer [role="menu"]');
        close(t.id);
        back?.focus();
      }}>
      <Icon size={16} class="toast-icon" />
      <div class="toast-body">
        <div class="toast-title" data-testid="toast-title">{t.title}</div>
        {t.description && <WholeLines class="toast-description" testId="toast-description">{t.description}</WholeLines>}
      </div>
      {/* Pressed, it leaves the focus where it was (in the dialog or the field in use). */}
      <button type="button" class="toast-close" aria-label="close notice" data-testid="toast-close" tabIndex={waiting ? -1 : undefined}
        onMouseDown={(e) => e.preventDefault()} onClick={() => close(t.id)}>
        <IconX size={14} />
      </button>
    </li>
  );
}

export function ToastProvider({ children }) {
  const [toasts, setToasts] = useState([]);
  const next = useRef(1);
  // Each shown toast's timer; and those held (under the pointer, focused, or waiting for room).
  const timers = useRef(new Map());
  const held = useRef(new Set());
  const stack = useRef(null);
  const expire = useCallback((t) => {
    clearTimeout(timers.current.get(t.id));
    timers.current.set(t.id, setTimeout(() => {
      timers.current.delete(t.id);
      setToasts((list) => list.filter((o) => o.id !== t.id));
    }, noticeMs(t)));
  }, []);
  // The window hidden (closed to the notification area, minimised): no notice is in sight.
  const [inView, setInView] = useState(() => document.visibilityState !== 'hidden');
  useEffect(() => {
    const seen = () => setInView(document.visibilityState !== 'hidden');
    document.addEventListener('visibilitychange', seen);
    return () => document.removeEventListener('visibilitychange', seen);
  }, []);
  const hold = useCallback((id, on) => {
    if (on) {
      held.current.add(id);
      clearTimeout(timers.current.get(id));
      timers.current.delete(id);
    } else {
      held.current.delete(id);
    }
    setToasts((list) => [...list]);
  }, []);
  const close = useCallback((id) => {
    clearTimeout(timers.current.get(id));
    timers.current.delete(id);
    held.current.delete(id);
    setToasts((list) => list.filter((t) => t.id !== id));
  }, []);
  const push = useCallback((toast) => {
    const id = next.current++;
    setToasts((list) => [...list, { ...toast, id }]);
    return id;
  }, []);
  useEffect(() => () => timers.current.forEach((t) => clearTimeout(t)), []);
  // While the pointer is on the toasts, those shown stay where they are: none goes by its time,
  // and none comes in among them (it waits its turn, counted).
  const [frozen, setFrozen] = useState(null);
  const passedOver = useRef(false);
  const letGo = useCallback(() => {
    passedOver.current = true;
    setFrozen(null);
  }, []);
  const found = useToastPlace(toasts.length > 0);
  // Asked for from the header where the window leaves them no room: in their own corner, over
  // what is there, until the pointer has been on them and left.
  const [asked, setAsked] = useState(false);
  useEffect(() => { if (!toasts.length) setAsked(false); }, [toasts.length]);
  const place = asked && found?.side === 'none' ? null : found;
  const tight = place && place.side !== 'right';
  // Each notice's height as laid out where they stand now: every notice is laid out, those
  // that wait unseen, so that the room above, below or over a dialog is filled by rule.
  const [heights, setHeights] = useState({});
  useLayoutEffect(() => {
    const now = {};
    // What it needs, not what a short room squeezed it to: its title and a line of its words.
    for (const el of [...(stack.current?.children || [])]) now[el.dataset.toastId] = Math.max(el.offsetHeight, el.scrollHeight);
    setHeights((old) => (JSON.stringify(old) === JSON.stringify(now) ? old : now));
  });
  // Those an Escape cleared from over a dialog stand over it no more: they wait, counted, until
  // the dialogs change.
  const [hushed, setHushed] = useState(null);
  useEffect(() => {
    const end = () => setHushed(null);
    holderWatchers.add(end);
    return () => holderWatchers.delete(end);
  }, []);
  const candidates = place?.side === 'over' && hushed ? toasts.filter((t) => !hushed.has(t.id)) : toasts;
  const { shown: inSightIds } = arrangeNotices(candidates.map((t) => ({ id: t.id, kind: t.kind, height: tight ? heights[t.id] : 0 })), {
    max: TOAST_MAX, height: tight ? place.room ?? 0 : Infinity, gap: TOAST_GAP, urgentOnly: place?.side === 'over', held: frozen,
  });
  const shown = inSightIds.map((id) => toasts.find((t) => t.id === id));
  // One Escape in the dialog clears what stands over it: those in sight close, the rest wait.
  const latest = useRef(null);
  latest.current = { over: place?.side === 'over', inSightIds, toasts };
  useEffect(() => {
    const clear = (e) => {
      const now = latest.current;
      if (!now.over || !now.inSightIds.length) return;
      e.preventDefault();
      for (const id of now.inSightIds) close(id);
      setHushed(new Set(now.toasts.map((t) => t.id).filter((id) => !now.inSightIds.includes(id))));
    };
    window.addEventListener(CLEAR_OVER_DIALOG, clear);
    return () => window.removeEventListener(CLEAR_OVER_DIALOG, clear);
  }, []);
  const isWaiting = (t) => !inSightIds.includes(t.id);
  const stilled = frozen ? toasts.filter((t) => frozen.includes(t.id)) : [];
  // A toast in sight runs its time unless held; one that waits does not.
  useEffect(() => {
    for (const t of toasts) {
      const running = inView && !isWaiting(t) && !held.current.has(t.id) && !stilled.length;
      if (running && !timers.current.has(t.id)) expire(t);
      else if (!running && timers.current.has(t.id)) {
        clearTimeout(timers.current.get(t.id));
        timers.current.delete(t.id);
      }
    }
  });
  let style;
  if (place?.side === 'right') style = { width: `${place.width}px` };
  else if (tight) {
    style = {
      top: place.side === 'top' || place.side === 'over' ? `${place.top}px` : 'auto',
      bottom: place.side === 'bottom' || place.side === 'free' ? `${place.bottom}px` : 'auto',
      left: place.side === 'over' || place.side === 'free' ? `${place.left}px` : undefined,
      right: place.side === 'over' || place.side === 'free' ? 'auto' : undefined,
      width: `${place.width ?? TOAST_WIDTH}px`,
      '--toast-room': `${place.room ?? 0}px`,
      '--toast-share': 1,
    };
  }
  const waiting = toasts.length - shown.length;
  // A failure that waits is said, not only counted.
  const failures = toasts.filter((t) => isWaiting(t) && t.kind === 'error').length;
  const count = `${waiting} ${waiting === 1 ? 'notice' : 'notices'} waiting`;
  const words = !failures ? count : `${failures === 1 ? 'a failure waits' : `${failures} failures wait`}${failures < waiting ? ` · ${count}` : ''}`;
  // Where the window leaves them no room, the count is what they are: pressed, it brings them.
  const canAsk = found?.side === 'none' && !asked;
  // The count stands in the window's header, left of its buttons, whole.
  const countAt = () => {
    const bar = document.querySelector('[data-titlebar]');
    if (!bar) return { top: '8px' };
    const b = bar.getBoundingClientRect();
    const lefts = [...bar.querySelectorAll('button')].map((el) => el.getBoundingClientRect().left).filter((x) => x > b.left);
    return { top: `${Math.round(b.top + b.height / 2)}px`, right: `${Math.round(window.innerWidth - Math.min(b.right, ...lefts) + TOAST_GAP)}px` };
  };
  return (
    <ToastContext.Provider value={push}>
      {children}
      <ol ref={stack} class="toasts" aria-live="polite" aria-label="notifications" data-place={place?.side} style={style}
        onPointerEnter={() => { if (!passedOver.current) setFrozen(inSightIds); }}
        onPointerLeave={() => { passedOver.current = false; setFrozen(null); setAsked(false); }}>
        {[...shown, ...toasts.filter(isWaiting)].map((t) => <Toast key={t.id} t={t} hold={hold} close={close} waiting={isWaiting(t)} letGo={letGo} />)}
      </ol>
      {waiting > 0 && !canAsk && (
        <div class="toasts-waiting" data-testid="toasts-waiting" aria-live="polite" aria-label={words} style={countAt()}>
          <IconInfo size={14} class="shrink-0" /><span>{words}</span>
        </div>
      )}
      {waiting > 0 && canAsk && (
        <button type="button" class="toasts-waiting toasts-ask" data-testid="toasts-waiting" aria-live="polite" style={countAt()}
          aria-label={`${words} — show them`} onClick={() => setAsked(true)}>
          <IconInfo size={14} class="shrink-0" /><span>{words}</span>
        </button>
      )}
    </ToastContext.Provider>
  );
}
