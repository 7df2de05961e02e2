// Agent helper runs as the page follows them: output lines, the run's events and its end.
// `bridge` is { invoke(cmd, args), listen(event, handler) -> Promise<unlisten> }.
import { errorText, isPlainObject } from './util.js';

const TERMINAL = new Set(['authorized', 'done', 'error']);

// The kind the program gives a failure that asked nothing of the service (no nonce, no data
// folder, a request folder that cannot take the request): such a run could not be started,
// and may be tried again once that is put right. A refused start is one too.
export const NOT_ASKED = 'not-asked';
export const notAsked = (failure) => failure?.kind === NOT_ASKED;

// A failure as the page's callers get it: an error with the program's words and its kind.
export function failureOf(text, kind) {
  const error = new Error(text);
  if (kind) error.kind = kind;
  return error;
}

// A start that the program refused: nothing was asked of the service, whatever the words.
const refusedStart = (error) => failureOf(errorText(error), NOT_ASKED);
const textOr = (v, fallback) => (typeof v === 'string' ? v : fallback);

export function parseAgentLine(line) {
  const t = String(line).trim();
  if (!t.startsWith('{')) return null;
  let obj;
  try {
    obj = JSON.parse(t);
  } catch {
    return null;
  }
  if (!isPlainObject(obj)) return null;
  const { event, value } = obj;
  switch (event) {
    case 'phrase':
      if (!isPlainObject(value) || typeof value.pairPhrase !== 'string' || value.pairPhrase === '') return null;
      return {
        event,
        value: {
          pairPhrase: value.pairPhrase,
          pairingUrl: textOr(value.pairingUrl, ''),
          verificationUri: textOr(value.verificationUri, ''),
          expiresIn: typeof value.expiresIn === 'number' ? value.expiresIn : 600,
        },
      };
    case 'status':
      return typeof value === 'string' ? { event, value } : null;
    case 'authorized': {
      const v = isPlainObject(value) ? value : {};
      return { event, value: { siteId: textOr(v.siteId, ''), serviceRestarted: v.serviceRestarted !== false } };
    }
    case 'done':
      return { event, value: value !== null && typeof value === 'object' ? value : {} };
    case 'error':
      return obj.kind === NOT_ASKED
        ? { event, value: textOr(value, 'the agent helper failed'), kind: NOT_ASKED }
        : { event, value: textOr(value, 'the agent helper failed') };
    default:
      return null;
  }
}

export function agentFailureText(completion) {
  const lines = completion.stderr.trim().split('\n').filter((l) => l !== '').slice(-3);
  if (lines.length) return lines.join('\n');
  return `the agent helper exited with code ${completion.code === null || completion.code === undefined ? 'unknown' : completion.code}`;
}

// A run followed by this page: its events by id until its exit. `begin()` answers the run's
// id (null: there is none to follow, and nothing is heard of it); events that come before it
// answers are held and heard after.
async function followRun(bridge, begin, options) {
  const early = [];
  let runId = null;
  let terminal = null;
  let stderr = '';
  let resolveCompleted;
  const completed = new Promise((r) => { resolveCompleted = r; });
  let unlisten = null;
  let finished = false;

  const handle = (ev) => {
    if (finished || !ev || ev.run !== runId) return;
    if (ev.stream === 'stderr') {
      stderr += `${ev.line ?? ''}\n`;
      return;
    }
    if (ev.stream === 'exit') {
      finished = true;
      if (unlisten) unlisten();
      resolveCompleted({ code: typeof ev.code === 'number' ? ev.code : null, terminal, stderr });
      return;
    }
    const parsed = parseAgentLine(ev.line ?? '');
    if (!parsed) return;
    if (TERMINAL.has(parsed.event)) terminal = parsed;
    if (options.onEvent) options.onEvent(parsed);
  };

  unlisten = await bridge.listen('vellmar://agent-cli', (envelope) => {
    if (runId === null) early.push(envelope.payload);
    else handle(envelope.payload);
  });
  let id;
  try {
    id = await begin();
  } catch (error) {
    unlisten();
    throw error;
  }
  if (id === null) {
    unlisten();
    return null;
  }
  runId = id.run;
  const { mode } = id;
  for (const line of id.lines || []) handle({ run: runId, stream: 'stdout', line });
  // A run that ended with no page to hear it (the program keeps a restart's end) ends here.
  if (typeof id.code === 'number') handle({ run: runId, stream: 'exit', code: id.code });
  for (const ev of early.splice(0)) handle(ev);
  return {
    id: runId,
    mode,
    completed,
    cancel: async () => {
      try {
        await bridge.invoke('agent_cli_cancel', { run: runId });
      } catch {
        // the run goes on and ends as the desktop reports
      }
    },
  };
}

export function startAgentRun(bridge, mode, options = {}) {
  return followRun(bridge, async () => {
    try {
      return {
        run: await bridge.invoke('agent_cli_start', {
          mode,
          payload: options.payload === undefined ? null : options.payload,
          server: options.server === undefined ? null : options.server,
          // The page's name for the request: the program keeps its outcome under it.
          ...(options.key === undefined ? {} : { key: options.key }),
        }),
        mode,
      };
    } catch (error) {
      throw refusedStart(error);
    }
  }, options);
}

// A run of `mode` (or of one of a list of modes: the run says which) that the program carries
// on for a page that went (killed, reloaded), taken up where it stands: its latest lines are
// heard again, then what follows. A run of the restart prompt, or a leave, that ended while no
// page heard it is taken up as ended. Null when none goes on (or the program cannot say): the
// caller then asks for a run of its own.
export function takeUpAgentRun(bridge, mode, options = {}) {
  const modes = [].concat(mode);
  return followRun(bridge, async () => {
    let runs;
    try {
      runs = await bridge.invoke('agent_cli_runs');
    } catch {
      return null;
    }
    const run = Array.isArray(runs) ? runs.find((r) => modes.includes(r?.mode) && typeof r.run === 'string') : undefined;
    return run ? {
      run: run.run, mode: run.mode, lines: Array.isArray(run.lines) ? run.lines : [], ...(typeof run.code === 'number' ? { code: run.code } : {}),
    } : null;
  }, options);
}

// A run's end as its caller takes it: its completion, or its failure thrown.
export async function settledRun(run) {
  const completion = await run.completed;
  if (completion.terminal?.event === 'error') throw failureOf(completion.terminal.value, completion.terminal.kind);
  if (!completion.terminal || completion.code !== 0) throw new Error(agentFailureText(completion));
  return completion;
}

export async function runAgentToEnd(bridge, mode, options = {}) {
  return settledRun(await startAgentRun(bridge, mode, options));
}
