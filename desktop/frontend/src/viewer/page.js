// The viewer page: in a browser, the page a remote-desktop host serves for
// itself; in the app's window, the viewer of the peer named in the address
// (?peer=<the peer record as JSON>), leaving back to the main page.
import { h, render } from 'preact';
import { useState } from 'preact/hooks';
import htm from 'htm';

import { installDragRegions } from '../bridge.js';
import { host, inApp } from './app.js';
import { RemoteViewer } from './screen.js';
import { osWord } from './rules.js';

const html = htm.bind(h);

// Some media use before any other: WebKit's web process aborts when the
// first media call of a page is VideoEncoder.isConfigSupported.
document.createElement('video').canPlayType('video/mp4');

async function readPlatform() {
  try {
    return String(await host.Platform());
  } catch {
    return 'windows';
  }
}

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
    render(html`<${RemoteViewer} peer=${peer} platform=${platform} os=${os} onLeave=${back} />`, root);
    return;
  }
  const name = location.hostname.split('.')[0];
  document.title = `${name} · Velmora`;
  const os = await viewedOS();
  const peer = { name, fqdn: location.hostname, ipv4: location.hostname, os, online: true, lastSeen: '', path: 'direct' };
  render(html`<${BrowserPage} peer=${peer} platform=${platform} />`, root);
}

start();
