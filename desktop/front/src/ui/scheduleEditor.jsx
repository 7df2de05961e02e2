// The schedule editor: blocks of days and time ranges, with the week at a glance.
import { useId, useRef, useState } from 'preact/hooks';
import { useEffect } from '../bridge/effect.js';
import {
  blocksToSave, clockSentence, DAY_LETTERS, DAY_NAMES, DAYS, editorStart, formatTime, localeClockStyle, newRange,
  nextColorIndex, paletteIndex, parseTypedTime, stepTime, weekSegments,
} from '../lib/schedule.js';
import { saveFailure } from '../lib/documents.js';
import { dropDraft, keepDraft } from '../lib/drafts.js';
import { isPlainObject } from '../lib/util.js';
import { SCHEDULE_CHANGED, sameSchedules } from '../lib/processes.js';
import { useAlive, useLatest } from '../bridge/hooks.js';
import { Button, Callout, cx } from './kit.jsx';
import { Dialog } from './dialog.jsx';
import { Tooltip } from './tooltip.jsx';
import { useToast } from './notices.jsx';
import { IconChevronDown, IconChevronUp, IconInfo, IconMinus, IconPlus, IconTrash } from './icons.jsx';

const CLOCK_STYLE = localeClockStyle();
const token = (k, part) => `var(--block-${k + 1}${part ? `-${part}` : ''})`;

export function WeekSummary({ blocks, large }) {
  const segments = weekSegments(blocks);
  return (
    <div class={cx('week-summary', large && 'large')} data-testid="week-summary">
      {DAYS.map((day) => {
        const segs = segments[day];
        return (
          <div key={day} class="week-day" data-testid={`week-summary-${day}`} data-active={segs.length ? '' : undefined}>
            <div class={cx('week-bar', segs.length && 'active')}>
              {segs.map((s, i) => (
                <span key={i} class="week-seg" style={{
                  top: `${(s.start / 1440) * 100}%`,
                  height: `${Math.max(2, ((s.stop - s.start) / 1440) * 100)}%`,
                  background: token(s.color, 'bar'),
                }} />
              ))}
            </div>
            <span class="week-letter" style={segs.length ? { color: token(segs[0].color, 'ink') } : undefined}>{DAY_LETTERS[day]}</span>
          </div>
        );
      })}
    </div>
  );
}

function DayPills({ days, color, onChange, disabled }) {
  const dragSelect = useRef(typeof matchMedia === 'function' && matchMedia('(pointer: fine)').matches).current;
  const drag = useRef(null);
  const latest = useRef(days);
  latest.current = days;
  useEffect(() => {
    const end = () => { drag.current = null; };
    window.addEventListener('pointerup', end);
    return () => window.removeEventListener('pointerup', end);
  }, []);
  const apply = (day, mode) => {
    if (disabled) return;
    const cur = latest.current;
    if (mode === 'add' && !cur.includes(day)) onChange([...cur, day]);
    if (mode === 'remove' && cur.includes(day)) onChange(cur.filter((d) => d !== day));
  };
  return (
    <div class="day-pills" role="group" aria-label="days">
      {DAYS.map((day) => {
        const on = days.includes(day);
        return (
          <Tooltip key={day} text={DAY_NAMES[day]}>
            <button type="button" class={cx('day-pill', on && 'on')} aria-pressed={on ? 'true' : 'false'} aria-label={DAY_NAMES[day]}
              data-day={day} style={on ? { background: token(color), color: token(color, 'foreground') } : undefined}
              onPointerDown={(e) => {
                if (!dragSelect || e.button !== 0) return;
                const mode = latest.current.includes(day) ? 'remove' : 'add';
                drag.current = mode;
                apply(day, mode);
                e.currentTarget.releasePointerCapture?.(e.pointerId);
              }}
              onPointerEnter={() => { if (drag.current) apply(day, drag.current); }}
              onClick={(e) => {
                if (dragSelect && e.detail > 0) return;
                apply(day, latest.current.includes(day) ? 'remove' : 'add');
              }}>
              {DAY_LETTERS[day]}
            </button>
          </Tooltip>
        );
      })}
    </div>
  );
}

function TimeInput({ value, onChange, label }) {
  const [edit, setEdit] = useState(null);
  const input = useRef(null);
  const dropped = useRef(false);
  // A click's mouseup would clear the selection made on focus; the first one after focus keeps it.
  const keepSelection = useRef(false);
  const commit = () => {
    if (edit !== null) {
      // The field itself, not the last render's state: Enter can come before the render of the last key.
      const text = input.current ? input.current.value : edit;
      const parsed = parseTypedTime(text, CLOCK_STYLE, Number(value.slice(0, 2)));
      if (parsed) onChange(parsed);
    }
    setEdit(null);
  };
  const step = (minutes) => {
    const next = stepTime(value, minutes);
    onChange(next);
    if (edit !== null) setEdit(formatTime(next, CLOCK_STYLE));
  };
  return (
    <span class="time-input">
      <Tooltip text="type a time (e.g. 9:00, 5pm, 17:00) or use ↑↓ arrows">
        <input ref={input} class="input mono time-field" aria-label={label}
          value={edit !== null ? edit : formatTime(value, CLOCK_STYLE)}
          onFocus={(e) => { setEdit(formatTime(value, CLOCK_STYLE)); e.currentTarget.select(); keepSelection.current = true; }}
          onMouseUp={(e) => { if (keepSelection.current) { keepSelection.current = false; e.preventDefault(); } }}
          onInput={(e) => setEdit(e.currentTarget.value)}
          onBlur={() => { if (dropped.current) { dropped.current = false; setEdit(null); } else commit(); }}
          onKeyDown={(e) => {
            if (e.key === 'Enter') { e.preventDefault(); e.currentTarget.blur(); }
            else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); dropped.current = true; e.currentTarget.blur(); }
            else if (e.key === 'ArrowUp') { e.preventDefault(); step(60); }
            else if (e.key === 'ArrowDown') { e.preventDefault(); step(-60); }
          }} />
      </Tooltip>
      <span class="time-steps">
        <button type="button" tabIndex={-1} aria-label="+15 min" onPointerDown={(e) => e.preventDefault()} onClick={() => step(15)}>
          <IconChevronUp size={10} />
        </button>
        <button type="button" tabIndex={-1} aria-label="-15 min" onPointerDown={(e) => e.preventDefault()} onClick={() => step(-15)}>
          <IconChevronDown size={10} />
        </button>
      </span>
    </span>
  );
}

// Edits not yet saved, by process id: { name, blocks, from } (the process's name, the blocks as
// edited, the stored schedule they were made from), kept while the editor gives way to another
// dialog or its page goes: the program keeps a copy ({ edits: [{ id, name, blocks, from }, …] }),
// and the editor's next opening for that process shows it again, saying so where the stored
// schedule changed meanwhile.
const unsaved = new Map();
const keepUnsaved = () => {
  if (unsaved.size) keepDraft('schedule', { edits: [...unsaved].map(([id, edit]) => ({ id, ...edit })) });
  else dropDraft('schedule');
};
const looksLikeBlocks = (blocks) => Array.isArray(blocks) && blocks.length > 0 && blocks.every((b) => isPlainObject(b)
  && Array.isArray(b.days) && Array.isArray(b.ranges) && b.ranges.every((r) => isPlainObject(r)
  && typeof r.start === 'string' && typeof r.stop === 'string'));
// A page that came back takes the edits its program kept: answers [{ id, name }] of those.
export function takeKeptSchedules(draft) {
  const edits = isPlainObject(draft) && Array.isArray(draft.edits) ? draft.edits : [];
  for (const e of edits) {
    if (!isPlainObject(e) || typeof e.id !== 'string' || !looksLikeBlocks(e.blocks)) continue;
    unsaved.set(e.id, { name: typeof e.name === 'string' ? e.name : '', blocks: e.blocks, ...(Object.hasOwn(e, 'from') ? { from: e.from } : {}) });
  }
  return [...unsaved].map(([id, { name }]) => ({ id, name }));
}

// `blocked`: why a saved schedule would be refused now; the blocks can then be read, not changed.
// `onSave(list)` answers a promise that settles once the change has landed in config.json or
// failed: the editor closes only on the first, and on the second stays with the blocks as they
// were and says what failed beside its buttons.
export function ScheduleEditor({ open, processId, processName, schedules, timezone, onClose, onSave, blocked }) {
  const toast = useToast();
  const [blocks, setBlocks] = useState(() => editorStart(schedules));
  // What the editor opened with: blocks that differ from it are an edit not yet saved.
  const [start, setStart] = useState(blocks);
  // The opening shows an edit kept from before (another dialog took the window, or the page
  // came back).
  const [back, setBack] = useState(false);
  // The stored schedule this opening showed: a save lands only on it. And whether a kept edit
  // was made from another one (the stored schedule changed since), or a save found it changed.
  const seen = useRef(schedules);
  const [changedUnder, setChangedUnder] = useState(false);
  const gaveWay = useRef(false);
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState(null);
  const savingRef = useRef(false);
  const openRef = useLatest(open);
  const alive = useAlive();
  useEffect(() => {
    if (!open) return undefined;
    gaveWay.current = false;
    const fresh = editorStart(schedules);
    const keptEdit = unsaved.get(processId);
    const kept = keptEdit?.blocks ?? null;
    seen.current = schedules;
    setBlocks(kept || fresh);
    setStart(fresh);
    setBack(Boolean(kept));
    setChangedUnder(Boolean(kept) && Object.hasOwn(keptEdit, 'from') && !sameSchedules(keptEdit.from, schedules));
    setFailure(null);
    // Closed by the person (cancel, save, Escape with nothing changed, a press beside it that costs nothing), the
    // edit is theirs to have thrown away or saved; given way, it is kept.
    return () => {
      if (gaveWay.current || !unsaved.delete(processId)) return;
      keepUnsaved();
    };
  }, [open]);
  const edited = JSON.stringify(blocks) !== JSON.stringify(start);
  useEffect(() => {
    if (!open) return;
    if (edited) {
      // Made from what the edit first began on: a later opening compares with that.
      const from = unsaved.has(processId) && Object.hasOwn(unsaved.get(processId), 'from') ? unsaved.get(processId).from : seen.current ?? null;
      unsaved.set(processId, { name: processName || '', blocks, from });
      keepUnsaved();
    } else if (unsaved.delete(processId)) {
      keepUnsaved();
    }
  }, [open, blocks, start]);
  const giveWay = () => {
    gaveWay.current = true;
    if (edited) toast({ kind: 'info', title: 'your unsaved schedule changes were kept — edit schedule opens with them again' });
    onClose();
  };
  // While the save is under way the editor is the save's: it is neither changed nor closed.
  const close = () => { if (!savingRef.current) onClose(); };
  const save = () => {
    if (savingRef.current) return;
    savingRef.current = true;
    setSaving(true);
    setFailure(null);
    const settle = () => {
      savingRef.current = false;
      if (alive.current) setSaving(false);
    };
    Promise.resolve().then(() => onSave(blocksToSave(blocks), seen.current)).then(() => {
      settle();
      if (alive.current && openRef.current) onClose();
    }, (e) => {
      settle();
      let said = saveFailure(e, 'save the schedule', 'save schedule');
      if (e?.kind === SCHEDULE_CHANGED) {
        // What is stored now is what the next save lands on: the person has been told of it
        // (beside the buttons, where nothing above them moves).
        seen.current = e.now;
        said = { head: 'could not save the schedule — another program changed it while you edited it, and nothing was saved; save schedule again replaces that change with yours', text: null };
      }
      // An editor that went meanwhile (its process with it) leaves the failure to a toast.
      if (alive.current && openRef.current) setFailure(said);
      else toast({ kind: 'error', title: said.head, description: said.text });
    });
  };
  const change = (i, f) => setBlocks((bs) => bs.map((b, k) => (k === i ? f(b) : b)));
  const reasonId = useId();
  return (
    <Dialog open={open} onClose={close} title="configure schedule" description={clockSentence(timezone)} width={40}
      testId="schedule-editor" dismissable={!saving} onGiveWay={giveWay} onKeep={giveWay}
      keep={edited ? 'a click beside this dialog keeps your changes — cancel throws them away, save schedule keeps them' : null}
      footer={(
        <>
          {failure && (
            // In the footer, above its buttons: in sight however the blocks are scrolled.
            <Callout testId="schedule-error" tone="danger" class="dialog-footer-note failure-box">
              <div>{failure.head}</div>
              {failure.text && <div class="mono text-xs muted-fg">{failure.text}</div>}
            </Callout>
          )}
          <Button variant="outline" disabled={saving} onClick={close}>cancel</Button>
          <Button disabled={Boolean(blocked) || saving} aria-describedby={blocked ? reasonId : undefined}
            onClick={save}>{saving ? 'saving…' : 'save schedule'}</Button>
        </>
      )}>
      {back && edited && (
        <p class="notice" role="status" data-testid="schedule-back">your unsaved changes are back — save schedule keeps them, cancel throws them away</p>
      )}
      {changedUnder && (
        <p class="notice" role="status" data-testid="schedule-changed">
          the schedule was changed elsewhere after these changes were begun — save schedule replaces that change with what is shown here; cancel keeps it
        </p>
      )}
      {blocked && <div class="error-box" role="alert" id={reasonId} data-testid="schedule-blocked">{blocked}</div>}
      <div class="panel">
        <div class="panel-title"><IconInfo size={14} />week at a glance</div>
        <WeekSummary blocks={blocks} large />
      </div>
      <fieldset class="block-list" disabled={Boolean(blocked) || saving} aria-describedby={blocked ? reasonId : undefined}>
        {blocks.map((block, i) => {
          const color = paletteIndex(block, i);
          return (
            <div class="block" key={i} data-testid="schedule-block">
              <div class="block-head">
                <span class="block-dot" style={{ background: token(color) }} />
                <input class="input block-name" placeholder={`block ${i + 1}`} aria-label={`block ${i + 1} name`} value={block.name || ''}
                  onInput={(e) => {
                    const v = e.currentTarget.value;
                    change(i, (b) => {
                      const { name, ...rest } = b;
                      return v ? { ...rest, name: v } : rest;
                    });
                  }} />
                {blocks.length > 1 && (
                  <button type="button" class="icon-button danger" aria-label={`remove block ${i + 1}`}
                    onClick={() => setBlocks((bs) => bs.filter((_, k) => k !== i))}><IconTrash size={14} /></button>
                )}
              </div>
              <DayPills days={block.days} color={color} disabled={Boolean(blocked) || saving} onChange={(days) => change(i, (b) => ({ ...b, days }))} />
              {block.ranges.map((r, j) => {
                const overnight = r.start > r.stop;
                const setRange = (part) => (v) => change(i, (b) => ({
                  ...b, ranges: b.ranges.map((x, k) => (k === j ? { ...x, [part]: v } : x)),
                }));
                return (
                  <div key={j} class="range">
                    <div class="range-row">
                      <TimeInput value={r.start} label="start" onChange={setRange('start')} />
                      <span class="muted-fg">to</span>
                      <TimeInput value={r.stop} label="stop" onChange={setRange('stop')} />
                      {overnight && <span class="badge">+1 day</span>}
                      {block.ranges.length > 1 && (
                        <Tooltip text="remove time range">
                          <button type="button" class="icon-button" aria-label="remove time range"
                            onClick={() => change(i, (b) => ({ ...b, ranges: b.ranges.filter((_, k) => k !== j) }))}>
                            <IconMinus size={14} />
                          </button>
                        </Tooltip>
                      )}
                      {j === block.ranges.length - 1 && (
                        <Tooltip text="add time range">
                          <button type="button" class="icon-button" aria-label="add time range"
                            onClick={() => change(i, (b) => ({ ...b, ranges: [...b.ranges, newRange()] }))}>
                            <IconPlus size={14} />
                          </button>
                        </Tooltip>
                      )}
                    </div>
                    {overnight && <div class="range-note">ends the following day — schedule days control when it <strong>starts</strong></div>}
                  </div>
                );
              })}
            </div>
          );
        })}
        <button type="button" class="add-block" onClick={() => setBlocks((bs) => [...bs, {
          days: ['mon', 'tue', 'wed', 'thu', 'fri'], ranges: [newRange()], colorIndex: nextColorIndex(bs),
        }])}><IconPlus size={14} />add schedule block</button>
      </fieldset>
    </Dialog>
  );
}
