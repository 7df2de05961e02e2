// The viewer page: joins the room, offers, checks the answer's MAC over the host's DTLS
// fingerprint, re-offers with fresh ICE credentials when the host asks again (a later
// "host-ready"), greets, leases with a token bound to its own fingerprint, shows the screen,
// sends the user's pointer, buttons, wheel and keys, pings, draws the host's pointer from its
// cursor records, shares text clipboards both ways, and reads the painted time code for
// glass-to-glass latency.
//
// Query: ?viewer=ID picks the viewer id (default: one the server hands out).
// For harnesses: window.vellmar.report() gives the numbers so far; window.vellmar.send(label,
// record) writes a record on a channel; window.vellmar.bye() leaves; window.vellmar.restartIce()
// re-offers with fresh ICE credentials. report() also gives the drawn pointer ("pointer": x, y,
// visible, shape, drawn, at: its hot spot in client pixels), the last clipboard from the host
// ("clipIn": fmt, bytes), the keys not sent for want of a key code ("unsent", "note"), whether a
// lease is held ("leased") and the room joins ("joins"). When the embedding
// defines window.emit(obj), state changes are passed to it as {"type":"state",...} and
// clipboards from the host as {"type":"clip",...}.
'use strict';
(() => {
  const LABELS = ['kavro-input', 'kavro-cursor', 'kavro-control', 'kavro-feedback', 'kavro-meta'];
  const HOST_FP_LABEL = 'vellmar-kavro host-fp v1';
  const LINK_FAILED = 'the connection failed';
  const $ = (id) => document.getElementById(id);
  const video = $('screen');
  const r = {
    state: 'starting', viewer: null, hostReady: false, macOk: null, connected: false, hello: null, leaseOk: 0,
    leaseExpiresAt: null, byeReason: null, pongs: 0, rttMs: null, frames: 0, framesDecoded: 0,
    keyFramesDecoded: 0, firstFrameKey: null, meta: 0, firstMetaKey: null, encodeUs: [], width: 0, height: 0,
    inputSent: 0, clips: 0, g2gMs: [], g2gDecodedMs: [], timecodeBad: 0, frameFormat: null, channelsOpen: 0, error: null,
    offers: 0, answers: 0, iceUfrag: null, pathUfrag: null, iceState: null, joins: 0, leased: false,
    pointer: null, clipIn: null, unsent: 0, note: null,
  };
  let cfg, ws, pc, myFp, clockOffsetUs = null;
  let leaving = false;
  const ch = {};
  let seq = 0;

  const emit = (obj) => { if (typeof window.emit === 'function') window.emit(obj); };
  const setState = (state, bad) => {
    r.state = state;
    $('state').textContent = state;
    $('state').className = bad ? 'bad' : (state === 'live' ? 'good' : '');
    emit({ type: 'state', state });
  };
  let noteTimer;
  const note = (text) => {
    r.note = text;
    $('note').textContent = text;
    clearTimeout(noteTimer);
    noteTimer = setTimeout(() => { $('note').textContent = ''; }, 8000);
  };
  // No lease (refused, ended, or the page failed): the bar stops claiming one and input stops.
  let leaseTimer;
  const leaseGone = () => {
    r.leased = false;
    clearTimeout(leaseTimer);
    $('lease').textContent = '-';
    $('ctl').textContent = '-';
  };
  const fail = (what) => {
    if (!r.error) r.error = String(what);
    console.log('viewer: ' + r.error);
    leaseGone();
    setState('failed: ' + r.error, true);
  };

  const b64url = (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes)))
    .replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  const unb64url = (text) => Uint8Array.from(atob(text.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0));
  // "sha-256 AB:CD:..." from the first usable a=fingerprint line.
  const fingerprintOf = (sdp) => {
    for (const raw of sdp.split('\n')) {
      const line = raw.trim();
      if (!line.startsWith('a=fingerprint:')) continue;
      const parts = line.slice(14).trim().split(/\s+/);
      if (parts.length !== 2) continue;
      const groups = parts[1].split(':');
      if (!groups.every((g) => /^[0-9A-Fa-f]{2}$/.test(g))) continue;
      return parts[0].toLowerCase() + ' ' + groups.map((g) => g.toUpperCase()).join(':');
    }
    return null;
  };
  const ufragOf = (sdp) => { const u = /a=ice-ufrag:(\S+)/.exec(sdp); return u ? u[1] : null; };
  const answerMac = async (fp) => {
    const key = await crypto.subtle.importKey('raw', unb64url(cfg.viewerKey), { name: 'HMAC', hash: 'SHA-256' },
                                              false, ['sign']);
    const text = new TextEncoder();
    const parts = [text.encode(HOST_FP_LABEL), [0], text.encode(cfg.sid), [0], text.encode(cfg.viewer), [0],
                   text.encode(fp)];
    const msg = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) { msg.set(p, at); at += p.length; }
    return b64url(await crypto.subtle.sign('HMAC', key, msg));
  };

  const send = (label, record) => {
    const c = ch[label];
    if (!c || c.readyState !== 'open') return false;
    c.send(typeof record === 'string' ? record : JSON.stringify(record));
    return true;
  };
  const sendInput = (rec) => {
    rec.seq = ++seq;
    rec.tsUs = Math.round(performance.now() * 1000);
    if (send('kavro-input', rec)) r.inputSent++;
  };

  // ----- lease -----
  const lease = async () => {
    try {
      const res = await fetch('/lease', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                          body: JSON.stringify({ viewer: cfg.viewer, fp: myFp }) });
      if (!res.ok) throw new Error('lease token refused by the issuer: ' + res.status);
      const { token } = await res.json();
      send('kavro-control', { t: 'lease', token });
    } catch (e) {
      fail(e);
    }
  };

  // ----- the host's pointer, drawn over the picture from the cursor records -----
  // Shapes are kept by the host's number: one it sent before comes back as its number alone.
  // The host keeps its last 64; twice that is kept here.
  const shapes = new Map();
  const ARROW = { url: 'data:image/svg+xml,' + encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="12" height="19"><path d="M0.5 0.5v16l4-4 3 6 2-1-3-6h5.5z" ' +
    'fill="#fff" stroke="#000"/></svg>'), w: 12, h: 19, hotX: 0, hotY: 0, scale: 1 };
  const cursor = { x: 0, y: 0, visible: false, id: null, shape: null };
  const pointerEl = $('pointer');
  // Where the picture lies in the element (object-fit: contain), in client pixels.
  const pictureBox = () => {
    const box = video.getBoundingClientRect();
    const vw = video.videoWidth, vh = video.videoHeight;
    if (!vw || !vh) return null;
    const s = Math.min(box.width / vw, box.height / vh);
    return { left: box.left + (box.width - vw * s) / 2, top: box.top + (box.height - vh * s) / 2, width: vw * s,
             height: vh * s };
  };
  const drawPointer = () => {
    const pic = pictureBox();
    const shape = cursor.shape || ARROW;
    if (!pic || !cursor.visible) {
      pointerEl.hidden = true;
      r.pointer = { x: cursor.x, y: cursor.y, visible: cursor.visible, shape: cursor.id, drawn: false };
      return;
    }
    // Shape images are in the host's pixels (reduced by "scale"). The greeting gives the
    // display's width beside the picture's; the picture keeps that ratio when the screen
    // changes size, so the host's width follows the picture's.
    const shown = r.hello && Array.isArray(r.hello.displays) && (r.hello.displays.find((d) => d.primary) || r.hello.displays[0]);
    const hostW = video.videoWidth * (shown && shown.width && r.hello.width ? shown.width / r.hello.width : 1);
    const k = shape === ARROW ? 1 : (shape.scale || 1) * pic.width / hostW;
    const hx = pic.left + cursor.x * pic.width, hy = pic.top + cursor.y * pic.height;
    if (pointerEl.getAttribute('src') !== shape.url) pointerEl.src = shape.url;
    pointerEl.style.width = shape.w * k + 'px';
    pointerEl.style.height = shape.h * k + 'px';
    pointerEl.style.transform = 'translate(' + (hx - shape.hotX * k) + 'px,' + (hy - shape.hotY * k) + 'px)';
    pointerEl.hidden = false;
    r.pointer = { x: cursor.x, y: cursor.y, visible: true, shape: cursor.id, drawn: true, at: { x: hx, y: hy } };
  };
  const onCursor = (e) => {
    let m;
    try { m = JSON.parse(e.data); } catch (_) { return; }
    if (m.t === 'pos' && typeof m.x === 'number' && typeof m.y === 'number') {
      cursor.x = Math.min(1, Math.max(0, m.x));
      cursor.y = Math.min(1, Math.max(0, m.y));
      cursor.visible = m.visible === true;
    } else if (m.t === 'shape' && Number.isInteger(m.id)) {
      if (typeof m.png === 'string' && m.w > 0 && m.h > 0) {
        shapes.delete(m.id);
        shapes.set(m.id, { url: 'data:image/png;base64,' + m.png, w: m.w, h: m.h, hotX: m.hotX || 0, hotY: m.hotY || 0,
                           scale: m.scale || 1 });
        if (shapes.size > 128) shapes.delete(shapes.keys().next().value);
      }
      cursor.id = m.id;
      cursor.shape = shapes.get(m.id) || null;
    } else {
      return;  // the other viewers' pointers ("vpos") are not drawn
    }
    drawPointer();
  };
  window.addEventListener('resize', drawPointer);
  // The picture's size follows the host's (a resized screen, another display).
  video.addEventListener('resize', () => {
    if (video.videoWidth) $('size').textContent = video.videoWidth + '\u00d7' + video.videoHeight;
    drawPointer();
  });

  // ----- control, feedback, meta -----
  // Clipboard transfers from the host, put together chunk by chunk; each whole one goes to
  // the embedding as {"type":"clip","fmt","seq","data"} (data in base64).
  const clips = new Map();
  let clipIn = null;  // the last whole one: {fmt, bytes}
  const onClip = (m) => {
    if (m.dir !== 'to-viewer') return;
    if (m.chunk === 0) clips.set(m.seq, []);
    const parts = clips.get(m.seq);
    if (!parts) return;
    parts.push(m.data ? atob(m.data) : '');
    if (m.chunk + 1 < m.chunks) return;
    clips.delete(m.seq);
    r.clips++;
    const whole = parts.join('');
    emit({ type: 'clip', fmt: m.fmt, seq: m.seq, data: btoa(whole) });
    clipIn = { fmt: m.fmt, bytes: Uint8Array.from(whole, (c) => c.charCodeAt(0)) };
    r.clipIn = { fmt: m.fmt, bytes: clipIn.bytes.length };
    const shown = $('clip-in');
    if (m.fmt === 'png') {
      const img = document.createElement('img');
      img.src = 'data:image/png;base64,' + btoa(whole);
      img.alt = 'picture from the host';
      shown.replaceChildren(img);
    } else {
      shown.textContent = new TextDecoder().decode(clipIn.bytes);
    }
    $('clip-copy').disabled = false;
  };
  // A text for the host's clipboard, in chunks of 16 KiB; over the host's limit it is not sent.
  const CLIP_CHUNK = 16384, CLIP_TEXT_MAX = 262144;
  let clipSeq = 0;
  const sendClipText = (text) => {
    const bytes = new TextEncoder().encode(text);
    if (bytes.length > CLIP_TEXT_MAX) return 'not sent: ' + bytes.length + ' bytes, over the host\'s limit of ' + CLIP_TEXT_MAX;
    if (!live()) return 'not sent: this page has no control of the host';
    const seq = ++clipSeq, chunks = Math.max(1, Math.ceil(bytes.length / CLIP_CHUNK));
    for (let i = 0; i < chunks; ++i) {
      const part = bytes.subarray(i * CLIP_CHUNK, (i + 1) * CLIP_CHUNK);
      const rec = { t: 'clip', dir: 'to-host', fmt: 'text', seq, chunk: i, chunks, totalBytes: bytes.length,
                    data: btoa(String.fromCharCode(...part)) };
      if (!send('kavro-control', rec)) return 'not sent: the connection to the host is closed';
    }
    return 'sent, ' + bytes.length + ' bytes';
  };
  $('clip-open').addEventListener('click', () => { $('clip').hidden = !$('clip').hidden; });
  $('clip-send').addEventListener('click', () => { $('clip-said').textContent = sendClipText($('clip-out').value); });
  $('clip-copy').addEventListener('click', async () => {
    if (!clipIn) return;
    try {
      if (clipIn.fmt === 'png') {
        await navigator.clipboard.write([new ClipboardItem({ 'image/png': new Blob([clipIn.bytes], { type: 'image/png' }) })]);
      } else {
        await navigator.clipboard.writeText(new TextDecoder().decode(clipIn.bytes));
      }
      $('clip-said').textContent = 'copied';
    } catch (e) {
      $('clip-said').textContent = 'not copied: ' + (e && e.message || e);
    }
  });
  const onControl = (e) => {
    let m;
    try { m = JSON.parse(e.data); } catch (_) { return; }
    if (m.t === 'clip') {
      onClip(m);
    } else if (m.t === 'hello-host') {
      r.hello = m;
      $('size').textContent = m.width + '\u00d7' + m.height;
      lease();
    } else if (m.t === 'lease-ok') {
      if (r.byeReason) return;
      r.leaseOk++;
      r.leased = true;
      r.leaseExpiresAt = m.expiresAt;
      $('lease').textContent = 'ok';
      $('ctl').textContent = cfg.ctl ? 'yes' : 'view only';
      if (r.leaseOk === 1) setState('live');
      // Renew well before the lease runs out; each renewal is a fresh token.
      clearTimeout(leaseTimer);
      const left = typeof m.expiresAt === 'number' ? m.expiresAt * 1000 - Date.now() : 60000;
      leaseTimer = setTimeout(lease, Math.max(5000, Math.min(left / 2, 120000)));
    }
  };
  const onFeedback = (e) => {
    let m;
    try { m = JSON.parse(e.data); } catch (_) { return; }
    if (m.t === 'pong') {
      r.pongs++;
      const nowUs = performance.now() * 1000;
      r.rttMs = (nowUs - m.tUs) / 1000;
      // The host's clock minus this page's, taking the pong to have left half way.
      if (typeof m.hostUs === 'number') clockOffsetUs = Math.round(m.hostUs - (m.tUs + nowUs) / 2);
      $('rtt').textContent = r.rttMs.toFixed(1) + ' ms';
    }
  };
  const onMeta = (e) => {
    if (!(e.data instanceof ArrayBuffer) || e.data.byteLength !== 48) return;
    const v = new DataView(e.data);
    r.meta++;
    // Picture feedback: when this frame's record arrived, on the host's clock by the offset.
    // The host reads decode and present times but acts on arrival only; the page cannot tie
    // a decoded picture to its frame id, so it gives the arrival for all three.
    if (clockOffsetUs !== null) {
      const t = Math.round(performance.now() * 1000);
      send('kavro-feedback', { t: 'fb', frameId: v.getUint32(8, true), tArrivalUs: t, tDecodeUs: t, tPresentUs: t,
                               clockOffsetUs });
    }
    if (r.firstMetaKey === null) r.firstMetaKey = (v.getUint8(3) & 1) === 1;
    const capture = v.getBigUint64(24, true), output = v.getBigUint64(32, true);
    if (output >= capture && r.encodeUs.length < 100000) r.encodeUs.push(Number(output - capture));
  };

  // ----- time code: a row of blocks, 32 bits of paint time in ms then an 8-bit check -----
  const TC_BITS = 40;
  const readTimecode = (frame) => {
    const tc = cfg.timecode;
    const sx = frame.visibleRect.width / tc.screenW, sy = frame.visibleRect.height / tc.screenH;
    const x0 = Math.floor(tc.x * sx / 2) * 2, y0 = Math.floor(tc.y * sy / 2) * 2;
    const w = Math.min(Math.ceil(TC_BITS * tc.block * sx / 2) * 2 + 2, frame.visibleRect.width - x0);
    const h = Math.min(Math.ceil(tc.block * sy / 2) * 2 + 2, frame.visibleRect.height - y0);
    const rect = { x: frame.visibleRect.x + x0, y: frame.visibleRect.y + y0, width: w & ~1, height: h & ~1 };
    const size = frame.allocationSize({ rect });
    const buf = new Uint8Array(size);
    return frame.copyTo(buf, { rect }).then((layout) => {
      const fmt = frame.format;
      const rgb = /^(RGB|BGR)/.test(fmt);
      const luma = (px, py) => {
        if (!rgb) return buf[layout[0].offset + py * layout[0].stride + px];
        const o = layout[0].offset + py * layout[0].stride + px * 4;
        return (buf[o] + buf[o + 1] + buf[o + 2]) / 3;
      };
      const cy = Math.round(tc.block * sy / 2);
      let value = 0, check = 0;
      for (let i = 0; i < TC_BITS; ++i) {
        const cx = Math.round((i + 0.5) * tc.block * sx);
        const bit = luma(cx, cy) > 128 ? 1 : 0;
        if (i < 32) value = value * 2 + bit;
        else check = check * 2 + bit;
      }
      const sum = ((value >>> 24) + ((value >>> 16) & 255) + ((value >>> 8) & 255) + (value & 255)) & 255;
      return (sum ^ 0xa5) === check ? value : null;
    });
  };

  let lastFrames = 0, lastFpsAt = performance.now();
  const codesSeen = new Set();  // painted time codes read back since the last reset
  const onVideoFrame = (now, meta) => {
    r.frames++;
    const shownAt = performance.timeOrigin + (meta.expectedDisplayTime || now);
    // When the decoded picture went to the compositor: the figure to compare with a
    // receiver that is read at its decoder's output.
    const decodedAt = performance.timeOrigin + (meta.presentationTime || now);
    if (cfg.timecode && window.VideoFrame) {
      let frame = null;
      try {
        frame = new VideoFrame(video, { timestamp: 0 });
        r.frameFormat = frame.format;
        readTimecode(frame).then((painted) => {
          if (painted === null) { r.timecodeBad++; return; }
          const since = (t) => ((Math.round(t) - painted) % 2 ** 32 + 2 ** 32) % 2 ** 32;
          const ms = since(shownAt), decodedMs = since(decodedAt);
          if (ms < 10000 && r.g2gMs.length < 100000) r.g2gMs.push(ms);
          if (decodedMs < 10000 && r.g2gDecodedMs.length < 100000) {
            r.g2gDecodedMs.push(decodedMs);
            codesSeen.add(painted);
          }
        }).catch(() => { r.timecodeBad++; }).finally(() => frame.close());
      } catch (_) {
        r.timecodeBad++;
        if (frame) frame.close();
      }
    }
    const t = performance.now();
    if (t - lastFpsAt >= 1000) {
      $('fps').textContent = ((r.frames - lastFrames) * 1000 / (t - lastFpsAt)).toFixed(1);
      lastFrames = r.frames;
      lastFpsAt = t;
      $('frames').textContent = r.frames;
      const q = quantiles(r.g2gMs.slice(-600));
      if (q) $('g2g').textContent = q.p50.toFixed(0) + ' / ' + q.p99.toFixed(0) + ' ms';
    }
    video.requestVideoFrameCallback(onVideoFrame);
  };
  const quantiles = (xs) => {
    if (!xs.length) return null;
    const s = xs.slice().sort((a, b) => a - b);
    const at = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
    return { p50: at(0.5), p95: at(0.95), p99: at(0.99), n: s.length };
  };

  // ----- input from the user -----
  // Where a point of the element falls in the picture (object-fit: contain), 0..1.
  const toPicture = (e) => {
    const box = video.getBoundingClientRect();
    const vw = video.videoWidth || box.width, vh = video.videoHeight || box.height;
    const scale = Math.min(box.width / vw, box.height / vh);
    const w = vw * scale, h = vh * scale;
    const x = (e.clientX - box.left - (box.width - w) / 2) / w, y = (e.clientY - box.top - (box.height - h) / 2) / h;
    return { x: Math.min(1, Math.max(0, x)), y: Math.min(1, Math.max(0, y)) };
  };
  const live = () => r.leased && cfg.ctl;
  video.addEventListener('pointermove', (e) => { if (live()) sendInput({ t: 'm', ...toPicture(e) }); });
  video.addEventListener('pointerdown', (e) => {
    video.focus();
    if (!live()) return;
    sendInput({ t: 'm', ...toPicture(e) });
    sendInput({ t: 'b', button: e.button, down: true });
    e.preventDefault();
  });
  video.addEventListener('pointerup', (e) => { if (live()) sendInput({ t: 'b', button: e.button, down: false }); });
  video.addEventListener('contextmenu', (e) => e.preventDefault());
  video.addEventListener('wheel', (e) => {
    if (!live()) return;
    sendInput({ t: 'w', dx: e.deltaX, dy: e.deltaY, mode: ['pixel', 'line', 'page'][e.deltaMode] || 'pixel' });
    e.preventDefault();
  }, { passive: false });
  // A key that comes without a key code (a soft keyboard, an input method) goes as the key of
  // its name where the name is a key's code too (Enter, Backspace, the arrows, ...). A
  // character has no such key: which key makes it depends on the host's layout, so it is not
  // sent, and the page says so.
  const NAMED = new Set(['Enter', 'Tab', 'Backspace', 'Escape', 'Delete', 'Insert', 'Home', 'End', 'PageUp',
    'PageDown', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'F1', 'F2', 'F3', 'F4', 'F5', 'F6', 'F7', 'F8',
    'F9', 'F10', 'F11', 'F12']);
  const codeOf = (e) => e.code || (NAMED.has(e.key) ? e.key : e.key === ' ' ? 'Space' : '');
  const key = (down) => (e) => {
    if (!live()) return;
    const code = codeOf(e);
    if (!code) {
      if (down) {
        r.unsent++;
        note([...e.key].length === 1 ? 'not sent: "' + e.key + '" came without a key code'
                                    : 'not sent: a key (' + e.key + ') came without a key code');
      }
      e.preventDefault();
      return;
    }
    sendInput({ t: 'k', code, down });
    e.preventDefault();
  };
  video.addEventListener('keydown', key(true));
  video.addEventListener('keyup', key(false));

  // ----- room and peer -----
  // Armed before setLocalDescription, resolves once the gathering it starts is over (right
  // after a re-offer's setLocalDescription the state still reads "complete" from the round
  // before).
  const gathering = () => new Promise((resolve) => {
    const finish = () => {
      pc.removeEventListener('icecandidate', last);
      clearTimeout(timer);
      resolve();
    };
    const last = (e) => { if (e.candidate === null) finish(); };
    // Offer with what there is once a gathering is stuck; a busy machine's slow one is waited
    // for, the general minute.
    const timer = setTimeout(finish, 60000);
    pc.addEventListener('icecandidate', last);
  });
  // One offer out at a time, from createOffer until its answer is applied; a re-offer asked
  // meanwhile is remembered and goes once that answer is in.
  let offering = false, reofferWanted = false;
  // Every offer carries the candidates gathered for it: this page trickles none.
  const sendOffer = async (options) => {
    offering = true;
    try {
      const description = await pc.createOffer(options);
      const gathered = gathering();
      await pc.setLocalDescription(description);
      await gathered;
    } catch (e) {
      offering = false;
      throw e;
    }
    myFp = fingerprintOf(pc.localDescription.sdp);
    r.iceUfrag = ufragOf(pc.localDescription.sdp);
    ws.send(JSON.stringify({ type: 'offer', sdp: pc.localDescription.sdp }));
    r.offers++;
  };
  // An ICE restart: a fresh offer with new credentials on the same peer, the host's answer
  // MAC-checked like the first.
  const reoffer = async () => {
    if (offering || pc.signalingState !== 'stable') {
      reofferWanted = true;
      return;
    }
    reofferWanted = false;
    await sendOffer({ iceRestart: true });
  };
  const offer = async () => {
    pc = new RTCPeerConnection({ iceServers: cfg.iceServers, iceTransportPolicy: cfg.relayOnly ? 'relay' : 'all' });
    for (const label of LABELS) {
      const c = pc.createDataChannel(label);
      c.binaryType = 'arraybuffer';
      c.onopen = () => { r.channelsOpen++; };
      ch[label] = c;
    }
    ch['kavro-control'].onmessage = onControl;
    ch['kavro-feedback'].onmessage = onFeedback;
    ch['kavro-meta'].onmessage = onMeta;
    ch['kavro-cursor'].onmessage = onCursor;
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    pc.ontrack = (e) => {
      if (e.track.kind === 'video') {
        video.srcObject = new MediaStream([e.track]);
        video.requestVideoFrameCallback(onVideoFrame);
      } else {
        $('sound').srcObject = new MediaStream([e.track]);
      }
    };
    pc.oniceconnectionstatechange = () => {
      r.iceState = pc.iceConnectionState;
      console.log('viewer: ice ' + pc.iceConnectionState);
    };
    pc.onconnectionstatechange = () => {
      if (pc.connectionState === 'connected') {
        r.connected = true;
        if (r.byeReason) return;
        // Back after an ICE restart: the picture and input flow again.
        if (r.error === LINK_FAILED) {
          r.error = null;
          setState(r.leased ? 'live' : 'connected');
        } else if (!r.leaseOk && !r.error) {
          setState('connected');
        }
      } else if (pc.connectionState === 'failed' && !r.error && !r.byeReason) {
        // Not final: the host or this page may restart ICE; the lease stays.
        r.error = LINK_FAILED;
        console.log('viewer: ' + LINK_FAILED);
        setState('failed: ' + LINK_FAILED, true);
      }
    };
    await sendOffer();
    setState('offered');
  };
  const onAnswer = async (m) => {
    const fp = fingerprintOf(m.sdp || '');
    r.macOk = !!fp && typeof m.mac === 'string' && m.mac === await answerMac(fp);
    if (!r.macOk) {
      fail('the answer is not signed for this session');
      ws.close();
      pc.close();
      return;
    }
    await pc.setRemoteDescription({ type: 'answer', sdp: m.sdp });
    offering = false;
    r.answers++;
    if (r.answers === 1) setState('connecting');
    if (reofferWanted) await reoffer();
  };
  const onRoom = async (e) => {
    let m;
    try { m = JSON.parse(e.data); } catch (_) { return; }
    try {
      if (m.type === 'host-ready' && !pc) {
        r.hostReady = true;
        await offer();
      } else if (m.type === 'host-ready') {
        // The host asks for an ICE restart (its link to this page went down, its interfaces
        // changed, or it wants off a relay).
        console.log('viewer: the host asks for an ice restart');
        await reoffer();
      } else if (m.type === 'answer' && pc && pc.signalingState === 'have-local-offer') {
        await onAnswer(m);
      } else if (m.type === 'candidate' && pc && pc.remoteDescription) {
        await pc.addIceCandidate({ candidate: m.candidate, sdpMid: m.sdpMid, sdpMLineIndex: m.sdpMLineIndex });
      } else if ((m.type === 'bye' || m.type === 'kill') && m.reason === 'join_too_soon' && !pc && tooSoon < 5) {
        // The host admits one join every two seconds: joined again once that has passed.
        tooSoon++;
        setState('joining again: join_too_soon');
        const old = ws;
        ws = null;
        old.close();
        clearTimeout(roomTimer);
        roomTimer = setTimeout(join, JOIN_SPACING_MS + 250);
      } else if (m.type === 'bye' || m.type === 'kill') {
        r.byeReason = m.reason || m.type;
        leaseGone();
        setState('ended: ' + r.byeReason, r.byeReason !== 'bye');
      }
    } catch (err) {
      fail(err);
    }
  };

  // ----- the room connection -----
  // A room that closes under a live picture does not end it: the picture and input go on
  // over the peer, and the room is joined again (it is needed to restart the peer's path).
  const JOIN_SPACING_MS = 2000;
  let roomTimer = null, tooSoon = 0;
  const pictureLive = () => !!pc && pc.connectionState === 'connected';
  const join = () => {
    roomTimer = null;
    r.joins++;
    const sock = new WebSocket(cfg.room + '?role=viewer&viewer=' + encodeURIComponent(cfg.viewer), 'vellmar.kavro.v1');
    ws = sock;
    sock.onmessage = (e) => { if (sock === ws) onRoom(e); };
    sock.onopen = () => {
      if (sock !== ws) return;
      $('room').textContent = 'open';
      if (!pc) setState('joined');
    };
    sock.onerror = () => { if (sock === ws && !pictureLive() && !r.byeReason && !leaving) fail('the room connection failed'); };
    sock.onclose = () => {
      if (sock !== ws || r.byeReason || leaving) return;
      if (pictureLive()) {
        $('room').textContent = 'closed, joining again';
        roomTimer = setTimeout(join, JOIN_SPACING_MS);
        return;
      }
      $('room').textContent = 'closed';
      if (!r.error) setState('room closed', true);
    };
  };

  const pingTimer = setInterval(() => {
    send('kavro-feedback', { t: 'ping', id: r.pongs + 1, tUs: Math.round(performance.now() * 1000) });
  }, 1000);
  setInterval(async () => {
    if (!pc) return;
    const stats = await pc.getStats();
    let rttMs = 0, inbound = null;
    stats.forEach((s) => {
      if (s.type === 'transport' && s.selectedCandidatePairId) {
        const pair = stats.get(s.selectedCandidatePairId);
        const local = pair && stats.get(pair.localCandidateId);
        r.pathUfrag = (local && local.usernameFragment) || s.iceLocalUsernameFragment || null;
        rttMs = ((pair && pair.currentRoundTripTime) || 0) * 1000;
      }
      if (s.type === 'inbound-rtp' && s.kind === 'video') inbound = s;
    });
    if (inbound) {
      const s = inbound;
      r.framesDecoded = s.framesDecoded || 0;
      r.keyFramesDecoded = s.keyFramesDecoded || 0;
      r.width = s.frameWidth || 0;
      r.height = s.frameHeight || 0;
      // The host reads every member (a record missing one is refused); it acts on
      // framesDropped only.
      const u32 = (n) => Math.min(Math.max(Math.round(n || 0), 0), 4294967295);
      send('kavro-feedback', {
        t: 'stats',
        decodeQueue: u32((s.framesReceived || 0) - (s.framesDecoded || 0) - (s.framesDropped || 0)),
        framesDropped: u32(s.framesDropped),
        jitterMs: (s.jitter || 0) * 1000,
        rttMs,
        widthCss: u32(video.clientWidth),
        heightCss: u32(video.clientHeight),
      });
    }
  }, 500);

  window.vellmar = {
    report: () => {
      const { g2gMs, g2gDecodedMs, encodeUs, ...rest } = r;
      const g = quantiles(g2gMs), dec = quantiles(g2gDecodedMs), enc = quantiles(encodeUs);
      // Paints (59.94 Hz) in the span of the codes read; those never read were never shown.
      const codes = [...codesSeen];
      const painted = codes.length ? Math.round((Math.max(...codes) - Math.min(...codes)) / (1001 / 60)) + 1 : 0;
      return { ...rest, g2g: g, g2gDecoded: dec, painted, neverDecoded: Math.max(0, painted - codes.length),
               encodeMs: enc && { p50: enc.p50 / 1000, p95: enc.p95 / 1000, p99: enc.p99 / 1000, n: enc.n } };
    },
    send: (label, record) => send(label, record),
    input: (record) => sendInput({ ...record }),
    bye: () => {
      clearInterval(pingTimer);
      clearTimeout(roomTimer);
      leaving = true;
      if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: 'bye' }));
      r.byeReason = r.byeReason || 'bye';
      leaseGone();
      setState('left');
    },
    resetLatency: () => { r.g2gMs.length = 0; r.g2gDecodedMs.length = 0; r.encodeUs.length = 0; codesSeen.clear(); },
    // An ICE restart: a fresh offer with new credentials through the room, as the page's
    // re-offer; done once its answer (MAC checked like the first) is applied.
    // With an offer already out, the restart goes after its answer and is done one answer later.
    restartIce: async (ms) => {
      const want = r.answers + (offering ? 2 : 1);
      const sleep = () => new Promise((res) => setTimeout(res, 50));
      await reoffer();
      const end = Date.now() + (ms || 60000);
      while (r.answers < want && !r.error && Date.now() < end) await sleep();
      if (r.error) throw new Error(r.error);
      if (r.answers < want) throw new Error('no answer to the restart offer');
      return r.iceUfrag;
    },
  };

  (async () => {
    try {
      const q = new URLSearchParams(location.search);
      const res = await fetch('/config' + (q.get('viewer') ? '?viewer=' + encodeURIComponent(q.get('viewer')) : ''));
      if (!res.ok) throw new Error('no settings from the page server: ' + res.status);
      cfg = await res.json();
      r.viewer = cfg.viewer;
      $('viewer').textContent = cfg.viewer;
      join();
      video.focus();
    } catch (e) {
      fail(e);
    }
  })();
})();
