// The exit-node panel: where this machine's internet traffic goes, and
// whether it offers itself to the others.
import { useEffect, useMemo, useState } from 'preact/hooks';

import { App } from '../bridge.js';
import { asSentence, exitNodeChoices, run } from '../logic.js';
import { Switch, html } from '../components/ui.js';

/** @param {{snap: any, word: string, toasts: any, close: () => void}} props */
export function ExitNodePanel({ snap, word, toasts, close }) {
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
      <p class="muted">
        Send this ${word}'s internet traffic out through another of your machines, or let the others use this one.
      </p>
      ${routing === null && html`<p id="routing-old">Update Velmora on this ${word} to choose this here.</p>`}
      ${
        routing &&
        html`<div class="panel-body">
          <div class="label">Send my traffic through</div>
          <div class="radios" role="radiogroup">
            ${choices.entries.map(
              (c) =>
                html`<label class=${`radio ${c.enabled ? '' : 'disabled'}`} key=${c.name}>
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
          ${
            choices.chosen &&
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
            </div>`
          }
          ${snap?.routingProblem && html`<p class="danger">${asSentence(snap.routingProblem)}</p>`}
          ${
            !choices.anyOffer &&
            html`<p class="muted small">
              No machine is an exit node yet. Turn one on below, on the machine that should carry the traffic, then
              switch it on under Routes in the admin console.
            </p>`
          }
          <div class="row">
            <div class="grow">
              <div>Run as exit node</div>
              <div class="muted small">
                ${
                  routing.advertiseExitNode
                    ? 'Offered. An admin switches it on under Routes.'
                    : `Let your other devices use this ${word}'s internet`
                }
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
        </div>`
      }
      <div class="panel-actions"><button class="btn btn-primary" id="panel-done" onClick=${close}>Done</button></div>
    </div>
  </div>`;
}
