// Site membership: joining by pairing phrase and leaving.
import { useId, useRef, useState } from 'preact/hooks';
import { useEffect } from '../bridge/effect.js';
import { bridge, invoke } from '../bridge/shell.js';
import { pageLog } from '../bridge/hooks.js';
import { notAsked, startAgentRun, takeUpAgentRun } from '../lib/agent.js';
import { environmentLabelOfHost, hostOf, serverHost } from '../lib/service.js';
import { errorText } from '../lib/util.js';
import { Button, Callout, cx } from './kit.jsx';
import { Dialog } from './dialog.jsx';
import { Tooltip } from './tooltip.jsx';
import { IconCheck, IconCopy, IconExternal } from './icons.jsx';
import { MiddleCut } from './cut.jsx';
import { WholeLines } from './wholeLines.jsx';

// Why the pairing page cannot be opened from here.
const NO_PAIRING_PAGE = "vellmar's answer named no pairing page to open — approve this machine with the phrase above, from any device";

const sleep = (ms) => new Promise((r) => { setTimeout(r, ms); });

export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = document.createElement('textarea');
    area.value = text;
    area.readOnly = true;
    area.style.position = 'fixed';
    area.style.left = '-9999px';
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand('copy');
    } catch {
      ok = false;
    }
    area.remove();
    return ok;
  }
}

const WAITING_FOR_APPROVAL = 'waiting for this machine to be approved';
const JOINED_SHORTLY = 'paired — this machine will appear on your dashboard shortly';

// `paired`: whether this machine is in a site already (null while that is not yet known), as
// the frame tells it for a join a launch flag asked for: nothing is then asked of the service,
// and the dialog says so with the leave beside it (`onLeave`); `site` names that site.
// `behind`: another dialog took the window from this one, which comes back once it closes: a
// pairing under way then goes on, heard here, and the next opening shows it as it stands.
export function JoinSiteDialog({ open, server, serviceConnected, onClose, onJoined, paired = false, site, onLeave, behind = false }) {
  const [phase, setPhase] = useState('starting');
  const [phrase, setPhrase] = useState(null);
  const [status, setStatus] = useState('requesting a pairing phrase');
  const [error, setError] = useState(null);
  // The failure asked nothing of the service: the pairing never started.
  const [unstarted, setUnstarted] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const [notice, setNotice] = useState(null);
  const [copied, setCopied] = useState(false);
  const [awaiting, setAwaiting] = useState(false);
  const [override, setOverride] = useState(null);
  const clicks = useRef({ n: 0, timer: null });
  const copyTimer = useRef(null);
  const latestJoined = useRef(onJoined);
  latestJoined.current = onJoined;
  const effective = override || server || null;
  // Asked once when the dialog opens (and once it is known): a machine that becomes paired by
  // this very pairing does not end its run.
  const latestPaired = useRef(paired);
  latestPaired.current = paired;
  const pairedKnown = paired !== null;
  const latestBehind = useRef(behind);
  latestBehind.current = behind;
  const latestOpen = useRef(open);
  latestOpen.current = open;
  // The pairing that went on while another dialog held the window, for the next opening.
  const keptRun = useRef(null);
  const endRun = (run) => {
    if (latestBehind.current && !latestOpen.current) {
      keptRun.current = run;
      return;
    }
    run.givenUp = true;
    if (run.handle) run.handle.cancel();
  };

  useEffect(() => {
    if (!open) {
      if (!keptRun.current) setOverride(null);
      return undefined;
    }
    if (keptRun.current) {
      const run = keptRun.current;
      keptRun.current = null;
      return () => endRun(run);
    }
    setPhase('starting');
    setPhrase(null);
    setStatus('requesting a pairing phrase');
    setError(null);
    setUnstarted(false);
    setNotice(null);
    setCopied(false);
    setAwaiting(false);
    if (!pairedKnown) return undefined;
    if (latestPaired.current === true) {
      setPhase('paired');
      return undefined;
    }
    const run = { givenUp: false, settled: false, handle: null, phrased: false };
    const onEvent = (ev) => {
      if (run.givenUp) return;
      if (ev.event === 'phrase') {
        // The phrase answers the request: until the service says more, what is awaited now
        // is the approval.
        if (!run.phrased) setStatus(WAITING_FOR_APPROVAL);
        run.phrased = true;
        setPhrase(ev.value);
        setPhase('waiting');
      } else if (ev.event === 'status') {
        setStatus(ev.value);
      } else if (ev.event === 'authorized') {
        run.settled = true;
        setPhase('joined');
        setAwaiting(ev.value.serviceRestarted);
        setStatus(ev.value.serviceRestarted ? 'paired — the service is restarting' : JOINED_SHORTLY);
        latestJoined.current(ev.value.siteId);
      } else if (ev.event === 'error') {
        run.settled = true;
        setPhase('failed');
        setUnstarted(notAsked(ev));
        setError(ev.value);
      }
    };
    // A pairing a page before this one asked for (and went) still waits: it is taken up where
    // it stands rather than a second one asked for beside it.
    takeUpAgentRun(bridge, 'join', { onEvent })
      .then((taken) => taken || (run.givenUp ? null : startAgentRun(bridge, 'join', { server: effective || undefined, onEvent }))).then((handle) => {
      if (run.givenUp) {
        handle?.cancel();
        return;
      }
      run.handle = handle;
      handle.completed.then((c) => {
        if (run.givenUp || run.settled) return;
        setPhase('failed');
        setError(c.stderr.trim() || 'the pairing helper stopped unexpectedly');
      });
    }, (e) => {
      if (run.givenUp) return;
      run.settled = true;
      setPhase('failed');
      setUnstarted(notAsked(e));
      setError(errorText(e));
    });
    return () => endRun(run);
  }, [open, effective, attempt, pairedKnown]);

  useEffect(() => {
    if (!awaiting) return undefined;
    if (serviceConnected) {
      setAwaiting(false);
      setStatus('paired — the service is running');
      return undefined;
    }
    const t = setTimeout(() => {
      setAwaiting(false);
      setStatus('paired — the service has not come back yet. restart it from the tray menu.');
    }, 45000);
    return () => clearTimeout(t);
  }, [awaiting, serviceConnected]);

  useEffect(() => () => {
    clearTimeout(clicks.current.timer);
    clearTimeout(copyTimer.current);
  }, []);

  const pairingHost = hostOf(phrase?.pairingUrl) || hostOf(phrase?.verificationUri) || serverHost(effective);
  const badge = environmentLabelOfHost(pairingHost);
  const switchable = phase === 'waiting' || phase === 'failed';

  const onTitleClick = () => {
    if (!switchable) return;
    const c = clicks.current;
    clearTimeout(c.timer);
    c.n += 1;
    if (c.n < 5) {
      c.timer = setTimeout(() => { c.n = 0; }, 2000);
    } else {
      c.n = 0;
      setOverride('dev');
    }
  };
  const copy = async () => {
    if (!phrase) return;
    if (await copyText(phrase.pairPhrase)) {
      setCopied(true);
      clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => setCopied(false), 2000);
    }
  };
  const openPairing = () => {
    const url = phrase?.pairingUrl || phrase?.verificationUri;
    if (!url) return;
    invoke('open_external_url', { url }).catch(() => setNotice('could not open a browser on this machine — use the phrase from another device'));
  };

  let description;
  if (phase === 'paired') {
    description = `this machine is already paired to ${site || 'a site'} — nothing was asked of the vellmar service. to join another site, leave this one first.`;
  } else if (phase === 'joined' && status === JOINED_SHORTLY) {
    // The status line says when it appears: said once.
    description = pairingHost ? <>this machine joined a site at <span class="mono">{pairingHost}</span>.</> : 'this machine joined a site.';
  } else if (phase === 'joined') {
    description = pairingHost ? <>it will appear on your dashboard at <span class="mono">{pairingHost}</span> shortly.</> : 'it will appear on your dashboard shortly.';
  } else if (phase === 'failed') {
    description = unstarted
      ? 'pairing could not be started — nothing was asked of the vellmar service, and this machine has not joined a site.'
      : 'this machine has not joined a site. a new pairing asks for a new phrase.';
  } else {
    description = pairingHost ? <>approve this machine at <span class="mono">{pairingHost}/add</span> — from here or from any other device.</> : 'approve this machine from here or from any other device.';
  }

  const noPage = phase === 'waiting' && Boolean(phrase) && !(phrase.pairingUrl || phrase.verificationUri);
  const noPageId = useId();
  const phraseArea = (
    <div class="phrase-area">
      <button type="button" class="phrase" data-testid="join-phrase" disabled={!phrase} onClick={copy}>
        <span>{phrase ? phrase.pairPhrase : '…'}</span>
        {phrase && (copied ? <IconCheck size={16} class="success-fg" /> : <IconCopy size={16} class="muted-fg" />)}
      </button>
      <div class="hint">{phrase ? (copied ? 'copied to clipboard' : 'click to copy') : 'asking vellmar…'}</div>
      {notice && <div class="notice">{notice}</div>}
      {/* With no page named in vellmar's answer there is nothing to open: said, not only greyed. */}
      {noPage && <div class="note" id={noPageId} data-testid="join-no-page">{NO_PAIRING_PAGE}</div>}
      <div class="join-status" data-testid="join-status">{status}</div>
    </div>
  );

  // While the pairing is asked for and awaits approval, a press beside the dialog does not
  // call it off: only cancel, the close button and Escape do.
  const underWay = open && pairedKnown && (phase === 'starting' || phase === 'waiting');
  let footer;
  if (phase === 'paired') {
    footer = (
      <>
        <Button variant="outline" onClick={onClose}>close</Button>
        {onLeave && <Button data-testid="join-leave" onClick={onLeave}>leave site</Button>}
      </>
    );
  } else if (phase === 'joined' || phase === 'failed') {
    footer = (
      <>
        <Button variant="outline" onClick={onClose}>close</Button>
        {phase === 'failed' && <Button onClick={() => setAttempt((n) => n + 1)}>try again</Button>}
      </>
    );
  } else {
    footer = (
      <>
        <Button variant="outline" onClick={onClose}>cancel</Button>
        {phase === 'waiting' && (
          <Button class="btn-beside-cancel" disabled={!(phrase?.pairingUrl || phrase?.verificationUri)} onClick={openPairing}
            data-testid="join-open-page" aria-describedby={noPage ? noPageId : undefined}>
            {pairingHost ? <MiddleCut text={`open ${pairingHost}/add`} /> : 'open pairing page'}<IconExternal size={14} />
          </Button>
        )}
      </>
    );
  }

  return (
    <Dialog open={open} onClose={onClose} testId="join-site-dialog" width={28} title="join a site"
      keep={underWay ? 'a click beside this dialog keeps the pairing going — cancel calls it off' : null}
      description={<span data-testid="join-description">{description}</span>}
      titleProps={{ class: 'dialog-title no-select', onClick: onTitleClick }}
      titleExtra={badge && (
        <button type="button" tabIndex={-1} class="env-badge" data-testid="join-environment"
          onClick={() => switchable && setOverride('prod')}><MiddleCut text={badge} /></button>
      )}
      footer={footer}>
      {phase === 'joined' && <div class="join-status success-fg" data-testid="join-status">{status}</div>}
      {phase === 'failed' && (error ? (
        <Callout testId="join-error" tone="danger" class="failure-box">
          <div class="text-sm">{unstarted ? 'pairing could not be started' : 'pairing failed'}</div>
          <div class="mono text-xs muted-fg">{error}</div>
        </Callout>
      ) : phraseArea)}
      {(phase === 'starting' || phase === 'waiting') && phraseArea}
    </Dialog>
  );
}

// ---- leaving -------------------------------------------------------------------------------

const HIDDEN_STATUSES = new Set(['stopping the service', 'restarting the service']);

// What one leave run says, heard through `onEvent`; `ended(run)` answers { ok, deregistered,
// error, unasked } once it has ended; `unasked`: nothing was asked of the service (the program
// says so of its failure).
function leaveWatch(onStatus) {
  let result = null;
  let spoke;
  const spoken = new Promise((r) => { spoke = r; });
  const watch = { said: null };
  const onEvent = (ev) => {
    if (ev.event === 'status') {
      if (!HIDDEN_STATUSES.has(ev.value)) {
        watch.said = ev.value;
        onStatus(ev.value);
      }
    } else if (ev.event === 'done') {
      result = { ok: true, deregistered: ev.value?.deregistered !== false, error: null };
      spoke();
    } else if (ev.event === 'error') {
      result = { ok: false, deregistered: false, error: ev.value, unasked: notAsked(ev) };
      spoke();
    }
  };
  const ended = async (run) => {
    const completion = await Promise.race([run.completed, spoken.then(() => sleep(5000)).then(() => null)]);
    if (result) return result;
    return { ok: false, deregistered: false, error: completion?.stderr.trim() || 'the leave helper stopped before it finished' };
  };
  return Object.assign(watch, { onEvent, ended });
}

async function waitForService(want, limitMs) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    let s = null;
    try {
      s = await invoke('service_status');
    } catch {
      s = null;
    }
    if (s && (want === 'running' ? s.running === true : s.installed === false || s.state === 'stopped')) return true;
    if (Date.now() > deadline) return false;
    await sleep(500);
  }
}

const log = (text, level = 'info') => pageLog(level, `leave-site: ${text}`);

// A leave whose start was refused: nothing was asked of the service.
const unasked = (e) => ({ ok: false, deregistered: false, error: errorText(e), unasked: true });

// `joinBlocked`: why joining would be refused now; its button then stays, says why and does nothing.
// `refused`: why leaving would be refused now (it may become so while the dialog is open): the
// leave is then not offered, and the dialog says why. `onFailed(failed)` hears whether the leave
// this dialog shows ended in a failure; `resume`: an opening shows that outcome again rather
// than ask afresh (another dialog took the window before it was read).
export function LeaveSiteDialog({
  open, site, onClose, onLeft, hold, serviceLeaves, onJoin, joinBlocked, refused, onFailed, resume = false,
}) {
  const [phase, setPhase] = useState('confirm');
  const [statusText, setStatusText] = useState('');
  const [error, setError] = useState(null);
  const [failedStep, setFailedStep] = useState('stop');
  const [outcome, setOutcome] = useState({ deregistered: true, serviceDown: false });
  const generation = useRef(0);
  const word = site || 'its site';

  const latestFailed = useRef(onFailed);
  latestFailed.current = onFailed;
  useEffect(() => {
    generation.current += 1;
    if (open && !resume) {
      setPhase('confirm');
      setError(null);
      setFailedStep('stop');
      setOutcome({ deregistered: true, serviceDown: false });
      // A leave the program carries on is shown rather than a question about another.
      sequence({ takeUpOnly: true });
    }
    // Closed: the leave it showed has been seen; the program keeps its end no longer.
    if (!open && shownRun.current && !following.current) {
      invoke('agent_cli_seen', { run: shownRun.current }).catch(() => {});
      shownRun.current = null;
    }
  }, [open]);

  const reasonId = useId();
  const latestRefused = useRef(refused);
  latestRefused.current = refused;
  // The leave run this dialog showed (its end is let go by the program once the dialog closes),
  // and whether a leave is being looked for or followed: one at a time.
  const shownRun = useRef(null);
  const following = useRef(false);
  const [checking, setChecking] = useState(false);
  // `takeUpOnly`: nothing is asked; a leave the program carries on (asked by this page before it
  // went, or by another) is shown, or one that ended with no page to show it.
  const sequence = async ({ takeUpOnly = false } = {}) => {
    if ((latestRefused.current && !takeUpOnly) || following.current) return;
    following.current = true;
    // A leave asked again after this dialog showed how the last one ended: that end is seen.
    if (!takeUpOnly && shownRun.current) {
      await invoke('agent_cli_seen', { run: shownRun.current }).catch(() => {});
      shownRun.current = null;
    }
    const gen = generation.current;
    const shown = (f) => (...a) => { if (gen === generation.current) f(...a); };
    const show = { phase: shown(setPhase), status: shown(setStatusText), error: shown(setError), step: shown(setFailedStep), outcome: shown(setOutcome) };
    const watch = leaveWatch((t) => { log(`service: ${t}`); show.status(t); });
    // A leave under way is that leave: "leave site" during it shows it, and never asks another.
    setChecking(true);
    const taken = await takeUpAgentRun(bridge, 'leave', { onEvent: watch.onEvent }).catch(() => null);
    setChecking(false);
    if (!taken && takeUpOnly) {
      following.current = false;
      return;
    }
    try {
      await carryOut(show, shown, watch, taken);
    } finally {
      following.current = false;
    }
  };
  const carryOut = async (show, shown, watch, taken) => {
    // Said before the hold is let go, which tells the frame that the leave has ended.
    const failed = shown((f) => latestFailed.current?.(f));
    failed(false);
    show.phase('working');
    show.error(null);
    show.outcome({ deregistered: true, serviceDown: false });
    const release = hold();
    try {
      if (serviceLeaves || taken) {
        // A leave taken up says where it stands, as its latest status told it.
        show.status(taken ? watch.said ?? 'the vellmar service is carrying out the leave asked before' : 'asking the vellmar service');
        log(taken ? `taken up: ${taken.id}` : 'started — the service carries it out');
        let result;
        try {
          const run = taken || await startAgentRun(bridge, 'leave', { onEvent: watch.onEvent });
          shownRun.current = run.id;
          result = await watch.ended(run);
        } catch (e) {
          result = unasked(e);
        }
        if (!result.ok) {
          log(result.unasked ? `not started: ${result.error}` : `the service did not finish: ${result.error}`, 'error');
          show.step(result.unasked ? 'start' : 'leave');
          show.error(result.error);
          show.phase('failed');
          failed(true);
          return;
        }
        log('done');
        show.outcome({ deregistered: result.deregistered, serviceDown: false });
        show.phase('left');
        onLeft();
        return;
      }
      show.status('stopping the vellmar service');
      log('started');
      let stoppedHere = false;
      try {
        const before = await invoke('service_status');
        log(`service before the stop: ${before.state} (installed=${before.installed === true})`);
        if (before.installed && (before.running || before.state === 'start_pending')) {
          log('requesting the service stop');
          const answer = await invoke('service_stop');
          log(`stop requested via ${answer?.method}, waiting for the scm`);
          if (!(await waitForService('stopped', 45000))) throw new Error('the service was still running after 45 seconds');
          stoppedHere = true;
          log('service stopped');
        } else {
          log('service was already down, nothing to stop');
        }
      } catch (e) {
        const message = errorText(e);
        log(`stop failed: ${message} — nothing was changed`, 'error');
        show.step('stop');
        show.error(/elevation was declined/i.test(message) ? 'the administrator prompt was declined or could not be shown' : message);
        show.phase('failed');
        failed(true);
        return;
      }
      show.status('leaving the site');
      log('spawning the leave helper');
      let result;
      try {
        const run = await startAgentRun(bridge, 'leave', { onEvent: watch.onEvent });
        shownRun.current = run.id;
        result = await watch.ended(run);
      } catch (e) {
        result = unasked(e);
      }
      if (result.ok) log(`helper finished, deregistered=${result.deregistered}`);
      else log(`helper failed: ${result.error}`, 'error');
      let serviceDown = false;
      if (stoppedHere) {
        show.status('starting the vellmar service');
        log('starting the service again');
        try {
          await invoke('service_start', { allowElevation: true });
          serviceDown = !(await waitForService('running', 45000));
        } catch {
          serviceDown = true;
        }
        log(serviceDown ? 'the service did not come back up' : 'service running again', serviceDown ? 'error' : 'info');
      }
      show.outcome({ deregistered: result.deregistered, serviceDown });
      if (!result.ok) {
        show.step(result.unasked ? 'start' : 'leave');
        show.error(result.error);
        show.phase('failed');
        failed(true);
        return;
      }
      log('done');
      show.phase('left');
      onLeft();
    } finally {
      release();
    }
  };

  const working = phase === 'working';
  const down = ' the vellmar service is still stopped — use start service in the footer to start it.';
  let description;
  if (phase === 'confirm') {
    description = serviceLeaves
      ? `remove this machine from ${word}? vellmar takes it off the dashboard, then restarts its service. pairing it again needs a new phrase.`
      : `remove this machine from ${word}? the vellmar service is stopped while the machine is deregistered, then started again — windows will ask you to approve that. pairing it again needs a new phrase.`;
  } else if (working) {
    description = serviceLeaves
      ? 'this takes a few seconds. vellmar restarts its service once the machine is out of the site.'
      : 'this takes a few seconds. the vellmar service is stopped while it happens, then started again.';
  } else if (phase === 'left') {
    description = `this machine has left ${word} and is no longer monitored.`
      + (outcome.deregistered ? '' : ' its row is still on the dashboard — you can remove it there.')
      + (outcome.serviceDown ? down : '');
  } else if (failedStep === 'stop') {
    description = `leaving stops the vellmar service first, and it is still running. nothing on this machine changed — it is still paired to ${word}.`;
  } else if (failedStep === 'start') {
    description = `leaving ${word} could not be started — nothing was asked of the vellmar service, and this machine is still paired to ${word}.${outcome.serviceDown ? down : ''}`;
  } else {
    description = `leaving ${word} did not finish. the footer shows whether this machine is still in the site.${outcome.serviceDown ? down : ''}`;
  }
  // The leave (and its try again) stays where it is, unavailable, with the reason beside it.
  const leaveButton = (label) => (
    <Button variant="destructive" disabled={Boolean(refused) || checking} aria-describedby={refused ? reasonId : undefined}
      onClick={() => sequence()}>{label}</Button>
  );

  let footer;
  if (phase === 'confirm') {
    footer = <><Button variant="outline" onClick={onClose}>cancel</Button>{leaveButton('leave site')}</>;
  } else if (working) {
    footer = <Button variant="outline" disabled>close</Button>;
  } else if (phase === 'left') {
    footer = (
      <>
        <Button variant="outline" onClick={onClose}>close</Button>
        {serviceLeaves && onJoin && (
          <Tooltip text={joinBlocked}>
            <Button aria-disabled={joinBlocked ? 'true' : undefined} onClick={() => !joinBlocked && onJoin()}>join a site</Button>
          </Tooltip>
        )}
      </>
    );
  } else {
    // Where nothing was changed, the leave can simply be tried again.
    footer = <><Button variant="outline" onClick={onClose}>close</Button>{failedStep !== 'leave' && leaveButton('try again')}</>;
  }

  return (
    <Dialog open={open} onClose={onClose} dismissable={!working} closeButton={false} width={28} testId="leave-site-dialog"
      title="leave site" description={<span data-testid="leave-description">{description}</span>} footer={footer}>
      {working && <div class={cx('leave-status')} data-testid="leave-status">{statusText}…</div>}
      {phase === 'failed' && error && (
        <Callout testId="leave-error" tone="danger" class="failure-box"><div class="mono text-xs muted-fg">{error}</div></Callout>
      )}
      {refused && (phase === 'confirm' || (phase === 'failed' && failedStep !== 'leave')) && (
        <WholeLines class="error-box failure-box" role="alert" id={reasonId} testId="leave-refused">{refused}</WholeLines>
      )}
    </Dialog>
  );
}
