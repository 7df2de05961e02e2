// The page actions on processes: every configuration change goes through the configuration's
// update chain, every state change through the states' chain; failures become toasts.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke } from '../bridge/shell.js';
import { pageLog, useLatest } from '../bridge/hooks.js';
import { platformTexts } from '../lib/platform.js';
import * as p from '../lib/processes.js';
import { errorText, randomUuid } from '../lib/util.js';
import { holders } from './windowHeld.js';

// Whether the row stands in sight in the list's scrolled rows: a row scrolled away is no place
// for the keyboard to land (its tip would float over nothing).
const rowInSight = (row) => {
  const r = row.getBoundingClientRect();
  const box = row.closest('.process-rows')?.getBoundingClientRect();
  return r.height > 0 && (!box || (r.top >= box.top - 1 && r.bottom <= box.bottom + 1));
};

// An action that takes away the control that had the focus (its row deleted, its button now
// unavailable) leaves the focus on the page's body, where the keyboard reaches nothing: it goes
// to a row in sight, the process's own first, then the one standing where a deleted row stood
// (`near`, its place in the list), then the first in sight; else the list's add button. Nothing
// is scrolled. Looked at for a few frames, as the documents' answers come; a focus the person
// moved (or let go of) stays.
function keepFocusInPage({ near, frames = 20, had = document.activeElement } = {}) {
  requestAnimationFrame(() => {
    const now = document.activeElement;
    if (now && now !== document.body) {
      if (frames > 0) keepFocusInPage({ near, frames: frames - 1, had: now });
      return;
    }
    const taken = !had || had === document.body || !had.isConnected || had.disabled || Boolean(had.closest('[inert]'));
    if (!taken) return;
    if (!holders.length) {
      const rows = [...document.querySelectorAll('.process-row')];
      const to = [document.querySelector('.process-row[aria-current="true"]'), near === undefined ? null : rows[Math.min(near, rows.length - 1)], ...rows]
        .find((row) => row && rowInSight(row)) || document.querySelector('[data-testid="add-process"]');
      to?.focus({ preventScroll: true });
    } else if (frames > 0) {
      keepFocusInPage({ near, frames: frames - 1, had });
    }
  });
}

// After "+", the keyboard goes on into the new process's name, shown once its row is the
// selected one (the detail pane is drawn with it), with its words selected: a key meant for the
// name (a space) no longer presses "+" again. Only where the focus is still on "+".
function focusNewName(id, frames = 20) {
  requestAnimationFrame(() => {
    const now = document.activeElement;
    if (now && now !== document.body && now.dataset.testid !== 'add-process') return;
    const name = document.querySelector(`.process-row[data-process-id="${id}"][aria-current="true"]`) && document.getElementById('detail-name');
    if (name) {
      name.focus();
      name.select();
    } else if (frames > 0) {
      focusNewName(id, frames - 1);
    }
  });
}

// `serviceAbsent`: the service is not installed here, as the footer says.
export function useProcessActions({ configDoc, appStates, setSelected, setConfirm, toast, serviceAbsent = false }) {
  const texts = platformTexts();
  const failed = (title) => (e) => {
    toast({ kind: 'error', title, description: errorText(e) });
    throw e;
  };
  const quiet = (promise) => promise.catch(() => {});
  const absent = useLatest(serviceAbsent);
  // The kills and restarts under way, by entry id: their controls are busy meanwhile, and a
  // second press is answered by the first, which says its end.
  const [underWay, setUnderWay] = useState({});
  const running = useRef(new Map());

  const add = () => {
    const id = randomUuid();
    quiet(configDoc.mutate((doc) => p.addEntry(doc, p.newEntry(id, p.uniqueName(p.listOf(doc)))))
      .then((doc) => {
        if (!doc) return;
        setSelected(id);
        focusNewName(id);
      }, failed('could not add the process')));
  };

  const addFromFile = (entry) => configDoc.mutate((doc) => p.addEntry(doc, entry)).then(() => setSelected(entry.id));

  // Each kill and restart asked here ends in a toast and in a line of the program's log.
  // Without the service a restart is refused before anything is stopped: nothing would start
  // the process again.
  const runTermination = (entry, action) => {
    if (running.current.has(entry.id)) return;
    const modeOn = p.readLaunchMode(entry) !== 'off';
    let tried = null;
    const run = action === 'restart' && absent.current
      ? Promise.reject(new Error(p.NO_SERVICE_RESTART))
      : p.killOrRestart({
        entry, action, texts, invoke, readStates: appStates.read, updateStates: appStates.mutate, markProblem: appStates.checkMark,
        onPid: (pid) => { tried = pid; },
      });
    const done = run.then((ended) => ended, (error) => ({ error }))
      .then((outcome) => {
        running.current.delete(entry.id);
        setUnderWay(({ [entry.id]: _, ...rest }) => rest);
        toast(p.actionResultToast(action, entry, modeOn, outcome, { serviceAbsent: absent.current }));
        const line = p.actionLogLine(action, entry, outcome, tried);
        pageLog(line.level, line.message);
        keepFocusInPage();
      });
    running.current.set(entry.id, done);
    setUnderWay((u) => ({ ...u, [entry.id]: action }));
  };

  const confirmFor = (action, entry, onConfirm) => setConfirm({ ...p.confirmation(action, entry, { serviceAbsent }), onConfirm });

  const action = (kind, id) => {
    const entry = p.findEntry(configDoc.config, id);
    if (kind === 'duplicate') {
      const newId = randomUuid();
      quiet(configDoc.mutate((doc) => p.duplicateEntry(doc, id, newId))
        .then(() => setSelected(newId), failed('could not duplicate the process')));
      return;
    }
    if (!entry) return;
    if ((kind === 'restart' || kind === 'kill') && running.current.has(id)) return;  // the first answers
    if (kind === 'delete') {
      const near = p.listOf(configDoc.config).findIndex((e) => e?.id === id);
      confirmFor('delete', entry, () => quiet(configDoc.mutate((doc) => p.removeEntry(doc, id))
        .catch(failed('could not remove the process')).finally(() => keepFocusInPage({ near }))));
    } else if (kind === 'restart' && absent.current) {
      runTermination(entry, kind);  // refused at once: no confirmation of what will not be done
    } else if (kind === 'restart' || kind === 'kill') {
      confirmFor(kind, entry, () => runTermination(entry, kind));
    }
  };

  const reorder = (id, target) => quiet(configDoc.mutate((doc) => p.moveEntry(doc, id, target))
    .catch(failed('could not reorder the processes')));

  // Answers whether the change was written: a form that showed it takes it back when not.
  const changeSelected = (id, change, title) => configDoc.mutate((doc) => p.updateEntry(doc, id, change))
    .then(() => true, (e) => {
      toast({ kind: 'error', title, description: errorText(e) });
      return false;
    });

  const forSelected = (entry) => ({
    onSave: (saved) => changeSelected(entry.id, (e) => p.saveFields(e, saved), 'could not save the process'),
    onLaunchMode: (mode) => {
      if (mode !== 'off') {
        const refusal = p.launchModePrecondition(entry, texts);
        if (refusal) {
          toast({ kind: 'warning', title: refusal });
          return;
        }
      }
      changeSelected(entry.id, (e) => p.setLaunchMode(e, mode), 'could not change the launch mode');
      quiet(appStates.mutate((s) => p.markForLaunchMode(s, entry.id, mode)));
    },
    // The schedule editor waits for the change to land and says itself what failed. It lands
    // only on the schedule the editor showed (`seen`).
    onSchedules: (list, seen) => configDoc.mutate((doc) => p.updateEntry(doc, entry.id, (e) => p.setSchedulesOver(e, list, seen))),
    onPriority: (v) => changeSelected(entry.id, (e) => p.setPriority(e, v), 'could not change the priority'),
    onVisibility: (v) => changeSelected(entry.id, (e) => p.setVisibility(e, v), 'could not change the visibility'),
    onRestart: () => action('restart', entry.id),
    onKill: () => action('kill', entry.id),
  });

  return { add, addFromFile, action, reorder, forSelected, underWay };
}

// Without the service nothing acts on a RESTARTING record: whether its pid still runs decides
// what it shows (Set of the pids that run, asked again every 2 s while such records stand).
export function useRunningPids(states, serviceAbsent) {
  const [runningPids, setRunning] = useState(new Set());
  const asked = serviceAbsent ? Object.keys(states).filter((pid) => states[pid]?.status === 'RESTARTING').sort().join(',') : '';
  useEffect(() => {
    if (!asked) {
      setRunning(new Set());
      return undefined;
    }
    let live = true;
    const ask = () => Promise.all(asked.split(',').map((pid) => invoke('process_running', { pid: Number(pid) })
      .then((yes) => (yes === true ? Number(pid) : null), () => null)))
      .then((pids) => live && setRunning(new Set(pids.filter((pid) => pid !== null))));
    ask();
    const timer = setInterval(ask, 2000);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [asked]);
  return runningPids;
}
