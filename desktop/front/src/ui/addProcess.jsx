// Files dropped on the window become cards in a queue; the dialog shows the first for the
// person to check, complete and add or skip.
import { useRef, useState } from 'preact/hooks';
import { useEffect } from '../bridge/effect.js';
import { localDataDir, openDialog, shellFs } from '../bridge/shell.js';
import { analyseDrop, baseName, blockedReason, dropDescription, enqueueCards, pathIdentity } from '../lib/drops.js';
import { PLATFORM_KIND, platformTexts } from '../lib/platform.js';
import { DOCS, saveFailure } from '../lib/documents.js';
import { listOf } from '../lib/processes.js';
import { readJson } from '../bridge/hooks.js';
import { dropDraft, keepDraft } from '../lib/drafts.js';
import { errorText, isPlainObject, randomUuid } from '../lib/util.js';
import { Button, Callout } from './kit.jsx';
import { Dialog } from './dialog.jsx';
import { useToast } from './notices.jsx';
import { IconFile } from './icons.jsx';
import { PathField, PathText } from './pathField.jsx';
import { WholeLines } from './wholeLines.jsx';

// The shell's file-system questions as the analysis asks them.
export const dropFs = {
  exists: (p) => shellFs.exists(p).then((v) => v === true, () => false),
  isFolder: (p) => shellFs.stat(p).then((s) => s?.isDirectory === true, () => false),
  listFolder: async (p) => (await shellFs.readDir(p)).map((e) => e.name),
  localDataDir,
};

// `refused`: why an add would be refused now, or none. A drop then queues nothing and says why.
const looksLikeCard = (c) => isPlainObject(c) && typeof c.path === 'string' && typeof c.kind === 'string'
  && isPlainObject(c.entry) && typeof c.entry.name === 'string' && typeof c.entry.exe_path === 'string'
  && Array.isArray(c.needsInput) && Array.isArray(c.warnings);

export function useAddQueue({ processes, add, toast, refused }) {
  const [queue, setQueue] = useState([]);
  // The dialog was closed with files waiting: they wait, all of them, until the person asks for
  // them again (or drops more).
  const [away, setAway] = useState(false);
  // Words said of the card that is shown now (an edited card put behind it), in the dialog,
  // where they are seen: { path, text }.
  const [said, setSaid] = useState(null);
  const awayRef = useRef(away);
  awayRef.current = away;
  const texts = platformTexts();
  // The queue, with its edits, is kept by the program while it holds cards: a page that comes
  // back shows them all again. A queue larger than the program keeps of a draft is refused
  // whole, and said so, rather than cut without a word. Nothing is let go there before this
  // page held a card.
  const held = useRef(false);
  // Said of one card: gone once another is shown.
  const shownNow = queue[0] ? pathIdentity(queue[0].path) : null;
  useEffect(() => {
    if (said && pathIdentity(said.path) !== shownNow) setSaid(null);
  }, [shownNow]);
  useEffect(() => {
    if (queue.length) {
      held.current = true;
      keepDraft('add', { cards: queue });
    } else if (held.current) {
      held.current = false;
      dropDraft('add');
    }
  }, [queue]);
  // What the program kept for a page that came back: answers how many cards came back, whether
  // the first was edited, and the names of those whose add had landed in config.json when the
  // page went (they are added: no card comes back for them).
  const restore = async (draft) => {
    const cards = isPlainObject(draft) && Array.isArray(draft.cards) ? draft.cards.filter(looksLikeCard) : [];
    if (!cards.length) return null;
    let landed = new Set();
    if (cards.some((c) => typeof c.addingId === 'string')) {
      try {
        landed = new Set(listOf(await readJson(DOCS.config)).map((e) => e?.id));
      } catch {
        // Not known: the card comes back, and its add says what stands in its way.
      }
    }
    const added = cards.filter((c) => landed.has(c.addingId)).map((c) => c.entry.name.trim());
    const rest = cards.filter((c) => !landed.has(c.addingId));
    if (rest.length) {
      setQueue((q) => (q.length ? q : rest.map(({ addingId, ...c }, i) => ({ ...c, adding: false, ...(i === 0 && c.edited ? { back: true } : {}) }))));
    } else {
      dropDraft('add');
    }
    return { count: rest.length, edited: rest[0]?.edited === true, added };
  };
  // Another dialog took the window from the cards: said, as the schedule editor's edit is, and
  // an edited card's next showing says it is back.
  const latest = useRef(queue);
  latest.current = queue;
  const markBack = () => {
    const q = latest.current;
    if (!q.length || awayRef.current) return;
    toast({ kind: 'info', title: `${waitingWords(q)} ${q.length === 1 && !q[0].edited ? 'was' : 'were'} kept — shown again once the other dialog closes` });
    setQueue((now) => (now.length && now[0].edited && !now[0].back ? [{ ...now[0], back: true }, ...now.slice(1)] : now));
  };
  // The close button: the dialog goes, and every card waits as it is, edits and all.
  const putAway = () => {
    const q = latest.current;
    if (!q.length || q[0].adding) return;
    setAway(true);
    setQueue((now) => (now.length && now[0].edited && !now[0].back ? [{ ...now[0], back: true }, ...now.slice(1)] : now));
    toast({ kind: 'info', title: `${waitingWords(q)} ${q.length === 1 && !q[0].edited ? 'was' : 'were'} kept — ${showWaitingLabel(q.length)}, above the processes, shows ${q.length === 1 ? 'it' : 'them'} again` });
  };
  const bringBack = () => setAway(false);
  // Answers whether the drop was taken (it is then read); a refused one is said in words.
  const drop = (paths) => {
    if (refused) {
      toast({ kind: 'warning', title: paths.length === 1 ? `${baseName(paths[0])} was not added` : 'nothing was added', description: refused });
      return false;
    }
    read(paths);
    return true;
  };
  const read = async (paths) => {
    try {
      const { cards, refusals } = await analyseDrop(dropFs, PLATFORM_KIND, paths, texts);
      for (const r of refusals) toast({ kind: 'warning', title: `${baseName(r.path)} was not added`, description: r.reason });
      setQueue((q) => enqueueCards(q, cards));
      // Files dropped while the others wait are shown with them.
      if (cards.length) setAway(false);
    } catch (e) {
      toast({ kind: 'error', title: 'could not read what was dropped', description: errorText(e) });
    }
  };
  const removeFirst = (card) => setQueue((q) => q.filter((c) => pathIdentity(c.path) !== pathIdentity(card.path)));
  const changeCard = (card, change) => setQueue((q) => q.map((c) => (pathIdentity(c.path) === pathIdentity(card.path) ? change(c) : c)));
  // An edited card is the person's work: a press beside the dialog no longer passes over it.
  const editFirst = (fields) => setQueue((q) => (q.length && !q[0].adding
    ? [{ ...q[0], edited: true, entry: { ...q[0].entry, ...fields } }, ...q.slice(1)] : q));
  // The paths whose add is under way: one add each.
  const adding = useRef(new Set());
  // The card stays until its process has landed in config.json: one that could not be added
  // stays as the person left it, and says what failed.
  const confirm = (card) => {
    const key = pathIdentity(card.path);
    if (adding.current.has(key)) return;
    adding.current.add(key);
    const entry = { id: randomUuid(), ...card.entry, name: card.entry.name.trim(), exe_path: card.entry.exe_path.trim() };
    // The id goes with the kept card: a page that goes before the add is answered learns from
    // config.json whether it landed.
    changeCard(card, (c) => ({ ...c, adding: true, addingId: entry.id, failure: null }));
    add(entry).then(() => {
      adding.current.delete(key);
      removeFirst(card);
      toast({ kind: 'success', title: `${entry.name} was added`, description: "its launch mode is off — nothing will start it until you change that" });
    }, (e) => {
      adding.current.delete(key);
      changeCard(card, ({ addingId, ...c }) => ({ ...c, adding: false, failure: saveFailure(e, 'add the process', 'add process') }));
    });
  };
  const skip = () => queue[0] && !adding.current.has(pathIdentity(queue[0].path)) && removeFirst(queue[0]);
  // Escape passes over the card shown, but not over the person's changes to it: an edited card
  // waits behind the other files, changes and all, and says so. Alone, it stays where it is
  // (answers false): only skip passes over it.
  const setAside = () => {
    const q = latest.current;
    if (!q.length || !q[0].edited) {
      skip();
      return true;
    }
    if (q.length === 1) return false;
    const others = q.length - 1;
    setQueue((now) => (now.length > 1 ? [...now.slice(1), { ...now[0], back: true }] : now));
    setSaid({ path: q[1].path, text: `kept — ${q[0].entry.name.trim() || 'the process you were adding'} opens with your changes again after the ${others === 1 ? 'other file' : `${others} other files`} waiting` });
    return true;
  };
  return {
    queue, away, drop, skip, setAside, putAway, bringBack, confirm, editFirst, processes, refused, restore, markBack,
    said: said && queue[0] && pathIdentity(queue[0].path) === pathIdentity(said.path) ? said.text : null,
  };
}

// The cards waiting, in the words of a notice that says they were kept.
const waitingWords = (q) => {
  const files = `the ${q.length === 1 ? 'file' : `${q.length} files`} waiting to be added`;
  if (!q[0].edited) return files;
  return q.length === 1 ? 'your unsaved changes to the process you were adding'
    : `your unsaved changes to the process you were adding and the ${q.length === 2 ? 'other file' : `${q.length - 1} other files`} waiting`;
};
export const showWaitingLabel = (n) => `${n} waiting`;

// What a press beside the dialog (or Escape on a lone edited card) keeps, in words: only what
// there is.
const keepWords = (card, count) => {
  if (!card || (!card.edited && count < 2)) return null;
  const others = count === 2 ? 'the other file waiting' : `the ${count - 1} other files waiting`;
  const what = !card.edited ? `the ${count} files waiting` : count > 1 ? `your changes and ${others}` : 'your changes';
  return `a click beside this dialog keeps ${what} — skip passes over this file`;
};

// `queue.hidden`: another dialog holds the window; the queue waits behind it, as it is.
export function AddProcessDialog({ queue, processes }) {
  const texts = platformTexts();
  const toast = useToast();
  const nameRef = useRef(null);
  const card = queue.queue[0];
  useEffect(() => {
    if (queue.hidden) queue.markBack();
  }, [queue.hidden]);
  // A card queued before adds became refused says so rather than offer the add.
  const blocked = card ? queue.refused || blockedReason(card, processes, texts) : null;
  const needsProgram = card?.needsInput.includes('exe_path');
  const adding = card?.adding === true;
  const description = card ? dropDescription(card.kind, queue.queue.length) : null;
  // The next card is shown in the same dialog: its name takes the focus as the first one's did.
  const shownPath = card?.path;
  const lastShown = useRef(null);
  useEffect(() => {
    if (shownPath !== undefined && lastShown.current !== null && lastShown.current !== shownPath) nameRef.current?.focus();
    lastShown.current = shownPath ?? null;
  }, [shownPath]);

  const browse = async () => {
    const start = card.entry.exe_path.trim() || undefined;
    try {
      let chosen = await openDialog({ title: texts.pickerTitle, filters: texts.pickerFilters || undefined, multiple: false, directory: false, defaultPath: start });
      if (Array.isArray(chosen)) [chosen] = chosen;
      if (typeof chosen === 'string') queue.editFirst({ exe_path: chosen });
    } catch (e) {
      toast({ kind: 'error', title: 'could not open the file picker', description: errorText(e) });
    }
  };

  return (
    <Dialog open={Boolean(card) && !queue.away} onClose={queue.skip} title="add process" testId="drop-confirm" width={28} initialFocus={nameRef}
      dismissable={!adding} takesDrops onKeep={queue.setAside} keep={keepWords(card, queue.queue.length)} keepFor={card?.path}
      onCloseButton={queue.putAway}
      description={description && (
        <>{description.head}{description.remaining && <span data-testid="drop-remaining">{description.remaining}</span>}</>
      )}
      footer={card && (
        <>
          {card.failure && (
            // In the footer, above its buttons, as every dialog says what its action could not do.
            <Callout testId="drop-error" tone="danger" class="dialog-footer-note failure-box">
              <div>{card.failure.head}</div>
              {card.failure.text && <div class="mono text-xs muted-fg">{card.failure.text}</div>}
            </Callout>
          )}
          <Button variant="outline" disabled={adding} onClick={queue.skip}>skip</Button>
          <Button disabled={Boolean(blocked) || adding} onClick={() => queue.confirm(card)}>{adding ? 'adding…' : 'add process'}</Button>
        </>
      )}>
      {queue.said && <p class="notice" role="status" data-said data-testid="drop-kept">{queue.said}</p>}
      {card?.back && (
        <p class="notice" role="status" data-testid="drop-back">your unsaved changes are back — add process adds it, skip passes over this file</p>
      )}
      {card && (
        <div class="form-grid" key={card.path}>
          <label class="field-label" for="drop-name">name</label>
          <input ref={nameRef} id="drop-name" class="input" value={card.entry.name} readOnly={adding}
            onInput={(e) => queue.editFirst({ name: e.currentTarget.value })}
            onKeyDown={(e) => { if (e.key === 'Enter' && !blocked && !adding) { e.preventDefault(); queue.confirm(card); } }} />
          <label class="field-label" for="drop-program">{texts.label}</label>
          {needsProgram ? (
            <div class="path-row">
              <button type="button" class="icon-button bordered" aria-label={texts.browseAria} disabled={adding} onClick={browse}><IconFile size={16} /></button>
              <PathField id="drop-program" placeholder="the program that should open this file" value={card.entry.exe_path}
                readOnly={adding} onInput={(v) => queue.editFirst({ exe_path: v })} />
            </div>
          ) : (
            <PathText value={card.entry.exe_path} testId="drop-program-text" />
          )}
          {card.entry.file_path && (
            <>
              <span class="field-label">path / args</span>
              <PathText value={card.entry.file_path} testId="drop-file-path" />
            </>
          )}
          <span class="field-label">cwd</span>
          <PathText value={card.entry.cwd} testId="drop-cwd" />
        </div>
      )}
      {card?.warnings.map((w) => <div key={w} class="notice" data-testid="drop-warning">{w}</div>)}
      {blocked && <WholeLines class="error-box failure-box" role="alert">{blocked}</WholeLines>}
      <p class="note">it is added with its launch mode off — set that once you have checked it.</p>
    </Dialog>
  );
}
