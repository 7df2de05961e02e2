// The dialog slot: which of the frame's dialogs holds the window now (join, leave, report, the
// restart countdown, a confirmation, the add queue), what waits behind it, and when a launch
// flag's dialog takes the window. The dialogs themselves are declared here, in the order they
// stack.
import { useRef, useState } from 'preact/hooks';
import { useEffect } from '../../bridge/effect.js';
import { invoke } from '../../bridge/shell.js';
import { serviceRunBySystem } from '../../lib/platform.js';
import { serverFlag } from '../../lib/launch.js';
import { Button } from '../kit.jsx';
import { Dialog, PlacedDialogs } from '../dialog.jsx';
import { useToast } from '../notices.jsx';
import { giveWay, useWindowHeld, windowHeld } from '../windowHeld.js';
import { AddProcessDialog } from '../addProcess.jsx';
import { RestartCountdownDialog } from '../service.jsx';
import { JoinSiteDialog, LeaveSiteDialog } from '../site.jsx';
import { IssueReportDialog } from '../report.jsx';

function ConfirmDialog({ request, onDone }) {
  return (
    <Dialog open={Boolean(request)} onClose={() => { request?.onCancel?.(); onDone(); }} title={request?.title} description={request?.description}
      closeButton={false} width={24} testId="confirm-dialog"
      footer={request && (
        <>
          <Button variant="outline" onClick={() => { request.onCancel?.(); onDone(); }}>cancel</Button>
          <Button variant={request.destructive ? 'destructive' : 'primary'} onClick={() => {
            request.onConfirm();
            onDone();
          }}>{request.confirmLabel}</Button>
        </>
      )} />
  );
}

export function useDialogSlot({ pairWatch, restartWatch, poller, readRequestProblem, alive }) {
  const [confirm, setConfirm] = useState(null);
  // The dialog that holds the window: "join", "leave", "report" or "restart" (the countdown).
  const [slot, setSlot] = useState(null);
  // The leave is being carried out: a launch flag's dialog waits behind it, and comes as it ends.
  const [leaveBusy, setLeaveBusy] = useState(false);
  // Whether the leave dialog shows a failed leave; and whether such a dialog was put behind a
  // launch flag's dialog, to come back, as it was, once that one closes.
  const leaveFailed = useRef(false);
  const [leaveBehind, setLeaveBehind] = useState(false);
  // A join that a flag's dialog (the countdown) took the window from: its pairing goes on, and
  // the join comes back, as it stands, once that dialog closes.
  const [joinBehind, setJoinBehind] = useState(false);

  // One dialog at a time: every dialog holds the window while it is open (`Dialog`, dialog.jsx,
  // shuts out the rest), and the frame asks that one source whether one is open. A launch
  // flag's dialog takes the window from one that can be closed (the leave that is being carried
  // out and the countdown cannot be, nor a dialog elsewhere that says so), or else waits until
  // the window is free, when a waiting countdown comes first. A confirmation and a dialog the
  // frame does not place (the schedule editor) give way; the add queue waits, as it is.
  const held = useWindowHeld();
  // A failed leave that a flag's dialog takes the window from is not closed but put behind it.
  const putBehind = (s) => {
    if (s === 'leave' && leaveFailed.current) setLeaveBehind(true);
    if (s === 'join') setJoinBehind(true);
  };
  const take = (name) => {
    if (slot === name) return;
    giveWay();
    if (windowHeld().stays) return;
    if (slot !== null && slot !== 'restart' && !(slot === 'leave' && leaveBusy)) putBehind(slot);
    setSlot((s) => (s === null || !(s === 'restart' || (s === 'leave' && leaveBusy)) ? name : s));
  };
  const release = (name) => setSlot((s) => (s === name ? null : s));
  useEffect(() => {
    if (pairWatch.armed) take('join');
  }, [pairWatch.argv]);
  useEffect(() => {
    if (restartWatch.armed) take('restart');
  }, [restartWatch.armed]);
  // A pairing that a page before this one asked for (and went) still waits for its approval:
  // its dialog comes back and takes it up.
  // So does a leave the program carries on, or one that ended with no page to show it: its
  // dialog shows it under way, then how it ended.
  useEffect(() => {
    invoke('agent_cli_runs').then((runs) => {
      if (!alive.current || !Array.isArray(runs)) return;
      if (runs.some((r) => r?.mode === 'leave')) {
        take('leave');
        return;
      }
      if (!runs.some((r) => r?.mode === 'join')) return;
      // Behind the countdown, if that holds the window: it comes back once that closes.
      setJoinBehind(true);
      take('join');
    }, () => {});
  }, []);
  // A flag's dialog that waited takes the window as soon as the one in front of it can be
  // closed: a finished leave gives way as any closable dialog does, and one that failed comes
  // back once the window is free again.
  useEffect(() => {
    if (slot !== null) setConfirm(null);
    if (slot === 'leave' ? leaveBusy : slot !== null || held.stays) return;
    const next = restartWatch.armed ? 'restart' : pairWatch.armed && slot !== 'join' ? 'join' : null;
    if (next) {
      putBehind(slot);
      setSlot(next);
    } else if (slot === null && leaveBehind) {
      setSlot('leave');
    } else if (slot === null && joinBehind) {
      setSlot('join');
    }
  }, [slot, held.stays, leaveBusy]);
  useEffect(() => {
    if (slot !== 'leave') return undefined;
    readRequestProblem();
    const every = setInterval(readRequestProblem, 2000);
    return () => clearInterval(every);
  }, [slot]);
  // The leave is being carried out while it holds the service's poller back.
  const holdForLeave = () => {
    setLeaveBusy(true);
    const letGo = poller.hold();
    return () => {
      setLeaveBusy(false);
      letGo();
    };
  };
  return {
    slot, setSlot, confirm, setConfirm, held, take, release, holdForLeave, leaveFailed, leaveBehind, setLeaveBehind,
    joinBehind, setJoinBehind, otherDialog: slot !== null || confirm !== null,
  };
}

// `exitAsked`: the exit question while it stands, in words; it stands over every other dialog.
export function DialogSlot({
  dialogs, pairWatch, restartWatch, poller, pairedNow, site, refused, setLeftSite, addQueue, processes, exitAsked, answerExit,
}) {
  const toast = useToast();
  const {
    slot, setSlot, confirm, setConfirm, release, holdForLeave, leaveFailed, leaveBehind, setLeaveBehind, joinBehind, setJoinBehind,
    otherDialog,
  } = dialogs;
  return (
    <PlacedDialogs>
      <JoinSiteDialog open={slot === 'join'} server={pairWatch.armed ? serverFlag(pairWatch.argv) : null}
        serviceConnected={poller.document?.firebase?.connected === true}
        paired={pairWatch.armed ? pairedNow : false} site={site}
        onLeave={() => {
          setJoinBehind(false);
          setLeaveBehind(false);
          leaveFailed.current = false;
          pairWatch.dismiss();
          setSlot((s) => (s === 'join' ? 'leave' : s));
        }}
        behind={joinBehind} onClose={() => { release('join'); setJoinBehind(false); pairWatch.dismiss(); }}
        onJoined={() => toast({ kind: 'success', title: 'this machine joined a site' })} />
      <LeaveSiteDialog open={slot === 'leave'} site={site} resume={leaveBehind}
        onClose={() => { release('leave'); setLeaveBehind(false); leaveFailed.current = false; }}
        onFailed={(failed) => { leaveFailed.current = failed; }}
        onLeft={() => {
          setLeftSite(true);
          toast({ kind: 'success', title: 'this machine left its site' });
        }} hold={holdForLeave}
        serviceLeaves={serviceRunBySystem()} onJoin={() => setSlot((s) => (s === 'leave' ? 'join' : s))} joinBlocked={refused.join}
        refused={refused.leave} />
      <IssueReportDialog open={slot === 'report'} refused={refused.report} onClose={() => release('report')} />
      <RestartCountdownDialog open={slot === 'restart'} refused={refused.reboot} onClose={() => { restartWatch.dismiss(); release('restart'); }} />
      <ConfirmDialog request={slot === null ? confirm : null} onDone={() => setConfirm(null)} />
      <AddProcessDialog queue={otherDialog ? { ...addQueue, queue: [], hidden: true } : addQueue} processes={processes} />
      {/* Last: it stands over any dialog open when the exit was chosen. */}
      <ConfirmDialog request={exitAsked && { title: 'exit vellmar?', description: exitAsked, confirmLabel: 'exit anyway',
        destructive: true, onConfirm: () => answerExit(true), onCancel: () => answerExit(false) }} onDone={() => {}} />
    </PlacedDialogs>
  );
}
