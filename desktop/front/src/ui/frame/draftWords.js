// What the window says of what the person was writing that the program keeps, or could not
// keep: the words that name each draft, the notice as one is refused, and the questions a
// reload or an exit asks first while it would throw one away.
import { useState } from 'preact/hooks';
import { useEffect } from '../../bridge/effect.js';
import { invoke } from '../../bridge/shell.js';
import { useShellEvent } from '../../bridge/hooks.js';
import { lostWords, onRefused, onlyHere } from '../../lib/drafts.js';
import { errorText, isPlainObject, joinAnd } from '../../lib/util.js';

// What each draft the program keeps holds, in the words a question about losing it uses, and
// whether those words are plural.
export const DRAFT_WORDS = {
  schedule: ['your unsaved schedule changes', true],
  add: ['the files waiting to be added and your changes to them', true],
  report: ['the report you were writing', false],
  'held-reports': ['a report you wrote that was not sent', false],
};
// The reports the program keeps that are being sent, by where they live: `filed` ones are in
// the data folder with their send's mark (an exit loses nothing: the next start follows the
// send), the others only in the program. The drafts left once they are counted.
const sendsIn = (kept) => {
  const out = { filed: 0, here: 0, rest: { ...kept } };
  const seen = new Set();
  const count = (r) => {
    if (seen.has(r.key)) return;
    seen.add(r.key);
    if (r.filed === true) out.filed += 1;
    else out.here += 1;
  };
  if (isPlainObject(kept.report) && isPlainObject(kept.report.sending)) {
    count(kept.report);
    delete out.rest.report;
  }
  if (Array.isArray(kept['held-reports'])) {
    const sending = kept['held-reports'].filter((r) => isPlainObject(r?.sending));
    sending.forEach(count);
    if (sending.length === kept['held-reports'].length) delete out.rest['held-reports'];
  }
  return out;
};
const draftWords = (names) => {
  const words = names.map((n) => DRAFT_WORDS[n] || [`your unsaved ${n}`, true]);
  const texts = [...new Set(words.map(([w]) => w))];
  return { text: joinAnd(texts), many: texts.length > 1 || words.some(([, plural]) => plural), none: texts.length === 0 };
};

export function useDraftQuestions({ toast, setConfirm }) {
  // The exit question while it stands: what an exit would throw away, in words.
  const [exitAsked, setExitAsked] = useState(null);
  // "reload window" asks first while something the person wrote lives only in this window (the
  // program could not keep it); what the program keeps comes back after it.
  const reloadWindow = () => {
    const here = onlyHere();
    const what = draftWords(Object.keys(here));
    if (what.none) {
      window.location.reload();
      return;
    }
    const them = what.many ? 'them' : 'it';
    setConfirm({
      title: 'reload the window?',
      description: `${what.text} ${what.many ? 'are' : 'is'} kept only in this window — vellmar could not keep ${them} anywhere else (${Object.values(here)[0]}), and a reload throws ${them} away.`,
      confirmLabel: 'reload anyway', destructive: true, onConfirm: () => window.location.reload(),
    });
  };
  // An exit chosen while the program keeps what the person wrote asks here first, over
  // whatever dialog is open: only its answer lets the exit go on. An exit chosen again while it
  // stands finds it standing.
  const exitApp = (confirmed) => invoke('exit_app', { confirmed }).catch((e) => toast({ kind: 'error', title: 'could not exit vellmar', description: errorText(e) }));
  // A draft the program could not keep lives in this window alone: the exit would throw it away
  // as well, and the question names it.
  useShellEvent('vellmar://exit-asked', () => {
    invoke('kept_drafts').then((kept) => {
      const sends = sendsIn(kept && typeof kept === 'object' ? kept : {});
      const all = sends.rest;
      const here = { ...Object.fromEntries(Object.keys(all).filter((n) => lostWords(all[n])).map((n) => [n, lostWords(all[n])])), ...onlyHere() };
      const held = draftWords(Object.keys(all).filter((n) => !(n in here)));
      const only = draftWords(Object.keys(here));
      const parts = [];
      if (!held.none) parts.push(`${held.text} ${held.many ? 'are' : 'is'} kept only while vellmar runs`);
      if (!only.none) {
        parts.push(`${only.text} ${only.many ? 'are' : 'is'} kept only in this window — vellmar could not keep ${only.many ? 'them' : 'it'} (${Object.values(here)[0]})`);
      }
      const said = [];
      if (parts.length) said.push(`${parts.join(', and ')} — exiting throws ${held.many || only.many || parts.length > 1 ? 'them' : 'it'} away.`);
      // A report being sent: the service goes on sending it whatever the exit does.
      if (sends.here) {
        said.push(`${sends.here === 1 ? 'a report being sent is' : `${sends.here} reports being sent are`} kept only while vellmar runs — `
          + `vellmar could not keep ${sends.here === 1 ? 'it' : 'them'} in its data folder: should the vellmar service not send ${sends.here === 1 ? 'it' : 'them'}, exiting throws ${sends.here === 1 ? 'it' : 'them'} away.`);
      }
      if (sends.filed) {
        said.push(`${sends.filed === 1 ? 'a report being sent stays' : `${sends.filed} reports being sent stay`} in vellmar's data folder — `
          + `the vellmar service goes on sending ${sends.filed === 1 ? 'it' : 'them'}, and vellmar says how ${sends.filed === 1 ? 'it' : 'each'} ended when it next starts.`);
      }
      if (!said.length) return exitApp(true);
      setExitAsked(said.join(' '));
      return undefined;
    }, () => exitApp(true));
  });
  const answerExit = (go) => {
    setExitAsked(null);
    exitApp(go);
  };
  // A draft the program refuses to keep is said as it is refused: it lives in this window only.
  useEffect(() => onRefused((name, problem) => {
    const [text, many] = DRAFT_WORDS[name] || [`your unsaved ${name}`, true];
    toast({ kind: 'warning', title: `${text} could not be kept`,
      description: `${problem} — ${many ? 'they are' : 'it is'} kept only in this window, and a reload or a stop of its page throws ${many ? 'them' : 'it'} away.` });
  }), []);
  return { reloadWindow, exitAsked, answerExit };
}
