// What a start of the program asks of the window, or a second start while it runs (the shell
// hands that start's arguments on): `--pair` the join dialog, on the server its `--server`
// names; `--restart-prompt` the countdown to a restart of this machine. Each stays armed until
// its dialog is closed; when that dialog takes the window is the dialog slot's to decide.
import { useLaunchFlagWatch } from '../../bridge/hooks.js';

export function useLaunchFlags() {
  const pairWatch = useLaunchFlagWatch('--pair');
  const restartWatch = useLaunchFlagWatch('--restart-prompt');
  return { pairWatch, restartWatch };
}
