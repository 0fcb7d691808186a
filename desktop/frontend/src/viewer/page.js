// The viewer page: in a browser, the page a remote-desktop host serves for
// itself; in the app's window, the viewer of the peer named in the address
// (?peer=<the peer record as JSON>), leaving back to the main page.
import { h, render } from 'preact';
import { useEffect, useReducer, useRef, useState } from 'preact/hooks';
import htm from 'htm';

import { App, installDragRegions, on } from '../bridge.js';
import { Toasts, platformWord, run } from '../logic.js';
import { RemoteControl } from '../remote_control.js';
import { RemotePrompt } from '../screens/remote.js';
import { inApp, readPlatform } from './app.js';
import { listenWhileViewing } from './events.js';
import { RemoteViewer } from './screen.js';
import { osWord } from './rules.js';

const html = htm.bind(h);

// Some media use before any other: WebKit's web process aborts when the
// first media call of a page is VideoEncoder.isConfigSupported.
document.createElement('video').canPlayType('video/mp4');

async function viewedOS() {
  try {
    const r = await fetch('/remote/v0/os');
    if (!r.ok) return 'windows';
    const os = (await r.text()).trim();
    return ['windows', 'macos', 'linux'].includes(os) ? os : 'windows';
  } catch {
    return 'windows';
  }
}

function BrowserPage({ peer, platform }) {
  const [viewing, setViewing] = useState(true);
  if (viewing) {
    return html`<${RemoteViewer} peer=${peer} platform=${platform} os=${peer.os} onLeave=${() => setViewing(false)} />`;
  }
  return html`<div class="rv-left" id="rv-left">
    <h2>Disconnected from ${peer.name}</h2>
    <p>You can close this tab.</p>
    <button class="btn btn-primary" id="rv-again" onClick=${() => setViewing(true)}>Connect again</button>
  </div>`;
}

// The viewer in the app's window, with what the main page would show over
// it meanwhile: the prompt of a control request for this computer, and toasts.
function AppViewer({ peer, platform, os, onLeave, lost }) {
  const [toast, setToast] = useState(/** @type {{text: string, action?: any} | null} */ (null));
  const [features, setFeatures] = useState(/** @type {string[]} */ ([]));
  const [, redraw] = useReducer((n) => n + 1, 0);
  const toasts = useRef(/** @type {Toasts | null} */ (null));
  if (!toasts.current) toasts.current = new Toasts((text, action) => setToast(text === null ? null : { text, action }));
  const control = useRef(/** @type {RemoteControl | null} */ (null));
  if (!control.current) {
    control.current = new RemoteControl({
      call: (method, ...args) => App[method](...args),
      toast: (t) => toasts.current?.show(t),
      changed: () => redraw(0),
    });
  }
  useEffect(() => {
    const show = (/** @type {any} */ state) => setFeatures(state?.snap?.features ?? []);
    const offState = on('state', show);
    App.State()
      .then(show)
      .catch(() => {});
    const stop = listenWhileViewing({
      on,
      control: /** @type {RemoteControl} */ (control.current),
      toast: (text, action) => toasts.current?.show(text, action),
      showFile: (path) => toasts.current && run(toasts.current, () => App.ShowFile(path)),
    });
    return () => {
      stop();
      offState();
    };
  }, []);
  const asked = !!control.current.request;
  return html`<div class="rv-page">
    <${RemoteViewer} peer=${peer} platform=${platform} os=${os} onLeave=${onLeave} holdKeys=${asked} lost=${lost} />
    <${RemotePrompt} control=${control.current} features=${features} word=${platformWord(platform)} />
    ${
      toast &&
      html`<div class="toast" id="toast" role="status">
        ${toast.text}${toast.action && html` <button class="link" onClick=${toast.action.run}>${toast.action.label}</button>`}
      </div>`
    }
  </div>`;
}

function appPeer() {
  try {
    const p = JSON.parse(new URLSearchParams(location.search).get('peer') ?? '');
    if (p && typeof p === 'object') return p;
  } catch {
    // No peer: back to the main page.
  }
  return null;
}

async function start() {
  const root = document.getElementById('app');
  const platform = await readPlatform();
  if (globalThis.matchMedia?.('(prefers-reduced-motion: reduce)').matches) document.body.classList.add('reduced');
  if (inApp) {
    installDragRegions(document);
    const peer = appPeer();
    const back = () => location.assign('/index.html');
    if (!peer) return back();
    const os = osWord(peer.os);
    // The app shows the page again, marked, after its web process ended.
    const lost = new URLSearchParams(location.search).get('lost') === '1';
    render(html`<${AppViewer} peer=${peer} platform=${platform} os=${os} onLeave=${back} lost=${lost} />`, root);
    return;
  }
  const name = location.hostname.split('.')[0];
  document.title = `${name} · Velmora`;
  const os = await viewedOS();
  const peer = {
    name,
    fqdn: location.hostname,
    ipv4: location.hostname,
    os,
    online: true,
    lastSeen: '',
    path: 'direct',
  };
  render(html`<${BrowserPage} peer=${peer} platform=${platform} />`, root);
}

start();
