// The menus: one opened from its button and one opened at a point (secondary click), with their
// submenus, each with the roles and keys a menu has.
import { createPortal } from 'preact';
import { useCallback, useId, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { useEffect } from '../bridge/effect.js';
import { floatBounds, shiftInside } from './place.js';
import { cx } from './kit.jsx';
import { IconChevronLeft, IconChevronRight } from './icons.jsx';
import { Tooltip } from './tooltip.jsx';
import { holders, holderWatchers } from './windowHeld.js';

// Slides a floating panel that would cross the window's edge or the header back inside. A
// panel is never taller than that room: what does not fit scrolls inside it.
// Placed again when the window changes size while it is open.
function useKeepInside(ref, key) {
  const [size, setSize] = useState(0);
  useEffect(() => {
    const resized = () => setSize((n) => n + 1);
    window.addEventListener('resize', resized);
    return () => window.removeEventListener('resize', resized);
  }, []);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const bounds = floatBounds();
    el.style.translate = '';
    el.style.maxHeight = `${Math.max(0, bounds.bottom - bounds.top)}px`;
    const d = shiftInside(el.getBoundingClientRect(), bounds);
    if (d.x || d.y) el.style.translate = `${d.x}px ${d.y}px`;
  }, [key, size]);
}

const SUBMENU_WIDTH = 160;
// How far off the straight way to a submenu a hand may stray (px).
const HEADING_SLACK = 4;

// Whether the pointer at (x, y), having left a submenu's entry at `from`, is on its way to the
// submenu's box `to`: inside the triangle from where it left to the submenu's near side. How
// fast it goes does not matter.
function headingTo(from, to, x, y) {
  if (!from || !to) return false;
  const near = to.right <= from.x ? to.right : to.left >= from.x ? to.left : null;
  if (near === null || near === from.x) return false;
  const t = (from.x - x) / (from.x - near);
  if (t < 0 || t > 1) return false;
  const top = from.y + (to.top - from.y) * t - HEADING_SLACK;
  const bottom = from.y + (to.bottom - from.y) * t + HEADING_SLACK;
  return y >= top && y <= bottom;
}

// items: { type: 'item' | 'check' | 'radio' | 'sub' | 'separator' | 'note', label, icon, testId, onSelect,
// checked, destructive, disabled, items }. A note is text that says why items above are disabled.
// A submenu is drawn beside its panel, not inside it: a panel that scrolls would cut it off.
// It opens as the pointer comes onto its entry and stays open while the pointer is on its way
// to it, however slowly and across whatever lies between (the panels' edges, a neighbouring
// entry); on another entry of the panel, off that way, it closes.
// One entry is highlighted at a time, the focused one: the pointer's entry takes the focus, and
// the keyboard moves it. `autoFocus`: opened by the keyboard, the menu's first entry has the
// focus; opened by the pointer, the panel itself has it (the arrow keys start from there).
function MenuPanel({ items, onClose, style, class: cls, label, autoFocus = true, onLeft, onPointerEnter, panelRef }) {
  const panel = useRef(null);
  const tipIds = useId();
  // The open submenu: its entry's index, where it is drawn and whether the keyboard opened it.
  const [sub, setSubState] = useState({ index: -1, style: null, byKey: false });
  const subPanel = useRef(null);
  // The pointer's last place on the open submenu's entry, and where it left that entry from
  // (none once it reached the submenu).
  const lastOn = useRef(null);
  const leftAt = useRef(null);
  useKeepInside(panel, `${style?.left},${style?.top},${style?.right}`);
  // Which side the panel's submenus open on: its left where the room is there, else its right;
  // the entries' chevrons point that way.
  const [subSide, setSubSide] = useState('left');
  useLayoutEffect(() => {
    const box = panel.current?.getBoundingClientRect();
    if (!box) return;
    const side = box.left - SUBMENU_WIDTH >= floatBounds().left || box.right + SUBMENU_WIDTH > floatBounds().right ? 'left' : 'right';
    if (side !== subSide) setSubState({ index: -1, style: null, byKey: false });
    setSubSide(side);
  });
  const setSub = (index, byKey = false) => {
    leftAt.current = null;
    if (index < 0) {
      setSubState({ index: -1, style: null, byKey: false });
      return;
    }
    const entry = panel.current?.children[index]?.getBoundingClientRect();
    const box = panel.current?.getBoundingClientRect();
    if (!entry || !box) return;
    // Level with its entry, against the panel's side.
    const across = subSide === 'left' ? { right: `${window.innerWidth - box.left}px` } : { left: `${box.right}px` };
    setSubState({ index, byKey, style: { position: 'fixed', top: `${entry.top - 4}px`, ...across, width: `${SUBMENU_WIDTH}px` } });
  };
  const subIndex = sub.index;
  const focusPanel = () => panel.current?.focus({ preventScroll: true });
  const onEntry = (item, i, e) => {
    // Crossed on the way to the open submenu, an entry is neither highlighted nor does it close it.
    if (item.type !== 'sub' && subIndex >= 0) {
      if (headingTo(leftAt.current, subPanel.current?.getBoundingClientRect(), e.clientX, e.clientY)) return;
      setSub(-1);
    }
    const el = e.currentTarget.querySelector('[data-menu-item]');
    if (item.disabled) {
      if (el && el === document.activeElement) focusPanel();
    } else if (el && el !== document.activeElement) {
      el.focus({ preventScroll: true });
    }
    if (item.type === 'sub') {
      if (subIndex !== i) setSub(i);
      lastOn.current = { x: e.clientX, y: e.clientY };
    }
  };
  const leaveEntry = (item, i, e) => {
    if (item.type === 'sub' && subIndex === i) leftAt.current = lastOn.current || { x: e.clientX, y: e.clientY };
    if (e.currentTarget.contains(document.activeElement)) focusPanel();
  };
  // An unavailable entry is reached by the keyboard too, as the pointer reaches it: its tip,
  // shown as it takes the focus, says why; Enter on it does nothing.
  const itemEls = () => [...(panel.current?.querySelectorAll(':scope > .menu-item-wrap > [data-menu-item], :scope > .menu-item-wrap > .tooltip-anchor > [data-menu-item]') || [])];
  useLayoutEffect(() => {
    if (autoFocus) itemEls()[0]?.focus();
    else focusPanel();
  }, []);
  const move = (delta) => {
    const list = itemEls();
    if (!list.length) return;
    const at = list.indexOf(document.activeElement);
    if (at < 0) list[delta > 0 ? 0 : list.length - 1].focus();
    else list[(at + delta + list.length) % list.length].focus();
  };
  const onKeyDown = (e) => {
    if (e.target.closest('[role="menu"]') !== panel.current) return;
    const list = itemEls();
    switch (e.key) {
      case 'ArrowDown': e.preventDefault(); move(1); break;
      case 'ArrowUp': e.preventDefault(); move(-1); break;
      case 'Home': e.preventDefault(); list[0]?.focus(); break;
      case 'End': e.preventDefault(); list[list.length - 1]?.focus(); break;
      case 'ArrowLeft':
        if (onLeft) { e.preventDefault(); e.stopPropagation(); onLeft(); }
        break;
      case 'Escape': e.preventDefault(); e.stopPropagation(); onClose(true); break;
      case 'Tab': e.preventDefault(); onClose(true); break;
      default:
    }
  };
  const choose = (item, index) => {
    if (item.disabled) return;
    if (item.type === 'sub') { setSub(index); return; }
    onClose(true);
    item.onSelect?.();
  };
  const open = subIndex >= 0 ? items[subIndex] : null;
  return (
    <>
      <div ref={(el) => { panel.current = el; if (panelRef) panelRef.current = el; }} role="menu" aria-label={label} tabIndex={-1}
        class={cx('menu', cls)} style={style} onKeyDown={onKeyDown}
        onPointerEnter={onPointerEnter}
        // An entry scrolled away takes its submenu with it.
        onScroll={() => subIndex >= 0 && setSub(-1)}>
        {items.map((item, i) => {
          if (item.type === 'separator') return <div key={`s${i}`} role="separator" class="menu-separator" />;
          if (item.type === 'note') return <div key={`n${i}`} role="none" class="menu-note" data-testid={item.testId}>{item.label}</div>;
          const role = item.type === 'check' ? 'menuitemcheckbox' : item.type === 'radio' ? 'menuitemradio' : 'menuitem';
          // `tip`: why an entry is unavailable, beside it rather than under it: the entry keeps
          // its one line and nothing below it moves.
          const entry = (
              <div data-menu-item role={role} tabIndex={-1} data-testid={item.testId}
                aria-checked={item.type === 'check' || item.type === 'radio' ? (item.checked ? 'true' : 'false') : undefined}
                aria-haspopup={item.type === 'sub' ? 'menu' : undefined}
                aria-expanded={item.type === 'sub' ? (subIndex === i ? 'true' : 'false') : undefined}
                aria-disabled={item.disabled ? 'true' : undefined} aria-describedby={item.tip ? `${tipIds}-${i}` : undefined}
                class={cx('menu-item', item.destructive && 'menu-item-destructive', item.disabled && 'disabled')}
                onClick={() => choose(item, i)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); if (item.type === 'sub') setSub(i, true); else choose(item, i); }
                  if (e.key === 'ArrowRight' && item.type === 'sub' && !item.disabled) { e.preventDefault(); setSub(i, true); }
                }}>
                <span class="menu-icon">
                  {item.type === 'radio' ? (item.checked ? <span class="menu-dot" /> : null) : item.icon}
                </span>
                {item.type === 'radio' && item.icon && <span class="menu-icon muted">{item.icon}</span>}
                <span class="menu-label">{item.label}</span>
                {item.type === 'check' && item.checked && <span class="menu-check">✓</span>}
                {item.type === 'sub' && (subSide === 'left'
                  ? <IconChevronLeft size={14} class="menu-chevron" data-side="left" />
                  : <IconChevronRight size={14} class="menu-chevron" data-side="right" />)}
              </div>
          );
          return (
            <div key={item.testId || item.label} class="menu-item-wrap" onPointerEnter={(e) => onEntry(item, i, e)}
              onPointerMove={(e) => onEntry(item, i, e)} onPointerLeave={(e) => leaveEntry(item, i, e)}>
              {item.tip ? <Tooltip text={item.tip} side="left" class="menu-tip-anchor" over>{entry}</Tooltip> : entry}
              {item.tip && <span id={`${tipIds}-${i}`} hidden>{item.tip}</span>}
            </div>
          );
        })}
      </div>
      {open && sub.style && (
        <MenuPanel key={subIndex} items={open.items} class="submenu" label={open.label} style={sub.style} autoFocus={sub.byKey}
          panelRef={subPanel} onPointerEnter={() => { leftAt.current = null; }}
          onClose={(all) => { setSub(-1); if (all) onClose(true); }}
          onLeft={() => { setSub(-1); panel.current?.querySelector(`[data-testid="${open.testId}"]`)?.focus(); }} />
      )}
    </>
  );
}

// An open menu is drawn at the top of the page, as the tooltips are, and above them: inside
// its trigger's stacking context (the header's) it would lie under every tooltip of what is
// behind it, whatever its own level.
const MenuLayer = ({ holder, children }) => createPortal(<div ref={holder} class="menu-layer">{children}</div>, document.body);

// Closes on a press outside the given elements.
function useOutsidePress(active, refs, onOutside) {
  const latest = useRef(onOutside);
  latest.current = onOutside;
  useEffect(() => {
    if (!active) return undefined;
    const onDown = (e) => {
      if (refs.some((r) => r.current && r.current.contains(e.target))) return;
      latest.current();
    };
    document.addEventListener('pointerdown', onDown, true);
    return () => document.removeEventListener('pointerdown', onDown, true);
  }, [active]);
}

// A menu open when a dialog takes the window closes: nothing of it stays drawn over the dialog.
function useGiveWayToDialogs(open, close) {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!open) return undefined;
    const before = holders.length;
    const watch = () => { if (holders.length > before) latest.current(); };
    holderWatchers.add(watch);
    return () => holderWatchers.delete(watch);
  }, [open]);
}



// `onOpen` runs each time the menu opens, before it shows. A disabled menu closes and cannot
// be opened.
export function Menu({ label, testId, buttonClass, buttonContent, items, width = 208, onOpen, disabled = false }) {
  const [open, setOpen] = useState(false);
  useEffect(() => { if (disabled) setOpen(false); }, [disabled]);
  const button = useRef(null);
  const holder = useRef(null);
  const [pos, setPos] = useState(null);
  // Whether the keyboard opened it (a click's count is 0 when Enter or Space made it).
  const [byKey, setByKey] = useState(false);
  const close = useCallback((refocus) => {
    setOpen(false);
    if (refocus) button.current?.focus();
  }, []);
  useOutsidePress(open, [button, holder], () => setOpen(false));
  useGiveWayToDialogs(open, () => setOpen(false));
  const toggle = (e) => {
    const r = button.current.getBoundingClientRect();
    setPos({ top: r.bottom + 4, right: window.innerWidth - r.right });
    setByKey(!e || e.detail === 0);
    if (!open && onOpen) onOpen();
    setOpen(!open);
  };
  return (
    <>
      <button ref={button} type="button" aria-label={label} aria-haspopup="menu" aria-expanded={open ? 'true' : 'false'}
        data-testid={testId} class={buttonClass} data-state={open ? 'open' : 'closed'} disabled={disabled} onClick={toggle}
        onKeyDown={(e) => { if (e.key === 'ArrowDown' && !open) { e.preventDefault(); toggle(null); } }}>
        {buttonContent}
      </button>
      {open && pos && (
        <MenuLayer holder={holder}>
          <MenuPanel items={items} label={label} onClose={close} autoFocus={byKey}
            style={{ position: 'fixed', top: `${pos.top}px`, right: `${pos.right}px`, width: `${width}px` }} />
        </MenuLayer>
      )}
    </>
  );
}

// A menu opened at a point (secondary click).
export function ContextMenu({ at, items, onClose, label }) {
  const holder = useRef(null);
  useOutsidePress(Boolean(at), [holder], () => onClose(false));
  useGiveWayToDialogs(Boolean(at), () => onClose(false));
  if (!at) return null;
  return (
    <MenuLayer holder={holder}>
      <MenuPanel items={items} label={label} onClose={onClose} autoFocus={false}
        style={{ position: 'fixed', left: `${at.x}px`, top: `${at.y}px`, width: '208px' }} />
    </MenuLayer>
  );
}
