// The issue report: category, description, logs, screenshots and videos staged as they are added
// (those files, and their staging, are ui/reportFiles.jsx).
// What a report is at each moment, and what moves it, is lib/reportLife.js: this module holds
// this page's one copy of that life, does what it asks of the program and the data folder, and
// shows the report the dialog holds.
import { useRef, useState } from 'preact/hooks';
import { useEffect } from '../bridge/effect.js';
import { bridge, invoke } from '../bridge/shell.js';
import { writeJson } from '../bridge/hooks.js';
import { notAsked, runAgentToEnd } from '../lib/agent.js';
import { changeDocument, createChain } from '../lib/documents.js';
import {
  buildPayload, CATEGORIES, heldDocument, MAX_DESCRIPTION, MAX_HELD_REPORTS, readHeldReports, sentToast,
} from '../lib/report.js';
import {
  awaitingOf, find, heldOf, initialLife, isShown, keptIds, leaving, lifeOf, programCopy, shownOf,
} from '../lib/reportLife.js';
import { dropDraft, keepDraft, keptAtStart, lostWords } from '../lib/drafts.js';
import { errorText, isPlainObject, randomUuid } from '../lib/util.js';
import { Button, Callout } from './kit.jsx';
import { Dialog } from './dialog.jsx';
import { useToast } from './notices.jsx';
import { copyText } from './site.jsx';
import { Spinner } from './icons.jsx';
import { AttachmentList, discard, useReportFiles } from './reportFiles.jsx';

// Every report of this page, as one life: the one the dialog shows, those being sent (whatever
// happens to the dialog meanwhile, their files are the service's until the run ends), those
// held for the dialog's next opening, and those whose page went while they were being sent.
// It outlives the dialog. What a person wrote is not lost to a failed send, nor to a reload or
// a new start of the program: each held report is kept in the data folder too (where that can
// be written), or else by the program, until it is sent or thrown away.
let life = initialLife();
const lifeWatchers = new Set();
// Moves the life on; answers whether anything changed.
const tell = (event) => {
  const was = life;
  life = lifeOf(life, event);
  if (life === was) return false;
  for (const w of [...lifeWatchers]) w();
  return true;
};
// What an opening began answers to it only while it is open.
const opening = () => life.opening;
// The data folder's copy: the document (this user's, as the desktop names it), the first
// read of it, and why it cannot be used.
const keeping = { path: null, read: null, settled: false, problem: null, ready: false, back: null, backSaid: false, ended: [], followed: [] };
const keptChain = createChain();
const unusable = (e) => `${keeping.path || 'the reports kept in the data folder'} cannot be used: ${errorText(e)}`;
const readKept = (doc) => {
  try {
    return readHeldReports(doc);
  } catch (e) {
    throw new Error(unusable(e));
  }
};
// Read only where it is this user's own file: one another account put there is not taken.
const readKeptDocument = () => invoke('read_held_reports');
// Taken once per page: what earlier windows and runs of the program kept comes back. A read
// that failed is tried again when next asked: a folder mended since is taken up, and its
// problem no longer said.
const loadKept = () => {
  if (keeping.settled && keeping.problem) {
    keeping.read = null;
    keeping.problem = null;
    keeping.settled = false;
  }
  keeping.read ??= (async () => {
    try {
      keeping.path = await invoke('held_reports_document');
      tell({ type: 'folder-read', reports: await sendsEnded(readKept(await readKeptDocument())) });
    } catch (e) {
      keeping.problem = `a report kept from before is not shown: ${errorText(e)}`;
    }
    keeping.settled = true;
  })();
  return keeping.read;
};
// A report the data folder marks as being sent: while its sender runs (this program, whose page
// takes it up from what the program kept, or another on this folder), it is that sender's and
// not offered here. One whose sender is gone (killed while the service worked on it, or before
// the folder was told how the send ended) is followed by this program where its request is
// still in the service's folder: it waits in `keeping.followed` to be marked as this program's
// and awaited as any send of it. One whose request is not there is offered again as possibly
// sent. Answers the reports to hold; the ended sends wait in `keeping.ended` for the folder to
// be told and the person too.
const sendsEnded = async (reports) => {
  const held = [];
  for (const r of reports) {
    if (!r.sending) {
      held.push(r);
      continue;
    }
    let end = null;
    try {
      end = await invoke('report_send_outcome', r.sending);
    } catch {
      end = null;
    }
    if (end?.event === 'running') continue;
    if (end?.event === 'following') {
      keeping.followed.push({ report: r });
      continue;
    }
    const failed = end?.event === 'error';
    const again = { ...r, sending: null, maybeSent: !failed, error: failed ? (typeof end.value === 'string' ? end.value : 'the vellmar service did not send it') : null };
    keeping.ended.push({ report: r, end, again });
    if (end?.event !== 'done') held.push(again);
  }
  return held;
};
// Two marks of one send.
const sameMark = (a, b) => Boolean(a && b) && a.by === b.by && a.key === b.key;
// The data folder is told how each send whose sender went ended: a sent report goes, another
// is kept unmarked with what became of it; where the folder holds that mark still (another
// program may have settled it first). A send this program follows is marked as its own there
// (where the folder holds the gone sender's mark still: another program on this folder may
// follow it first), and awaited: the page that comes back, or the next start, finds it so.
const settleEnded = async () => {
  for (const f of keeping.followed.filter((x) => !x.told)) {
    f.told = true;
    const r = f.report;
    const me = await sender();
    const mine = { ...r, sending: { by: me, key: r.sending.key } };
    const taken = me === null ? 'vellmar could not name itself' : await changeKept((list) => {
      if (!list.some((x) => x.key === r.key && sameMark(x.sending, r.sending))) throw new Error(ELSEWHERE);
      return list.map((x) => (x.key === r.key ? mine : x));
    }).then(() => null, (e) => errorText(e));
    if (taken === ELSEWHERE) continue;
    // Where the folder could not be written, the send is followed all the same: its mark there
    // stays the gone sender's, whose next start follows it again.
    tell({ type: 'follow', report: taken === null ? mine : r });
    heldChanged();
  }
  for (const e of keeping.ended.filter((x) => !x.told)) {
    e.told = true;
    const { report, end, again } = e;
    const marked = (r) => r.key === report.key && r.sending?.by === report.sending.by && r.sending?.key === report.sending.key;
    await changeKept((list) => (!list.some(marked) ? list
      : end?.event === 'done' ? list.filter((r) => !marked(r)) : list.map((r) => (marked(r) ? again : r)))).catch(() => {});
  }
};
// The program keeps (in its memory, not a file) the reports awaiting their send's end and the
// held ones the data folder did not take, so that a reload or a page whose process died does
// not lose them; they go with the program, whose exit asks first.
const heldWatchers = new Set();
const heldChanged = () => {
  const here = programCopy(life);
  if (here.length) keepDraft('held-reports', heldDocument(here, true).reports);
  else dropDraft('held-reports');
  for (const w of [...heldWatchers]) w();
};
// What the frame's menu asks: how many reports are held (the dialog opens with the first).
export const heldReports = () => ({ count: heldOf(life).length });
export function useHeldReports() {
  const [now, setNow] = useState(heldReports);
  useEffect(() => {
    const watch = () => setNow((old) => (old.count === heldOf(life).length ? old : heldReports()));
    heldWatchers.add(watch);
    watch();
    return () => heldWatchers.delete(watch);
  }, []);
  return now;
}
// Reports the program kept for this page: those the data folder did not take, and the one
// being written when the page went (first). The program's copy of a report is newer than the
// folder's (it holds the words the folder could not take, or that came after): it takes the
// folder's place. Each comes back to the held ones, and the folder is asked to keep it.
// Answers what came back, and the words of a report that could not be kept.
const takeFromProgram = async () => {
  const { drafts } = await keptAtStart();
  const back = { written: null, held: 0, lost: null };
  const take = (list) => {
    try {
      return readHeldReports({ reports: list });
    } catch (e) {
      back.lost = `what vellmar kept of it cannot be used: ${errorText(e)}`;
      return [];
    }
  };
  const fromHeld = Array.isArray(drafts['held-reports']) ? take(drafts['held-reports']) : [];
  const written = drafts.report;
  let came = null;
  if (lostWords(written)) back.lost = lostWords(written);
  else if (written !== undefined) [came = null] = take([written]);
  tell({ type: 'program-kept', held: fromHeld, written: came });
  // Given to the folder first: one that left it meanwhile (sent or thrown away by another
  // program) does not come back.
  for (const r of heldOf(life).filter((h) => h.onlyHere)) await keepInFolder(r);
  // A send its page went during is not offered until the program says how it ended.
  const held = heldOf(life);
  if (came && held.some((h) => h.key === came.key)) back.written = came;
  back.held = fromHeld.filter((r) => r.key !== back.written?.key && held.some((h) => h.key === r.key)).length;
  heldChanged();
  // Let go by the program only once the data folder (or the program's held reports) has it:
  // at no moment is it kept nowhere. A dialog opened meanwhile keeps what it shows itself.
  if (written !== undefined && !life.dialog) dropDraft('report');
  return back;
};
// How a send ended, as the program kept it by the report's key: the answer's last line once
// it has ended, or null where the program knows of no send under that key (it may have
// reached the service). Asked again while the send goes on.
// `waits`: called once, where the send goes on still.
const sendOutcome = async (key, waits = () => {}) => {
  for (let first = true; ; first = false) {
    let end;
    try {
      end = await invoke('agent_cli_outcome', { key });
    } catch {
      return null;
    }
    if (!isPlainObject(end) || typeof end.event !== 'string') return null;
    if (end.event !== 'running') return end;
    if (first) waits();
    await new Promise((r) => { setTimeout(r, 1000); });
  }
};
// The service's folder lets a send's request and answer go once its end is kept: the data folder
// holds its mark no more (told how it ended, or it never held it). Before that, a program killed
// finds the end there at its next start.
const letSendGo = (key) => invoke('report_send_settled', { key }).catch(() => {});
// Whether what the data folder answered to a send's end leaves no mark of it there.
const toldFolder = (why) => why === null || why === GONE || why === ELSEWHERE || why?.left !== undefined;
// A report awaiting its send's end: sent, it is let go and said; refused, it is held with the
// service's words; unknown, it is held as possibly sent. Its page went (`cameBack`), or the
// program that sent it, whose send this one follows.
const settleAwaited = async (report, toast) => {
  // A send this program follows for one that stopped, and that goes on still, is said as it is
  // taken up: not offered meanwhile, it is not lost either.
  const end = await sendOutcome(report.sending.key, () => {
    if (!report.cameBack) toast({ kind: 'info', title: 'a report was being sent when vellmar stopped — its send goes on, and vellmar says how it ends' });
  });
  tell({ type: 'awaited', key: report.key, event: end?.event,
    error: typeof end?.value === 'string' ? end.value : 'the vellmar service did not send it' });
  const who = report.cameBack ? 'the window\'s page' : 'vellmar';
  const again = find(life, report.key);
  if (end?.event === 'done') {
    toast(endedToast({ report, end, again }, who));
    const still = await letGo(report.key);
    if (toldFolder(still) || !report.filed) letSendGo(report.sending.key);
    return;
  }
  const kept = await holdHere(again, report.sending);
  if (toldFolder(kept) || !report.filed) letSendGo(report.sending.key);
  if (kept?.left) {
    toast(leftToast(kept));
    return;
  }
  // A send that never reached the service says so, as its dialog would have.
  const refused = end?.event === 'error' && !notAsked(end) && kept === null && !report.cameBack;
  toast(again.maybeSent || refused ? endedToast({ report, end, again }, who)
    : heldToast('could not send the report', kept, notAsked(end) ? `${again.error} — nothing was asked of the vellmar service` : again.error));
};
// What is said of a send whose sender (the window's page, or another run of vellmar) stopped
// before it ended.
const endedToast = ({ report, end, again }, who = 'vellmar') => {
  if (end?.event === 'done') {
    const said = sentToast(isPlainObject(end.value) ? end.value : {},
      buildPayload(report.category, report.description, report.attachLogs, report.attachments));
    return { ...said, title: `${said.title} — it was being sent when ${who} stopped` };
  }
  if (end?.event === 'error') {
    return { kind: 'error', title: `a report being sent when ${who} stopped was not sent — submit issue opens with it again`, description: again.error };
  }
  return { kind: 'warning', title: `a report was being sent when ${who} stopped — it may have been sent already`,
    description: 'submit issue opens with it; submit sends it again' };
};
// The data folder's reports, then the program's: once per page. `keeping.back` says what came
// back from the program, for the one toast that says so.
let fromProgram = null;
const settleKept = () => {
  fromProgram ??= loadKept().then(settleEnded).then(takeFromProgram).then((back) => {
    keeping.back = back;
    keeping.ready = true;
  }, () => { keeping.ready = true; });
  return fromProgram;
};
// The report being written, as the program keeps it for a page that goes: with its send's mark
// while it is being sent (the page that comes back asks the program how that send ended).
const keptWriting = (report) => heldDocument([report], true).reports[0];
// Just held in this window (the program keeps it until the data folder does): said, and given
// to the folder. `ends`: the mark of this program's send of it, which has ended.
const holdHere = (report, ends = null) => {
  heldChanged();
  return keepInFolder(report, ends);
};

// Why a report is not taken into a data folder that keeps as many as its reader takes: a
// document with one more would not be read back, and every report in it would be hidden.
const FULL = `the data folder keeps at most ${MAX_HELD_REPORTS} reports that were not sent — send or discard one of them, and this one is kept there too`;
// One change of the kept reports, made to what the document holds when it is written. A
// document that could not be read is never written over, nor made one that could not be.
const changeKept = (change) => keptChain(async () => {
  await loadKept();
  if (!keeping.path || keeping.problem) throw new Error(keeping.problem || 'the data folder names no place for it');
  return changeDocument({
    read: readKeptDocument,
    write: (doc, madeFrom) => writeJson(keeping.path, doc, madeFrom),
    change: (doc) => {
      const list = change(readKept(doc));
      if (list.length > MAX_HELD_REPORTS) throw new Error(FULL);
      return heldDocument(list);
    },
  });
});
// Why the data folder's copy of a report is not this program's to change: another program
// marked it as being sent, or it left the folder (sent or thrown away by another program).
const ELSEWHERE = 'another vellmar on this data folder (another login of this account) is sending it now';
const GONE = 'gone';
// A mark of this program's is its own to replace: its page knows of every send of it still
// under way, and never keeps one of those over its mark.
const othersMark = (r, me) => Boolean(r.sending) && r.sending.by !== me;
// Keeps a report in the data folder, in place of its copy there. Never over another program's
// mark, and never back into the folder once it left it (`filed`): this window's copy is then
// let go, and the answer says why ({ left: "sending" or "gone" }). `ends`: the mark of this
// program's send of it, which has ended, and which the copy kept replaces (one whose copy left
// meanwhile is put back: its send ended unsent). Answers null once kept, or why the folder
// could not keep it (it is then this window's only). Let go because another program sends it,
// the answer says too whether what this window held differs from the copy that one sends
// (`changed`: the person's changes made here, which go with this window's copy).
const asWritten = (r) => JSON.stringify([r.category, r.description, r.attachLogs, r.attachments.map((a) => a.id)]);
const keepInFolder = async (report, ends = null) => {
  const me = await sender();
  let changed = false;
  try {
    await changeKept((list) => {
      const there = list.find((r) => r.key === report.key);
      changed = Boolean(there) && asWritten(there) !== asWritten(report);
      if (!there && report.filed && !ends) throw new Error(GONE);
      if (there && othersMark(there, me) && !sameMark(there.sending, ends)) throw new Error(ELSEWHERE);
      return there ? list.map((r) => (r.key === report.key ? report : r)) : [...list, report];
    });
    if (tell({ type: 'folder-kept', key: report.key })) heldChanged();
    return null;
  } catch (e) {
    const why = errorText(e);
    if (why === GONE || why === ELSEWHERE) {
      tell({ type: 'let-go', key: report.key });
      heldChanged();
      return { left: why === GONE ? 'gone' : 'sending', changed, words: report.description };
    }
    if (tell({ type: 'folder-refused', key: report.key })) heldChanged();
    return why;
  }
};
// What is said of a report this window held that is another program's now.
// Changes made here to one another program sends are not in its send, and go: said, with the
// words written here, which the person may still copy from the toast's text.
const leftToast = ({ left, changed, words }) => (left === 'gone'
  ? { kind: 'warning', title: 'the report was not kept — another vellmar on this data folder (another login of this account) sent it or threw it away' }
  : { kind: 'warning', title: 'the report was not kept here — another vellmar on this data folder (another login of this account) is sending it now',
    ...(changed ? { description: `it sends the report as it was before the changes made here, which were not kept — the description written here: ${words}` } : {}) });
// A report being sent lives in the data folder, with the words and files it is sent with and
// marked as being sent (by this program, under the send's key), from the moment it goes until
// its end is known: a program killed or ended meanwhile loses nothing, and the next start
// learns from the service's folder how it ended. Written in one change made to what the folder
// holds then: another program on this data folder (another login of this account) offers the
// reports it keeps too, so only one program marks one. Answers null once marked; "gone" where
// a report the folder held (`filed`) left it (sent or thrown away elsewhere); ELSEWHERE where
// another program marked it; or why the folder could not be looked at or written.
const markInFolder = (report) => changeKept((list) => {
  const there = list.find((x) => x.key === report.key);
  if (!there && report.filed) throw new Error(GONE);
  if (there && othersMark(there, report.sending.by)) throw new Error(ELSEWHERE);
  return there ? list.map((x) => (x.key === report.key ? report : x)) : [...list, report];
}).then(() => null, (e) => errorText(e));
// A report sent here whose send failed while its dialog shows it, and that was not held
// before: it is the dialog's again, as one being written, and leaves the folder.
const unfile = (key, ends) => changeKept((list) => list.filter((r) => !(r.key === key && r.sending?.by === ends.by)))
  .then(() => null, (e) => errorText(e));
// This program, as the folder's marks name a sender; null where it cannot say.
let senderAsked = null;
const sender = () => {
  senderAsked ??= invoke('report_sender').then((by) => (typeof by === 'string' ? by : null), () => { senderAsked = null; return null; });
  return senderAsked;
};
// A held report that was sent or thrown away lets its files go. Never one another program is
// sending. Answers why the data folder still holds a copy of it, or null.
const letGo = async (key) => {
  if (!key) return null;
  tell({ type: 'let-go', key });
  heldChanged();
  const me = await sender();
  return changeKept((list) => {
    if (list.some((r) => r.key === key && othersMark(r, me))) throw new Error(ELSEWHERE);
    return list.filter((r) => r.key !== key);
  }).then(() => null, (e) => errorText(e));
};
// The toast for a report held after its dialog was left.
const heldToast = (title, kept, said) => (kept === null
  ? { kind: 'error', title: `${title} — submit issue opens with it again`, description: said }
  : { kind: 'error', title: `${title} — it is kept only while vellmar runs`,
    description: `${said ? `${said} — ` : ''}submit issue opens with it again; vellmar could not keep it in its data folder: ${kept}` });

// A report whose dialog was left while it was being sent goes on: a report that gets through
// is told as a toast; one that could not be sent is held, files and all, for the dialog's
// next opening (or taken back at once by a dialog opened since and not yet written in), and
// its toast says so.
const sendReport = async ({ toast, leave, setStatus, cameIn }) => {
  if (!tell({ type: 'submit' }) || shownOf(life).stage !== 'sending') return;
  const gen = opening();
  const here = () => gen === opening();
  const { key } = shownOf(life);
  // Each send is asked under a key of its own: the program keeps how it ended under it, and the
  // service's folder names its request by it.
  const sending = { by: await sender(), key: randomUuid() };
  // What is sent, words and files as they are now, with its mark: the program keeps it as
  // being sent first (a page that goes meanwhile asks after it), then the data folder does.
  const written = { ...find(life, key), error: null, maybeSent: false, sending };
  let taken = 'vellmar could not name itself as its sender';
  if (sending.by !== null) {
    keepDraft('report', keptWriting(written));
    taken = await markInFolder(written);
  }
  // One the folder held is this program's to send only once marked there; one of this
  // window's own is sent all the same where the folder cannot take it (the program keeps it,
  // as it keeps what is written), but never one another program marked.
  if (taken !== null && (written.filed || taken === GONE || taken === ELSEWHERE || sending.by === null)) {
    tell({ type: 'take-refused', key, gone: taken === GONE, why: taken, fresh: randomUuid() });
    return;
  }
  const payload = buildPayload(written.category, written.description, written.attachLogs, written.attachments);
  const marked = taken === null;
  tell({ type: 'run', key, ids: [...payload.screenshots, ...payload.videos], sending, filed: marked });
  heldChanged();
  // Sent all the same: until its end is known, what was sent lives only in this program.
  if (!marked) {
    toast({ kind: 'warning', title: 'the report being sent is kept only while vellmar runs',
      description: `vellmar could not keep it in its data folder: ${taken} — should the vellmar service not send it, an exit of vellmar before it has ended throws it away` });
  }
  // The end is kept (the data folder holds the send's mark no more, or never did): the
  // service's folder lets the send go.
  const ended = (why) => {
    if (!marked || toldFolder(why)) letSendGo(sending.key);
  };
  try {
    const completion = await runAgentToEnd(bridge, 'report-issue', {
      payload,
      key: sending.key,
      onEvent: (ev) => { if (ev.event === 'status' && here()) setStatus(ev.value); },
    });
    const done = completion.terminal?.event === 'done' && completion.terminal.value && !Array.isArray(completion.terminal.value)
      ? completion.terminal.value : {};
    toast(sentToast(done, payload));
    letGo(key).then(ended);
    tell({ type: 'sent', key });
    if (here()) leave();
  } catch (e) {
    const shown = isShown(life, key);
    tell({ type: 'send-failed', key, error: errorText(e), unasked: notAsked(e) });
    const report = find(life, key);
    if (shown) {
      // A held report not sent: the folder keeps it again, unmarked, with why. One that was
      // being written is the dialog's again, and the program keeps it as such.
      (report.kept ? keepInFolder(report, sending) : unfile(key, sending)).then(ended);
    } else if (isShown(life, key)) {
      // Taken back at once by a dialog opened since and not yet written in; kept all the
      // same, for a reload or a new start.
      cameIn();
      keepInFolder(report, sending).then(ended);
    } else {
      holdHere(report, sending).then((kept) => {
        ended(kept);
        toast(kept?.left ? leftToast(kept) : heldToast('could not send the report', kept, report.error));
      });
    }
  } finally {
    heldChanged();
    if (here()) setStatus('');
  }
};

// What earlier openings, windows or runs of the program left staged is cleared when the page
// starts and whenever the dialog opens (the desktop keeps the files of every report it is
// still sending, this page's and a window's before a reload). One clearing at a time, and a
// staging waits for the last one asked, so that it never meets a file staged after it.
let cleared = Promise.resolve();
// The reports the program kept for this page are taken first: their files are not leftovers.
const clearLeftovers = () => {
  cleared = cleared.then(() => settleKept()).then(() => invoke('sweep_issue_attachments', { keep: keptIds(life) }).catch(() => {}));
  return cleared;
};

// How a held report shown again came to be held, in the words of its note.
const HELD_WORDS = {
  closed: 'the report you were writing when this dialog was closed',
  draft: 'the report you were writing when another dialog took the window',
  earlier: 'a report you wrote earlier that was not sent',
};

// What the dialog shows while it holds no report.
const NONE = { key: null, stage: 'writing', category: 'bug', description: '', attachLogs: false, attachments: [], error: null,
  maybeSent: false, unasked: false, kept: false };

// `refused`: why a report would be refused now (the data folder cannot take it); a held
// report can still be read and copied, and sent once that passes.
export function IssueReportDialog({ open, onClose: leave, refused = null }) {
  const toast = useToast();
  const [, redraw] = useState(0);
  useEffect(() => {
    const watch = () => redraw((n) => n + 1);
    lifeWatchers.add(watch);
    return () => lifeWatchers.delete(watch);
  }, []);
  const [status, setStatus] = useState('');
  const { notices, setNotices, showPreviews, addFiles, onPaste, remove } = useReportFiles({
    tell, life: () => life, opening, cleared: () => cleared,
  });
  // Why kept reports could not be read.
  const [keptProblem, setKeptProblem] = useState(null);
  // The first focus goes where the person writes.
  const descriptionRef = useRef(null);
  const { dialog } = life;
  const report = shownOf(life) ?? NONE;
  const { category, description, attachLogs, attachments } = report;
  const sending = report.stage === 'sending';
  const staging = dialog?.staging ?? false;
  const error = report.error !== null || report.maybeSent ? { text: report.error, unasked: report.unasked, maybe: report.maybeSent } : null;
  const onClose = () => {
    tell({ type: 'cancel' });
    leave();
  };
  // Escape leaves what was written kept for the next opening, as another dialog taking the
  // window does (and said so): only cancel throws a fresh report away.
  const onKeep = () => {
    tell({ type: 'escape' });
    leave();
  };
  // A held report came into the dialog: the program keeps it as the one written, and its
  // screenshots are shown.
  const cameIn = () => {
    const r = shownOf(life);
    keepDraft('report', keptWriting(r));
    heldChanged();
    showPreviews(r.attachments);
  };

  useEffect(() => {
    settleKept().then(() => {
      const back = keeping.back;
      if (!back || keeping.backSaid) return;
      keeping.backSaid = true;
      if (back.written || back.held) {
        toast({ kind: 'info', title: `${back.written ? 'the report you were writing is back' : 'a report you wrote that was not sent is back'} — submit issue opens with it again` });
      }
      if (back.lost) toast({ kind: 'warning', title: 'the report you were writing could not be kept', description: back.lost });
      for (const e of keeping.ended.filter((x) => !x.said)) {
        e.said = true;
        toast(endedToast(e));
      }
      for (const r of awaitingOf(life)) settleAwaited(r, toast);
    });
    clearLeftovers();
  }, []);
  // While it is written (and sent), the report is kept by the program too: a page that goes
  // brings it back.
  useEffect(() => {
    if (!open || !dialog) return;
    if (description.trim() === '' && attachments.length === 0) {
      dropDraft('report');
      return;
    }
    keepDraft('report', keptWriting({
      key: dialog.key, category, description, attachLogs, attachments, error: error?.text ?? null, maybeSent: error?.maybe,
      sending: sending ? report.sending : null, filed: report.filed,
    }));
  }, [open, category, description, attachLogs, attachments, report.error, report.unasked, report.maybeSent, dialog?.told, sending, report.sending, report.filed]);
  useEffect(() => {
    if (open) {
      // Asked first: a clearing keeps what the dialog shows once it runs.
      clearLeftovers();
      setKeptProblem(keeping.problem);
      const gen = opening();
      // Where kept reports are still being read (or the folder refused its reports before, and
      // is asked again), the first one fills the dialog when they come, unless the person has
      // begun a report meanwhile.
      const later = () => {
        if (gen !== opening()) return;
        setKeptProblem(keeping.problem);
        if (tell({ type: 'take-held' })) cameIn();
      };
      tell({ type: 'open', key: randomUuid(), take: keeping.ready });
      if (shownOf(life).kept) cameIn();
      if (keeping.ready && keeping.problem) loadKept().then(later);
      else if (!keeping.ready) settleKept().then(later);
      setStatus('');
      setNotices([]);
      return undefined;
    }
    return () => {};
  }, [open]);
  // A failure to send is read beside what was written: the description is brought into the
  // body's view (the title and the failure, above and below the body, stay in sight).
  useEffect(() => {
    const field = descriptionRef.current;
    const body = field?.closest('.dialog-body');
    if (!open || !error || !body) return;
    const b = body.getBoundingClientRect();
    const f = field.getBoundingClientRect();
    if (f.top < b.top) body.scrollTop -= b.top - f.top + 8;
    else if (f.bottom > b.bottom) body.scrollTop += Math.min(f.bottom - b.bottom + 8, f.top - b.top - 8);
  }, [dialog?.told, open]);
  // Closing (or going away) gives up whatever is still staged for this opening, but for a
  // report being sent: its run keeps the files until it ends.
  useEffect(() => {
    if (!open) return undefined;
    return () => {
      const left = shownOf(life);
      if (!left) return;
      const how = life.dialog.ending;
      const road = leaving(life);
      tell({ type: 'closed', fresh: randomUuid() });
      dropDraft('report');
      if (road === 'discard') {
        // Thrown away by the person: a fresh report's cancel, or a held one's "discard report".
        // Its files go too, but for those of a report another program is sending now.
        const files = left.attachments.map((a) => a.id);
        if (!left.kept) discard(files);
        letGo(left.kept ? left.key : null).then((still) => {
          if (left.kept && still !== ELSEWHERE) discard(files);
          if (still !== null && how === 'discarded') {
            toast({ kind: 'warning', title: 'the report was discarded here, but the data folder still keeps a copy — it may come back after a reload',
              description: still });
          }
        });
      } else if (road === 'hold') {
        // A held report is let go only by sending or discarding it; and another dialog that
        // took the window from a report being written keeps it too. Said.
        const what = left.kept ? 'the report' : 'the report you were writing';
        holdHere(heldOf(life)[0]).then((kept) => toast(kept?.left ? leftToast(kept) : kept === null
          ? { kind: 'info', title: `${what} was kept — submit issue opens with it again` }
          : { kind: 'warning', title: `${what} is kept only while vellmar runs`,
            description: `vellmar could not keep it in its data folder: ${kept}` }));
      }
    };
  }, [open]);

  const submit = () => sendReport({ toast, leave, setStatus, cameIn });

  const busy = sending || staging;
  const discarding = dialog?.discarding ?? false;
  const from = dialog?.from ?? null;
  const [copied, setCopied] = useState(false);
  useEffect(() => setCopied(false), [open, description, category]);
  const copy = () => {
    const label = CATEGORIES.find((c) => c.value === category)?.label || category;
    copyText(`${label}\n\n${description}`).then((ok) => {
      if (ok) setCopied(true);
      else toast({ kind: 'error', title: 'could not copy the report', description: 'the clipboard did not take it — select the description and copy it by hand' });
    });
  };
  // While it is sent, the report is the send's: leaving the dialog costs nothing then.
  const unsent = !sending && (description.trim() !== '' || attachments.length > 0 || staging);
  // A held report (one that came back, or was kept) is let go only by sending or discarding it.
  const isHeld = open && report.kept;
  const discardWords = () => {
    const files = attachments.length ? ` and its ${attachments.length === 1 ? 'attachment' : `${attachments.length} attachments`}` : '';
    const words = description.trim();
    const shown = words.length > 60 ? `${words.slice(0, 60)}…` : words;
    return `this throws away the report${shown ? ` "${shown}"` : ''}${files} — it is not sent, and it does not come back.`;
  };
  const discardReport = () => {
    tell({ type: 'discard' });
    leave();
  };
  let keepWords = null;
  if (isHeld && !sending) keepWords = 'a click beside this dialog keeps this report, as cancel does — discard report throws it away';
  else if (unsent) keepWords = 'a click beside this dialog keeps what you wrote — cancel throws it away';
  return (
    <Dialog open={open} onClose={onClose} testId="report-issue-dialog" width={28} initialFocus={descriptionRef}
      title="submit issue" description="help us improve vellmar. system info and the last lines of the service log always go with it."
      onPaste={onPaste} keep={keepWords} onKeep={onKeep}
      footer={(
        <>
          {error && (
            // In the footer, above its buttons: in sight however the form is scrolled.
            <Callout testId="report-error" tone="danger" class="dialog-footer-note failure-box">
              <div>{error.maybe ? 'this report may have been sent already — how its send ended is not known; submit sends it again'
                : 'could not send the report'}</div>
              {error.unasked ? <div class="mono text-xs muted-fg">{error.text ? `${error.text} — nothing was asked of the vellmar service` : 'nothing was asked of the vellmar service'}</div>
                : error.text && <div class="mono text-xs muted-fg">{error.text}</div>}
            </Callout>
          )}
          {discarding && (
            <Callout testId="report-discard" tone="danger" class="dialog-footer-note">
              <div>{discardWords()}</div>
            </Callout>
          )}
          {sending && <span class="report-status" aria-live="polite" title={status} data-testid="report-status">{status}</span>}
          {refused && !sending && (
            <Button variant="outline" data-testid="report-copy" disabled={description.trim() === ''} onClick={copy}>
              {copied ? 'copied' : 'copy'}
            </Button>
          )}
          {isHeld && !sending && (discarding ? (
            <>
              <Button variant="outline" data-testid="report-discard-keep" onClick={() => tell({ type: 'keep-it' })}>keep it</Button>
              <Button variant="destructive" data-testid="report-discard-confirm" onClick={discardReport}>discard report</Button>
            </>
          ) : (
            <Button variant="outline" data-testid="report-discard-button" disabled={staging} onClick={() => tell({ type: 'ask-discard' })}>discard report</Button>
          ))}
          {!discarding && <Button variant="outline" disabled={sending} onClick={onClose}>cancel</Button>}
          {!discarding && <Button disabled={busy || description.trim() === '' || (Boolean(refused) && !sending)} onClick={submit}>
            {sending ? <><Spinner size={14} data-testid="report-spinner" />sending…</> : 'submit'}
          </Button>}
        </>
      )}>
      <div class="form-stack">
        {refused && !sending && (
          <Callout testId="report-refused" class="failure-box">
            <div>{refused}</div>
            <div>it can be read and copied now — submit sends it once that is mended.</div>
          </Callout>
        )}
        {from === 'back' && (
          <p class="notice" data-testid="report-back">
            your unsaved changes are back — this is the report you were writing when the window's page stopped. submit sends it, discard report throws it away.
          </p>
        )}
        {HELD_WORDS[from] && (
          <p class="notice" data-testid="report-held">
            your unsaved changes are back — this is {HELD_WORDS[from]}. submit sends it, discard report throws it away.
          </p>
        )}
        {keptProblem && <Callout testId="report-kept-problem" tone="danger">{keptProblem}</Callout>}
        <label class="field-label" for="feedback-category">category</label>
        <select id="feedback-category" class="select" data-testid="report-category" value={category} disabled={sending}
          onChange={(e) => tell({ type: 'edit', change: { category: e.currentTarget.value } })}>
          {CATEGORIES.map((c) => <option key={c.value} value={c.value}>{c.label}</option>)}
        </select>
        <label class="field-label" for="feedback-description">description</label>
        <textarea ref={descriptionRef} id="feedback-description" class="textarea" data-testid="report-description" rows={6} maxLength={MAX_DESCRIPTION}
          placeholder="what happened, and what did you expect instead?" value={description} disabled={sending}
          onInput={(e) => {
            const v = e.currentTarget.value.slice(0, MAX_DESCRIPTION);
            if (v !== e.currentTarget.value) e.currentTarget.value = v;
            tell({ type: 'edit', change: { description: v } });
          }} />
        <div class="remaining" data-testid="report-remaining">{MAX_DESCRIPTION - description.length} characters left</div>
        <AttachmentList attachments={attachments} staging={staging} busy={busy || Boolean(refused)} notices={notices} onAdd={addFiles} onRemove={remove} />
        <div class="checkbox-row">
          <input type="checkbox" id="feedback-attach-logs" data-testid="report-attach-logs" checked={attachLogs} disabled={sending}
            aria-describedby="feedback-attach-logs-help" onChange={(e) => tell({ type: 'edit', change: { attachLogs: e.currentTarget.checked } })} />
          <label for="feedback-attach-logs">attach logs</label>
        </div>
        <p id="feedback-attach-logs-help" class="note">
          includes this machine's vellmar logs, vellmar kavro's log, crash reports where the system keeps them, and a file list.
          they can contain hostnames, user names, file paths and process names. kept 30 days. only vellmar support reads them.
        </p>
      </div>
    </Dialog>
  );
}
