// Boot: ask the host which theme to draw and which platform it was built for, then render the
// page; nothing is drawn before that.
import { render } from 'preact';
import { invoke } from './bridge/shell.js';
import { loadPlatformKind } from './lib/platform.js';
import { ThemeRoot } from './ui/frame.jsx';

// Whether the engine draws scroll bars over what they scroll, taking no room (the style sheet's
// `data-scrollbars`).
const probe = document.createElement('div');
probe.style.cssText = 'position: absolute; top: -100px; width: 50px; height: 50px; overflow: scroll';
document.body.append(probe);
if (probe.offsetWidth > 0 && probe.offsetWidth === probe.clientWidth) document.documentElement.dataset.scrollbars = 'overlay';
probe.remove();

const theme = invoke('resolved_appearance').then((t) => (t === 'light' ? 'light' : 'dark'), () => 'dark');
Promise.all([theme, loadPlatformKind(invoke)]).then(([initial]) => {
  render(<ThemeRoot initial={initial} />, document.getElementById('root'));
});
