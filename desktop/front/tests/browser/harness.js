// Runs the built page in headless Chromium, served from the embedded asset table by
// vellmar-front-serve, with a fake desktop behind the bridge: commands are answered by
// handlers in this process, events are sent into the page, documents live in a map.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import testBrowser from '../../../../testing/browser/chromium.js';

// The general minute for what a busy machine delivers late: every wait of these tests (the
// browser's start, loads, elements, the page's answers) runs until what it waits for comes,
// that long at most.
export const { LATE_MS } = testBrowser;

const here = dirname(fileURLToPath(import.meta.url));
const serveBin = process.env.VELLMAR_FRONT_SERVE || join(here, '..', '..', '..', '..', 'build', 'tests', 'vellmar-front-serve');

// Pictures of the page go beside the build's other test artefacts (<build>/artifacts).
export const artifactsDir = process.env.VELLMAR_ARTIFACTS || join(dirname(serveBin), '..', 'artifacts');

export async function startServer() {
  const child = spawn(serveBin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    child.once('error', reject);
    createInterface({ input: child.stdout }).once('line', resolve);
  });
  return { url: `http://127.0.0.1:${line.trim()}/`, stop: () => child.stdin.end() };
}

// `extraArgs` go after the switches every test browser shares (testing/browser/chromium.js).
export async function launchBrowser(extraArgs = []) {
  return chromium.launch(testBrowser.launchOptions(extraArgs));
}

const PLATFORMS = { macos: 'MacIntel', linux: 'Linux x86_64', windows: 'Win32' };

// A failure the page receives as its error value: a text, or with a kind (as the program
// gives one where the page acts on it) { message, kind }.
export class Refusal {
  constructor(text, kind) {
    this.text = text;
    this.kind = kind;
  }

  get value() { return this.kind ? { message: this.text, kind: this.kind } : this.text; }
}

export const HELD_REPORTS = 'tmp/held_issue_reports.1000.json';

export const defaultDocuments = () => ({
  'config/config.json': { firebase: { enabled: true, site_id: 'site-1' }, processes: [] },
  'tmp/app_states.json': {},
  'tmp/service_status.json': { firebase: { connected: true, site_id: 'site-1', site_name: 'lobby' }, service: { version: '4.1.24' } },
});

export function defaultHandlers(desk) {
  return {
    resolved_appearance: () => 'dark',
    appearance_theme: () => 'system',
    set_appearance_theme: ({ theme }) => theme,
    detail_sections: () => ({ whatToRun: true, whenToRun: true, howToRun: false }),
    set_detail_section: ({ open }) => open,
    sidebar_width: () => 288,
    sidebar_collapsed: () => false,
    set_sidebar_width: ({ width }) => width,
    set_sidebar_collapsed: ({ collapsed }) => collapsed,
    log_event: () => null,
    kavro_viewer_installed: () => false,
    startup_link_enabled: () => false,
    set_startup_link: ({ enabled }) => enabled,
    hostname: () => 'studio-1',
    launch_args: () => ['/Applications/vellmar.app/Contents/MacOS/vellmar-desktop'],
    screen_recording_granted: () => true,
    accessibility_granted: () => true,
    clipboard_sharing: () => true,
    service_status: () => ({ installed: true, running: true, state: 'running', startType: 'auto', statusFile: { exists: true, ageSecs: 3, stale: false } }),
    service_start: () => new Refusal('the vellmar service on macos is run by the system, which keeps it running — this app cannot start it'),
    read_vellmar_json: ({ path }) => (path in desk.documents ? structuredClone(desk.documents[path]) : {}),
    // As the desktop does, a write that carries what its change was made from lands only while
    // the document still holds that.
    write_vellmar_json: ({ path, json, madeFrom }) => {
      const now = path in desk.documents ? desk.documents[path] : {};
      if (madeFrom !== undefined && !sameContent(now, madeFrom)) {
        return new Refusal(`/var/lib/vellmar/${path} changed meanwhile (another program wrote it while this change was made); nothing was written`,
          'changed-meanwhile');
      }
      desk.documents[path] = structuredClone(json);
      return { lock: 'held', waitedMs: 0, attempts: 1, bytes: JSON.stringify(json).length };
    },
    agent_cli_cancel: ({ run }) => { desk.inFlight?.delete(run); return true; },
    // The runs the program carries on, with their latest phrase and status lines (agentRuns),
    // and the last run of the restart prompt and the last leave that ended, with their last
    // line and exit code.
    agent_cli_runs: () => [...(desk.inFlight?.values() || []), ...(desk.restartEnded ? [desk.restartEnded] : []),
      ...(desk.leaveEnded ? [desk.leaveEnded] : [])].map((r) => structuredClone(r)),
    // The page showed how a run ended: a leave's end kept for it goes.
    agent_cli_seen: ({ run }) => {
      if (desk.leaveEnded?.run !== run) return false;
      delete desk.leaveEnded;
      return true;
    },
    document_write_problem: () => null,
    request_problem: () => null,
    // Reports that could not be sent are kept in a document of this user's; a screenshot of
    // one kept from before shows its picture again.
    held_reports_document: () => HELD_REPORTS,
    read_held_reports: () => (HELD_REPORTS in desk.documents ? structuredClone(desk.documents[HELD_REPORTS]) : {}),
    // This program as a held report's send mark names it; a mark of a sender that runs (this
    // one, or one in `desk.alive`) is being sent still; else, where the service's folder still
    // holds the send's request (`desk.left`, by the send's key: {event: "running"} while the
    // service works on it, then its answer's last line), this program follows it, and tells
    // its end as it tells its own sends' ends; null where nothing of it is there.
    report_sender: () => desk.sender,
    report_send_outcome: ({ by, key }) => (by === desk.sender || desk.alive.includes(by) ? { event: 'running' }
      : key in desk.left ? { event: 'following' } : null),
    agent_cli_outcome: ({ key }) => desk.left[key] ?? null,
    // The page kept the send's end: its request and answer leave the service's folder.
    report_send_settled: ({ key }) => {
      delete desk.left[key];
      return null;
    },
    issue_attachment_preview: () => 'data:image/png;base64,iVBORw0KGgo=',
    // What the program keeps for its page in memory: it outlives a reload of the page (the
    // desk does), and later starts' launch flags until their dialog's close dismisses them.
    keep_draft: ({ name, draft }) => {
      if (draft === null) delete desk.kept[name];
      else desk.kept[name] = structuredClone(draft);
      return null;
    },
    kept_drafts: () => structuredClone(desk.kept),
    armed_launch: ({ flag }) => desk.armed[flag] ?? null,
    dismiss_launch: ({ flag, argv }) => {
      // The prompt closed: how a restart asked from it ended is not shown again.
      if (flag === '--restart-prompt') delete desk.restartEnded;
      if (!sameContent(desk.armed[flag], argv)) return false;
      delete desk.armed[flag];
      return true;
    },
  };
}

// Two documents hold the same: members compared by name, whatever their order.
const canonical = (v) => (Array.isArray(v) ? v.map(canonical)
  : v && typeof v === 'object' ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, canonical(v[k])])) : v);
export const sameContent = (a, b) => JSON.stringify(canonical(a)) === JSON.stringify(canonical(b));

// Opens the page with a fake desktop. `options`: platform ("macos", "linux", "windows": what the
// desktop answers and the navigator says unless `navigatorPlatform` names another one),
// handlers (command -> function(args, desk) answering a value, a Refusal or a promise),
// documents, clock (true to install page.clock before the page loads), viewport (the window's
// inner size, 1060 x 640 unless given).
export async function openPage(browser, server, options = {}) {
  const context = await browser.newContext({ viewport: options.viewport || { width: 1060, height: 640 } });
  context.setDefaultTimeout(LATE_MS);
  const page = await context.newPage();
  // `clock`: the page's time moves only when the test moves it.
  const desk = {
    calls: [], pending: 0, documents: { ...defaultDocuments(), ...(options.documents || {}) }, page, kept: options.kept || {}, armed: {},
    sender: options.sender || '4242-1', alive: [], left: options.left || {},
    clock: Boolean(options.clock),
  };
  const platform = options.platform || 'macos';
  const handlers = { ...defaultHandlers(desk), 'shell:app.platform': () => platform, ...(options.handlers || {}) };
  desk.handlers = handlers;
  page.on('pageerror', (e) => { desk.pageError = e; process.stderr.write(`page error: ${e.stack || e}\n`); });
  await page.exposeBinding('__fakeInvoke', async (_source, msg) => {
    desk.calls.push(msg);
    const handler = desk.handlers[msg.cmd];
    if (!handler) return { ok: false, error: `Command ${msg.cmd} not found` };
    desk.pending += 1;
    try {
      const value = await handler(msg.args || {}, desk);
      if (value instanceof Refusal) return { ok: false, error: value.value };
      return { ok: true, value: value === undefined ? null : value };
    } catch (e) {
      return { ok: false, error: String(e?.message || e) };
    } finally {
      desk.pending -= 1;
    }
  });
  await page.addInitScript(({ platform }) => {
    Object.defineProperty(Navigator.prototype, 'platform', { get: () => platform });
    window.webkit = {
      messageHandlers: {
        vellmar: {
          postMessage: (msg) => window.__fakeInvoke(msg).then((r) => (r.ok ? r.value : Promise.reject(r.error))),
        },
      },
    };
  }, { platform: PLATFORMS[options.navigatorPlatform || platform] });
  if (options.clock) {
    // Time stands still unless a test moves it.
    const time = options.clockTime || new Date('2026-03-02T10:00:00');
    await page.clock.install({ time });
    await page.clock.pauseAt(new Date(time.getTime() + 1000));
  }
  desk.emit = (name, payload) => page.evaluate(([n, p]) => window.__vellmarEvent(n, p), [name, payload]);
  desk.callsOf = (cmd) => desk.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  await page.goto(server.url);
  if (!options.noWait) await page.waitForSelector('.frame');
  return { page, desk, close: () => context.close() };
}

// A desktop that runs agent helper runs from a script: `script(mode, args)` answers a list of
// events ({ stream, line, code }) sent after the start has answered.
export function agentRuns(script) {
  let n = 0;
  return ({ mode, payload, server }, desk) => {
    n += 1;
    const run = `run-${n}`;
    desk.runs = [...(desk.runs || []), { run, mode, payload, server }];
    const events = script(mode, { payload, server, run }) || [];
    // As the program keeps them for a page that comes back: until its exit, the run and its
    // latest phrase and status lines; a run of the restart prompt, or a leave, with its end
    // after that.
    desk.inFlight ||= new Map();
    const kept = { run, mode, lines: [] };
    desk.inFlight.set(run, kept);
    const prompt = mode === 'reboot-now' || mode === 'dismiss-reboot';
    if (prompt) delete desk.restartEnded;
    if (mode === 'leave') delete desk.leaveEnded;
    let last = null;
    const keep = (e) => {
      if (e.stream === 'exit') {
        desk.inFlight.delete(run);
        const ended = { run, mode, lines: last === null ? [] : [last], code: e.code ?? 1 };
        if (prompt) desk.restartEnded = ended;
        if (mode === 'leave') desk.leaveEnded = ended;
        return;
      }
      last = e.line;
      const event = (() => { try { return JSON.parse(e.line).event; } catch { return null; } })();
      if (event !== 'phrase' && event !== 'status') return;
      kept.lines = [...kept.lines.filter((l) => event !== 'phrase' && JSON.parse(l).event !== 'status'), e.line];
    };
    setTimeout(async () => {
      for (const e of events) {
        if (e.wait) await new Promise((r) => setTimeout(r, e.wait));
        else if (e.until) await e.until;
        else {
          keep(e);
          // A page that has gone away by now no longer hears its runs.
          await desk.emit('vellmar://agent-cli', { run, stream: e.stream || 'stdout', line: e.line ?? null, code: e.code ?? null }).catch(() => {});
        }
      }
    }, 10);
    return run;
  };
}

// A step that a test releases: `[release, released]`, the promise to put in a run's script as
// `{ until: released }`, so that a state the test looks at lasts until the test has seen it.
export function step() {
  let release;
  const released = new Promise((r) => { release = r; });
  return [release, released];
}

export const line = (event, value) => ({ line: JSON.stringify(value === undefined ? { event } : { event, value }) });
export const exit = (code) => ({ stream: 'exit', code });
