// A press beside a dialog never costs what the person wrote there, and a drag of the divider or
// from a dialog's backdrop selects no text.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { agentRuns, artifactsDir, exit, line, step } from './harness.js';
import { browserSuite, fakeFiles, settled, test, until, visible } from './util.js';
import { DIALOGS, dropFiles, menu, siteOf } from './dialogs.js';

const env = browserSuite();

const shot = async (page, name) => {
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, `front-${name}.png`) });
};
const processes = { 'config/config.json': { processes: [{ id: 'a', name: 'render', exe_path: '/usr/bin/render', cwd: '/srv' }] } };
// A primary press beside the dialog, over the process row behind it.
const pressBeside = async (page) => {
  const row = await page.locator('[data-process-id="a"]').boundingBox();
  await page.mouse.click(row.x + 20, row.y + row.height / 2);
};
const files = { '/tmp/show.py': 'file', '/tmp/loop.py': 'file', '/tmp/show.exe': 'file', '/tmp/loop.exe': 'file', '/tmp': 'dir' };
const dropped = (desk, paths) => desk.emit('shell:drag-drop', { type: 'drop', paths, position: { x: 1, y: 1 } });
// The kept drafts let go (kept as null) since the call numbered `from`: each is something written lost.
const draftsLet = (desk, from) => desk.calls.slice(from).filter((c) => c.cmd === 'keep_draft' && c.args?.draft == null)
  .map((c) => `the ${c.args?.name} draft let go`);

// Each dialog that can hold what a person wrote: how it is opened, how something is written in
// it, and what must still be there after a press beside it.
const WRITTEN = [
  {
    name: 'issue report', testId: 'report-issue-dialog',
    open: (page) => menu(page, 'menu-report-issue'),
    write: async (page) => {
      await page.fill('[data-testid="report-description"]', 'the wall went dark');
      await page.click('button:has-text("add screenshots or video")');
      await page.waitForSelector('[data-testid="report-screenshot"]');
    },
    kept: async (page, desk) => {
      assert.equal(await page.inputValue('[data-testid="report-description"]'), 'the wall went dark');
      assert.equal(await page.locator('[data-testid="report-screenshot"]').count(), 1);
      assert.deepEqual(desk.callsOf('discard_issue_screenshots'), []);
    },
    cancel: '[data-testid="report-issue-dialog"] button:has-text("cancel")',
  },
  {
    name: 'schedule editor', testId: 'schedule-editor',
    open: async (page) => {
      await page.click('[data-process-id="a"]');
      await page.click('[data-testid="edit-schedule"]');
    },
    write: (page) => page.fill('[aria-label="block 1 name"]', 'opening hours'),
    kept: async (page) => assert.equal(await page.inputValue('[aria-label="block 1 name"]'), 'opening hours'),
    cancel: '[data-testid="schedule-editor"] button:has-text("cancel")',
  },
  {
    name: 'add process, its name edited', testId: 'drop-confirm',
    open: (page, desk) => dropped(desk, ['/tmp/show.py']),
    write: (page) => page.fill('#drop-name', 'show control'),
    kept: async (page) => assert.equal(await page.inputValue('#drop-name'), 'show control'),
    cancel: '[data-testid="drop-confirm"] button:has-text("skip")',
  },
  {
    name: 'add process, a file waiting', testId: 'drop-confirm',
    open: (page, desk) => dropped(desk, ['/tmp/show.py', '/tmp/loop.py']),
    write: async () => {},
    kept: async (page) => assert.equal(await page.inputValue('#drop-name'), 'show'),
    cancel: '[data-testid="drop-confirm"] button:has-text("skip")',
  },
  {
    name: 'join, its pairing under way', testId: 'join-site-dialog', unpaired: true,
    open: (page) => menu(page, 'menu-join-site'),
    write: (page) => page.waitForSelector('[data-testid="join-phrase"]:has-text("amber river")'),
    kept: async (page, desk) => assert.deepEqual(desk.callsOf('agent_cli_cancel'), []),
    cancel: '[data-testid="join-site-dialog"] button:has-text("cancel")',
  },
];

// Where each control of the dialog stands, by its name.
// Measured once the dialog stands still: its opening scales it for a moment.
const controlsOf = (page, testId) => page.locator(`[data-testid="${testId}"]`).evaluate(async (d) => {
  const ending = d.getAnimations({ subtree: true }).filter((a) => a.effect?.getTiming().iterations !== Infinity);
  await Promise.all(ending.map((a) => a.finished.catch(() => {})));
  return [...d.querySelectorAll('button, input, select, textarea')]
  .map((el) => {
    const r = el.getBoundingClientRect();
    return { name: el.getAttribute('aria-label') || el.textContent.trim().slice(0, 30) || el.id || el.tagName, at: [r.left, r.top, r.right, r.bottom] };
  });
});
// What of the dialog the window shows: each line of its words (at its middle) and each control
// (at its centre and a pixel inside each corner), named with where it is.
const inSightOf = (page, testId) => page.locator(`[data-testid="${testId}"]`).evaluate((d) => {
  const seen = [];
  const look = (name, el, x, y) => {
    const hit = document.elementFromPoint(x, y);
    if (hit && (el.contains(hit) || hit.contains(el))) seen.push(`${name} at (${Math.round(x)}, ${Math.round(y)})`);
  };
  const walker = document.createTreeWalker(d, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!node.textContent.trim() || el.closest('[data-testid="dialog-kept"]')) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    for (const line of range.getClientRects()) {
      if (line.width > 0) look(`"${node.textContent.trim().slice(0, 30)}"`, el, line.left + line.width / 2, line.top + line.height / 2);
    }
  }
  for (const el of d.querySelectorAll('button, input, select, textarea')) {
    const r = el.getBoundingClientRect();
    const name = el.getAttribute('aria-label') || el.textContent.trim().slice(0, 30) || el.id || el.tagName;
    for (const [x, y] of [[r.left + r.width / 2, r.top + r.height / 2], [r.left + 1, r.top + 1], [r.right - 1, r.top + 1], [r.left + 1, r.bottom - 1], [r.right - 1, r.bottom - 1]]) look(name, el, x, y);
  }
  return seen;
});
// The controls that stand elsewhere now (by more than the rounding of a fraction of a pixel).
const moved = (before, after) => (before.length !== after.length ? [`${before.length} controls, now ${after.length}`]
  : before.flatMap((b, i) => (b.name !== after[i].name || b.at.some((v, k) => Math.abs(v - after[i].at[k]) > 1)
    ? [`${b.name} at ${b.at.map(Math.round)}, now ${after[i].name} at ${after[i].at.map(Math.round)}`] : [])));

// The words it gains stand where they move no control: every control of the dialog stands where
// it stood before the press, in a dialog that has room to grow and in one that takes the
// window's whole height.
const PRESS_SIZES = [{ width: 1280, height: 800 }, { width: 780, height: 540 }];
test('a primary press beside a dialog holding what was written leaves it open, says so, moves none of its controls, and reaches nothing behind', async (t) => {
  for (const dialog of WRITTEN) for (const viewport of PRESS_SIZES) {
    await t.test(`${dialog.name} at ${viewport.width}x${viewport.height}`, async (t) => {
      let n = 0;
      const [, never] = step();
      const { page, desk } = await env.open(t, {
        platform: 'linux',
        viewport,
        documents: dialog.unpaired ? { 'config/config.json': { ...processes['config/config.json'], firebase: { enabled: false } } } : processes,
        handlers: {
          agent_cli_start: agentRuns(() => [line('phrase', { pairPhrase: 'amber river', pairingUrl: 'https://app.vellmar.io/add' }), { until: never }]),
          ...fakeFiles(files),
          'shell:dialog.open': () => '/shots/a.png',
          stage_issue_screenshot: () => { n += 1; return { id: `${String(n).repeat(32)}.png`, size: 1000, kind: 'png', preview: 'data:image/png;base64,iVBORw0KGgo=' }; },
          discard_issue_screenshots: ({ ids }) => ids.length,
          sweep_issue_attachments: () => 0,
        },
      });
      await page.waitForSelector('[data-process-id="a"]');
      await dialog.open(page, desk);
      await page.waitForSelector(`[data-testid="${dialog.testId}"]`);
      await dialog.write(page, desk);
      const selected = await page.locator('[data-process-id="a"]').getAttribute('aria-current');
      await settled(page, desk);
      const calls = desk.calls.length;
      const before = await controlsOf(page, dialog.testId);
      const seenBefore = await inSightOf(page, dialog.testId);
      await pressBeside(page);
      await settled(page, desk);
      assert.equal(await visible(page, `[data-testid="${dialog.testId}"]`), true);
      await dialog.kept(page, desk);
      assert.deepEqual(draftsLet(desk, calls), []);
      assert.match(await page.locator('[data-testid="dialog-kept"]').innerText(), /^a click beside this dialog keeps/);
      assert.deepEqual(moved(before, await controlsOf(page, dialog.testId)), [], 'a control moved as the note came');
      // It covers nothing of the dialog: all that was in sight is in sight still.
      const seenAfter = new Set(await inSightOf(page, dialog.testId));
      assert.deepEqual(seenBefore.filter((x) => !seenAfter.has(x)), [], 'the note hides what was in sight');
      // The note is in sight, whole, inside the window under its header.
      assert.equal(await page.locator('[data-testid="dialog-kept"]').evaluate((el) => {
        const r = el.getBoundingClientRect();
        const header = document.querySelector('[data-titlebar]').getBoundingClientRect().bottom;
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return r.height > 0 && r.top >= header && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth
          && el.scrollHeight <= el.clientHeight + 1 && Boolean(hit && el.contains(hit));
      }), true, 'the note is not whole in sight');
      // The row behind was neither selected nor given its menu.
      assert.equal(await page.locator('[data-process-id="a"]').getAttribute('aria-current'), selected);
      assert.equal(await page.locator('[role="menu"]').count(), 0);
      await shot(page, `press-beside-kept-${dialog.testId}-${dialog.name.replace(/[^a-z]+/g, '-')}-${viewport.width}x${viewport.height}`);
      // Its own way out is what it was.
      await page.click(dialog.cancel);
      if (dialog.name !== 'add process, a file waiting') await page.waitForSelector(`[data-testid="${dialog.testId}"]`, { state: 'detached' });
    });
  }
});

test('a primary press beside a dialog that holds nothing written closes it, and only it', async (t) => {
  const { page, desk } = await env.open(t, { platform: 'linux', documents: processes, handlers: { sweep_issue_attachments: () => 0 } });
  await page.waitForSelector('[data-process-id="a"]');
  await menu(page, 'menu-report-issue');
  await page.waitForSelector('[data-testid="report-issue-dialog"]');
  await pressBeside(page);
  await page.waitForSelector('[data-testid="report-issue-dialog"]', { state: 'detached' });
  await settled(page, desk);
  // The press ended on the backdrop: its release and click did not select the row behind.
  assert.equal(await page.locator('[data-process-id="a"]').getAttribute('aria-current'), null);
  assert.equal(await page.locator('[data-testid="detail-header"]').count(), 0);
});

// Only a primary press beside a dialog dismisses it; a secondary or a middle one does nothing,
// and no press beside a dialog reaches what lies behind it (the row's menu, "delete" one press
// away).
for (const [press, button] of [['secondary', 'right'], ['middle', 'middle']]) {
  test(`a ${press} press beside any dialog leaves it open and opens nothing behind it`, async (t) => {
    for (const dialog of DIALOGS) {
      await t.test(dialog.name, async (t) => {
        const { page, desk } = await env.open(t, {
          platform: 'linux',
          documents: { 'config/config.json': { firebase: siteOf(dialog), processes: [{ id: 'a', name: 'render' }] } },
          handlers: { agent_cli_start: agentRuns(() => []), ...fakeFiles(dropFiles), 'shell:window.is_maximized': () => false },
        });
        await page.waitForSelector('[data-process-id="a"]');
        await dialog.open(page, desk);
        await page.waitForSelector(`[data-testid="${dialog.testId}"]`);
        await settled(page, desk);
        const calls = desk.calls.length;
        // Over the row, beside the dialog.
        const row = await page.locator('[data-process-id="a"]').boundingBox();
        await page.mouse.click(row.x + 20, row.y + row.height / 2, { button });
        await settled(page, desk);
        assert.equal(await visible(page, `[data-testid="${dialog.testId}"]`), true);
        assert.equal(await page.locator('[role="dialog"]').count(), 1);
        assert.equal(await page.locator('[role="menu"]').count(), 0);
        // Nothing was asked of the desktop: no pairing given up, no file skipped, no draft let
        // go. (The dialog's draft may still be on its way to being kept, as it opened: that is
        // no answer to the press.)
        assert.deepEqual(desk.calls.slice(calls).map((c) => c.cmd).filter((c) => !['log_event', 'keep_draft'].includes(c)), []);
        assert.deepEqual(draftsLet(desk, calls), []);
        await shot(page, `${press}-press-beside-${dialog.testId}`);
      });
    }
  });
}

test('the next file waiting to be added takes the focus when the one before is added', async (t) => {
  const { page, desk } = await env.open(t, { platform: 'linux', documents: processes, handlers: fakeFiles(files) });
  await dropped(desk, ['/tmp/show.exe', '/tmp/loop.exe']);
  await page.waitForSelector('#drop-name');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'drop-name');
  await page.keyboard.press('Enter');
  await until(async () => (await page.inputValue('#drop-name')) === 'loop', undefined, 'the next card');
  await until(async () => (await page.evaluate(() => document.activeElement?.id)) === 'drop-name', undefined, 'the focus on its name');
  await page.keyboard.type(' two');
  assert.equal(await page.inputValue('#drop-name'), 'loop two');
});

// ---- no text selected by a drag --------------------------------------------------------------

test('dragging the divider, or from a dialog backdrop, selects no text', async (t) => {
  const { page } = await env.open(t, { platform: 'linux', documents: processes, handlers: { sweep_issue_attachments: () => 0 } });
  await page.click('[data-process-id="a"]');
  await page.waitForSelector('[data-testid="detail-header"]');
  const selection = () => page.evaluate(() => window.getSelection().toString());
  const dragAcross = async (x, y, dx, dy) => {
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (let i = 1; i <= 20; i += 1) await page.mouse.move(x + (dx * i) / 20, y + (dy * i) / 20);
  };
  const divider = await page.locator('[data-testid="sidebar-divider"]').boundingBox();
  await dragAcross(divider.x, divider.y + divider.height / 3, 400, 200);
  assert.equal(await selection(), '');
  await shot(page, 'divider-drag-no-selection');
  await page.mouse.up();
  assert.equal(await selection(), '');
  // The divider still resizes, and took the focus for its keys.
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.testid), 'sidebar-divider');
  assert.equal(Number(await page.locator('[data-testid="sidebar-divider"]').getAttribute('aria-valuenow')), 400);

  // A press on a backdrop dragged over the detail pane; the dialog goes only if the press ends there.
  await menu(page, 'menu-report-issue');
  await page.waitForSelector('[data-testid="report-issue-dialog"]');
  // Down the strip of backdrop right of the dialog, over the detail pane's fields.
  const pane = await page.locator('.detail-pane').boundingBox();
  await dragAcross(pane.x + pane.width - 30, pane.y + 10, 0, pane.height - 20);
  assert.equal(await selection(), '');
  await page.mouse.up();
  await page.waitForSelector('[data-testid="report-issue-dialog"]', { state: 'detached' });
  assert.equal(await selection(), '');
});

// The note a press beside the join brings is said for that pairing: one that failed and is tried
// again comes with no note until a press beside the dialog asks for it again.
test('after try again the join says nothing of a press beside it until there is one', async (t) => {
  const [fail, failing] = step();
  let n = 0;
  const { page, desk } = await env.open(t, {
    platform: 'linux',
    documents: { 'config/config.json': { ...processes['config/config.json'], firebase: { enabled: false } } },
    handlers: {
      agent_cli_start: agentRuns(() => {
        n += 1;
        const phrase = line('phrase', { pairPhrase: `amber river ${n}`, pairingUrl: 'https://app.vellmar.io/add' });
        return n === 1 ? [phrase, { until: failing }, line('error', 'the pairing phrase expired'), exit(1)] : [phrase, { until: new Promise(() => {}) }];
      }),
    },
  });
  await page.waitForSelector('[data-process-id="a"]');
  await menu(page, 'menu-join-site');
  await page.waitForSelector('[data-testid="join-phrase"]:has-text("amber river 1")');
  await pressBeside(page);
  await page.waitForSelector('[data-testid="dialog-kept"]');
  fail();
  await page.waitForSelector('[data-testid="join-error"]');
  await page.click('[data-testid="join-site-dialog"] button:has-text("try again")');
  await page.waitForSelector('[data-testid="join-phrase"]:has-text("amber river 2")');
  await settled(page, desk);
  assert.equal(await page.locator('[data-testid="dialog-kept"]').count(), 0, 'the note came again with no press beside the dialog');
  await pressBeside(page);
  await page.waitForSelector('[data-testid="dialog-kept"]');
  await shot(page, 'join-try-again-press-beside');
});
