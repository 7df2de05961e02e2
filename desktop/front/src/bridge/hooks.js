// Hooks that tie the page's components to the bridge: listeners that end with their owner,
// launch flags, the drag-and-drop watch and the shared documents.
import { useCallback, useRef, useState } from 'preact/hooks';
import { useEffect } from './effect.js';
import { DRAG_DROP_EVENT, invoke, listen } from './shell.js';
import { changeDocument, createChain, DOCS, normalizeAppStates } from '../lib/documents.js';
import { errorText } from '../lib/util.js';

export const useLatest = (value) => {
  const ref = useRef(value);
  ref.current = value;
  return ref;
};

// A listener owned by the calling component: removed when it ends, also when the end comes
// before the registration has answered. The handler is always the latest one given.
// What it answers goes back to the shell (a drop says whether it was taken).
export function useShellEvent(name, handler) {
  const latest = useLatest(handler);
  useEffect(() => {
    let cancelled = false;
    let unlisten = null;
    listen(name, (envelope) => (cancelled ? undefined : latest.current(envelope))).then((off) => {
      if (cancelled) off();
      else unlisten = off;
    }, () => {});
    return () => {
      cancelled = true;
      if (unlisten) unlisten();
    };
  }, [name]);
}

// True while the component is mounted; answers that arrive later are dropped.
export function useAlive() {
  const alive = useRef(true);
  useEffect(() => () => { alive.current = false; }, []);
  return alive;
}

export function pageLog(level, message) {
  invoke('log_event', { level, message }).catch(() => {});
}

// Armed by the program's own start (its arguments never change, so a reload arms it again)
// or by a later start, which the program keeps until the dialog's close dismisses it: a page
// that comes back (its process killed, "reload window") opens the dialog again either way.
export function useLaunchFlagWatch(flag) {
  const [argv, setArgv] = useState([]);
  const shown = useLatest(argv);
  const alive = useAlive();
  useEffect(() => {
    const own = invoke('launch_args').then((list) => (Array.isArray(list) && list.includes(flag) ? list : null), () => null);
    const later = invoke('armed_launch', { flag }).then((list) => (Array.isArray(list) && list.includes(flag) ? list : null), () => null);
    Promise.all([own, later]).then(([o, l]) => {
      // A later start heard meanwhile stands.
      if (alive.current && shown.current.length === 0 && (l || o)) setArgv(l || o);
    });
  }, [flag]);
  useShellEvent('vellmar://second-instance', ({ payload }) => {
    if (Array.isArray(payload?.argv) && payload.argv.includes(flag)) setArgv(payload.argv);
  });
  const dismiss = useCallback(() => {
    const was = shown.current;
    setArgv([]);
    if (was.length) invoke('dismiss_launch', { flag, argv: was }).catch(() => {});
  }, [flag]);
  return { armed: argv.length > 0, argv, dismiss };
}

// While a process row is dragged inside the page, file drags are not ours.
export const rowDragging = () => document.body.dataset.rowDragging === 'true';

// `onDrop` answers whether it took the paths; the shell tells the drag's source so.
export function useDropWatch(onDrop) {
  const [dragging, setDragging] = useState(false);
  const latest = useLatest(onDrop);
  useShellEvent(DRAG_DROP_EVENT, ({ payload }) => {
    const type = payload?.type;
    if (type === 'leave') {
      setDragging(false);
      return false;
    }
    if (rowDragging()) return false;
    if (type === 'drop') {
      setDragging(false);
      const paths = Array.isArray(payload.paths) ? payload.paths : [];
      return paths.length > 0 && latest.current(paths) === true;
    }
    if (type === 'enter' || type === 'over') setDragging(true);
    return false;
  });
  return dragging;
}

// Re-reads a watched document 80 ms after the last change event for it.
export function useWatchDocument(file, reread, quietMs = 80) {
  const latest = useLatest(reread);
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  useShellEvent('vellmar://file-changed', ({ payload }) => {
    if (payload?.file !== file) return;
    clearTimeout(timer.current);
    timer.current = setTimeout(() => latest.current(), quietMs);
  });
}

export const readJson = (path) => invoke('read_vellmar_json', { path });
// With `madeFrom` (the value the change was made from) the write lands only while the document
// still holds it.
export const writeJson = (path, json, madeFrom) => invoke('write_vellmar_json', madeFrom === undefined
  ? { path, json } : { path, json, madeFrom });

export function useConfigDocument() {
  const [state, setState] = useState({ config: undefined, error: null, loading: true });
  const alive = useAlive();
  const chain = useRef(createChain()).current;
  // Reads may cross (the folder's changes and the document's come close together): only the
  // last one's answer counts.
  const turn = useRef(0);
  const reload = useCallback(() => {
    const mine = ++turn.current;
    const current = () => alive.current && mine === turn.current;
    readJson(DOCS.config).then(
      (config) => current() && setState({ config, error: null, loading: false }),
      (error) => current() && setState((s) => ({ ...s, error: errorText(error), loading: false })),
    );
  }, []);
  const mutate = useCallback((change) => chain(async () => {
    const next = await changeDocument({
      read: () => readJson(DOCS.config),
      write: (doc, madeFrom) => writeJson(DOCS.config, doc, madeFrom),
      change,
    });
    if (alive.current) setState((s) => ({ ...s, config: next, error: null }));
    return next;
  }), []);
  useEffect(reload, []);
  useWatchDocument('config', reload);
  return { ...state, reload, mutate };
}

// `error`: why the last reload failed (the statuses shown are then the last copy read);
// `markProblem`: why the states document cannot be written now, where kill and restart mark
// the process for the service; `checkMark` asks again and answers it.
export function useAppStatesDocument() {
  const [states, setStates] = useState({});
  const [error, setError] = useState(null);
  const [markProblem, setMarkProblem] = useState(null);
  const alive = useAlive();
  const chain = useRef(createChain()).current;
  const turn = useRef(0);
  const markTurn = useRef(0);
  const read = useCallback(async () => {
    const mine = ++turn.current;
    const fresh = normalizeAppStates(await readJson(DOCS.appStates));
    if (alive.current && mine === turn.current) {
      setStates(fresh);
      setError(null);
    }
    return fresh;
  }, []);
  const checkMark = useCallback(() => {
    const mine = ++markTurn.current;
    return invoke('document_write_problem', { path: DOCS.appStates }).then((p) => {
      const problem = typeof p === 'string' ? p : null;
      if (alive.current && mine === markTurn.current) setMarkProblem(problem);
      return problem;
    }, () => null);
  }, []);
  const reload = useCallback(() => {
    const mine = turn.current + 1;
    read().catch((e) => alive.current && mine === turn.current && setError(errorText(e)));
    checkMark();
  }, []);
  const mutate = useCallback((change) => chain(async () => {
    const next = await changeDocument({
      read: () => readJson(DOCS.appStates),
      write: (doc, madeFrom) => writeJson(DOCS.appStates, doc, madeFrom),
      change: (doc) => change(normalizeAppStates(doc)),
    });
    if (alive.current) setStates(next);
    return next;
  }), []);
  useEffect(reload, []);
  // A folder's rights change without any change of the document in it: asked again whenever
  // the window gets the focus.
  useEffect(() => {
    window.addEventListener('focus', checkMark);
    return () => window.removeEventListener('focus', checkMark);
  }, []);
  useWatchDocument('app_states', reload);
  return { states, error, markProblem, read, reload, mutate, checkMark };
}
