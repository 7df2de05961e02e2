// What the person was writing and has not saved or sent, kept by the program (in its memory,
// never in a file) so that a page that goes (its process killed, "reload window") does not take
// it along; the page that comes back takes it from there.
//
// Each draft has a name ("schedule", "add", "report", "held-reports"); keeping null lets it go.
// Keeps of one name go out one at a time, the last one asked winning: a draft written while
// another is under way waits, and only the newest of those waiting is sent.
import { invoke } from '../bridge/shell.js';
import { errorText, isPlainObject } from './util.js';

// name -> { want, sending, problem }: `want` the newest draft asked (undefined once sent),
// `problem` why the last keep was refused (the draft lives only in this window then).
const slots = new Map();

// What the program kept when this page started: { drafts, problem }. Read once per page.
let first = null;
export const keptAtStart = () => {
  first ??= invoke('kept_drafts').then(
    (kept) => ({ drafts: isPlainObject(kept) ? kept : {}, problem: null }),
    (e) => ({ drafts: {}, problem: errorText(e) }),
  );
  return first;
};

// The words a draft that could not be kept left in its place, or null.
export const lostWords = (draft) => (isPlainObject(draft) && Object.keys(draft).length === 1 && typeof draft.lost === 'string'
  ? draft.lost : null);

// Told `(name, words)` when the program refuses to keep a draft it kept (or would have kept)
// until then.
const refusalWatchers = new Set();
export function onRefused(watch) {
  refusalWatchers.add(watch);
  return () => refusalWatchers.delete(watch);
}

function send(name) {
  const slot = slots.get(name);
  if (slot.sending || slot.want === undefined) return;
  const draft = slot.want;
  slot.want = undefined;
  slot.sending = true;
  invoke('keep_draft', { name, draft }).then(() => null, (e) => errorText(e)).then((problem) => {
    slot.sending = false;
    // A draft let go leaves nothing behind in this window either.
    const was = slot.problem;
    slot.problem = draft === null ? null : problem;
    // Said once, as it is refused: not again for each keystroke the refusal goes on for.
    if (slot.problem && !was) for (const w of [...refusalWatchers]) w(name, slot.problem);
    send(name);
  });
}

// Nothing is kept before what the program kept for this page has been read: a keep that
// crossed that read (the program answers commands in any order) would replace it unread.
export function keepDraft(name, draft) {
  if (!slots.has(name)) slots.set(name, { want: undefined, sending: false, problem: null });
  slots.get(name).want = draft ?? null;
  keptAtStart().then(() => send(name));
}

export const dropDraft = (name) => keepDraft(name, null);

// The drafts the program refused, by name with its words: they live only in this window.
export function onlyHere() {
  const out = {};
  for (const [name, slot] of slots) if (slot.problem) out[name] = slot.problem;
  return out;
}

