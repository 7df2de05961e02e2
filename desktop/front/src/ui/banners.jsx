// Banners for missing privacy grants, with re-checks while the fixable ones stand.
import { useEffect } from '../bridge/effect.js';
import { useLatest } from '../bridge/hooks.js';
import { Button, Callout } from './kit.jsx';

const BANNERS = [
  { key: 'screenRecording', testId: 'screen-recording-banner', action: 'onOpenScreenRecordingSettings',
    text: 'screen recording is off for vellmar on this mac: remote screenshots and kavro cannot see this screen. switch it on in system settings, then quit and reopen vellmar.' },
  { key: 'accessibility', testId: 'accessibility-banner', action: 'onRequestAccessibility',
    text: 'accessibility is off for vellmar on this mac: kavro can show this screen but cannot control it. switch it on in system settings.' },
  { key: 'clipboardSharing', testId: 'clipboard-banner', action: 'onRequestClipboardSharing',
    text: 'clipboard sharing is off for vellmar on this mac: a kavro viewer gets nothing you copy here. allow the paste alert, then set vellmar to allow under paste from other apps.' },
];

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
      <Button variant="outline" size="sm" class="shrink-0" onClick={onAction}>open system settings</Button>
    </div>
  </Callout>
);

export function PermissionBanners(props) {
  useRecheck(props.accessibility === false, props.onRecheckAccessibility);
  useRecheck(props.clipboardSharing === false, props.onRecheckClipboardSharing);
  const due = BANNERS.filter((b) => props[b.key] === false);
  if (due.length === 0) return null;
  return (
    <div class="banners">
      {due.map((b) => <PermissionBanner key={b.key} testId={b.testId} text={b.text} onAction={props[b.action]} />)}
    </div>
  );
}
