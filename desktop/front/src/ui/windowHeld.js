// Which dialogs hold the window, and what is shut out while one does: the one account the
// dialogs keep, and that the frame, the menus (which give way to a dialog) and the notices (which
// stand clear of the newest) go by.
import { useState } from 'preact/hooks';
import { useEffect } from '../bridge/effect.js';

// The dialogs that hold the window, oldest first; only the newest answers Escape. Each:
// { overlay, close, canClose(), managed, takesDrops }.
export const holders = [];
export const holderWatchers = new Set();
// Escape in the newest dialog asks, by this window event, that what stands over the dialog
// clears; what cleared it cancels the event, and the dialog stays.
export const CLEAR_OVER_DIALOG = 'vellmar:clear-over-dialog';

// What stays usable while a dialog holds the window: the dialog, what speaks up (the toasts'
// live region, the tips drawn at the page's top for what is inside the dialog: nothing behind
// it can show one) and the window's own controls (its buttons and the header's drag region),
// which carry `data-window-control`. Everything else is made inert: out of reach of the
// pointer, the keyboard and assistive technology, wherever a dialog is declared.
const KEEP = '[data-window-control], [aria-live], [role="tooltip"]';
const inerted = new Set();

function shutOutside() {
  const keep = holders.length ? [...holders.map((h) => h.overlay.current).filter(Boolean), ...document.querySelectorAll(KEEP)] : [];
  const want = new Set();
  const visit = (parent) => {
    for (const child of parent.children) {
      if (keep.includes(child)) continue;
      if (keep.some((k) => child.contains(k))) visit(child);
      else want.add(child);
    }
  };
  if (keep.length) visit(document.body);
  for (const el of [...inerted]) {
    if (want.has(el)) continue;
    el.inert = false;
    inerted.delete(el);
  }
  for (const el of want) {
    if (inerted.has(el) || el.inert) continue;
    el.inert = true;
    inerted.add(el);
  }
}

// What is drawn while a dialog is open (a notice that comes, a row the list adds) is shut out
// as well: the page is looked at again after each change of its elements.
let watcher = null;
let looking = false;
export function holdersChanged() {
  shutOutside();
  // What is drawn dimmed behind a dialog (the header) is told by an attribute of the page's
  // body rather than found by a selector on the page's contents.
  document.body.toggleAttribute('data-dialog-open', holders.length > 0);
  if (holders.length && !watcher && typeof MutationObserver === 'function') {
    watcher = new MutationObserver(() => {
      if (looking) return;
      looking = true;
      queueMicrotask(() => { looking = false; shutOutside(); });
    });
    watcher.observe(document.body, { childList: true, subtree: true });
  } else if (!holders.length && watcher) {
    watcher.disconnect();
    watcher = null;
  }
  for (const w of [...holderWatchers]) w();
}

// Whether a dialog holds the window: `open`; `takesDrops` when every open dialog takes files
// dropped on the window (the add-process dialog queues them); `stays` when a dialog the frame
// does not place cannot be closed now, so that another must wait for it.
export function windowHeld() {
  return {
    open: holders.length > 0,
    takesDrops: holders.length > 0 && holders.every((h) => h.takesDrops),
    stays: holders.some((h) => !h.managed && !h.canClose()),
  };
}

// The one source the frame asks; it follows every dialog, wherever it is declared.
export function useWindowHeld() {
  const [held, setHeld] = useState(windowHeld);
  useEffect(() => {
    const watch = () => setHeld((old) => {
      const now = windowHeld();
      return old.open === now.open && old.takesDrops === now.takesDrops && old.stays === now.stays ? old : now;
    });
    holderWatchers.add(watch);
    watch();
    return () => holderWatchers.delete(watch);
  }, []);
  return held;
}

// A dialog that the frame takes the window for (a launch flag's) replaces any open dialog that
// the frame does not place itself and that can be closed now: each is closed as its own
// `onGiveWay` says (one that holds unsaved input keeps it for its next opening), else as its
// own cancel would.
export function giveWay() {
  for (const h of [...holders]) if (!h.managed && h.canClose()) (h.giveWay() || h.close)();
}
