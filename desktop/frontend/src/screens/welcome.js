// First-run guidance: the welcome before signing in and "You're connected"
// after it.
import { App } from '../bridge.js';
import { Logo, Steps, html } from '../components/ui.js';
import { run } from '../logic.js';

// The download page: the machine's own coordination server's.
/** @param {string | undefined} serverUrl */
export function downloadURL(serverUrl) {
  try {
    return new URL('/download', serverUrl || 'https://velmora.net').toString();
  } catch {
    return 'https://velmora.net/download';
  }
}

/** @param {{next: () => void}} props */
export function Welcome({ next }) {
  return html`<section class="status-screen" id="screen-welcome">
    <${Logo} size=${56} />
    <h1 id="screen-title">Welcome to Velmora</h1>
    <${Steps} step=${1} />
    <p>One private network for your computers, phones and servers, so they reach each other from anywhere.</p>
    <button id="get-started" class="btn btn-primary" onClick=${next}>Get started</button>
  </section>`;
}

/** @param {{snap: any, word: string, toasts: any, done: () => void}} props */
export function Connected({ snap, word, toasts, done }) {
  const self = snap?.self;
  const link = downloadURL(snap?.serverUrl);
  const copy = (/** @type {string} */ text, /** @type {string} */ what) =>
    run(toasts, async () => {
      await App.Copy(text);
      toasts.show(`Copied ${what}`);
    });
  return html`<section class="status-screen" id="screen-connected">
    <h1 id="screen-title">You're connected</h1>
    <${Steps} step=${3} />
    <p>This ${word} is on your private network. Other devices reach it by its name or address.</p>
    ${
      self &&
      html`<div class="box">
        <div class="label">This ${word}</div>
        <div class="name">${self.name}</div>
        <button class="chip" id="welcome-ip" onClick=${() => copy(self.ipv4, `this ${word}'s address`)}>
          ${self.ipv4}
        </button>
      </div>`
    }
    <div class="box">
      <div class="label">Add your next device</div>
      <p class="muted small">
        Install Velmora on your phone, another computer or a server, and sign in with the same account.
      </p>
      <div class="row">
        <button id="get-app" class="btn btn-primary" onClick=${() => run(toasts, () => App.OpenURL(link))}>
          Get the app ↗
        </button>
        <button id="copy-link" class="btn btn-ghost" onClick=${() => copy(link, 'the download link')}>Copy link</button>
      </div>
    </div>
    <p class="muted small">Tip: the Velmora service keeps this ${word} connected when this window is closed.</p>
    <button id="guide-done" class="btn btn-primary" onClick=${done}>Done</button>
  </section>`;
}
