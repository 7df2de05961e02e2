// Paths drawn where they may not fit: an editable field and a read-only text. A path wider
// than its box is shown middle-shortened, with the ellipsis where it was cut, and whole in a
// tooltip; an editable field shows it whole once it has the focus.
import { useLayoutEffect, useState } from 'preact/hooks';
import { useEffect } from '../bridge/effect.js';
import { shortenPath } from '../lib/shorten.js';
import { cx } from './kit.jsx';
import { Tooltip } from './tooltip.jsx';

// Changes whenever what `el` draws must be measured again: its width changed, or a font
// arrived (a text measured before its font came was measured in another). Given the element
// itself (from a ref callback), so that one mounted anew is observed anew.
function useRemeasure(el) {
  const [width, setWidth] = useState(0);
  const [loads, setLoads] = useState(0);
  useEffect(() => {
    if (!el || typeof ResizeObserver === 'undefined') return undefined;
    const ro = new ResizeObserver(([e]) => setWidth(e.contentRect.width));
    ro.observe(el);
    return () => ro.disconnect();
  }, [el]);
  useEffect(() => {
    const fonts = document.fonts;
    if (!fonts) return undefined;
    const loaded = () => setLoads((n) => n + 1);
    fonts.addEventListener('loadingdone', loaded);
    return () => fonts.removeEventListener('loadingdone', loaded);
  }, []);
  return `${width}/${loads}`;
}

// Measures texts in the font `el` is drawn in, against the room inside its padding; null when
// there is no room or no way to measure.
function measurer(el) {
  if (!el) return null;
  const cs = getComputedStyle(el);
  const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
  const ctx = document.createElement('canvas').getContext('2d');
  if (!ctx || !(room > 0)) return null;
  const font = cs.font || `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
  // `family`: another font family at the element's own size and weight.
  const width = (t, family) => {
    ctx.font = family ? `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${family}` : font;
    return ctx.measureText(t).width;
  };
  return { room, width, fits: (t) => width(t) <= room, fontSize: parseFloat(cs.fontSize) };
}

// What a path shows: `short`, a shortened form (null when the whole is shown), and whether
// the whole overflows.
function fitPath(m, text) {
  if (!m || !text || m.fits(text)) return { short: null, overflow: false };
  const shortened = shortenPath(text, m.fits);
  return { short: shortened !== text ? shortened : null, overflow: true };
}

export function PathField({ value, onInput, onFocus, onBlur, onKeyDown, placeholder, id, label, readOnly, describedBy }) {
  const [input, setInput] = useState(null);
  const [focused, setFocused] = useState(false);
  const [fit, setFit] = useState({ short: null, overflow: false });
  // The placeholder's words are the field's own and are never cut: where the field is too
  // narrow for them at its font size, they are drawn smaller, down to 11 px. They are words,
  // not a path, and are drawn and measured in the text font.
  const [placeholderSize, setPlaceholderSize] = useState(null);
  const again = useRemeasure(input);
  useLayoutEffect(() => {
    const m = measurer(input);
    setFit(fitPath(m, value));
    const need = m && placeholder ? m.width(placeholder, getComputedStyle(input, '::placeholder').fontFamily) : 0;
    setPlaceholderSize(need > m?.room ? Math.max(11, Math.floor(((m.fontSize * m.room) / need) * 10) / 10) : null);
  }, [input, value, placeholder, again]);
  const overlay = !focused && fit.short;
  // One tree whether or not a tip is due: the field is never mounted afresh under the pointer
  // or the caret.
  return (
    <Tooltip text={fit.overflow && !focused ? value : null} mono steady class="path-tip">
      <span class={cx('path-field', readOnly && 'read-only')}>
        <input ref={setInput} id={id} aria-label={label} class={cx('input', 'path-input', overlay && 'text-transparent')} value={value}
          placeholder={placeholder} spellcheck={false} readOnly={readOnly} aria-describedby={describedBy}
          style={placeholderSize ? { '--placeholder-size': `${placeholderSize}px` } : undefined}
          onInput={(e) => onInput(e.currentTarget.value)} onKeyDown={onKeyDown}
          onFocus={() => { setFocused(true); onFocus?.(); }} onBlur={() => { setFocused(false); onBlur?.(); }} />
        {overlay && <span class="path-overlay" data-testid="path-overlay" aria-hidden="true">{fit.short}</span>}
      </span>
    </Tooltip>
  );
}

// A path to read, not to change.
export function PathText({ value, testId }) {
  const [box, setBox] = useState(null);
  const [fit, setFit] = useState({ short: null, overflow: false });
  const again = useRemeasure(box);
  useLayoutEffect(() => setFit(fitPath(measurer(box), value)), [box, value, again]);
  return (
    <Tooltip text={fit.overflow ? value : null} mono steady class="path-tip">
      <span ref={setBox} class="path-text" data-testid={testId}>{fit.short ?? value}</span>
    </Tooltip>
  );
}
