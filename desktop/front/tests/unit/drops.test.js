import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as d from '../../src/lib/drops.js';
import { PLATFORM_TEXTS } from '../../src/lib/platform.js';

// A file system from a list of paths; folders end with "/" (Windows paths use "\").
function fakeFs(items, { failList = [] } = {}) {
  const norm = (p) => p.replace(/[/\\]+$/, '');
  const folders = new Set(items.filter((i) => /[/\\]$/.test(i)).map(norm));
  const all = new Set(items.map(norm));
  return {
    exists: async (p) => all.has(norm(p)),
    isFolder: async (p) => folders.has(norm(p)),
    listFolder: async (p) => {
      if (failList.includes(norm(p))) throw new Error('permission denied');
      const prefix = norm(p);
      if (!folders.has(prefix)) throw new Error('not a folder');
      return [...all].filter((i) => i.length > prefix.length + 1 && i.startsWith(prefix) && /^[/\\][^/\\]+$/.test(i.slice(prefix.length)))
        .map((i) => i.slice(prefix.length + 1));
    },
    localDataDir: async () => 'C:\\Users\\a\\AppData\\Local\\',
  };
}

test('path rules', () => {
  const cases = [
    ['/Applications/Render.app/', 'Render.app', '/Applications', '.app', 'Render'],
    ['C:\\a.toe', 'a.toe', 'C:\\', '.toe', 'a'],
    ['.profile', '.profile', '', '', '.profile'],
    ['/x/archive.TAR.GZ', 'archive.TAR.GZ', '/x', '.gz', 'archive.TAR'],
    ['/', '', '', '', ''],
  ];
  for (const [p, base, parent, ext, stem] of cases) {
    assert.deepEqual([d.baseName(p), d.parentOf(p), d.extensionOf(p), d.stemOf(p)], [base, parent, ext, stem], p);
  }
  assert.deepEqual(['b10', 'B9', 'a', 'b9x'].sort(d.naturalCompare), ['a', 'B9', 'b9x', 'b10']);
  assert.equal(d.pathIdentity('C:/Games/Racer/'), d.pathIdentity('c:\\games\\racer'));
});

test('on macOS: apps, scripts, plain folders and projects', async () => {
  const fs = fakeFs(['/Applications/', '/Applications/Render.app/', '/tmp/', '/tmp/run.sh', '/tmp/.profile', '/tmp/plain/', '/tmp/show.toe']);
  const { cards, refusals } = await d.analyseDrop(fs, 'macos',
    ['/Applications/Render.app', '/tmp/run.sh', '/tmp/.profile', '/tmp/plain', '/tmp/show.toe', '/tmp/gone.py'], PLATFORM_TEXTS.macos);
  assert.deepEqual(cards.map((c) => [c.kind, c.entry.name, c.entry.exe_path, c.entry.file_path, c.entry.cwd, c.needsInput]), [
    ['executable', 'render', '/Applications/Render.app', '', '/Applications', []],
    ['touchdesigner', 'show', '', '/tmp/show.toe', '/tmp', ['exe_path']],
  ]);
  assert.equal(cards[0].entry.launch_mode, 'off');
  assert.deepEqual(refusals.map((r) => r.reason), [
    'vellmar does not know how to launch a .sh file',
    'vellmar does not know how to launch a file with no extension',
    'this folder is not an app — drop the .app itself',
    'this path no longer exists',
  ]);
  assert.equal(d.blockedReason(cards[1], [], PLATFORM_TEXTS.macos),
    'touchdesigner was not found on this machine — point this at TouchDesigner.app');
});

test('on Windows: unity builds, installed programs and warnings', async () => {
  const fs = fakeFs([
    'C:\\G\\', 'C:\\G\\Racer\\', 'C:\\G\\Racer\\Racer.exe', 'C:\\G\\Racer\\Racer_Data\\',
    'C:\\G\\beta\\', 'C:\\G\\beta\\Alpha.exe', 'C:\\G\\beta\\Alpha_Data\\', 'C:\\G\\beta\\Beta.exe', 'C:\\G\\beta\\Beta_Data\\',
    'C:\\G\\Half\\', 'C:\\G\\Half\\Game_Data\\',
    'C:\\Program Files\\', 'C:\\Program Files\\Derivative\\',
    'C:\\Program Files\\Derivative\\TouchDesigner.2023.9000\\', 'C:\\Program Files\\Derivative\\TouchDesigner.2023.9000\\bin\\',
    'C:\\Program Files\\Derivative\\TouchDesigner.2023.9000\\bin\\TouchDesigner.exe',
    'C:\\Program Files\\Derivative\\TouchDesigner.2023.11000\\', 'C:\\Program Files\\Derivative\\TouchDesigner.2023.11000\\bin\\',
    'C:\\Program Files\\Derivative\\TouchDesigner.2023.11000\\bin\\TouchDesigner.exe',
    'C:\\Users\\a\\AppData\\Local\\Programs\\Python\\', 'C:\\Users\\a\\AppData\\Local\\Programs\\Python\\Python39\\',
    'C:\\Users\\a\\AppData\\Local\\Programs\\Python\\Python312\\', 'C:\\Users\\a\\AppData\\Local\\Programs\\Python\\Python312\\python.exe',
    'C:\\Users\\a\\AppData\\Local\\Programs\\Python\\Python39\\python.exe',
    'C:\\My Scripts\\', 'C:\\My Scripts\\go.ps1', 'C:\\s\\', 'C:\\s\\a.py', 'C:\\s\\b.toe', 'C:\\s\\c.bat',
  ]);
  const { cards, refusals } = await d.analyseDrop(fs, 'windows',
    ['C:\\G\\Racer', 'C:\\G\\beta', 'C:\\G\\Half', 'C:\\My Scripts\\go.ps1', 'C:\\s\\a.py', 'C:\\s\\b.toe', 'C:\\s\\c.bat'], PLATFORM_TEXTS.windows);
  assert.deepEqual(cards.map((c) => [c.kind, c.entry.name, c.entry.exe_path]), [
    ['unity', 'racer', 'C:\\G\\Racer\\Racer.exe'],
    ['unity', 'beta', 'C:\\G\\beta\\Beta.exe'],
    ['script', 'go', ''],
    ['script', 'a', 'C:\\Users\\a\\AppData\\Local\\Programs\\Python\\Python312\\python.exe'],
    ['touchdesigner', 'b', 'C:\\Program Files\\Derivative\\TouchDesigner.2023.11000\\bin\\TouchDesigner.exe'],
    ['script', 'c', 'C:\\s\\c.bat'],
  ]);
  assert.equal(cards[2].warnings.length, 1);
  assert.match(cards[2].warnings[0], /^powershell mishandles a script path containing spaces/);
  assert.deepEqual(refusals.map((r) => r.reason), [PLATFORM_TEXTS.windows.folderRefusal]);
});

test('an unreadable folder refuses only its own path', async () => {
  const fs = fakeFs(['/a/', '/a/locked/', '/a/x.exe'], { failList: ['/a/locked'] });
  const { cards, refusals } = await d.analyseDrop(fs, 'linux', ['/a/locked', '/a/x.exe'], PLATFORM_TEXTS.linux);
  assert.deepEqual(refusals, [{ path: '/a/locked', reason: 'could not read this path (permission denied)' }]);
  assert.equal(cards[0].kind, 'executable');
});

test('queue, blocked reasons and the dialog description', () => {
  const c = (path, name = 'x', exe = '/x') => ({ kind: 'script', path, entry: { name, exe_path: exe } });
  const q = d.enqueueCards([c('C:/A/b.py')], [c('c:\\a\\B.py'), c('/z'), c('/z/')]);
  assert.deepEqual(q.map((x) => x.path), ['C:/A/b.py', '/z']);
  const t = PLATFORM_TEXTS.macos;
  assert.equal(d.blockedReason(c('/p', '  '), [], t), 'a name is required');
  assert.equal(d.blockedReason(c('/p', 'n', ' '), [], t), 'no program was found to run this — point this at the app');
  assert.equal(d.blockedReason(c('/p', ' Render '), [{ name: 'render  ' }], t), 'a process named Render already exists on this machine');
  assert.equal(d.blockedReason(c('/p', 'new'), [{ name: 'render' }], t), null);
  assert.deepEqual(d.dropDescription('executable', 3), { head: 'vellmar read this as an application.', remaining: ' 2 more files are waiting.' });
  assert.equal(d.dropDescription('unity', 2).remaining, ' 1 more file is waiting.');
  assert.equal(d.dropDescription('unity', 1).remaining, '');
});
