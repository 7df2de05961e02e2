// The page's platform, as the program it runs in was built for (the web engine's idea of the
// machine is only the fallback where no shell answers), and the texts that depend on it.

export function platformKindOf(platform, userAgent) {
  const ua = userAgent || '';
  const s = platform || ua;
  if (/Mac|iPhone|iPad/.test(s)) return 'macos';
  if (/Linux/.test(s) && !ua.includes('Android')) return 'linux';
  return 'windows';
}

const KINDS = ['macos', 'linux', 'windows'];

// Settled once at boot by loadPlatformKind, before the page is drawn.
export let PLATFORM_KIND = typeof navigator === 'undefined'
  ? 'linux'
  : platformKindOf(navigator.platform, navigator.userAgent);

export async function loadPlatformKind(invoke) {
  try {
    const kind = await invoke('shell:app.platform');
    if (KINDS.includes(kind)) PLATFORM_KIND = kind;
  } catch {
    // no shell to ask: keep the navigator's answer
  }
  return PLATFORM_KIND;
}

// Where the system's service manager runs the service, the desktop refuses to start or stop
// it: the page offers no start and never starts it by itself there.
export const serviceRunBySystem = (kind = PLATFORM_KIND) => kind === 'macos' || kind === 'linux';

export const PLATFORM_TEXTS = {
  macos: {
    label: 'app',
    tooltip: 'the app bundle, program or script to run (.app, a binary, .sh, .command)',
    placeholder: '/Applications/YourApp.app',
    browseAria: 'browse for an app',
    fileTooltip: 'a file for the app to open (e.g. a .toe project), or extra command-line arguments',
    pickerTitle: 'select an app, program or script',
    pickerFilters: null,
    filePickerTitle: 'select a file to open with this app',
    missingTarget: 'the app',
    missingTouchDesigner: 'TouchDesigner.app',
    pathName: 'app path',
    pathRequired: 'an app path is required before a launch mode can be set',
    folderRefusal: 'this folder is not an app — drop the .app itself',
    dropHint: 'drag an app or a touchdesigner project anywhere in this window to add it',
    launchOptions: false,
  },
  windows: {
    label: 'exe',
    tooltip: 'the full path to the executable or script to run (.exe, .bat, .cmd)',
    placeholder: 'the full path to your executable',
    browseAria: 'browse for an executable',
    fileTooltip: 'a file for the exe to open (e.g. a .toe project), or extra command-line arguments',
    pickerTitle: 'select an executable or script',
    pickerFilters: [
      { name: 'executables & scripts', extensions: ['exe', 'bat', 'cmd', 'com'] },
      { name: 'all files', extensions: ['*'] },
    ],
    filePickerTitle: 'select a file to open with this executable',
    missingTarget: 'the executable',
    missingTouchDesigner: 'TouchDesigner.exe',
    pathName: 'exe path',
    pathRequired: 'an exe path is required before a launch mode can be set',
    folderRefusal: 'this folder is not a unity build (no <name>.exe beside a <name>_Data folder)',
    dropHint: 'drag an app, a script, a touchdesigner project or a unity build folder anywhere in this window to add it',
    launchOptions: true,
  },
  linux: {
    label: 'program',
    tooltip: 'the program or script to run (a binary, .sh, .AppImage)',
    placeholder: '/usr/bin/your-program',
    browseAria: 'browse for a program',
    fileTooltip: 'a file for the program to open (e.g. a .toe project), or extra command-line arguments',
    pickerTitle: 'select a program or script',
    pickerFilters: null,
    filePickerTitle: 'select a file to open with this program',
    missingTarget: 'the program',
    missingTouchDesigner: 'touchdesigner',
    pathName: 'program path',
    pathRequired: 'a program path is required before a launch mode can be set',
    folderRefusal: 'vellmar does not know how to launch a folder',
    dropHint: 'drag a python script anywhere in this window to add it',
    launchOptions: false,
  },
};

export const platformTexts = (kind = PLATFORM_KIND) => PLATFORM_TEXTS[kind];
