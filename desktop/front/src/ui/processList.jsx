// The process list in the sidebar: rows with status, drag to reorder, actions menu, the rail.
import { useRef, useState } from 'preact/hooks';
import { useEffect } from '../bridge/effect.js';
import { platformTexts } from '../lib/platform.js';
import {
  busyWords, fieldText, isLive, markRefusal, NO_SERVICE_RESTART, shownState, statusLabel, STATUSES, UNTITLED,
} from '../lib/processes.js';
import { cx } from './kit.jsx';
import { Tooltip } from './tooltip.jsx';
import { ContextMenu } from './menus.jsx';
import { showWaitingLabel } from './addProcess.jsx';
import { IconAlert, IconFileX, IconGrip, IconPanelClose, IconPanelOpen, IconPlus, IconProcess, IconRotateCcw, IconSkull, IconCopy, IconTrash, IconUpload } from './icons.jsx';

export const StatusDot = ({ status, class: cls, testId }) => {
  const s = STATUSES[status];
  return (
    <span class={cx('status-dot', !s.dot && 'status-dot-hollow', cls)} data-testid={testId}
      style={s.dot ? { background: `var(${s.dot})` } : undefined} aria-hidden="true" />
  );
};

// Fades the top edge of a scrolling area by the distance scrolled, at most 24 px.
export function useScrollFade() {
  const ref = useRef(null);
  const update = () => {
    const el = ref.current;
    if (!el) return;
    const d = Math.min(24, el.scrollTop);
    const mask = d > 0 ? `linear-gradient(to bottom, transparent, black ${d}px)` : '';
    el.style.maskImage = mask;
    el.style.webkitMaskImage = mask;
  };
  useEffect(update);
  return { ref, onScroll: update };
}

const setRowDragging = (on) => {
  if (on) document.body.dataset.rowDragging = 'true';
  else delete document.body.dataset.rowDragging;
};

// `unread`: the configuration could not be read and this window holds no copy of it, so what
// it lists is unknown (null while the first read is under way: nothing is said yet).
// `blocked`: why an added process would be refused now (the data folder cannot be written,
// or the configuration read), or none; `changeBlocked` the same for a listed one (duplicate,
// delete, reorder); `rootBlocked`: the data folder cannot be written, where restart and kill
// mark the process for the service; `markProblem`: why the states document's own folder
// cannot be written, which stops them too; `statesError`: why the statuses shown are the
// last copy read; `serviceAbsent`: the service is not installed, so nothing would restart.
export function ProcessList({
  entries, states, selected, onSelect, onAdd, onAction, onReorder, fileDragging, collapsed, onCollapseChange, unread, blocked,
  changeBlocked, rootBlocked, markProblem, statesError, serviceAbsent = false, waiting = 0, onShowWaiting,
  underWay = {}, running = null,
}) {
  const texts = platformTexts();
  const [drag, setDrag] = useState(null);
  const dragRef = useRef(null);
  const rowsRef = useRef(null);
  const [menu, setMenu] = useState(null);
  const [roomHeight, setRoomHeight] = useState(null);
  const room = useRef(null);
  const fade = useScrollFade();

  // A newly selected process (one just added lands at the end) is brought into view.
  const scrolledTo = useRef(null);
  useEffect(() => {
    if (selected === scrolledTo.current) return;
    const row = rowsRef.current?.querySelector(`[data-testid="process-row"][data-process-id="${CSS.escape(selected ?? '')}"]`);
    if (selected && !row) return;
    scrolledTo.current = selected;
    row?.scrollIntoView({ block: 'nearest' });
  });

  useEffect(() => {
    if (!room.current || typeof ResizeObserver === 'undefined') return undefined;
    const ro = new ResizeObserver(([e]) => setRoomHeight(e.contentRect.height));
    ro.observe(room.current);
    return () => ro.disconnect();
  });

  const endDrag = () => {
    dragRef.current = null;
    setDrag(null);
    setRowDragging(false);
  };
  useEffect(() => {
    const onKey = (e) => {
      if (e.key === 'Escape' && dragRef.current?.active) endDrag();
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      setRowDragging(false);
    };
  }, []);

  const update = (next) => {
    dragRef.current = next;
    setDrag(next);
  };

  const onPointerDown = (e, id, index) => {
    if (e.button !== 0 || entries.length < 2 || changeBlocked) return;
    const centres = [...rowsRef.current.querySelectorAll('[data-testid="process-row"]')]
      .map((el) => { const r = el.getBoundingClientRect(); return r.top + r.height / 2; });
    e.currentTarget.setPointerCapture?.(e.pointerId);
    update({ id, index, pointer: e.pointerId, y: e.clientY, centres, active: false, gap: index });
  };
  const onPointerMove = (e) => {
    const d = dragRef.current;
    if (!d || d.pointer !== e.pointerId) return;
    if (!d.active && Math.abs(e.clientY - d.y) < 4) return;
    if (!d.active) setRowDragging(true);
    update({ ...d, active: true, gap: d.centres.filter((c) => c < e.clientY).length });
  };
  const onPointerUp = (e) => {
    const d = dragRef.current;
    if (!d || d.pointer !== e.pointerId) return;
    endDrag();
    if (!d.active) return;
    const target = d.index < d.gap ? d.gap - 1 : d.gap;
    if (target !== d.index) onReorder(d.id, target);
  };
  // Rows are moved by dragging only where there is an order to change and it may be changed;
  // while it may not, no grip invites a drag and the row's tip says why.
  const reorderRefused = entries.length >= 2 && changeBlocked;
  const indicatorAt = drag?.active && drag.gap !== drag.index && drag.gap !== drag.index + 1 ? drag.gap : null;

  const unmarkable = rootBlocked || Boolean(markProblem);
  // Why restart or kill is not offered, in the words the detail pane's buttons say it.
  const seen = (id) => shownState(states, id, serviceAbsent, { running, busy: underWay[id] });
  const whyNot = (action, id) => {
    const { status, busy } = seen(id);
    if (busy) return busyWords(busy);
    if (!isLive(status)) return `nothing to ${action === 'kill' ? 'terminate' : 'restart'} while this process is ${STATUSES[status].label}`;
    if (rootBlocked) {
      return `not while vellmar cannot write to its data folder, where the ${action === 'kill' ? 'stop is marked as wanted' : 'restart is marked'} for the service — see the notice above`;
    }
    return markProblem ? `not while ${markRefusal(action, markProblem)}` : undefined;
  };
  const menuItems = (id, live, busy = Boolean(underWay[id])) => [
    { label: 'restart process', icon: <IconRotateCcw size={16} />, disabled: busy || !live || serviceAbsent || unmarkable,
      tip: busy || !live || unmarkable ? whyNot('restart', id) : undefined,
      testId: 'row-menu-restart', onSelect: () => onAction('restart', id) },
    { label: 'kill process', icon: <IconSkull size={16} />, disabled: busy || !live || unmarkable,
      tip: busy || !live || unmarkable ? whyNot('kill', id) : undefined,
      testId: 'row-menu-kill', destructive: true, onSelect: () => onAction('kill', id) },
    ...(live && !rootBlocked && markProblem
      ? [{ type: 'note', label: `restart and kill wait: ${markRefusal('kill', markProblem)}`, testId: 'process-actions-unmarked' }] : []),
    ...(live && serviceAbsent ? [{ type: 'note', label: `no restart: ${NO_SERVICE_RESTART}`, testId: 'process-actions-no-service' }] : []),
    { type: 'separator' },
    { label: 'duplicate', icon: <IconCopy size={16} />, disabled: Boolean(changeBlocked), onSelect: () => onAction('duplicate', id) },
    { type: 'separator' },
    { label: 'delete', icon: <IconTrash size={16} />, disabled: Boolean(changeBlocked), destructive: true, onSelect: () => onAction('delete', id) },
    ...(changeBlocked ? [{ type: 'separator' }, { type: 'note', label: changeBlocked, testId: 'process-actions-blocked' }] : []),
  ];

  return (
    <nav class={cx('process-list', collapsed && 'collapsed', drag?.active && 'row-drag')} data-testid="process-list"
      data-collapsed={collapsed ? '' : undefined} aria-label="processes">
      <div class="process-list-header">
        {!collapsed && <h2 class="process-list-title">processes</h2>}
        <div class="process-list-actions">
          {/* Files kept waiting when their dialog was closed: shown again from here. */}
          {waiting > 0 && (
            <Tooltip text="the files waiting to be added — show them" side={collapsed ? 'right' : 'top'}>
              <button type="button" class="waiting-pill" data-testid="add-waiting" onClick={() => onShowWaiting?.()}
                aria-label={`show the ${waiting === 1 ? 'file' : `${waiting} files`} waiting to be added`}>
                {collapsed ? waiting : showWaitingLabel(waiting)}
              </button>
            </Tooltip>
          )}
          {/* Refused adds are not offered: the button stays where it is, says why, and does nothing. */}
          <Tooltip text={blocked || 'add process'} side={collapsed ? 'right' : 'top'}>
            <button type="button" class="icon-button" aria-label="add process" data-testid="add-process"
              aria-disabled={blocked ? 'true' : undefined} onClick={() => !blocked && onAdd()}><IconPlus size={16} /></button>
          </Tooltip>
        </div>
      </div>
      {statesError && entries.length > 0 && !collapsed && (
        <Tooltip text={`app_states.json could not be read: ${statesError}`} side="right">
          <div class="text-xs muted-fg" style={{ padding: '0 16px 6px' }} data-testid="process-states-stale">
            statuses as last read — app_states.json could not be read
          </div>
        </Tooltip>
      )}
      <div class="process-rows" ref={(el) => { rowsRef.current = el; fade.ref.current = el; }} onScroll={fade.onScroll}>
        {unread && !collapsed && (
          <div class="process-list-empty" data-testid="process-list-unread">
            <IconFileX size={20} />
            <div class="empty-title">processes unknown</div>
            <div class="empty-hint">config.json could not be read, so what it lists cannot be shown — see above</div>
          </div>
        )}
        {entries.length === 0 && !unread && unread !== null && !collapsed && (
          <div class={cx('process-list-empty', fileDragging && 'drag-over')} data-testid="process-list-empty"
            data-drag-over={fileDragging ? '' : undefined}>
            {/* The upload arrow invites a drop: not while a drop would be refused. */}
            {blocked ? <IconAlert size={20} data-icon="alert" /> : <IconUpload size={20} data-icon="upload" />}
            <div class="empty-title">no processes yet</div>
            {/* While adding is refused, the card asks for nothing that would fail, and points at
                what says what to do. */}
            {blocked ? (
              <div class="empty-hint" data-testid="process-list-empty-blocked">{blocked}</div>
            ) : (
              <>
                <div class="empty-hint">{texts.dropHint}</div>
                <div class="empty-hint">or use add process, above</div>
              </>
            )}
          </div>
        )}
        {entries.map((entry, index) => {
          const { status, busy } = seen(entry.id);
          const label = statusLabel(status, busy);
          const name = fieldText(entry.name) || UNTITLED;
          const dragged = drag?.active && drag.id === entry.id;
          return (
            <div key={entry.id} class="process-row-wrap">
              {indicatorAt === index && <div class="drop-indicator top" />}
              {/* No tip while a row is dragged: it would speak of the row the drag began on. */}
              <Tooltip side="right" class="row-tooltip" steady text={drag?.active ? null : collapsed ? `${name} — ${label}`
                : reorderRefused ? `${label}\n${changeBlocked}` : label}>
                <button type="button" data-testid="process-row" data-process-id={entry.id} data-status={status}
                  data-dragging={dragged ? '' : undefined} aria-current={selected === entry.id ? 'true' : undefined}
                  aria-label={collapsed ? name : undefined}
                  class={cx('process-row', selected === entry.id && 'selected', dragged && 'dragged')}
                  onClick={() => onSelect(entry.id)}
                  onContextMenu={(e) => {
                    e.preventDefault();
                    onSelect(entry.id);
                    setMenu({ id: entry.id, live: isLive(status), at: { x: e.clientX, y: e.clientY } });
                  }}
                  onPointerDown={(e) => onPointerDown(e, entry.id, index)} onPointerMove={onPointerMove}
                  onPointerUp={onPointerUp} onPointerCancel={endDrag}>
                  {collapsed ? (
                    <span class="rail-icon"><IconProcess size={18} /><StatusDot status={status} class="rail-dot" testId="rail-status-dot" /></span>
                  ) : (
                    <>
                      <IconGrip size={14} class={cx('grip', changeBlocked && 'unavailable')} data-testid="row-grip" />
                      <StatusDot status={status} />
                      <IconProcess size={16} data-testid="process-icon" class="process-icon" />
                      <span class="process-name">{name}</span>
                    </>
                  )}
                </button>
              </Tooltip>
              {indicatorAt === entries.length && index === entries.length - 1 && <div class="drop-indicator bottom" />}
            </div>
          );
        })}
        {entries.length > 0 && !collapsed && (
          <div ref={room} class="drop-room" data-testid="process-list-drop-room">
            {(roomHeight === null || roomHeight >= 160) && (
              <div class={cx('drop-hint', blocked && 'drop-hint-blocked')} data-testid="process-list-drop-hint"
                data-blocked={blocked ? '' : undefined}>
                {!blocked && <IconUpload size={16} />}{blocked || texts.dropHint}
              </div>
            )}
          </div>
        )}
      </div>
      {onCollapseChange && (
        <div class="collapse-row">
          <Tooltip text={collapsed ? 'expand sidebar' : 'collapse sidebar'} side={collapsed ? 'right' : 'top'}>
            <button type="button" class="icon-button" aria-label={collapsed ? 'expand the process list' : 'collapse the process list'}
              data-testid={collapsed ? 'expand-sidebar' : 'collapse-sidebar'} onClick={() => onCollapseChange(!collapsed)}>
              {collapsed ? <IconPanelOpen size={16} /> : <IconPanelClose size={16} />}
            </button>
          </Tooltip>
        </div>
      )}
      <ContextMenu at={menu?.at} label="process actions" items={menu ? menuItems(menu.id, menu.live) : []}
        onClose={() => setMenu(null)} />
    </nav>
  );
}
