// The page's copies of the shared documents: cleaning the process states, the update chain
// that runs every read-change-write cycle of one document strictly one after another, and the
// cycle itself.
import { errorText, isPlainObject } from './util.js';

export const DOCS = {
  config: 'config/config.json',
  appStates: 'tmp/app_states.json',
  serviceStatus: 'tmp/service_status.json',
  updateMarker: 'logs/update_in_progress.json',
  restartFlag: 'tmp/restart.flag',
};

export function normalizeAppStates(value) {
  const out = {};
  if (!isPlainObject(value)) return out;
  for (const [key, record] of Object.entries(value)) {
    if (/^[0-9]+$/.test(key) && isPlainObject(record)) out[key] = record;
  }
  return out;
}

// A queue of steps: each starts when the previous one has settled; a failed step answers its
// own caller and the chain goes on.
export function createChain() {
  let tail = Promise.resolve();
  return (step) => {
    const run = tail.then(() => step());
    tail = run.catch(() => {});
    return run;
  };
}

// A write refused because the document no longer holds what the change was made from, or is
// blank while another program writes it: nothing was written, and a fresh read may settle it.
// The program gives such a refusal this kind.
export const CHANGED_MEANWHILE = 'changed-meanwhile';
export const changedMeanwhile = (error) => isPlainObject(error) && error.kind === CHANGED_MEANWHILE;

export const CHANGE_TRIES = 4;

// One change of a shared document, made to what it holds when it is written: the write carries
// the value the change was made from, and the writer, under the document's lock, writes only
// while the document still holds it. Another program may write the document at any moment
// (and one that rewrites it in place leaves it blank for a while): on a refusal the document
// is read again and the change made again to the fresh copy, a few times; after that the
// refusal, which says that nothing was written, goes to the caller. `read` answers the
// document as read, `write(next, madeFrom)` writes, `change` makes the next document from
// the one read; `pause(attempt)` waits between tries. Answers the document written.
export async function changeDocument({ read, write, change, tries = CHANGE_TRIES, pause = (n) => sleep(20 * n) }) {
  for (let attempt = 1; ; attempt += 1) {
    const was = await read();
    const next = change(was);
    try {
      await write(next, was);
      return next;
    } catch (error) {
      if (attempt >= tries || !changedMeanwhile(error)) throw error;
    }
    await pause(attempt);
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What a dialog says beside its buttons when what it saved did not land, by the failure's
// kind: a document that kept changing under the change (the page read it afresh each time)
// is worth another try as it is; any other refusal is said in the program's words, which say
// what stops it and what to do. `what`: the action, as "save the schedule"; `again`: the
// button that tries again.
export function saveFailure(error, what, again) {
  const text = errorText(error);
  if (changedMeanwhile(error)) {
    return { head: `could not ${what} — another program kept changing config.json while it was written, and nothing was saved; ${again} tries again`, text };
  }
  return { head: `could not ${what}`, text };
}
