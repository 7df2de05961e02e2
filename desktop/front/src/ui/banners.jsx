// Banners for missing privacy grants, with re-checks while the fixable ones stand.
import { useEffect } from '../bridge/effect.js';
import { useLatest } from '../bridge/hooks.js';
import { PLATFORM_KIND } from '../lib/platform.js';
import { Button, Callout } from './kit.jsx';

// The Mac grants these in its system settings; on Linux nothing is granted: the x server
// vellmar runs on either offers the facility or it does not, so the banner says what to do
// and offers no settings to open.
const BANNERS = [
  { key: 'screenRecording', testId: 'screen-recording-banner', action: 'onOpenScreenRecordingSettings',
    text: {
      macos: 'screen recording is off for vellmar on this mac: remote screenshots and kavro cannot see this screen. switch it on in system settings, then quit and reopen vellmar.',
      linux: 'vellmar cannot capture this screen: remote screenshots and kavro see nothing, because the x display it runs on could not be read. let vellmar read that display (a trusted x connection, inside your desktop session); vellmar checks again each time this window gets the focus.',
    } },
  { key: 'accessibility', testId: 'accessibility-banner', action: 'onRequestAccessibility',
    text: {
      macos: 'accessibility is off for vellmar on this mac: kavro can show this screen but cannot control it. switch it on in system settings.',
      linux: 'kavro can show this screen but cannot control it: the x server vellmar runs on offers no xtest extension for input. start vellmar inside your desktop session, on an x server with xtest.',
    } },
  { key: 'clipboardSharing', testId: 'clipboard-banner', action: 'onRequestClipboardSharing',
    text: {
      macos: 'clipboard sharing is off for vellmar on this mac: a kavro viewer gets nothing you copy here. allow the paste alert, then set vellmar to allow under paste from other apps.',
      linux: 'clipboard sharing is unavailable for vellmar on this machine: a kavro viewer gets nothing you copy here. start vellmar inside your desktop session.',
    } },
];

const bannerText = (b, kind) => b.text[kind] ?? b.text.macos;
const hasSettings = (kind) => kind === 'macos';

// Calls `recheck` every 5 s while `on` holds; the first call 5 s after it became true.
function useRecheck(on, recheck) {
  const latest = useLatest(recheck);
  useEffect(() => {
    if (!on) return undefined;
    const t = setInterval(() => latest.current(), 5000);
    return () => clearInterval(t);
  }, [on]);
}

export const PermissionBanner = ({ testId, text, onAction }) => (
  <Callout testId={testId} class="banner">
    <div class="banner-row">
      <span class="text-sm">{text}</span>
      {onAction && <Button variant="outline" size="sm" class="shrink-0" onClick={onAction}>open system settings</Button>}
    </div>
  </Callout>
);

// The data folder cannot be worked in: nothing on this page can be saved until it can.
const DataRootNotice = ({ text }) => (
  <Callout testId="data-root-problem" class="banner">
    <div class="banner-row">
      <span class="text-sm">{text}</span>
    </div>
  </Callout>
);

export function PermissionBanners(props) {
  useRecheck(props.accessibility === false, props.onRecheckAccessibility);
  useRecheck(props.clipboardSharing === false, props.onRecheckClipboardSharing);
  const kind = props.platform ?? PLATFORM_KIND;
  const due = BANNERS.filter((b) => props[b.key] === false);
  if (due.length === 0 && !props.rootProblem) return null;
  return (
    <div class="banners">
      {props.rootProblem && <DataRootNotice text={props.rootProblem} />}
      {due.map((b) => (
        <PermissionBanner key={b.key} testId={b.testId} text={bannerText(b, kind)}
          onAction={hasSettings(kind) ? props[b.action] : null} />
      ))}
    </div>
  );
}
