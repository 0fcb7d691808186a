// The devices screen: the list of the owner's machines with search, pill,
// badges and actions (control, copy, send files, wake), the file transfers
// under their rows, and the restart dialog. Names and texts from other
// machines are rendered as text, never as markup.
import { h } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import htm from 'htm';

import { App, on } from '../bridge.js';
import { asSentence, peerBadge, peerReached, run } from '../logic.js';
import { useMenu } from '../components/ui.js';
import {
  SEARCH_ABOVE,
  TRANSFER_LINGER_MS,
  WAKE_ERROR_MS,
  WAKE_NOTE_MS,
  canControl,
  canSend,
  canWake,
  dropTargetAt,
  emptyList,
  mergeTransfer,
  osLogo,
  receivedToast,
  restartWords,
  transferLine,
  visiblePeers,
  wakingText,
} from './devices_logic.js';

const html = htm.bind(h);

const BADGE_TIPS = {
  direct: 'Straight between the two devices.',
  relay:
    "Through Velmora's relay for now: still encrypted end to end, a little slower. Velmora keeps looking for a direct path.",
};

// Transfers live as long as the page, also while another screen shows.
let transfers = {};
const lingering = new Map();
const watchers = new Set();
let listening = false;

function changed() {
  for (const fn of watchers) fn(transfers);
}

// Follows "drop:progress" and "drop:received" for the page's whole life.
export function listenForDrops(toasts) {
  if (listening) return;
  listening = true;
  on('drop:progress', (p) => {
    if (!p || !p.ip) return;
    transfers = mergeTransfer(transfers, p);
    clearTimeout(lingering.get(p.ip));
    if (p.state === 'done' || p.state === 'canceled') {
      lingering.set(
        p.ip,
        setTimeout(() => {
          dismissTransfer(p.ip);
        }, TRANSFER_LINGER_MS),
      );
    }
    changed();
  });
  on('drop:received', (r) => {
    if (!r) return;
    const path = String(r.path || '');
    const action = path ? { label: 'Show in folder', run: () => run(toasts, () => App.ShowFile(path)) } : undefined;
    toasts.show(receivedToast(r), action);
  });
  // The program hands over files dropped on the window with the drop point:
  // they go to the row under it, if that row takes files now.
  on('files:dropped', (d) => {
    const ip = dropTargetAt(document, d);
    if (ip) run(toasts, () => App.SendFiles(ip, d.paths));
  });
}

function dismissTransfer(ip) {
  transfers = { ...transfers };
  delete transfers[ip];
  changed();
}

function useTransfers() {
  const [t, set] = useState(transfers);
  useEffect(() => {
    watchers.add(set);
    return () => watchers.delete(set);
  }, []);
  return t;
}

// The file paths of a DOM drop (file: URIs of its uri-list).

function Transfer({ ip, t }) {
  const line = transferLine(t, asSentence);
  return html`<div class=${`transfer ${line.failed ? 'danger' : ''}`} data-transfer=${ip}>
    <span class="grow">${line.text}</span>
    ${
      t.state === 'sending' &&
      html`<span class="muted">${line.percent}%</span>
        <button class="link" onClick=${() => App.CancelSend(ip)}>Cancel</button>
        <div class="bar"><div class="bar-fill" style=${`width:${line.percent}%`}></div></div>`
    }
    ${t.state === 'failed' && html`<button class="link" onClick=${() => dismissTransfer(ip)}>OK</button>`}
  </div>`;
}

function Row({ p, snap, wish, toasts, openViewer, transfer, note, setNote }) {
  const [hover, setHover] = useState(false);
  const { open: menu, toggle, close, mark } = useMenu();
  const [active, setActive] = useState(false);
  const send = canSend(snap, wish, p);
  const wake = canWake(snap, wish, p);
  const control = canControl(snap, wish, p);
  const copy = (text, what) =>
    run(toasts, async () => {
      await App.Copy(text);
      toasts.show(`Copied ${what}`);
    });
  const sendFiles = async (paths) => {
    if (paths?.length) await run(toasts, () => App.SendFiles(p.ipv4, paths));
  };
  const pick = () =>
    run(toasts, async () => {
      close();
      await sendFiles(await App.PickFiles(p.name));
    });
  const doWake = async () => {
    setNote(p.ipv4, { tone: 'busy', text: 'Asking…' });
    try {
      const via = await App.Wake(p.ipv4);
      setNote(p.ipv4, { tone: 'busy', text: wakingText(via) }, WAKE_NOTE_MS);
    } catch (e) {
      setNote(p.ipv4, { tone: 'error', text: asSentence(e instanceof Error ? e.message : e) }, WAKE_ERROR_MS);
    }
  };
  const drop = send
    ? {
        'data-drop-ip': p.ipv4,
        onDragOver: (e) => {
          e.preventDefault();
          setActive(true);
        },
        onDragLeave: () => setActive(false),
        // The files themselves come from the program, with their paths.
        onDrop: (e) => {
          e.preventDefault();
          setActive(false);
        },
      }
    : {};
  const tip = p.online ? (BADGE_TIPS[p.path] ?? 'Online. Working out how to reach it.') : '';
  return html`<li
    class=${`device ${active ? 'drop-active' : ''}`}
    data-ip=${p.ipv4}
    onMouseEnter=${() => setHover(true)}
    onMouseLeave=${() => setHover(false)}
    ...${drop}
  >
    <div class="device-main">
      <span class=${`os os-${osLogo(p.os)}`} aria-hidden="true"
        ><span class=${`dot ${peerReached(p) ? 'dot-on' : p.online ? 'dot-wait' : ''}`}></span
      ></span>
      <div class="grow">
        <div class=${`name ${p.online ? '' : 'muted'}`}>${p.name}</div>
        <div class="muted small">${p.ipv4}</div>
      </div>
      ${
        hover || menu
          ? html`<div class="row-actions">
              ${wake && html`<button class="btn btn-ghost" data-action="wake" onClick=${doWake}>Wake</button>`}
              ${
                control &&
                html`<button class="btn btn-ghost" data-action="control" onClick=${() => openViewer(p)}>
                  Control ${p.name}
                </button>`
              }
              <button
                class="icon-btn"
                data-action="copy-address"
                title="Copy address"
                aria-label="Copy address"
                onClick=${() => copy(p.ipv4, `${p.name}'s address`)}
              >
                <span class="icon icon-copy"></span>
              </button>
              <button
                class="icon-btn"
                data-action="copy-name"
                title="Copy name"
                aria-label="Copy name"
                onClick=${() => copy(p.fqdn || p.name, `${p.name}'s name`)}
              >
                <span class="icon icon-name"></span>
              </button>
              <button
                class="icon-btn menu-button"
                data-action="more"
                title="More"
                aria-label="More"
                ...${mark}
                onClick=${toggle}
              >
                <span class="icon icon-more"></span>
              </button>
              ${
                menu &&
                html`<div class="menu" role="menu" ...${mark}>
                  ${
                    send
                      ? html`<button role="menuitem" data-action="send-files" onClick=${pick}>Send files…</button>`
                      : html`<div class="muted small">Nothing more</div>`
                  }
                </div>`
              }
            </div>`
          : html`<span class="badge" title=${tip}>${peerBadge(p)}</span>`
      }
    </div>
    ${
      transfer
        ? html`<${Transfer} ip=${p.ipv4} t=${transfer} />`
        : note &&
          html`<div class=${`wake-note ${note.tone === 'error' ? 'danger' : 'muted'}`}>
            ${note.text}
            ${note.tone === 'error' && html`<button class="link" onClick=${() => setNote(p.ipv4, null)}>OK</button>`}
          </div>`
    }
  </li>`;
}

// The list of the owner's machines, under the status card.
export function DevicesList({ snap, wish, toasts, openViewer }) {
  const [pill, setPill] = useState('all');
  const [search, setSearch] = useState('');
  const [notes, setNotes] = useState({});
  const list = useTransfers();
  const peers = snap?.peers ?? [];
  const shown = visiblePeers(peers, pill, search);
  const empty = emptyList(peers, shown, search);
  const online = peers.filter((p) => p.online).length;
  const setNote = (ip, note, ms) => {
    setNotes((n) => ({ ...n, [ip]: note }));
    if (note && ms) setTimeout(() => setNotes((n) => (n[ip] === note ? { ...n, [ip]: null } : n)), ms);
  };
  // A note goes once its machine shows as online.
  useEffect(() => {
    const up = peers.filter((p) => p.online && notes[p.ipv4]);
    if (up.length) setNotes((n) => ({ ...n, ...Object.fromEntries(up.map((p) => [p.ipv4, null])) }));
  }, [snap]);
  return html`<div class="devices-block">
    <div class="devices-head">
      <h2>Devices</h2>
      <span class="muted" id="devices-count">${online} of ${peers.length} online</span>
      ${
        peers.length > 0 &&
        html`<div class="pills" role="tablist">
          <button class=${`pill ${pill === 'all' ? 'pill-on' : ''}`} id="pill-all" onClick=${() => setPill('all')}>
            All
          </button>
          <button
            class=${`pill ${pill === 'online' ? 'pill-on' : ''}`}
            id="pill-online"
            onClick=${() => setPill('online')}
          >
            Online
          </button>
        </div>`
      }
    </div>
    ${
      peers.length > SEARCH_ABOVE &&
      html`<input
        id="devices-search"
        class="search"
        type="search"
        placeholder="Search by name or address"
        value=${search}
        onInput=${(e) => setSearch(e.currentTarget.value)}
      />`
    }
    <ul class=${`devices ${wish ? '' : 'dimmed'}`} id="devices">
      ${
        empty &&
        html`<li class="empty">
          <div class="name">${empty.title}</div>
          <div class="muted">${empty.line}</div>
        </li>`
      }
      ${shown.map(
        (p) =>
          html`<${Row}
            key=${p.ipv4 || p.name}
            p=${p}
            snap=${snap}
            wish=${wish}
            toasts=${toasts}
            openViewer=${openViewer}
            transfer=${list[p.ipv4]}
            note=${notes[p.ipv4]}
            setNote=${setNote}
          />`,
      )}
    </ul>
  </div>`;
}

// "Restart into…": the firmware's boot entries, then a confirmation.
export function RestartDialog({ word, toasts, close }) {
  const [entries, setEntries] = useState(null); // null: checking
  const [error, setError] = useState('');
  const [chosen, setChosen] = useState(null);
  const [asking, setAsking] = useState(false);
  useEffect(() => {
    App.BootEntries()
      .then((l) => setEntries(l ?? []))
      .catch((e) => {
        setError(asSentence(e instanceof Error ? e.message : e));
        setEntries([]);
      });
  }, []);
  const restart = async () => {
    const w = restartWords(chosen, word);
    setAsking(true);
    setError('');
    try {
      await App.Restart(w.id);
      toasts.show(w.toast);
      close();
    } catch (e) {
      setError(asSentence(e instanceof Error ? e.message : e));
      setAsking(false);
    }
  };
  return html`<div class="overlay" onMouseDown=${(e) => e.target === e.currentTarget && !asking && close()}>
    <div class="panel" id="restart-dialog" role="dialog" aria-label="Restart into">
      ${
        chosen
          ? html`<h2>${restartWords(chosen, word).title}</h2>
              <p class="muted">
                This ${word} restarts in a moment. Save your work first: open apps close without asking.
              </p>
              ${error && html`<p class="danger">${error}</p>`}
              <div class="panel-actions">
                <button class="btn btn-ghost" disabled=${asking} onClick=${() => setChosen(null)}>Back</button>
                <button class="btn btn-danger" id="restart-now" disabled=${asking} onClick=${restart}>
                  ${asking ? 'Restarting…' : 'Restart now'}
                </button>
              </div>`
          : html`<h2>Restart into…</h2>
              <p class="muted">
                Choose the system this ${word} starts next. It goes back to its usual one the time after.
              </p>
              ${entries === null && html`<p class="muted">Checking…</p>`}
              ${error && html`<p class="danger">${error}</p>`}
              ${(entries ?? []).map(
                (e) =>
                  html`<button class="btn btn-list" key=${e.id} data-entry=${e.id} onClick=${() => setChosen(e)}>
                    <span class="grow">${e.name}</span>
                    ${e.current && html`<span class="badge">Running now</span>`}
                  </button>`,
              )}
              <div class="panel-actions"><button class="btn btn-ghost" onClick=${close}>Cancel</button></div>`
      }
    </div>
  </div>`;
}
