// The page's model of the processes in config.json and their states in app_states.json.
// Every operation returns a new document and leaves its input alone; entries are copied and
// changed field by field so that fields the page does not know survive.
import { errorText, isPlainObject } from './util.js';

export const TEXT_FIELDS = ['name', 'exe_path', 'file_path', 'cwd', 'time_delay', 'time_to_init', 'relaunch_attempts'];
export const LAUNCH_MODES = ['off', 'always', 'scheduled'];
export const LAUNCH_MODE_LABELS = { off: 'off', always: 'always on', scheduled: 'scheduled' };
export const PRIORITIES = ['Low', 'Normal', 'High', 'Realtime'];
export const VISIBILITIES = ['Normal', 'Hidden'];
export const UNTITLED = 'untitled process';

export const STATUSES = {
  RUNNING: { live: true, label: 'running', dot: '--success', text: '--success' },
  LAUNCHING: { live: true, label: 'launching', dot: '--warning', text: '--warning' },
  RESTARTING: { live: true, label: 'restarting', dot: '--warning', text: '--warning' },
  STALLED: { live: true, label: 'stalled', dot: '--accent-warm', text: '--accent-warm' },
  QUEUED: { live: false, label: 'queued', dot: '--accent-warm', text: '--accent-warm' },
  LAUNCH_FAILED: { live: false, label: 'failed', dot: '--danger', text: '--danger' },
  KILLED: { live: false, label: 'killed', dot: '--danger', text: '--danger' },
  STOPPED: { live: false, label: 'stopped', dot: '--danger', text: '--danger' },
  INACTIVE: { live: false, label: 'inactive', dot: null, text: '--muted-foreground' },
};

export const statusOf = (word) => (Object.hasOwn(STATUSES, word) ? word : 'INACTIVE');
export const isLive = (word) => STATUSES[statusOf(word)].live;

// Text of a form field: missing or null is empty, anything else its text form.
export const fieldText = (v) => (v === undefined || v === null ? '' : String(v));

// Numbers as the form accepts them: optional sign, decimal with fraction and exponent, or
// 0x / 0o / 0b integers. NaN for anything else, the empty text included.
export function parseNumber(text) {
  const t = text.trim();
  const radix = /^([+-]?)0([xob])([0-9a-f]+)$/i.exec(t);
  if (radix) {
    const digits = { x: /^[0-9a-f]+$/i, o: /^[0-7]+$/, b: /^[01]+$/ }[radix[2].toLowerCase()];
    if (!digits.test(radix[3])) return NaN;
    const v = Number(`0${radix[2].toLowerCase()}${radix[3]}`);
    return radix[1] === '-' ? -v : v;
  }
  if (/^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i.test(t)) return Number(t);
  return NaN;
}

// The save rule of the detail form: trimmed texts, numbers kept as typed when they pass.
export function saveRule(texts) {
  const trimmed = Object.fromEntries(TEXT_FIELDS.map((k) => [k, fieldText(texts[k]).trim()]));
  const n = (k) => parseNumber(trimmed[k]);
  const delay = n('time_delay');
  const init = n('time_to_init');
  const attempts = n('relaunch_attempts');
  return {
    ...trimmed,
    time_delay: Number.isFinite(delay) && delay >= 0 ? trimmed.time_delay : '0',
    time_to_init: Number.isFinite(init) && init >= 10 ? trimmed.time_to_init : '10',
    relaunch_attempts: Number.isFinite(attempts) && Number.isInteger(attempts) && attempts >= 0
      ? trimmed.relaunch_attempts : '5',
  };
}

export const formTexts = (entry) => Object.fromEntries(TEXT_FIELDS.map((k) => [k, fieldText(entry?.[k])]));

export const readPriority = (entry) => (PRIORITIES.includes(entry?.priority) ? entry.priority : 'Normal');
export const readVisibility = (entry) => (entry?.visibility === 'Hidden' || entry?.visibility === 'Hide' ? 'Hidden' : 'Normal');
export function readLaunchMode(entry) {
  if (LAUNCH_MODES.includes(entry?.launch_mode)) return entry.launch_mode;
  return entry?.autolaunch === true ? 'always' : 'off';
}

// ---- documents -----------------------------------------------------------------------------

export const listOf = (doc) => (isPlainObject(doc) && Array.isArray(doc.processes) ? doc.processes : []);
export const findEntry = (doc, id) => listOf(doc).find((e) => isPlainObject(e) && e.id === id) || null;
export const missingError = (id) => new Error(`process ${id} is no longer in config.json`);

function withList(doc, list) {
  const base = isPlainObject(doc) ? doc : {};
  return { ...base, processes: list };
}

export function updateEntry(doc, id, change) {
  const list = listOf(doc);
  const index = list.findIndex((e) => isPlainObject(e) && e.id === id);
  if (index < 0) throw missingError(id);
  const next = list.slice();
  next[index] = change({ ...list[index] });
  return withList(doc, next);
}

export function saveFields(entry, saved) {
  const out = { ...entry };
  for (const k of TEXT_FIELDS) out[k] = saved[k];
  return out;
}
export const setLaunchMode = (entry, mode) => ({ ...entry, launch_mode: mode, autolaunch: mode !== 'off' });
export const setPriority = (entry, value) => ({ ...entry, priority: value });
export const setVisibility = (entry, value) => ({ ...entry, visibility: value });
export const setSchedules = (entry, list) => ({ ...entry, schedules: list });

// A schedule saved from an editor lands only on the schedule the person saw: one that another
// program changed since is not replaced unseen. The refusal carries its kind and the schedule
// stored now.
export const SCHEDULE_CHANGED = 'schedule-changed';
export const sameSchedules = (a, b) => JSON.stringify(a ?? null) === JSON.stringify(b ?? null);
export function setSchedulesOver(entry, list, seen) {
  if (!sameSchedules(entry.schedules, seen)) {
    const error = new Error('the schedule was changed by another program after this editor showed it');
    error.kind = SCHEDULE_CHANGED;
    error.now = entry.schedules ?? null;
    throw error;
  }
  return setSchedules(entry, list);
}

export function launchModePrecondition(entry, texts) {
  if (fieldText(entry?.name).trim() === '') return 'name is required before a launch mode can be set';
  if (fieldText(entry?.exe_path).trim() === '') return texts.pathRequired;
  return null;
}

export const NEW_ENTRY_DEFAULTS = {
  exe_path: '',
  file_path: '',
  cwd: '',
  priority: 'Normal',
  visibility: 'Normal',
  time_delay: '0',
  time_to_init: '10',
  relaunch_attempts: '5',
  launch_mode: 'off',
  autolaunch: false,
  schedules: null,
};

export const newEntry = (id, name) => ({ id, name, ...NEW_ENTRY_DEFAULTS });

export function uniqueName(list) {
  const taken = new Set(list.map((e) => fieldText(e?.name).trim()));
  if (!taken.has(UNTITLED)) return UNTITLED;
  for (let n = 2; ; n += 1) if (!taken.has(`${UNTITLED} ${n}`)) return `${UNTITLED} ${n}`;
}

export const addEntry = (doc, entry) => withList(doc, [...listOf(doc), entry]);
export const removeEntry = (doc, id) => withList(doc, listOf(doc).filter((e) => !(isPlainObject(e) && e.id === id)));

export function duplicateEntry(doc, id, newId) {
  const source = findEntry(doc, id);
  if (!source) throw missingError(id);
  const copy = structuredClone(source);
  copy.id = newId;
  if (Object.hasOwn(copy, 'processId')) copy.processId = newId;
  const names = new Set(listOf(doc).map((e) => e?.name));
  const name = fieldText(source.name);
  let candidate = `${name} (copy)`;
  for (let n = 2; names.has(candidate); n += 1) candidate = `${name} (copy ${n})`;
  copy.name = candidate;
  copy.launch_mode = 'off';
  if (Object.hasOwn(copy, 'autolaunch')) copy.autolaunch = false;
  return withList(doc, [...listOf(doc), copy]);
}

export function moveEntry(doc, id, target) {
  const list = listOf(doc);
  const index = list.findIndex((e) => isPlainObject(e) && e.id === id);
  if (index < 0 || target < 0 || target >= list.length || target === index) return doc;
  const next = list.slice();
  const [moved] = next.splice(index, 1);
  next.splice(target, 0, moved);
  return withList(doc, next);
}

export function executableCandidates(entry) {
  const path = fieldText(entry?.exe_path).trim();
  if (!path) return [];
  if (/\.(bat|cmd)$/i.test(path)) return ['cmd.exe'];
  const flipped = path.replace(/\//g, '\\');
  const last = flipped.slice(flipped.lastIndexOf('\\') + 1);
  return last && last !== path ? [path, last] : [path];
}

// ---- process states ------------------------------------------------------------------------

const MAX_SAFE = 9007199254740991;

function weight(record) {
  if (typeof record.timestamp === 'number') return record.timestamp;
  return isLive(record.status) ? MAX_SAFE : 0;
}

// The records of one process, highest weight first, ties by the higher pid.
export function recordsOf(states, id) {
  return Object.entries(states)
    .filter(([, r]) => r.id === id)
    .map(([pid, r]) => ({ pid: Number(pid), record: r }))
    .sort((a, b) => weight(b.record) - weight(a.record) || b.pid - a.pid);
}

export function processState(states, id) {
  const records = recordsOf(states, id);
  const first = records[0];
  const status = first ? statusOf(first.record.status) : 'INACTIVE';
  const ts = first?.record.timestamp;
  const startedAt = typeof ts === 'number' && ts > 0 ? ts * 1000 : null;
  const live = records.filter((r) => isLive(r.record.status));
  const rest = records.filter((r) => !isLive(r.record.status));
  return { status, startedAt, pids: [...live, ...rest].map((r) => r.pid) };
}

// Without the service nothing acts on what a record asks of it: a process marked restarting
// was stopped and stays so, one queued is not started. Such a record is shown as what it is,
// never as a restart under way: running where its pid still runs (`running`, the pids known to
// run), else stopped; `recorded` is what app_states.json says. `busy`: a kill or restart asked
// here and not yet ended ("kill" or "restart").
const UNSERVED = { RESTARTING: 'STOPPED', QUEUED: 'INACTIVE' };
export function shownState(states, id, serviceAbsent, { running = null, busy = null } = {}) {
  const state = processState(states, id);
  let status = state.status;
  if (serviceAbsent && UNSERVED[status]) {
    status = status === 'RESTARTING' && running?.has(state.pids[0]) ? 'RUNNING' : UNSERVED[status];
  }
  return { ...state, status, recorded: state.status, busy: busy || null };
}

// The status word while a kill or restart asked here is under way.
export const statusLabel = (status, busy) => (busy === 'kill' ? 'killing…' : busy === 'restart' ? 'restarting…' : STATUSES[status].label);
// Why restart and kill wait while one of them is under way.
export const busyWords = (busy) => `a ${busy} of this process is under way`;

// What the window says of restart and launch modes while the service is not installed.
export const NO_SERVICE_RESTART = 'the vellmar service is not installed on this machine, so nothing would start the process again';
export const NO_SERVICE_LAUNCH = 'launch modes act once the vellmar service is installed on this machine';

export function setStatus(states, pid, id, status) {
  const key = String(pid);
  return { ...states, [key]: { ...(states[key] || {}), status, id } };
}

export const restoreRecord = (states, pid, record) => ({ ...states, [String(pid)]: record });

// ---- confirmations and results of the actions -----------------------------------------------

const shownName = (entry) => (fieldText(entry?.name) === '' ? 'this process' : fieldText(entry.name));

// `serviceAbsent`: the service is not installed here (the footer says so): nothing starts a
// killed process again, whatever its launch mode.
export function confirmation(action, entry, { serviceAbsent = false } = {}) {
  const name = shownName(entry);
  const on = readLaunchMode(entry) !== 'off';
  switch (action) {
    case 'delete':
      return {
        title: 'remove process',
        description: `remove ${name} from this machine? vellmar will stop managing it. the process itself is left alone.`,
        confirmLabel: 'remove',
        destructive: true,
      };
    case 'restart':
      return {
        title: 'restart process',
        description: on
          ? `restart ${name}? this will briefly stop the process before the service relaunches it.`
          : `restart ${name}? this will briefly stop the process before the service starts it again. its launch mode is off, so it will not be watched afterwards.`,
        confirmLabel: 'restart',
        destructive: false,
      };
    case 'kill':
      return {
        title: 'kill process',
        description: on && serviceAbsent
          ? `kill ${name}? it will be terminated and stays stopped: the vellmar service, which would start it again, is not installed on this machine.`
          : on
            ? `kill ${name}? it will be terminated, and because its launch mode is not off the service will start it again within a few seconds. set the launch mode to off first if you want it to stay stopped.`
            : `kill ${name}? it will be terminated and stays stopped until you set its launch mode to always on or scheduled.`,
        confirmLabel: 'kill',
        destructive: true,
      };
    default:
      throw new Error(`no confirmation for ${action}`);
  }
}

export class NoLiveInstanceError extends Error {}

// The refusal that explains itself best: one that says why the process is another program (a
// script that handed itself over to it) outweighs a plain one, whichever candidate it came from.
const telling = (error) => (error && typeof error === 'object' && error.kind === 'handed-over');

// Terminates one pid, trying the executable candidates in order. Answers null when the pid
// runs nothing, else the outcome (`left`: the processes of its group that vellmar may not
// signal and that run on); a refusal on every candidate fails with the last refusal, or with
// one that says why the process is another program.
export async function terminatePid(invoke, pid, candidates) {
  let lastRefusal = null;
  for (const exe of candidates) {
    try {
      const outcome = await invoke('terminate_pid', { pid, expectedExe: exe, gracefulTimeoutMs: null });
      return outcome?.method === 'not_found' ? null : { left: Array.isArray(outcome?.left) ? outcome.left : [] };
    } catch (error) {
      if (!errorText(error).includes('refusing to terminate')) throw error;
      if (!telling(lastRefusal)) lastRefusal = error;
    }
  }
  throw lastRefusal;
}

// A states document read while another program rewrites it in place (blank) or while the data
// folder is being replaced (missing) reads as no records at all, as an empty one does: such a
// read is taken again a few times, briefly, before the process is said to have no record.
export const EMPTY_STATES_TRIES = 6;
const emptyStatesPause = (attempt) => sleep(50 * attempt);

export async function readSettledStates(readStates, pause = emptyStatesPause) {
  for (let attempt = 1; ; attempt += 1) {
    const states = await readStates();
    if (Object.keys(states).length > 0 || attempt >= EMPTY_STATES_TRIES) return states;
    await pause(attempt);
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Kill or restart of one entry. `readStates` reads the states afresh; `updateStates` runs a
// change through the states' update chain; `markProblem` answers why the states document
// cannot be written now (or null); `pause(attempt)` waits before an empty read of the states is
// taken again; `onPid(pid)` hears each pid before it is tried. Answers { pid, left }: the pid that
// was terminated and what of its group vellmar could not signal.
export async function killOrRestart({ entry, action, texts, invoke, readStates, updateStates, markProblem, pause, onPid }) {
  const label = Object.hasOwn(entry, 'name') ? fieldText(entry.name) : fieldText(entry.id);
  const candidates = executableCandidates(entry);
  if (candidates.length === 0) {
    throw new Error(`${label} has no ${texts.pathName}, so there is no way to identify its process`);
  }
  // A stop the service finds unmarked is a crash to it: nothing is stopped that cannot be marked.
  const problem = markProblem ? await markProblem() : null;
  if (problem) throw new Error(`${markRefusal(action, problem)} — nothing was done`);
  const states = await readSettledStates(readStates, pause);
  const { pids } = processState(states, entry.id);
  const mark = action === 'kill' ? 'KILLED' : 'RESTARTING';
  let stands = null;
  for (const pid of pids) {
    onPid?.(pid);
    // The mark goes before the first signal: the service sees the process go the moment it
    // does, and must find the stop wanted (a kill) or the restart asked, never a crash.
    let remembered;
    try {
      await updateStates((s) => {
        remembered = s[String(pid)];
        return markOnto(s, pid, entry.id, mark);
      });
    } catch (error) {
      if (error instanceof RecordGone) continue;
      throw new Error(`${markRefusal(action, errorText(error))} — nothing was done`);
    }
    const putBack = () => updateStates((s) => restoreUnder(s, pid, entry.id, mark, remembered)).catch(() => {});
    let result;
    try {
      result = await terminatePid(invoke, pid, candidates);
    } catch (error) {
      await putBack();
      throw error;
    }
    // Marked already: nothing is written after the stop, when the service may have dropped
    // the record and started the process again.
    if (result) return { pid, left: result.left };
    // Its process had ended already. A stop asked of a record that has the service run it (a
    // restart it is about to start, a crash it is about to relaunch) is what was asked: the
    // mark stands, or the service would start what the operator stopped.
    if (action === 'kill' && asksToRun(remembered)) stands ??= pid;
    else await putBack();
  }
  if (stands !== null) return { pid: stands, left: [], ended: true };
  throw new NoLiveInstanceError(`no running instance of ${label} was found`);
}

// A record that no longer names the process under that pid: the service dropped it (it saw
// the process go and started it again) or gave the pid to another entry. Nothing is written
// over it. Also: nothing to write at all.
class RecordGone extends Error {}

// A record on which the service runs the process: one it keeps running or starts.
const asksToRun = (record) => isPlainObject(record) && (isLive(record.status) || record.status === 'QUEUED');

// A launch-mode change marks the process's record for the service (QUEUED to be started,
// INACTIVE when off), decided on the states as they are when the mark is written: a record
// the service replaced meanwhile (a new instance started, the old pid dropped) is not marked
// again, and a live process is left to the service. Throws RecordGone where nothing is to
// be written.
export function markForLaunchMode(states, id, mode) {
  const { status, pids } = processState(states, id);
  const target = mode === 'off' ? 'INACTIVE' : 'QUEUED';
  if (pids.length === 0 || isLive(status) || status === target) throw new RecordGone();
  return setStatus(states, pids[0], id, target);
}

// The mark of a kill or restart, written only onto the record that still names the entry.
export function markOnto(states, pid, id, status) {
  const record = states[String(pid)];
  if (!isPlainObject(record) || record.id !== id) throw new RecordGone();
  return setStatus(states, pid, id, status);
}

// The record as it was before the mark, put back only where the mark still stands: a record
// the service changed or dropped since is its own.
export function restoreUnder(states, pid, id, status, remembered) {
  const record = states[String(pid)];
  if (!isPlainObject(record) || record.id !== id || record.status !== status) throw new RecordGone();
  return restoreRecord(states, pid, remembered);
}

// Why kill or restart are not offered while the states document cannot be written.
export const markRefusal = (action, problem) => (action === 'kill'
  ? `vellmar cannot save app_states.json, where the stop is marked as wanted for the service: ${problem}`
  : `vellmar cannot save app_states.json, where the restart is marked for the service: ${problem}`);

// The program log's line for the end of a kill or restart asked in the window: { level,
// message }; `tried`, the last pid tried, or null.
export function actionLogLine(action, entry, outcome, tried) {
  const name = fieldText(entry?.name) || UNTITLED;
  if (outcome.ended) {
    return { level: 'info', message: `marked ${name} (pid ${outcome.pid}) killed, as asked in the window: its process had already ended` };
  }
  if (outcome.pid !== undefined) {
    const left = leftWords(outcome.left);
    return action === 'kill'
      ? { level: 'info', message: `killed ${name} (pid ${outcome.pid}), as asked in the window${left}` }
      : { level: 'info', message: `stopped ${name} (pid ${outcome.pid}) for a restart, as asked in the window${left}` };
  }
  const pid = tried === null || tried === undefined ? '' : ` (pid ${tried})`;
  return { level: 'warn', message: `could not ${action} ${name}${pid}, as asked in the window: ${errorText(outcome.error)}` };
}

// What of the group runs on because vellmar may not signal it (another user's, a set-user-id
// helper): " — left running: pid 9 (helper), which vellmar may not signal", or nothing.
export function leftWords(left) {
  if (!Array.isArray(left) || left.length === 0) return '';
  const named = left.map((l) => `pid ${l.pid} (${l.name})`).join(', ');
  return ` — left running: ${named}, which vellmar may not signal`;
}

// The toast for the end of a kill or restart: { kind, title, description }.
export function actionResultToast(action, entry, modeOn, outcome, { serviceAbsent = false } = {}) {
  const name = fieldText(entry?.name);
  if (outcome.pid !== undefined) {
    const pid = outcome.pid;
    const left = leftWords(outcome.left);
    if (action === 'kill') {
      return {
        kind: left ? 'warning' : 'success',
        title: outcome.ended ? `${name} is stopped` : `${name} was killed`,
        description: (outcome.ended ? `pid ${pid} had already ended and is marked killed — ` : `pid ${pid} — `) + (modeOn && serviceAbsent
          ? 'it stays stopped: the vellmar service, which would start it again, is not installed on this machine'
          : modeOn
          ? 'the service will start it again, because its launch mode is not off'
          : 'it stays stopped until you set its launch mode to always on or scheduled') + left,
      };
    }
    return {
      kind: left ? 'warning' : 'success',
      title: `${name} was stopped`,
      description: (modeOn
        ? `pid ${pid} — the service relaunches it within a few seconds`
        : `pid ${pid} — the service starts it again within a few seconds, and leaves it alone after that because its launch mode is off`) + left,
    };
  }
  if (outcome.error instanceof NoLiveInstanceError) {
    return { kind: 'warning', title: outcome.error.message };
  }
  return { kind: 'error', title: `could not ${action} ${name}`, description: errorText(outcome.error) };
}
