// Remote control on the main page: the prompt for a viewer's request and
// the banner while a session runs.
import { useEffect, useState } from 'preact/hooks';

import { App } from '../bridge.js';
import { remotePrompt } from '../logic.js';
import { Dot, Modal, Switch, html } from '../components/ui.js';

// How often the prompt asks for permissions the system wants granted.
const PERMISSIONS_POLL_MS = 2000;

/**
 * @param {{control: import('../remote_control.js').RemoteControl, features: string[] | undefined, word: string}} props
 */
export function RemotePrompt({ control, features, word }) {
  const req = control.request;
  const [remember, setRemember] = useState(false);
  const [forId, setForId] = useState('');
  if (req && req.id !== forId) {
    setForId(req.id);
    setRemember(false);
  }
  useEffect(() => {
    if (!req) return undefined;
    const ask = () => App.RemotePermissions().catch(() => {});
    ask();
    const t = setInterval(ask, PERMISSIONS_POLL_MS);
    window.addEventListener('focus', ask);
    return () => {
      clearInterval(t);
      window.removeEventListener('focus', ask);
    };
  }, [req?.id]);
  if (!req) return null;
  const p = remotePrompt(req, features, word);
  return html`<${Modal} id="remote-prompt" label="Remote control request">
    <h2 id="remote-title">${p.title}</h2>
    <p class="muted">
      They'll see your screen and can use your mouse and keyboard. Only allow it if you know who's asking.
    </p>
    ${p.warning && html`<p class="danger" id="remote-warning">${p.warning}</p>`}
    ${p.note && html`<p class="muted" id="remote-own">${p.note}</p>`}
    ${
      p.remember &&
      html`<div class="row">
        <div class="grow">Always allow ${req.name}</div>
        <${Switch} id="remote-remember" on=${remember} onFlip=${setRemember} label=${`Always allow ${req.name}`} />
      </div>`
    }
    <div class="panel-actions">
      <button id="remote-decline" class="btn btn-ghost" onClick=${() => control.answer(false, false)}>Decline</button>
      <button id="remote-allow" class="btn btn-primary" onClick=${() => control.answer(true, p.remember && remember)}>
        Allow
      </button>
    </div>
  <//>`;
}

/** @param {{control: import('../remote_control.js').RemoteControl, word: string}} props */
export function RemoteBanner({ control, word }) {
  const s = control.session;
  if (!s) return null;
  return html`<div class="banner" id="remote-banner" role="status">
    <${Dot} />
    <span class="grow" id="remote-banner-text">${s.name} is controlling this ${word}</span>
    <button id="remote-stop" class="btn btn-ghost" onClick=${() => control.stop()}>Stop</button>
  </div>`;
}
