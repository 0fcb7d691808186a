// The main page: the title bar, the status screens, the connection screen
// with this computer and its devices, and the exit-node panel. It holds no
// state of the node's own: it shows the State the app hands it.
import { h, render } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import htm from 'htm';

import { App, installDragRegions, on } from './bridge.js';
import {
  ConnectionWish,
  Toasts,
  asSentence,
  chooseScreen,
  exitNodeChoices,
  networkName,
  platformWord,
  run,
  sortPeers,
  statusCard,
} from './logic.js';
import { DevicesList, RestartDialog, listenForDrops } from './screens/devices.js';
import { RemoteSettingsPanel } from './screens/settings.js';

const html = htm.bind(h);

// The optimistic switch value is dropped this long after its call ended.
const SETTLE_MS = 4000;
// CheckUpdate is asked again on focus at most this often.
const UPDATE_CHECK_MS = 600_000;

function Logo({ size = 20 }) {
  return html`<img class="logo" src="/assets/logo.svg" width=${size} height=${size} alt="" />`;
}

function Shield({ tone }) {
  return html`<div class=${`shield shield-${tone}`} aria-hidden="true"></div>`;
}

function Dot() {
  return html`<div class="pulse" aria-hidden="true"></div>`;
}

// A button that runs a bound call and shows busyText while it runs.
function ActionButton({ label, busyText, action, toasts, kind = 'primary', id }) {
  const [busy, setBusy] = useState(false);
  const click = async () => {
    setBusy(true);
    await run(toasts, action);
    setBusy(false);
  };
  return html`<button id=${id} class=${`btn btn-${kind}`} disabled=${busy} onClick=${click}>
    ${busy && busyText ? busyText : label}
  </button>`;
}

function Switch({ id, on: checked, onFlip, label }) {
  return html`<button
    id=${id}
    class=${`switch ${checked ? 'switch-on' : ''}`}
    role="switch"
    aria-checked=${checked ? 'true' : 'false'}
    aria-label=${label}
    onClick=${() => onFlip(!checked)}
  >
    <span class="knob"></span>
  </button>`;
}

function updateOffered(u) {
  return u && u.available && !u.unsupported && u.state !== 'downloading' && u.state !== 'installing';
}

function TitleBar({ screen, snap, word, toasts, openPanel }) {
  const [menu, setMenu] = useState(false);
  const update = snap?.update;
  const updating = update && (update.state === 'downloading' || update.state === 'installing');
  const signedIn = screen === 'main' || screen === 'approval';
  const [bootEntries, setBootEntries] = useState(0);
  useEffect(() => {
    if (!menu) return undefined;
    App.BootEntries()
      .then((l) => setBootEntries((l ?? []).length))
      .catch(() => setBootEntries(0));
  }, [menu]);
  useEffect(() => {
    if (!menu) return undefined;
    const close = (e) => {
      if (!e.target.closest?.('.menu, .menu-button')) setMenu(false);
    };
    document.addEventListener('mousedown', close);
    return () => document.removeEventListener('mousedown', close);
  }, [menu]);
  const choose = (fn) => () => {
    setMenu(false);
    fn();
  };
  const self = snap?.self;
  return html`<header class="titlebar" data-drag="window">
    <div class="brand"><${Logo} /><span>Velmora</span></div>
    <div class="titlebar-actions" data-drag="none">
      ${updating &&
      html`<button class="btn btn-ghost" disabled title="Installing the new version. Velmora restarts by itself in a moment.">
        Updating…
      </button>`}
      ${!updating &&
      updateOffered(update) &&
      html`<button
        class="btn btn-accent"
        title=${`Update to ${update.latest}\nYou're on ${update.current}. Takes a few seconds.`}
        onClick=${() => run(toasts, () => App.UpdateNow())}
      >
        Update
      </button>`}
      ${signedIn &&
      html`<button id="account" class="icon-btn menu-button" aria-label="Account" onClick=${() => setMenu(!menu)}>
        <span class="icon icon-account"></span>
      </button>`}
      <button id="minimise" class="icon-btn" aria-label="Minimise" onClick=${() => App.Minimise()}>
        <span class="icon icon-minimise"></span>
      </button>
      <button id="close" class="icon-btn icon-btn-close" aria-label="Close" onClick=${() => App.Close()}>
        <span class="icon icon-close"></span>
      </button>
    </div>
    ${menu &&
    html`<div class="menu" role="menu" data-drag="none">
      ${self &&
      html`<div class="menu-header">
        <div class="menu-name">${self.name}</div>
        <div class="muted">${networkName(self.fqdn)}</div>
      </div>`}
      <button role="menuitem" onClick=${choose(() => App.OpenAdmin())}>Open the admin console</button>
      <button id="menu-exit-node" role="menuitem" onClick=${choose(() => openPanel('exit-node'))}>Exit node</button>
      <button id="menu-remote" role="menuitem" onClick=${choose(() => openPanel('remote-settings'))}>Remote control</button>
      ${bootEntries > 1 &&
      html`<button id="menu-restart" role="menuitem" onClick=${choose(() => openPanel('restart'))}>Restart into…</button>`}
      <button role="menuitem" onClick=${choose(() => run(toasts, () => App.SwitchAccount()))}>Switch account</button>
      <button id="menu-sign-out" role="menuitem" class="danger" onClick=${choose(() => run(toasts, () => App.Logout()))}>
        Sign out of this ${word}
      </button>
      ${updateOffered(update) &&
      html`<button role="menuitem" onClick=${choose(() => run(toasts, () => App.UpdateNow()))}>
        Update to ${update.latest}
      </button>`}
      <div class="menu-version">
        Version ${snap?.version}${update?.latest && !update.available ? ' · up to date' : ''}
      </div>
    </div>`}
  </header>`;
}

function StatusScreen({ icon, title, children, id }) {
  return html`<section class="status-screen" id=${id}>
    ${icon}
    <h1 id="screen-title">${title}</h1>
    ${children}
  </section>`;
}

function SetupScreen({ setup, word, toasts }) {
  const update = setup === 'update';
  return html`<${StatusScreen}
    id="screen-setup"
    icon=${html`<${Logo} size=${56} />`}
    title=${update ? 'Finish updating' : `Set up Velmora on this ${word}`}
  >
    <p>
      ${update
        ? 'Velmora was updated. Its background service needs updating too, which takes a few seconds.'
        : `Velmora installs a background service and a network adapter that keep this ${word} connected. Your system asks for permission once.`}
    </p>
    <${ActionButton} label=${update ? 'Update' : 'Set up'} busyText="Setting up…" action=${() => App.Setup()} toasts=${toasts} />
  <//>`;
}

function ConnectionScreen({ snap, word, toasts }) {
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
    ${self &&
    html`<div class="self-row" id="self-row">
      <span class="os os-linux" aria-hidden="true"></span>
      <div class="grow">
        <div class="label">This ${word}</div>
        <div class="name" id="self-name">${self.name}</div>
      </div>
      <button
        class="chip"
        id="self-ip"
        title="Copy"
        onClick=${() => run(toasts, async () => {
          await App.Copy(self.ipv4);
          toasts.show(`Copied this ${word}'s address`);
        })}
      >
        ${self.ipv4}
      </button>
    </div>`}
    ${snap.error && html`<p class="danger" id="snap-error">${snap.error}</p>`}
    ${snap.routingProblem && html`<p class="danger">${asSentence(snap.routingProblem)}</p>`}
    <${DevicesList} snap=${snap} wish=${want} toasts=${toasts} openViewer=${() => {}} />
    <footer class="screen-footer">
      <span class="muted">${want ? `${online} reachable now` : 'Connect to reach these devices'}</span>
      <button class="link" onClick=${() => App.OpenAdmin()}>Admin console ↗</button>
    </footer>
  </section>`;
}

function ExitNodePanel({ snap, word, toasts, close }) {
  const [routing, setRouting] = useState(undefined); // undefined: asking; null: old service
  useEffect(() => {
    App.Routing()
      .then(setRouting)
      .catch(() => setRouting(null));
  }, []);
  const change = (action) => run(toasts, async () => setRouting(await action()));
  const choices = useMemo(() => exitNodeChoices(routing, snap?.peers, word), [routing, snap]);
  return html`<div class="overlay" onMouseDown=${(e) => e.target === e.currentTarget && close()}>
    <div class="panel" id="exit-node-panel" role="dialog" aria-label="Exit node">
      <h2>Exit node</h2>
      <p class="muted">Send this ${word}'s internet traffic out through another of your machines, or let the others use this one.</p>
      ${routing === null && html`<p id="routing-old">Update Velmora on this ${word} to choose this here.</p>`}
      ${routing &&
      html`<div class="panel-body">
        <div class="label">Send my traffic through</div>
        <div class="radios" role="radiogroup">
          ${choices.entries.map(
            (c) => html`<label class=${`radio ${c.enabled ? '' : 'disabled'}`} key=${c.name}>
              <input
                type="radio"
                name="exit-node"
                checked=${c.chosen}
                disabled=${!c.enabled}
                onChange=${() => change(() => App.SetExitNode(c.name))}
              />
              <span class="grow">${c.label}</span>
              <span class="muted small">${c.detail}</span>
            </label>`,
          )}
        </div>
        ${choices.chosen &&
        html`<div class="row">
          <div class="grow">
            <div>Block internet if it's down</div>
            <div class="muted small">
              ${routing.exitNodeStrict ? "No internet while it can't be used" : `Otherwise this ${word} uses its own internet`}
            </div>
          </div>
          <${Switch}
            id="exit-strict"
            on=${Boolean(routing.exitNodeStrict)}
            onFlip=${(v) => change(() => App.SetExitNodeStrict(v))}
            label="Block internet if it's down"
          />
        </div>`}
        ${snap?.routingProblem && html`<p class="danger">${asSentence(snap.routingProblem)}</p>`}
        ${!choices.anyOffer &&
        html`<p class="muted small">
          No machine is an exit node yet. Turn one on below, on the machine that should carry the traffic, then switch it
          on under Routes in the admin console.
        </p>`}
        <div class="row">
          <div class="grow">
            <div>Run as exit node</div>
            <div class="muted small">
              ${routing.advertiseExitNode
                ? 'Offered. An admin switches it on under Routes.'
                : `Let your other devices use this ${word}'s internet`}
            </div>
          </div>
          <${Switch}
            id="run-exit-node"
            on=${Boolean(routing.advertiseExitNode)}
            onFlip=${(v) => change(() => App.SetRunAsExitNode(v))}
            label="Run as exit node"
          />
        </div>
        <div class="row">
          <div class="grow">
            <div>Use shared networks</div>
            <div class="muted small">Reach the networks other machines share</div>
          </div>
          <${Switch}
            id="use-shared"
            on=${!routing.rejectRoutes}
            onFlip=${(v) => change(() => App.SetUseSharedNetworks(v))}
            label="Use shared networks"
          />
        </div>
      </div>`}
      <div class="panel-actions"><button class="btn btn-primary" id="panel-done" onClick=${close}>Done</button></div>
    </div>
  </div>`;
}

function Body({ screen, state, word, toasts }) {
  const snap = state?.snap;
  switch (screen) {
    case 'loading':
      return html`<section class="status-screen" id="screen-loading"></section>`;
    case 'setup':
      return html`<${SetupScreen} setup=${state.setup} word=${word} toasts=${toasts} />`;
    case 'no-service':
      return html`<${StatusScreen} id="screen-no-service" icon=${html`<${Shield} tone="off" />`} title="The Velmora service isn't running">
        <p>The background service connects this ${word}. Restart the ${word}, or reinstall Velmora if this doesn't go away.</p>
      <//>`;
    case 'error':
      return html`<${StatusScreen} id="screen-error" icon=${html`<${Shield} tone="warn" />`} title="Can't reach the service">
        <p id="state-error">${state.error ?? ''}</p>
      <//>`;
    case 'signed-out':
      return html`<${StatusScreen} id="screen-signed-out" icon=${html`<${Logo} size=${56} />`} title=${`Sign in to connect this ${word}`}>
        <p>Use your Google account or your email. Your browser opens for a moment, and this window carries on by itself.</p>
        ${snap.error && html`<p class="danger" id="snap-error">${snap.error}</p>`}
        <${ActionButton} id="sign-in" label="Sign in" busyText="Opening your browser…" action=${() => App.Login()} toasts=${toasts} />
        <p class="muted small">New to Velmora? Signing in for the first time creates your account and your network.</p>
      <//>`;
    case 'signing-in':
      return html`<${StatusScreen} id="screen-signing-in" icon=${html`<${Dot} />`} title="Finish in your browser">
        <p>Sign in and approve this ${word} on the page that opened. This window moves on by itself when you're done.</p>
        <${ActionButton} label="Open the sign-in page again" action=${() => App.OpenLogin()} toasts=${toasts} />
        <${ActionButton} kind="ghost" label="Cancel" action=${() => App.Logout()} toasts=${toasts} />
      <//>`;
    case 'approval':
      return html`<${StatusScreen} id="screen-approval" icon=${html`<${Dot} />`} title="Waiting for approval">
        <p>An admin of your network needs to approve this ${word}. It connects on its own as soon as they do.</p>
      <//>`;
    default:
      return html`<${ConnectionScreen} snap=${snap} word=${word} toasts=${toasts} />`;
  }
}

function Page({ word }) {
  const [state, setState] = useState(null);
  const [toast, setToast] = useState(null);
  const [panel, setPanel] = useState(null);
  const toasts = useRef(null);
  if (!toasts.current) toasts.current = new Toasts(setToast);

  useEffect(() => {
    listenForDrops(toasts.current);
    const off = on('state', setState);
    App.State()
      .then(setState)
      .catch((e) => toasts.current.show(e.message));
    return off;
  }, []);

  // The service's update status arrives in the snapshot; this only asks it
  // to look again now and then.
  useEffect(() => {
    let last = 0;
    const check = () => {
      if (document.visibilityState !== 'visible' || Date.now() - last < UPDATE_CHECK_MS) return;
      last = Date.now();
      App.CheckUpdate().catch(() => {});
    };
    last = Date.now();
    App.CheckUpdate().catch(() => {});
    window.addEventListener('focus', check);
    document.addEventListener('visibilitychange', check);
    return () => {
      window.removeEventListener('focus', check);
      document.removeEventListener('visibilitychange', check);
    };
  }, []);

  const screen = chooseScreen(state);
  const signedIn = screen === 'main' || screen === 'approval';
  return html`<div class="frame">
    <${TitleBar} screen=${screen} snap=${state?.snap} word=${word} toasts=${toasts.current} openPanel=${setPanel} />
    <main class="content">
      <${Body} screen=${screen} state=${state} word=${word} toasts=${toasts.current} />
    </main>
    ${signedIn &&
    panel === 'exit-node' &&
    html`<${ExitNodePanel} snap=${state?.snap} word=${word} toasts=${toasts.current} close=${() => setPanel(null)} />`}
    ${signedIn &&
    panel === 'remote-settings' &&
    html`<${RemoteSettingsPanel} word=${word} toasts=${toasts.current} close=${() => setPanel(null)} />`}
    ${signedIn &&
    panel === 'restart' &&
    html`<${RestartDialog} word=${word} toasts=${toasts.current} close=${() => setPanel(null)} />`}
    ${toast && html`<div class="toast" id="toast" role="status">${toast}</div>`}
  </div>`;
}

async function start() {
  installDragRegions(document);
  let platform = 'windows';
  try {
    platform = await App.Platform();
  } catch {
    // Any failure counts as the app's usual platform.
  }
  render(html`<${Page} word=${platformWord(platform)} />`, document.getElementById('app'));
}

start();
