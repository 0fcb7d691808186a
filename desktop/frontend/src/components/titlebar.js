// The title bar: the window's drag region, the update control, the account
// menu and the window buttons.
import { useEffect } from 'preact/hooks';

import { App } from '../bridge.js';
import { networkName, run, updateUnavailable } from '../logic.js';
import { Logo, html, useMenu } from './ui.js';

/** @param {any} u */
export function updateOffered(u) {
  return Boolean(u && u.available && !u.unsupported && u.state !== 'downloading' && u.state !== 'installing');
}

/**
 * @param {{screen: string, snap: any, word: string, toasts: any, openPanel: (name: string) => void,
 *   bootEntries: number, menuToggled: () => void}} props
 */
export function TitleBar({ screen, snap, word, toasts, openPanel, bootEntries, menuToggled }) {
  const { open: menu, toggle, close, mark } = useMenu();
  const update = snap?.update;
  const updating = update && (update.state === 'downloading' || update.state === 'installing');
  const signedIn = screen === 'main' || screen === 'approval';
  const remote = (snap?.features ?? []).includes('remote-desktop');
  useEffect(() => menuToggled(), [menu]);
  const choose = (/** @type {() => unknown} */ fn) => () => {
    close();
    fn();
  };
  const self = snap?.self;
  return html`<header class="titlebar" data-drag="window">
    <div class="brand"><${Logo} /><span>Velmora</span></div>
    <div class="titlebar-actions" data-drag="none">
      ${
        updating &&
        html`<button
          class="btn btn-ghost"
          disabled
          title="Installing the new version. Velmora restarts by itself in a moment."
        >
          Updating…
        </button>`
      }
      ${
        !updating &&
        updateOffered(update) &&
        html`<button
          id="update"
          class="btn btn-accent"
          title=${`Update to ${update.latest}\nYou're on ${update.current}. Takes a few seconds.`}
          onClick=${() => run(toasts, () => App.UpdateNow())}
        >
          Update
        </button>`
      }
      ${
        !updating &&
        updateUnavailable(update) &&
        html`<span id="update-unavailable" class="muted small" title=${updateUnavailable(update)}>Can't update</span>`
      }
      ${
        signedIn &&
        html`<button id="account" class="icon-btn menu-button" aria-label="Account" ...${mark} onClick=${toggle}>
          <span class="icon icon-account"></span>
        </button>`
      }
      <button id="minimise" class="icon-btn" aria-label="Minimise" onClick=${() => App.Minimise()}>
        <span class="icon icon-minimise"></span>
      </button>
      <button id="close" class="icon-btn icon-btn-close" aria-label="Close" onClick=${() => App.Close()}>
        <span class="icon icon-close"></span>
      </button>
    </div>
    ${
      menu &&
      signedIn &&
      html`<div class="menu" role="menu" data-drag="none" ...${mark}>
        ${
          self &&
          html`<div class="menu-header">
            <div class="menu-name">${self.name}</div>
            <div class="muted">${networkName(self.fqdn)}</div>
          </div>`
        }
        <button id="menu-admin" role="menuitem" onClick=${choose(() => App.OpenAdmin())}>Open the admin console</button>
        ${
          remote &&
          html`<button id="menu-remote" role="menuitem" onClick=${choose(() => openPanel('remote-settings'))}>
            Remote control
          </button>`
        }
        <button id="menu-agents" role="menuitem" onClick=${choose(() => openPanel('agents'))}>AI agents</button>
        <button id="menu-exit-node" role="menuitem" onClick=${choose(() => openPanel('exit-node'))}>Exit node</button>
        ${
          bootEntries >= 2 &&
          html`<button id="menu-restart" role="menuitem" onClick=${choose(() => openPanel('restart'))}>
            Restart into…
          </button>`
        }
        <button role="menuitem" onClick=${choose(() => run(toasts, () => App.SwitchAccount()))}>Switch account</button>
        <button
          id="menu-sign-out"
          role="menuitem"
          class="danger"
          onClick=${choose(() => run(toasts, () => App.Logout()))}
        >
          Sign out of this ${word}
        </button>
        ${
          updateOffered(update) &&
          html`<button role="menuitem" onClick=${choose(() => run(toasts, () => App.UpdateNow()))}>
            Update to ${update.latest}
          </button>`
        }
        ${
          updateUnavailable(update) &&
          html`<button id="menu-update-unavailable" role="menuitem" disabled>${updateUnavailable(update)}</button>`
        }
        <div class="menu-version">
          Version ${snap?.version}${update?.latest && !update.available ? ' · up to date' : ''}
        </div>
      </div>`
    }
  </header>`;
}
