// How the window behaves as a program's window rather than a web page: it opens no browser
// context menu except in the fields one types in, and it says what the icon's menu could not.
import { useEffect } from '../../bridge/effect.js';
import { useShellEvent } from '../../bridge/hooks.js';

export function useWindowManners({ toast }) {
  // What the icon's menu could not tell in a notification (there is no notification server).
  useShellEvent('vellmar://tray-failure', ({ payload }) => {
    if (!payload || typeof payload !== 'object' || typeof payload.title !== 'string') return;
    toast({ kind: 'error', title: payload.title, description: typeof payload.description === 'string' ? payload.description : undefined });
  });

  useEffect(() => {
    const noMenu = (e) => {
      if (!(e.target instanceof Element) || !e.target.closest('input, textarea, [contenteditable="true"]')) e.preventDefault();
    };
    document.addEventListener('contextmenu', noMenu);
    return () => {
      document.removeEventListener('contextmenu', noMenu);
    };
  }, []);
}
