// A text from outside (a host, a name) in a control that may be narrower than it: cut in the
// middle where it does not fit, its start and its end kept, with the whole in a tooltip then.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { useEffect } from '../bridge/effect.js';
import { cx, Tooltip } from './kit.jsx';

// The end loses its start at the edge of its box, which may fall inside a letter: a letter
// that is not whole there is hidden, rather than shown as a sliver beside the ellipsis. The box
// may be drawn scaled (a dialog's opening zoom), which changes no layout and so brings no
// measure again: places are taken in the end's own layout units, whatever scale it is drawn at.
function hideCutLetter(el) {
  const tail = el.querySelector('.cut-tail');
  const inner = tail?.firstElementChild;
  const node = inner?.firstChild;
  if (!inner) return;
  inner.style.clipPath = '';
  if (!node || node.nodeType !== Node.TEXT_NODE) return;
  const drawn = inner.getBoundingClientRect();
  const laid = parseFloat(getComputedStyle(inner).width);
  if (!(drawn.width > 0 && laid > 0)) return;
  const unit = laid / drawn.width;
  const from = (x) => (x - drawn.left) * unit;
  const edge = from(tail.getBoundingClientRect().left);
  const range = document.createRange();
  let at = 0;
  for (const ch of node.textContent) {
    range.setStart(node, at);
    range.setEnd(node, at + ch.length);
    at += ch.length;
    const r = range.getBoundingClientRect();
    if (from(r.right) <= edge + 0.5) continue;
    if (from(r.left) < edge - 0.5) inner.style.clipPath = `inset(0 0 0 ${from(r.right).toFixed(2)}px)`;
    return;
  }
}

export function MiddleCut({ text, class: cls }) {
  const box = useRef(null);
  const sizes = useRef(null);
  const [cut, setCut] = useState(false);
  // Whether the whole text is wider than the room the box is given.
  const measure = () => {
    const el = box.current;
    if (!el) return;
    const needed = [...el.children].reduce((sum, part) => sum + part.scrollWidth, 0);
    setCut(needed > el.clientWidth + 0.5);
    hideCutLetter(el);
    // The end's own width changes when the font comes in.
    const inner = el.querySelector('.cut-tail > span');
    if (inner) sizes.current?.observe(inner);
  };
  useLayoutEffect(measure, [text, cut]);
  useEffect(() => {
    if (!box.current || typeof ResizeObserver === 'undefined') return undefined;
    const ro = new ResizeObserver(measure);
    sizes.current = ro;
    ro.observe(box.current);
    measure();
    return () => ro.disconnect();
  }, []);
  const chars = Array.from(text || '');
  const half = Math.ceil(chars.length / 2);
  // The end is laid out from the right, so that it loses its start; inside, it reads left to
  // right whatever its first and last characters are.
  return (
    <Tooltip text={cut ? text : null} steady class="cut-tip">
      <span ref={box} class={cx('cut', cls)} data-cut={cut ? 'cut' : 'whole'}>
        {cut ? (
          <>
            <span class="cut-head">{chars.slice(0, half).join('')}</span>
            <span class="cut-tail"><span dir="ltr">{chars.slice(half).join('')}</span></span>
          </>
        ) : <span class="cut-head">{text}</span>}
      </span>
    </Tooltip>
  );
}
