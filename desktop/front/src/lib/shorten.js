// Middle-shortening of a path so that it fits a field: keeps the root and the longest tail
// from a separator on. `fits(text)` tells whether a text fits.

function root(text) {
  const drive = /^[A-Za-z]:[/\\]/.exec(text);
  if (drive) return drive[0];
  const share = /^[/\\]{2}[^/\\]+[/\\][^/\\]+[/\\]/.exec(text);
  return share ? share[0] : '';
}

// The earliest index in `positions` whose form fits, by bisection; -1 when none does.
function earliestFitting(positions, form, fits) {
  let lo = 0;
  let hi = positions.length - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (fits(form(positions[mid]))) {
      found = mid;
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return found;
}

export function shortenPath(text, fits) {
  if (!text || fits(text)) return text;
  const r = root(text);
  const seps = [];
  for (let i = r.length; i < text.length; i += 1) if (text[i] === '/' || text[i] === '\\') seps.push(i);
  if (r) {
    const i = earliestFitting(seps, (p) => `${r}\u2026${text.slice(p)}`, fits);
    if (i >= 0) return `${r}\u2026${text.slice(seps[i])}`;
  }
  let i = earliestFitting(seps, (p) => `\u2026${text.slice(p)}`, fits);
  if (i >= 0) return `\u2026${text.slice(seps[i])}`;
  const chars = Array.from({ length: text.length }, (_, k) => k + 1);
  i = earliestFitting(chars, (p) => `\u2026${text.slice(p)}`, fits);
  if (i >= 0) return `\u2026${text.slice(chars[i])}`;
  return '\u2026';
}
