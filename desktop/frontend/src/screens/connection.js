// The connection screen: the status card with the connect switch, this
// computer, and the devices with what this machine reaches of them.
import { useEffect, useRef, useState } from 'preact/hooks';

import { App } from '../bridge.js';
import { ConnectionWish, asSentence, run, sortPeers, statusCard } from '../logic.js';
import { Shield, Switch, html } from '../components/ui.js';
import { openViewer } from '../components/viewing.js';
import { DevicesList } from './devices.js';
import { osLogo } from './devices_logic.js';
import { selfPeer } from './remote_home_logic.js';

// The optimistic switch value is dropped this long after its call ended.
const SETTLE_MS = 4000;

/** @param {{snap: any, word: string, platform: string, toasts: any}} props */
export function ConnectionScreen({ snap, word, platform, toasts }) {
  const wish = useRef(new ConnectionWish()).current;
  const [, redraw] = useState(0);
  const runningSince = useRef(null);
  if (snap.backendState === 'Running') {
    if (runningSince.current === null) runningSince.current = Date.now();
  } else {
    runningSince.current = null;
  }
  const want = wish.value(snap.wantRunning);
  const card = statusCard({ wish: want, snap, runningSince: runningSince.current, word });
  // The line about a faster path changes by itself once its window ends.
  useEffect(() => {
    if (runningSince.current === null) return undefined;
    const left = runningSince.current + 150_500 - Date.now();
    if (left <= 0) return undefined;
    const t = setTimeout(() => redraw((n) => n + 1), left);
    return () => clearTimeout(t);
  }, [runningSince.current]);

  const flip = async (value) => {
    const serial = wish.set(value);
    redraw((n) => n + 1);
    await run(toasts, () => (value ? App.Connect() : App.Disconnect()));
    setTimeout(() => {
      wish.settle(serial);
      redraw((n) => n + 1);
    }, SETTLE_MS);
  };

  const peers = sortPeers(snap.peers);
  const online = peers.filter((p) => p.online).length;
  const self = snap.self;
  return html`<section class="connection" id="screen-main">
    <div class=${`card card-${card.tone}`}>
      <${Shield} tone=${card.tone} />
      <div class="card-text">
        <h1 id="status-title">${card.title}</h1>
        <div id="status-line" class="muted">${card.line}</div>
      </div>
      <${Switch} id="connect-switch" on=${want} onFlip=${flip} label="Connect" />
    </div>
    ${
      self &&
      html`<div class="self-row" id="self-row">
        <span class=${`os os-${osLogo(platform)}`} id="self-os" aria-hidden="true"></span>
        <div class="grow">
          <div class="label">This ${word}</div>
          <div class="name" id="self-name">${self.name}</div>
        </div>
        <button
          class="chip"
          id="self-ip"
          title="Copy"
          onClick=${() =>
            run(toasts, async () => {
              await App.Copy(self.ipv4);
              toasts.show(`Copied this ${word}'s address`);
            })}
        >
          ${self.ipv4}
        </button>
      </div>`
    }
    ${
      self &&
      (snap.features ?? []).includes('remote-self') &&
      html`<button class="btn btn-secondary" id="view-self" onClick=${() => openViewer(selfPeer(self, platform))}>
        View this ${word} (test)
      </button>`
    }
    ${snap.error && html`<p class="danger" id="snap-error">${snap.error}</p>`}
    ${snap.routingProblem && html`<p class="danger">${asSentence(snap.routingProblem)}</p>`}
    <${DevicesList} snap=${snap} wish=${want} toasts=${toasts} openViewer=${openViewer} />
    <footer class="screen-footer">
      <span class="muted">${want ? `${online} reachable now` : 'Connect to reach these devices'}</span>
      <button class="link" onClick=${() => App.OpenAdmin()}>Admin console ↗</button>
    </footer>
  </section>`;
}
