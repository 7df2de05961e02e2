// The selected process: its fields in three sections, its status and start, restart and kill.
import { useId, useRef, useState } from 'preact/hooks';
import { useEffect } from '../bridge/effect.js';
import { openDialog } from '../bridge/shell.js';
import { useAlive, useLatest } from '../bridge/hooks.js';
import { platformTexts } from '../lib/platform.js';
import {
  busyWords, formTexts, isLive, LAUNCH_MODE_LABELS, LAUNCH_MODES, markRefusal, NO_SERVICE_LAUNCH, NO_SERVICE_RESTART, PRIORITIES,
  readLaunchMode, readPriority, readVisibility, saveRule, shownState, statusLabel, STATUSES, TEXT_FIELDS, VISIBILITIES,
} from '../lib/processes.js';
import { scheduleSummary } from '../lib/schedule.js';
import { distanceAgo, startedTooltip } from '../lib/time.js';
import { errorText } from '../lib/util.js';
import { Button, cx } from './kit.jsx';
import { Tooltip } from './tooltip.jsx';
import { useToast } from './notices.jsx';
import { IconAlert, IconChevronRight, IconFile, IconFolder, IconPencil, IconRotateCcw, IconSkull } from './icons.jsx';
import { PathField } from './pathField.jsx';
import { ScheduleEditor } from './scheduleEditor.jsx';
import { useScrollFade } from './processList.jsx';

const same = (a, b) => TEXT_FIELDS.every((k) => a[k] === b[k]);

function Section({ title, testId, open, onToggle, note, dimmed, children }) {
  return (
    <section class={cx('detail-section', dimmed && 'dimmed-header')}>
      <button type="button" class="section-toggle" aria-expanded={open ? 'true' : 'false'} data-testid={testId}
        onClick={() => onToggle(!open)}>
        <IconChevronRight size={14} class={cx('chevron', open && 'open')} />
        <span>{title}</span>
        {note && <span class="section-note">{note}</span>}
      </button>
      {open && <div class="section-body">{children}</div>}
    </section>
  );
}

const Label = ({ text, tip, htmlFor }) => (
  <Tooltip text={tip} side="top"><label class="field-label" for={htmlFor}>{text}</label></Tooltip>
);

function useNow(intervalMs) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(t);
  }, []);
  return now;
}

export function ProcessDetail({
  entry, states, sections, timezone, onToggleSection, onSave, onLaunchMode, onSchedules, onPriority, onVisibility,
  onRestart, onKill, blocked, rootBlocked, markProblem, statesError, dialogBlocked = blocked, serviceAbsent = false,
  busy = null, running = null,
}) {
  const texts = platformTexts();
  const toast = useToast();
  const stored = formTexts(entry);
  const entryRef = useLatest(entry);
  const alive = useAlive();
  const form = useRef(null);
  if (form.current === null) {
    form.current = { known: stored, synced: stored, focused: null, pending: false, lastSaved: null, lastSavedAt: 0 };
  }
  const [shown, setShown] = useState(stored);
  const shownRef = useRef(shown);
  const show = (t) => { shownRef.current = t; setShown(t); };
  const [editing, setEditing] = useState(false);
  const now = useNow(30000);
  const fade = useScrollFade();
  const reasonId = useId();
  const blockedRef = useLatest(blocked);

  // A reload of the configuration while the same process stays selected.
  const storedKey = JSON.stringify(stored);
  useEffect(() => {
    const f = form.current;
    if (same(stored, f.known)) return;
    f.known = stored;
    if (f.focused === null) {
      f.synced = stored;
      show(stored);
    } else {
      f.pending = true;
    }
  }, [storedKey]);

  const attempt = (texts7) => {
    if (blockedRef.current) return;
    const f = form.current;
    const saved = saveRule(texts7);
    if (saved.name === '') return;
    const current = formTexts(entry);
    if (same(saved, current)) {
      f.synced = current;
      show(current);
      return;
    }
    const t = Date.now();
    if (f.lastSaved && same(saved, f.lastSaved) && t - f.lastSavedAt < 100) return;
    f.lastSaved = saved;
    f.lastSavedAt = t;
    f.known = saved;
    f.synced = saved;
    show(saved);
    Promise.resolve(onSave(saved)).then((written) => {
      if (written === false && alive.current && f.lastSaved === saved) refused();
    });
  };

  // A refused save leaves the file as it was: the fields show what it holds again, but for
  // the one being typed in now.
  const refused = () => {
    const f = form.current;
    const current = formTexts(entryRef.current);
    f.lastSaved = null;
    f.known = current;
    f.synced = current;
    f.pending = false;
    const kept = f.focused === null || blockedRef.current ? current : { ...current, [f.focused]: shownRef.current[f.focused] };
    show(kept);
  };

  // Once changes are refused the form shows only what the file holds: text typed but not yet
  // saved could no longer be.
  useEffect(() => {
    if (blocked) refused();
  }, [Boolean(blocked)]);

  const leave = () => {
    const f = form.current;
    f.focused = null;
    if (!same(shownRef.current, f.synced)) {
      attempt(shownRef.current);
      f.pending = false;
    } else if (f.pending) {
      const current = formTexts(entry);
      f.known = current;
      f.synced = current;
      show(current);
      f.pending = false;
    }
  };

  // While changes are refused the fields can still be read, selected and copied, never changed.
  const fieldProps = (key) => ({
    value: shown[key],
    readOnly: Boolean(blocked),
    'aria-describedby': blocked ? reasonId : undefined,
    onInput: (v) => show({ ...shownRef.current, [key]: v }),
    onFocus: () => { form.current.focused = key; },
    onBlur: leave,
    onKeyDown: (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        attempt(shownRef.current);
        e.currentTarget.blur();
      }
    },
  });
  const inputProps = (key) => {
    const p = fieldProps(key);
    return { ...p, onInput: (e) => p.onInput(e.currentTarget.value) };
  };

  const browse = async (key) => {
    const start = shownRef.current[key].trim() || undefined;
    const options = key === 'exe_path'
      ? { title: texts.pickerTitle, filters: texts.pickerFilters || undefined, multiple: false, directory: false, defaultPath: start }
      : key === 'file_path'
        ? { title: texts.filePickerTitle, multiple: false, directory: false, defaultPath: start }
        : { title: 'select a working directory', multiple: false, directory: true, defaultPath: start };
    let chosen;
    try {
      chosen = await openDialog(options);
    } catch (e) {
      toast({ kind: 'error', title: 'could not open the file picker', description: errorText(e) });
      return;
    }
    if (Array.isArray(chosen)) [chosen] = chosen;
    if (typeof chosen !== 'string') return;
    const next = { ...shownRef.current, [key]: chosen };
    show(next);
    attempt(next);
  };

  // `serviceAbsent`: the service is not installed here (the footer says so).
  // `busy`: a kill or restart of it asked here and not yet ended; `running`: the pids known to run.
  const { status, startedAt, recorded } = shownState(states, entry.id, serviceAbsent, { running, busy });
  const live = isLive(status);
  const label = statusLabel(status, busy);
  // Restart marks the process restarting before it stops it, and kill marks it killed after:
  // both write the states document under the data folder, and the service reads a stop that
  // was never marked as a crash. So neither is offered while that folder cannot be written;
  // an unreadable config.json alone does not stop them. The states document lies in its own
  // folder (tmp/), which may refuse what the data folder takes.
  const unmarkable = rootBlocked || Boolean(markProblem);
  const restartTip = busy ? `restart — ${busyWords(busy)}`
    : !live ? `restart — nothing to restart while this process is ${label}`
    : serviceAbsent ? `restart — ${NO_SERVICE_RESTART}`
    : rootBlocked ? 'restart — not while vellmar cannot write to its data folder, where the restart is marked for the service — see the notice above'
      : markProblem ? `restart — not while ${markRefusal('restart', markProblem)}`
        : 'restart — stop it and let the service start it again';
  const killTip = busy ? `kill — ${busyWords(busy)}`
    : !live ? `kill — nothing to terminate while this process is ${label}`
    : rootBlocked ? 'kill — not while vellmar cannot write to its data folder, where the stop is marked as wanted for the service — see the notice above'
      : markProblem ? `kill — not while ${markRefusal('kill', markProblem)}`
        : 'kill — terminate it now, without a crash alert';
  const describe = blocked ? reasonId : undefined;
  const mode = readLaunchMode(entry);
  const off = mode === 'off';
  const modeIndex = LAUNCH_MODES.indexOf(mode);

  const pathRows = [
    { key: 'exe_path', label: texts.label, tip: texts.tooltip, browse: texts.browseAria, placeholder: texts.placeholder, icon: IconFile },
    { key: 'file_path', label: 'path / args', tip: texts.fileTooltip, browse: 'browse for a file', placeholder: 'a file to open, or command line arguments', icon: IconFile },
    { key: 'cwd', label: 'cwd', tip: 'the folder the process starts in — set it when your app loads files by relative paths', browse: 'browse for a working directory', placeholder: 'the working directory for your process', icon: IconFolder },
  ];

  return (
    <div class="process-detail">
      <div class="detail-header" data-testid="detail-header">
        <div class="detail-name">
          <Label text="name" tip="the display name for this process — how it appears here and on the dashboard" htmlFor="detail-name" />
          <input id="detail-name" class="input name-input" placeholder="name of your process" {...inputProps('name')} />
        </div>
        <div class="detail-status-row">
          <div class="detail-state">
            <Tooltip text={recorded === status ? 'what the service reports for this process right now'
              : `app_states.json marks it ${STATUSES[recorded].label}, but the vellmar service, which would act on that, is not installed on this machine`}>
              <span class="detail-status" data-testid="detail-status" data-busy={busy || undefined} data-tip-clear style={{ color: `var(${busy ? '--warning' : STATUSES[status].text})` }}>{label}</span>
            </Tooltip>
            {statesError && (
              <Tooltip text={`app_states.json could not be read: ${statesError}`}>
                <span class="detail-started" data-testid="detail-status-stale">as last read</span>
              </Tooltip>
            )}
            {/* Said of the instance that runs: not while it is restarted (the time is the old one's). */}
            {startedAt !== null && live && status !== 'RESTARTING' && (
              <Tooltip text={`launched ${startedTooltip(startedAt)}`}>
                <span class="detail-started" data-testid="detail-started" data-started-at={startedAt}>
                  started {distanceAgo(startedAt, now)}
                </span>
              </Tooltip>
            )}
          </div>
          <div class="detail-actions">
            <Tooltip text={restartTip}>
              <Button variant="outline" size="sm" disabled={Boolean(busy) || !live || serviceAbsent || unmarkable}
                aria-busy={busy === 'restart' ? 'true' : undefined} onClick={onRestart}><IconRotateCcw size={14} />restart process</Button>
            </Tooltip>
            <Tooltip text={killTip}>
              <Button variant="destructive" size="sm" disabled={Boolean(busy) || !live || unmarkable}
                aria-busy={busy === 'kill' ? 'true' : undefined} onClick={onKill}><IconSkull size={14} />kill process</Button>
            </Tooltip>
          </div>
        </div>
        {blocked && (
          <div class="detail-blocked" id={reasonId} data-testid="detail-blocked">
            <IconAlert size={14} class="shrink-0" />
            <span>{blocked}</span>
          </div>
        )}
      </div>
      <div class="detail-body" ref={fade.ref} onScroll={fade.onScroll}>
        <Section title="what to run" testId="what-to-run-toggle" open={sections.whatToRun} onToggle={(o) => onToggleSection('whatToRun', o)}>
          {pathRows.map((row) => (
            <div class="field-row" key={row.key}>
              <Label text={row.label} tip={row.tip} htmlFor={`detail-${row.key}`} />
              <div class="path-row">
                <button type="button" class="icon-button bordered" aria-label={row.browse} disabled={Boolean(blocked)}
                  aria-describedby={describe} onClick={() => browse(row.key)}>
                  <row.icon size={16} />
                </button>
                <PathField id={`detail-${row.key}`} label={row.label} placeholder={row.placeholder} {...fieldProps(row.key)}
                  describedBy={blocked ? reasonId : undefined} />
              </div>
            </div>
          ))}
        </Section>
        <Section title="when to run" testId="when-to-run-toggle" open={sections.whenToRun} onToggle={(o) => onToggleSection('whenToRun', o)}>
          <div class="field-row">
            <Label text="launch mode" tip="off: vellmar leaves it alone · always on: kept running 24/7 and relaunched if it crashes · scheduled: runs during the time windows you set" />
            <div class="launch-mode-row">
              <div class="segmented" role="radiogroup" aria-label="launch mode" data-testid="launch-mode" data-mode={mode}
                aria-disabled={blocked ? 'true' : undefined} aria-describedby={describe}>
                <span class={cx('segmented-indicator', `mode-${mode}`)} data-testid="launch-mode-indicator"
                  style={{ transform: `translateX(${modeIndex * 100}%)` }} />
                {LAUNCH_MODES.map((m) => (
                  <button key={m} type="button" role="radio" aria-checked={m === mode ? 'true' : 'false'}
                    data-testid={`launch-mode-${m}`} class={cx('segment', m === mode && `active mode-${m}`)}
                    disabled={Boolean(blocked)} aria-describedby={describe}
                    onClick={() => m !== mode && onLaunchMode(m)}
                    onKeyDown={(e) => {
                      const d = e.key === 'ArrowRight' ? 1 : e.key === 'ArrowLeft' ? -1 : 0;
                      if (!d) return;
                      e.preventDefault();
                      const sibs = e.currentTarget.parentElement.querySelectorAll('[role="radio"]');
                      sibs[(LAUNCH_MODES.indexOf(m) + d + 3) % 3].focus();
                    }}>
                    {LAUNCH_MODE_LABELS[m]}
                  </button>
                ))}
              </div>
              <Tooltip text={blocked || 'edit schedule'}>
                <button type="button" class="icon-button bordered joined" aria-label="edit schedule" data-testid="edit-schedule"
                  disabled={Boolean(blocked)} aria-describedby={describe} onClick={() => setEditing(true)}><IconPencil size={14} /></button>
              </Tooltip>
              {mode === 'scheduled' && <span class="schedule-note" data-testid="schedule-note">{scheduleSummary(entry.schedules)}</span>}
            </div>
            {serviceAbsent && <div class="launch-mode-note" data-testid="launch-mode-no-service">{NO_SERVICE_LAUNCH}</div>}
          </div>
          <div class={cx('timing', off && 'dimmable')} data-testid="when-to-run-timing" data-dimmed={off ? '' : undefined}>
            <div class="field-row compact">
              <Label text="delay (sec)" htmlFor="detail-delay" tip="seconds to wait before launching this process on startup — stagger heavy apps so they don't fight over the gpu" />
              <input id="detail-delay" class="input" inputMode="decimal" {...inputProps('time_delay')} />
            </div>
            <div class="field-row compact">
              <Label text="wait (sec)" htmlFor="detail-wait" tip="seconds to wait after launch before monitoring starts — give slow apps time to boot before crash checks apply" />
              <input id="detail-wait" class="input" inputMode="decimal" {...inputProps('time_to_init')} />
            </div>
          </div>
        </Section>
        <Section title="how to run" testId="how-to-run-toggle" open={sections.howToRun} dimmed={off}
          note={off ? '· applies once a launch mode is set' : null} onToggle={(o) => onToggleSection('howToRun', o)}>
          <div class={cx('how-fields', off && 'dimmable')} data-testid="how-to-run-fields" data-dimmed={off ? '' : undefined}>
            <div class="field-row compact">
              <Label text="attempts" htmlFor="detail-attempts" tip="max relaunch attempts before an automatic machine restart is initiated — 0 is unlimited" />
              <input id="detail-attempts" class="input" inputMode="numeric" {...inputProps('relaunch_attempts')} />
            </div>
            {texts.launchOptions && (
              <>
                <div class="field-row compact">
                  <Label text="priority" htmlFor="detail-priority" tip="windows cpu priority for this process — leave normal unless it must outrank everything else" />
                  <select id="detail-priority" class="select" data-testid="priority" value={readPriority(entry)}
                    disabled={Boolean(blocked)} aria-describedby={describe}
                    onChange={(e) => onPriority(e.currentTarget.value)}>
                    {PRIORITIES.map((v) => <option key={v} value={v}>{v.toLowerCase()}</option>)}
                  </select>
                </div>
                <div class="field-row compact">
                  <Label text="visibility" htmlFor="detail-visibility" tip="window visibility on launch — hidden suppresses the console window (ideal for background scripts); apps that create their own windows stay visible" />
                  <select id="detail-visibility" class="select" data-testid="visibility" value={readVisibility(entry)}
                    disabled={Boolean(blocked)} aria-describedby={describe}
                    onChange={(e) => onVisibility(e.currentTarget.value)}>
                    {VISIBILITIES.map((v) => <option key={v} value={v}>{v.toLowerCase()}</option>)}
                  </select>
                </div>
              </>
            )}
          </div>
        </Section>
      </div>
      <ScheduleEditor open={editing} processId={entry.id} processName={entry.name} schedules={entry.schedules} timezone={timezone} onClose={() => setEditing(false)}
        onSave={onSchedules} blocked={dialogBlocked} />
    </div>
  );
}
