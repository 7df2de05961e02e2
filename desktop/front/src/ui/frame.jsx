// The main window's frame: theme, header with menu and window buttons, banners, the process
// column with its divider, the detail pane, the footer, the dialog slot and the toasts. What
// holds the window, what a launch asks, what a returning page says, what a drop does, what
// is read from the program and kept current, and how the window behaves as a program's
// window are each decided in ui/frame/.
import { useCallback, useId, useRef, useState } from 'preact/hooks';
import { useEffect } from '../bridge/effect.js';
import { invoke, shellWindow } from '../bridge/shell.js';
import { useAlive, useAppStatesDocument, useConfigDocument, useShellEvent } from '../bridge/hooks.js';
import { PLATFORM_KIND, serviceRunBySystem } from '../lib/platform.js';
import { isPaired, DOCS_URL, scheduleTimezone, siteLabel } from '../lib/service.js';
import { clampWidth, columnWidth, dragLayout, keyLayout, SIDEBAR } from '../lib/sidebar.js';
import { errorText } from '../lib/util.js';
import { Callout, cx } from './kit.jsx';
import { Menu } from './menus.jsx';
import { ToastProvider, useToast } from './notices.jsx';
import {
  IconBook, IconBug, IconFileGear, IconLogIn, IconLogOut, IconMenu, IconMinus, IconMonitor, IconMonitorPlay, IconMoon, IconPower,
  IconRotateCcw, IconRotateCw, IconScroll, IconSquare, IconSquares, IconSun, IconX,
} from './icons.jsx';
import { PermissionBanners } from './banners.jsx';
import { ProcessList } from './processList.jsx';
import { ProcessDetail } from './processDetail.jsx';
import { useProcessActions, useRunningPids } from './processActions.js';
import { useAddQueue } from './addProcess.jsx';
import { BEING_RESTARTED, ServiceFooter, useServiceRestart, useServiceStatusPoller } from './service.jsx';
import { useHeldReports } from './report.jsx';
import { DialogSlot, useDialogSlot } from './frame/dialogSlot.jsx';
import { useLaunchFlags } from './frame/launchFlags.js';
import { usePageReturnWords } from './frame/pageReturn.js';
import { useDraftQuestions } from './frame/draftWords.js';
import { DropOverlay, useWindowDrops } from './frame/windowDrops.jsx';
import { useMachineReadings } from './frame/readings.js';
import { useWindowManners } from './frame/windowManners.js';

// ---- theme ---------------------------------------------------------------------------------

export function applyTheme(theme) {
  const root = document.documentElement;
  const calm = document.createElement('style');
  calm.textContent = '*,*::before,*::after{transition:none!important}';
  document.head.appendChild(calm);
  root.classList.remove('light', 'dark');
  root.classList.add(theme);
  root.style.colorScheme = theme;
  void window.getComputedStyle(document.body).opacity; // apply the switch before transitions return
  setTimeout(() => calm.remove(), 1);
}

export function ThemeRoot({ initial }) {
  const [theme, setTheme] = useState(initial);
  useEffect(() => applyTheme(theme), [theme]);
  useShellEvent('appearance-resolved', ({ payload }) => {
    if (payload === 'dark' || payload === 'light') setTheme(payload);
  });
  return (
    <ToastProvider theme={theme}>
      <AppFrame />
    </ToastProvider>
  );
}

export function EyeLogo({ size = 18 }) {
  const id = useId().replace(/[^a-zA-Z0-9_-]/g, '');
  return (
    <svg width={size} height={size} viewBox="0 0 200 200" aria-hidden="true" class="eye-logo">
      <defs>
        <radialGradient id={`${id}-eye`} cx="50%" cy="50%" r="50%">
          <stop offset="0%" stop-color="#FFE8DC" />
          <stop offset="45%" style="stop-color: var(--eye-glow)" />
          <stop offset="65%" style="stop-color: var(--eye-iris)" />
          <stop offset="78%" style="stop-color: var(--eye-band-1)" />
          <stop offset="83%" style="stop-color: var(--eye-band-2)" />
          <stop offset="87%" style="stop-color: var(--eye-band-3)" />
          <stop offset="100%" style="stop-color: var(--eye-edge)" />
        </radialGradient>
        <radialGradient id={`${id}-sheen`} cx="42%" cy="40%" r="25%">
          <stop offset="0%" stop-color="#fff" style="stop-opacity: var(--eye-sheen)" />
          <stop offset="100%" stop-color="#fff" stop-opacity="0" />
        </radialGradient>
        <linearGradient id={`${id}-wash`} x1="0%" y1="50%" x2="100%" y2="50%">
          <stop offset="0%" stop-color="#C03020" stop-opacity="0.55" />
          <stop offset="35%" stop-color="#C03020" stop-opacity="0" />
        </linearGradient>
      </defs>
      <circle cx="100" cy="100" r="88" fill={`url(#${id}-eye)`} />
      <circle cx="100" cy="100" r="68" fill={`url(#${id}-wash)`} style="opacity: var(--eye-wash-core)" />
      <circle cx="100" cy="100" r="88" fill={`url(#${id}-wash)`} style="opacity: var(--eye-wash-disc)" />
      <circle cx="100" cy="100" r="88" fill="none" stroke-width="2" style="stroke: var(--eye-rim)" />
      <circle cx="88" cy="86" r="18" fill={`url(#${id}-sheen)`} />
    </svg>
  );
}

// ---- header --------------------------------------------------------------------------------

// A press on a drag region moves the window; a double press toggles maximise as the shell does.
// Only the header carries the handler: presses on regions inside it reach it by bubbling.
const dragRegionProps = {
  'data-drag-region': '',
  onPointerDown: (e) => {
    if (e.button !== 0 || e.target.closest('button, [role="menu"]')) return;
    if (e.detail === 2) shellWindow.internalToggleMaximize().catch(() => {});
    else shellWindow.startDragging().catch(() => {});
  },
};

function WindowButtons() {
  const [maximized, setMaximized] = useState(false);
  const alive = useAlive();
  const ask = useCallback(() => {
    shellWindow.isMaximized().then((m) => alive.current && setMaximized(Boolean(m)), () => {});
  }, []);
  useEffect(ask, []);
  useShellEvent(shellWindow.RESIZED, ask);
  return (
    <div class="window-buttons" data-window-control>
      <button type="button" class="window-button" aria-label="minimise" onClick={() => shellWindow.minimize().catch(() => {})}>
        <IconMinus size={16} />
      </button>
      <button type="button" class="window-button" aria-label={maximized ? 'restore' : 'maximise'} data-testid="window-maximize"
        data-maximized={maximized ? '' : undefined} onClick={() => shellWindow.toggleMaximize().catch(() => {})}>
        {maximized ? <IconSquares size={14} style="transform: scaleX(-1)" /> : <IconSquare size={14} />}
      </button>
      <button type="button" class="window-button window-close" aria-label="close" onClick={() => shellWindow.close().catch(() => {})}>
        <IconX size={16} />
      </button>
    </div>
  );
}

const THEME_ICONS = { system: IconMonitor, dark: IconMoon, light: IconSun };

function AppMenu({ paired, refused, startOnLogin, onStartOnLogin, onMenuOpen, onJoin, onLeave, onReport, onRestartService, onReload, blocked }) {
  const toast = useToast();
  const [choice, setChoice] = useState('system');
  const [viewer, setViewer] = useState(false);
  // Where no notification area shows the icon, nothing else ends the program: its menu's exit
  // is offered here. Asked again as the menu opens (a panel may come or go).
  const [noTray, setNoTray] = useState(false);
  const alive = useAlive();
  const askTray = () => invoke('tray_host_present').then((v) => alive.current && setNoTray(v === false),
    () => alive.current && setNoTray(false));
  useEffect(() => {
    invoke('appearance_theme').then((c) => alive.current && ['system', 'dark', 'light'].includes(c) && setChoice(c), () => {});
    invoke('kavro_viewer_installed').then((v) => alive.current && setViewer(v === true), () => {});
    askTray();
  }, []);
  const failing = (title, promise) => promise.catch((e) => toast({ kind: 'error', title, description: errorText(e) }));
  const choose = (c) => {
    setChoice(c);
    invoke('set_appearance_theme', { theme: c }).catch(() => {});
  };
  const ThemeIcon = THEME_ICONS[choice];
  // An offer that would be refused now stays where it is, unavailable, with the reason in its
  // tip: its line and every entry below stay where the pointer left them.
  const offer = (key, item) => [refused[key] ? { ...item, disabled: true, tip: refused[key] } : item];
  const items = [
    ...(viewer ? [{ label: 'kavro', testId: 'menu-kavro', icon: <IconMonitorPlay size={16} />,
      onSelect: () => failing('could not open the vellmar kavro desktop app', invoke('open_kavro_viewer')) }, { type: 'separator' }] : []),
    { label: 'docs', testId: 'menu-docs', icon: <IconBook size={16} />,
      onSelect: () => failing('could not open the documentation', invoke('open_external_url', { url: DOCS_URL })) },
    ...offer('report', { label: 'submit issue', testId: 'menu-report-issue', icon: <IconBug size={16} />, onSelect: onReport }),
    { label: 'config', testId: 'menu-config', icon: <IconFileGear size={16} />,
      onSelect: () => failing('could not open config.json', invoke('open_vellmar_path', { path: 'config/config.json' })) },
    { label: 'logs', testId: 'menu-logs', icon: <IconScroll size={16} />,
      onSelect: () => failing('could not open the logs folder', invoke('open_vellmar_path', { path: 'logs' })) },
    { type: 'separator' },
    { type: 'sub', label: 'appearance', testId: 'menu-appearance', icon: <ThemeIcon size={16} />,
      items: ['system', 'dark', 'light'].map((c) => {
        const Icon = THEME_ICONS[c];
        return { type: 'radio', label: c, testId: `menu-appearance-${c}`, checked: choice === c,
          icon: <Icon size={16} />, onSelect: () => choose(c) };
      }) },
    ...(startOnLogin === null ? [] : [{ type: 'check', label: 'start on login', testId: 'menu-start-on-login',
      checked: startOnLogin, onSelect: () => onStartOnLogin(!startOnLogin) }]),
    ...offer('restart', { label: 'restart service', testId: 'menu-restart-service', icon: <IconRotateCcw size={16} />, onSelect: onRestartService }),
    { label: 'reload window', testId: 'menu-reload', icon: <IconRotateCw size={16} />, onSelect: onReload },
    { type: 'separator' },
    ...(paired
      ? offer('leave', { label: 'leave site', testId: 'menu-leave-site', icon: <IconLogOut size={16} />, onSelect: onLeave })
      : offer('join', { label: 'join site', testId: 'menu-join-site', icon: <IconLogIn size={16} />, onSelect: onJoin })),
    ...(noTray ? [{ type: 'separator' }, { label: 'exit', testId: 'menu-exit', icon: <IconPower size={16} />,
      onSelect: () => failing('could not exit vellmar', invoke('exit_app')) }] : []),
  ];
  return <Menu label="menu" testId="app-menu-trigger" buttonClass="header-button" buttonContent={<IconMenu size={18} />} items={items}
    disabled={blocked} onOpen={() => { askTray(); onMenuOpen?.(); }} />;
}

function TitleBar(props) {
  return (
    <header class="titlebar" data-titlebar {...dragRegionProps}>
      <span class="titlebar-brand">
        <EyeLogo size={18} />
        <span class="titlebar-word">vellmar</span>
      </span>
      <div class="titlebar-spacer" data-drag-region="" data-window-control />
      <AppMenu {...props} />
      {PLATFORM_KIND !== 'macos' && <WindowButtons />}
    </header>
  );
}

// ---- sidebar -------------------------------------------------------------------------------

function useSidebarLayout() {
  const [layout, setLayout] = useState({ collapsed: false, width: SIDEBAR.defaultWidth });
  const shown = useRef(layout);
  const touched = useRef(false);
  const pending = useRef({});
  const timer = useRef(null);
  const alive = useAlive();
  const show = (next) => {
    shown.current = next;
    setLayout(next);
  };
  const save = useCallback(() => {
    clearTimeout(timer.current);
    timer.current = null;
    const p = pending.current;
    pending.current = {};
    if ('width' in p) invoke('set_sidebar_width', { width: p.width }).catch(() => {});
    if ('collapsed' in p) invoke('set_sidebar_collapsed', { collapsed: p.collapsed }).catch(() => {});
  }, []);
  const schedule = () => {
    clearTimeout(timer.current);
    timer.current = setTimeout(save, 250);
  };
  const set = useCallback((next) => {
    const clamped = { collapsed: next.collapsed, width: clampWidth(next.width) };
    touched.current = true;
    const before = shown.current;
    if (clamped.width !== before.width) pending.current.width = clamped.width;
    if (clamped.collapsed !== before.collapsed) pending.current.collapsed = clamped.collapsed;
    show(clamped);
    schedule();
  }, []);
  const setCollapsed = useCallback((collapsed) => {
    if (collapsed === shown.current.collapsed) return;
    touched.current = true;
    pending.current.collapsed = collapsed;
    show({ ...shown.current, collapsed });
    schedule();
  }, []);
  useEffect(() => {
    invoke('sidebar_width').then((w) => {
      if (alive.current && !touched.current) show({ ...shown.current, width: clampWidth(w) });
    }, () => {});
    invoke('sidebar_collapsed').then((c) => {
      if (alive.current && !touched.current && typeof c === 'boolean') show({ ...shown.current, collapsed: c });
    }, () => {});
    return save;
  }, []);
  return { layout, set, setCollapsed, commit: save };
}

function SidebarDivider({ layout, set, commit, onDragging }) {
  const drag = useRef(null);
  const [dragging, setDragging] = useState(false);
  const width = columnWidth(layout);
  return (
    <div role="separator" aria-orientation="vertical" aria-label="resize the process list" aria-valuenow={width}
      aria-valuemin={SIDEBAR.rail} aria-valuemax={SIDEBAR.max} tabIndex={0} data-testid="sidebar-divider"
      data-dragging={dragging ? '' : undefined} class="sidebar-divider"
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        // A drag of the divider selects no text on either side of it; it still takes the focus.
        e.preventDefault();
        e.currentTarget.focus({ preventScroll: true });
        drag.current = { pointer: e.pointerId, x: e.clientX, start: layout };
        e.currentTarget.setPointerCapture?.(e.pointerId);
        setDragging(true);
        onDragging(true);
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d || d.pointer !== e.pointerId) return;
        set(dragLayout(d.start, e.clientX - d.x));
      }}
      onPointerUp={(e) => {
        if (!drag.current || drag.current.pointer !== e.pointerId) return;
        drag.current = null;
        setDragging(false);
        onDragging(false);
        commit();
      }}
      onMouseDown={(e) => e.preventDefault()}
      onPointerCancel={() => {
        drag.current = null;
        setDragging(false);
        onDragging(false);
        commit();
      }}
      onKeyDown={(e) => {
        const next = keyLayout(layout, e.key, e.shiftKey);
        if (!next) return;
        e.preventDefault();
        set(next);
      }}
      onKeyUp={commit}
      onBlur={commit} />
  );
}

// ---- what is refused now, and what the detail pane says ------------------------------------

// Why an added process would be refused now, in the words the list and its add button show.
const addBlocked = (rootProblem, configError) => {
  if (rootProblem) return 'processes can be added once vellmar can write to its data folder — see the notice above';
  if (configError) return 'processes can be added once config.json can be read — see above';
  return null;
};

// Why what is asked of the service would be refused now, by what is asked. Each request goes
// to the service through the data folder, and the restart flag is written there where the page
// restarts the service itself: while the folder has a problem every one of them is refused
// before anything is tried.
const SERVICE_ASKS = {
  join: 'a site can be joined',
  leave: 'this machine can leave its site',
  report: 'an issue can be submitted',
  restart: 'the service can be restarted',
  reboot: 'this machine can be restarted from here',
};
// A service that is not installed (the footer says so) has nothing to restart, and one being
// restarted (from here or from the icon's menu) is not asked again. A leave that the service's
// request folder could not take would be refused before anything is asked.
const serviceRefusals = (rootProblem, status, requestProblem) => {
  const refusals = Object.fromEntries(Object.entries(SERVICE_ASKS).map(([key, what]) =>
    [key, rootProblem ? `${what} once vellmar can write to its data folder — see the notice above` : null]));
  if (!refusals.restart && status?.installed === false) {
    refusals.restart = 'the vellmar service is not installed on this machine — there is nothing to restart';
  }
  if (!refusals.restart && status?.restarting === true) refusals.restart = BEING_RESTARTED;
  if (!refusals.leave && requestProblem) refusals.leave = `${requestProblem} — ${SERVICE_ASKS.leave} once it can`;
  return refusals;
};

// Why a change to a listed process would be refused now. Every change of config.json reads
// it afresh and writes it under the data folder, so either problem refuses it.
const editBlocked = (rootProblem, configError) => {
  if (rootProblem) return 'this process can be changed once vellmar can write to its data folder — see the notice above';
  if (configError) return 'this process can be changed once config.json can be read — see above';
  return null;
};

// The same, as a dialog over the page says it: the notice above lies under the dimmed page,
// so the cause is said in place.
const editBlockedInDialog = (rootProblem, configError) => {
  if (rootProblem) return `this process can be changed once vellmar can write to its data folder: ${rootProblem}`;
  if (configError) return `this process can be changed once config.json can be read: ${configError}`;
  return null;
};

// What the detail pane says with no process selected: it asks for a choice only where there is
// one to make.
const placeholderText = (configDoc, processes) => {
  if (configDoc.loading) return 'reading config.json…';
  if (configDoc.config === undefined && configDoc.error) return 'no process can be shown while config.json cannot be read';
  if (processes.length === 0) return 'no processes yet — a process shows its details here';
  return 'select a process to view its details';
};

// ---- the frame -----------------------------------------------------------------------------

export function AppFrame() {
  const toast = useToast();
  const alive = useAlive();
  const configDoc = useConfigDocument();
  const appStates = useAppStatesDocument();
  const poller = useServiceStatusPoller();
  const { pairWatch, restartWatch } = useLaunchFlags();
  const sidebar = useSidebarLayout();
  const [dividerDragging, setDividerDragging] = useState(false);
  const [selected, setSelected] = useState(null);
  // A leave the service carried out: the machine is in no site, whatever config.json said when
  // this window last read it (the service rewrites it as it leaves), until it is read again.
  const [leftSite, setLeftSite] = useState(false);

  const config = configDoc.config;
  const processes = Array.isArray(config?.processes) ? config.processes : [];

  const {
    hostname, startOnLogin, perms, rootProblem, requestProblem, sections,
    readStartOnLogin, readRequestProblem, changeStartOnLogin, toggleSection, recheck,
  } = useMachineReadings({ alive, toast, configDoc, appStates });
  useWindowManners({ toast });

  // Forget a selection that the configuration no longer holds.
  useEffect(() => {
    if (selected && config !== undefined && !processes.some((e) => e?.id === selected)) setSelected(null);
    setLeftSite(false);
  }, [config]);

  const dialogs = useDialogSlot({ pairWatch, restartWatch, poller, readRequestProblem, alive });
  const { held, take, setConfirm } = dialogs;

  const serviceAbsent = poller.status?.installed === false;
  const actions = useProcessActions({ configDoc, appStates, setSelected, setConfirm, toast, serviceAbsent });
  const runningPids = useRunningPids(appStates.states, serviceAbsent);
  const blocked = addBlocked(rootProblem, configDoc.error);
  const changeBlocked = editBlocked(rootProblem, configDoc.error);
  const addQueue = useAddQueue({ processes, add: actions.addFromFile, toast, refused: blocked });

  usePageReturnWords({ alive, toast, setSelected, addQueue });
  const { reloadWindow, exitAsked, answerExit } = useDraftQuestions({ toast, setConfirm });
  const heldReports = useHeldReports();
  const fileDragging = useWindowDrops({ otherDialog: dialogs.otherDialog, held, toast, addQueue });

  const settingsCall = (cmd) => invoke(cmd).catch((e) => toast({ kind: 'error', title: 'could not open system settings', description: errorText(e) }));

  const paired = isPaired(config);
  // For a join a launch flag asks for: not known while config.json is first read; one that
  // could not be read is no sign of a site.
  const pairedNow = leftSite ? false : config === undefined ? (configDoc.loading ? null : false) : paired === true;
  const site = siteLabel(config, poller.document);
  const timezone = scheduleTimezone(config, poller.document);
  const entry = selected ? processes.find((e) => e?.id === selected) : null;
  const width = columnWidth(sidebar.layout);
  const serviceRestart = useServiceRestart(toast, poller.refresh, poller.status);
  // The page's own restart counts from the press; the program's word covers the icon's menu.
  const status = serviceRestart.restarting && poller.status ? { ...poller.status, restarting: true } : poller.status;
  const refused = serviceRefusals(rootProblem, status, requestProblem);
  // A held report can be opened (read, copied) while the folder refuses a send: its dialog says so.
  const menuRefused = heldReports.count > 0 && refused.report ? { ...refused, report: null } : refused;

  return (
    <div class="frame" data-platform={PLATFORM_KIND}>
      <TitleBar paired={paired} refused={menuRefused} onReload={reloadWindow} startOnLogin={startOnLogin} onStartOnLogin={changeStartOnLogin} onMenuOpen={() => { readStartOnLogin(); readRequestProblem(); }}
        onJoin={() => take('join')} onLeave={() => take('leave')} onReport={() => take('report')}
        onRestartService={serviceRestart.restart} blocked={held.open} />
      <PermissionBanners rootProblem={rootProblem} screenRecording={perms.screenRecording} accessibility={perms.accessibility}
        clipboardSharing={perms.clipboardSharing}
        onOpenScreenRecordingSettings={() => settingsCall('open_screen_recording_settings')}
        onRequestAccessibility={() => settingsCall('request_accessibility')}
        onRecheckAccessibility={recheck('accessibility_granted', 'accessibility')}
        onRequestClipboardSharing={() => settingsCall('request_clipboard_sharing')}
        onRecheckClipboardSharing={recheck('clipboard_sharing', 'clipboardSharing')} />
      {configDoc.error && (
        <Callout testId="config-error" class="config-error failure-box">
          {/* A last copy is spoken of only when this window read one. */}
          <div>{config === undefined
            ? 'could not read config.json, so the processes in it cannot be shown.'
            : 'could not read config.json — showing the last copy this window read.'}</div>
          {/* The data folder's own words stand in its notice above: not said twice. */}
          {configDoc.error !== rootProblem && <div class="mono text-xs muted-fg">{configDoc.error}</div>}
        </Callout>
      )}
      <div class="main-row">
        <div class={cx('sidebar-col', dividerDragging && 'no-anim')} style={{ width: `${width}px` }}>
          <ProcessList entries={processes} states={appStates.states} selected={selected} onSelect={setSelected}
            onAdd={actions.add} onAction={actions.action} onReorder={actions.reorder} fileDragging={fileDragging}
            collapsed={sidebar.layout.collapsed} onCollapseChange={sidebar.setCollapsed}
            unread={config === undefined ? (configDoc.loading ? null : Boolean(configDoc.error)) : false} blocked={blocked}
            changeBlocked={changeBlocked} rootBlocked={Boolean(rootProblem)} markProblem={appStates.markProblem}
            statesError={appStates.error} serviceAbsent={serviceAbsent} underWay={actions.underWay} running={runningPids}
            waiting={addQueue.away ? addQueue.queue.length : 0} onShowWaiting={addQueue.bringBack} />
        </div>
        <SidebarDivider layout={sidebar.layout} set={sidebar.set} commit={sidebar.commit} onDragging={setDividerDragging} />
        <main class="detail-pane">
          {entry ? (
            <ProcessDetail key={entry.id} entry={entry} states={appStates.states} sections={sections} timezone={timezone}
              onToggleSection={toggleSection} blocked={changeBlocked} rootBlocked={Boolean(rootProblem)}
              dialogBlocked={editBlockedInDialog(rootProblem, configDoc.error)}
              markProblem={appStates.markProblem} statesError={appStates.error} serviceAbsent={serviceAbsent}
              busy={actions.underWay[entry.id] || null} running={runningPids} {...actions.forSelected(entry)} />
          ) : (
            // Under a file drag the overlay's pill stands where this sentence is: it gives way
            // rather than stick out from behind the pill.
            <div class="detail-placeholder" data-testid="detail-placeholder"
              style={fileDragging ? { visibility: 'hidden' } : undefined}>{placeholderText(configDoc, processes)}</div>
          )}
        </main>
      </div>
      <ServiceFooter status={status} document={poller.document} config={config} hostname={hostname}
        starting={poller.starting} start={serviceRunBySystem() ? undefined : poller.start}
        onJoin={() => take('join')} joinBlocked={refused.join} site={site} />
      <DialogSlot dialogs={dialogs} pairWatch={pairWatch} restartWatch={restartWatch} poller={poller} pairedNow={pairedNow}
        site={site} refused={refused} setLeftSite={setLeftSite} addQueue={addQueue} processes={processes}
        exitAsked={exitAsked} answerExit={answerExit} />
      <DropOverlay shown={fileDragging} blocked={blocked} inset={width + 1} />
    </div>
  );
}
