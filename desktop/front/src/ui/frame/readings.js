// What the frame reads from the program and keeps current: the permissions, the login item,
// what keeps this user from the data folder and from the service's request folder, the
// hostname and which of the detail pane's sections are open. Read at the start and again as
// the window gets the focus; the changes the page makes to them go through here too.
import { useRef, useState } from 'preact/hooks';
import { useEffect } from '../../bridge/effect.js';
import { invoke } from '../../bridge/shell.js';
import { useShellEvent } from '../../bridge/hooks.js';
import { errorText } from '../../lib/util.js';

export function useMachineReadings({ alive, toast, configDoc, appStates }) {
  const [hostname, setHostname] = useState(null);
  const [startOnLogin, setStartOnLogin] = useState(null);
  const [perms, setPerms] = useState({ screenRecording: null, accessibility: null, clipboardSharing: null });
  const [rootProblem, setRootProblem] = useState(null);
  const [requestProblem, setRequestProblem] = useState(null);
  const [sections, setSections] = useState({ whatToRun: true, whenToRun: true, howToRun: false });
  const sectionsTouched = useRef(false);

  const ask = (cmd, key) => invoke(cmd).then(
    (v) => alive.current && setPerms((p) => ({ ...p, [key]: typeof v === 'boolean' ? v : null })),
    () => alive.current && setPerms((p) => ({ ...p, [key]: null })),
  );
  const askPermissions = () => {
    ask('screen_recording_granted', 'screenRecording');
    ask('accessibility_granted', 'accessibility');
    ask('clipboard_sharing', 'clipboardSharing');
  };
  // The login item changes behind the page's back too (the tray's check item, the desktop's
  // own settings), so it is read again whenever the window gets the focus, and when the menu
  // that shows it opens: a window that kept the focus while the tray was used gets it back as
  // the tray's menu closes, which may be before the change is written. Each read and
  // each change from this page starts a new turn, and a change ends one: an answer counts
  // only while its turn is the last, because a read that crossed a change may predate it.
  const loginTurn = useRef(0);
  const readStartOnLogin = () => {
    const turn = ++loginTurn.current;
    const current = () => alive.current && turn === loginTurn.current;
    invoke('startup_link_enabled').then((v) => current() && setStartOnLogin(v === true), () => current() && setStartOnLogin(null));
  };
  // The data folder is followed by the program: one made or opened to this user later is
  // taken up, and each time the program sees what keeps this user from it change (it
  // arrives, goes, or one problem becomes another) it tells the page what it saw, which the
  // notice shows as it is: however quickly the folder changes, the notice ends on the
  // program's last word. It is also read at the start and with the permissions on focus.
  // Reads and events may cross: only the last one counts. A folder that changed holds other
  // documents (one this user can now read, or none), so they are read again too.
  const rootTurn = useRef(0);
  const showRootProblem = (p) => setRootProblem(typeof p === 'string' ? p : null);
  const readRootProblem = () => {
    const turn = ++rootTurn.current;
    invoke('data_root_problem').then((p) => alive.current && turn === rootTurn.current && showRootProblem(p), () => {});
    readRequestProblem();
  };
  // The service's request folder is the service's own: nothing tells the program when it
  // changes, so it is read again where it matters (the menu opened, the window focused, and
  // every few seconds while the leave's dialog is open). Only the last read counts.
  const requestTurn = useRef(0);
  const readRequestProblem = () => {
    const turn = ++requestTurn.current;
    invoke('request_problem').then(
      (p) => alive.current && turn === requestTurn.current && setRequestProblem(typeof p === 'string' ? p : null),
      () => {},
    );
  };
  useShellEvent('vellmar://data-root-changed', ({ payload }) => {
    configDoc.reload();
    appStates.reload();
    if (!payload || typeof payload !== 'object' || !('problem' in payload)) return readRootProblem();
    rootTurn.current += 1;
    showRootProblem(payload.problem);
    readRequestProblem();
  });
  const onWindowFocus = () => {
    askPermissions();
    readStartOnLogin();
    readRootProblem();
  };

  useEffect(() => {
    readRootProblem();
    invoke('hostname').then((h) => alive.current && setHostname(typeof h === 'string' ? h : null), () => {});
    readStartOnLogin();
    invoke('detail_sections').then((s) => {
      if (!alive.current || sectionsTouched.current || !s || typeof s !== 'object') return;
      setSections({ whatToRun: s.whatToRun !== false, whenToRun: s.whenToRun !== false, howToRun: s.howToRun === true });
    }, () => {});
    askPermissions();
    window.addEventListener('focus', onWindowFocus);
    return () => {
      window.removeEventListener('focus', onWindowFocus);
    };
  }, []);

  const toggleSection = (section, open) => {
    sectionsTouched.current = true;
    setSections((s) => ({ ...s, [section]: open }));
    invoke('set_detail_section', { section, open }).catch(() => {});
  };
  const changeStartOnLogin = (enabled) => {
    loginTurn.current += 1;
    invoke('set_startup_link', { enabled }).then(
      (v) => {
        loginTurn.current += 1;
        if (alive.current) setStartOnLogin(v === true);
      },
      (e) => {
        loginTurn.current += 1;
        toast({ kind: 'error', title: 'could not change start on login', description: errorText(e) });
      },
    );
  };
  const recheck = (cmd, key) => () => ask(cmd, key);

  return {
    hostname, startOnLogin, perms, rootProblem, requestProblem, sections,
    readStartOnLogin, readRequestProblem, changeStartOnLogin, toggleSection, recheck,
  };
}
