// The viewer's rules apart from the DOM and the media engine: framing of
// the host's binary messages, the tiled layout, pointer mapping, the
// texts of the cards and the badge, keys, wheel, gamepads and the sound
// schedule. They run under Node's test runner as they run in the page.

export const HOST_PORT = 41115;
export const CONNECT_PATH = '/remote/v0/connect';
// Longest clipboard text either side takes, in UTF-8 bytes as the host counts.
export const CLIP_MAX_BYTES = 65536;
// The composite canvas is capped in each direction.
export const CANVAS_MAX = 4096;
// Sound plays this far ahead, re-anchored outside [now+MIN, now+MAX].
export const AUDIO_AHEAD_S = 0.06;
export const AUDIO_MIN_AHEAD_S = 0.01;
export const AUDIO_MAX_AHEAD_S = 0.3;

export const KIND_DELTA = 0;
export const KIND_KEY = 1;
export const KIND_AUDIO = 2;

export const NO_DECODER_HTTPS = "This browser can't show the screen. Use Chrome, or Safari on macOS 13.3 or later.";
export const NO_DECODER_HTTP =
  'Browsers only show the screen on secure (HTTPS) pages. Open it in the Velmora app, or see the setup steps for browsers.';
export const UNREACHABLE_MESSAGE = "Couldn't connect to this machine.";
export const ENDED_MESSAGE = 'The connection ended.';
// The host's own words for turning a viewer away, which speak of the host
// as "this machine": the viewer, whose card names the host, shows the hint.
export const OFF_MESSAGE = 'Remote control is turned off on this machine.';
export const BUSY_MESSAGE = 'Someone else is connected to this machine.';
const HINTED = new Set([UNREACHABLE_MESSAGE, ENDED_MESSAGE, OFF_MESSAGE, BUSY_MESSAGE]);

// One word for Apple's desktop system wherever it comes from: the app's
// Platform says "darwin", the host's os answer "macos".
export function osWord(os) {
  const o = String(os ?? '')
    .trim()
    .toLowerCase();
  if (o === 'darwin' || o === 'macos') return 'macos';
  if (o === 'linux' || o === 'windows') return o;
  return 'windows';
}

// The WebSocket address of a peer's host.
export function viewerURL(address, secure) {
  const host = String(address).includes(':') && !String(address).startsWith('[') ? `[${address}]` : address;
  return `${secure ? 'wss' : 'ws'}://${host}:${HOST_PORT}${CONNECT_PATH}`;
}

// A binary message from the host: {kind, stream, data} (data a view of the
// bytes after the header), or null for an empty one. Sound never carries a
// stream byte; video does once the host said "multi".
export function parseFrame(bytes, multi) {
  if (!bytes || bytes.length === 0) return null;
  const kind = bytes[0];
  if (kind === KIND_AUDIO) return { kind, stream: 0, data: bytes.subarray(1) };
  if (multi) {
    if (bytes.length < 2) return null;
    return { kind, stream: bytes[1], data: bytes.subarray(2) };
  }
  return { kind, stream: 0, data: bytes.subarray(1) };
}

// The limits of "accepted" and "limits": view-only only when exactly true,
// the clipboard refused only when exactly false.
export function readLimits(m) {
  return { viewOnly: m?.viewOnly === true, clipboard: m?.clipboard !== false };
}

// The layout for the shown streams ({s, rect?}) and each stream's last
// "config": {tiles: [{s, x, y, w, h}], width, height} or null when the
// canvas keeps its size (no tiles and no configuration to size it by).
export function computeLayout(shown, configs) {
  const tiled = (shown ?? []).filter((v) => v && v.rect);
  if (tiled.length === 0) {
    const first = shown && shown.length ? (shown[0].s ?? 0) : 0;
    const c = configs.get(first);
    if (!c || !(c.width > 0) || !(c.height > 0)) return null;
    return { tiles: [], width: Math.round(c.width), height: Math.round(c.height) };
  }
  let left = Infinity;
  let top = Infinity;
  let right = -Infinity;
  let bottom = -Infinity;
  let scale = 0;
  for (const v of tiled) {
    const r = v.rect;
    left = Math.min(left, r.x);
    top = Math.min(top, r.y);
    right = Math.max(right, r.x + r.w);
    bottom = Math.max(bottom, r.y + r.h);
    const c = configs.get(v.s ?? 0);
    const encoded = c && c.width > 0 ? c.width : r.w;
    if (r.w > 0) scale = Math.max(scale, encoded / r.w);
  }
  if (!(scale > 0)) scale = 1;
  const bw = right - left;
  const bh = bottom - top;
  scale = Math.min(scale, CANVAS_MAX / bw, CANVAS_MAX / bh);
  const tiles = tiled.map((v) => ({
    s: v.s ?? 0,
    x: Math.round((v.rect.x - left) * scale),
    y: Math.round((v.rect.y - top) * scale),
    w: Math.round(v.rect.w * scale),
    h: Math.round(v.rect.h * scale),
  }));
  return { tiles, width: Math.round(bw * scale), height: Math.round(bh * scale) };
}

const clamp01 = (v) => Math.min(1, Math.max(0, v));

// A pointer fraction of the canvas mapped onto a stream. Without tiles it
// passes unchanged; with tiles it lands in the tile that holds it (left
// and top edges inside), a release outside every tile in the last tile.
// A release whose last tile has left the view (its stream swapped during a
// drag) is sent "here", where the pointer already is over there, so the
// button never stays held.
// Returns {x, y, s?, here?, tile} or null when nothing is to be sent.
export function mapPointer(layout, x, y, lastTile, release) {
  if (!layout || layout.tiles.length === 0) return { x, y, tile: lastTile };
  const px = x * layout.width;
  const py = y * layout.height;
  let tile = layout.tiles.find((t) => px >= t.x && px < t.x + t.w && py >= t.y && py < t.y + t.h);
  if (!tile && release && lastTile != null) {
    tile = layout.tiles.find((t) => t.s === lastTile);
    if (!tile) return { x: clamp01(x), y: clamp01(y), here: true, tile: lastTile };
  }
  if (!tile) return null;
  return { x: clamp01((px - tile.x) / tile.w), y: clamp01((py - tile.y) / tile.h), s: tile.s, tile: tile.s };
}

// Where a pointer event falls on the picture drawn scaled to fit inside
// the canvas element and centred: fractions of the picture, or null.
export function pointerFraction(clientX, clientY, box, canvasW, canvasH, clamp) {
  if (!(canvasW > 0) || !(canvasH > 0) || !(box.width > 0) || !(box.height > 0)) return null;
  const scale = Math.min(box.width / canvasW, box.height / canvasH);
  const drawnW = canvasW * scale;
  const drawnH = canvasH * scale;
  let x = (clientX - box.left - (box.width - drawnW) / 2) / drawnW;
  let y = (clientY - box.top - (box.height - drawnH) / 2) / drawnH;
  if (clamp) return { x: clamp01(x), y: clamp01(y) };
  if (x < 0 || x > 1 || y < 0 || y > 1) return null;
  return { x, y };
}

// The UTF-8 size of a text, the unit the host limits clipboard texts by.
export function utf8Bytes(text) {
  return new TextEncoder().encode(String(text)).length;
}

export function clipFits(text) {
  return typeof text === 'string' && text !== '' && utf8Bytes(text) <= CLIP_MAX_BYTES;
}

// When the next decoded sound block starts, given the schedule and now
// (seconds of the audio clock).
export function audioStart(next, now) {
  if (next < now + AUDIO_MIN_AHEAD_S || next > now + AUDIO_MAX_AHEAD_S) return now + AUDIO_AHEAD_S;
  return next;
}

// The status "closed" for a socket that closed: the host's own words when
// it sent "closed", else by whether the connection had been live.
export function closedStatus(remembered, wasLive) {
  return {
    kind: 'closed',
    message: remembered?.message || (wasLive ? ENDED_MESSAGE : UNREACHABLE_MESSAGE),
    reason: remembered?.reason || (wasLive ? 'ended' : 'unreachable'),
  };
}

// The screen buttons for the host's screens ({monitors, sel, waiting}):
// one per monitor, then "All" (-1); none for a single screen. Only the
// chosen one pulses while the view waits for its picture.
export function screenButtons(screens) {
  const monitors = screens?.monitors;
  if (!Array.isArray(monitors) || monitors.length < 2) return [];
  const each = monitors.map((m, i) => ({
    i,
    id: `rv-screen-${i + 1}`,
    label: String(i + 1),
    name: `Monitor ${i + 1}${m?.primary ? ' (main)' : ''}, ${m?.w ?? 0} × ${m?.h ?? 0}`,
  }));
  return [...each, { i: -1, id: 'rv-screen-all', label: 'All', name: 'All monitors side by side' }].map((b) => ({
    ...b,
    selected: screens.sel === b.i,
    waiting: screens.sel === b.i && screens.waiting === true,
  }));
}

// The status a viewer page starts with when the app showed it again after
// its web process ended: the session went with it.
export const LOST_STATUS = {
  kind: 'closed',
  reason: 'lost',
  message: 'The page showing it stopped unexpectedly, and the session ended with it.',
};

// The closed card's heading, hint and message line for a status.
export function closedCard(status, name) {
  const cards = {
    unreachable: [`Couldn't reach ${name}`, "It may be asleep or offline, or the Velmora app isn't running there."],
    declined: [`${name} didn't allow it`, 'Ask the person at that computer to accept when you try again.'],
    off: [`Remote control is off on ${name}`, 'Turn it on in the Velmora app on that computer.'],
    busy: [`${name} is in another session`, 'Only one person can control it at a time.'],
    capture: [`${name} couldn't share its screen`, ''],
    unsupported: [`${name} can't be controlled`, ''],
    notallowed: [
      `Remote control isn't allowed on ${name}`,
      "The person there hasn't allowed the Velmora app to take connections. Velmora's Remote control tab on that computer says what to allow.",
    ],
    stopped: [`Someone at ${name} ended the session`, ''],
    lost: ['The viewer stopped working', ''],
    limit: ['The session ended', ''],
    admin: ['The session ended', ''],
    ended: [`Lost the connection to ${name}`, 'The network between you dropped. Trying again usually works.'],
  };
  const [heading, hint] = Object.hasOwn(cards, status.reason ?? '') ? cards[status.reason] : ['Disconnected', ''];
  // The host's generic words, or none, give way to the hint.
  const generic = HINTED.has(status.message ?? '') || !status.message;
  return { heading, hint, message: generic ? hint : status.message };
}

// A connection that never opened, once the machine's service said why
// (the app's RemoteUnreachable: "notallowed", or "" when it didn't say):
// the status the card shows.
export function unreachableStatus(status, why) {
  if (why === 'notallowed') return { kind: 'closed', reason: 'notallowed', message: '' };
  return status;
}

// The progress card's texts and current step (0, 1 or 2).
export function progressCard(kind, name, askedOnce) {
  const steps = [`Reaching ${name}`];
  if (askedOnce || kind === 'asking') steps.push('Waiting for approval');
  steps.push('Starting the screen');
  if (kind === 'asking') {
    return {
      heading: `Waiting for ${name}`,
      text: 'Someone at that computer needs to allow the connection.',
      steps,
      current: 1,
    };
  }
  if (kind === 'starting') {
    return { heading: 'Almost there', text: 'The other screen is starting up.', steps, current: steps.length - 1 };
  }
  return { heading: `Connecting to ${name}`, text: 'Finding the fastest path between you.', steps, current: 0 };
}

// The connection badge and its tooltip.
export function badgeText(peer, stats, limits) {
  const parts = [peer?.path === 'relay' ? 'Relayed' : 'Direct'];
  const ms = stats?.pingMs ?? peer?.latencyMs;
  if (ms != null) parts.push(`${Math.round(ms)} ms`);
  if (stats) parts.push(`${stats.fps} fps`);
  if (limits?.viewOnly) parts.push('View only');
  const tip =
    peer?.path === 'relay'
      ? "Through the relay: the two computers couldn't connect directly, so it's slower."
      : 'Directly between the two computers.';
  return { text: parts.join(' · '), tip };
}

// This machine's word on the progress card: a system it can't tell is
// just a computer.
export function thisMachineLabel(platform) {
  const p = String(platform ?? '')
    .trim()
    .toLowerCase();
  if (p === 'darwin' || p === 'macos') return 'This Mac';
  if (p === 'windows') return 'This PC';
  return 'This computer';
}

// The OS icon's name for an os text.
export function osIcon(os) {
  const o = String(os ?? '').toLowerCase();
  if (o === 'windows' || o === 'linux' || o === 'android') return o;
  if (o === 'darwin' || o === 'macos' || o === 'ios') return 'apple';
  return 'screen';
}

// A key code as it goes to the viewed machine: on a Mac viewing anything
// but a Mac, Command and Control trade places.
export function mapKey(code, platform, os) {
  if (osWord(platform) !== 'macos' || osWord(os) === 'macos') return code;
  const swap = {
    MetaLeft: 'ControlLeft',
    ControlLeft: 'MetaLeft',
    MetaRight: 'ControlRight',
    ControlRight: 'MetaRight',
  };
  return swap[code] ?? code;
}

// The local paste shortcut: V with Command on a Mac, Control elsewhere, no Alt.
export function isPasteShortcut(e, platform) {
  const mod = osWord(platform) === 'macos' ? e.metaKey : e.ctrlKey;
  return e.code === 'KeyV' && !!mod && !e.altKey;
}

// A wheel's click in the wheel message's units.
export const WHEEL_CLICK = 120;

// The wheel message for a wheel event. A notched wheel counts whole clicks
// of 120 in the older wheelDelta fields wherever its pixels differ
// (WebKitGTK gives 80 a notch, which 1.2 would leave short of a click);
// smooth scrolling keeps its pixels.
export function wheelMessage(e) {
  const f = e.deltaMode === 1 ? 40 : 1.2;
  const axis = (/** @type {number} */ delta, /** @type {number | undefined} */ clicks) =>
    clicks && clicks % WHEEL_CLICK === 0 ? -clicks : Math.round(delta * f);
  return { t: 'wheel', dx: axis(e.deltaX, e.wheelDeltaX), dy: axis(e.deltaY, e.wheelDeltaY) };
}

const PAD_BITS = [
  [12, 0x0001],
  [13, 0x0002],
  [14, 0x0004],
  [15, 0x0008],
  [9, 0x0010],
  [8, 0x0020],
  [10, 0x0040],
  [11, 0x0080],
  [4, 0x0100],
  [5, 0x0200],
  [16, 0x0400],
  [0, 0x1000],
  [1, 0x2000],
  [2, 0x4000],
  [3, 0x8000],
];

function axis(v, negate) {
  let a = Number(v ?? 0) || 0;
  if (negate) a = -a;
  if (Math.abs(a) < 0.06) return 0;
  return Math.round(Math.min(1, Math.max(-1, a)) * 32767) || 0;
}

// The 7 numbers of a gamepad in the standard layout.
export function padState(pad) {
  const b = pad.buttons ?? [];
  let bits = 0;
  for (const [i, bit] of PAD_BITS) if (b[i]?.pressed) bits |= bit;
  const trig = (i) => Math.round(clamp01(Number(b[i]?.value ?? 0) || 0) * 255);
  const a = pad.axes ?? [];
  return [bits, trig(6), trig(7), axis(a[0]), axis(a[1], true), axis(a[2]), axis(a[3], true)];
}

const WINDOWS_KEYS = [
  [
    'Windows',
    [
      ['Start menu', 'Win', ['MetaLeft']],
      ['Switch window', 'Alt Tab', ['AltLeft', 'Tab']],
      ['Task view', 'Win Tab', ['MetaLeft', 'Tab']],
      ['Show desktop', 'Win D', ['MetaLeft', 'KeyD']],
      ['Close window', 'Alt F4', ['AltLeft', 'F4']],
    ],
  ],
  [
    'Open',
    [
      ['Task Manager', 'Ctrl Shift Esc', ['ControlLeft', 'ShiftLeft', 'Escape']],
      ['File Explorer', 'Win E', ['MetaLeft', 'KeyE']],
      ['Run', 'Win R', ['MetaLeft', 'KeyR']],
      ['Settings', 'Win I', ['MetaLeft', 'KeyI']],
      ['Screenshot', 'Win Shift S', ['MetaLeft', 'ShiftLeft', 'KeyS']],
    ],
  ],
];
const MAC_KEYS = [
  [
    'Mac',
    [
      ['Spotlight', '⌘ Space', ['MetaLeft', 'Space']],
      ['Switch app', '⌘ Tab', ['MetaLeft', 'Tab']],
      ['Mission Control', '⌃ ↑', ['ControlLeft', 'ArrowUp']],
      ['Show desktop', 'F11', ['F11']],
      ['Close window', '⌘ W', ['MetaLeft', 'KeyW']],
      ['Quit app', '⌘ Q', ['MetaLeft', 'KeyQ']],
    ],
  ],
  [
    'Open',
    [
      ['Force Quit', '⌘ ⌥ Esc', ['MetaLeft', 'AltLeft', 'Escape']],
      ['Finder search', '⌘ ⌥ Space', ['MetaLeft', 'AltLeft', 'Space']],
      ['Screenshot', '⌘ ⇧ 5', ['MetaLeft', 'ShiftLeft', 'Digit5']],
      ['Lock screen', '⌃ ⌘ Q', ['ControlLeft', 'MetaLeft', 'KeyQ']],
    ],
  ],
];
const LINUX_KEYS = [
  [
    'Linux',
    [
      ['Overview', 'Super', ['MetaLeft']],
      ['Switch window', 'Alt Tab', ['AltLeft', 'Tab']],
      ['Close window', 'Alt F4', ['AltLeft', 'F4']],
      ['Lock screen', 'Super L', ['MetaLeft', 'KeyL']],
      ['Screenshot', 'PrtSc', ['PrintScreen']],
    ],
  ],
];

// The shortcut sections for the viewed machine's os: [{title, rows: [{label, caps, codes}]}].
export function shortcutTable(os) {
  const t = { macos: MAC_KEYS, linux: LINUX_KEYS }[osWord(os)] ?? WINDOWS_KEYS;
  return t.map(([title, rows]) => ({ title, rows: rows.map(([label, caps, codes]) => ({ label, caps, codes })) }));
}

// A shortcut's messages: presses in order, releases in reverse, all raw.
export function shortcutMessages(codes) {
  const down = codes.map((code) => ({ t: 'key', code, down: true, raw: true }));
  const up = [...codes].reverse().map((code) => ({ t: 'key', code, down: false, raw: true }));
  return [...down, ...up];
}

// The window menu when the viewed machine can't list its windows.
export function windowsUnsupported(name) {
  return `${name} doesn't let apps list its windows.`;
}

// The window list's badge: the first two characters of the app (or the title).
export function windowBadge(w) {
  return String(w?.app || w?.title || '')
    .slice(0, 2)
    .toUpperCase();
}
