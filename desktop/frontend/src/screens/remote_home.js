// The remote-control home ("Remote control" tab): this machine's id, the
// connect box, and the recent, favourite and all-device cards.
import { h } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import htm from 'htm';

import { App } from '../bridge.js';
import { run, timeSince } from '../logic.js';
import { useMenu } from '../components/ui.js';
import { osLogo } from './devices_logic.js';
import {
  cardKey,
  cardLists,
  cardReason,
  connectAction,
  errorText,
  formatID,
  ownMachine,
  parseRemoteID,
  suggestions,
} from './remote_home_logic.js';

const html = htm.bind(h);
const PERMISSIONS_MS = 2000;
const BLUR_GRACE_MS = 120;

function Card({ card, tab, toasts, connect, setSessions }) {
  const { open: menu, toggle, close, mark } = useMenu();
  const why = cardReason(card);
  const thumb = card.session?.thumb;
  const line = card.session
    ? `Connected ${timeSince(card.session.at)}`
    : card.peer?.online
      ? 'Online'
      : card.peer?.lastSeen
        ? `Seen ${timeSince(card.peer.lastSeen)}`
        : 'Offline';
  const copy = (text, what) =>
    run(toasts, async () => {
      await App.Copy(text);
      toasts.show(`Copied ${what}`);
    });
  return html`<li class=${`card-remote ${why ? 'greyed' : ''}`} data-key=${card.key}>
    <button class="card-thumb" title=${why || 'Connect'} onClick=${() => connect(card)}>
      ${thumb ? html`<img src=${thumb} alt="" />` : html`<span class=${`os os-large os-${osLogo(card.os)}`}></span>`}
    </button>
    <div class="card-text">
      <div class="name">${card.name}</div>
      <div class="muted small"><span class=${`dot ${card.peer?.online ? 'dot-on' : ''}`}></span> ${line}</div>
    </div>
    <button
      class="icon-btn"
      data-action="favorite"
      title=${card.favorite ? 'Remove from favorites' : 'Add to favorites'}
      aria-label=${card.favorite ? 'Remove from favorites' : 'Add to favorites'}
      onClick=${() => run(toasts, async () => setSessions(await App.SetFavorite(card.key, !card.favorite)))}
    >
      <span class=${`icon ${card.favorite ? 'icon-star-on' : 'icon-star'}`}></span>
    </button>
    <button class="icon-btn menu-button" title="More" aria-label="More" ...${mark} onClick=${toggle}>
      <span class="icon icon-more"></span>
    </button>
    ${
      menu &&
      html`<div class="menu" role="menu" ...${mark} onClick=${close}>
        ${!why && html`<button role="menuitem" onClick=${() => connect(card)}>Connect</button>`}
        ${
          card.key.includes('.') &&
          html`<button
            role="menuitem"
            onClick=${() => copy(`https://${card.key}:41115`, `${card.name}'s browser link`)}
          >
            Copy browser link
          </button>`
        }
        ${
          tab === 'recent' &&
          card.session &&
          html`<button
            role="menuitem"
            onClick=${() => run(toasts, async () => setSessions(await App.ForgetRemoteSession(card.key)))}
          >
            Remove from recent
          </button>`
        }
      </div>`
    }
  </li>`;
}

// openViewer(peer) opens the viewer on a peer (with "remoteId" when
// connected by id).
export function RemoteHome({ snap, word, platform, toasts, openViewer }) {
  const [sessions, setSessions] = useState({ recent: [], favorites: [] });
  const [tab, setTab] = useState('recent');
  const [link, setLink] = useState('');
  const [off, setOff] = useState(false);
  const [unsupported, setUnsupported] = useState('');
  const [busy, setBusy] = useState(null);
  const [text, setText] = useState('');
  const [open, setOpen] = useState(false);
  const blur = useRef(null);
  useEffect(() => {
    App.RemoteHome(true).catch(() => {});
    App.RemoteSessions()
      .then((s) => {
        const v = s ?? { recent: [], favorites: [] };
        setSessions(v);
        if (!(v.recent ?? []).length) setTab('all');
      })
      .catch(() => setTab('all'));
    App.RemoteBrowserURL()
      .then((u) => setLink(u ?? ''))
      .catch(() => {});
    // Read again while shown: whether others can ask changes with the
    // service (it refuses the app while the person here holds it back).
    const settings = () =>
      App.RemoteSettings()
        .then((s) => {
          setOff(Boolean(s?.off));
          setUnsupported(typeof s?.unsupported === 'string' ? s.unsupported : '');
        })
        .catch(() => {});
    settings();
    const ask = () => {
      App.RemotePermissions().catch(() => {});
      settings();
    };
    const t = setInterval(ask, PERMISSIONS_MS);
    window.addEventListener('focus', ask);
    return () => {
      clearInterval(t);
      window.removeEventListener('focus', ask);
      App.RemoteHome(false).catch(() => {});
    };
  }, []);

  const self = snap?.self ?? {};
  const own = self.remoteId ?? '';
  const lists = cardLists(snap?.peers, sessions, ownMachine(snap, platform));
  const favs = new Set(sessions.favorites ?? []);
  for (const l of Object.values(lists)) for (const c of l) c.favorite = favs.has(c.key);
  const id = parseRemoteID(text);
  const ownID = id !== null && id === own;
  const sugg = id === null ? suggestions(snap?.peers, text) : [];

  const connectID = async (rid) => {
    setBusy(rid);
    try {
      const peer = await App.RemoteConnectID(rid);
      openViewer({ ...peer, remoteId: rid });
    } catch (e) {
      toasts.show(errorText(e));
    }
    setBusy(null);
  };
  const connect = (card) => {
    const a = connectAction(card);
    if (a.toast) return toasts.show(a.toast);
    if (a.id) return connectID(a.id);
    openViewer(a.peer);
  };
  const submit = () => {
    if (busy || ownID) return;
    if (id) {
      setText('');
      connectID(id);
    } else if (sugg.length) {
      setText('');
      connect(
        lists.all.find((c) => c.key === cardKey(sugg[0])) ?? {
          key: cardKey(sugg[0]),
          name: sugg[0].name,
          peer: sugg[0],
        },
      );
    }
  };
  const copy = (value, what) =>
    run(toasts, async () => {
      await App.Copy(value);
      toasts.show(`Copied ${what}`);
    });
  const shown = lists[tab] ?? [];
  return html`<section class="remote-home" id="remote-home">
    <div class="remote-head">
      <div class="label">${own ? 'Your ID' : `This ${word}`}</div>
      <button class="remote-id" id="own-id" onClick=${() => own && copy(own, 'your ID')}>
        ${own ? formatID(own) : self.name}
      </button>
      ${
        own &&
        html`<button
            class="icon-btn"
            id="copy-id"
            title="Copy your ID"
            aria-label="Copy your ID"
            onClick=${() => copy(own, 'your ID')}
          >
            <span class="icon icon-copy"></span>
          </button>
          <span class="muted small">People outside your network connect with it</span>`
      }
      ${
        link &&
        html`<button
          class="chip"
          id="browser-link"
          title="Copy the browser link"
          onClick=${() => copy(link, 'the browser link')}
        >
          ${link.replace(/^https:\/\//, '')}
        </button>`
      }
      <div class="muted small status-line" id="remote-status">
        <span class=${`dot ${off || unsupported ? '' : 'dot-on'}`}></span>
        ${` ${self.name} · ${off ? 'Remote control is off' : unsupported ? unsupported : 'Others can ask to control it'}`}
      </div>
    </div>
    <div class="connect-box">
      <input
        id="connect-text"
        type="text"
        placeholder="Connect: a device's name or address, or someone's ID"
        value=${text}
        onInput=${(e) => setText(e.currentTarget.value)}
        onFocus=${() => {
          clearTimeout(blur.current);
          setOpen(true);
        }}
        onBlur=${() => {
          blur.current = setTimeout(() => setOpen(false), BLUR_GRACE_MS);
        }}
        onKeyDown=${(e) => e.key === 'Enter' && submit()}
      />
      <button
        class="btn btn-primary"
        id="connect-button"
        disabled=${Boolean(busy) || ownID || (!id && !sugg.length)}
        onClick=${submit}
      >
        ${busy ? 'Connecting…' : 'Connect'}
      </button>
      ${
        open &&
        text.trim() &&
        html`<div class="dropdown" id="connect-dropdown">
          ${ownID && html`<p class="muted small">That's this computer's ID. Enter the ID of the computer you want to control.</p>`}
          ${
            id &&
            !ownID &&
            html`<p class="muted small">
              Press Enter to connect to ${formatID(id)}. Someone at that computer has to allow it.
            </p>`
          }
          ${sugg.map(
            (p) =>
              html`<button
                class="suggestion"
                key=${cardKey(p)}
                onMouseDown=${(e) => e.preventDefault()}
                onClick=${() => {
                  setText('');
                  connect(lists.all.find((c) => c.key === cardKey(p)));
                }}
              >
                <span class=${`os os-${osLogo(p.os)}`}></span>
                <span class="grow">${p.name}</span>
                <span class="muted small">${p.ipv4}</span>
                <span class=${`dot ${p.online ? 'dot-on' : ''}`}></span>
              </button>`,
          )}
        </div>`
      }
    </div>
    <div class="card-tabs" role="tablist">
      ${[
        ['recent', 'Recent'],
        ['favorites', 'Favorites'],
        ['all', 'All devices'],
      ].map(
        ([k, label]) =>
          html`<button
            class=${`tab ${tab === k ? 'tab-on' : ''}`}
            id=${`tab-${k}`}
            key=${k}
            role="tab"
            aria-selected=${tab === k}
            onClick=${() => setTab(k)}
          >
            ${label} <span class="muted">${lists[k].length}</span>
          </button>`,
      )}
    </div>
    ${
      shown.length === 0
        ? html`<div class="empty">
            <div class="name">${tab === 'favorites' ? 'No favorites yet' : 'Nothing here yet'}</div>
            <div class="muted">
              ${
                tab === 'favorites'
                  ? 'Star a device to keep it here.'
                  : 'Devices you control show up here, with a picture of their screen.'
              }
            </div>
          </div>`
        : html`<ul class="cards">
            ${shown.map(
              (c) =>
                html`<${Card}
                  key=${c.key}
                  card=${c}
                  tab=${tab}
                  toasts=${toasts}
                  connect=${connect}
                  setSessions=${setSessions}
                />`,
            )}
          </ul>`
    }
  </section>`;
}
