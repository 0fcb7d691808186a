// Opens the viewer of a machine in the app's window; leaving it comes back
// to the main page.
/** @param {any} peer */
export function openViewer(peer) {
  location.href = `/viewer.html?peer=${encodeURIComponent(JSON.stringify(peer))}`;
}
