// The screens and panels that the main view shows in its places. The
// devices screen, the remote-control home and the remote-control settings
// panel and the restart dialog are built in their own files; each is
// hooked in here, the one place main.js reads them from.
import { Modal, html } from '../components/ui.js';
import { ConnectionScreen } from './connection.js';
import { ExitNodePanel } from './exit_node.js';

export const DevicesScreen = ConnectionScreen;
export { ExitNodePanel };

/** @param {{snap: any, word: string, toasts: any}} _props */
export function RemoteHome(_props) {
  return html`<section class="status-screen" id="screen-remote-home">
    <h1 id="screen-title">Remote control</h1>
    <p class="muted">Your recent sessions and favourites show here.</p>
  </section>`;
}

/** @param {{close: () => void}} props */
export function RemoteSettingsPanel({ close }) {
  return html`<${Modal} id="remote-settings-panel" label="Remote control" close=${close}>
    <h2>Remote control</h2>
    <div class="panel-actions"><button class="btn btn-primary" id="panel-done" onClick=${close}>Done</button></div>
  <//>`;
}

/** @param {{close: () => void}} props */
export function RestartDialog({ close }) {
  return html`<${Modal} id="restart-panel" label="Restart into…" close=${close}>
    <h2>Restart into…</h2>
    <div class="panel-actions"><button class="btn btn-primary" id="panel-done" onClick=${close}>Done</button></div>
  <//>`;
}
