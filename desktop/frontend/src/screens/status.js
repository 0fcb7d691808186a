// The status screens: loading, setup, no service, error, signed out,
// signing in and waiting for approval.
import { App } from '../bridge.js';
import { ActionButton, Dot, Logo, Shield, StatusScreen, Steps, html } from '../components/ui.js';
import { asSentence } from '../logic.js';

/** @param {{setup: string, word: string, toasts: any}} props */
function SetupScreen({ setup, word, toasts }) {
  const update = setup === 'update';
  return html`<${StatusScreen}
    id="screen-setup"
    icon=${html`<${Logo} size=${56} />`}
    title=${update ? 'Finish updating' : `Set up Velmora on this ${word}`}
  >
    <p>
      ${
        update
          ? 'Velmora was updated. Its background service needs updating too, which takes a few seconds.'
          : `Velmora installs a background service and a network adapter that keep this ${word} connected. Your system asks for permission once.`
      }
    </p>
    <${ActionButton}
      id="setup"
      label=${update ? 'Update' : 'Set up'}
      busyText="Setting up…"
      action=${() => App.Setup()}
      toasts=${toasts}
    />
  <//>`;
}

/**
 * @param {{screen: string, state: any, word: string, toasts: any, step: number | null}} props
 */
export function StatusScreens({ screen, state, word, toasts, step }) {
  const snap = state?.snap;
  const steps = step ? html`<${Steps} step=${step} />` : null;
  switch (screen) {
    case 'loading':
      return html`<section class="status-screen" id="screen-loading"></section>`;
    case 'setup':
      return html`<${SetupScreen} setup=${state.setup} word=${word} toasts=${toasts} />`;
    case 'no-service':
      return html`<${StatusScreen}
        id="screen-no-service"
        icon=${html`<${Shield} tone="off" />`}
        title="The Velmora service isn't running"
      >
        <p>
          The background service connects this ${word}. Restart the ${word}, or reinstall Velmora if this doesn't go
          away.
        </p>
      <//>`;
    case 'error':
      return html`<${StatusScreen}
        id="screen-error"
        icon=${html`<${Shield} tone="warn" />`}
        title="Can't reach the service"
      >
        <p id="state-error">${asSentence(state.error)}</p>
      <//>`;
    case 'signed-out':
      return html`<${StatusScreen}
        id="screen-signed-out"
        icon=${html`<${Logo} size=${56} />`}
        title=${`Sign in to connect this ${word}`}
      >
        ${steps}
        <p>
          Use your Google account or your email. Your browser opens for a moment, and this window carries on by itself.
        </p>
        ${snap.error && html`<p class="danger" id="snap-error">${snap.error}</p>`}
        <${ActionButton}
          id="sign-in"
          label="Sign in"
          busyText="Opening your browser…"
          action=${() => App.Login()}
          toasts=${toasts}
        />
        <p class="muted small">New to Velmora? Signing in for the first time creates your account and your network.</p>
      <//>`;
    case 'signing-in':
      return html`<${StatusScreen} id="screen-signing-in" icon=${html`<${Dot} />`} title="Finish in your browser">
        ${steps}
        <p>
          Sign in and approve this ${word} on the page that opened. This window moves on by itself when you're done.
        </p>
        <${ActionButton}
          id="open-login"
          label="Open the sign-in page again"
          action=${() => App.OpenLogin()}
          toasts=${toasts}
        />
        <${ActionButton} id="cancel-login" kind="ghost" label="Cancel" action=${() => App.Logout()} toasts=${toasts} />
      <//>`;
    case 'approval':
      return html`<${StatusScreen} id="screen-approval" icon=${html`<${Dot} />`} title="Waiting for approval">
        <p>An admin of your network needs to approve this ${word}. It connects on its own as soon as they do.</p>
      <//>`;
    default:
      return null;
  }
}
