#!/usr/bin/env node
// A viewer in headless Chromium for the rtc-host interop tests.
//
// stdout: {"type":"offer","sdp":...} (the first offer, then the ICE-restart offer), then
//         {"type":"report",...}; stdin: {"type":"answer"}, {"type":"candidate"}, {"type":"finish"}.
// The page opens the five kavro-* channels, checks the host's echoes byte for byte, decodes
// the host's H.264, then calls restartIce() and checks that media and channels carry on
// over the same DTLS session.
'use strict';
const path = require('path');
const readline = require('readline');
const { chromium } = require(path.join(__dirname, 'node_modules', 'playwright-core'));
const { LATE_MS, launchOptions } = require('./chromium.js');

const emit = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

async function main() {
  const browser = await chromium.launch(launchOptions(['--disable-features=WebRtcHideLocalIpsWithMdns']));
  const page = await browser.newPage();
  page.setDefaultTimeout(LATE_MS);
  page.on('console', (m) => process.stderr.write('page: ' + m.text() + '\n'));
  await page.exposeFunction('emit', emit);
  const rl = readline.createInterface({ input: process.stdin });
  let finished;
  const finish = new Promise((r) => { finished = r; });
  rl.on('line', async (line) => {
    if (!line.trim()) return;
    const msg = JSON.parse(line);
    if (msg.type === 'finish') return finished();
    await page.evaluate((m) => window.onSignal(m), msg);
  });
  rl.on('close', () => finished());

  await page.evaluate(async (late) => {
    const LABELS = ['kavro-input', 'kavro-cursor', 'kavro-control', 'kavro-feedback', 'kavro-meta'];
    const HELLO = '{"t":"hello-host","from":"rtc-host"}';
    const report = { type: 'report' };
    const pc = new RTCPeerConnection({ iceServers: [] });
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    const received = {};
    const channels = {};
    const records = (label, tag) => [0, 1, 2].map((n) => `{"t":"ping","ch":"${label}","n":${n},"tag":"${tag}"}`)
      .concat(['{"t":"utf8","s":"\u00e9\u2713\u{1F600}"}', `{"t":"big","s":"${'z'.repeat(20000)}"}`]);
    for (const label of LABELS) {
      const ch = pc.createDataChannel(label);
      ch.binaryType = 'arraybuffer';
      received[label] = [];
      ch.onmessage = (e) => received[label].push(e.data);
      channels[label] = ch;
    }
    // Each step waits for what it needs, the general minute at most.
    const until = async (cond, what) => {
      const end = Date.now() + late;
      while (!(await cond())) {
        if (Date.now() > end) throw new Error('timed out waiting for ' + what);
        await new Promise((r) => setTimeout(r, 50));
      }
    };
    const gathered = () => until(() => pc.iceGatheringState === 'complete', 'ice gathering');
    const videoStats = async () => {
      const stats = await pc.getStats();
      let v = null, t = null;
      stats.forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') v = s;
        if (s.type === 'transport') t = s;
      });
      return { v, t };
    };
    const echoes = async (tag) => {
      for (const label of ['kavro-control', 'kavro-feedback']) {
        received[label].length = 0;
        for (const r of records(label, tag)) channels[label].send(r);
      }
      await until(() => received['kavro-control'].length >= 5 && received['kavro-feedback'].length >= 5, 'echoes ' + tag);
      return ['kavro-control', 'kavro-feedback'].every((label) =>
        JSON.stringify(received[label]) === JSON.stringify(records(label, tag)));
    };

    let answered;
    window.onSignal = async (m) => {
      if (m.type === 'answer') {
        try {
          await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
          answered(true);
        } catch (e) {
          console.log('answer refused: ' + e);
          answered(false);
        }
      } else if (m.type === 'candidate') {
        await pc.addIceCandidate({ candidate: m.candidate, sdpMid: m.sdpMid, sdpMLineIndex: m.sdpMLineIndex });
      }
    };
    const negotiate = async (offerOptions) => {
      const done = new Promise((r) => { answered = r; });
      await pc.setLocalDescription(await pc.createOffer(offerOptions));
      await gathered();
      window.emit({ type: 'offer', sdp: pc.localDescription.sdp });
      return done;
    };

    (async () => {
      try {
        report.answer_ok = await negotiate();
        const firstUfrag = /a=ice-ufrag:(\S+)/.exec(pc.localDescription.sdp)[1];
        await until(() => LABELS.every((l) => channels[l].readyState === 'open'), 'channels');
        // The host queued these before any channel was open.
        await until(() => received['kavro-control'].length >= 1 && received['kavro-meta'].length >= 1, 'queued records');
        report.hello_first = received['kavro-control'][0] === HELLO;
        const meta = new Uint8Array(received['kavro-meta'][0]);
        report.meta_binary_exact = meta.length === 256 && meta.every((b, i) => b === i);
        channels['kavro-input'].send('{"t":"k","code":"KeyA","down":true,"seq":1,"tsUs":5}');
        report.echo_exact = await echoes('before');
        await until(async () => { const { v } = await videoStats(); return v && v.framesDecoded >= 30; }, 'decoded video');
        let { v, t } = await videoStats();
        report.frames_decoded = v.framesDecoded;
        report.key_frames_decoded = v.keyFramesDecoded;
        report.width = v.frameWidth;
        report.height = v.frameHeight;
        report.dtls_before = t && t.dtlsState;
        const cert = t && t.remoteCertificateId;

        pc.restartIce();
        report.restart_answer_ok = await negotiate();
        const offerUfrag = /a=ice-ufrag:(\S+)/.exec(pc.localDescription.sdp)[1];
        report.ufrag_changed = offerUfrag !== firstUfrag;
        await until(() => pc.iceConnectionState === 'connected' || pc.iceConnectionState === 'completed', 'ice after restart');
        report.echo_exact_after_restart = await echoes('after');
        const before = v.framesDecoded;
        await until(async () => { const s = await videoStats(); return s.v.framesDecoded >= before + 30; }, 'video after restart');
        ({ v, t } = await videoStats());
        report.dtls_after = t && t.dtlsState;
        report.same_certificate = !!cert && t.remoteCertificateId === cert;
        report.frames_decoded_after = v.framesDecoded;
      } catch (e) {
        report.error = String(e);
      }
      window.emit(report);
    })();
  }, LATE_MS);
  await finish;
  await browser.close();
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
