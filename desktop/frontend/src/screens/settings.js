// The remote-control settings panel (account menu, "Remote control"): who
// may ask to control this machine, the shared clipboard's switches, the
// browser link and the machines always allowed.
import { h } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import htm from 'htm';

import { App } from '../bridge.js';
import { run } from '../logic.js';

const html = htm.bind(h);
const COPIED_MS = 1500;

function SwitchRow({ id, title, line, on, flip }) {
  return html`<div class="row">
    <div class="grow">
      <div>${title}</div>
      <div class="muted small">${line}</div>
    </div>
    <button
      id=${id}
      class=${`switch ${on ? 'switch-on' : ''}`}
      role="switch"
      aria-checked=${on ? 'true' : 'false'}
      aria-label=${title}
      onClick=${() => flip(!on)}
    >
      <span class="knob"></span>
    </button>
  </div>`;
}

export function RemoteSettingsPanel({ word, toasts, close }) {
  const [s, setS] = useState(null);
  const [link, setLink] = useState(undefined); // undefined: checking
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    App.RemoteSettings()
      .then(setS)
      .catch(() => setS({}));
    App.RemoteBrowserURL()
      .then((u) => setLink(u ?? ''))
      .catch(() => setLink(''));
  }, []);
  // Each call's answer replaces the settings; a failure keeps them.
  const change = (action) =>
    run(toasts, async () => {
      const next = await action();
      if (next) setS(next);
    });
  const copyLink = () =>
    run(toasts, async () => {
      await App.Copy(link);
      setCopied(true);
      setTimeout(() => setCopied(false), COPIED_MS);
    });
  const allowed = s?.allowed ?? [];
  return html`<div class="overlay" onMouseDown=${(e) => e.target === e.currentTarget && close()}>
    <div class="panel" id="remote-settings-panel" role="dialog" aria-label="Remote control">
      <h2>Remote control</h2>
      <p class="muted">Who can see and control this ${word} from another device in your network.</p>
      ${
        s &&
        html`<div class="panel-body">
          <${SwitchRow}
            id="allow-requests"
            title="Allow requests"
            line=${s.off ? 'Every request is turned away' : "You're asked each time"}
            on=${!s.off}
            flip=${(v) => change(() => App.SetRemoteOff(!v))}
          />
          <${SwitchRow}
            id="shared-clipboard"
            title="Shared clipboard"
            line=${s.clipboardOff ? `Off on this ${word}` : 'Copy here, paste on your other computers'}
            on=${!s.clipboardOff}
            flip=${(v) => change(() => App.SetSharedClipboard(v))}
          />
          ${
            !s.clipboardOff &&
            html`<${SwitchRow}
                id="clipboard-send"
                title="Share what I copy here"
                line=${s.clipboardNoSend ? `Copies stay on this ${word}` : 'It goes to your other computers'}
                on=${!s.clipboardNoSend}
                flip=${(v) => change(() => App.SetClipboardSend(v))}
              />
              <${SwitchRow}
                id="clipboard-receive"
                title="Paste copies from my others"
                line=${s.clipboardNoReceive ? 'Nothing from them is pasted here' : 'What you copy there is ready to paste here'}
                on=${!s.clipboardNoReceive}
                flip=${(v) => change(() => App.SetClipboardReceive(v))}
              />`
          }
          <div class="label">From a browser</div>
          ${link === undefined && html`<p class="muted">Checking…</p>`}
          ${
            link === '' &&
            html`<p class="muted small">
              To open this computer from a browser on another device, turn on HTTPS certificates on the DNS page of the
              admin console.
            </p>`
          }
          ${link && html`<button class="chip" id="browser-link" onClick=${copyLink}>${copied ? 'Copied' : link}</button>`}
          <div class="label">Always allowed</div>
          ${allowed.length === 0 && html`<p class="muted small">None yet. Choose “Always allow” when a device asks.</p>`}
          <ul class="allowed">
            ${allowed.map(
              (fqdn) =>
                html`<li key=${fqdn}>
                  <span class=${`grow ${s.off ? 'muted' : ''}`}>${String(fqdn).split('.')[0]}</span>
                  <button class="link" onClick=${() => change(() => App.ForgetRemoteDevice(fqdn))}>Forget</button>
                </li>`,
            )}
          </ul>
        </div>`
      }
      <div class="panel-actions">
        <button class="btn btn-primary" id="remote-settings-done" onClick=${close}>Done</button>
      </div>
    </div>
  </div>`;
}
