// Opening the remote viewer from the main page, and telling, once the main
// page loads again, that it comes back from the viewer: the viewer's page
// leaves by loading this one, so its own farewell to the window never runs.
import { openViewer as showViewer } from '../viewer/open.js';

const KEY = 'viewer-shown';

/** @param {any} peer */
export function openViewer(peer) {
  try {
    sessionStorage.setItem(KEY, '1');
  } catch {
    // Without storage the window keeps the viewer's size afterwards.
  }
  showViewer(peer);
}

// True once after the viewer was shown.
export function backFromViewer() {
  try {
    const shown = sessionStorage.getItem(KEY) === '1';
    sessionStorage.removeItem(KEY);
    return shown;
  } catch {
    return false;
  }
}

// The window's context menu (Back, Reload...) has nothing for this page;
// text fields keep theirs (cut, copy, paste).
/** @param {Document} doc */
export function quietContextMenu(doc) {
  doc.addEventListener('contextmenu', (e) => {
    const t = /** @type {Element | null} */ (e.target);
    if (!t?.closest?.('input, textarea, [contenteditable="true"]')) e.preventDefault();
  });
}
