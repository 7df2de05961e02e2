import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as p from '../../src/lib/processes.js';
import { PLATFORM_TEXTS } from '../../src/lib/platform.js';

const base = { name: 'x', exe_path: '', file_path: '', cwd: '', time_delay: '', time_to_init: '', relaunch_attempts: '' };

test('save rule keeps valid numbers as typed and replaces the rest', () => {
  const cases = [
    ['time_to_init', ' 12 ', '12'], ['time_to_init', '9', '10'], ['time_to_init', '1e1', '1e1'],
    ['time_delay', 'abc', '0'], ['time_delay', '', '0'], ['time_delay', '-1', '0'], ['time_delay', '0x10', '0x10'],
    ['time_delay', 'Infinity', '0'], ['time_delay', '0b102', '0'],
    ['relaunch_attempts', '2.5', '5'], ['relaunch_attempts', '-1', '5'], ['relaunch_attempts', '007', '007'],
    ['relaunch_attempts', '0o17', '0o17'], ['relaunch_attempts', '3.0', '3.0'],
    ['name', '  render ', 'render'], ['cwd', ' /tmp ', '/tmp'],
  ];
  for (const [field, typed, stored] of cases) {
    assert.equal(p.saveRule({ ...base, [field]: typed })[field], stored, `${field}=${JSON.stringify(typed)}`);
  }
});

test('reading priority, visibility and launch mode', () => {
  assert.equal(p.readVisibility({ visibility: 'Hide' }), 'Hidden');
  assert.equal(p.readVisibility({ visibility: 'hidden' }), 'Normal');
  assert.equal(p.readPriority({ priority: 'idle' }), 'Normal');
  assert.equal(p.readPriority({ priority: 'Realtime' }), 'Realtime');
  assert.equal(p.readLaunchMode({ autolaunch: true }), 'always');
  assert.equal(p.readLaunchMode({ autolaunch: true, launch_mode: 'bogus' }), 'always');
  assert.equal(p.readLaunchMode({ launch_mode: 'scheduled', autolaunch: false }), 'scheduled');
  assert.equal(p.readLaunchMode({}), 'off');
});

test('status order: weight, then the higher pid; live records without time come first', () => {
  const states = {
    10: { id: 'a', status: 'STOPPED', timestamp: 100 },
    11: { id: 'a', status: 'RUNNING' },
    12: { id: 'b', status: 'KILLED', timestamp: 5 },
    13: { id: 'b', status: 'QUEUED', timestamp: 5 },
    14: { id: 'c', status: 'WEIRD', timestamp: 9 },
    15: { id: 'c', status: 'RUNNING', timestamp: 3 },
  };
  assert.deepEqual(p.processState(states, 'a'), { status: 'RUNNING', startedAt: null, pids: [11, 10] });
  assert.deepEqual(p.processState(states, 'b'), { status: 'QUEUED', startedAt: 5000, pids: [13, 12] });
  assert.deepEqual(p.processState(states, 'c'), { status: 'INACTIVE', startedAt: 9000, pids: [15, 14] });
  assert.deepEqual(p.processState(states, 'none'), { status: 'INACTIVE', startedAt: null, pids: [] });
});

test('names: unique untitled names and copies', () => {
  const list = [{ name: ' untitled process ' }, { name: 'untitled process 2' }];
  assert.equal(p.uniqueName([]), 'untitled process');
  assert.equal(p.uniqueName(list), 'untitled process 3');
  const doc = { processes: [
    { id: 'r', name: 'render (copy)', launch_mode: 'always', autolaunch: true, schedules: [{ days: ['mon'], ranges: [] }], priority: 'High', processId: 'r' },
    { id: 's', name: 'render (copy) (copy)' },
  ] };
  const out = p.duplicateEntry(doc, 'r', 'n');
  const copy = out.processes[2];
  assert.equal(copy.name, 'render (copy) (copy 2)');
  assert.equal(copy.launch_mode, 'off');
  assert.equal(copy.autolaunch, false);
  assert.equal(copy.processId, 'n');
  assert.equal(copy.priority, 'High');
  assert.deepEqual(copy.schedules, doc.processes[0].schedules);
  assert.notEqual(copy.schedules, doc.processes[0].schedules);
  assert.throws(() => p.duplicateEntry(doc, 'gone', 'n'), /process gone is no longer in config.json/);
});

test('document operations keep unknown fields, order and the rest of the document', () => {
  const doc = { firebase: { enabled: true }, processes: [{ id: 'a', name: 'a', extra: 1 }, { id: 'b' }, { id: 'c' }, { id: 'd' }], tail: 2 };
  const saved = p.updateEntry(doc, 'a', (e) => p.setLaunchMode(e, 'scheduled'));
  assert.deepEqual(Object.keys(saved), ['firebase', 'processes', 'tail']);
  assert.deepEqual(saved.processes[0], { id: 'a', name: 'a', extra: 1, launch_mode: 'scheduled', autolaunch: true });
  assert.equal(doc.processes[0].launch_mode, undefined);
  assert.throws(() => p.updateEntry(doc, 'x', (e) => e), /process x is no longer in config.json/);
  const ids = (d) => d.processes.map((e) => e.id).join('');
  assert.equal(ids(p.moveEntry(doc, 'b', 3)), 'acdb');
  assert.equal(p.moveEntry(doc, 'b', 1), doc);
  assert.equal(p.moveEntry(doc, 'b', 4), doc);
  assert.equal(p.moveEntry(doc, 'zz', 0), doc);
  assert.equal(ids(p.removeEntry(doc, 'c')), 'abd');
  const added = p.addEntry({ other: true }, p.newEntry('id1', p.uniqueName([])));
  assert.deepEqual(Object.keys(added), ['other', 'processes']);
  assert.deepEqual(Object.keys(added.processes[0]), ['id', 'name', 'exe_path', 'file_path', 'cwd', 'priority', 'visibility',
    'time_delay', 'time_to_init', 'relaunch_attempts', 'launch_mode', 'autolaunch', 'schedules']);
});

test('executable candidates', () => {
  const cases = [
    ['/Applications/Render.app', ['/Applications/Render.app', 'Render.app']],
    ['C:\\Tools\\run.BAT', ['cmd.exe']],
    ['  ', []],
    ['render', ['render']],
    ['C:/a/b.exe', ['C:/a/b.exe', 'b.exe']],
  ];
  for (const [path, want] of cases) assert.deepEqual(p.executableCandidates({ exe_path: path }), want, path);
});

test('launch mode precondition', () => {
  const t = PLATFORM_TEXTS.macos;
  assert.equal(p.launchModePrecondition({ name: ' ', exe_path: '/x' }, t), 'name is required before a launch mode can be set');
  assert.equal(p.launchModePrecondition({ name: 'a', exe_path: '' }, t), 'an app path is required before a launch mode can be set');
  assert.equal(p.launchModePrecondition({ name: 'a', exe_path: '/x' }, t), null);
});

function harness(answers, initial) {
  let states = structuredClone(initial);
  const calls = [];
  return {
    calls,
    get states() { return states; },
    invoke: async (cmd, args) => {
      calls.push(args);
      const a = answers(args);
      if (a instanceof Error || typeof a === 'string' || a?.kind) throw a;
      return a;
    },
    readStates: async () => states,
    updateStates: async (change) => { states = change(states); return states; },
    replace: (next) => { states = next; },
  };
}

test('kill tries candidates then pids; marks KILLED', async () => {
  const entry = { id: 'a', name: 'render', exe_path: '/Applications/Render.app' };
  const h = harness(({ pid, expectedExe }) => {
    if (pid === 7) return { method: 'not_found' };
    if (expectedExe === '/Applications/Render.app') return 'pid 8 is running /x, not /Applications/Render.app — refusing to terminate it';
    return { method: 'graceful' };
  }, { 7: { id: 'a', status: 'RUNNING', timestamp: 9 }, 8: { id: 'a', status: 'STOPPED', timestamp: 10, keep: 1 } });
  const { pid } = await p.killOrRestart({ entry, action: 'kill', texts: PLATFORM_TEXTS.macos, ...h });
  assert.equal(pid, 8);
  // The pid that ran nothing stays marked: a RUNNING record of a dead pid is a crash the
  // service would relaunch.
  assert.deepEqual(h.states[7], { id: 'a', status: 'KILLED', timestamp: 9 });
  assert.deepEqual(h.calls.map((c) => [c.pid, c.expectedExe, c.gracefulTimeoutMs]),
    [[7, '/Applications/Render.app', null], [8, '/Applications/Render.app', null], [8, 'Render.app', null]]);
  assert.deepEqual(h.states[8], { id: 'a', status: 'KILLED', timestamp: 10, keep: 1 });
});

test('kill and restart failures', async () => {
  const texts = PLATFORM_TEXTS.macos;
  await assert.rejects(p.killOrRestart({ entry: { id: 'a', name: 'x', exe_path: '' }, action: 'kill', texts, ...harness(() => ({}), {}) }),
    { message: 'x has no app path, so there is no way to identify its process' });
  const gone = harness(() => ({ method: 'not_found' }), { 5: { id: 'a', status: 'STOPPED' } });
  await assert.rejects(p.killOrRestart({ entry: { id: 'a', name: 'x', exe_path: '/x' }, action: 'kill', texts, ...gone }),
    (e) => e instanceof p.NoLiveInstanceError && e.message === 'no running instance of x was found');
  assert.deepEqual(gone.states, { 5: { id: 'a', status: 'STOPPED' } });
  const refused = harness(() => 'pid 5 is running /y, not /x — refusing to terminate it', { 5: { id: 'a', status: 'RUNNING', t: 1 } });
  await assert.rejects(p.killOrRestart({ entry: { id: 'a', name: 'x', exe_path: '/x' }, action: 'restart', texts, ...refused }),
    /refusing to terminate/);
  assert.deepEqual(refused.states, { 5: { id: 'a', status: 'RUNNING', t: 1 } });
});

test('restart marks RESTARTING before terminating', async () => {
  const seen = [];
  const h = harness(() => { seen.push(h.states[5].status); return { method: 'graceful' }; }, { 5: { id: 'a', status: 'RUNNING' } });
  assert.deepEqual(await p.killOrRestart({ entry: { id: 'a', name: 'x', exe_path: '/x' }, action: 'restart', texts: PLATFORM_TEXTS.linux, ...h }),
    { pid: 5, left: [] });
  assert.deepEqual(seen, ['RESTARTING']);
  assert.equal(h.states[5].status, 'RESTARTING');
});

test('confirmation and result texts follow the launch mode', () => {
  assert.match(p.confirmation('kill', { name: '', launch_mode: 'off' }).description, /^kill this process\? it will be terminated and stays stopped/);
  assert.match(p.confirmation('restart', { name: 'r', autolaunch: true }).description, /relaunches it\.$/);
  assert.deepEqual(p.actionResultToast('kill', { name: 'r' }, true, { pid: 4 }),
    { kind: 'success', title: 'r was killed', description: 'pid 4 — the service will start it again, because its launch mode is not off' });
  assert.deepEqual(p.actionResultToast('restart', { name: 'r' }, false, { error: new Error('boom') }),
    { kind: 'error', title: 'could not restart r', description: 'boom' });
  // With no service installed nothing starts a killed process again, and neither text says so.
  const absent = { serviceAbsent: true };
  assert.equal(p.confirmation('kill', { name: 'r', launch_mode: 'always' }, absent).description,
    'kill r? it will be terminated and stays stopped: the vellmar service, which would start it again, is not installed on this machine.');
  assert.equal(p.actionResultToast('kill', { name: 'r' }, true, { pid: 4 }, absent).description,
    'pid 4 — it stays stopped: the vellmar service, which would start it again, is not installed on this machine');
});

test('a kill or restart is done only where it can be marked', async () => {
  const entry = { id: 'a', name: 'victim', exe_path: '/x' };
  const running = { 5: { id: 'a', status: 'RUNNING' } };
  const cannot = 'permission denied: your user may not write to it or to the folder /d/tmp that holds it';
  for (const action of ['kill', 'restart']) {
    // Known not markable before anything is done: nothing is terminated, and the refusal says why.
    const h = harness(() => ({ method: 'graceful' }), running);
    await assert.rejects(p.killOrRestart({ entry, action, texts: PLATFORM_TEXTS.linux, ...h, markProblem: async () => cannot }),
      (e) => e.message.includes(cannot) && e.message.endsWith('nothing was done'));
    assert.equal(h.calls.length, 0, action);
    assert.deepEqual(h.states, running);
    // The mark itself refused: nothing is terminated either.
    const refused = harness(() => ({ method: 'graceful' }), running);
    refused.updateStates = async () => { throw new Error(`vellmar cannot save /d/tmp/app_states.json: ${cannot}`); };
    await assert.rejects(p.killOrRestart({ entry, action, texts: PLATFORM_TEXTS.linux, ...refused, markProblem: async () => null }),
      (e) => e.message.includes(cannot) && e.message.endsWith('nothing was done'));
    assert.equal(refused.calls.length, 0, action);
  }
});

// A stand-in service acting on the records while the process goes: a RUNNING record whose pid
// died is a crash (relaunched); a dead pid whose record says RESTARTING is started again; both
// drop the old record and write the new instance's.
function serviceHarness({ worker = 'ends', fails = null } = {}) {
  const seen = [];
  let next = 100;
  const h = harness(({ pid }) => {
    const record = h.states[pid];
    seen.push(record?.status);
    // The leader goes at the first signal; the service sees it at once.
    if (record?.status === 'RUNNING' || record?.status === 'RESTARTING') {
      const { [pid]: _, ...rest } = h.states;
      h.replace({ ...rest, [next]: { id: record.id, status: 'RUNNING', timestamp: next } });
      next += 1;
    } else if (record) {
      const { [pid]: _, ...rest } = h.states;
      h.replace(rest);  // killed as asked: the record is let go, nothing started
    }
    if (fails) return fails;
    return { method: worker === 'ends' ? 'signaled' : 'terminated' };
  }, { 5: { id: 'a', status: 'RUNNING', timestamp: 1 } });
  return { h, seen };
}

test('the mark goes before the first signal, and no record the service dropped is written again', async () => {
  const entry = { id: 'a', name: 'player', exe_path: '/k/launcher.sh' };
  for (const action of ['kill', 'restart']) {
    const { h, seen } = serviceHarness();
    const outcome = await p.killOrRestart({ entry, action, texts: PLATFORM_TEXTS.linux, ...h });
    assert.equal(outcome.pid, 5, action);
    // The service saw the stop asked for, never a crash.
    assert.deepEqual(seen, [action === 'kill' ? 'KILLED' : 'RESTARTING'], action);
    // One instance: the restart's new one alone; after a kill, none. The old pid stays dropped.
    assert.deepEqual(h.states, action === 'kill' ? {} : { 100: { id: 'a', status: 'RUNNING', timestamp: 100 } }, action);
  }
  // A termination that fails after the service dropped the record puts nothing back.
  const { h } = serviceHarness({ fails: new Error('process 5 did not exit within 3s of being killed') });
  await assert.rejects(p.killOrRestart({ entry, action: 'restart', texts: PLATFORM_TEXTS.linux, ...h }), /did not exit/);
  assert.deepEqual(h.states, { 100: { id: 'a', status: 'RUNNING', timestamp: 100 } });
  // Where the mark still stands, a refused kill gives the record back as it was.
  const refused = harness(() => 'pid 5 is running /y, not /x — refusing to terminate it', { 5: { id: 'a', status: 'RUNNING', timestamp: 1 } });
  await assert.rejects(p.killOrRestart({ entry, action: 'kill', texts: PLATFORM_TEXTS.linux, ...refused }), /refusing to terminate/);
  assert.deepEqual(refused.states, { 5: { id: 'a', status: 'RUNNING', timestamp: 1 } });
});

test('a refusal that says the script handed itself over outweighs a plain one, and what was left is said', async () => {
  // As the program's failures with a kind arrive: an object with the words and the kind.
  const handed = { message: 'pid 5 is running /usr/bin/sleep, not /k/w.sh — refusing to terminate it: w.sh hands itself over …', kind: 'handed-over' };
  const h = harness(({ expectedExe }) => (expectedExe === '/k/w.sh' ? handed : 'pid 5 is running /usr/bin/sleep, not w.sh — refusing to terminate it'),
    { 5: { id: 'a', status: 'RUNNING' } });
  await assert.rejects(p.killOrRestart({ entry: { id: 'a', name: 'w', exe_path: '/k/w.sh' }, action: 'kill', texts: PLATFORM_TEXTS.linux, ...h }),
    (e) => e === handed);
  assert.equal(p.actionResultToast('kill', { name: 'w' }, false, { error: handed }).description, handed.message);
  const left = [{ pid: 9, name: 'helper' }];
  assert.deepEqual(p.actionResultToast('kill', { name: 'w' }, false, { pid: 5, left }), {
    kind: 'warning',
    title: 'w was killed',
    description: 'pid 5 — it stays stopped until you set its launch mode to always on or scheduled — left running: pid 9 (helper), which vellmar may not signal',
  });
  assert.equal(p.actionLogLine('kill', { name: 'w' }, { pid: 5, left }, 5).message,
    'killed w (pid 5), as asked in the window — left running: pid 9 (helper), which vellmar may not signal');
});

test('without the service a restarting record shows running where its pid runs; a kill under way shows', () => {
  const states = { 5: { id: 'a', status: 'RESTARTING', timestamp: 1 } };
  assert.equal(p.shownState(states, 'a', true).status, 'STOPPED');
  assert.equal(p.shownState(states, 'a', true, { running: new Set([5]) }).status, 'RUNNING');
  assert.equal(p.shownState(states, 'a', false, { running: new Set() }).status, 'RESTARTING');
  const busy = p.shownState({ 5: { id: 'a', status: 'KILLED' } }, 'a', false, { busy: 'kill' });
  assert.equal(p.statusLabel(busy.status, busy.busy), 'killing…');
});

// Another program rewriting app_states.json in place leaves it blank for a moment, and a data
// folder being replaced leaves it missing: both read as no records, as an empty document does.
test('a kill whose read of the states meets them blank or missing reads them again before saying there is no instance', async () => {
  const entry = { id: 'a', name: 'K1', exe_path: '/x' };
  const running = { 5: { id: 'a', status: 'RUNNING' } };
  for (const action of ['kill', 'restart']) {
    for (const empty of [1, 2, 3]) {
      const h = harness(() => ({ method: 'graceful' }), running);
      let reads = 0;
      const pauses = [];
      const read = h.readStates;
      h.readStates = async () => (++reads <= empty ? {} : read());
      assert.equal((await p.killOrRestart({ entry, action, texts: PLATFORM_TEXTS.linux, ...h, pause: async (n) => { pauses.push(n); } })).pid, 5,
        `${action} after ${empty} empty reads`);
      assert.equal(reads, empty + 1);
      assert.deepEqual(pauses, Array.from({ length: empty }, (_, i) => i + 1));
    }
  }
  // Empty for as long as it is read: no record, said only after the last try; nothing terminated.
  const h = harness(() => ({ method: 'graceful' }), {});
  let reads = 0;
  const read = h.readStates;
  h.readStates = async () => { reads += 1; return read(); };
  await assert.rejects(p.killOrRestart({ entry, action: 'kill', texts: PLATFORM_TEXTS.linux, ...h, pause: async () => {} }),
    (e) => e instanceof p.NoLiveInstanceError && e.message === 'no running instance of K1 was found');
  assert.equal(reads, p.EMPTY_STATES_TRIES);
  assert.equal(h.calls.length, 0);
  // Records of other processes are a real read: said at once.
  const others = harness(() => ({ method: 'graceful' }), { 9: { id: 'b', status: 'RUNNING' } });
  await assert.rejects(p.killOrRestart({ entry, action: 'kill', texts: PLATFORM_TEXTS.linux, ...others,
    pause: async () => assert.fail('read again') }), p.NoLiveInstanceError);
});

// Kill pressed while the service is about to start the process again (its launcher gone under
// a RESTARTING record) or to relaunch a crash: what was asked is a stop, and the mark stands.
// Where the record asks nothing of the service, the kill finds no instance and changes nothing.
test('a kill of a record whose process had ended stays marked where the service would run it, and says it is stopped', async () => {
  const entry = { id: 'a', name: 'show', exe_path: '/k/show.sh' };
  const cases = [
    ['RESTARTING', true], ['RUNNING', true], ['LAUNCHING', true], ['STALLED', true], ['QUEUED', true],
    ['STOPPED', false], ['KILLED', false], ['LAUNCH_FAILED', false], ['INACTIVE', false],
  ];
  for (const [status, stands] of cases) {
    const h = harness(() => ({ method: 'not_found' }), { 5: { id: 'a', status, timestamp: 1 } });
    const run = p.killOrRestart({ entry, action: 'kill', texts: PLATFORM_TEXTS.linux, ...h });
    if (!stands) {
      await assert.rejects(run, p.NoLiveInstanceError, status);
      assert.deepEqual(h.states, { 5: { id: 'a', status, timestamp: 1 } }, status);
      continue;
    }
    const outcome = await run;
    assert.deepEqual(outcome, { pid: 5, left: [], ended: true }, status);
    assert.deepEqual(h.states, { 5: { id: 'a', status: 'KILLED', timestamp: 1 } }, status);
  }
  // A restart of such a record is left to the service as it stood.
  const restart = harness(() => ({ method: 'not_found' }), { 5: { id: 'a', status: 'RESTARTING', timestamp: 1 } });
  await assert.rejects(p.killOrRestart({ entry, action: 'restart', texts: PLATFORM_TEXTS.linux, ...restart }), p.NoLiveInstanceError);
  assert.deepEqual(restart.states, { 5: { id: 'a', status: 'RESTARTING', timestamp: 1 } });
  // Said as a stop, in the toast and in the log.
  const ended = { pid: 5, left: [], ended: true };
  assert.deepEqual(p.actionResultToast('kill', entry, false, ended), {
    kind: 'success',
    title: 'show is stopped',
    description: 'pid 5 had already ended and is marked killed — it stays stopped until you set its launch mode to always on or scheduled',
  });
  assert.deepEqual(p.actionLogLine('kill', entry, ended, 5),
    { level: 'info', message: 'marked show (pid 5) killed, as asked in the window: its process had already ended' });
});

// The launch mode's mark is made on the states as the update chain reads them, not on the
// page's copy: a record the service replaced since (the old pid dropped, a new instance
// started) is not written again.
test('a launch-mode change marks only a record that still names the process and is not live', () => {
  const marked = (states, mode) => {
    try {
      return p.markForLaunchMode(states, 'a', mode);
    } catch {
      return 'nothing written';
    }
  };
  const other = { 9: { id: 'b', status: 'KILLED', timestamp: 3 } };
  const cases = [
    [{ 5: { id: 'a', status: 'KILLED', timestamp: 1, keep: 1 } }, 'always', { 5: { id: 'a', status: 'QUEUED', timestamp: 1, keep: 1 } }],
    [{ 5: { id: 'a', status: 'STOPPED', timestamp: 1 } }, 'scheduled', { 5: { id: 'a', status: 'QUEUED', timestamp: 1 } }],
    [{ 5: { id: 'a', status: 'KILLED', timestamp: 1 } }, 'off', { 5: { id: 'a', status: 'INACTIVE', timestamp: 1 } }],
    [{ 5: { id: 'a', status: 'QUEUED', timestamp: 1 } }, 'always', 'nothing written'],
    // The service replaced the killed record: its new instance runs.
    [{ 100: { id: 'a', status: 'RUNNING', timestamp: 2 } }, 'always', 'nothing written'],
    [{ 5: { id: 'a', status: 'KILLED', timestamp: 1 }, 100: { id: 'a', status: 'LAUNCHING', timestamp: 2 } }, 'always', 'nothing written'],
    [{ 5: { id: 'a', status: 'RUNNING', timestamp: 1 } }, 'off', 'nothing written'],
    [{}, 'always', 'nothing written'],
  ];
  for (const [states, mode, want] of cases) {
    const got = marked({ ...states, ...other }, mode);
    assert.deepEqual(got, want === 'nothing written' ? want : { ...want, ...other }, `${JSON.stringify(states)} ${mode}`);
  }
});
