// Effects run right after the commit instead of after the next paint: the page's timers and
// listeners (debounces, re-checks, countdowns) then start at the moment their state changed,
// which is what their periods are counted from, and not a frame later.
export { useLayoutEffect as useEffect } from 'preact/hooks';
