import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as s from '../../src/lib/service.js';

const up = { installed: true, running: true, state: 'running', statusFile: { stale: false } };
const paired = { firebase: { enabled: true, site_id: 's1' } };

test('footer status rules in order', () => {
  const cases = [
    [null, {}, paired, 'checking', 'muted', false],
    [{ ...up, statusFile: { stale: true } }, { firebase: { connected: true } }, paired, 'service not running', 'error', true],
    [{ ...up, installed: false }, {}, null, 'service not installed', 'error', true],
    [{ ...up, installed: false, running: false }, {}, paired, 'service not installed', 'error', true],
    [up, {}, { firebase: { enabled: false, site_id: 's1' } }, 'disabled', 'muted', false],
    [up, {}, { firebase: { enabled: true } }, 'removed from site', 'error', false],
    [up, { firebase: { connected: true } }, null, 'connected', 'ok', false],
    [up, { health: { error_code: 'auth_error' } }, paired, 'authentication required', 'warn', false],
    [up, {}, null, 'disconnected', 'error', false],
    [up, { firebase: { connected: true } }, [], 'disabled', 'muted', false],
  ];
  for (const [status, doc, config, label, tone, serviceDown] of cases) {
    assert.deepEqual(s.footerStatus(status, doc, config), { label, tone, serviceDown }, label);
  }
});

test('status phrases', () => {
  const line = (label, site, host) => {
    const p = s.statusPhrase({ label }, site, host);
    return `${p.before}${label}${p.after}`;
  };
  assert.equal(line('connected', 'lobby', 'studio-1'), 'studio-1 is connected to lobby');
  assert.equal(line('disconnected', 'lobby', 'studio-1'), 'studio-1 is disconnected from lobby');
  assert.equal(line('service not running', 'lobby', 'studio-1'), 'service not running on studio-1');
  assert.equal(line('service not installed', 'lobby', 'studio-1'), 'service not installed on studio-1');
  assert.equal(line('removed from site', 'lobby', 'studio-1'), 'studio-1 was removed from site');
  assert.equal(line('authentication required', 'lobby', 'studio-1'), 'authentication required for studio-1');
  assert.equal(line('disabled', 'lobby', 'studio-1'), 'disabled');
  assert.equal(line('connected', '', 'studio-1'), 'studio-1 is connected');
  assert.equal(line('connected', 'lobby', ''), 'connected \u00b7 lobby');
  assert.equal(line('service not running', 'lobby', null), 'service not running \u00b7 lobby');
});

test('site facts', () => {
  const doc = { firebase: { site_id: 's1', site_name: 'lobby', schedule_timezone: 'Europe/Oslo' } };
  assert.equal(s.siteLabel(paired, doc), 'lobby');
  assert.equal(s.siteLabel({ firebase: { site_id: 's2' } }, doc), 's2');
  assert.equal(s.siteLabel(null, doc), 'lobby');
  assert.equal(s.siteLabel({ firebase: 'x' }, {}), '');
  assert.equal(s.scheduleTimezone(paired, doc), 'Europe/Oslo');
  assert.equal(s.scheduleTimezone({ firebase: { site_id: 's2' } }, doc), '');
  assert.equal(s.isPaired(undefined), null);
  assert.equal(s.isPaired({ firebase: { enabled: 1, site_id: 'a' } }), true);
  assert.equal(s.isPaired({ firebase: { enabled: true, site_id: '' } }), false);
});

test('environment labels', () => {
  const cases = [
    [null, null], [{}, null], [{ environment: 'production' }, null], [{ environment: 'development' }, 'dev'],
    [{ environment: 'staging' }, 'staging'], [{ environment: 3 }, null],
    [{ firebase: { api_base: `https://${s.PRODUCTION_HOST}/api` }, environment: 'development' }, null],
    [{ firebase: { api_base: `https://${s.DEVELOPMENT_HOST}` } }, 'dev'],
    [{ firebase: { api_base: 'http://localhost:8080/x' } }, 'localhost:8080'],
    [{ firebase: { api_base: 'not a url' }, environment: 'development' }, 'dev'],
  ];
  for (const [config, want] of cases) assert.equal(s.environmentLabel(config), want, JSON.stringify(config));
});

test('update marker window', () => {
  const now = Date.parse('2026-03-01T12:00:00');
  const at = (secondsAgo) => {
    const d = new Date(now - secondsAgo * 1000);
    const p = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
  };
  assert.equal(s.updateInProgress({ started_at: at(599) }, now), true);
  assert.equal(s.updateInProgress({ started_at: at(600) }, now), false);
  assert.equal(s.updateInProgress({ started_at: at(-5) }, now), false);
  assert.equal(s.updateInProgress({ started_at: 'soon' }, now), false);
  assert.equal(s.updateInProgress({}, now), false);
  assert.equal(s.formatRemaining(120), '2:00');
  assert.equal(s.formatRemaining(5), '0:05');
});
