// A box of words that may be longer than its room (a failure, a notice's description): it shows
// whole lines only and, where more follows, says so with a mark that brings the next lines.
//
// The words scroll in a box of their own, without padding: the frame around them (its border,
// its padding, the mark) stays still, so a line the cap leaves out is clipped at the words' own
// edge and nothing of it is drawn in the frame's padding.
import { useLayoutEffect, useRef, useState } from 'preact/hooks';

// The lines' boxes, as drawn, of the words inside `box`.
function lineBoxes(box) {
  const range = document.createRange();
  const out = [];
  const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    range.selectNodeContents(node);
    for (const line of range.getClientRects()) if (line.height && line.width) out.push(line);
  }
  return out;
}

// Shows the words of `box` from `offset` (px, a line's top) down to the last line whole in the
// room its frame leaves, and caps it there. Answers whether anything is out of sight, and
// whether the last line is in sight (the end).
function fitFrom(box, offset) {
  box.style.maxHeight = '';
  const room = box.clientHeight;
  if (box.scrollHeight <= room + 1) {
    if (box.scrollTop) box.scrollTop = 0;
    return { more: false, end: true };
  }
  const r = box.getBoundingClientRect();
  // Drawn scaled (a dialog's opening zoom), its lines are measured in layout units all the same:
  // no new measure comes when the zoom ends.
  const unit = r.height > 0 ? box.offsetHeight / r.height : 1;
  const top = r.top + box.clientTop / unit;
  const lines = lineBoxes(box).map((l) => ({ top: (l.top - top) * unit + box.scrollTop, bottom: (l.bottom - top) * unit + box.scrollTop }));
  let last = null;
  for (const l of lines) if (l.top >= offset - 0.5 && l.bottom <= offset + room + 0.5) last = Math.max(last ?? -Infinity, l.bottom);
  const height = last === null ? room : Math.round(last - offset);
  box.style.maxHeight = `${height}px`;
  if (box.scrollTop !== offset) box.scrollTop = offset;
  return { more: true, end: !lines.some((l) => l.bottom > offset + height + 0.5) };
}

// Where the next lines start: the top of the first line below what is in sight from `offset`.
function nextOffset(box) {
  const r = box.getBoundingClientRect();
  const unit = r.height > 0 ? box.offsetHeight / r.height : 1;
  const top = r.top + box.clientTop / unit;
  const below = lineBoxes(box).map((l) => ({ top: (l.top - top) * unit, bottom: (l.bottom - top) * unit }))
    .filter((l) => l.bottom > box.clientHeight + 0.5).sort((a, b) => a.top - b.top)[0];
  return Math.round(box.scrollTop + (below ? below.top : box.clientHeight));
}

// `class`, `testId` and the rest go to the frame; the words are `children`.
export function WholeLines({ class: cls, testId, children, ...rest }) {
  const words = useRef(null);
  // Where the words are shown from: a line's top, set by the mark; the person's own scrolling
  // is left as it is.
  const offset = useRef(0);
  const [more, setMore] = useState(false);
  const [atEnd, setAtEnd] = useState(false);
  const look = (moved = false) => {
    const box = words.current;
    if (!box || (!moved && Math.abs(box.scrollTop - offset.current) > 1)) return;
    const seen = fitFrom(box, offset.current);
    if (!seen.more) offset.current = 0;
    setMore(seen.more);
    setAtEnd(seen.more && seen.end);
  };
  // Its room changes with what stands around it (a notice's place, the dialog's height, the
  // window): looked at again after every render, as its words change and as it is resized.
  useLayoutEffect(() => look());
  useLayoutEffect(() => {
    if (typeof ResizeObserver !== 'function') return undefined;
    const again = () => look();
    const ro = new ResizeObserver(again);
    ro.observe(words.current);
    window.addEventListener('resize', again);
    return () => {
      ro.disconnect();
      window.removeEventListener('resize', again);
    };
  }, []);
  // The next lines: the first one not whole in sight comes to the top; at the end, back to the
  // start.
  const next = () => {
    offset.current = atEnd ? 0 : nextOffset(words.current);
    look(true);
  };
  // Scrolled by the person: whether the end is in sight.
  const scrolled = () => {
    const box = words.current;
    if (Math.abs(box.scrollTop - offset.current) > 1) setAtEnd(box.scrollTop + box.clientHeight >= box.scrollHeight - 1);
  };
  return (
    <div class={cls ? `whole-lines ${cls}` : 'whole-lines'} data-testid={testId} data-more={more ? '' : undefined} {...rest}>
      <div ref={words} class="whole-lines-text" onScroll={scrolled}>{children}</div>
      {/* Its words are drawn by the style sheet: what the box says stays what it says. Pressed,
          it leaves the focus where it was (a dialog's field, a notice's own). */}
      {more && (
        <button type="button" class="more-mark" data-testid="more-mark" data-at-end={atEnd ? '' : undefined}
          aria-label={atEnd ? 'back to the start of these words' : 'more follows — show the next lines'}
          onMouseDown={(e) => e.preventDefault()} onClick={next} />
      )}
    </div>
  );
}
