// The viewer screen: another machine's picture with its header and
// toolbar, the progress and closed cards, and the input that goes there
// (keys, pointer, wheel, gamepads, clipboard).
import { h } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import htm from 'htm';

import { host, inApp } from './app.js';
import { connectViewer } from './connection.js';
import { Icon } from './icons.js';
import { Keyboard } from './keyboard.js';
import {
  LOST_STATUS,
  badgeText,
  clipFits,
  closedCard,
  osIcon,
  osWord,
  padState,
  pointerFraction,
  progressCard,
  screenButtons,
  shortcutMessages,
  shortcutTable,
  thisMachineLabel,
  unreachableStatus,
  wheelMessage,
  windowBadge,
  windowsUnsupported,
} from './rules.js';

const html = htm.bind(h);

const CLIP_POLL_MS = 1000;
const PADS_NOTE_MS = 8000;
const LOCK_HINT_MS = 3000;
const TOOLTIP_DELAY_MS = 300;
const THUMB_WIDTH = 320;
const PADS_MAX = 4;
const SOUND_KEY = 'velmora.remote.sound';
const SMOOTH_KEY = 'velmora.remote.smooth';

// A setting kept in local storage as "1" or "0".
export function storedToggle(key, fallback, storage = globalThis.localStorage) {
  let value = fallback;
  try {
    const v = storage?.getItem(key);
    if (v === '1') value = true;
    else if (v === '0') value = false;
  } catch {
    // Storage unavailable: the default.
  }
  const set = (on) => {
    try {
      storage?.setItem(key, on ? '1' : '0');
    } catch {
      // Not kept.
    }
  };
  return [value, set];
}

function useStoredToggle(key, fallback) {
  const [value, setValue] = useState(() => storedToggle(key, fallback)[0]);
  const set = (on) => {
    storedToggle(key, fallback)[1](on);
    setValue(on);
  };
  return [value, set];
}

// Where a pointer event falls on the canvas's picture.
export function pointerPosition(e, canvas, clamp) {
  return pointerFraction(e.clientX, e.clientY, canvas.getBoundingClientRect(), canvas.width, canvas.height, clamp);
}

function OsIcon({ os }) {
  return html`<span class=${`os-icon os-${osIcon(os)}`} aria-hidden="true"></span>`;
}

function Machines({ platform, peer, kind, asking }) {
  return html`<div class=${`rv-machines rv-${kind}`}>
    <div class="rv-machine"><${OsIcon} os=${platform} /><span>${thisMachineLabel(platform)}</span></div>
    <div class=${`rv-line ${asking ? 'rv-line-asking' : ''}`}>
      ${kind === 'closed' && html`<span class="rv-cross">✕</span>`}
    </div>
    <div class=${`rv-machine ${kind === 'closed' ? 'rv-dim' : ''}`}>
      <${OsIcon} os=${peer.os} /><span>${peer.name}</span>
    </div>
  </div>`;
}

function ProgressCard({ status, peer, platform, askedOnce, leave }) {
  const c = progressCard(status.kind, peer.name, askedOnce);
  return html`<div class="rv-card" id="rv-progress" data-kind=${status.kind}>
    <${Machines} platform=${platform} peer=${peer} kind=${status.kind} asking=${status.kind === 'asking'} />
    <h2 id="rv-heading">${c.heading}</h2>
    <p id="rv-text">${c.text}</p>
    <ol class="rv-steps">
      ${c.steps.map(
        (s, i) => html`<li class=${i < c.current ? 'rv-done' : i === c.current ? 'rv-current' : 'rv-later'}>${s}</li>`,
      )}
    </ol>
    <button class="btn btn-secondary" id="rv-cancel" onClick=${leave}>Cancel</button>
  </div>`;
}

function ClosedCard({ status, peer, platform, leave, retry }) {
  const c = closedCard(status, peer.name);
  return html`<div class="rv-card" id="rv-closed" data-reason=${status.reason ?? ''}>
    <${Machines} platform=${platform} peer=${peer} kind="closed" />
    <h2 id="rv-heading">${c.heading}</h2>
    ${c.message && html`<p id="rv-message">${c.message}</p>`}
    <div class="rv-buttons">
      <button class="btn btn-secondary" id="rv-back" onClick=${leave}>Back to devices</button>
      <button class="btn btn-primary" id="rv-retry" onClick=${retry}>Try again</button>
    </div>
  </div>`;
}

// A toolbar button with a tooltip after a short hover; name is its
// accessible name when that differs from the label. With an icon the
// label is its accessible name and, without a tip, its tooltip.
function Tool({ id, label, name, tip, icon, active, cls = '', onClick, hideTip }) {
  const [tipShown, setTipShown] = useState(false);
  const t = useRef(null);
  const enter = () => {
    clearTimeout(t.current);
    t.current = setTimeout(() => setTipShown(true), TOOLTIP_DELAY_MS);
  };
  const leave = () => {
    clearTimeout(t.current);
    setTipShown(false);
  };
  useEffect(() => () => clearTimeout(t.current), []);
  const shownTip = tip || (icon ? label : '');
  return html`<span class="rv-tool" onMouseEnter=${enter} onMouseLeave=${leave}>
    <button
      id=${id}
      class=${`rv-btn ${icon ? 'rv-icon' : ''} ${active ? 'rv-on' : ''} ${cls}`}
      aria-label=${name || (icon ? label : tip) || label}
      onClick=${onClick}
    >
      ${icon ? html`<${Icon} name=${icon} /><span class="rv-sr">${label}</span>` : label}
    </button>
    ${shownTip && tipShown && !hideTip && html`<span class="rv-tip" role="tooltip">${shownTip}</span>`}
  </span>`;
}

function ShortcutsMenu({ os, platform, send, close }) {
  const mac = osWord(platform) === 'macos';
  const viewedMac = osWord(os) === 'macos';
  const full = !inApp ? ` In full screen, shortcuts like ${mac ? '⌥' : 'Alt'} Tab go to the other computer too.` : '';
  let note = null;
  if (mac && !viewedMac) note = html`On this Mac, <em>⌘</em> is Ctrl and <em>⌃</em> is the Windows key.${full}`;
  else if (!mac && viewedMac)
    note = html`Ctrl is <em>⌘</em> there, the Windows key is <em>⌃</em>, and the Windows key alone opens
      Spotlight.${full}`;
  else if (full) note = full.trim();
  return html`<div class="rv-menu" id="rv-shortcuts-menu">
    ${shortcutTable(os).map(
      (sec) =>
        html`<div class="rv-section">
          <div class="rv-section-title">${sec.title}</div>
          ${sec.rows.map(
            (r) =>
              html`<button
                class="rv-row"
                data-label=${r.label}
                onClick=${() => {
                  close();
                  for (const m of shortcutMessages(r.codes)) send(m);
                }}
              >
                <span>${r.label}</span
                ><span class="rv-caps">${r.caps.split(' ').map((c) => html`<kbd>${c}</kbd>`)}</span>
              </button>`,
          )}
        </div>`,
    )}
    ${note && html`<p class="rv-note">${note}</p>`}
  </div>`;
}

function WindowsMenu({ name, windows, send, close }) {
  let body;
  if (!windows) body = html`<p class="rv-note">Loading…</p>`;
  else if (windows.unsupported) body = html`<p class="rv-note">${windowsUnsupported(name)}</p>`;
  else if (windows.list.length === 0) body = html`<p class="rv-note">No windows open.</p>`;
  else
    body = html`<div class="rv-windows">
      ${windows.list.map(
        (w) =>
          html`<button
            class="rv-row rv-window"
            onClick=${() => {
              close();
              send({ t: 'focus', id: w.id });
            }}
          >
            <span class="rv-badge">${windowBadge(w)}</span>
            <span class="rv-title">${String(w.title ?? '')}</span>
            <span class="rv-app">${String(w.app ?? '')}</span>
          </button>`,
      )}
    </div>`;
  return html`<div class="rv-menu" id="rv-windows-menu">
    <div class="rv-section-title">Open windows</div>
    ${body}
  </div>`;
}

// The viewer's style sheet, also where the main page mounts the viewer.
const STYLE_HREF = '/assets/viewer.css';
function useViewerStyles() {
  useEffect(() => {
    if (document.querySelector(`link[href="${STYLE_HREF}"]`)) return;
    const link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = STYLE_HREF;
    document.head.appendChild(link);
  }, []);
}

// holdKeys: something over the viewer (a prompt) takes the keys for now.
// lost: the page was shown again after its web process ended; it says so
// and connects only on "Try again".
export function RemoteViewer({ peer, platform, os, onLeave, holdKeys = false, lost = false }) {
  useViewerStyles();
  const canvasRef = useRef(null);
  const textRef = useRef(null);
  const conn = useRef(null);
  const lastClip = useRef(null);
  const pressedHere = useRef(new Set());
  const [status, setStatus] = useState(
    /** @type {{kind: string, viewOnly?: boolean}} */ (lost ? LOST_STATUS : { kind: 'connecting' }),
  );
  const [askedOnce, setAskedOnce] = useState(false);
  const [screens, setScreens] = useState(null);
  const [cursorHidden, setCursorHidden] = useState(false);
  const [localUse, setLocalUse] = useState(false);
  const [stats, setStats] = useState(null);
  const [padsNote, setPadsNote] = useState('');
  const [soundHeld, setSoundHeld] = useState(false);
  const [menu, setMenu] = useState(null);
  const menuRef = useRef(null);
  menuRef.current = menu;
  const holdRef = useRef(false);
  holdRef.current = holdKeys;
  const [windows, setWindows] = useState(null);
  const [sound, setSound] = useStoredToggle(SOUND_KEY, true);
  const [smooth, setSmooth] = useStoredToggle(SMOOTH_KEY, false);
  const [hold, setHold] = useState(false);
  const [locked, setLocked] = useState(false);
  const [lockHint, setLockHint] = useState(false);
  const [fullscreen, setFullscreen] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const settings = useRef({ sound, smooth });
  settings.current = { sound, smooth };
  const live = status.kind === 'live';
  const viewOnly = live && status.viewOnly;
  const liveRef = useRef(false);
  liveRef.current = live;
  const send = (m) => conn.current?.send(m);
  const address = peer.ipv4 || peer.fqdn;

  const save = (thumb) => {
    const rec = { fqdn: peer.fqdn || peer.name, name: peer.name, os: peer.os, remoteId: peer.remoteId ?? '' };
    if (thumb) rec.thumb = thumb;
    host.SaveRemoteSession(rec).catch(() => {});
  };

  // The app's window takes the viewer's size while it shows.
  useEffect(() => {
    host.RemoteView(true).catch(() => {});
    return () => host.RemoteView(false).catch(() => {});
  }, []);

  useEffect(() => {
    if (lost && attempt === 0) return undefined;
    conn.current?.close();
    setScreens(null);
    setCursorHidden(false);
    setStats(null);
    setAskedOnce(false);
    setSoundHeld(false);
    let current = true;
    const c = connectViewer(address, canvasRef.current, {
      status: (s) => {
        if (s.kind === 'asking') setAskedOnce(true);
        setStatus(s);
        // Never reached: that machine's service may say why (its app is
        // held back there), which a refused socket doesn't carry.
        if (s.kind === 'closed' && s.reason === 'unreachable') {
          host
            .RemoteUnreachable(address)
            .then((why) => current && setStatus(unreachableStatus(s, why)))
            .catch(() => {});
        }
      },
      clipboard: (text) => {
        lastClip.current = text;
        host.Copy(text).catch(() => {});
      },
      windows: (list, unsupported) => setWindows({ list, unsupported }),
      localUse: setLocalUse,
      screens: setScreens,
      cursorHidden: setCursorHidden,
      stats: setStats,
      padsRefused: (why) => setPadsNote(why),
      soundHeld: setSoundHeld,
      size: (w, hgt) => host.RemoteFit(w, hgt).catch(() => {}),
    });
    conn.current = c;
    c.setAudio(settings.current.sound);
    c.setSmooth(settings.current.smooth);
    return () => {
      current = false;
      c.close();
    };
  }, [address, attempt]);

  // Live: focus for the keys, and the session remembered.
  useEffect(() => {
    if (!live) return;
    textRef.current?.focus({ preventScroll: true });
    save(null);
  }, [live]);

  // A menu or prompt that closes hands the keys back to the picture.
  useEffect(() => {
    if (live && !menu && !holdKeys) textRef.current?.focus({ preventScroll: true });
  }, [menu, holdKeys]);

  useEffect(() => {
    if (!padsNote) return undefined;
    const t = setTimeout(() => setPadsNote(''), PADS_NOTE_MS);
    return () => clearTimeout(t);
  }, [padsNote]);

  // Keyboard and paste, while live.
  useEffect(() => {
    if (!live) return undefined;
    // Keys go there wherever the focus is, even on a toolbar button (whose
    // Space would click it again); only an open menu keeps them here.
    const kb = new Keyboard({
      send,
      platform,
      os,
      onClip: (t) => (lastClip.current = t),
      heldBack: () => menuRef.current !== null || holdRef.current,
    });
    const down = (e) => {
      if (kb.down(e)) e.preventDefault();
    };
    const up = (e) => {
      if (kb.up(e)) e.preventDefault();
    };
    const paste = (e) => {
      e.preventDefault();
      kb.paste(e.clipboardData?.getData('text/plain') ?? '');
    };
    const blur = () => kb.releaseAll();
    window.addEventListener('keydown', down, true);
    window.addEventListener('keyup', up, true);
    document.addEventListener('paste', paste, true);
    window.addEventListener('blur', blur);
    return () => {
      window.removeEventListener('keydown', down, true);
      window.removeEventListener('keyup', up, true);
      document.removeEventListener('paste', paste, true);
      window.removeEventListener('blur', blur);
      kb.releaseAll();
      kb.stop();
    };
  }, [live, platform, os]);

  // The app's clipboard goes there when it changes.
  useEffect(() => {
    if (!live || !inApp) return undefined;
    let first = true;
    const read = async () => {
      let text = '';
      try {
        text = await host.ClipboardText();
      } catch {
        return;
      }
      if (first) {
        first = false;
        lastClip.current = text;
        return;
      }
      if (clipFits(text) && text !== lastClip.current) {
        lastClip.current = text;
        send({ t: 'clip', text });
      }
    };
    read();
    const t = setInterval(read, CLIP_POLL_MS);
    window.addEventListener('focus', read);
    return () => {
      clearInterval(t);
      window.removeEventListener('focus', read);
    };
  }, [live]);

  // Gamepads, once per display frame.
  useEffect(() => {
    if (!live || viewOnly || !navigator.getGamepads) return undefined;
    const sent = new Map();
    let raf = 0;
    const poll = () => {
      const seen = new Set();
      for (const p of navigator.getGamepads() ?? []) {
        if (!p || !p.connected || p.index >= PADS_MAX) continue;
        seen.add(p.index);
        const state = document.hasFocus() ? padState(p) : [0, 0, 0, 0, 0, 0, 0];
        if (sent.get(p.index)?.join() !== state.join()) {
          sent.set(p.index, state);
          send({ t: 'pad', i: p.index, p: state });
        }
      }
      for (const i of [...sent.keys()]) {
        if (!seen.has(i)) {
          sent.delete(i);
          send({ t: 'pad', i });
        }
      }
      raf = requestAnimationFrame(poll);
    };
    raf = requestAnimationFrame(poll);
    return () => {
      cancelAnimationFrame(raf);
      for (const i of sent.keys()) send({ t: 'pad', i });
    };
  }, [live, viewOnly]);

  // Pointer lock follows the browser; losing it turns hold off.
  useEffect(() => {
    const change = () => {
      const on = document.pointerLockElement === canvasRef.current;
      setLocked(on);
      if (on) {
        setLockHint(true);
        setTimeout(() => setLockHint(false), LOCK_HINT_MS);
      } else {
        setHold(false);
      }
    };
    document.addEventListener('pointerlockchange', change);
    return () => document.removeEventListener('pointerlockchange', change);
  }, []);

  const requestLock = () => {
    const c = canvasRef.current;
    if (!c?.requestPointerLock) return;
    try {
      const p = c.requestPointerLock({ unadjustedMovement: true });
      p?.catch?.(() => c.requestPointerLock()?.catch?.(() => {}));
    } catch {
      try {
        c.requestPointerLock();
      } catch {
        // No lock here.
      }
    }
  };

  useEffect(() => {
    const release = (!cursorHidden && !hold) || !live || localUse;
    if (release && document.pointerLockElement === canvasRef.current) document.exitPointerLock?.();
    else if (hold && live && !locked && !localUse) requestLock();
  }, [cursorHidden, hold, live, localUse]);

  // In a browser the flag follows the document's full screen, and the
  // keyboard is the other computer's while there.
  useEffect(() => {
    if (inApp) return undefined;
    const change = () => {
      const on = !!document.fullscreenElement;
      setFullscreen(on);
      // Keyboard lock is not in every browser (nor in the type library).
      const keyboard = /** @type {any} */ (navigator).keyboard;
      if (on) keyboard?.lock?.().catch?.(() => {});
      else keyboard?.unlock?.();
    };
    document.addEventListener('fullscreenchange', change);
    return () => document.removeEventListener('fullscreenchange', change);
  }, []);

  // A click outside the open menu closes it.
  useEffect(() => {
    if (!menu) return undefined;
    const close = (e) => {
      if (!e.target.closest?.('.rv-menu, .rv-menu-button')) setMenu(null);
    };
    document.addEventListener('mousedown', close);
    return () => document.removeEventListener('mousedown', close);
  }, [menu]);

  // Moves go out once per display frame.
  const pending = useRef({ rel: null, move: null, raf: 0 });
  const flushMoves = () => {
    const p = pending.current;
    p.raf = 0;
    if (p.rel) send({ t: 'rel', dx: p.rel.dx, dy: p.rel.dy });
    if (p.move) send({ t: 'move', x: p.move.x, y: p.move.y });
    p.rel = null;
    p.move = null;
  };
  const schedule = () => {
    if (!pending.current.raf) pending.current.raf = requestAnimationFrame(flushMoves);
  };

  const onPointerMove = (e) => {
    if (!liveRef.current) return;
    if (document.pointerLockElement === canvasRef.current) {
      const r = pending.current.rel ?? { dx: 0, dy: 0 };
      r.dx += e.movementX;
      r.dy += e.movementY;
      pending.current.rel = r;
      schedule();
      return;
    }
    const pos = pointerPosition(e, canvasRef.current, false);
    if (!pos) return;
    pending.current.move = pos;
    schedule();
  };

  const onPointerDown = (e) => {
    if (!liveRef.current) return;
    const b = e.button;
    if (document.pointerLockElement === canvasRef.current) {
      pressedHere.current.add(b);
      send({ t: 'down', here: true, b });
      return;
    }
    const pos = pointerPosition(e, canvasRef.current, false);
    if (!pos) return;
    textRef.current?.focus({ preventScroll: true });
    if (cursorHidden && !localUse) {
      requestLock();
      pressedHere.current.add(b);
      send({ t: 'down', here: true, b });
      return;
    }
    canvasRef.current.setPointerCapture?.(e.pointerId);
    send({ t: 'down', x: pos.x, y: pos.y, b });
  };

  const onPointerUp = (e) => {
    if (!liveRef.current) return;
    const b = e.button;
    if (pressedHere.current.has(b)) {
      pressedHere.current.delete(b);
      send({ t: 'up', here: true, b });
      return;
    }
    if (document.pointerLockElement === canvasRef.current) {
      send({ t: 'up', here: true, b });
      return;
    }
    const pos = pointerPosition(e, canvasRef.current, true);
    if (!pos) return;
    send({ t: 'up', x: pos.x, y: pos.y, b });
  };

  // A press on the picture leaves the keys' field focused (the press's own
  // default would move the focus off it).
  const keepKeys = (e) => {
    if (liveRef.current) e.preventDefault();
  };

  const onWheel = (e) => {
    e.preventDefault();
    if (liveRef.current) send(wheelMessage(e));
  };

  // Leaving saves the session with a small picture of it.
  const leave = () => {
    if (live && conn.current?.size()) {
      try {
        const c = canvasRef.current;
        const t = document.createElement('canvas');
        t.width = THUMB_WIDTH;
        t.height = Math.round((c.height * THUMB_WIDTH) / c.width);
        t.getContext('2d').drawImage(c, 0, 0, t.width, t.height);
        save(t.toDataURL('image/jpeg', 0.7));
      } catch {
        // No thumbnail: nothing saved.
      }
    }
    conn.current?.close();
    conn.current = null;
    onLeave?.();
  };

  const toggleMenu = (name) => {
    if (menu === name) return setMenu(null);
    setMenu(name);
    if (name === 'windows') {
      setWindows(null);
      send({ t: 'windows' });
    }
  };

  const badge = badgeText(peer, stats, live ? status : null);
  const buttons = screenButtons(screens);
  const holding = hold || locked;
  // The toolbar's buttons never take the focus from the picture's keys.
  const keepFocus = (e) => {
    if (e.target?.closest?.('button')) e.preventDefault();
  };
  const toolbar = html`<div class="rv-toolbar" onMouseDown=${keepFocus}>
    ${
      live &&
      buttons.length > 0 &&
      html`<span class="rv-screens" role="group" aria-label="Screens">
        <span class="rv-monitor" aria-hidden="true"></span>
        ${buttons.map(
          (b) =>
            html`<${Tool}
              key=${b.id}
              id=${b.id}
              label=${b.label}
              name=${b.name}
              tip=${b.name}
              active=${b.selected}
              cls=${b.waiting ? 'rv-waiting' : ''}
              onClick=${() => {
                setScreens({ ...screens, sel: b.i });
                conn.current?.showScreen(b.i);
              }}
            />`,
        )}
      </span>`
    }
    ${
      live &&
      html`<span class="rv-menu-button">
          <${Tool}
            id="rv-windows"
            icon="windows"
            label="Open windows"
            hideTip=${menu === 'windows'}
            onClick=${() => toggleMenu('windows')}
          />
          ${
            menu === 'windows' &&
            html`<${WindowsMenu} name=${peer.name} windows=${windows} send=${send} close=${() => setMenu(null)} />`
          }
        </span>
        <span class="rv-menu-button">
          <${Tool}
            id="rv-shortcuts"
            icon="shortcuts"
            label="Shortcuts"
            hideTip=${menu === 'shortcuts'}
            onClick=${() => toggleMenu('shortcuts')}
          />
          ${
            menu === 'shortcuts' &&
            html`<${ShortcutsMenu} os=${os} platform=${platform} send=${send} close=${() => setMenu(null)} />`
          }
        </span>
        <${Tool}
          id="rv-sound"
          icon=${sound ? 'soundOn' : 'soundOff'}
          label=${sound ? 'Mute the sound' : 'Play the sound'}
          tip=${sound ? "Mute the other computer's sound" : "Play the other computer's sound"}
          onClick=${() => {
            setSound(!sound);
            conn.current?.setAudio(!sound);
          }}
        />
        <${Tool}
          id="rv-smooth"
          icon="smooth"
          active=${smooth}
          label=${smooth ? 'Turn smooth mode off' : 'Turn smooth mode on'}
          tip=${
            smooth
              ? 'Smooth: 60 frames a second (uses more of the connection)'
              : 'Smooth mode: 60 frames a second, for games'
          }
          onClick=${() => {
            setSmooth(!smooth);
            conn.current?.setSmooth(!smooth);
          }}
        />
        <${Tool}
          id="rv-hold"
          icon="hold"
          active=${holding}
          label=${holding ? 'Get your mouse back' : 'Lock the mouse to this screen'}
          tip=${holding ? 'Get your mouse back (Esc)' : 'Lock the mouse to this screen, for games'}
          onClick=${() => {
            if (locked) document.exitPointerLock?.();
            else setHold(true);
          }}
        />`
    }
    <${Tool}
      id="rv-fullscreen"
      icon=${fullscreen ? 'exitFullscreen' : 'fullscreen'}
      label=${fullscreen ? 'Exit full screen' : 'Full screen'}
      onClick=${() => {
        host.RemoteFullscreen(!fullscreen).catch(() => {});
        if (inApp) setFullscreen(!fullscreen);
      }}
    />
    ${status.kind !== 'closed' && html`<button id="rv-disconnect" class="rv-btn rv-danger" onClick=${leave}>Disconnect</button>`}
  </div>`;

  const title = html`<span class="rv-name" id="rv-name">${peer.name}</span>
    ${live && html`<span class="rv-badge-conn" id="rv-badge" title=${badge.tip}>${badge.text}</span>`}`;

  let bottomNote = null;
  if (live && localUse) bottomNote = `Someone at ${peer.name} is using it. When they're done, click to take over.`;
  else if (live && locked && lockHint)
    bottomNote = html`Your mouse is in ${peer.name}. Press <kbd>Esc</kbd> to get it back.`;
  else if (live && cursorHidden && !locked) bottomNote = 'Click to use your mouse in the game';

  return html`<div class=${`rv ${fullscreen ? 'rv-full' : ''}`} id="remote-viewer">
    ${
      !fullscreen &&
      html`<header class="rv-header" data-drag="window">
        <img class="logo" src="/assets/logo.svg" width="20" height="20" alt="" />
        ${title}
        <span class="rv-spacer"></span>
        <span data-drag="none">${toolbar}</span>
        ${
          inApp &&
          html`<button
            class="rv-btn"
            id="rv-minimise"
            data-drag="none"
            onClick=${() => host.Minimise().catch(() => {})}
          >
            Minimise
          </button>`
        }
      </header>`
    }
    ${fullscreen && html`<div class="rv-topbar" tabindex="0">${title}${toolbar}</div>`}
    <div class="rv-stage">
      <canvas
        id="rv-canvas"
        class=${live ? 'rv-shown' : ''}
        ref=${canvasRef}
        width="0"
        height="0"
        onPointerMove=${onPointerMove}
        onPointerDown=${onPointerDown}
        onMouseDown=${keepKeys}
        onPointerUp=${onPointerUp}
        onWheel=${onWheel}
        onContextMenu=${(e) => e.preventDefault()}
      ></canvas>
      <input ref=${textRef} id="rv-keys" class="rv-keys" readonly aria-hidden="true" tabindex="-1" />
      ${live && padsNote && html`<div class="rv-notice rv-top">Your controller can't be used on ${peer.name}: ${padsNote}</div>`}
      ${
        live &&
        sound &&
        soundHeld &&
        html`<div class="rv-notice rv-sound" id="rv-sound-hint" role="status">
          Click the picture to turn the sound on
        </div>`
      }
      ${bottomNote && html`<div class="rv-notice rv-bottom" id="rv-notice">${bottomNote}</div>`}
      ${
        live &&
        screens?.unavailable?.length > 0 &&
        html`<div class="rv-notice rv-top" id="rv-unavailable">
          ${peer.name} couldn't share
          ${screens.unavailable.length > 1 ? 'some of its monitors' : `monitor ${screens.unavailable[0] + 1}`}.
        </div>`
      }
      ${
        (status.kind === 'connecting' || status.kind === 'asking' || status.kind === 'starting') &&
        html`<${ProgressCard}
          status=${status}
          peer=${peer}
          platform=${platform}
          askedOnce=${askedOnce}
          leave=${leave}
        />`
      }
      ${
        status.kind === 'closed' &&
        html`<${ClosedCard}
          status=${status}
          peer=${peer}
          platform=${platform}
          leave=${leave}
          retry=${() => setAttempt((n) => n + 1)}
        />`
      }
    </div>
  </div>`;
}
