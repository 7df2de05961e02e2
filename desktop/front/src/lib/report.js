// The issue report's limits, sizes and the toasts that say what went with a sent report.
import { joinAnd } from './util.js';

export const CATEGORIES = [
  { value: 'bug', label: 'something broke' },
  { value: 'feature_request', label: "wouldn't it be nice if..." },
  { value: 'compliment', label: "actually, you're doing great" },
  { value: 'rant', label: 'i just need to vent' },
  { value: 'other', label: "it's complicated" },
];
export const MAX_DESCRIPTION = 1000;
export const MAX_SCREENSHOTS = 10;
export const MAX_VIDEOS = 20;
export const MAX_TOTAL_BYTES = 104857600;
const MB = 1048576;

export const isVideo = (a) => Object.hasOwn(a, 'name');

export function formatMb(bytes) {
  const v = Math.max(0.1, Math.round((bytes / MB) * 10) / 10);
  return Number.isInteger(v) ? String(v) : v.toFixed(1);
}

// Pasting is offered only where the page can take a pasted image.
export const limitText = (attachments, pasting = true) => (attachments.length
  ? `${formatMb(attachments.reduce((s, a) => s + a.size, 0))} of ${formatMb(MAX_TOTAL_BYTES)} MB used`
  : `up to ${formatMb(MAX_TOTAL_BYTES)} MB${pasting ? ', or paste an image' : ''}`);

export function lastComponent(path) {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] || path;
}

export function isVideoPath(path) {
  const name = lastComponent(path);
  const dot = name.lastIndexOf('.');
  if (dot < 0) return false;
  return ['mp4', 'mov', 'webm'].includes(name.slice(dot + 1).toLowerCase());
}

export function buildPayload(category, description, attachLogs, attachments) {
  return {
    category,
    description: description.trim(),
    attachLogs,
    screenshots: attachments.filter((a) => !isVideo(a)).map((a) => a.id),
    videos: attachments.filter(isVideo).map((a) => a.id),
  };
}

function missingPart(noun, total, attached) {
  if (typeof attached !== 'number' || attached >= total) return null;
  if (attached > 0) return `${total - attached} of ${total} ${noun}s`;
  return total === 1 ? `the ${noun}` : `the ${total} ${noun}s`;
}

// The toast after a successful report run: { kind, title, description }. `payload` is what
// was asked for: logs the person did not ask for are not missing.
export function sentToast(done, payload) {
  const sent = typeof done.issueNumber === 'number' ? `sent as #${done.issueNumber}` : 'sent';
  const logsMissing = payload.attachLogs === true && done.logsAttached === false;
  const parts = [];
  const missingFiles = [];
  if (logsMissing) parts.push('the logs');
  for (const [noun, total, attached] of [['screenshot', payload.screenshots.length, done.screenshotsAttached],
    ['video', payload.videos.length, done.videosAttached]]) {
    const part = missingPart(noun, total, attached);
    if (part) {
      parts.push(part);
      missingFiles.push(total - attached);
    }
  }
  if (parts.length) {
    let what;
    if (parts.length > 1) what = 'them';
    else if (logsMissing) what = 'the logs folder';
    else what = missingFiles[0] === 1 ? 'it' : 'them';
    return {
      kind: 'warning',
      title: `your issue was ${sent}, but ${joinAnd(parts)} could not be attached`,
      description: `try again, or send ${what} another way.`,
    };
  }
  const things = ['system info', done.logsAttached === true ? 'the logs' : 'the last lines of the service log'];
  for (const [noun, n] of [['screenshot', done.screenshotsAttached], ['video', done.videosAttached]]) {
    if (typeof n === 'number' && n !== 0) things.push(`${n} ${noun}${n === 1 ? '' : 's'}`);
  }
  return { kind: 'success', title: `thanks — your issue was ${sent}`, description: `${joinAnd(things)} went with it.` };
}
