#!/usr/bin/env node
// A headless Chromium viewer of a live session: opens the viewer page of
// testing/viewer-page (served by its serve.py) and drives it line by line.
//
//   node testing/browser/session_viewer.js URL_OF_THE_PAGE [--viewer ID]
//
// Run it where the page server is reachable on loopback (in a network namespace, run the page
// server in the same namespace: the page needs a secure origin for WebCrypto, and
// http://127.0.0.1 is one). CHROMIUM overrides /usr/bin/chromium.
//
// stdout, one JSON object a line:
//   {"type":"state","state":S}   the page's state changes: joined, offered, connecting,
//                                connected, live (lease-ok came), ended: REASON, failed: WHY
//   {"type":"report","id":N,...} the answer to "report" (window.vellmar.report() of the page:
//                                macOk, hello, leaseOk, pongs, frames, framesDecoded,
//                                keyFramesDecoded, firstMetaKey, meta, inputSent, g2g {p50,p99,n},
//                                encodeMs, offers, answers, iceUfrag (of the latest offer), pathUfrag
//                                (local ufrag of the selected pair), iceState, error, ...)
//   {"type":"clip","fmt":F,"seq":N,"data":B64}  a whole clipboard transfer from the host
//   {"type":"done","id":N}       a command with "id" was carried out ({"type":"error",...} if not)
// stdin, one JSON object a line (each may carry "id", echoed in "done"):
//   {"type":"wait","state":"live","ms":60000}   until the page reaches that state (ms: a minute unless given)
//   {"type":"wait","frames":60,"ms":60000}       until that many frames were shown
//   {"type":"move","x":0.25,"y":0.75}           real mouse move over the picture (0..1)
//   {"type":"click","x":..,"y":..,"button":"left"}  real click there
//   {"type":"type","text":"hello"}              real key presses into the page (focus on the picture)
//   {"type":"press","key":"Enter"}              one key (Playwright key names)
//   {"type":"input","record":{"t":"m",...}}     a raw kavro-input record (seq/tsUs added)
//   {"type":"send","label":"kavro-control","record":{...}}  any record on any channel
//   {"type":"eval","js":"expression"}           evaluates in the page: {"type":"eval","id":N,"value":...}
//   {"type":"report"}                           emits a report (instead of "done")
//   {"type":"bye"}                              the page leaves the room with "bye"
//   {"type":"restart-ice","ms":60000}           the page restarts ICE: a re-offer with fresh credentials
//                                                through the room; answers {"type":"restarted","ufrag":U}
//                                                once the (MAC-checked) answer is applied
//   {"type":"lifecycle","state":"frozen"}       the page frozen as the browser freezes a hidden tab; "active" again
//   {"type":"uncoded","key":"ü"}               a key press and release that carries no key code, as a
//                                                soft keyboard or an input method gives one
//   {"type":"listen","ms":60000}                the page's sound through WebAudio until it is steady
//                                                (or ms passed): {"type":"heard","hz","rms","readings"},
//                                                the strongest frequency and level (16-bit samples),
//                                                medians over the loud readings
//   {"type":"screenshot","path":P}              the page as a PNG file at P
//   {"type":"finish"}                           closes the browser and exits
// The driver exits on its own when stdin closes.
'use strict';
const path = require('path');
const readline = require('readline');
const { chromium } = require(path.join(__dirname, 'node_modules', 'playwright-core'));
const { LATE_MS, launchOptions } = require('./chromium.js');

const emit = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

// In the page: the sound element's track into an analyser, read every 100 ms until there are
// 20 readings within 10 % of the loudest and loud at all, or `ms` passed (a busy machine makes
// the browser stretch or conceal some of the sound and fire timers late: it makes the reading
// slower, not shorter).
async function listen(ms) {
  const stream = document.getElementById('sound').srcObject;
  if (!stream) return { error: 'no sound track' };
  const ctx = new AudioContext({ sampleRate: 48000 });
  await ctx.resume();
  const a = ctx.createAnalyser();
  a.fftSize = 32768;
  a.smoothingTimeConstant = 0;
  ctx.createMediaStreamSource(stream).connect(a);
  const readings = [];
  const loud = () => {
    const loudest = Math.max(...readings.map((x) => x.rms));
    return readings.filter((x) => x.rms >= 0.9 * loudest);
  };
  const end = performance.now() + ms;
  while (performance.now() < end && !(readings.length && Math.max(...readings.map((x) => x.rms)) >= 300 && loud().length >= 20)) {
    await new Promise((res) => setTimeout(res, 100));
    const t = new Float32Array(a.fftSize);
    a.getFloatTimeDomainData(t);
    let sum = 0;
    for (const v of t) sum += v * v;
    const f = new Float32Array(a.frequencyBinCount);
    a.getFloatFrequencyData(f);
    let k = 1;
    for (let j = 1; j < f.length; ++j) if (f[j] > f[k]) k = j;
    readings.push({ rms: Math.sqrt(sum / t.length) * 32767, hz: k * ctx.sampleRate / a.fftSize });
  }
  await ctx.close();
  const l = readings.length ? loud() : [];
  const median = (xs) => xs.slice().sort((x, y) => x - y)[Math.floor(xs.length / 2)];
  return l.length ? { hz: median(l.map((x) => x.hz)), rms: median(l.map((x) => x.rms)), readings: l.length }
    : { hz: null, rms: 0, readings: 0 };
}

async function main() {
  const args = process.argv.slice(2);
  let url = args[0];
  const v = args.indexOf('--viewer');
  if (v > 0) url += (url.includes('?') ? '&' : '?') + 'viewer=' + encodeURIComponent(args[v + 1]);
  const browser = await chromium.launch(launchOptions(['--disable-features=WebRtcHideLocalIpsWithMdns', '--autoplay-policy=no-user-gesture-required',
    '--disable-background-timer-throttling', '--disable-renderer-backgrounding']));
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.setDefaultTimeout(LATE_MS);
  page.on('console', (m) => process.stderr.write('page: ' + m.text() + '\n'));
  page.on('pageerror', (e) => process.stderr.write('page error: ' + e + '\n'));
  let state = 'starting';
  await page.exposeFunction('emit', (obj) => {
    if (obj && obj.type === 'state') state = obj.state;
    emit(obj);
  });
  await page.goto(url);

  const until = async (cond, ms, what) => {
    const end = Date.now() + (ms || LATE_MS);
    while (!(await cond())) {
      if (Date.now() > end) throw new Error('timed out waiting for ' + what + ' (state ' + state + ')');
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  // A point of the picture (0..1) in page coordinates, the way object-fit: contain shows it.
  const at = async (x, y) => page.evaluate(([x, y]) => {
    const v = document.getElementById('screen');
    const box = v.getBoundingClientRect();
    const vw = v.videoWidth || box.width, vh = v.videoHeight || box.height;
    const s = Math.min(box.width / vw, box.height / vh);
    return { x: box.left + (box.width - vw * s) / 2 + x * vw * s, y: box.top + (box.height - vh * s) / 2 + y * vh * s };
  }, [x, y]);

  const run = async (m) => {
    switch (m.type) {
      case 'wait':
        if (m.state) await until(async () => state === m.state || state.startsWith('failed'), m.ms, 'state ' + m.state);
        if (m.state && state !== m.state) throw new Error('page ' + state);
        if (m.frames) await until(async () => (await page.evaluate(() => window.vellmar.report().frames)) >= m.frames,
                                  m.ms, m.frames + ' frames');
        return;
      case 'move': {
        const p = await at(m.x, m.y);
        return page.mouse.move(p.x, p.y, { steps: m.steps || 1 });
      }
      case 'click': {
        const p = await at(m.x, m.y);
        return page.mouse.click(p.x, p.y, { button: m.button || 'left' });
      }
      case 'type':
        await page.focus('#screen');
        return page.keyboard.type(m.text, { delay: m.delay || 20 });
      case 'press':
        await page.focus('#screen');
        return page.keyboard.press(m.key);
      case 'input':
        return page.evaluate((rec) => window.vellmar.input(rec), m.record);
      case 'send':
        return page.evaluate(([l, rec]) => window.vellmar.send(l, rec), [m.label, m.record]);
      case 'eval':
        return { type: 'eval', value: await page.evaluate(m.js) };
      case 'report':
        return { type: 'report', ...(await page.evaluate(() => window.vellmar.report())) };
      case 'bye':
        return page.evaluate(() => window.vellmar.bye());
      case 'uncoded': {
        await page.focus('#screen');
        const cdp = await page.context().newCDPSession(page);
        // A character types itself; a named key ("Enter") types nothing but a line's end.
        const text = [...m.key].length === 1 ? m.key : m.key === 'Enter' ? '\r' : undefined;
        await cdp.send('Input.dispatchKeyEvent', { type: text ? 'keyDown' : 'rawKeyDown', key: m.key, code: '', text });
        await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: m.key, code: '' });
        return cdp.detach();
      }
      case 'listen':
        return { type: 'heard', ...(await page.evaluate(listen, m.ms || LATE_MS)) };
      case 'screenshot':
        await page.screenshot({ path: m.path });
        return;
      case 'lifecycle': {
        // "frozen" stops the page as a hidden tab that the browser froze: no callbacks, no
        // timers; its connection's own reports go on. "active" lets it run again.
        const cdp = await page.context().newCDPSession(page);
        await cdp.send('Page.setWebLifecycleState', { state: m.state });
        return cdp.detach();
      }
      case 'restart-ice':
        return { type: 'restarted', ufrag: await page.evaluate((ms) => window.vellmar.restartIce(ms), m.ms || LATE_MS) };
      default:
        throw new Error('unknown command ' + m.type);
    }
  };

  const rl = readline.createInterface({ input: process.stdin });
  // Commands run one after another, in the order they came.
  let chain = Promise.resolve();
  let finished;
  const finish = new Promise((r) => { finished = r; });
  rl.on('line', (line) => {
    if (!line.trim()) return;
    let m;
    try { m = JSON.parse(line); } catch (e) { return emit({ type: 'error', message: 'not JSON: ' + line }); }
    if (m.type === 'finish') { chain = chain.then(finished); rl.close(); return; }
    chain = chain.then(() => run(m)).then((answer) => {
      if (answer && answer.type) emit({ ...answer, id: m.id });
      else if (m.id !== undefined) emit({ type: 'done', id: m.id });
    },
                                          (e) => emit({ type: 'error', id: m.id, message: String(e && e.message || e) }));
  });
  rl.on('close', () => { chain = chain.then(finished); });
  await finish;
  await browser.close();
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
