// What the bar says as the window's page comes back after it stopped: the drafts kept for it,
// and those that were not.
import { useEffect } from '../../bridge/effect.js';
import { dropDraft, keptAtStart, lostWords } from '../../lib/drafts.js';
import { joinAnd } from '../../lib/util.js';
import { takeKeptSchedules } from '../scheduleEditor.jsx';
import { DRAFT_WORDS } from './draftWords.js';

export function usePageReturnWords({ alive, toast, setSelected, addQueue }) {
  // A page that comes back (its process killed, "reload window") takes what the program kept
  // of what the person was writing, and says so; what could not be kept is said too. The
  // report's dialog takes its own.
  useEffect(() => {
    keptAtStart().then(({ drafts, problem }) => {
      if (!alive.current) return;
      if (problem) toast({ kind: 'warning', title: 'what you were writing before this page came back could not be read', description: problem });
      for (const name of ['schedule', 'add']) {
        const lost = lostWords(drafts[name]);
        if (!lost) continue;
        dropDraft(name);
        toast({ kind: 'warning', title: `${DRAFT_WORDS[name][0]} could not be kept`, description: lost });
      }
      const schedules = lostWords(drafts.schedule) ? [] : takeKeptSchedules(drafts.schedule);
      if (schedules.length) {
        setSelected(schedules[0].id);
        const names = schedules.map((e) => e.name).filter(Boolean);
        toast({ kind: 'info', title: `your unsaved schedule changes${names.length ? ` for ${joinAnd(names)}` : ''} are back — edit schedule opens with them` });
      }
      if (lostWords(drafts.add)) return;
      addQueue.restore(drafts.add).then((cards) => {
        if (!cards || !alive.current) return;
        // An add whose write landed before the page went is done: said as added.
        for (const name of cards.added) {
          toast({ kind: 'success', title: `${name} was added`, description: 'its launch mode is off — nothing will start it until you change that' });
        }
        if (cards.count) toast({ kind: 'info', title: cards.edited ? 'your unsaved changes are back — the process you were adding is shown again' : 'the files waiting to be added are back' });
      });
    });
  }, []);
}
