// The issue report's limits, sizes and the toasts that say what went with a sent report.
import { isPlainObject, joinAnd } from './util.js';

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
// A report without a number of its own is named by how its words begin: reports sent together
// are told apart.
const REPORT_NAME_MAX = 48;
function reportName(description) {
  const words = String(description ?? '').trim().replace(/\s+/g, ' ');
  if (!words) return '';
  if (words.length <= REPORT_NAME_MAX) return `"${words}"`;
  const cut = words.slice(0, REPORT_NAME_MAX);
  const space = cut.lastIndexOf(' ');
  return `"${(space > REPORT_NAME_MAX / 2 ? cut.slice(0, space) : cut).trimEnd()}…"`;
}

export function sentToast(done, payload) {
  const sent = typeof done.issueNumber === 'number' ? `sent as #${done.issueNumber}` : 'sent';
  const name = typeof done.issueNumber === 'number' ? '' : reportName(payload.description);
  const named = (words) => (name ? `${name} — ${words}` : words);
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
      description: named(`try again, or send ${what} another way.`),
    };
  }
  const things = ['system info', done.logsAttached === true ? 'the logs' : 'the last lines of the service log'];
  for (const [noun, n] of [['screenshot', done.screenshotsAttached], ['video', done.videosAttached]]) {
    if (typeof n === 'number' && n !== 0) things.push(`${n} ${noun}${n === 1 ? '' : 's'}`);
  }
  return { kind: 'success', title: `thanks — your issue was ${sent}`, description: named(`${joinAnd(things)} went with it.`) };
}

// ---- reports held until they are sent ----------------------------------------------------------

// The document that keeps reports that could not be sent: { reports: [report, …] }, oldest
// first, each { key, category, description, attachLogs, attachments, error } with its staged
// files by id (an image's preview is read back from its file, not kept here).
const STAGED_NAME = /^[0-9a-f]{32}\.(png|jpg|webp|mp4|mov|webm)$/;
const SHOT_KINDS = { png: 'png', jpeg: 'jpg', webp: 'webp' };
const VIDEO_KINDS = { mp4: 'mp4', mov: 'mov', webm: 'webm' };
const REPORT_MEMBERS = ['key', 'category', 'description', 'attachLogs', 'attachments', 'error'];
export const MAX_HELD_REPORTS = 20;

const keptAttachment = (a) => (isVideo(a)
  ? { id: a.id, size: a.size, kind: a.kind, name: a.name }
  : { id: a.id, size: a.size, kind: a.kind });

// `maybeSent`, only where true: the page went while the report was being sent, and what
// became of that send is not known; it may have reached the service. `sending`, only while a
// send of it is under way: { by, key }, the program that sends it (as `report_sender` names
// it) and the key its send is asked under; the data folder keeps the report with it until
// the send has ended, so that a program killed meanwhile loses nothing. `filed`, only in the
// program's copies (`ownCopy`) and only where true: the data folder held it when the page
// last looked, so that a page that comes back does not put back one that left the folder.
export const heldDocument = (reports, ownCopy = false) => ({
  reports: reports.map((r) => ({
    key: r.key, category: r.category, description: r.description, attachLogs: r.attachLogs,
    attachments: r.attachments.map(keptAttachment), error: r.error ?? null, ...(r.maybeSent === true ? { maybeSent: true } : {}),
    ...(isPlainObject(r.sending) ? { sending: { by: r.sending.by, key: r.sending.key } } : {}),
    ...(ownCopy && r.filed === true ? { filed: true } : {}),
  })),
});

const exactly = (v, members) => isPlainObject(v) && Object.keys(v).length === members.length && members.every((m) => Object.hasOwn(v, m));

function readAttachment(a, where) {
  if (!isPlainObject(a)) throw new Error(`${where} is not an object`);
  if (typeof a.id !== 'string' || !STAGED_NAME.test(a.id)) throw new Error(`${where} names no staged file (${JSON.stringify(a.id)})`);
  const video = Object.hasOwn(a, 'name');
  if (!exactly(a, video ? ['id', 'size', 'kind', 'name'] : ['id', 'size', 'kind'])) throw new Error(`${where} has members vellmar does not know`);
  const ext = (video ? VIDEO_KINDS : SHOT_KINDS)[a.kind];
  if (!Object.hasOwn(video ? VIDEO_KINDS : SHOT_KINDS, a.kind) || !a.id.endsWith(`.${ext}`)) {
    throw new Error(`${where}: the kind ${JSON.stringify(a.kind)} does not fit ${a.id}`);
  }
  if (!Number.isSafeInteger(a.size) || a.size < 0 || a.size > MAX_TOTAL_BYTES) throw new Error(`${where}: the size is not a byte count`);
  if (video && typeof a.name !== 'string') throw new Error(`${where}: the name is not text`);
  return { ...a };
}

const SENDER = /^[0-9]{1,10}-[0-9]{1,20}$/;

function readReport(r, where) {
  const members = [...REPORT_MEMBERS, ...(r?.maybeSent === true ? ['maybeSent'] : []), ...(Object.hasOwn(r ?? {}, 'sending') ? ['sending'] : []),
    ...(r?.filed === true ? ['filed'] : [])];
  if (!exactly(r, members)) {
    throw new Error(`${where} is not a report as vellmar keeps one (members ${REPORT_MEMBERS.join(', ')})`);
  }
  if (Object.hasOwn(r, 'sending') && !(exactly(r.sending, ['by', 'key']) && typeof r.sending.by === 'string' && SENDER.test(r.sending.by)
    && typeof r.sending.key === 'string' && /^[0-9a-f-]{1,64}$/.test(r.sending.key))) {
    throw new Error(`${where}: its send is not marked as vellmar marks one`);
  }
  if (typeof r.key !== 'string' || !/^[0-9a-f-]{1,64}$/.test(r.key)) throw new Error(`${where}: the key is not one vellmar makes`);
  if (!CATEGORIES.some((c) => c.value === r.category)) throw new Error(`${where}: the category ${JSON.stringify(r.category)} is not one of vellmar's`);
  if (typeof r.description !== 'string' || r.description.length > MAX_DESCRIPTION) {
    throw new Error(`${where}: the description is not text of at most ${MAX_DESCRIPTION} characters`);
  }
  if (typeof r.attachLogs !== 'boolean') throw new Error(`${where}: attachLogs is not true or false`);
  if (r.error !== null && typeof r.error !== 'string') throw new Error(`${where}: the error is not text`);
  if (!Array.isArray(r.attachments)) throw new Error(`${where}: the attachments are not a list`);
  const attachments = r.attachments.map((a, i) => readAttachment(a, `${where}, attachment ${i + 1}`));
  const videos = attachments.filter(isVideo).length;
  if (videos > MAX_VIDEOS || attachments.length - videos > MAX_SCREENSHOTS) throw new Error(`${where} holds more files than a report may`);
  if (attachments.reduce((s, a) => s + a.size, 0) > MAX_TOTAL_BYTES) throw new Error(`${where} holds more than ${formatMb(MAX_TOTAL_BYTES)} MB`);
  if (new Set(attachments.map((a) => a.id)).size !== attachments.length) throw new Error(`${where} names a file twice`);
  return { ...r, attachments };
}

// The reports a held-reports document keeps, read strictly: the document may have been written
// by hand. A missing or empty document holds none; anything else that is not as vellmar writes
// it is refused in words, and nothing of it is taken.
export function readHeldReports(doc) {
  if (!isPlainObject(doc)) throw new Error('it is not a JSON object');
  if (Object.keys(doc).length === 0) return [];
  if (!exactly(doc, ['reports'])) throw new Error('it holds other members than "reports"');
  if (!Array.isArray(doc.reports)) throw new Error('"reports" is not a list');
  if (doc.reports.length > MAX_HELD_REPORTS) throw new Error(`it holds more than ${MAX_HELD_REPORTS} reports`);
  const reports = doc.reports.map((r, i) => readReport(r, `report ${i + 1}`));
  if (new Set(reports.map((r) => r.key)).size !== reports.length) throw new Error('two reports have the same key');
  return reports;
}
