// The page's copy of the shell's script interface: the only place that knows how calls and
// events cross between the page and vellmar-desktop.
//
// Wire:
//   command   window.webkit.messageHandlers.vellmar.postMessage({ cmd, args }) answers a promise
//             of the command's JSON result; a failure rejects it with the error (a text).
//   raw body  POST /ipc/<cmd> on the page's own origin with the bytes as body: status 200 and
//             the JSON result, or another status and the error text as body.
//   events    the shell calls window.__vellmarEvent(name, payload), which answers whether a
//             handler took it (true from one of them).
//   built-in  the shell's own commands travel as commands named "shell:<facility>.<action>".

const listeners = new Map(); // event name -> Set of handlers

if (typeof window !== 'undefined') {
  // Answers whether a handler took the event (one that answers true): the shell asks this of
  // a drop, to tell the drag's source whether its files were taken.
  window.__vellmarEvent = (name, payload) => {
    const set = listeners.get(name);
    let taken = false;
    if (!set) return taken;
    for (const handler of [...set]) {
      try {
        if (handler({ event: name, payload }) === true) taken = true;
      } catch (error) {
        console.error(error);
      }
    }
    return taken;
  };
}

export function invoke(cmd, args = {}) {
  const channel = window.webkit?.messageHandlers?.vellmar;
  if (!channel) return Promise.reject('the vellmar shell is not available');
  try {
    return Promise.resolve(channel.postMessage({ cmd, args }));
  } catch (error) {
    return Promise.reject(error);
  }
}

export async function invokeBytes(cmd, bytes) {
  const response = await fetch(`/ipc/${cmd}`, { method: 'POST', body: bytes });
  const text = await response.text();
  if (!response.ok) throw text;
  return text === '' ? null : JSON.parse(text);
}

// Registers a handler; answers (later) the operation that removes it. Removing twice is harmless.
export function listen(name, handler) {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(handler);
  return Promise.resolve(() => { set.delete(handler); });
}

export const shellWindow = {
  minimize: () => invoke('shell:window.minimize'),
  toggleMaximize: () => invoke('shell:window.toggle_maximize'),
  internalToggleMaximize: () => invoke('shell:window.internal_toggle_maximize'),
  close: () => invoke('shell:window.close'),
  isMaximized: () => invoke('shell:window.is_maximized'),
  startDragging: () => invoke('shell:window.start_dragging'),
  RESIZED: 'shell:window.resized',
};

// The file and folder open dialog: answers a path, a list of paths, or null when cancelled.
export const openDialog = (options) => invoke('shell:dialog.open', options);

export const shellFs = {
  exists: (path) => invoke('shell:fs.exists', { path }),
  readDir: (path) => invoke('shell:fs.read_dir', { path }), // [{ name, isDirectory }]
  stat: (path) => invoke('shell:fs.stat', { path }), // { isDirectory, isFile, size }
};

export const localDataDir = () => invoke('shell:path.resolve_directory', { directory: 'localData' });

// Files dragged over the web view: payload { type: "enter" | "over" | "drop" | "leave", paths, position }.
export const DRAG_DROP_EVENT = 'shell:drag-drop';

export const bridge = { invoke, listen };
