// The app's events while its window shows the viewer page instead of the
// main page: a control request for this computer still gets its prompt
// (and a session it starts its capture), and what the main page would
// have toasted (a received file, a transfer that ended, a skipped
// clipboard copy, a session the admins ended) is toasted here, since the
// main page that comes back afterwards never heard of it.
import { asSentence } from '../logic.js';
import { mergeTransfer, receivedToast, transferLine } from '../screens/devices_logic.js';

const ENDED = new Set(['done', 'canceled', 'failed']);

/**
 * @param {{
 *   on: (event: string, fn: (payload: any) => void) => () => void,
 *   control: import('../remote_control.js').RemoteControl,
 *   toast: (text: string, action?: {label: string, run: () => void}) => void,
 *   showFile: (path: string) => void,
 * }} deps
 * @returns {() => void} stops listening
 */
export function listenWhileViewing({ on, control, toast, showFile }) {
  const text = (t) => toast(String(t));
  let transfers = {};
  const offs = [
    on('remote:request', (r) => control.onRequest(r)),
    on('remote:request-done', (id) => control.onRequestDone(id)),
    on('remote:start', (r) => control.onStart(r)),
    on('remote:end', (id) => control.onEnd(id)),
    on('remote:ended', text),
    on('clip:skipped', text),
    on('drop:received', (r) => {
      if (!r) return;
      const path = String(r.path || '');
      toast(receivedToast(r), path ? { label: 'Show in folder', run: () => showFile(path) } : undefined);
    }),
    on('drop:progress', (p) => {
      if (!p || !p.ip) return;
      // The last event of a send names no file: the earlier ones do.
      transfers = mergeTransfer(transfers, p);
      if (!ENDED.has(p.state)) return;
      const line = transferLine(transfers[p.ip], asSentence).text;
      delete transfers[p.ip];
      if (line) toast(line);
    }),
  ];
  // A request that came while the page loaded.
  control.resume();
  return () => offs.forEach((off) => off());
}
