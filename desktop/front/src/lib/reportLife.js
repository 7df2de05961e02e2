// A report's life, in one place: what each report of this page is at each moment, and what
// moves it. Pure: the dialog and the page's keeping of reports (ui/report.jsx, the files in
// ui/reportFiles.jsx) do the asking, the sending and the writing, and tell `lifeOf` what came
// of it.
//
// A report is one record, { key, stage, category, description, attachLogs, attachments, error,
// maybeSent, … }, at one of these stages:
//   "writing"  the dialog shows it and the person writes it. One that could not be sent says
//              why in `error` (`unasked`: nothing was asked of the service); `maybeSent`: its
//              page went while it was being sent, and how that send ended is not known.
//   "sending"  its send is under way, shown or not: nothing sends it again meanwhile.
//   "held"     not sent, kept for the dialog's next opening, oldest first.
//   "awaiting" its page went while it was being sent, or the program that sent it stopped and
//              this one follows the send: not offered until the program says how that send
//              ended (sent, refused, or not known: held as maybe sent).
//   "sent"     sent while its dialog shows it, until the dialog closes.
// A report sent or thrown away leaves the list.
// Its other facts: `kept` (it was held: only sending it or "discard report" lets it go),
// `onlyHere` (the data folder did not take it: the program keeps it, while it runs),
// `cameBack` (the program kept it for a page that went), `left` (how this page's dialog let it
// go to be held: "closed" by the person, "displaced" by another dialog; none for one read from
// the data folder, which does not say), `flying` (the staged files its run was given: the
// service's until the run ends), `sending` (while its send goes on: { by, key }, the program
// that sends it and the key the send is asked under, as the data folder marks it), `filed`
// (the data folder held it, as this page last saw it: one no longer there has left it, sent or
// thrown away by another program, and is not put back).
//
// The state: { reports, dialog, opening }. `dialog`: the open dialog, { key (of the report it
// shows), ending (how it was left: "closed" by cancel or a press that costs nothing, "kept" by
// Escape or the close button, "sent", "discarded"), from (a report written before, come back:
// "back" after its page went, "closed" after the person closed its dialog, "draft" after another
// dialog took the window, "earlier" from the data folder),
// discarding ("discard report" asks once more), staging, told (failures said, each one a new
// one to show) }, or null. `opening` counts the openings closed: what an opening began and
// ends after it was closed belongs to it no more.

export const initialLife = () => ({ reports: [], dialog: null, opening: 0 });

const blank = (r) => r.description.trim() === '' && r.attachments.length === 0;
const record = (r, stage, facts = {}) => ({
  key: r.key, stage, category: r.category, description: r.description, attachLogs: r.attachLogs,
  attachments: r.attachments, error: r.error ?? null, maybeSent: r.maybeSent === true, unasked: false,
  kept: r.kept === true, onlyHere: r.onlyHere === true, cameBack: r.cameBack === true, flying: null, sending: r.sending ?? null,
  filed: r.filed === true, ...facts,
});
const fresh = (key) => record({ key, category: 'bug', description: '', attachLogs: false, attachments: [] }, 'writing');

// What the state holds, read.
export const heldOf = (life) => life.reports.filter((r) => r.stage === 'held');
export const awaitingOf = (life) => life.reports.filter((r) => r.stage === 'awaiting');
export const find = (life, key) => life.reports.find((r) => r.key === key) ?? null;
export const shownOf = (life) => (life.dialog ? find(life, life.dialog.key) : null);
export const isShown = (life, key) => life.dialog !== null && life.dialog.key === key;
// The open dialog shows a fresh report nobody has begun: a report that comes back may take it.
export const idle = (life) => {
  const r = shownOf(life);
  return r !== null && r.stage === 'writing' && !life.dialog.staging && blank(r) && !r.kept;
};
// What the dialog's closing does to its report: "send" (its send, under way or done, decides),
// "discard" (thrown away: a fresh report's cancel, "discard report", or nothing written) or
// "hold" (kept with its newest words: a held report left any other way, or Escape).
export const leaving = (life) => {
  const r = shownOf(life);
  const how = life.dialog.ending;
  if (r.stage === 'sending' || r.stage === 'sent') return 'send';
  if (how === 'discarded' || (how === 'closed' && !r.kept) || blank(r)) return 'discard';
  return 'hold';
};
// The reports the program keeps for this page: those being sent (a page that comes back awaits
// their end) and those awaiting it, and the held ones the data folder did not take.
export const programCopy = (life) => {
  const awaiting = life.reports.filter((r) => r.stage === 'awaiting' || (r.stage === 'sending' && r.sending));
  return [...awaiting, ...heldOf(life).filter((r) => r.onlyHere && !awaiting.some((a) => a.key === r.key))];
};
// The staged files still wanted: those of reports being sent, of held reports and of the open dialog.
export const keptIds = (life) => [...new Set([
  ...life.reports.flatMap((r) => (r.stage === 'sending' && r.flying ? r.flying : [])),
  ...heldOf(life).flatMap((r) => r.attachments.map((a) => a.id)),
  ...(shownOf(life)?.attachments ?? []).map((a) => a.id),
])];

const put = (life, key, change) => ({ ...life, reports: life.reports.map((r) => (r.key === key ? { ...r, ...change } : r)) });
const drop = (life, key) => ({ ...life, reports: life.reports.filter((r) => r.key !== key) });
const dialogSays = (life, change) => ({ ...life, dialog: { ...life.dialog, ...change } });
// Every failure said is a new one, read beside what was written.
const told = (life) => dialogSays(life, { told: life.dialog.told + 1 });
// The reports but the held ones, then the held ones in their order.
const withHeld = (life, held) => ({ ...life, reports: [...life.reports.filter((r) => r.stage !== 'held'), ...held] });
// A report that comes into the dialog: the fresh one shown until then goes.
const show = (life, r) => {
  const was = shownOf(life);
  const out = was && was.key !== r.key ? drop(life, was.key) : life;
  const shown = { ...r, stage: 'writing', kept: true, unasked: false, error: r.error || null };
  const reports = out.reports.some((x) => x.key === r.key) ? out.reports.map((x) => (x.key === r.key ? shown : x)) : [...out.reports, shown];
  // One that failed, or may have been sent, says so; any other says it is back.
  const failed = Boolean(r.error) || r.maybeSent;
  const from = r.cameBack ? 'back' : r.left === 'closed' ? 'closed' : r.left === 'displaced' ? 'draft' : 'earlier';
  const next = { ...out, reports, dialog: { ...out.dialog, key: r.key, discarding: false, from: failed ? null : from } };
  return failed ? told(next) : next;
};
const edit = (life, change) => put(life, life.dialog.key, change);

// What the open dialog is told, which is nothing while none is open.
const TO_DIALOG = new Set(['take-held', 'edit', 'staging', 'staged', 'unstaged', 'previewed', 'cancel', 'escape', 'ask-discard',
  'keep-it', 'discard', 'submit', 'closed']);

export function lifeOf(life, event) {
  const shown = shownOf(life);
  if (TO_DIALOG.has(event.type) && shown === null) return life;
  switch (event.type) {
    // The data folder's reports: those this page does not know already are held.
    case 'folder-read': {
      const held = heldOf(life);
      for (const r of event.reports) if (!life.reports.some((h) => h.key === r.key) && !held.some((h) => h.key === r.key)) held.push(record(r, 'held', { filed: true }));
      return held.length === heldOf(life).length ? life : withHeld(life, held);
    }
    // The program's copies, newer than the folder's: each takes its place (or, the report being
    // written when the page went, the first place). A send its page went during (it carries its
    // send's mark) awaits its end; one that may have been sent before is held as such.
    case 'program-kept': {
      const held = heldOf(life);
      const takeIn = (r, first) => {
        const at = held.findIndex((h) => h.key === r.key);
        const filed = r.filed === true || (at >= 0 && held[at].filed);
        if (at >= 0) held.splice(at, 1);
        const back = record(r, 'held', { cameBack: true, onlyHere: true, filed });
        if (first || at === 0) held.unshift(back);
        else if (at > 0) held.splice(at, 0, back);
        else held.push(back);
      };
      for (const r of event.held) takeIn(r, false);
      if (event.written) takeIn(event.written, true);
      const out = withHeld(life, held.filter((r) => !r.sending));
      const awaiting = held.filter((r) => r.sending && !out.reports.some((x) => x.key === r.key));
      return { ...out, reports: [...out.reports, ...awaiting.map((r) => ({ ...r, stage: 'awaiting' }))] };
    }
    // A send of a program that stopped, which this one follows: awaited as one whose page went,
    // as the data folder holds it.
    case 'follow':
      return life.reports.some((r) => r.key === event.report.key) ? life
        : { ...life, reports: [...life.reports, record(event.report, 'awaiting', { filed: true })] };
    case 'folder-kept':
      return life.reports.some((r) => r.key === event.key && (r.onlyHere || !r.filed)) ? put(life, event.key, { onlyHere: false, filed: true }) : life;
    case 'folder-refused':
      return life.reports.some((r) => r.key === event.key && r.stage === 'held' && !r.onlyHere)
        ? { ...life, reports: life.reports.map((r) => (r.key === event.key && r.stage === 'held' ? { ...r, onlyHere: true } : r)) } : life;
    // Sent or thrown away: a held report goes, and nobody keeps it any more.
    case 'let-go':
      return {
        ...life,
        reports: life.reports.filter((r) => !(r.key === event.key && r.stage === 'held'))
          .map((r) => (r.key === event.key && r.onlyHere ? { ...r, onlyHere: false } : r)),
      };
    // The program's answer to a send whose page went: sent, it goes; refused, it is held with
    // the service's words; not known, it is held as maybe sent.
    case 'awaited': {
      const r = life.reports.find((x) => x.key === event.key && x.stage === 'awaiting');
      if (!r) return life;
      const out = drop(life, r.key);
      if (event.event === 'done') return out;
      const again = { ...r, maybeSent: event.event !== 'error', error: event.event === 'error' ? event.error : null, sending: null };
      return withHeld(out, [...heldOf(out), { ...again, stage: 'held', onlyHere: true }]);
    }
    // The dialog opens with the first held report, where the held ones are known, or a fresh one.
    case 'open': {
      const first = event.take ? heldOf(life)[0] : undefined;
      const out = { ...life, dialog: { key: event.key, ending: null, from: null, discarding: false, staging: false, told: 0 } };
      return first ? show(out, first) : { ...out, reports: [...out.reports, fresh(event.key)] };
    }
    // The held reports came after the dialog opened: the first takes a dialog nobody wrote in.
    case 'take-held': {
      const first = heldOf(life)[0];
      return idle(life) && first ? show(life, first) : life;
    }
    case 'edit':
      return edit(life, event.change);
    case 'staging':
      return dialogSays(life, { staging: event.on });
    case 'staged':
      return edit(life, { attachments: [...shown.attachments, event.file] });
    case 'unstaged':
      return edit(life, { attachments: shown.attachments.filter((a) => a.id !== event.id) });
    case 'previewed':
      return edit(life, { attachments: shown.attachments.map((a) => (a.id === event.id ? { ...a, preview: event.preview } : a)) });
    case 'cancel':
      return dialogSays(life, { ending: 'closed' });
    case 'escape':
      return dialogSays(life, { ending: 'kept' });
    case 'ask-discard':
      return dialogSays(life, { discarding: true });
    case 'keep-it':
      return dialogSays(life, { discarding: false });
    case 'discard':
      return dialogSays(life, { ending: 'discarded' });
    // A press of submit: a report is sent once at a time, and only with words.
    case 'submit': {
      if (shown.stage !== 'writing') return life;
      if (shown.description.trim() === '') {
        return told(edit(life, { error: 'please describe the issue before submitting.', unasked: false, maybeSent: false }));
      }
      return edit(life, { stage: 'sending', error: null, unasked: false, maybeSent: false });
    }
    // A held report the data folder would not give up (`gone`: another program sent it or threw
    // it away): not sent. Gone, its words stay as a report of this window's own, a new one.
    case 'take-refused': {
      if (!isShown(life, event.key)) return drop(life, event.key);
      const error = event.gone
        ? 'another vellmar on this data folder (another login of this account) sent this report or threw it away, so it was not sent from here (submit sends it as a new report)'
        : `it could not be marked as being sent from here in the data folder, where another vellmar may send it too: ${event.why}`;
      const out = told(edit(life, { stage: 'writing', error, unasked: true, maybeSent: false }));
      if (!event.gone) return out;
      return { ...put(out, event.key, { key: event.fresh, kept: false, filed: false }), dialog: { ...out.dialog, key: event.fresh, from: null } };
    }
    // The send goes: `filed` where the data folder holds the report with the send's mark.
    case 'run':
      return put(life, event.key, { flying: event.ids, sending: event.sending, ...(event.filed ? { filed: true } : {}) });
    case 'sent':
      if (!isShown(life, event.key)) return drop(life, event.key);
      return dialogSays(put(life, event.key, { stage: 'sent', attachments: [], flying: null }), { ending: 'sent' });
    // A send that failed: its dialog says why; one left meanwhile is held (or taken at once
    // by a dialog opened since that nobody wrote in).
    case 'send-failed': {
      const r = find(life, event.key);
      if (!r) return life;
      // One not held before leaves the folder with its mark (or is kept there anew).
      const failed = { ...r, stage: 'writing', error: event.error, unasked: event.unasked, maybeSent: false, flying: null, sending: null,
        filed: r.kept && r.filed };
      if (isShown(life, event.key)) return told(put(life, event.key, failed));
      if (idle(life)) return show(life, failed);
      return withHeld(drop(life, r.key), [...heldOf(life), { ...failed, stage: 'held', unasked: false, kept: true, onlyHere: true }]);
    }
    // The dialog closes: see `leaving`. A report held goes first, with its newest words.
    case 'closed': {
      const out = { ...life, dialog: null, opening: life.opening + 1 };
      switch (leaving(life)) {
        case 'send':
          return shown.stage === 'sent' ? drop(out, shown.key) : out;
        case 'discard':
          return drop(out, shown.key);
        default: {
          const held = record({ ...shown, key: shown.kept ? shown.key : event.fresh, cameBack: false, filed: shown.kept && shown.filed }, 'held',
            { kept: true, onlyHere: true, left: life.dialog.ending === null ? 'displaced' : 'closed' });
          return withHeld(drop(out, shown.key), [held, ...heldOf(out)]);
        }
      }
    }
    default:
      throw new Error(`no such event: ${event.type}`);
  }
}
