// Files dropped on the window: they feed the add queue, unless another dialog holds the window.
import { useDropWatch } from '../../bridge/hooks.js';
import { baseName } from '../../lib/drops.js';
import { windowHeld } from '../windowHeld.js';
import { IconUpload } from '../icons.jsx';

// Answers whether files are being dragged over the window where a drop would be taken.
export function useWindowDrops({ otherDialog, held, toast, addQueue }) {
  // While another dialog holds the window nothing dropped on it is taken, and the person is
  // told so; the drag's source hears that the drop was not taken. The add-process dialog takes
  // more files into its queue.
  const dropsRefused = otherDialog || (held.open && !held.takesDrops);
  const fileDragging = useDropWatch((paths) => {
    const now = windowHeld();
    if (otherDialog || (now.open && !now.takesDrops)) {
      toast({ kind: 'warning', title: paths.length === 1 ? `${baseName(paths[0])} was not added` : 'nothing was added',
        description: 'nothing dropped on the window is taken while a dialog is open — close it, then drop again' });
      return false;
    }
    return addQueue.drop(paths);
  }) && !dropsRefused;
  return fileDragging;
}

// The overlay covers the whole window, its pill the detail pane (`inset`: the process column's
// width), where nothing else is said while files are dragged: over the list it would hide the
// card that lights up for the drop, and leave its words standing out on either side.
export const DropOverlay = ({ shown, blocked, inset }) => (shown ? (
  <div class="drop-overlay" data-testid="drop-overlay" style={{ paddingLeft: `${inset}px` }}>
    <div class="drop-pill">{blocked || <><IconUpload size={16} />drop to add a process</>}</div>
  </div>
) : null);
