// The main page's entry: the title bar, the screen for the app's State,
// first-run guidance, toasts, the remote-control prompt and banner, the
// agent card and the panels. It holds no state of the node's own: it shows
// the State the app hands it.
import { render } from 'preact';
import { useEffect, useLayoutEffect, useReducer, useRef, useState } from 'preact/hooks';

import { App, installDragRegions, on } from './bridge.js';
import {
  Toasts,
  adminWord,
  approverMethod,
  chooseScreen,
  onboarding,
  onboardingValue,
  osWord,
  platformOf,
  platformWord,
} from './logic.js';
import { RemoteControl } from './remote_control.js';
import { TitleBar } from './components/titlebar.js';
import { backFromViewer, quietContextMenu } from './components/viewing.js';
import { html } from './components/ui.js';
import { AgentCard, AgentsPanel } from './screens/agents.js';
import { RemoteBanner, RemotePrompt } from './screens/remote.js';
import {
  DevicesScreen,
  ExitNodePanel,
  RemoteHome,
  RemoteSettingsPanel,
  RestartDialog,
  listenForDrops,
  openViewer,
} from './screens/slots.js';
import { StatusScreens } from './screens/status.js';
import { Connected, Welcome } from './screens/welcome.js';

// CheckUpdate is asked again on focus at most this often.
const UPDATE_CHECK_MS = 600_000;
const ONBOARDING_KEY = 'onboarding';
// The toast's distance from the window's bottom, and a gap above it.
const TOAST_GAP_PX = 18 + 10;

function readOnboarding() {
  try {
    return onboardingValue(localStorage.getItem(ONBOARDING_KEY));
  } catch {
    return 'new';
  }
}

/** @param {string} v */
function storeOnboarding(v) {
  try {
    localStorage.setItem(ONBOARDING_KEY, v);
  } catch {
    // A page without storage shows the guidance again next time.
  }
}

/** @param {{word: string, platform: string}} props */
function Page({ word, platform }) {
  const [state, setState] = useState(/** @type {any} */ (null));
  const [toast, setToast] = useState(
    /** @type {{text: string, action?: import('./logic.js').ToastAction} | null} */ (null),
  );
  const [panel, setPanel] = useState(/** @type {string | null} */ (null));
  const [tab, setTab] = useState('devices');
  const [stored, setStored] = useState(readOnboarding);
  const [bootEntries, setBootEntries] = useState(0);
  const [, redraw] = useReducer((n) => n + 1, 0);
  const sawSignIn = useRef(false);
  const toasts = useRef(/** @type {Toasts | null} */ (null));
  if (!toasts.current) toasts.current = new Toasts((text, action) => setToast(text === null ? null : { text, action }));
  const remote = useRef(/** @type {RemoteControl | null} */ (null));
  if (!remote.current) {
    remote.current = new RemoteControl({
      call: (method, ...args) => App[method](...args),
      toast: (t) => toasts.current?.show(t),
      changed: () => redraw(0),
    });
  }
  const control = remote.current;

  useEffect(() => {
    const offs = [
      on('state', setState),
      on('remote:request', (r) => control.onRequest(r)),
      on('remote:request-done', (id) => control.onRequestDone(id)),
      on('remote:start', (r) => control.onStart(r)),
      on('remote:end', (id) => control.onEnd(id)),
      on('remote:ended', (t) => toasts.current?.show(String(t))),
      on('clip:skipped', (t) => toasts.current?.show(String(t))),
    ];
    if (toasts.current) listenForDrops(toasts.current);
    control.resume();
    App.State()
      .then(setState)
      .catch((e) => toasts.current?.show(e.message));
    return () => offs.forEach((off) => off());
  }, []);

  // The service's update status arrives in the snapshot; this only asks it
  // to look again now and then.
  useEffect(() => {
    let last = Date.now();
    const check = () => {
      if (document.visibilityState !== 'visible' || Date.now() - last < UPDATE_CHECK_MS) return;
      last = Date.now();
      App.CheckUpdate().catch(() => {});
    };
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
  if (screen === 'signed-out' || screen === 'signing-in') sawSignIn.current = true;
  const guide = onboarding(stored, screen, sawSignIn.current);
  const keep = (/** @type {string} */ v) => {
    storeOnboarding(v);
    setStored(v);
  };
  useEffect(() => {
    if (guide.store) keep(guide.store);
  }, [guide.store]);
  useEffect(() => {
    if (guide.guide) App.Focus().catch(() => {});
  }, [guide.guide]);

  // Boot entries for the menu: at once while signed in, and whenever the menu opens or closes.
  const askBoot = () => {
    App.BootEntries()
      .then((l) => setBootEntries(Array.isArray(l) ? l.length : 0))
      .catch(() => setBootEntries(0));
  };
  useEffect(() => {
    if (signedIn) askBoot();
  }, [signedIn]);

  const snap = state?.snap;
  const features = snap?.features ?? [];
  const tabs = screen === 'main' && !guide.guide && features.includes('remote-desktop');
  const step = stored !== 'done' && (screen === 'signed-out' || screen === 'signing-in') ? 2 : null;
  let body;
  if (guide.guide === 'welcome') body = html`<${Welcome} next=${() => keep('welcomed')} />`;
  else if (guide.guide === 'connected')
    body = html`<${Connected} snap=${snap} word=${word} toasts=${toasts.current} done=${() => keep('done')} />`;
  else if (screen !== 'main')
    body = html`<${StatusScreens}
      screen=${screen}
      state=${state}
      word=${word}
      toasts=${toasts.current}
      step=${step}
    />`;
  else if (tabs && tab === 'remote')
    body = html`<${RemoteHome}
      snap=${snap}
      word=${word}
      platform=${platform}
      toasts=${toasts.current}
      openViewer=${openViewer}
    />`;
  else body = html`<${DevicesScreen} snap=${snap} word=${word} platform=${platform} toasts=${toasts.current} />`;

  // A panel leaves room under it for the toast, so that the toast never
  // covers the panel's buttons.
  const frame = useRef(/** @type {HTMLDivElement | null} */ (null));
  const toastBox = useRef(/** @type {HTMLDivElement | null} */ (null));
  useLayoutEffect(() => {
    const h = toastBox.current ? toastBox.current.offsetHeight + TOAST_GAP_PX : 0;
    frame.current?.style.setProperty('--toast-space', `${h}px`);
  }, [toast]);

  const close = () => setPanel(null);
  return html`<div class="frame" ref=${frame}>
    <${TitleBar}
      screen=${screen}
      snap=${snap}
      word=${word}
      toasts=${toasts.current}
      openPanel=${setPanel}
      bootEntries=${bootEntries}
      menuToggled=${() => signedIn && askBoot()}
    />
    <${RemoteBanner} control=${control} word=${word} />
    <main class="content" key=${guide.guide || screen}>
      ${
        tabs &&
        html`<div class="tabs" role="tablist">
          <button id="tab-devices" role="tab" aria-selected=${tab === 'devices'} onClick=${() => setTab('devices')}>
            Devices
          </button>
          <button id="tab-remote" role="tab" aria-selected=${tab === 'remote'} onClick=${() => setTab('remote')}>
            Remote control
          </button>
        </div>`
      }
      ${body}
    </main>
    ${signedIn && panel === 'exit-node' && html`<${ExitNodePanel} snap=${snap} word=${word} toasts=${toasts.current} close=${close} />`}
    ${signedIn && panel === 'agents' && html`<${AgentsPanel} word=${word} toasts=${toasts.current} close=${close} />`}
    ${signedIn && panel === 'remote-settings' && html`<${RemoteSettingsPanel} word=${word} toasts=${toasts.current} close=${close} />`}
    ${signedIn && panel === 'restart' && html`<${RestartDialog} word=${word} toasts=${toasts.current} close=${close} />`}
    ${signedIn && !control.request && html`<${AgentCard} snap=${snap} toasts=${toasts.current} method=${approverMethod} admin=${adminWord(platform)} />`}
    <${RemotePrompt} control=${control} features=${features} word=${word} />
    ${
      toast &&
      html`<div class="toast" id="toast" role="status" ref=${toastBox}>
        ${toast.text}${toast.action && html` <button class="link" onClick=${toast.action.run}>${toast.action.label}</button>`}
      </div>`
    }
  </div>`;
}

async function start() {
  // A harmless media call first: WebKit's media stack must not meet an
  // encoder check as the page's first media call.
  try {
    document.createElement('video').canPlayType('video/mp4');
  } catch {
    // No media here: nothing to warm up.
  }
  installDragRegions(document);
  quietContextMenu(document);
  // Back from the viewer: the window takes the main page's size again.
  if (backFromViewer()) App.RemoteView(false).catch(() => {});
  let answer;
  try {
    answer = await App.Platform();
  } catch {
    // Any failure counts as the app's usual platform.
  }
  const platform = platformOf(answer);
  const root = document.getElementById('app');
  if (root) render(html`<${Page} word=${platformWord(platform)} platform=${osWord(platform)} />`, root);
}

start();
