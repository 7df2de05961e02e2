// The issue report: category, description, logs, screenshots and videos staged as they are added.
import { useRef, useState } from 'preact/hooks';
import { useEffect } from '../bridge/effect.js';
import { bridge, invoke, invokeBytes, openDialog } from '../bridge/shell.js';
import { runAgentToEnd } from '../lib/agent.js';
import {
  buildPayload, CATEGORIES, formatMb, isVideo, isVideoPath, lastComponent, limitText, MAX_DESCRIPTION,
  MAX_SCREENSHOTS, MAX_TOTAL_BYTES, MAX_VIDEOS, sentToast,
} from '../lib/report.js';
import { errorText } from '../lib/util.js';
import { Button, Callout, Dialog, Tooltip, useToast } from './kit.jsx';
import { IconImage, IconVideo, IconX, Spinner } from './icons.jsx';

const discard = (ids) => {
  if (ids.length) invoke('discard_issue_screenshots', { ids }).catch(() => {});
};

// The staged files of this page's reports being sent: they are the service's to take until
// the run ends, whatever happens to the dialog meanwhile.
const inFlight = new Set();
// Reports whose send failed after their dialog was left, oldest first, each as it was written
// ({ category, description, attachLogs, attachments, error }): the dialog's next opening takes
// one back, files and all, and says how its send ended. What a person wrote is not lost to a
// failed send.
const held = [];
// The attachments the open dialog shows.
let shown = [];
const idsOf = (attachments) => attachments.map((a) => a.id);
// What a clearing of leftovers keeps: the files of reports being sent, of held reports and of
// the open dialog.
const keptIds = () => [...new Set([...inFlight, ...held.flatMap((r) => idsOf(r.attachments)), ...idsOf(shown)])];

// What earlier openings, windows or runs of the program left staged is cleared when the page
// starts and whenever the dialog opens (the desktop keeps the files of every report it is
// still sending, this page's and a window's before a reload). One clearing at a time, and a
// staging waits for the last one asked, so that it never meets a file staged after it.
let cleared = Promise.resolve();
const clearLeftovers = () => {
  cleared = cleared.then(() => invoke('sweep_issue_attachments', { keep: keptIds() }).catch(() => {}));
  return cleared;
};
// Where the page cannot read a pasted image the dialog does not offer pasting.
const CAN_PASTE_IMAGES = typeof navigator !== 'undefined' && typeof navigator.clipboard?.read === 'function';

function AttachmentList({ attachments, staging, busy, notices, onAdd, onRemove }) {
  let shot = 0;
  return (
    <div class="attachments" data-testid="report-attachments">
      <span class="field-label">attachments</span>
      {attachments.length > 0 && (
        <div class="tiles">
          {attachments.map((a) => {
            const video = isVideo(a);
            if (!video) shot += 1;
            return (
              <div key={a.id} class="tile" data-testid={video ? 'report-video' : 'report-screenshot'}>
                {video ? (
                  <Tooltip text={a.name}><span class="tile-video"><IconVideo size={18} /><span class="tile-size">{formatMb(a.size)} MB</span></span></Tooltip>
                ) : <img src={a.preview} alt={`screenshot ${shot}`} />}
                <button type="button" class="tile-remove" disabled={busy} aria-label={video ? `remove ${a.name}` : 'remove screenshot'}
                  onClick={() => onRemove(a)}><IconX size={10} /></button>
              </div>
            );
          })}
        </div>
      )}
      <div class="attach-row">
        <Button variant="outline" size="sm" disabled={busy} aria-busy={staging ? 'true' : undefined} onClick={onAdd}>
          {staging ? <Spinner size={14} data-testid="report-attachment-spinner" /> : <IconImage size={14} />}
          add screenshots or video
        </Button>
        <span class="muted-fg text-xs" data-testid="report-attachment-limit">{limitText(attachments, CAN_PASTE_IMAGES)}</span>
      </div>
      {notices.length > 0 && (
        <div class="error-box failure-box" role="alert" data-testid="report-attachment-notice">
          {notices.map((n) => <p key={n}>{n}</p>)}
        </div>
      )}
    </div>
  );
}

export function IssueReportDialog({ open, onClose }) {
  const toast = useToast();
  const [category, setCategory] = useState('bug');
  const [description, setDescription] = useState('');
  const [attachLogs, setAttachLogs] = useState(false);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState(null);
  const [status, setStatus] = useState('');
  const [attachments, setAttachmentsState] = useState([]);
  const [staging, setStaging] = useState(false);
  const [notices, setNotices] = useState([]);
  const list = useRef([]);
  const generation = useRef(0);
  // The first focus goes where the person writes.
  const descriptionRef = useRef(null);
  const stagingRef = useRef(false);
  const sendingRef = useRef(false);
  // What the dialog shows now, for a send that ends after it was left.
  const now = useRef({});
  now.current = { open, description, staging };
  const setAttachments = (next) => {
    list.current = next;
    shown = next;
    setAttachmentsState(next);
  };
  // A held report (or, with none, a fresh one) fills the dialog.
  const fill = (report) => {
    setCategory(report ? report.category : 'bug');
    setDescription(report ? report.description : '');
    setAttachLogs(report ? report.attachLogs : false);
    setError(report ? report.error : null);
    setAttachments(report ? report.attachments : []);
  };

  useEffect(() => { clearLeftovers(); }, []);
  useEffect(() => {
    if (open) {
      // Asked first: a clearing keeps what the dialog shows once it runs.
      clearLeftovers();
      fill(held.shift());
      setSending(false);
      sendingRef.current = false;
      setStatus('');
      setStaging(false);
      stagingRef.current = false;
      setNotices([]);
      return undefined;
    }
    return () => {};
  }, [open]);
  // Closing (or going away) gives up whatever is still staged for this opening, but for a
  // report being sent: its run keeps the files until it ends.
  useEffect(() => {
    if (!open) return undefined;
    return () => {
      generation.current += 1;
      if (!sendingRef.current) discard(idsOf(list.current));
      sendingRef.current = false;
      list.current = [];
      shown = [];
    };
  }, [open]);

  const stage = async (pending) => {
    if (pending.length === 0) return;
    const gen = generation.current;
    stagingRef.current = true;
    setStaging(true);
    setNotices([]);
    await cleared;
    const found = new Set();
    for (const item of pending) {
      const current = list.current;
      const videos = current.filter(isVideo).length;
      if (item.video && videos >= MAX_VIDEOS) { found.add(`up to ${MAX_VIDEOS} videos per issue`); continue; }
      if (!item.video && current.length - videos >= MAX_SCREENSHOTS) { found.add(`up to ${MAX_SCREENSHOTS} screenshots per issue`); continue; }
      const room = MAX_TOTAL_BYTES - current.reduce((s, a) => s + a.size, 0);
      let staged;
      try {
        staged = await item.stage(room);
      } catch (e) {
        if (gen !== generation.current) return;
        found.add(`${item.label}: ${errorText(e)}`);
        continue;
      }
      if (gen !== generation.current) {
        discard([staged.id]);
        return;
      }
      if (staged.size > room) {
        discard([staged.id]);
        found.add(`${item.label}: attachments must total 100 MB or less`);
        continue;
      }
      setAttachments([...list.current, staged]);
    }
    setNotices([...found]);
    stagingRef.current = false;
    setStaging(false);
  };

  const addFiles = async () => {
    let chosen;
    try {
      chosen = await openDialog({
        multiple: true, directory: false,
        filters: [{ name: 'screenshots and videos', extensions: ['png', 'jpg', 'jpeg', 'webp', 'mp4', 'mov', 'webm'] }],
      });
    } catch (e) {
      setNotices([errorText(e)]);
      return;
    }
    const paths = chosen === null || chosen === undefined ? [] : Array.isArray(chosen) ? chosen : [chosen];
    await stage(paths.map((path) => {
      const video = isVideoPath(path);
      return {
        label: lastComponent(path),
        video,
        stage: (room) => (video ? invoke('stage_issue_video', { path, room }) : invoke('stage_issue_screenshot', { path })),
      };
    }));
  };

  const pasted = (blobs) => stage(blobs.map((blob) => ({
    label: 'pasted image',
    video: false,
    stage: async () => invokeBytes('stage_issue_screenshot', new Uint8Array(await blob.arrayBuffer())),
  })));
  const onPaste = (e) => {
    const items = [...(e.clipboardData?.items || [])];
    if (items.some((i) => i.type === 'text/plain')) return;
    const files = items.filter((i) => i.type.startsWith('image/')).map((i) => i.getAsFile()).filter(Boolean);
    if (files.length) {
      e.preventDefault();
      if (!sendingRef.current && !stagingRef.current) pasted(files);
      return;
    }
    // WebKitGTK hands a paste from another program an empty clipboardData (its text still lands
    // where it is pasted): the clipboard is then read as the paste allows. An image has no
    // place in a text field, so nothing else happens to it meanwhile.
    if (items.length || !CAN_PASTE_IMAGES) return;
    const gen = generation.current;
    navigator.clipboard.read().then(async (offered) => {
      if (offered.some((o) => o.types.includes('text/plain'))) return;
      const blobs = [];
      for (const o of offered) {
        const type = o.types.find((t) => t.startsWith('image/'));
        if (type) blobs.push(await o.getType(type));
      }
      if (blobs.length && gen === generation.current && !sendingRef.current && !stagingRef.current) pasted(blobs);
    }).catch(() => {});
  };

  const remove = (a) => {
    setAttachments(list.current.filter((x) => x.id !== a.id));
    discard([a.id]);
  };

  // A report whose dialog was left while it was being sent goes on: a report that gets through
  // is told as a toast; one that could not be sent is held, files and all, for the dialog's
  // next opening (or taken back at once by a dialog opened since and not yet written in), and
  // its toast says so.
  const submit = async () => {
    if (description.trim() === '') {
      setError('please describe the issue before submitting.');
      return;
    }
    const gen = generation.current;
    const here = () => gen === generation.current;
    setSending(true);
    sendingRef.current = true;
    setError(null);
    const written = { category, description, attachLogs, attachments: list.current };
    const payload = buildPayload(category, description, attachLogs, list.current);
    const ids = [...payload.screenshots, ...payload.videos];
    for (const id of ids) inFlight.add(id);
    try {
      const completion = await runAgentToEnd(bridge, 'report-issue', {
        payload,
        onEvent: (ev) => { if (ev.event === 'status' && here()) setStatus(ev.value); },
      });
      const done = completion.terminal?.event === 'done' && completion.terminal.value && !Array.isArray(completion.terminal.value)
        ? completion.terminal.value : {};
      toast(sentToast(done, payload));
      if (here()) {
        sendingRef.current = false;
        setAttachments([]);
        onClose();
      }
    } catch (e) {
      if (here()) {
        setError(errorText(e));
      } else {
        const report = { ...written, error: errorText(e) };
        const idle = now.current.open && !sendingRef.current && !now.current.staging && list.current.length === 0
          && now.current.description.trim() === '';
        if (idle) {
          fill(report);
        } else {
          held.push(report);
          toast({ kind: 'error', title: 'could not send the report — submit issue opens with it again', description: report.error });
        }
      }
    } finally {
      for (const id of ids) inFlight.delete(id);
      if (here()) {
        setSending(false);
        sendingRef.current = false;
        setStatus('');
      }
    }
  };

  const busy = sending || staging;
  return (
    <Dialog open={open} onClose={onClose} testId="report-issue-dialog" width={28} initialFocus={descriptionRef}
      title="submit issue" description="help us improve vellmar. system info and the last lines of the service log always go with it."
      onPaste={onPaste}
      footer={(
        <>
          {error && (
            // In the footer, above its buttons: in sight however the form is scrolled.
            <Callout testId="report-error" tone="danger" class="dialog-footer-note failure-box">
              <div>could not send the report</div>
              <div class="mono text-xs muted-fg">{error}</div>
            </Callout>
          )}
          {sending && <span class="report-status" aria-live="polite" title={status} data-testid="report-status">{status}</span>}
          <Button variant="outline" disabled={sending} onClick={onClose}>cancel</Button>
          <Button disabled={busy || description.trim() === ''} onClick={submit}>
            {sending ? <><Spinner size={14} data-testid="report-spinner" />sending…</> : 'submit'}
          </Button>
        </>
      )}>
      <div class="form-stack">
        <label class="field-label" for="feedback-category">category</label>
        <select id="feedback-category" class="select" data-testid="report-category" value={category} disabled={sending}
          onChange={(e) => setCategory(e.currentTarget.value)}>
          {CATEGORIES.map((c) => <option key={c.value} value={c.value}>{c.label}</option>)}
        </select>
        <label class="field-label" for="feedback-description">description</label>
        <textarea ref={descriptionRef} id="feedback-description" class="textarea" data-testid="report-description" rows={6} maxLength={MAX_DESCRIPTION}
          placeholder="what happened, and what did you expect instead?" value={description} disabled={sending}
          onInput={(e) => {
            const v = e.currentTarget.value.slice(0, MAX_DESCRIPTION);
            if (v !== e.currentTarget.value) e.currentTarget.value = v;
            setDescription(v);
          }} />
        <div class="remaining" data-testid="report-remaining">{MAX_DESCRIPTION - description.length} characters left</div>
        <AttachmentList attachments={attachments} staging={staging} busy={busy} notices={notices} onAdd={addFiles} onRemove={remove} />
        <div class="checkbox-row">
          <input type="checkbox" id="feedback-attach-logs" data-testid="report-attach-logs" checked={attachLogs} disabled={sending}
            aria-describedby="feedback-attach-logs-help" onChange={(e) => setAttachLogs(e.currentTarget.checked)} />
          <label for="feedback-attach-logs">attach logs</label>
        </div>
        <p id="feedback-attach-logs-help" class="note">
          includes this machine's vellmar logs, vellmar kavro's log, crash reports where the system keeps them, and a file list.
          they can contain hostnames, user names, file paths and process names. kept 30 days. only vellmar support reads them.
        </p>
      </div>
    </Dialog>
  );
}
