// AI-agent requests: the card for the oldest request this machine can
// answer, and the agents panel with the approver section.
import { useEffect, useState } from 'preact/hooks';

import { App } from '../bridge.js';
import { agentCardText, approverView, decidableRequests, run } from '../logic.js';
import { Modal, Switch, html } from '../components/ui.js';

// Polls of the approver section.
const CONFIRM_POLL_MS = 4000;
const PENDING_POLL_MS = 5000;

/** @param {{snap: any, method: string, admin: string}} props */
export function AgentCard({ snap, method, admin }) {
  const list = decidableRequests(snap);
  const r = list[0];
  const [busy, setBusy] = useState(/** @type {'' | 'allow' | 'deny'} */ (''));
  const [failed, setFailed] = useState('');
  const [shownId, setShownId] = useState('');
  // A new request gets fresh buttons.
  if (r && r.id !== shownId) {
    setShownId(r.id);
    if (busy) setBusy('');
    if (failed) setFailed('');
  }
  if (!r) return null;
  const text = agentCardText(r, method, list.length - 1, admin);
  const decide = async (/** @type {boolean} */ allow) => {
    setBusy(allow ? 'allow' : 'deny');
    setFailed('');
    try {
      await App.AgentDecide(r.id, allow);
      // The card waits for the next snapshot to drop the request.
    } catch (e) {
      // Kept in the card: what went wrong may say what to install first.
      setFailed(e instanceof Error ? e.message : String(e));
      setBusy('');
    }
  };
  return html`<${Modal} id="agent-card" label="AI agent request">
    <h2 id="agent-title">${text.title}</h2>
    ${text.asked && html`<p class="muted small" id="agent-asked">${text.asked}</p>`}
    ${r.reason && html`<p id="agent-reason">“${r.reason}”</p>`}
    ${r.command && html`<pre class="code" id="agent-command">${r.command}</pre>`}
    ${r.path && html`<div class="mono small" id="agent-path">${r.path}</div>`}
    ${r.kind === 'write' && html`<pre class="code" id="agent-content">${r.content || '(empty)'}</pre>`}
    <p class="muted small" id="agent-note">${busy === 'allow' ? `Waiting for ${method}…` : text.note}</p>
    ${failed && html`<p class="danger small" id="agent-error">${failed}</p>`}
    <div class="panel-actions">
      <button id="agent-deny" class="btn btn-ghost" disabled=${Boolean(busy)} onClick=${() => decide(false)}>
        Deny
      </button>
      <button id="agent-allow" class="btn btn-primary" disabled=${Boolean(busy)} onClick=${() => decide(true)}>
        ${busy === 'allow' ? 'Waiting…' : 'Allow'}
      </button>
    </div>
  <//>`;
}

/** @param {{st: any, setSt: (s: any) => void, toasts: any}} props */
function ApproverSection({ st, setSt, toasts }) {
  const [running, setRunning] = useState('');
  const [pending, setPending] = useState(/** @type {any[]} */ ([]));
  const [allowing, setAllowing] = useState('');
  const view = approverView(st, { settingUp: running === 'SetUpApprover' });

  // While the key waits for confirmation, ask again.
  useEffect(() => {
    if (!view.pollConfirm) return undefined;
    const t = setInterval(() => {
      App.ApproverState()
        .then(setSt)
        .catch(() => {});
    }, CONFIRM_POLL_MS);
    return () => clearInterval(t);
  }, [view.pollConfirm]);

  useEffect(() => {
    if (!view.allowedHere) return undefined;
    const ask = () =>
      App.PendingApprovers()
        .then((l) => setPending(Array.isArray(l) ? l : []))
        .catch(() => {});
    ask();
    const t = setInterval(ask, PENDING_POLL_MS);
    return () => clearInterval(t);
  }, [view.allowedHere]);

  const press = async (/** @type {string} */ call) => {
    setRunning(call);
    await run(toasts, async () => setSt(await App[call]()));
    setRunning('');
  };
  const allow = async (/** @type {any} */ p) => {
    setAllowing(p.id);
    await run(toasts, async () => {
      await App.AllowComputer(p.id, p.name, p.fingerprint);
      setPending((l) => l.filter((x) => x.id !== p.id));
    });
    setAllowing('');
  };
  return html`<div class="approver" id="approver">
    <div class="label" id="approver-title">${view.title}</div>
    <p class="muted small" id="approver-text">${view.text}</p>
    <div class="row">
      ${view.buttons.map(
        (b) =>
          html`<button
            key=${b.id}
            id=${b.id}
            class="btn btn-ghost"
            disabled=${Boolean(running)}
            onClick=${() => press(b.call)}
          >
            ${b.label}
          </button>`,
      )}
    </div>
    ${
      view.buttons.some((b) => b.call === 'TurnOffDeviceOnly') &&
      html`<p class="muted small">
        Your workspace answers agent requests on devices only. Turning that off here takes effect at once; from the
        dashboard it waits a day.
      </p>`
    }
    ${
      view.allowedHere &&
      pending.map(
        (p) =>
          html`<div class="pending" key=${p.id}>
            <div>${p.name} wants to answer agent requests</div>
            <p class="muted small">
              Allow it only if you set it up there and it shows the code
              ${p.fingerprint}.${p.addedBy ? ` Added by ${p.addedBy}.` : ''}
            </p>
            <button class="btn btn-primary allow-computer" disabled=${Boolean(allowing)} onClick=${() => allow(p)}>
              ${allowing === p.id ? `Waiting for ${view.method}…` : 'Allow this computer'}
            </button>
          </div>`,
      )
    }
  </div>`;
}

/** @param {{word: string, toasts: any, close: () => void}} props */
export function AgentsPanel({ word, toasts, close }) {
  const [allowed, setAllowed] = useState(/** @type {boolean | null | undefined} */ (undefined)); // null: old service
  const [approver, setApprover] = useState(/** @type {any} */ (undefined));
  useEffect(() => {
    App.AgentsAllowed()
      .then((v) => setAllowed(Boolean(v)))
      .catch(() => setAllowed(null));
    App.ApproverState()
      .then(setApprover)
      .catch(() => setApprover(null));
  }, []);
  const [flipError, setFlipError] = useState('');
  const flip = async (/** @type {boolean} */ v) => {
    setFlipError('');
    try {
      setAllowed(Boolean(await App.SetAgentsAllowed(v)));
    } catch (e) {
      // Kept beside the switch: it may say what to install first.
      setFlipError(e instanceof Error ? e.message : String(e));
    }
  };
  return html`<${Modal} id="agents-panel" label="AI agents" close=${close}>
    <h2>AI agents</h2>
    <p class="muted">
      Agents you connect (Claude, Cursor and others) can look after this ${word}, as your workspace allows. A person
      allows every command or file change first.
    </p>
    ${allowed === null && html`<p id="agents-old">Update Velmora on this ${word} to choose this here.</p>`}
    ${
      typeof allowed === 'boolean' &&
      html`<div class="row">
        <div class="grow">
          <div>Let agents work here</div>
          <div class="muted small">
            ${allowed ? 'As your workspace allows' : "They can't run commands or touch files here"}
          </div>
        </div>
        <${Switch} id="agents-allowed" on=${allowed} onFlip=${flip} label="Let agents work here" />
      </div>`
    }
    ${flipError && html`<p class="danger small" id="agents-error">${flipError}</p>`}
    ${allowed !== null && approver && html`<${ApproverSection} st=${approver} setSt=${setApprover} toasts=${toasts} />`}
    <div class="panel-actions"><button class="btn btn-primary" id="panel-done" onClick=${close}>Done</button></div>
  <//>`;
}
