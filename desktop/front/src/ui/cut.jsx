// A text from outside (a host, a name) in a control that may be narrower than it: cut in the
// middle where it does not fit, its start and its end kept, with the whole in a tooltip then.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { useEffect } from '../bridge/effect.js';
import { cx } from './kit.jsx';
import { Tooltip } from './tooltip.jsx';

// How many letters of the start and of the end are shown with an ellipsis between them, or null
// when the whole fits. Only whole letters are chosen, so nothing is drawn in part and the
// ellipsis stands right against both. Letters are measured in the whole text, kept hidden in
// the box (it also gives the box the whole's width, so the room given does not follow the cut);
// the box may be drawn scaled (a dialog's opening zoom), which changes no layout and so brings no
// measure again: widths are taken in layout units, whatever scale it is drawn at.
function fit(el) {
  const room = el.querySelector('.cut-room');
  const node = room?.firstChild;
  const dots = room?.lastElementChild?.firstChild;
  if (node?.nodeType !== Node.TEXT_NODE || !dots) return null;
  const drawn = el.getBoundingClientRect().width;
  const laid = parseFloat(getComputedStyle(el).width);
  if (!(drawn > 0 && laid > 0)) return null;
  const unit = laid / drawn;
  const range = document.createRange();
  const measure = (n, from, to) => {
    range.setStart(n, from);
    range.setEnd(n, to);
    return range.getBoundingClientRect().width * unit;
  };
  const width = el.clientWidth;
  if (measure(node, 0, node.length) <= width + 0.5) return null;
  const sizes = [];
  let at = 0;
  for (const ch of node.textContent) {
    sizes.push(measure(node, at, at + ch.length));
    at += ch.length;
  }
  // A pixel kept for what joining letters changes in their widths.
  const free = width - 1;
  let used = measure(dots, 0, dots.length);
  let head = 0;
  let tail = 0;
  for (let grew = true; grew && head + tail < sizes.length;) {
    grew = false;
    if (used + sizes[head] <= free) { used += sizes[head]; head += 1; grew = true; }
    const next = sizes[sizes.length - 1 - tail];
    if (head + tail < sizes.length && used + next <= free) { used += next; tail += 1; grew = true; }
  }
  return [head, tail];
}

export function MiddleCut({ text, class: cls }) {
  const box = useRef(null);
  const sizes = useRef(null);
  const [cut, setCut] = useState(null);
  const measure = () => {
    const el = box.current;
    if (!el) return;
    const next = fit(el);
    setCut((was) => (String(was) === String(next) ? was : next));
  };
  useLayoutEffect(measure, [text]);
  useEffect(() => {
    if (!box.current || typeof ResizeObserver === 'undefined') return undefined;
    const ro = new ResizeObserver(measure);
    sizes.current = ro;
    ro.observe(box.current);
    // The letters' widths change when the font comes in, the ellipsis's with them.
    ro.observe(box.current.querySelector('.cut-dots'));
    measure();
    return () => ro.disconnect();
  }, []);
  const chars = Array.from(text || '');
  return (
    <Tooltip text={cut ? text : null} steady class="cut-tip">
      <span ref={box} class={cx('cut', cls)} data-cut={cut ? 'cut' : 'whole'}>
        <span class="cut-room" aria-hidden="true">{text}<span class="cut-dots">…</span></span>
        {cut ? (
          <span class="cut-shown">
            <span class="cut-head">{`${chars.slice(0, cut[0]).join('')}…`}</span>
            <span class="cut-tail">{chars.slice(chars.length - cut[1]).join('')}</span>
          </span>
        ) : <span class="cut-shown"><span class="cut-head">{text}</span></span>}
      </span>
    </Tooltip>
  );
}
