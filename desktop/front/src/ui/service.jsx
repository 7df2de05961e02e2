// The service: its poller, the footer that shows it, the menu's restart and the countdown to a
// restart of the machine.
import { useCallback, useRef, useState } from 'preact/hooks';
import { useEffect } from '../bridge/effect.js';
import { bridge, invoke } from '../bridge/shell.js';
import { readJson, useAlive, useWatchDocument, writeJson } from '../bridge/hooks.js';
import { notAsked, settledRun, startAgentRun, takeUpAgentRun } from '../lib/agent.js';
import { DOCS } from '../lib/documents.js';
import { serviceRunBySystem } from '../lib/platform.js';
import {
  environmentLabel, footerStatus, formatRemaining, isPaired, statusPhrase, updateInProgress,
} from '../lib/service.js';
import { errorText } from '../lib/util.js';
import { Button, Callout, cx, Switch } from './kit.jsx';
import { Dialog } from './dialog.jsx';
import { Tooltip } from './tooltip.jsx';
import { useToast } from './notices.jsx';

export function useServiceStatusPoller() {
  const [status, setStatus] = useState(null);
  const [document, setDocument] = useState(null);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState(null);
  const alive = useAlive();
  const auto = useRef({ done: false, holds: 0, seq: 0 });
  const timers = useRef([]);

  const readDocument = useCallback(() => {
    readJson(DOCS.serviceStatus).then((d) => alive.current && setDocument(d), () => {});
  }, []);

  const start = useCallback(async (allowElevation = true) => {
    setStarting(true);
    setError(null);
    try {
      await invoke('service_start', { allowElevation });
      if (!alive.current) return;
      for (const ms of [2000, 6000]) {
        timers.current.push(setTimeout(() => { pollStatus(); readDocument(); }, ms));
      }
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setStarting(false);
    }
  }, []);

  const considerAutoStart = (s, seq) => {
    const a = auto.current;
    if (a.done || a.holds > 0 || serviceRunBySystem()) return;
    if (s.running === true) {
      a.done = true;
      return;
    }
    if (s.installed === false || s.state === 'start_pending') return;
    readJson(DOCS.updateMarker).then((m) => m, () => null).then((marker) => {
      if (!alive.current || a.seq !== seq || a.done || a.holds > 0 || updateInProgress(marker, Date.now())) return;
      a.done = true;
      start(false);
    });
  };

  const pollStatus = useCallback(() => {
    invoke('service_status').then((s) => {
      if (!alive.current) return;
      auto.current.seq += 1;
      setStatus(s);
      considerAutoStart(s, auto.current.seq);
    }, (e) => alive.current && setError(errorText(e)));
  }, []);

  const refresh = useCallback(() => { pollStatus(); readDocument(); }, []);

  useEffect(() => {
    refresh();
    const every = setInterval(pollStatus, 15000);
    return () => {
      clearInterval(every);
      timers.current.forEach(clearTimeout);
    };
  }, []);
  useWatchDocument('service_status', refresh);

  const hold = useCallback(() => {
    auto.current.holds += 1;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      auto.current.holds -= 1;
      auto.current.done = true;
    };
  }, []);

  return { status, document, starting, error, refresh, start, hold };
}

export const BEING_RESTARTED = 'the service is being restarted';
const UNDER_WAY = 'under-way';

// What a restart that came to nothing says: one asked earlier is under way (nothing more was
// asked, nothing failed), or it failed; one that never reached the service says so beside the
// cause.
export function restartFailureToast(e) {
  if (e?.kind === UNDER_WAY) {
    return { kind: 'info', title: 'restarting the vellmar service', description: `${errorText(e)} — nothing more was asked of it` };
  }
  const cause = errorText(e);
  return { kind: 'error', title: 'could not restart the service', description: notAsked(e) ? `${cause} — nothing was asked of the vellmar service` : cause };
}

// The menu's restart of the service: one at a time. While it is asked (up to the service's
// answer) `restarting` is true, and a second press asks nothing. `refresh` reads the status
// again once the restart is answered. A restart the program was asking when this page came
// (a page before it asked, and went) is followed through `status` to its end, which is said
// here: its answer went with the page that asked.
export function useServiceRestart(toast, refresh, status) {
  const [restarting, setRestarting] = useState(false);
  const asking = useRef(false);
  const alive = useAlive();
  // Unknown until the first status; then whether a restart found under way is followed.
  const found = useRef(null);
  const [following, setFollowing] = useState(false);
  useEffect(() => {
    if (!status) return;
    if (found.current === null) {
      found.current = status.restarting === true;
      setFollowing(found.current);
      return;
    }
    if (!found.current || status.restarting === true) return;
    found.current = false;
    setFollowing(false);
    const failure = status.restartFailure;
    toast(failure ? restartFailureToast(failure) : { kind: 'success', title: 'restarting the vellmar service' });
  }, [status]);
  // Its end is heard by asking: the program answers within the request's time.
  useEffect(() => {
    if (!following) return undefined;
    const every = setInterval(refresh, 1000);
    return () => clearInterval(every);
  }, [following]);
  const restart = useCallback(async () => {
    if (asking.current) return;
    asking.current = true;
    setRestarting(true);
    try {
      if (serviceRunBySystem()) await invoke('service_restart');
      else await writeJson(DOCS.restartFlag, {});
      toast({ kind: 'success', title: 'restarting the vellmar service' });
    } catch (e) {
      toast(restartFailureToast(e));
    } finally {
      asking.current = false;
      if (alive.current) {
        setRestarting(false);
        refresh();
      }
    }
  }, []);
  return { restarting, restart };
}

const TONES = { ok: 'tone-ok', warn: 'tone-warn', error: 'tone-error', muted: 'tone-muted' };

// `joinBlocked`: why joining would be refused now; the button then stays, says why and does nothing.
export function ServiceFooter({ status, document, config, hostname, starting, start, onJoin, joinBlocked, site }) {
  const footer = footerStatus(status, document, config);
  const phrase = statusPhrase(footer, site, hostname);
  const env = environmentLabel(config);
  const version = document?.service?.version;
  // Each part may be cut to leave the bar its one line: the whole is in its tooltip.
  const line = `${phrase.before}${footer.label}${phrase.after}`;
  const hasVersion = typeof version === 'string' && version !== '';
  return (
    <footer class="footer">
      <Tooltip text={line} class="footer-part footer-part-status">
        <div class="footer-status" data-testid="footer-status" data-tone={footer.tone}>
          <span class={cx('footer-dot', TONES[footer.tone])} />
          <span class="footer-line">{phrase.before}<span class={cx('footer-label', TONES[footer.tone])}>{footer.label}</span>{phrase.after}</span>
        </div>
      </Tooltip>
      {footer.serviceDown && start && (
        <Button size="xs" variant="outline" disabled={starting} onClick={() => start(true)}>{starting ? 'starting…' : 'start service'}</Button>
      )}
      {!footer.serviceDown && isPaired(config) === false && (
        <Tooltip text={joinBlocked}>
          <Button size="xs" variant="outline" data-testid="footer-join" aria-disabled={joinBlocked ? 'true' : undefined}
            onClick={() => !joinBlocked && onJoin()}>join site</Button>
        </Tooltip>
      )}
      <span class="grow" />
      {env && (
        <Tooltip text={env} mono class="footer-part">
          <span class="env-badge footer-badge" data-testid="footer-environment">{env}</span>
        </Tooltip>
      )}
      {hasVersion && (
        <Tooltip text={`v${version}`} mono class="footer-part">
          <span class="footer-version">v{version}</span>
        </Tooltip>
      )}
    </footer>
  );
}

const FRESH = { remaining: 120, paused: false };

function countdownNote(busy, paused, refused, failedAtZero, cancelled) {
  if (busy === 'dismissing') return 'cancelling the restart';
  if (busy === 'restarting') return 'restarting this machine';
  // The person's cancel stopped the count for good: nothing restarts by itself after it.
  if (cancelled) return 'countdown stopped by cancel — restart now restarts this machine, cancel asks again';
  if (refused) return 'countdown on hold';
  // Nothing more happens by itself once the restart at 0:00 failed (or one a page before this
  // one asked): the person decides.
  if (failedAtZero) return 'not restarted — restart now tries again, cancel calls it off';
  return paused ? 'countdown paused' : 'restarting automatically';
}

// Each opening gets a countdown of its own, so nothing of an earlier opening (a count that
// reached 0, a busy state) carries over into the next. `refused`: why a restart asked from here
// would be refused now; the count then holds and says so rather than run down to a refusal,
// and goes on from where it stands once the restart can be asked again.
export function RestartCountdownDialog({ open, refused, onClose }) {
  const openings = useRef(0);
  const wasOpen = useRef(false);
  if (open && !wasOpen.current) openings.current += 1;
  wasOpen.current = open;
  return open ? <OpenCountdown key={openings.current} refused={refused} onClose={onClose} /> : null;
}

function OpenCountdown({ refused, onClose }) {
  const toast = useToast();
  const [count, setCount] = useState(FRESH);
  const [busy, setBusy] = useState(null); // null, "restarting" or "dismissing"
  const [error, setError] = useState(null);
  // The restart was asked by a page before this one (which went): this countdown is not the
  // one it answered, and never runs down to a restart of its own; the person decides.
  const [takenUp, setTakenUp] = useState(false);
  const takenUpRef = useRef(false);
  // The person pressed cancel, here or on a page before this one (which went while the service
  // called the restart off): the count stops for good and never runs down to a restart, even
  // where the service refuses the cancel or never answers it; the person decides then.
  const [cancelled, setCancelled] = useState(false);
  const cancelledRef = useRef(false);
  const markCancelled = () => { cancelledRef.current = true; setCancelled(true); };
  const inFlight = useRef(false);
  const busyRef = useRef(null);
  const alive = useAlive();
  const setBusyBoth = (b) => { busyRef.current = b; setBusy(b); };

  // A cancel being carried out holds the count where it stands: the machine is not going to
  // restart, and the dialog closes when the cancel ends. So does a restart being carried out:
  // the count has nothing left to start.
  useEffect(() => {
    if (count.paused || count.remaining <= 0 || busy !== null || refused || takenUp || cancelled) return undefined;
    const t = setTimeout(() => setCount((c) => ({ ...c, remaining: Math.max(0, c.remaining - 1) })), 1000);
    return () => clearTimeout(t);
  }, [count, busy, refused, takenUp, cancelled]);

  const follow = (run, cameBack = false) => run.then(settledRun).then(() => {
    if (!alive.current) return;
    // Its end went unheard with the page that asked: said here, as the dialog closes.
    if (cameBack) {
      toast({ kind: 'success', title: 'restarting this machine',
        description: 'the restart asked before the window\'s page stopped was taken up by the vellmar service' });
    }
    onClose();
  }, (e) => {
    if (!alive.current) return;
    inFlight.current = false;
    setBusyBoth(null);
    setError({ text: errorText(e), unasked: notAsked(e) });
  });
  // The cancel's end: the prompt closes once the service called the restart off; a refusal,
  // or no answer, is said, and the person chooses (restart now, or cancel again).
  // Its exit code 0 is the service's "done" (the program ends a failed run with an error line).
  const cancelEnded = async (run) => {
    const c = await run.completed;
    return c.code === 0 && c.terminal?.event !== 'error' ? c : settledRun(run);
  };
  const followCancel = (run, cameBack = false) => run.then(cancelEnded).then(() => {
    if (!alive.current) return;
    if (cameBack) {
      toast({ kind: 'success', title: 'the restart was cancelled',
        description: 'the cancel pressed before the window\'s page stopped was carried out by the vellmar service' });
    }
    onClose();
  }, (e) => {
    if (!alive.current) return;
    setBusyBoth(null);
    setError({ text: errorText(e), unasked: notAsked(e), cancel: true });
  });
  // Until the program has said whether a restart or its cancel is under way, a press waits for
  // its word: "restart" or "cancel".
  const checking = useRef(true);
  const pressed = useRef(null);
  const restartNow = () => {
    if (inFlight.current || busyRef.current === 'dismissing') return;
    inFlight.current = true;
    setBusyBoth('restarting');
    setError(null);
    if (checking.current) pressed.current = 'restart';
    else follow(startAgentRun(bridge, 'reboot-now'));
  };
  // A restart, or its cancel, that a page before this one asked for (and went) may still be
  // under way, or have ended unseen: it is followed to its end, and nothing more is asked while
  // it is (a press meanwhile included).
  useEffect(() => {
    takeUpAgentRun(bridge, ['reboot-now', 'dismiss-reboot']).catch(() => null).then((run) => {
      checking.current = false;
      if (!alive.current) return;
      if (run?.mode === 'dismiss-reboot') {
        inFlight.current = false;
        markCancelled();
        setBusyBoth('dismissing');
        setError(null);
        followCancel(Promise.resolve(run), true);
      } else if (run) {
        inFlight.current = true;
        takenUpRef.current = true;
        setTakenUp(true);
        setBusyBoth('restarting');
        follow(Promise.resolve(run), true);
      } else if (pressed.current === 'restart') {
        follow(startAgentRun(bridge, 'reboot-now'));
      } else if (pressed.current === 'cancel') {
        followCancel(startAgentRun(bridge, 'dismiss-reboot'));
      }
    });
  }, []);

  // The count reaching 0 restarts the machine, but not while the person's cancel is being
  // carried out: that would reboot a machine whose reboot was just being called off. At 0:00
  // after a restart that failed, switching pause on holds it back and never restarts; switching
  // it off lets the count go on, which at 0 is the restart, as "restart now" is.
  const counted = useRef(count);
  useEffect(() => {
    const before = counted.current;
    counted.current = count;
    if (count.remaining !== 0 || count.paused || busyRef.current === 'dismissing' || refused || takenUpRef.current || cancelledRef.current) return;
    if (before.remaining !== 0 || before.paused) restartNow();
  }, [count]);

  // The cancel is the program's as soon as it is pressed (its run goes on if this page goes),
  // and the count stops with it.
  const cancel = () => {
    if (busyRef.current !== null) return;
    markCancelled();
    setBusyBoth('dismissing');
    setError(null);
    if (checking.current) pressed.current = 'cancel';
    else followCancel(startAgentRun(bridge, 'dismiss-reboot'));
  };

  const isBusy = busy !== null;
  return (
    <Dialog open onClose={onClose} dismissable={false} closeButton={false} width={24} testId="restart-countdown"
      title="a process keeps failing" description="vellmar could not keep it running. restarting this machine usually recovers it."
      footer={(
        <>
          <Button variant="outline" disabled={isBusy} onClick={cancel}>{busy === 'dismissing' ? 'cancelling…' : 'cancel'}</Button>
          <Button variant="destructive" disabled={isBusy || Boolean(refused)} onClick={restartNow}>{busy === 'restarting' ? 'restarting…' : 'restart now'}</Button>
        </>
      )}>
      {/* A time is shown only where it counts: a restart taken up from a page before has none; a
          count a cancel holds shows where it stopped. */}
      {!takenUp && <div class="countdown" data-testid="restart-remaining">{formatRemaining(count.remaining)}</div>}
      <div class="countdown-note" data-testid="restart-note">{countdownNote(busy, count.paused, refused, (takenUp || count.remaining === 0) && error !== null, cancelled)}</div>
      {refused && <Callout testId="restart-blocked" class="failure-box">{refused}</Callout>}
      {error && (
        <Callout testId="restart-error" tone="danger" class="failure-box">
          <div>{error.cancel ? 'could not cancel the restart' : 'could not restart this machine'}</div>
          <div class="mono text-xs muted-fg">{error.unasked ? `${error.text} — nothing was asked of the vellmar service` : error.text}</div>
        </Callout>
      )}
      <div class="switch-row">
        <span>pause the countdown</span>
        <Switch checked={count.paused} disabled={isBusy || takenUp || cancelled} label="pause the countdown" testId="restart-pause"
          onChange={(paused) => setCount((c) => ({ ...c, paused }))} />
      </div>
    </Dialog>
  );
}
