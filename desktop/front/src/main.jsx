// Boot: ask the host which theme to draw, then render the page; nothing is drawn before that.
import { render } from 'preact';
import { invoke } from './bridge/shell.js';
import { ThemeRoot } from './ui/frame.jsx';

invoke('resolved_appearance').then((t) => (t === 'light' ? 'light' : 'dark'), () => 'dark').then((theme) => {
  render(<ThemeRoot initial={theme} />, document.getElementById('root'));
});
