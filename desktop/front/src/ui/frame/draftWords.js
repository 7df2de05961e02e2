// What the window says of what the person was writing that the program keeps, or could not
// keep: the words that name each draft, the notice as one is refused, and the questions a
// reload or an exit asks first while it would throw one away.
import { useState } from 'preact/hooks';
import { useEffect } from '../../bridge/effect.js';
import { invoke } from '../../bridge/shell.js';
import { useShellEvent } from '../../bridge/hooks.js';
import { lostWords, onRefused, onlyHere } from '../../lib/drafts.js';
import { errorText, joinAnd } from '../../lib/util.js';

// What each draft the program keeps holds, in the words a question about losing it uses, and
// whether those words are plural.
export const DRAFT_WORDS = {
  schedule: ['your unsaved schedule changes', true],
  add: ['the files waiting to be added and your changes to them', true],
  report: ['the report you were writing', false],
  'held-reports': ['a report you wrote that was not sent', false],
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
      const all = kept && typeof kept === 'object' ? kept : {};
      const here = { ...Object.fromEntries(Object.keys(all).filter((n) => lostWords(all[n])).map((n) => [n, lostWords(all[n])])), ...onlyHere() };
      const held = draftWords(Object.keys(all).filter((n) => !(n in here)));
      const only = draftWords(Object.keys(here));
      const parts = [];
      if (!held.none) parts.push(`${held.text} ${held.many ? 'are' : 'is'} kept only while vellmar runs`);
      if (!only.none) {
        parts.push(`${only.text} ${only.many ? 'are' : 'is'} kept only in this window — vellmar could not keep ${only.many ? 'them' : 'it'} (${Object.values(here)[0]})`);
      }
      if (!parts.length) return exitApp(true);
      const many = held.many || only.many || parts.length > 1;
      setExitAsked(`${parts.join(', and ')} — exiting throws ${many ? 'them' : 'it'} away.`);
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
