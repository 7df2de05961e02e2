// The test browser contacts nothing but the page it was given: Chromium's own net log of a
// page load, and of the seconds after it in which its background services would start, holds
// connections to the page's server only, no name lookup and no datagram.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import testBrowser from '../../../../testing/browser/chromium.js';
import { launchBrowser, openPage, startServer } from './harness.js';
import { test } from './util.js';

// What the browser reached out to, each address or name once: TCP connection attempts, name
// lookups and the peers of UDP sockets that sent anything.
function contacts(file) {
  const log = JSON.parse(readFileSync(file, 'utf8'));
  const names = Object.fromEntries(Object.entries(log.constants.logEventTypes).map(([k, v]) => [v, k]));
  const peers = new Map();
  const seen = { connects: new Set(), lookups: new Set(), datagrams: new Set() };
  for (const e of log.events) {
    const p = e.params || {};
    switch (names[e.type]) {
      case 'TCP_CONNECT_ATTEMPT': if (p.address) seen.connects.add(p.address); break;
      case 'HOST_RESOLVER_MANAGER_JOB': if (p.host) seen.lookups.add(p.host); break;
      case 'UDP_CONNECT': if (p.address) peers.set(e.source.id, p.address); break;
      case 'UDP_BYTES_SENT': seen.datagrams.add(p.address || peers.get(e.source.id) || 'an unknown peer'); break;
      default:
    }
  }
  return Object.fromEntries(Object.entries(seen).map(([k, v]) => [k, [...v]]));
}

test('the test browser reaches only the page it was given', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'vellmar-netlog-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const file = join(dir, 'net.json');
  const server = await startServer();
  t.after(() => server.stop());
  const browser = await launchBrowser([`--log-net-log=${file}`]);
  let commandLine;
  try {
    const { page, close } = await openPage(browser, server);
    // Long enough for the update and account requests that an unquieted browser sends at start.
    await page.waitForTimeout(3000);
    await page.goto('chrome://version');
    commandLine = await page.locator('#command_line').innerText();
    await close();
  } finally {
    await browser.close();
  }
  for (const flag of testBrowser.BACKGROUND_OFF) assert.ok(commandLine.includes(flag), `${flag} missing from ${commandLine}`);
  const seen = contacts(file);
  const pageAddress = new URL(server.url).host;
  assert.deepEqual({ ...seen, connects: seen.connects.filter((a) => a !== pageAddress) }, { connects: [], lookups: [], datagrams: [] });
  assert.ok(seen.connects.length > 0, 'the page itself was never loaded');
});
