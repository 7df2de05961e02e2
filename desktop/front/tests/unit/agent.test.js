import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseAgentLine, agentFailureText, startAgentRun, runAgentToEnd } from '../../src/lib/agent.js';

test('agent lines', () => {
  const cases = [
    ['plain text', null], ['[1,2]', null], ['"x"', null], ['{bad', null], ['{"event":"nope","value":1}', null],
    ['  {"event":"status","value":"hi"}\r\n', { event: 'status', value: 'hi' }],
    ['{"event":"status","value":3}', null], ['{"event":"status","value":""}', { event: 'status', value: '' }],
    ['{"event":"phrase","value":{"pairPhrase":""}}', null],
    ['{"event":"phrase","value":{"pairPhrase":"a b","expiresIn":"9"}}',
      { event: 'phrase', value: { pairPhrase: 'a b', pairingUrl: '', verificationUri: '', expiresIn: 600 } }],
    ['{"event":"authorized"}', { event: 'authorized', value: { siteId: '', serviceRestarted: true } }],
    ['{"event":"authorized","value":{"siteId":"s","serviceRestarted":false}}', { event: 'authorized', value: { siteId: 's', serviceRestarted: false } }],
    ['{"event":"authorized","value":{"serviceRestarted":null}}', { event: 'authorized', value: { siteId: '', serviceRestarted: true } }],
    ['{"event":"done","value":"x"}', { event: 'done', value: {} }], ['{"event":"done","value":null}', { event: 'done', value: {} }],
    ['{"event":"done","value":[1]}', { event: 'done', value: [1] }],
    ['{"event":"error"}', { event: 'error', value: 'the agent helper failed' }],
    // The program's kind for a request the service never had; no other kind is taken.
    ['{"event":"error","value":"no nonce","kind":"not-asked"}', { event: 'error', value: 'no nonce', kind: 'not-asked' }],
    ['{"event":"error","value":"x","kind":"other"}', { event: 'error', value: 'x' }],
  ];
  for (const [line, want] of cases) assert.deepEqual(parseAgentLine(line), want, line);
});

test('failure text', () => {
  assert.equal(agentFailureText({ stderr: 'a\n\nb\nc\nd\n', code: 1 }), 'b\nc\nd');
  assert.equal(agentFailureText({ stderr: ' \n', code: 1 }), 'the agent helper exited with code 1');
  assert.equal(agentFailureText({ stderr: '', code: null }), 'the agent helper exited with code unknown');
});

// A bridge whose start answers after `events` have been emitted, as a desktop that is quick to
// run and slow to answer would.
function fakeBridge(events, { startError } = {}) {
  const listeners = new Set();
  const calls = [];
  return {
    calls,
    listeners,
    listen: async (name, h) => { listeners.add(h); return () => listeners.delete(h); },
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      if (cmd === 'agent_cli_cancel') throw 'no such run';
      if (startError) throw startError;
      for (const e of events) for (const h of [...listeners]) h({ payload: e });
      return 'run-1';
    },
  };
}
const out = (line, run = 'run-1') => ({ run, stream: 'stdout', line, code: null });

test('early events are replayed in order after the start answers; other runs are dropped', async () => {
  const seen = [];
  const bridge = fakeBridge([out('{"event":"status","value":"a"}'), out('{"event":"status","value":"x"}', 'run-0'),
    { run: 'run-1', stream: 'stderr', line: 'warn', code: null }, out('{"event":"done","value":{}}'),
    out('{"event":"error","value":"late"}'), { run: 'run-1', stream: 'exit', line: null, code: 0 }]);
  const run = await startAgentRun(bridge, 'leave', { onEvent: (e) => seen.push(e.value) });
  const c = await run.completed;
  assert.deepEqual(seen, ['a', {}, 'late']);
  assert.deepEqual(c, { code: 0, terminal: { event: 'error', value: 'late' }, stderr: 'warn\n' });
  assert.equal(bridge.listeners.size, 0);
  assert.deepEqual(bridge.calls[0], ['agent_cli_start', { mode: 'leave', payload: null, server: null }]);
  await run.cancel();
});

test('run to end', async () => {
  const exit = (code) => ({ run: 'run-1', stream: 'exit', line: null, code });
  const cases = [
    [[out('{"event":"error","value":"bad"}'), exit(0)], 'bad'],
    [[out('{"event":"done"}'), exit(1)], 'the agent helper exited with code 1'],
    [[exit(null)], 'the agent helper exited with code unknown'],
  ];
  for (const [events, message] of cases) await assert.rejects(runAgentToEnd(fakeBridge(events), 'reboot-now'), { message });
  await assert.rejects(runAgentToEnd(fakeBridge([out('{"event":"error","value":"no nonce","kind":"not-asked"}'), exit(1)]), 'reboot-now'),
    { message: 'no nonce', kind: 'not-asked' });
  const ok = await runAgentToEnd(fakeBridge([out('{"event":"done","value":{"issueNumber":4}}'), exit(0)]), 'report-issue', { payload: { a: 1 } });
  assert.deepEqual(ok.terminal, { event: 'done', value: { issueNumber: 4 } });
  const refused = fakeBridge([], { startError: 'unknown mode' });
  // A refused start asked nothing of the service, whatever its words.
  await assert.rejects(startAgentRun(refused, 'x'), { message: 'unknown mode', kind: 'not-asked' });
  assert.equal(refused.listeners.size, 0);
});
