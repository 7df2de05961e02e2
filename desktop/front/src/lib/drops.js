// Reading dropped paths as processes to add: what each path is, which program runs it, and
// what the person must still supply. The file-system questions are injected:
// { exists(p), isFolder(p), listFolder(p), localDataDir() }, each answering a promise.
import { NEW_ENTRY_DEFAULTS } from './processes.js';

export const KINDS = {
  touchdesigner: { label: 'touchdesigner project', article: 'a' },
  unity: { label: 'unity build', article: 'a' },
  executable: { label: 'application', article: 'an' },
  script: { label: 'script', article: 'a' },
};

export const baseEnvironment = () => ({
  touchDesignerRoot: 'C:\\Program Files\\Derivative',
  pythonCandidates: ['C:\\Windows\\py.exe'],
  pythonInstallRoot: 'C:\\Program Files',
  powershellCandidates: [
    'C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe',
    'C:\\Program Files\\PowerShell\\7\\pwsh.exe',
  ],
  os: 'windows',
});

// ---- path rules ----------------------------------------------------------------------------

export function trimmedPath(p) {
  const t = p.replace(/[/\\]+$/, '');
  return t === '' ? p : t;
}
const lastSep = (p) => Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\'));
export const baseName = (p) => {
  const t = trimmedPath(p);
  return t.slice(lastSep(t) + 1);
};
export function parentOf(p) {
  const t = trimmedPath(p);
  const i = lastSep(t);
  if (i < 0) return '';
  const parent = t.slice(0, i);
  if (/^[A-Za-z]:$/.test(parent)) return parent + t[i];
  return parent;
}
export function extensionOf(p) {
  const b = baseName(p);
  const dot = b.lastIndexOf('.');
  if (dot <= 0) return '';
  return b.slice(dot).toLowerCase();
}
export function stemOf(p) {
  const b = baseName(p);
  const ext = extensionOf(p);
  return ext ? b.slice(0, b.length - ext.length) : b;
}
export function joinPath(like, ...parts) {
  const sep = like.includes('/') && !like.includes('\\') ? '/' : '\\';
  const kept = parts.filter((x) => x !== '');
  if (kept.length === 0) return '';
  kept[0] = kept[0].replace(/[/\\]+$/, '');
  return kept.join(sep);
}
export const entryName = (stem) => stem.trim().toLowerCase() || 'untitled';
export const pathIdentity = (p) => p.replace(/\//g, '\\').replace(/\\+$/, '').toLowerCase();

function runs(name) {
  return name.match(/\d+|\D+/g) || [];
}
export function naturalCompare(a, b) {
  const ra = runs(a);
  const rb = runs(b);
  for (let i = 0; i < Math.min(ra.length, rb.length); i += 1) {
    const x = ra[i];
    const y = rb[i];
    const dx = /^\d/.test(x);
    const dy = /^\d/.test(y);
    if (dx && dy) {
      const d = Number(x) - Number(y);
      if (d !== 0) return d < 0 ? -1 : 1;
    } else {
      const lx = x.toLowerCase();
      const ly = y.toLowerCase();
      if (lx !== ly) return lx < ly ? -1 : 1;
    }
  }
  return ra.length - rb.length;
}

// ---- analysis ------------------------------------------------------------------------------

// Completes the environment for one drop; a failure leaves only `os` set.
export async function completeEnvironment(fs, os) {
  const env = { ...baseEnvironment(), os };
  try {
    const local = (await fs.localDataDir()).replace(/[/\\]+$/, '');
    const pythonRoot = [local, 'Programs', 'Python'].join('\\');
    const candidates = ['C:\\Windows\\py.exe', [local, 'Programs', 'Python', 'Launcher', 'py.exe'].join('\\')];
    let names = [];
    try {
      names = await fs.listFolder(pythonRoot);
    } catch {
      names = [];
    }
    names.filter((n) => /^python\d/i.test(n)).sort((a, b) => naturalCompare(b, a))
      .forEach((n) => candidates.push([pythonRoot, n, 'python.exe'].join('\\')));
    env.pythonCandidates = candidates;
  } catch {
    // only the platform is known
  }
  return env;
}

const isFile = async (fs, p) => (await fs.exists(p)) && !(await fs.isFolder(p));

async function searchInstalls(fs, root, prefix, ...inside) {
  if (!(await fs.isFolder(root))) return null;
  const names = (await fs.listFolder(root)).filter((n) => n.toLowerCase().startsWith(prefix))
    .sort((a, b) => naturalCompare(b, a));
  for (const n of names) {
    const candidate = joinPath(root, root, n, ...inside);
    if (await isFile(fs, candidate)) return candidate;
  }
  return null;
}

function lookups(fs, env) {
  const once = (f) => {
    let p = null;
    return () => (p ||= f());
  };
  return {
    touchDesigner: once(() => searchInstalls(fs, env.touchDesignerRoot, 'touchdesigner', 'bin', 'TouchDesigner.exe')),
    python: once(async () => {
      for (const c of env.pythonCandidates) if (await isFile(fs, c)) return c;
      return searchInstalls(fs, env.pythonInstallRoot, 'python', 'python.exe');
    }),
    powershell: once(async () => {
      for (const c of env.powershellCandidates) if (await isFile(fs, c)) return c;
      return null;
    }),
  };
}

async function findUnityBuild(fs, folder) {
  const names = await fs.listFolder(folder);
  const exes = new Set(names.filter((n) => extensionOf(n) === '.exe').map((n) => n.toLowerCase()));
  const kept = [];
  for (const n of names.slice().sort(naturalCompare)) {
    if (!n.toLowerCase().endsWith('_data')) continue;
    const stem = n.slice(0, -5);
    if (!stem || !exes.has(`${stem.toLowerCase()}.exe`)) continue;
    const exe = joinPath(folder, folder, `${stem}.exe`);
    if ((await fs.isFolder(joinPath(folder, folder, n))) && (await isFile(fs, exe))) kept.push({ stem, exe });
  }
  const base = baseName(folder).toLowerCase();
  return kept.find((k) => k.stem.toLowerCase() === base) || kept[0] || null;
}

const { exe_path: _exe, file_path: _file, cwd: _cwd, ...LATER_DEFAULTS } = NEW_ENTRY_DEFAULTS;

function card(kind, path, fields, needsInput = [], warnings = []) {
  return {
    kind,
    path,
    entry: { name: fields.name, exe_path: fields.exe_path, file_path: fields.file_path, cwd: fields.cwd, ...LATER_DEFAULTS },
    needsInput,
    warnings,
  };
}

async function executableRule(fs, path) {
  const parent = parentOf(path);
  const isUnity = await fs.isFolder(joinPath(path, parent, `${stemOf(path)}_Data`));
  return card(isUnity ? 'unity' : 'executable', path,
    { name: entryName(stemOf(path)), exe_path: path, file_path: '', cwd: parent });
}

async function analyseOne(fs, env, look, path, texts) {
  if (!(await fs.exists(path))) return { path, reason: 'this path no longer exists' };
  const ext = extensionOf(path);
  const parent = parentOf(path);
  const name = entryName(stemOf(path));
  if (await fs.isFolder(path)) {
    if (env.os === 'macos' && ext === '.app') return executableRule(fs, path);
    const folder = trimmedPath(path);
    const build = await findUnityBuild(fs, folder);
    if (build) return card('unity', path, { name: entryName(build.stem), exe_path: build.exe, file_path: '', cwd: folder });
    return { path, reason: texts.folderRefusal };
  }
  const needing = async (kind, find, warnings = []) => {
    const exe = await find();
    return card(kind, path, { name, exe_path: exe || '', file_path: path, cwd: parent }, exe ? [] : ['exe_path'], warnings);
  };
  switch (ext) {
    case '.toe':
      return needing('touchdesigner', look.touchDesigner);
    case '.exe':
      return executableRule(fs, path);
    case '.bat':
    case '.cmd':
      return card('script', path, { name, exe_path: path, file_path: '', cwd: parent });
    case '.py':
      return needing('script', look.python);
    case '.ps1':
      return needing('script', look.powershell, /\s/.test(path)
        ? ['powershell mishandles a script path containing spaces — move the script somewhere without spaces, or check the launch']
        : []);
    case '':
      return { path, reason: 'vellmar does not know how to launch a file with no extension' };
    default:
      return { path, reason: `vellmar does not know how to launch a ${ext} file` };
  }
}

// Analyses every dropped path; answers { cards, refusals } in the order of the paths.
export async function analyseDrop(fs, os, paths, texts) {
  const env = await completeEnvironment(fs, os);
  const look = lookups(fs, env);
  const cards = [];
  const refusals = [];
  for (const path of paths) {
    let result;
    try {
      result = await analyseOne(fs, env, look, path, texts);
    } catch (error) {
      result = { path, reason: `could not read this path (${error instanceof Error ? error.message : String(error)})` };
    }
    if (result.reason !== undefined) refusals.push(result);
    else cards.push(result);
  }
  return { cards, refusals };
}

// The queue after a drop: new cards in order, none whose path identity is already queued.
export function enqueueCards(queue, cards) {
  const seen = new Set(queue.map((c) => pathIdentity(c.path)));
  const next = queue.slice();
  for (const c of cards) {
    const id = pathIdentity(c.path);
    if (seen.has(id)) continue;
    seen.add(id);
    next.push(c);
  }
  return next;
}

export function blockedReason(cardShown, entries, texts) {
  const name = (cardShown.entry.name || '').trim();
  if (!name) return 'a name is required';
  if (!(cardShown.entry.exe_path || '').trim()) {
    return cardShown.kind === 'touchdesigner'
      ? `touchdesigner was not found on this machine — point this at ${texts.missingTouchDesigner}`
      : `no program was found to run this — point this at ${texts.missingTarget}`;
  }
  const lower = name.toLowerCase();
  if (entries.some((e) => typeof e?.name === 'string' && e.name.trim().toLowerCase() === lower)) {
    return `a process named ${name} already exists on this machine`;
  }
  return null;
}

export function dropDescription(kind, queued) {
  const k = KINDS[kind];
  const head = `vellmar read this as ${k.article} ${k.label}.`;
  const n = queued - 1;
  return { head, remaining: n > 0 ? ` ${n} more ${n === 1 ? 'file is' : 'files are'} waiting.` : '' };
}
