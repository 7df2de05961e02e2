// The issue report's files: screenshots and videos staged as they are added (chosen, or pasted),
// taken out, and shown; and what staging them had to say.
import { useState } from 'preact/hooks';
import { invoke, invokeBytes, openDialog } from '../bridge/shell.js';
import {
  formatMb, isVideo, isVideoPath, lastComponent, limitText, MAX_SCREENSHOTS, MAX_TOTAL_BYTES, MAX_VIDEOS,
} from '../lib/report.js';
import { shownOf } from '../lib/reportLife.js';
import { errorText } from '../lib/util.js';
import { Button } from './kit.jsx';
import { Tooltip } from './tooltip.jsx';
import { IconImage, IconVideo, IconX, Spinner } from './icons.jsx';
import { WholeLines } from './wholeLines.jsx';

export const discard = (ids) => {
  if (ids.length) invoke('discard_issue_screenshots', { ids }).catch(() => {});
};

// Where the page cannot read a pasted image the dialog does not offer pasting.
const CAN_PASTE_IMAGES = typeof navigator !== 'undefined' && typeof navigator.clipboard?.read === 'function';

export function AttachmentList({ attachments, staging, busy, notices, onAdd, onRemove }) {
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
        <WholeLines class="error-box failure-box" role="alert" testId="report-attachment-notice">
          {notices.map((n) => <p key={n}>{n}</p>)}
        </WholeLines>
      )}
    </div>
  );
}

// `life` and `cleared` answer the page's report life and its last clearing of leftovers as they
// are when asked; `opening`, the dialog's opening now.
export function useReportFiles({ tell, life, opening, cleared }) {
  const [notices, setNotices] = useState([]);
  // A screenshot kept in the data folder comes back without its picture: it is read again from
  // its staged file. One that is gone is taken out of the report, and the person told.
  const showPreviews = (files) => {
    const gen = opening();
    for (const a of files.filter((x) => !isVideo(x) && !x.preview)) {
      invoke('issue_attachment_preview', { id: a.id }).then((preview) => {
        if (gen !== opening()) return;
        tell({ type: 'previewed', id: a.id, preview });
      }, (e) => {
        if (gen !== opening()) return;
        tell({ type: 'unstaged', id: a.id });
        setNotices((n) => [...n, `a screenshot of this report is gone: ${errorText(e)}`]);
      });
    }
  };

  const busyNow = () => shownOf(life())?.stage === 'sending' || life().dialog?.staging === true;
  const stage = async (pending) => {
    if (pending.length === 0) return;
    const gen = opening();
    tell({ type: 'staging', on: true });
    setNotices([]);
    await cleared();
    const found = new Set();
    for (const item of pending) {
      const current = shownOf(life())?.attachments ?? [];
      const videos = current.filter(isVideo).length;
      if (item.video && videos >= MAX_VIDEOS) { found.add(`up to ${MAX_VIDEOS} videos per issue`); continue; }
      if (!item.video && current.length - videos >= MAX_SCREENSHOTS) { found.add(`up to ${MAX_SCREENSHOTS} screenshots per issue`); continue; }
      const room = MAX_TOTAL_BYTES - current.reduce((s, a) => s + a.size, 0);
      let staged;
      try {
        staged = await item.stage(room);
      } catch (e) {
        if (gen !== opening()) return;
        found.add(`${item.label}: ${errorText(e)}`);
        continue;
      }
      if (gen !== opening()) {
        discard([staged.id]);
        return;
      }
      if (staged.size > room) {
        discard([staged.id]);
        found.add(`${item.label}: attachments must total 100 MB or less`);
        continue;
      }
      tell({ type: 'staged', file: staged });
    }
    setNotices([...found]);
    tell({ type: 'staging', on: false });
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
      if (!busyNow()) pasted(files);
      return;
    }
    // WebKitGTK hands a paste from another program an empty clipboardData (its text still lands
    // where it is pasted): the clipboard is then read as the paste allows. An image has no
    // place in a text field, so nothing else happens to it meanwhile.
    if (items.length || !CAN_PASTE_IMAGES) return;
    const gen = opening();
    navigator.clipboard.read().then(async (offered) => {
      if (offered.some((o) => o.types.includes('text/plain'))) return;
      const blobs = [];
      for (const o of offered) {
        const type = o.types.find((t) => t.startsWith('image/'));
        if (type) blobs.push(await o.getType(type));
      }
      if (blobs.length && gen === opening() && !busyNow()) pasted(blobs);
    }).catch(() => {});
  };

  const remove = (a) => {
    tell({ type: 'unstaged', id: a.id });
    discard([a.id]);
  };

  return { notices, setNotices, showPreviews, addFiles, onPaste, remove };
}
