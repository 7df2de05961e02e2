// Every dialog of the page, opened as a person (or a start of the program) opens it, over a
// site with one process "a" (the documents a test gives), for the tests that hold for each.

export const menu = async (page, item) => {
  await page.click('[data-testid="app-menu-trigger"]');
  await page.click(`[data-testid="${item}"]`);
};
export const secondStart = (desk, flag) => desk.emit('vellmar://second-instance', { argv: ['/app', flag], cwd: '/' });
export const dropFiles = { '/tmp/show.py': 'file', '/tmp': 'dir' };
export const drop = (desk, type) => desk.emit('shell:drag-drop', { type, paths: ['/tmp/show.py'], position: { x: 1, y: 1 } });

// A join asks for a pairing only on a machine in no site: the leave is offered only on one in a site.
export const siteOf = (dialog) => (dialog.unpaired ? { enabled: false } : { enabled: true, site_id: 'site-1' });

// Each dialog, opened as a person (or a start of the program) opens it; `pair`: the dialog that
// holds the window once the program is started again with --pair (the join replaces one that
// can be closed; the add queue waits behind it).
export const DIALOGS = [
  { name: 'issue report', testId: 'report-issue-dialog', open: (page) => menu(page, 'menu-report-issue'), pair: 'join-site-dialog' },
  { name: 'join, waiting for its phrase', testId: 'join-site-dialog', open: (page, desk) => secondStart(desk, '--pair'), pair: 'join-site-dialog',
    unpaired: true },
  { name: 'leave', testId: 'leave-site-dialog', open: (page) => menu(page, 'menu-leave-site'), pair: 'join-site-dialog' },
  { name: 'restart countdown', testId: 'restart-countdown', open: (page, desk) => secondStart(desk, '--restart-prompt'), pair: 'restart-countdown' },
  { name: 'confirmation', testId: 'confirm-dialog',
    open: async (page) => {
      await page.click('[data-process-id="a"]', { button: 'right' });
      await page.click('[role="menuitem"]:has-text("delete")');
    },
    pair: 'join-site-dialog' },
  { name: 'add process', testId: 'drop-confirm', open: (page, desk) => drop(desk, 'drop'), pair: 'join-site-dialog' },
  { name: 'schedule editor', testId: 'schedule-editor',
    open: async (page) => {
      await page.click('[data-process-id="a"]');
      await page.click('[data-testid="edit-schedule"]');
    },
    pair: 'join-site-dialog' },
];
