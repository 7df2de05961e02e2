// Elapsed time as an English phrase, and the start time as the detail pane's tooltip shows it.

export function distanceAgo(fromMs, nowMs) {
  const s = Math.max(0, (nowMs - fromMs) / 1000);
  const m = Math.round(s / 60);
  let phrase;
  if (s < 30) phrase = 'less than a minute';
  else if (m < 2) phrase = '1 minute';
  else if (m < 45) phrase = `${m} minutes`;
  else if (m < 90) phrase = 'about 1 hour';
  else if (m < 1440) phrase = `about ${Math.round(m / 60)} hours`;
  else if (m < 2520) phrase = '1 day';
  else if (m < 43200) phrase = `${Math.round(m / 1440)} days`;
  else if (m < 86400) phrase = `about ${Math.round(m / 43200)} month${Math.round(m / 43200) === 1 ? '' : 's'}`;
  else if (m < 525600) phrase = `${Math.round(m / 43200)} months`;
  else phrase = `about ${Math.round(m / 525600)} year${Math.round(m / 525600) === 1 ? '' : 's'}`;
  return `${phrase} ago`;
}

const WEEKDAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const p2 = (n) => String(n).padStart(2, '0');

// "eee d MMM, HH:mm:ss" in local time.
export function startedTooltip(ms) {
  const d = new Date(ms);
  return `${WEEKDAYS[d.getDay()]} ${d.getDate()} ${MONTHS[d.getMonth()]}, ${p2(d.getHours())}:${p2(d.getMinutes())}:${p2(d.getSeconds())}`;
}
