// What the window draws stays whole, in reach and in sight at the window's default size and at
// the smallest the shell allows: dialogs hold their width, a failed report is seen where the
// person looks and is kept when its dialog was left, toasts keep their titles inside the
// window, every menu entry can be reached, a submenu by any path of the pointer, and an open
// menu lies above the tooltips of what is behind it. Pictures go under <build>/artifacts.
import assert from 'node:assert/strict';
import { agentRuns, exit, LATE_MS, line, Refusal, step } from './harness.js';
import { browserSuite, test, expectText, expectToast, fakeFiles, setPaired, settle, settledShot, toasts, until } from './util.js';
import { noticeMs } from '../../src/lib/notices.js';

const env = browserSuite();

const SIZES = [{ width: 1060, height: 640 }, { width: 780, height: 540 }];
const tag = (v) => `${v.width}x${v.height}`;

const shot = (page, name) => settledShot(page, `fit-${name}`);

async function setTheme(page, desk, theme) {
  await desk.emit('appearance-resolved', theme);
  await until(() => page.evaluate((th) => document.documentElement.classList.contains(th), theme));
}

// A picture in each theme.
async function shotBoth(page, desk, name) {
  for (const theme of ['light', 'dark']) {
    await setTheme(page, desk, theme);
    await shot(page, `${name}-${theme}`);
  }
}

// Whether the element's box, where it is drawn, is what the window shows at those points: the
// element itself (or something inside it) is what a press there would reach. `within`: the
// closest box around it that counts as it (a menu entry's row, which is what an unavailable
// entry, taking no pointer, shows).
const seenAt = (page, selector, within) => page.locator(selector).first().evaluate((target, scope) => {
  const el = scope ? target.closest(scope) : target;
  const r = target.getBoundingClientRect();
  const points = [[0.5, 0.5], [0.1, 0.2], [0.9, 0.2], [0.1, 0.8], [0.9, 0.8]].map(([fx, fy]) => [r.left + r.width * fx, r.top + r.height * fy]);
  return points.map(([x, y]) => {
    const hit = document.elementFromPoint(x, y);
    return hit && el.contains(hit) ? null : `(${Math.round(x)}, ${Math.round(y)}) shows ${hit ? hit.outerHTML.slice(0, 80) : 'nothing'}`;
  }).filter(Boolean);
}, within);

// The points of the element's box (its centre and its corners) where the window shows something
// else: it is whole in sight when there are none.
const wholeInSight = (page, selector) => page.locator(selector).first().evaluate((el) => {
  const r = el.getBoundingClientRect();
  // Inside a rounded corner.
  const i = 3;
  const points = [[r.left + r.width / 2, r.top + r.height / 2], [r.left + i, r.top + i], [r.right - i, r.top + i],
    [r.left + i, r.bottom - i], [r.right - i, r.bottom - i]];
  return points.map(([x, y]) => {
    const hit = document.elementFromPoint(x, y);
    return hit && el.contains(hit) ? null : `(${Math.round(x)}, ${Math.round(y)}) shows ${hit ? hit.outerHTML.slice(0, 80) : 'nothing'}`;
  }).filter(Boolean);
});

// Where along the first line of the element's text (its start, middle and end) the window shows
// something else.
const firstLineSeen = (page, selector) => page.locator(selector).first().evaluate((el) => {
  const range = document.createRange();
  range.selectNodeContents(el);
  const line = range.getClientRects()[0];
  if (!line) return ['it has no text drawn'];
  const y = line.top + line.height / 2;
  return [line.left + 2, line.left + line.width / 2, line.right - 2].map((x) => {
    const hit = document.elementFromPoint(x, y);
    return hit && el.contains(hit) ? null : `(${Math.round(x)}, ${Math.round(y)}) shows ${hit ? hit.outerHTML.slice(0, 80) : 'nothing'}`;
  }).filter(Boolean);
});

// How the lines of the box's words stand against what is drawn of them: the box that scrolls
// them (the element or one inside it), unscrolled, clipped by it and by every box around it
// that clips. Every line is whole in sight or wholly out of it: a line its clip cuts, in its
// padding or at its edge, is named; what is out of sight is said by a mark in sight.
const linesIn = (page, selector) => page.locator(selector).first().evaluate((el) => {
  const scrolls = (e) => /auto|scroll/.test(getComputedStyle(e).overflowY);
  const box = scrolls(el) ? el : [...el.querySelectorAll('*')].find(scrolls) || el;
  box.scrollTop = 0;
  const r = box.getBoundingClientRect();
  const clip = { top: r.top + box.clientTop, bottom: r.top + box.clientTop + box.clientHeight };
  for (let up = box.parentElement; up && up !== document.body; up = up.parentElement) {
    if (getComputedStyle(up).overflowY === 'visible') continue;
    const u = up.getBoundingClientRect();
    clip.top = Math.max(clip.top, u.top + up.clientTop);
    clip.bottom = Math.min(clip.bottom, u.top + up.clientTop + up.clientHeight);
  }
  const range = document.createRange();
  let whole = 0;
  let hidden = 0;
  let cut = null;
  const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    range.selectNodeContents(node);
    for (const line of range.getClientRects()) {
      if (!line.height || !line.width) continue;
      if (line.top >= clip.top - 0.5 && line.bottom <= clip.bottom + 0.5) whole += 1;
      else if (line.top >= clip.bottom - 0.5 || line.bottom <= clip.top + 0.5) hidden += 1;
      else if (!cut) cut = `a line from ${Math.round(line.top - clip.top)} to ${Math.round(line.bottom - clip.top)} px cut by a clip ${Math.round(clip.bottom - clip.top)} px tall`;
    }
  }
  // The mark of more, in sight: what a press at its centre reaches.
  const mark = [...el.querySelectorAll('button')].find((b) => {
    const m = b.getBoundingClientRect();
    return m.height > 0 && b.contains(document.elementFromPoint(m.left + m.width / 2, m.top + m.height / 2)) && !b.closest('.toast-close');
  });
  return { whole, hidden, cut, overflows: hidden > 0, more: Boolean(mark) && mark.getBoundingClientRect().height > 0 };
});

// Presses the mark of more until every line of the box's words has been whole in sight, and
// answers the lines never seen whole and those seen cut on the way (none when the mark brings
// the rest, whole lines at a time).
const readAll = (page, selector) => page.locator(selector).first().evaluate((el) => {
  const scrolls = (e) => /auto|scroll/.test(getComputedStyle(e).overflowY);
  const box = scrolls(el) ? el : [...el.querySelectorAll('*')].find(scrolls) || el;
  box.scrollTop = 0;
  const range = document.createRange();
  const lines = () => {
    const out = [];
    const walker = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      range.selectNodeContents(node);
      out.push(...[...range.getClientRects()].filter((l) => l.height && l.width));
    }
    return out;
  };
  const seen = new Set();
  let cut = 0;
  const all = lines().length;
  for (let press = 0; press <= all; press += 1) {
    const r = box.getBoundingClientRect();
    const top = r.top + box.clientTop;
    const floor = top + box.clientHeight;
    lines().forEach((l, i) => {
      if (l.top >= top - 0.5 && l.bottom <= floor + 0.5) seen.add(i);
      else if (l.bottom > top + 0.5 && l.top < floor - 0.5) cut += 1;
    });
    const mark = el.querySelector('button:not(.toast-close)');
    if (!mark || seen.size === all) break;
    mark.click();
  }
  return (all - seen.size) + cut;
});

// ---- dialogs hold their width and what comes from outside stays in its room ---------------------

// Texts that come from outside, each one unbroken word as program names, ids, paths and hosts
// often are: a process name of 78 characters, a host of 65, a site, a time zone, a file name
// and failures of 2,000 characters that begin with a path.
const LONG_NAME = 'projection_wall_render_node_7f3a9c2e4b1d_main_content_loop_auditorium_west_01';
const LONG_HOST = 'pair.installations-north-wing-auditorium-projection.example.test';
const LONG_SITE = 'museum_of_contemporary_installations_north_wing_permanent_collection';
const LONG_ZONE = 'Pacific/KiritimatiLineIslandsChristmasIslandRepublicOfKiribatiEast';
const LONG_FILE = `/tmp/${LONG_NAME}.bat`;
const longFailure = (head) => {
  const path = `/var/lib/vellmar/${'installation-content-render-cache-'.repeat(10)}frame.bin`;
  const words = Array.from({ length: 400 }, (_, i) => `step${i}`).join(' ');
  return `${head} ${path}: ${words}`.slice(0, 2000);
};
const range = (start, stop) => ({ start, stop });
const dialogDocuments = {
  'config/config.json': {
    firebase: { enabled: true, site_id: 'site-1' },
    processes: [{
      id: 'p0', name: LONG_NAME, exe_path: `/opt/show/bin/${LONG_NAME}`, launch_mode: 'scheduled',
      schedules: [
        { days: ['mon', 'tue', 'wed', 'thu', 'fri'], ranges: [range('09:00', '12:00'), range('13:00', '18:00')], name: 'weekdays' },
        { days: ['sat', 'sun'], ranges: [range('10:00', '14:00')], name: 'weekend' },
      ],
    }],
  },
  'tmp/app_states.json': { 41: { id: 'p0', status: 'RUNNING', timestamp: Math.floor(Date.now() / 1000) - 3600 } },
  'tmp/service_status.json': {
    firebase: { connected: true, site_id: 'site-1', site_name: LONG_SITE, schedule_timezone: LONG_ZONE }, service: { version: '4.1.24' },
  },
};
const files = { [LONG_FILE]: 'file', '/tmp': 'dir' };
// The helper's runs: a join waits with a phrase for a long host, a report and a restart fail.
const dialogRuns = (mode) => {
  if (mode === 'join') {
    return [line('phrase', { pairPhrase: 'amber falcon river', pairingUrl: `https://${LONG_HOST}/add?c=1` }), { until: new Promise(() => {}) }];
  }
  if (mode === 'report-issue') return [line('error', longFailure('upload refused by')), exit(1)];
  if (mode === 'reboot-now') return [line('error', longFailure('could not reach')), exit(1)];
  return [exit(0)];
};
const dialogHandlers = {
  agent_cli_start: agentRuns(dialogRuns),
  'shell:window.is_maximized': () => false,
  'shell:dialog.open': () => `/shots/${LONG_NAME}.png`,
  stage_issue_screenshot: () => new Refusal(longFailure('could not read')),
  sweep_issue_attachments: () => 0,
  ...fakeFiles(files),
};

const viaMenu = (item) => async (page) => {
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click(`[data-testid="${item}"]`);
};
const escape = (page) => page.keyboard.press('Escape');
const secondStart = (flag) => (page, desk) => desk.emit('vellmar://second-instance', { argv: ['/app', flag], cwd: '/' });
// A pairing is asked for only on a machine in no site, and the leave offered only on one in a
// site: each is opened on the machine as it must be for it.
const joinUnpaired = async (page, desk) => {
  await setPaired(page, desk, false);
  await secondStart('--pair')(page, desk);
};
const leavePaired = async (page, desk) => {
  await setPaired(page, desk, true);
  await viaMenu('menu-leave-site')(page);
};
// Every dialog with a footer: how it is opened, brought to where it says the most (a failure
// from outside where it can have one), and closed.
const DIALOGS = [
  { testId: 'report-issue-dialog', open: viaMenu('menu-report-issue'),
    fill: async (page) => {
      const dialog = '[data-testid="report-issue-dialog"]';
      await page.click(`${dialog} button:has-text("add screenshots or video")`);
      await page.waitForSelector('[data-testid="report-attachment-notice"]');
      await page.fill('[data-testid="report-description"]', 'the wall went dark');
      await page.click(`${dialog} button:has-text("submit")`);
      await page.waitForSelector('[data-testid="report-error"]');
    },
    close: escape },
  { testId: 'drop-confirm', open: (page, desk) => desk.emit('shell:drag-drop', { type: 'drop', paths: [LONG_FILE], position: { x: 1, y: 1 } }), close: escape },
  { testId: 'confirm-dialog', open: (page) => page.click('button:has-text("kill process")'), close: escape },
  { testId: 'schedule-editor', open: (page) => page.click('[data-testid="edit-schedule"]'), close: escape },
  { testId: 'restart-countdown', open: secondStart('--restart-prompt'),
    fill: async (page) => {
      await page.click('[data-testid="restart-countdown"] button:has-text("restart now")');
      await page.waitForSelector('[data-testid="restart-error"]');
    },
    close: (page) => page.click('[data-testid="restart-countdown"] button:has-text("cancel")') },
  { testId: 'join-site-dialog', open: joinUnpaired,
    fill: (page) => page.waitForSelector(`[data-testid="join-site-dialog"] button:has-text("${LONG_HOST.slice(-12)}/add")`),
    close: escape },
  { testId: 'leave-site-dialog', open: leavePaired, close: escape },
];

// What a box that scrolls holds must lie inside its content box, clear of its side padding:
// the program's web engine counts the end padding after the widest box it holds into its
// scroll width, so a footer or a line drawn into the padding makes the whole box scroll
// sideways there (where this test's engine would not show it). For every box under `selector`
// that scrolls (the box itself among them): what it holds that reaches into its side padding,
// what it holds beyond its width, and how far a sideways scroll moved it. Boxes taken out of
// the flow (a close button in a corner) are not what the scroll width counts.
const sideways = (page, selector) => page.locator(selector).first().evaluate((root) => {
  const scrolls = (el) => {
    if (el === root) return true;
    const cs = getComputedStyle(el);
    return ['auto', 'scroll'].includes(cs.overflowX) || ['auto', 'scroll'].includes(cs.overflowY);
  };
  const found = [];
  for (const box of [root, ...root.querySelectorAll('*')].filter(scrolls)) {
    const name = (el) => `${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? `.${el.className.trim().split(/\s+/).join('.')}` : ''}`;
    if (box.scrollWidth > box.clientWidth) found.push(`${name(box)} holds ${box.scrollWidth} px in ${box.clientWidth}`);
    if (box.scrollLeft !== 0) found.push(`${name(box)} was scrolled sideways by ${box.scrollLeft} px`);
    const cs = getComputedStyle(box);
    const r = box.getBoundingClientRect();
    const left = r.left + box.clientLeft + parseFloat(cs.paddingLeft) - box.scrollLeft;
    const right = r.left + box.clientLeft + box.clientWidth - parseFloat(cs.paddingRight) - box.scrollLeft;
    const walk = (el) => {
      for (const child of el.children) {
        const ccs = getComputedStyle(child);
        if (ccs.position === 'absolute' || ccs.position === 'fixed' || ccs.display === 'none') continue;
        const c = child.getBoundingClientRect();
        if (c.width > 0 && (c.left < left - 0.5 || c.right > right + 0.5)) {
          found.push(`${name(child)} in ${name(box)} spans ${Math.round(c.left)}..${Math.round(c.right)}, its room ${Math.round(left)}..${Math.round(right)}`);
        }
        // A box that scrolls by itself is looked at as its own.
        if (!scrolls(child)) walk(child);
      }
    };
    walk(box);
  }
  return found;
});

// Where the lines of text under `selector` are drawn, not only their boxes: every line lies
// inside the content box of each box around it up to `selector` (its padding counts as
// outside), so a word that runs into a box's padding or out of a box that clips it is found.
// A text cut on purpose (an ellipsis, a middle cut) is looked at as the box that cuts it.
const textOutside = (page, selector) => page.locator(selector).first().evaluate((root) => {
  const found = [];
  const name = (el) => `${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? `.${el.className.trim().split(/\s+/).join('.')}` : ''}`;
  const room = (el) => {
    const cs = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    return { left: r.left + el.clientLeft + parseFloat(cs.paddingLeft), right: r.left + el.clientLeft + el.clientWidth - parseFloat(cs.paddingRight) };
  };
  const lookAt = (what, rect, from) => {
    for (let el = from; el && el !== root.parentElement; el = el.parentElement) {
      const cs = getComputedStyle(el);
      if (cs.display === 'inline' || cs.display === 'contents') continue;
      const r = room(el);
      if (rect.left < r.left - 0.5 || rect.right > r.right + 0.5) {
        found.push(`${what} spans ${Math.round(rect.left)}..${Math.round(rect.right)} in ${name(el)}, whose room is ${Math.round(r.left)}..${Math.round(r.right)}`);
        return;
      }
    }
  };
  const cutBoxes = new Set();
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.trim();
    const el = node.parentElement;
    if (!text || el.closest('select, option, script, style') || !el.getClientRects().length) continue;
    let clip = el;
    while (clip !== root && getComputedStyle(clip).overflowX === 'visible') clip = clip.parentElement;
    const cut = el.closest('[data-cut]') || (getComputedStyle(clip).textOverflow === 'ellipsis' ? clip : null);
    if (cut) {
      cutBoxes.add(cut);
      continue;
    }
    const range = document.createRange();
    range.selectNodeContents(node);
    for (const line of range.getClientRects()) {
      if (line.width > 0) lookAt(`"${text.slice(0, 40)}"`, line, el);
    }
  }
  for (const box of cutBoxes) lookAt(`the cut ${name(box)}`, box.getBoundingClientRect(), box.parentElement);
  return found;
});

for (const viewport of SIZES) {
  test(`at ${tag(viewport)} no dialog holds more than its width and no text from outside runs past its room`, async (t) => {
    const { page, desk } = await env.open(t, { platform: 'linux', viewport, documents: dialogDocuments, handlers: dialogHandlers });
    await page.click('[data-process-id="p0"]');
    await page.waitForSelector('[data-testid="edit-schedule"]');
    const wide = [];
    for (const d of DIALOGS) {
      const selector = `[data-testid="${d.testId}"]`;
      await d.open(page, desk);
      await page.waitForSelector(selector);
      await d.fill?.(page);
      await settle(page);
      // A sideways wheel over the dialog, as shift and the wheel give it.
      const box = await page.locator(selector).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.wheel(200, 0);
      await page.waitForTimeout(50);
      for (const s of await sideways(page, selector)) wide.push(`${d.testId}: ${s}`);
      for (const s of await textOutside(page, selector)) wide.push(`${d.testId}: ${s}`);
      // The title keeps its words whatever stands beside it.
      const titleLines = await page.locator(`${selector} .dialog-title`).evaluate((h) => {
        const r = document.createRange();
        r.selectNodeContents(h);
        return new Set([...r.getClientRects()].map((l) => Math.round(l.top))).size;
      });
      if (titleLines > 1) wide.push(`${d.testId}: its title stands on ${titleLines} lines`);
      await shot(page, `${d.testId}-${tag(viewport)}`);
      await d.close(page);
      await page.waitForSelector(selector, { state: 'detached' });
    }
    assert.deepEqual(wide, []);
  });
}

// A button that carries a host too long for its dialog is cut in the middle: the host's start
// and end stay in sight, and the whole is in its tip.
test("the join dialog's button to a long host keeps the host's start and end and says the whole in its tip", async (t) => {
  const { page, desk } = await env.open(t, { platform: 'linux', viewport: { width: 780, height: 540 }, documents: dialogDocuments, handlers: dialogHandlers });
  await joinUnpaired(page, desk);
  const button = page.locator(`[data-testid="join-site-dialog"] button:has-text("${LONG_HOST.slice(-12)}/add")`);
  await button.waitFor();
  // Read once the dialog stopped moving: the two boxes are read one after the other.
  await settle(page);
  const seen = await button.evaluate((b) => {
    const [head, tail] = b.querySelectorAll('.cut-head, .cut-tail');
    return { head: head.textContent, tail: tail?.textContent, headCut: head.textContent.endsWith('…') };
  });
  assert.ok(seen.head.startsWith('open pair.'), JSON.stringify(seen));
  assert.ok(`open ${LONG_HOST}/add`.endsWith(seen.tail), JSON.stringify(seen));
  assert.equal(seen.headCut, true);
  // It gives way beside "cancel", on one line with it, rather than leave it alone above.
  const cancel = await page.locator('[data-testid="join-site-dialog"] button:has-text("cancel")').boundingBox();
  const open = await button.boundingBox();
  assert.equal(Math.round(cancel.y), Math.round(open.y), `"cancel" at ${Math.round(cancel.y)}, the open button at ${Math.round(open.y)}`);
  assert.ok(cancel.x + cancel.width <= open.x, 'the two overlap');
  await button.hover();
  await expectText(page, '[role="tooltip"]', `open ${LONG_HOST}/add`);
  await shot(page, 'join-long-host-tip-780x540');
});

// Cut in the middle, the words shown (the start, the ellipsis and the end) lie inside the box
// that cuts them, whatever scale the box is drawn at: none runs past its edge, where it would be
// clipped in the middle of a letter. Where they run past, how far.
const overrunIn = (button) => button.evaluate((b) => {
  const box = b.querySelector('.cut');
  const shown = box?.querySelector('.cut-shown');
  if (!shown) return 'no text shown';
  const r = box.getBoundingClientRect();
  const range = document.createRange();
  range.selectNodeContents(shown);
  const w = range.getBoundingClientRect();
  if (w.left < r.left - 0.5 || w.right > r.right + 0.5) {
    return `the shown text spans ${w.left.toFixed(1)}..${w.right.toFixed(1)}, its box ${r.left.toFixed(1)}..${r.right.toFixed(1)}`;
  }
  return null;
});

// The room between the ellipsis and the end's first letter shown: none, the cut reading as one
// word. Where the ellipsis is drawn by the engine at the end of the start's box, its place is
// that of the last letter that fits before it.
const gapIn = (button) => button.evaluate((b) => {
  const head = b.querySelector('.cut-head');
  const tail = b.querySelector('.cut-tail');
  const headText = head.firstChild;
  const tailText = tail.querySelector('span')?.firstChild || tail.firstChild;
  const range = document.createRange();
  const rects = (node) => {
    const out = [];
    let at = 0;
    for (const ch of node.textContent) {
      range.setStart(node, at);
      range.setEnd(node, at + ch.length);
      at += ch.length;
      out.push({ ch, r: range.getBoundingClientRect() });
    }
    return out;
  };
  let dotsRight;
  const own = rects(headText);
  if (own.at(-1)?.ch === '…') dotsRight = own.at(-1).r.right;
  else {
    const probe = document.createElement('span');
    probe.textContent = '…';
    head.appendChild(probe);
    const dots = probe.getBoundingClientRect().width;
    probe.remove();
    const end = head.getBoundingClientRect().right - dots;
    const fitting = own.filter(({ r }) => r.right <= end + 0.5);
    dotsRight = (fitting.at(-1)?.r.right ?? head.getBoundingClientRect().left) + dots;
  }
  const inner = tail.querySelector('span');
  const clip = inner && /^inset\(\S+ \S+ \S+ ([\d.]+)px\)$/.exec(getComputedStyle(inner).clipPath);
  const edge = Math.max(tail.getBoundingClientRect().left, clip ? inner.getBoundingClientRect().left + parseFloat(clip[1]) : -Infinity);
  const first = rects(tailText).find(({ r }) => r.left >= edge - 0.5);
  return first.r.left - dotsRight;
});

test('a text cut in the middle shows its words inside its box, with no gap after its ellipsis, as its dialog opens and at any width', async (t) => {
  const { page, desk } = await env.open(t, { platform: 'linux', viewport: { width: 780, height: 540 }, documents: dialogDocuments, handlers: dialogHandlers });
  // The dialog's opening zoom is held at its start until the host is in it, so that the host is
  // laid out while the dialog is drawn scaled on any machine at any pace, as it is when the
  // host comes at once; it is looked at as the person sees it, once the opening has ended.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Animation.enable');
  await cdp.send('Animation.setPlaybackRate', { playbackRate: 0 });
  await joinUnpaired(page, desk);
  const button = page.locator(`[data-testid="join-site-dialog"] button:has-text("${LONG_HOST.slice(-12)}/add")`);
  await button.waitFor();
  assert.notEqual(await page.locator('[data-testid="join-site-dialog"]').evaluate((d) => getComputedStyle(d).transform), 'none', 'the dialog is drawn scaled while it opens');
  assert.equal(await button.evaluate((b) => b.querySelector('.cut')?.dataset.cut), 'cut', 'the host is cut as the dialog opens');
  const slivers = [];
  const opening = await overrunIn(button);
  if (opening) slivers.push(`while it opens: ${opening}`);
  await cdp.send('Animation.setPlaybackRate', { playbackRate: 1 });
  await settle(page);
  const opened = await overrunIn(button);
  if (opened) slivers.push(`as opened: ${opened}`);
  const openGap = await gapIn(button);
  if (Math.abs(openGap) > 1) slivers.push(`as opened: ${openGap.toFixed(1)} px between the ellipsis and the end`);
  await shot(page, 'join-long-host-cut-opened-780x540');
  for (let width = 160; width <= 330; width += 5) {
    await button.evaluate(async (b, w) => {
      b.style.width = `${w}px`;
      await new Promise((r) => { requestAnimationFrame(() => requestAnimationFrame(r)); });
    }, width);
    const seen = await overrunIn(button);
    if (seen) slivers.push(`${width} px: ${seen}`);
    const gap = await gapIn(button);
    if (Math.abs(gap) > 1) slivers.push(`${width} px: ${gap.toFixed(1)} px between the ellipsis and the end`);
    if (width === 200) await shot(page, 'join-long-host-cut-200px-780x540');
  }
  assert.deepEqual(slivers, []);
});

// ---- a failed report is seen, and kept when its dialog was left ----------------------------------

const staged = (id) => ({ id, size: 1000, kind: 'png', preview: 'data:image/png;base64,iVBORw0KGgo=' });

for (const viewport of SIZES) {
  test(`at ${tag(viewport)} a report that could not be sent says so inside the dialog's visible part`, async (t) => {
    let n = 0;
    const { page, desk } = await env.open(t, {
      platform: 'linux',
      viewport,
      handlers: {
        'shell:dialog.open': () => ['/shots/a.png', '/shots/b.png'],
        stage_issue_screenshot: () => { n += 1; return staged(`s${n}`); },
        sweep_issue_attachments: () => 0,
        agent_cli_start: agentRuns(() => [line('error', 'the service is restarting'), exit(1)]),
      },
    });
    const dialog = '[data-testid="report-issue-dialog"]';
    await page.click('[data-testid="app-menu-trigger"]');
    await page.click('[data-testid="menu-report-issue"]');
    await page.fill('[data-testid="report-description"]', 'the wall went dark');
    await page.click('button:has-text("add screenshots or video")');
    await until(async () => (await page.locator('[data-testid="report-screenshot"]').count()) === 2, LATE_MS, 'two screenshots');
    // The person scrolled back to the top to read what they wrote before sending.
    await page.locator(`${dialog} .dialog-body`).evaluate((d) => { d.scrollTop = 0; });
    await page.click(`${dialog} button:has-text("submit")`);
    await expectText(page, '[data-testid="report-error"]', 'could not send the report\nthe service is restarting');
    await settle(page);
    assert.deepEqual(await seenAt(page, '[data-testid="report-error"]'), [], 'the failure is hidden');
    // Beside it, the dialog's title and what was written, whole.
    assert.deepEqual(await wholeInSight(page, `${dialog} .dialog-title`), [], 'the title is hidden');
    assert.deepEqual(await wholeInSight(page, '[data-testid="report-description"]'), [], 'the description is hidden');
    assert.deepEqual(await wholeInSight(page, '[data-testid="report-error"] .mono'), [], "the failure's words are hidden");
    assert.equal(await page.locator(`${dialog} button:has-text("submit")`).isEnabled(), true);
    await shot(page, `report-failed-${tag(viewport)}`);
  });
}

// A report written, with a file that could not be added, that fails with a long failure: the
// title, what was written and the failure's words are in sight together, the person having
// pressed submit from where they wrote.
for (const viewport of SIZES) {
  test(`at ${tag(viewport)} a report that failed at length shows its title, what was written and the failure together`, async (t) => {
    const { page } = await env.open(t, { platform: 'linux', viewport, documents: dialogDocuments, handlers: dialogHandlers });
    const dialog = '[data-testid="report-issue-dialog"]';
    await viaMenu('menu-report-issue')(page);
    await page.waitForSelector(dialog);
    await page.click(`${dialog} button:has-text("add screenshots or video")`);
    await page.waitForSelector('[data-testid="report-attachment-notice"]');
    await page.fill('[data-testid="report-description"]', 'the wall went dark at nine, and the sound kept playing');
    await page.locator('[data-testid="report-description"]').press('Tab');
    await page.click(`${dialog} button:has-text("submit")`);
    await page.waitForSelector('[data-testid="report-error"]');
    await settle(page);
    const hidden = [];
    for (const [what, selector] of [['the title', `${dialog} .dialog-title`], ['the description', '[data-testid="report-description"]'],
      ["the failure's first words", '[data-testid="report-error"] > .callout-body > :first-child'],
      ["the failure's text", '[data-testid="report-error"] .mono']]) {
      // The failure's text scrolls in its box: its first line is what must be seen.
      const h = what === "the failure's text" ? await firstLineSeen(page, selector) : await wholeInSight(page, selector);
      for (const x of h) hidden.push(`${what}: ${x}`);
    }
    await shot(page, `report-failed-long-${tag(viewport)}`);
    assert.deepEqual(hidden, []);
  });
}

test('a report left while it is sent and then failed opens again as it was, with the failure said', async (t) => {
  let n = 0;
  // Named as staged files are: the data folder keeps the report, and what it keeps is read back.
  const shotId = (k) => `${'0'.repeat(31)}${k}.png`;
  let finish;
  const ended = new Promise((r) => { finish = r; });
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    handlers: {
      'shell:dialog.open': () => ['/shots/a.png', '/shots/b.png'],
      stage_issue_screenshot: () => { n += 1; return staged(shotId(n)); },
      discard_issue_screenshots: ({ ids }) => ids.length,
      sweep_issue_attachments: () => 0,
      agent_cli_start: agentRuns(() => [line('status', 'uploading'), { until: ended }]),
    },
  });
  const dialog = '[data-testid="report-issue-dialog"]';
  const openReport = async () => {
    await page.click('[data-testid="app-menu-trigger"]');
    await page.click('[data-testid="menu-report-issue"]');
    await page.waitForSelector(dialog);
  };
  await openReport();
  await page.selectOption('[data-testid="report-category"]', 'rant');
  await page.fill('[data-testid="report-description"]', 'the wall went dark at nine');
  await page.check('[data-testid="report-attach-logs"]');
  await page.click('button:has-text("add screenshots or video")');
  await until(async () => (await page.locator('[data-testid="report-screenshot"]').count()) === 2, LATE_MS, 'two screenshots');
  await page.click(`${dialog} button:has-text("submit")`);
  await expectText(page, '[data-testid="report-status"]', 'uploading');
  await page.keyboard.press('Escape');
  await page.waitForSelector(dialog, { state: 'detached' });

  finish();
  await desk.emit('vellmar://agent-cli', { run: desk.runs[0].run, stream: 'stdout', line: JSON.stringify({ event: 'error', value: 'the service is restarting' }), code: null });
  await desk.emit('vellmar://agent-cli', { run: desk.runs[0].run, stream: 'exit', line: null, code: 1 });
  await expectToast(page, { kind: 'error', description: 'the service is restarting' });
  const said = (await toasts(page)).find((x) => x.kind === 'error').title;
  await shot(page, 'report-left-then-failed-toast');
  // Its files are kept for it: nothing is discarded, and the clearing of leftovers keeps them.
  assert.deepEqual(desk.callsOf('discard_issue_screenshots'), []);

  await openReport();
  assert.equal(await page.inputValue('[data-testid="report-category"]'), 'rant');
  assert.equal(await page.inputValue('[data-testid="report-description"]'), 'the wall went dark at nine');
  assert.equal(await page.isChecked('[data-testid="report-attach-logs"]'), true);
  assert.equal(await page.locator('[data-testid="report-screenshot"]').count(), 2);
  await expectText(page, '[data-testid="report-error"]', 'could not send the report\nthe service is restarting');
  assert.deepEqual(desk.callsOf('sweep_issue_attachments').at(-1), { keep: [shotId(1), shotId(2)] });
  // The toast said where the report went.
  assert.equal(said, 'could not send the report — submit issue opens with it again');
  await shot(page, 'report-held-1060x640');

  // Sent again, it carries the same files; once sent, a new opening is fresh.
  desk.handlers.agent_cli_start = agentRuns(() => [line('done', { issueNumber: 9, screenshotsAttached: 2, logsAttached: true }), exit(0)]);
  await page.click(`${dialog} button:has-text("submit")`);
  await expectToast(page, { kind: 'success', title: 'thanks — your issue was sent as #9' });
  await page.waitForSelector(dialog, { state: 'detached' });
  assert.deepEqual(desk.runs.at(-1).payload, {
    category: 'rant', description: 'the wall went dark at nine', attachLogs: true, screenshots: [shotId(1), shotId(2)], videos: [],
  });
  await openReport();
  assert.equal(await page.inputValue('[data-testid="report-description"]'), '');
  assert.equal(await page.locator('[data-testid="report-error"]').count(), 0);
  assert.deepEqual(desk.callsOf('discard_issue_screenshots'), []);
});

// ---- toasts ---------------------------------------------------------------------------------

for (const viewport of SIZES) {
  test(`at ${tag(viewport)} a 2,000-character failure toast stays inside the window with its title`, async (t) => {
    const long = Array.from({ length: 200 }, (_, i) => `step${String(i).padStart(4, '0')}`).join(' ').slice(0, 2000);
    const { page, desk } = await env.open(t, {
      platform: 'linux',
      viewport,
      // Time stands still: the toast stays while it is measured.
      clock: true,
      handlers: { open_external_url: () => new Refusal(long) },
    });
    await page.click('[data-testid="app-menu-trigger"]');
    await page.click('[data-testid="menu-docs"]');
    await expectToast(page, { kind: 'error', title: 'could not open the documentation', description: long });
    const seen = await page.evaluate(() => {
      const box = (el) => { const r = el.getBoundingClientRect(); return { top: r.top, bottom: r.bottom, left: r.left, right: r.right }; };
      return {
        toast: box(document.querySelector('[data-testid="toast"]')),
        header: document.querySelector('[data-titlebar]').getBoundingClientRect().bottom,
        footer: document.querySelector('.footer').getBoundingClientRect().top,
        width: innerWidth,
      };
    });
    const where = `the toast at ${JSON.stringify(seen.toast)} in a ${tag(viewport)} window`;
    assert.ok(seen.toast.top >= seen.header && seen.toast.bottom <= seen.footer, `${where}: not between the header and the footer`);
    assert.ok(seen.toast.left >= 0 && seen.toast.right <= seen.width, `${where}: off the side`);
    assert.deepEqual(await seenAt(page, '[data-testid="toast-title"]'), [], 'the title is hidden');
    // The light theme draws toasts in its own colours: a picture of each at the smaller size.
    if (viewport.height === 540) await shotBoth(page, desk, `toast-long-${tag(viewport)}`);
    else await shot(page, `toast-long-${tag(viewport)}`);
  });
}

// ---- notices never stand in the way of the dialog in use ---------------------------------------

// The controls of the dialog under `selector` that a notice stands over: at a control's
// centre a press must reach the control, at each of its corners (a pixel inside) the dialog.
// Each is first brought into the dialog's view as the wheel would bring it.
const controlsHidden = (page, selector) => page.locator(selector).first().evaluate((dialog) => {
  const controls = [...dialog.querySelectorAll('button, input, select, textarea, [role="switch"], [tabindex="0"]')]
    .filter((el) => el.getClientRects().length);
  const hidden = [];
  for (const el of controls) {
    el.scrollIntoView({ block: 'center' });
    const r = el.getBoundingClientRect();
    const points = [['centre', r.left + r.width / 2, r.top + r.height / 2, el], ['top left', r.left + 1, r.top + 1, dialog],
      ['top right', r.right - 1, r.top + 1, dialog], ['bottom left', r.left + 1, r.bottom - 1, dialog], ['bottom right', r.right - 1, r.bottom - 1, dialog]];
    for (const [where, x, y, scope] of points) {
      const hit = document.elementFromPoint(x, y);
      if (hit && scope.contains(hit)) continue;
      const what = el.getAttribute('aria-label') || el.textContent.trim().slice(0, 30) || el.id || el.tagName;
      hidden.push(`"${what}" at its ${where} (${Math.round(x)}, ${Math.round(y)}) shows ${hit ? hit.outerHTML.slice(0, 60) : 'nothing'}`);
    }
  }
  return hidden;
});

// Notices shown and waiting.
const notices = (page) => page.locator('[data-testid="toast"], [data-testid="toast-waiting"]').count();
// A failure the icon's menu could not tell in a notification comes to the page as a toast,
// whatever dialog is open.
const trayFailure = (desk, i) => desk.emit('vellmar://tray-failure', { title: `could not restart the service (${i})`, description: longFailure('restart refused by').slice(0, 300) });

for (const viewport of SIZES) {
  test(`at ${tag(viewport)} toasts stand clear of every control of every dialog, however many there are`, async (t) => {
    // The page's clock moves only when told: a toast stays while the dialog beside it is
    // measured, however slowly the machine goes.
    const { page, desk } = await env.open(t, { platform: 'linux', viewport, clock: true, documents: dialogDocuments, handlers: dialogHandlers });
    await page.click('[data-process-id="p0"]');
    await page.waitForSelector('[data-testid="edit-schedule"]');
    const found = [];
    let sent = 0;
    for (const d of DIALOGS) {
      const selector = `[data-testid="${d.testId}"]`;
      await d.open(page, desk);
      await page.waitForSelector(selector);
      if (d.testId !== 'report-issue-dialog') await d.fill?.(page);
      // The pointer rests off the notices: one it rests on holds the others where they are.
      await page.mouse.move(1, viewport.height / 2);
      for (const n of [1, 3]) {
        while ((await notices(page)) < n) {
          sent += 1;
          await trayFailure(desk, sent);
          await page.waitForTimeout(20);
        }
        // Let the page's own timers and frames run as far as a person would wait, well inside
        // the toasts' time.
        await page.clock.runFor(300);
        await settle(page);
        await page.waitForTimeout(50);
        for (const h of await controlsHidden(page, selector)) found.push(`${d.testId} with ${n} notices: ${h}`);
        for (const title of await page.locator('[data-testid="toast-title"]:visible').all()) {
          const hidden = await title.evaluate((el) => {
            const r = el.getBoundingClientRect();
            const hit = document.elementFromPoint(r.left + r.width / 2, r.top + Math.min(8, r.height / 2));
            return hit && el.closest('[data-testid="toast"]').contains(hit) ? null : (hit?.outerHTML.slice(0, 60) ?? 'nothing');
          });
          if (hidden) found.push(`${d.testId} with ${n} notices: a toast's title is under ${hidden}`);
        }
        for (const s of await textOutside(page, '.toasts')) found.push(`${d.testId}, toasts: ${s}`);
        await shot(page, `toasts-over-${d.testId}-${n}-${tag(viewport)}`);
      }
      // Escape closes the notices standing over the dialog first, then the dialog.
      if (d.close === escape) {
        for (let i = 0; i < 5 && await page.locator(selector).count(); i += 1) await escape(page);
      } else {
        await d.close(page);
      }
      await page.waitForSelector(selector, { state: 'detached' });
      // With no dialog open they stand at the bottom right, over what opens the next one.
      await page.mouse.move(0, 0);
      // Those that wait for room clear of the page's controls come in turn.
      for (let round = 0; round < 12 && (await notices(page)) > 0; round += 1) {
        await page.clock.runFor(20_000);
        await settle(page);
      }
      await page.waitForFunction(() => !document.querySelector('[data-testid="toast"], [data-testid="toast-waiting"]'));
    }
    assert.deepEqual(found, []);
  });
}

// An open dialog keeps its place whatever comes and goes: a notice beside it, a failure in
// its footer or its body, the notice going, the failure going. Its top stays, and its buttons
// stay where they are but for a failure that makes it grow downward (a dialog that already
// takes the window's whole height takes the failure's room from its body, and they do not
// move at all); nothing moves when something goes. `waits`: the notice waits rather than being
// shown (and going) beside the dialog. A failure never waits: with no room beside the dialog it
// stands over the dialog's header (the report at 780x540).
const reportKeepsPlace = {
  testId: 'report-issue-dialog', open: viaMenu('menu-report-issue'), failure: 'report-error', full: true,
  prepare: (page) => page.fill('[data-testid="report-description"]', 'the wall went dark'),
  act: (page) => page.click('[data-testid="report-issue-dialog"] button:has-text("submit")'),
};
for (const c of [
  { ...reportKeepsPlace, viewport: { width: 780, height: 540 }, waits: false },
  { ...reportKeepsPlace, viewport: { width: 1060, height: 640 }, waits: false },
  { testId: 'restart-countdown', open: secondStart('--restart-prompt'), failure: 'restart-error', full: false,
    viewport: { width: 780, height: 540 }, waits: false,
    act: (page) => page.click('[data-testid="restart-countdown"] button:has-text("restart now")') },
]) {
  const at = tag(c.viewport);
  test(`at ${at} the ${c.testId} keeps its place while notices and failures come and go`, async (t) => {
    const runs = { hang: false };
    const failing = (mode) => {
      if (runs.hang) return [{ until: new Promise(() => {}) }];
      return ['reboot-now', 'report-issue'].includes(mode) ? [line('error', longFailure(`${mode} could not reach`)), exit(1)] : [exit(0)];
    };
    const { page, desk } = await env.open(t, {
      platform: 'linux', viewport: c.viewport, clock: true, documents: dialogDocuments,
      handlers: { ...dialogHandlers, agent_cli_start: agentRuns(failing) },
    });
    const selector = `[data-testid="${c.testId}"]`;
    await c.open(page, desk);
    await page.waitForSelector(selector);
    await c.prepare?.(page);
    // The dialog's top, and each of its buttons' top and bottom (a label that changes while a
    // try runs, "sending…", may change a width).
    const where = async () => {
      await page.clock.runFor(100);
      await settle(page);
      return page.locator(selector).evaluate((d) => ({
        top: Math.round(d.getBoundingClientRect().top),
        // The dialog's own buttons: not the mark of more inside a failure's box.
        buttons: [...d.querySelectorAll('.dialog-footer > button')].map((b) => {
          const r = b.getBoundingClientRect();
          return [Math.round(r.top), Math.round(r.bottom)];
        }),
      }));
    };
    const found = [];
    const same = (when, a, b) => {
      if (JSON.stringify(a) !== JSON.stringify(b)) found.push(`${when}: ${JSON.stringify(b)}, was ${JSON.stringify(a)}`);
    };
    const before = await where();
    await trayFailure(desk, 1);
    await until(async () => (await notices(page)) === 1, LATE_MS, 'the notice');
    same('with a notice', before, await where());
    await shot(page, `kept-place-${c.testId}-notice-${at}`);
    await c.act(page);
    await page.waitForSelector(`[data-testid="${c.failure}"]`);
    const failed = await where();
    if (c.full) same('with a failure', before, failed);
    else {
      same('with a failure, its top', before.top, failed.top);
      if (failed.buttons.some(([top], k) => top < before.buttons[k][0])) found.push(`with a failure the buttons moved up: ${JSON.stringify(failed)}, were ${JSON.stringify(before)}`);
    }
    await shot(page, `kept-place-${c.testId}-failure-${at}`);
    assert.equal(await page.locator('[data-testid="toast-waiting"]').count(), c.waits ? 1 : 0, c.waits ? 'the notice is shown with no room beside the dialog' : 'the notice waits with room beside the dialog');
    if (c.waits) {
      // No room beside the dialog: the notice waits, its count shown, and keeps waiting.
      await expectText(page, '[data-testid="toasts-waiting"]', '1 notice waiting');
      await page.clock.runFor(4500);
      assert.equal(await page.locator('[data-testid="toast-waiting"]').count(), 1, 'a waiting notice went unseen');
    } else {
      await page.mouse.move(0, 0);
      // A failure stays for its reading time.
      await page.clock.runFor(noticeMs({ kind: 'error', title: 'could not restart the service (1)', description: longFailure('restart refused by').slice(0, 300) }) + 500);
      await until(async () => (await notices(page)) === 0, LATE_MS, 'the notice to go');
      same('after the notice', failed, await where());
    }
    // Tried again, the failure goes while the try runs.
    runs.hang = true;
    await c.act(page);
    await page.waitForSelector(`[data-testid="${c.failure}"]`, { state: 'detached' });
    same('after the failure', failed, await where());
    await shot(page, `kept-place-${c.testId}-after-${at}`);
    assert.deepEqual(found, []);
  });
}

// With the pointer resting on the leave dialog's button, a refusal comes (the buttons move
// down, away from the still pointer) and goes: the dialog is as tall as what it holds again,
// with no blank band under its buttons.
for (const viewport of SIZES) {
  test(`at ${tag(viewport)} a refusal that comes and goes under a still pointer leaves no blank band in the leave dialog`, async (t) => {
    const { page, desk } = await env.open(t, { platform: 'linux', viewport, documents: dialogDocuments, handlers: dialogHandlers });
    await leavePaired(page, desk);
    const dialog = '[data-testid="leave-site-dialog"]';
    await page.waitForSelector(dialog);
    await settle(page);
    const leave = await page.locator(`${dialog} button:has-text("leave site")`).boundingBox();
    await page.mouse.move(leave.x + leave.width / 2, leave.y + leave.height / 2, { steps: 3 });
    await desk.emit('vellmar://data-root-changed', { problem: 'vellmar cannot write to its data folder /var/lib/vellmar: permission denied' });
    await page.waitForSelector('[data-testid="leave-refused"]');
    await settle(page);
    const moved = await page.locator(`${dialog} button:has-text("leave site")`).boundingBox();
    assert.ok(moved.y > leave.y, 'the refusal did not move the buttons down');
    await shot(page, `leave-refused-under-pointer-${tag(viewport)}`);
    await desk.emit('vellmar://data-root-changed', { problem: null });
    await page.waitForSelector('[data-testid="leave-refused"]', { state: 'detached' });
    await settle(page);
    await page.evaluate(() => new Promise((r) => { requestAnimationFrame(() => requestAnimationFrame(r)); }));
    // The room under the buttons beyond the footer's own.
    const band = await page.locator(dialog).evaluate((d) => {
      const foot = d.querySelector(':scope > .dialog-footer');
      return Math.round(d.getBoundingClientRect().bottom - d.clientTop - foot.getBoundingClientRect().bottom);
    });
    await shot(page, `leave-refusal-gone-under-pointer-${tag(viewport)}`);
    assert.equal(band, 0, `a band of ${band} px under the buttons`);
  });
}

test('a long toast stays while the pointer is on it, scrolls to its end, and goes its reading time after the pointer left', async (t) => {
  const long = Array.from({ length: 200 }, (_, i) => `step${String(i).padStart(4, '0')}`).join(' ').slice(0, 2000);
  const { page } = await env.open(t, {
    platform: 'linux',
    viewport: { width: 780, height: 540 },
    clock: true,
    handlers: { open_external_url: () => new Refusal(long) },
  });
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-docs"]');
  await expectToast(page, { kind: 'error', description: long });
  const box = await page.locator('[data-testid="toast"]').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2, { steps: 3 });
  await page.clock.runFor(6000);
  assert.equal((await toasts(page)).length, 1, 'the toast went while the pointer was on it');
  // Read to its end.
  const end = await page.locator('[data-testid="toast-description"]').evaluate((el) => {
    const d = [el, ...el.querySelectorAll('*')].find((e) => /auto|scroll/.test(getComputedStyle(e).overflowY));
    d.scrollTop = d.scrollHeight;
    return { scrolled: d.scrollTop > 0, atEnd: d.scrollTop + d.clientHeight >= d.scrollHeight - 1 };
  });
  assert.deepEqual(end, { scrolled: true, atEnd: true });
  await page.clock.runFor(6000);
  assert.equal((await toasts(page)).length, 1, 'the toast went while it was read');
  await page.mouse.move(20, box.y + box.height / 2, { steps: 3 });
  // A failure this long stays for its reading time.
  const reading = noticeMs({ kind: 'error', title: 'could not open the documentation', description: long });
  await page.clock.runFor(reading - 200);
  assert.equal((await toasts(page)).length, 1, 'the toast went before its reading time after the pointer left');
  await page.clock.runFor(400);
  await until(async () => (await toasts(page)).length === 0, LATE_MS, 'the toast to go its reading time after the pointer left');
});

// ---- failures from outside stay in their box, the dialog's own controls in sight ---------------

for (const viewport of SIZES) {
  test(`at ${tag(viewport)} every dialog's failure box is capped and the dialog's own controls stay in sight`, async (t) => {
    const failing = (mode) => (['reboot-now', 'join', 'leave', 'report-issue'].includes(mode)
      ? [line('error', longFailure(`${mode} could not reach`)), exit(1)] : [exit(0)]);
    const { page, desk } = await env.open(t, {
      platform: 'linux', viewport, documents: dialogDocuments, handlers: { ...dialogHandlers, agent_cli_start: agentRuns(failing) },
    });
    const cap = Math.min(144, 0.3 * viewport.height) + 1;
    const cases = [
      { testId: 'restart-countdown', failure: 'restart-error', open: secondStart('--restart-prompt'),
        act: (page) => page.click('[data-testid="restart-countdown"] button:has-text("restart now")'),
        inSight: ['[data-testid="restart-pause"]', 'button:has-text("cancel")', 'button:has-text("restart now")'],
        close: (page) => page.click('[data-testid="restart-countdown"] button:has-text("cancel")') },
      { testId: 'join-site-dialog', failure: 'join-error', open: joinUnpaired, inSight: ['button:has-text("close")'], close: escape },
      { testId: 'leave-site-dialog', failure: 'leave-error', open: leavePaired,
        act: (page) => page.click('[data-testid="leave-site-dialog"] button:has-text("leave site")'), inSight: ['button:has-text("close")'],
        close: escape },
      { testId: 'report-issue-dialog', failure: 'report-error', open: viaMenu('menu-report-issue'),
        act: async (page) => {
          await page.fill('[data-testid="report-description"]', 'the wall went dark');
          await page.click('[data-testid="report-issue-dialog"] button:has-text("submit")');
        },
        inSight: ['button:has-text("cancel")', 'button:has-text("submit")'], close: escape },
      // config.json refused: the add card's failure, in words that break nowhere too.
      { testId: 'drop-confirm', failure: 'drop-error',
        open: (page, d) => {
          d.handlers.write_vellmar_json = () => new Refusal(`${longFailure('config.json refused')} ${'x'.repeat(300)}`);
          return d.emit('shell:drag-drop', { type: 'drop', paths: [LONG_FILE], position: { x: 1, y: 1 } });
        },
        act: async (page) => {
          await page.fill('#drop-name', 'projection wall, second copy');
          if (await page.locator('#drop-program').count()) await page.fill('#drop-program', '/usr/bin/wine');
          await page.click('[data-testid="drop-confirm"] button:has-text("add process")');
        },
        // An edited card alone is passed over by skip only: Escape leaves it, as a press beside does.
        inSight: ['button:has-text("skip")', 'button:has-text("add process")'], close: (page) => page.click('[data-testid="drop-confirm"] button:has-text("skip")') },
      // Another program keeps changing config.json: the editor says so and keeps its blocks usable.
      { testId: 'schedule-editor', failure: 'schedule-error',
        open: async (page, d) => {
          d.handlers.write_vellmar_json = () => new Refusal('config.json changed while it was written', 'changed-meanwhile');
          await page.click('[data-testid="edit-schedule"]');
        },
        act: (page) => page.click('[data-testid="schedule-editor"] button:has-text("save schedule")'),
        inSight: ['button:has-text("cancel")', 'button:has-text("save schedule")', '[aria-label="block 1 name"]'], leavesBody: true,
        close: (page) => page.click('[data-testid="schedule-editor"] button:has-text("cancel")') },
    ];
    await page.click('[data-process-id="p0"]');
    await page.waitForSelector('[data-testid="edit-schedule"]');
    const found = [];
    for (const c of cases) {
      const selector = `[data-testid="${c.testId}"]`;
      await c.open(page, desk);
      await page.waitForSelector(selector);
      await c.act?.(page);
      await page.waitForSelector(`[data-testid="${c.failure}"]`);
      await settle(page);
      const height = await page.locator(`[data-testid="${c.failure}"]`).evaluate((el) => el.getBoundingClientRect().height);
      if (height > cap) found.push(`${c.failure} is ${Math.round(height)} px tall, more than ${Math.round(cap)}`);
      // In sight as the dialog opened with its failure, without scrolling.
      for (const control of c.inSight) {
        for (const h of await seenAt(page, `${selector} ${control}`)) found.push(`${c.testId}: ${control}: ${h}`);
      }
      // What it says leaves the dialog's own work (the blocks) at least its own height of room, the
      // body scrolled to its top.
      if (c.leavesBody) {
        const room = await page.locator(`${selector} .dialog-body`).evaluate((b) => {
          b.scrollTop = 0;
          const foot = b.parentElement.querySelector(':scope > .dialog-footer').getBoundingClientRect();
          const first = b.querySelector('[data-testid="schedule-block"]').getBoundingClientRect();
          return Math.min(b.getBoundingClientRect().bottom, foot.top) - first.top;
        });
        if (room < height) found.push(`${c.testId}: its blocks have ${Math.round(room)} px in sight beside a failure of ${Math.round(height)} px`);
      }
      // Whole lines only, three at least, and it says there is more: its mark brings the rest.
      const lines = await linesIn(page, `[data-testid="${c.failure}"]`);
      if (lines.cut) found.push(`${c.failure}: ${lines.cut}`);
      if (lines.whole < 3) found.push(`${c.failure}: ${lines.whole} whole lines in sight`);
      if (lines.overflows && !lines.more) found.push(`${c.failure}: it does not say there is more`);
      const unread = await readAll(page, `[data-testid="${c.failure}"]`);
      if (unread) found.push(`${c.failure}: ${unread} lines never in sight whole or cut on the way`);
      // Its words, scrolled to their end, whole inside the box's padding.
      for (const h of await textOutside(page, `[data-testid="${c.failure}"]`)) found.push(`${c.failure}: ${h}`);
      const end = await page.locator(`[data-testid="${c.failure}"]`).evaluate((el) => {
        const scrolls = (e) => /auto|scroll/.test(getComputedStyle(e).overflowY);
        const box = scrolls(el) ? el : [...el.querySelectorAll('*')].find(scrolls) || el;
        box.scrollTop = box.scrollHeight;
        const range = document.createRange();
        range.selectNodeContents(box);
        const lines = [...range.getClientRects()].filter((l) => l.width > 0);
        const last = lines.at(-1);
        const cs = getComputedStyle(box);
        const r = box.getBoundingClientRect();
        const floor = r.top + box.clientTop + box.clientHeight - parseFloat(cs.paddingBottom);
        return last.bottom > floor + 0.5 ? `its last line ends at ${Math.round(last.bottom)}, below ${Math.round(floor)}` : null;
      });
      if (end) found.push(`${c.failure}: ${end}`);
      await shot(page, `failure-${c.testId}-${tag(viewport)}`);
      await c.close(page);
      await page.waitForSelector(selector, { state: 'detached' });
    }
    assert.deepEqual(found, []);
  });
}

// ---- menus ----------------------------------------------------------------------------------

test('at 780x540 with the data folder unwritable every entry of the menu can be reached, exit too', async (t) => {
  const unwritable = "vellmar cannot write to its data folder /var/lib/vellmar: permission denied — give your user access to it (the vellmar service's installer sets this up); vellmar picks it up as soon as it can write to it.";
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    viewport: { width: 780, height: 540 },
    handlers: { data_root_problem: () => unwritable, tray_host_present: () => false, exit_app: () => null },
  });
  await page.waitForSelector('[data-testid="data-root-problem"]');
  await page.click('[data-testid="app-menu-trigger"]');
  await page.waitForSelector('[data-testid="menu-exit"]');
  // Three entries unavailable, each with its reason in its tip.
  assert.equal(await page.locator('[role="menu"] [data-menu-item][aria-disabled="true"]').count(), 3);
  const menuBox = await page.locator('[role="menu"]').evaluate((m) => {
    const r = m.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom };
  });
  assert.ok(menuBox.bottom <= 540, `the menu ends at ${menuBox.bottom}, below the window`);
  assert.deepEqual(await sideways(page, '[role="menu"]'), []);
  const unreached = [];
  for (const id of await page.locator('[role="menu"] [data-menu-item]').evaluateAll((els) => els.map((e) => e.dataset.testid))) {
    const item = `[data-testid="${id}"]`;
    // Brought into view as the wheel or the keyboard would.
    await page.locator(item).evaluate((el) => el.scrollIntoView({ block: 'nearest' }));
    const hidden = await seenAt(page, item, '.menu-item-wrap');
    if (hidden.length) unreached.push(`${id}: ${hidden[0]}`);
  }
  assert.deepEqual(unreached, []);
  await shot(page, 'menu-unwritable-780x540-scrolled');
  // The keyboard reaches the last entry as well, and it works.
  await page.keyboard.press('Home');
  await page.keyboard.press('End');
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'menu-exit');
  assert.deepEqual(await seenAt(page, '[data-testid="menu-exit"]'), []);
  await page.click('[data-testid="menu-exit"]');
  await until(() => desk.callsOf('exit_app').length === 1, LATE_MS, 'exit_app');
  await page.click('[data-testid="app-menu-trigger"]');
  await page.waitForSelector('[data-testid="menu-exit"]');
  await page.locator('[role="menu"]').evaluate((m) => { m.scrollTop = 0; });
  await shot(page, 'menu-unwritable-780x540');
});

test('the appearance submenu stays open while the pointer goes to it in small steps', async (t) => {
  for (const viewport of SIZES) {
    await t.test(tag(viewport), async (t) => {
      const { page, desk } = await env.open(t, { platform: 'linux', viewport });
      await page.click('[data-testid="app-menu-trigger"]');
      const from = await page.locator('[data-testid="menu-appearance"]').boundingBox();
      await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2, { steps: 4 });
      await page.waitForSelector('[data-testid="menu-appearance-system"]');
      const to = await page.locator('[data-testid="menu-appearance-dark"]').boundingBox();
      // One or two pixels at a time, across the gap between the panels, to the middle entry.
      const [x0, y0, x1, y1] = [from.x + from.width / 2, from.y + from.height / 2, to.x + to.width / 2, to.y + to.height / 2];
      const steps = Math.ceil(Math.hypot(x1 - x0, y1 - y0) / 2);
      for (let i = 1; i <= steps; i += 1) {
        await page.mouse.move(x0 + ((x1 - x0) * i) / steps, y0 + ((y1 - y0) * i) / steps);
        if (i % 8 === 0 || i === steps) {
          assert.equal(await page.locator('[data-testid="menu-appearance-dark"]').count(), 1, `the submenu closed after step ${i} of ${steps}`);
        }
      }
      await shot(page, `submenu-reached-${tag(viewport)}`);
      await page.mouse.down();
      await page.mouse.up();
      await until(() => desk.callsOf('set_appearance_theme').some((a) => a.theme === 'dark'), LATE_MS, 'the choice');
      // On the way, the pointer rests on the neighbouring entry longer than any timer would keep
      // the submenu (1.5 s): heading for it, it is still open, and the entry crossed is not
      // highlighted.
      await page.click('[data-testid="app-menu-trigger"]');
      await page.hover('[data-testid="menu-appearance"]');
      await page.waitForSelector('[data-testid="menu-appearance-system"]');
      const on = await page.locator('[data-testid="menu-appearance"]').boundingBox();
      const next = await page.locator('[data-testid="menu-start-on-login"]').boundingBox();
      await page.mouse.move(next.x + 10, next.y + next.height / 2, { steps: 6 });
      await page.waitForTimeout(1500);
      assert.equal(await page.locator('[data-testid="menu-appearance-light"]').count(), 1, 'the submenu closed while the pointer rested on its way');
      assert.deepEqual(await highlighted(page), [['menu-appearance'], []]);
      const light = await page.locator('[data-testid="menu-appearance-light"]').boundingBox();
      await page.mouse.move(light.x + light.width / 2, light.y + light.height / 2, { steps: 4 });
      assert.deepEqual(await highlighted(page), [['menu-appearance'], ['menu-appearance-light']]);
      assert.ok(on.y < next.y);
      // Resting on another entry of the menu, off that way, gives the submenu up.
      await page.hover('[data-testid="menu-logs"]');
      await page.waitForSelector('[data-testid="menu-appearance-system"]', { state: 'detached' });
    });
  }
});

// The highlighted entries of each open menu panel, the main one first: those drawn in the
// highlight's fill.
const highlighted = (page) => page.evaluate(() => [...document.querySelectorAll('[role="menu"]')].map((menu) => {
  const plain = getComputedStyle(menu).backgroundColor;
  return [...menu.querySelectorAll(':scope > .menu-item-wrap > [data-menu-item]')]
    .filter((el) => !['rgba(0, 0, 0, 0)', 'transparent', plain].includes(getComputedStyle(el).backgroundColor))
    .map((el) => el.dataset.testid);
}));

test('one menu entry is highlighted: the pointer\'s, or the keyboard\'s when it is used', async (t) => {
  const { page } = await env.open(t, { platform: 'linux', handlers: { kavro_viewer_installed: () => true } });
  await page.click('[data-testid="app-menu-trigger"]');
  await page.waitForSelector('[data-testid="menu-kavro"]');
  assert.deepEqual(await highlighted(page), [[]], 'opened by the pointer, no entry is highlighted before the pointer is on one');
  await page.hover('[data-testid="menu-reload"]');
  assert.deepEqual(await highlighted(page), [['menu-reload']]);
  await page.hover('[data-testid="menu-appearance"]');
  await page.waitForSelector('[data-testid="menu-appearance-system"]');
  assert.deepEqual(await highlighted(page), [['menu-appearance'], []], 'the submenu opened with an entry that looks chosen');
  await page.hover('[data-testid="menu-appearance-light"]');
  assert.deepEqual(await highlighted(page), [['menu-appearance'], ['menu-appearance-light']]);
  await shot(page, 'menu-one-highlight-1060x640');
  // The keyboard moves the one highlight from where it is.
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await highlighted(page), [['menu-appearance'], ['menu-appearance-dark']]);
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  await page.waitForSelector('[role="menu"]', { state: 'detached' });
  await page.locator('[data-testid="app-menu-trigger"]').focus();
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-testid="menu-kavro"]');
  assert.deepEqual(await highlighted(page), [['menu-kavro']]);
  await page.keyboard.press('ArrowDown');
  assert.deepEqual(await highlighted(page), [['menu-docs']]);
});

test('a tip comes from the pointer or the keyboard, not from focus a closing dialog gives back', async (t) => {
  const { page } = await env.open(t, { platform: 'linux', documents: dialogDocuments, handlers: dialogHandlers });
  await page.click('[data-process-id="p0"]');
  const button = page.locator('[data-testid="edit-schedule"]');
  const noTip = async (how) => {
    await until(() => page.evaluate(() => document.activeElement?.dataset.testid === 'edit-schedule'), LATE_MS, 'the focus back');
    // Past the tips' delay.
    await page.waitForTimeout(700);
    assert.equal(await page.locator('[role="tooltip"]').count(), 0, `a tip after the dialog was closed by ${how}`);
  };
  for (const [how, close] of [['Escape', escape], ['cancel', (p) => p.click('[data-testid="schedule-editor"] button:has-text("cancel")')]]) {
    await button.click();
    await page.waitForSelector('[data-testid="schedule-editor"]');
    // The pointer goes elsewhere while the dialog is open.
    await page.mouse.move(900, 600, { steps: 3 });
    await close(page);
    await page.waitForSelector('[data-testid="schedule-editor"]', { state: 'detached' });
    await noTip(how);
  }
  await shot(page, 'no-tip-after-dialog-1060x640');
  // The keyboard's focus shows the tip.
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Tab');
  await expectText(page, '[role="tooltip"]', 'edit schedule');
});

test('a row\'s menu closes when a dialog takes the window', async (t) => {
  const { page, desk } = await env.open(t, { platform: 'linux', documents: dialogDocuments, handlers: dialogHandlers });
  await page.click('[data-process-id="p0"]', { button: 'right' });
  await page.waitForSelector('[role="menu"][aria-label="process actions"]');
  await secondStart('--restart-prompt')(page, desk);
  await page.waitForSelector('[data-testid="restart-countdown"]');
  await page.waitForSelector('[role="menu"]', { state: 'detached' });
  await shot(page, 'row-menu-gone-under-countdown-1060x640');
});

test('an open menu lies above the tooltip of a path field behind it', async (t) => {
  const long = `/srv/show/${'installation-content/'.repeat(12)}projection-wall-render`;
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    documents: { 'config/config.json': { processes: [{ id: 'a', name: 'wall', exe_path: long }] } },
  });
  await page.click('[data-process-id="a"]');
  await page.waitForSelector('[data-testid="path-overlay"]');
  await page.click('[data-testid="app-menu-trigger"]');
  await page.waitForSelector('[data-testid="menu-logs"]');
  // The pointer rests on the part of the field that the menu leaves free.
  const field = await page.locator('#detail-exe_path').boundingBox();
  await page.mouse.move(field.x + 20, field.y + field.height / 2, { steps: 3 });
  await page.waitForSelector('[role="tooltip"]');
  await settle(page);
  const hits = await page.evaluate(() => {
    const tip = document.querySelector('[role="tooltip"]');
    const menu = document.querySelector('[role="menu"]');
    const a = tip.getBoundingClientRect();
    const b = menu.getBoundingClientRect();
    const box = { left: Math.max(a.left, b.left), right: Math.min(a.right, b.right), top: Math.max(a.top, b.top), bottom: Math.min(a.bottom, b.bottom) };
    if (box.right - box.left < 2 || box.bottom - box.top < 2) return { overlap: false };
    // The tip takes no pointer: for the test only it is made to, so that the hit test tells
    // which of the two is drawn on top.
    tip.style.pointerEvents = 'auto';
    const points = [[0.5, 0.5], [0.2, 0.2], [0.8, 0.8]].map(([fx, fy]) => {
      const hit = document.elementFromPoint(box.left + (box.right - box.left) * fx, box.top + (box.bottom - box.top) * fy);
      return menu.contains(hit) ? 'menu' : tip.contains(hit) ? 'tip' : hit?.className;
    });
    tip.style.pointerEvents = '';
    return { overlap: true, points };
  });
  assert.equal(hits.overlap, true, 'the tip and the menu do not meet: the test shows nothing');
  assert.deepEqual(hits.points, ['menu', 'menu', 'menu']);
  await shot(page, 'menu-over-tooltip-1060x640');
});

// Opened again while the report it left is still being sent, and not yet written in, the
// dialog takes that report back as soon as its send fails.
test('a report failing while its dialog was opened again, untouched, is shown there at once', async (t) => {
  const [release, released] = step();
  let n = 0;
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    handlers: {
      'shell:dialog.open': () => '/shots/a.png',
      stage_issue_screenshot: () => { n += 1; return staged(`s${n}`); },
      discard_issue_screenshots: ({ ids }) => ids.length,
      sweep_issue_attachments: () => 0,
      agent_cli_start: agentRuns(() => [line('status', 'uploading'), { until: released }, line('error', 'upload refused'), exit(1)]),
    },
  });
  const dialog = '[data-testid="report-issue-dialog"]';
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-report-issue"]');
  await page.fill('[data-testid="report-description"]', 'the wall went dark');
  await page.click('button:has-text("add screenshots or video")');
  await page.waitForSelector('[data-testid="report-screenshot"]');
  await page.click(`${dialog} button:has-text("submit")`);
  await expectText(page, '[data-testid="report-status"]', 'uploading');
  await page.keyboard.press('Escape');
  await page.waitForSelector(dialog, { state: 'detached' });
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click('[data-testid="menu-report-issue"]');
  assert.equal(await page.inputValue('[data-testid="report-description"]'), '');
  release();
  await expectText(page, '[data-testid="report-error"]', 'could not send the report\nupload refused');
  assert.equal(await page.inputValue('[data-testid="report-description"]'), 'the wall went dark');
  assert.equal(await page.locator('[data-testid="report-screenshot"]').count(), 1);
  assert.deepEqual(desk.callsOf('discard_issue_screenshots'), []);
});

// ---- every notice is seen ------------------------------------------------------------------

// A failure that comes while the schedule editor takes the window is seen, over the dimmed
// page or the editor's header, clear of every control; the count of what waits says so in
// whole words.
for (const viewport of SIZES) {
  test(`at ${tag(viewport)} a failure raised with the schedule editor open is seen, and the count of what waits is whole`, async (t) => {
    const { page, desk } = await env.open(t, { platform: 'linux', viewport, clock: true, documents: dialogDocuments, handlers: dialogHandlers });
    await page.click('[data-process-id="p0"]');
    await page.click('[data-testid="edit-schedule"]');
    await page.waitForSelector('[data-testid="schedule-editor"]');
    await desk.emit('vellmar://tray-failure', { title: 'could not restart the service', description: 'the service manager refused the restart' });
    await desk.emit('vellmar://tray-failure', { title: 'could not open config.json', description: 'permission denied' });
    await page.clock.runFor(300);
    await settle(page);
    const found = [];
    const shown = await page.locator('[data-testid="toast"]').count();
    if (shown === 0) found.push('no failure in sight');
    for (const h of await firstLineSeen(page, '[data-testid="toast-title"]')) found.push(`the failure's title: ${h}`);
    for (const h of await controlsHidden(page, '[data-testid="schedule-editor"]')) found.push(h);
    // Those that wait are counted, in words drawn whole.
    const waiting = 2 - shown;
    if (waiting > 0) {
      // Failures that wait are said to.
      await expectText(page, '[data-testid="toasts-waiting"]', waiting === 1 ? 'a failure waits' : `${waiting} failures wait`);
      const cut = await page.locator('[data-testid="toasts-waiting"]').evaluate((el) => [...el.querySelectorAll('span')]
        .filter((s) => s.scrollWidth > s.clientWidth + 1 || s.getBoundingClientRect().right > innerWidth).length);
      if (cut) found.push('the count is cut');
    }
    await shot(page, `failure-over-schedule-editor-${tag(viewport)}`);
    // The first goes its time after it was shown; the second then comes into sight.
    await page.mouse.move(0, viewport.height - 1);
    await page.clock.runFor(4500);
    await settle(page);
    await expectToast(page, { title: 'could not open config.json' });
    assert.deepEqual(found, []);
  });
}

// Three notices of things done wait, or stand in the corner, when the schedule editor opens; a
// failure that comes then is seen at once, clear of the editor's controls, whatever came before
// it; what it passed waits, counted, and is seen when the editor closes.
for (const viewport of SIZES) {
  test(`at ${tag(viewport)} a failure after three notices of things added is seen at once over the schedule editor`, async (t) => {
    const added = ['/tmp/one.py', '/tmp/two.py', '/tmp/three.py'];
    const { page, desk } = await env.open(t, {
      platform: 'linux', viewport, clock: true, documents: dialogDocuments,
      handlers: { ...dialogHandlers, ...fakeFiles({ ...files, ...Object.fromEntries(added.map((p) => [p, 'file'])) }) },
    });
    await page.waitForSelector('[data-process-id="p0"]');
    await desk.emit('shell:drag-drop', { type: 'drop', paths: added, position: { x: 1, y: 1 } });
    for (const name of ['one', 'two', 'three']) {
      await until(async () => (await page.inputValue('#drop-name').catch(() => '')) === name, LATE_MS, `the card of ${name}`);
      await page.fill('#drop-program', '/usr/bin/python3');
      await page.click('[data-testid="drop-confirm"] button:has-text("add process")');
      await expectToast(page, { kind: 'success', title: `${name} was added` }, { waiting: true });
    }
    await page.waitForSelector('[data-testid="drop-confirm"]', { state: 'detached' });
    await page.click('[data-process-id="p0"]');
    // Opened from the keyboard: where the notices stand is not what this looks at.
    await page.focus('[data-testid="edit-schedule"]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('[data-testid="schedule-editor"]');
    await page.mouse.move(1, viewport.height - 1);
    await desk.emit('vellmar://tray-failure', { title: 'could not send the report', description: 'the issue tracker is down' });
    await page.clock.runFor(300);
    await settle(page);
    const found = [];
    if (!(await toasts(page)).some((n) => n.kind === 'error' && n.title === 'could not send the report')) {
      found.push(`the failure is not in sight: ${JSON.stringify(await toasts(page))}, ${await page.locator('[data-testid="toasts-waiting"]').innerText().catch(() => 'none counted')}`);
    } else {
      for (const h of await firstLineSeen(page, '[data-testid="toast"][data-kind="error"] [data-testid="toast-title"]')) found.push(`the failure's title: ${h}`);
    }
    for (const h of await controlsHidden(page, '[data-testid="schedule-editor"]')) found.push(h);
    const inSight = (await toasts(page)).length;
    if (inSight < 4) await expectText(page, '[data-testid="toasts-waiting"]', `${4 - inSight} ${4 - inSight === 1 ? 'notice' : 'notices'} waiting`);
    await shot(page, `failure-after-added-schedule-editor-${tag(viewport)}`);
    assert.deepEqual(found, []);
    // The editor closed, those that waited are seen in turn (its cancel: an Escape goes to the
    // notice standing over it first).
    await page.click('[data-testid="schedule-editor"] button:has-text("cancel")');
    await page.waitForSelector('[data-testid="schedule-editor"]', { state: 'detached' });
    const seen = new Set();
    for (let round = 0; round < 4 && seen.size < 4; round += 1) {
      await settle(page);
      for (const n of await toasts(page)) seen.add(n.title);
      await page.clock.runFor(4100);
    }
    assert.deepEqual([...seen].sort(), ['could not send the report', 'one was added', 'three was added', 'two was added']);
  });
}

// A long failure, over the schedule editor's header and in the notices' own place with no dialog
// open, shows whole lines of its description, says there is more, and its mark brings the rest.
for (const viewport of SIZES) {
  test(`at ${tag(viewport)} a long failure's notice shows whole lines, over a dialog and without one, and its mark brings the rest`, async (t) => {
    const { page, desk } = await env.open(t, { platform: 'linux', viewport, clock: true, documents: dialogDocuments, handlers: dialogHandlers });
    await page.click('[data-process-id="p0"]');
    const found = [];
    for (const where of ['schedule-editor', 'no dialog']) {
      if (where === 'schedule-editor') {
        await page.click('[data-testid="edit-schedule"]');
        await page.waitForSelector('[data-testid="schedule-editor"]');
      }
      await desk.emit('vellmar://tray-failure', { title: 'could not send the report', description: longFailure('could not read') });
      await page.clock.runFor(300);
      await settle(page);
      await page.waitForSelector('[data-testid="toast"][data-kind="error"]');
      const lines = await linesIn(page, '[data-testid="toast"] [data-testid="toast-description"]');
      await shot(page, `failure-notice-whole-lines-${where.replace(' ', '-')}-${tag(viewport)}`);
      if (lines.cut) found.push(`${where}: ${lines.cut}`);
      if (lines.whole < 1) found.push(`${where}: no line of the description in sight`);
      if (!lines.overflows || !lines.more) found.push(`${where}: it does not say there is more`);
      const unread = await readAll(page, '[data-testid="toast"] [data-testid="toast-description"]');
      if (unread) found.push(`${where}: ${unread} lines never in sight whole or cut on the way`);
      await page.click('[data-testid="toast-close"]');
      if (where === 'schedule-editor') await page.click('[data-testid="schedule-editor"] button:has-text("cancel")');
      await page.waitForFunction(() => !document.querySelector('[data-testid="toast"], [role="dialog"]'));
    }
    assert.deepEqual(found, []);
  });
}

test('five notices at once: three in sight, the rest counted, each seen in turn, none dropped unseen', async (t) => {
  const { page, desk } = await env.open(t, { platform: 'linux', viewport: { width: 1060, height: 640 }, clock: true, documents: dialogDocuments, handlers: dialogHandlers });
  await page.waitForSelector('[data-process-id="p0"]');
  for (let i = 1; i <= 5; i += 1) await desk.emit('vellmar://tray-failure', { title: `failure ${i}`, description: 'refused' });
  await page.clock.runFor(100);
  await expectText(page, '[data-testid="toasts-waiting"]', '2 failures wait');
  await shot(page, 'five-notices');
  const seen = new Set();
  for (let round = 0; round < 4 && seen.size < 5; round += 1) {
    for (const toast of await toasts(page)) seen.add(toast.title);
    await page.clock.runFor(4100);
    await settle(page);
  }
  assert.deepEqual([...seen].sort(), ['failure 1', 'failure 2', 'failure 3', 'failure 4', 'failure 5']);
});

test('a notice held under the pointer stays where it is while others go and come', async (t) => {
  const { page, desk } = await env.open(t, { platform: 'linux', viewport: { width: 1060, height: 640 }, clock: true, documents: dialogDocuments, handlers: dialogHandlers });
  await page.waitForSelector('[data-process-id="p0"]');
  for (let i = 1; i <= 3; i += 1) await desk.emit('vellmar://tray-failure', { title: `failure ${i}`, description: 'refused' });
  await page.clock.runFor(100);
  const held = page.locator('[data-testid="toast"]', { hasText: 'failure 2' });
  const before = await held.boundingBox();
  await page.mouse.move(before.x + before.width / 2, before.y + before.height / 2, { steps: 3 });
  await desk.emit('vellmar://tray-failure', { title: 'failure 4', description: 'refused' });
  await page.clock.runFor(6000);
  await settle(page);
  assert.deepEqual(await held.boundingBox(), before, 'the notice under the pointer moved');
  // The one that came waits, said, until the pointer leaves.
  await expectText(page, '[data-testid="toasts-waiting"]', 'a failure waits');
  await page.mouse.move(0, 0, { steps: 3 });
  await page.clock.runFor(4100);
  await expectToast(page, { title: 'failure 4' });
});

test('Escape on a focused notice while the ☰ menu is open closes the notice and gives the keyboard back to the menu', async (t) => {
  const { page, desk } = await env.open(t, { platform: 'linux', viewport: { width: 1060, height: 640 }, documents: dialogDocuments, handlers: dialogHandlers });
  await page.waitForSelector('[data-process-id="p0"]');
  await desk.emit('vellmar://tray-failure', { title: 'could not restart the service', description: 'refused' });
  await page.waitForSelector('[data-testid="toast"]');
  await page.focus('[data-testid="app-menu-trigger"]');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[role="menu"]');
  await until(() => page.evaluate(() => Boolean(document.activeElement?.closest('[role="menu"]'))), LATE_MS, 'the focus in the menu');
  // The keyboard's way to the notices (they are outside the menu).
  await page.focus('[data-testid="toast-close"]');
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-testid="toast"]', { state: 'detached' });
  assert.equal(await page.locator('[role="menu"]').count(), 1, 'the menu closed');
  assert.equal(await page.evaluate(() => Boolean(document.activeElement?.closest('[role="menu"]'))), true, 'the focus is not in the menu');
  // The menu hears the keyboard: a second entry is reached and Escape closes it.
  const first = await page.evaluate(() => document.activeElement?.textContent);
  await page.keyboard.press('ArrowDown');
  assert.notEqual(await page.evaluate(() => document.activeElement?.textContent), first);
  await page.keyboard.press('Escape');
  await page.waitForSelector('[role="menu"]', { state: 'detached' });
});

// ---- what a dialog brings into its body is read from its first line, cutting nothing above ----

// The body's top edge never cuts the countdown's big count in half as a refused or unanswered
// cancel brings its failure in: the count is shown whole (or scrolled past), the failure whole.
test('at 780x540 a cancel the service refused or never answered brings its failure into the countdown without cutting the count', async (t) => {
  for (const [how, words] of [['refused', 'the vellmar service could not call the restart off'],
    ['unanswered', 'the vellmar service did not answer within 20s — it may not be running']]) {
    await t.test(how, async (t) => {
      const { page } = await env.open(t, {
        platform: 'linux', viewport: { width: 780, height: 540 },
        handlers: {
          launch_args: () => ['/app', '--restart-prompt'],
          agent_cli_start: agentRuns((mode) => (mode === 'dismiss-reboot' ? [line('error', words), exit(1)] : [line('done'), exit(0)])),
        },
      });
      const countdown = '[data-testid="restart-countdown"]';
      await page.waitForSelector(countdown);
      await page.click(`${countdown} button:has-text("cancel")`);
      await expectText(page, '[data-testid="restart-error"]', `could not cancel the restart\n${words}`);
      await settle(page);
      await page.evaluate(() => new Promise((r) => { requestAnimationFrame(() => requestAnimationFrame(r)); }));
      const cut = await page.evaluate(() => {
        const b = document.querySelector('[data-testid="restart-countdown"] .dialog-body').getBoundingClientRect();
        const r = document.querySelector('[data-testid="restart-remaining"]').getBoundingClientRect();
        const edge = [b.top, b.bottom].find((y) => r.top < y - 0.5 && r.bottom > y + 0.5);
        return edge === undefined ? null : `the count spans ${Math.round(r.top)}..${Math.round(r.bottom)}, cut by the body's edge at ${Math.round(edge)}`;
      });
      await shot(page, `countdown-cancel-${how}-780x540`);
      assert.equal(cut, null);
      assert.deepEqual(await wholeInSight(page, '[data-testid="restart-error"]'), []);
    });
  }
});

// Escape on an add card with its program chosen puts it behind the next file, whose card comes
// with an alert of its own (no program found): the words that say where the first went stand
// in sight above it.
test('at 780x540 Escape on a filled add card whose next card brings an alert keeps the words saying where it went in sight', async (t) => {
  const files = { '/srv/show/run.py': 'file', '/srv/show/other.py': 'file' };
  const { page, desk } = await env.open(t, { platform: 'linux', viewport: { width: 780, height: 540 }, handlers: fakeFiles(files) });
  const card = '[data-testid="drop-confirm"]';
  await desk.emit('shell:drag-drop', { type: 'drop', paths: Object.keys(files), position: { x: 1, y: 1 } });
  await page.waitForSelector(card);
  await page.fill('#drop-name', 'show runner');
  await page.fill('#drop-program', '/usr/bin/python3');
  await until(async () => (await page.locator(`${card} [role="alert"]`).count()) === 0, LATE_MS, 'the card filled, nothing blocking it');
  await page.keyboard.press('Escape');
  await until(async () => (await page.inputValue('#drop-name')) === 'other', LATE_MS, 'the next card shown');
  await expectText(page, `${card} [data-testid="drop-kept"]`, 'kept — show runner opens with your changes again after the other file waiting');
  await page.waitForSelector(`${card} [role="alert"]`);
  await settle(page);
  await page.evaluate(() => new Promise((r) => { requestAnimationFrame(() => requestAnimationFrame(r)); }));
  await shot(page, 'escape-kept-filled-card-next-alerting-780x540');
  assert.deepEqual(await wholeInSight(page, `${card} [data-testid="drop-kept"]`), []);
});
