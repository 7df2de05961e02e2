// Boot: ask the host which theme to draw and which platform it was built for, then render the
// page; nothing is drawn before that.
import { render } from 'preact';
import { invoke } from './bridge/shell.js';
import { loadPlatformKind } from './lib/platform.js';
import { ThemeRoot } from './ui/frame.jsx';

const theme = invoke('resolved_appearance').then((t) => (t === 'light' ? 'light' : 'dark'), () => 'dark');
Promise.all([theme, loadPlatformKind(invoke)]).then(([initial]) => {
  render(<ThemeRoot initial={initial} />, document.getElementById('root'));
});
