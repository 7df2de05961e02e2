'use strict';
// How every headless Chromium of the tests, the benchmarks and `scripts/run --check` is
// started: one list of switches, so that a run contacts nothing but the pages it was given.
//
// The background switches turn off the browser's own traffic: component and extension updates,
// sync, hyperlink-auditing pings, metrics uploads and domain-reliability reports. On Debian's
// Chromium they are not enough by themselves: at start it still looks up and posts to its
// update service and asks its account service for signed-in accounts. The resolver rule ends
// that: no host name resolves (so no name server is asked either), and the only addresses the
// browser may reach are loopback and the test networks that tests build in namespaces of their
// own (198.51.100.0/24 and 203.0.113.0/24). Pages are given by address, never by name.
const BACKGROUND_OFF = [
  '--disable-background-networking',
  '--disable-component-update',
  '--no-pings',
  '--disable-domain-reliability',
  '--disable-sync',
  '--metrics-recording-only',
];

const REACHABLE = ['127.0.0.1', '198.51.100.*', '203.0.113.*'];
const RESOLVER = `--host-resolver-rules=MAP * ~NOTFOUND, ${REACHABLE.map((h) => `EXCLUDE ${h}`).join(', ')}`;

const FLAGS = ['--no-sandbox', '--no-first-run', '--disable-default-apps', ...BACKGROUND_OFF, RESOLVER];

// The general minute: how long a run waits for what a busy machine delivers late (the browser's
// start, a page's load, an element, a state of the page). A wait that runs out means the part
// is stuck, never that it was slow; playwright's own defaults (30 s) are raised to it too.
const LATE_MS = 60000;

// Options for playwright's chromium.launch: /usr/bin/chromium (CHROMIUM overrides it) with the
// shared switches, then the caller's own.
function launchOptions(extraArgs = []) {
  return { executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: [...FLAGS, ...extraArgs], timeout: LATE_MS };
}

module.exports = { BACKGROUND_OFF, FLAGS, LATE_MS, launchOptions };
