import { test } from 'node:test';
import assert from 'node:assert/strict';

import { DECODER_FAULTS_MAX, DECODER_GAVE_UP, connectViewer } from '../src/viewer/connection.js';
import { Keyboard, PASTE_WAIT_MS } from '../src/viewer/keyboard.js';
import {
  NO_DECODER_HTTP,
  NO_DECODER_HTTPS,
  audioStart,
  closedCard,
  computeLayout,
  mapPointer,
  osIcon,
  padState,
  parseFrame,
  pointerFraction,
  screenButtons,
  shortcutMessages,
  shortcutTable,
  thisMachineLabel,
  unreachableStatus,
  wheelMessage,
} from '../src/viewer/rules.js';
import { browserPlatform, readPlatform } from '../src/viewer/app.js';

const bytes = (...b) => Uint8Array.from(b);

test('binary frames: single and multi framing, sound without a stream byte', () => {
  const cases = [
    ['key video before multi', bytes(1, 9, 8), false, { kind: 1, stream: 0, data: [9, 8] }],
    ['delta video before multi', bytes(0, 7), false, { kind: 0, stream: 0, data: [7] }],
    ['video after multi names its stream', bytes(1, 3, 9, 8), true, { kind: 1, stream: 3, data: [9, 8] }],
    ['sound after multi has no stream byte', bytes(2, 5, 6), true, { kind: 2, stream: 0, data: [5, 6] }],
    ['empty message', bytes(), true, null],
    ['multi frame without its stream byte', bytes(1), true, null],
  ];
  for (const [name, b, multi, want] of cases) {
    const f = parseFrame(b, multi);
    assert.deepEqual(f && { ...f, data: [...f.data] }, want, name);
  }
});

// Two monitors side by side, the right one shorter: 1920x1080 at 0,0 and
// 1280x720 at 1920,0, both encoded at their own size.
const twoMonitors = () => {
  const shown = [
    { s: 1, rect: { x: 0, y: 0, w: 1920, h: 1080 } },
    { s: 2, rect: { x: 1920, y: 0, w: 1280, h: 720 } },
  ];
  const configs = new Map([
    [1, { width: 1920, height: 1080 }],
    [2, { width: 1280, height: 720 }],
  ]);
  return computeLayout(shown, configs);
};

test('layout: the bounding box of the tiles, capped at 4096, or one stream at its encoded size', () => {
  assert.deepEqual(twoMonitors(), {
    tiles: [
      { s: 1, x: 0, y: 0, w: 1920, h: 1080 },
      { s: 2, x: 1920, y: 0, w: 1280, h: 720 },
    ],
    width: 3200,
    height: 1080,
  });
  // Three 1920 wide monitors encoded at full size: 5760 is scaled to 4096.
  const wide = [0, 1, 2].map((i) => ({ s: i + 1, rect: { x: i * 1920, y: 0, w: 1920, h: 1080 } }));
  const big = computeLayout(wide, new Map());
  assert.equal(big.width, 4096);
  assert.equal(big.height, Math.round(1080 * (4096 / 5760)));
  // One shown stream without a rectangle: no tiles, its configuration's size.
  assert.deepEqual(computeLayout([{ s: 0 }], new Map([[0, { width: 160, height: 120 }]])), {
    tiles: [],
    width: 160,
    height: 120,
  });
  assert.equal(computeLayout([{ s: 0 }], new Map()), null, 'nothing to size the canvas by');
});

test('pointer mapping on tiles: the empty corner sends nothing, a release there goes to the last tile', () => {
  const layout = twoMonitors();
  const at = (px, py) => [px / layout.width, py / layout.height];
  const cases = [
    // name, canvas point, last tile, release, want
    ['inside the left monitor', at(960, 540), null, false, { x: 0.5, y: 0.5, s: 1, tile: 1 }],
    ['left edge of the right monitor is inside it', at(1920, 0), 1, false, { x: 0, y: 0, s: 2, tile: 2 }],
    ['a press in the empty corner', at(2500, 900), 2, false, null],
    ['a move in the empty corner', at(2500, 900), 2, false, null],
    ['a release in the empty corner, last on the right', at(2560, 900), 2, true, { x: 0.5, y: 1, s: 2, tile: 2 }],
    ['a release in the empty corner with no tile used', at(2560, 900), null, true, null],
  ];
  for (const [name, [x, y], last, release, want] of cases) {
    assert.deepEqual(mapPointer(layout, x, y, last, release), want, name);
  }
  // No tiles: the fraction as it is, no stream.
  assert.deepEqual(mapPointer({ tiles: [], width: 10, height: 10 }, 0.25, 0.75, null, false), {
    x: 0.25,
    y: 0.75,
    tile: null,
  });
});

test('pointer mapping: a drag whose tile leaves the view still releases the button', () => {
  const left = { s: 1, rect: { x: 0, y: 0, w: 1920, h: 1080 } };
  const configs = new Map([
    [1, { width: 1920, height: 1080 }],
    [2, { width: 1280, height: 720 }],
    [3, { width: 1280, height: 720 }],
  ]);
  // Pressed on the right monitor (stream 2) of the two.
  const before = twoMonitors();
  const press = mapPointer(before, 2560 / 3200, 360 / 1080, null, false);
  assert.deepEqual(press, { x: 0.5, y: 0.5, s: 2, tile: 2 });
  const cases = [
    // name, shown after the press, canvas fraction of the release, want
    [
      'stream 2 swapped for 3, released in the empty corner',
      [left, { s: 3, rect: { x: 1920, y: 0, w: 1280, h: 720 } }],
      [2560 / 3200, 900 / 1080],
      { x: 0.8, y: 900 / 1080, here: true, tile: 2 },
    ],
    ['only the left monitor left, released beyond it', [left], [1, 1], { x: 1, y: 1, here: true, tile: 2 }],
    ['released over a tile still shown', [left], [0.5, 0.5], { x: 0.5, y: 0.5, s: 1, tile: 1 }],
    [
      'stream 2 still shown: the last tile as before',
      [left, { s: 2, rect: { x: 1920, y: 0, w: 1280, h: 720 } }],
      [2560 / 3200, 900 / 1080],
      { x: 0.5, y: 1, s: 2, tile: 2 },
    ],
  ];
  for (const [name, shown, [x, y], want] of cases) {
    const after = computeLayout(shown, configs);
    const release = mapPointer(after, x, y, press?.tile ?? null, true);
    assert.deepEqual(release, want, name);
    // A move or a press there after the swap still goes nowhere.
    if (release?.here) assert.equal(mapPointer(after, x, y, press?.tile ?? null, false), null, name);
  }
});

test('pointer position on a picture fitted and centred in its element', () => {
  // A 200x100 picture in a 400x400 element: drawn 400x200 from y = 100.
  const box = { left: 10, top: 20, width: 400, height: 400 };
  assert.deepEqual(pointerFraction(210, 220, box, 200, 100, false), { x: 0.5, y: 0.5 });
  assert.equal(pointerFraction(210, 50, box, 200, 100, false), null, 'above the picture');
  assert.deepEqual(pointerFraction(210, 50, box, 200, 100, true), { x: 0.5, y: 0 });
  assert.equal(pointerFraction(210, 220, box, 0, 0, true), null, 'a canvas without size');
});

function fakeTimers() {
  const pending = new Map();
  let id = 0;
  return {
    setTimeout(fn) {
      pending.set(++id, fn);
      return id;
    },
    clearTimeout(t) {
      pending.delete(t);
    },
    fire() {
      const fns = [...pending.values()];
      pending.clear();
      for (const fn of fns) fn();
    },
    pending,
  };
}

const key = (code, extra = {}) => ({ code, ...extra });

test('the paste shortcut: the text first, then V pressed and released', () => {
  const cases = [
    // name, platform, shortcut modifiers, pasted text, want
    ['text on the clipboard', 'windows', { ctrlKey: true }, 'hello', [{ t: 'clip', text: 'hello' }, 'V+', 'V-']],
    ['Command on a Mac', 'darwin', { metaKey: true }, 'hi', [{ t: 'clip', text: 'hi' }, 'V+', 'V-']],
    // 40000 characters of two bytes each: over the host's 65536 bytes.
    ['too long in UTF-8 bytes', 'windows', { ctrlKey: true }, 'é'.repeat(40000), ['V+', 'V-']],
    [
      'exactly the limit',
      'windows',
      { ctrlKey: true },
      'a'.repeat(65536),
      [{ t: 'clip', text: 'a'.repeat(65536) }, 'V+', 'V-'],
    ],
    ['empty clipboard', 'windows', { ctrlKey: true }, '', ['V+', 'V-']],
  ];
  for (const [name, platform, mods, text, want] of cases) {
    const sent = [];
    const timers = fakeTimers();
    const kb = new Keyboard({ send: (m) => sent.push(m), platform, os: 'windows', timers });
    assert.equal(kb.down(key('KeyV', mods)), false, `${name}: the browser pastes here`);
    assert.deepEqual(sent, [], `${name}: nothing before the paste`);
    kb.paste(text);
    kb.up(key('KeyV', mods));
    const short = sent.map((m) => (m.t === 'key' && m.code === 'KeyV' ? (m.down ? 'V+' : 'V-') : m));
    assert.deepEqual(short, want, name);
    assert.equal(timers.pending.size, 0, `${name}: the wait is over`);
  }
});

test('the paste shortcut without a paste event sends the keys after the wait', () => {
  const sent = [];
  const timers = fakeTimers();
  const kb = new Keyboard({ send: (m) => sent.push(m), platform: 'windows', os: 'windows', timers });
  kb.down(key('ControlLeft', { ctrlKey: true }));
  kb.down(key('KeyV', { ctrlKey: true }));
  kb.down(key('KeyV', { ctrlKey: true, repeat: true }));
  assert.equal(timers.pending.size, 1, 'a repeat starts no second wait');
  assert.equal(PASTE_WAIT_MS, 300);
  timers.fire();
  kb.up(key('KeyV', { ctrlKey: true }));
  assert.deepEqual(sent, [
    { t: 'key', code: 'ControlLeft', down: true },
    { t: 'key', code: 'KeyV', down: true },
    { t: 'key', code: 'KeyV', down: false },
  ]);
});

test('keys: repeats sent, the Mac swaps Command and Control for others, focus loss releases', () => {
  const sent = [];
  const kb = new Keyboard({ send: (m) => sent.push(m), platform: 'darwin', os: 'windows', timers: fakeTimers() });
  kb.down(key('MetaLeft', { metaKey: true }));
  kb.down(key('KeyC', { metaKey: true }));
  kb.down(key('KeyC', { metaKey: true, repeat: true }));
  kb.down(key('ShiftLeft'));
  kb.up(key('KeyC'));
  kb.releaseAll();
  assert.deepEqual(
    sent.map((m) => `${m.code}${m.down ? '+' : '-'}`),
    ['ControlLeft+', 'KeyC+', 'KeyC+', 'ShiftLeft+', 'KeyC-', 'ControlLeft-', 'ShiftLeft-'],
  );
  const same = [];
  const win = new Keyboard({ send: (m) => same.push(m), platform: 'windows', os: 'windows', timers: fakeTimers() });
  win.down(key('MetaLeft'));
  const mac = new Keyboard({ send: (m) => same.push(m), platform: 'darwin', os: 'macos', timers: fakeTimers() });
  mac.down(key('MetaLeft'));
  assert.deepEqual(
    same.map((m) => m.code),
    ['MetaLeft', 'MetaLeft'],
    'nothing swapped',
  );
});

test('keys are held back only while a menu is open; a key held there is still let go', () => {
  const sent = [];
  let menu = false;
  const kb = new Keyboard({
    send: (m) => sent.push(m),
    platform: 'linux',
    os: 'linux',
    heldBack: () => menu,
    timers: fakeTimers(),
  });
  // Typed after a toolbar click (the focus on a button, no menu open): sent
  // and suppressed, so Space never clicks the button again.
  assert.equal(kb.down(key('Space')), true);
  assert.equal(kb.up(key('Space')), true);
  kb.down(key('ShiftLeft'));
  menu = true;
  assert.equal(kb.down(key('KeyA')), false, 'a menu open: the page keeps the key');
  assert.equal(kb.up(key('KeyA')), false);
  assert.equal(kb.up(key('ShiftLeft')), true, 'pressed before the menu opened');
  menu = false;
  kb.down(key('KeyB'));
  assert.deepEqual(
    sent.map((m) => `${m.code}${m.down ? '+' : '-'}`),
    ['Space+', 'Space-', 'ShiftLeft+', 'ShiftLeft-', 'KeyB+'],
  );
});

test('shortcut tables and their messages', () => {
  const task = shortcutTable('windows')[1].rows.find((r) => r.label === 'Task Manager');
  assert.deepEqual(
    shortcutMessages(task.codes).map((m) => [m.code, m.down, m.raw]),
    [
      ['ControlLeft', true, true],
      ['ShiftLeft', true, true],
      ['Escape', true, true],
      ['Escape', false, true],
      ['ShiftLeft', false, true],
      ['ControlLeft', false, true],
    ],
  );
  assert.equal(shortcutTable('darwin')[0].title, 'Mac', 'darwin and macos are one word');
  assert.equal(shortcutTable('macos')[0].title, 'Mac');
  assert.equal(shortcutTable('linux')[0].title, 'Linux');
  assert.equal(shortcutTable('plan9')[0].title, 'Windows');
});

test('wheel: a notch is one click of 120 whatever its pixels, smooth scrolling keeps them', () => {
  const cases = [
    // WebKitGTK, one notch down: 80 pixels.
    [{ deltaMode: 0, deltaX: 0, deltaY: 80, wheelDeltaX: 0, wheelDeltaY: -120 }, 0, 120],
    // Chromium on Windows, two notches up and one right.
    [{ deltaMode: 0, deltaX: 100, deltaY: -200, wheelDeltaX: -120, wheelDeltaY: 240 }, 120, -240],
    // A browser that counts lines, without the older fields.
    [{ deltaMode: 1, deltaX: 0, deltaY: 3 }, 0, 120],
    // A touchpad: pixels, not a whole click.
    [{ deltaMode: 0, deltaX: -5, deltaY: 10, wheelDeltaX: 6, wheelDeltaY: -12 }, -6, 12],
  ];
  for (const [e, dx, dy] of cases) assert.deepEqual(wheelMessage(e), { t: 'wheel', dx, dy }, JSON.stringify(e));
});

const WAYLAND =
  'Remote control needs an X11 session. desk runs a Wayland session: the person there can sign out ' +
  'and choose an Xorg session (such as "GNOME on Xorg") at the login screen to allow it.';

test('closed cards by reason', () => {
  const cases = [
    [
      'unreachable',
      "Couldn't connect to this machine.",
      "Couldn't reach desk",
      "It may be asleep or offline, or the Velmora app isn't running there.",
    ],
    ['declined', "The request wasn't accepted.", "desk didn't allow it", "The request wasn't accepted."],
    // The host's words for "off" and "busy" speak of it as "this machine":
    // the viewer, whose heading names it, gives the hint in their place.
    [
      'off',
      'Remote control is turned off on this machine.',
      'Remote control is off on desk',
      'Turn it on in the Velmora app on that computer.',
    ],
    [
      'busy',
      'Someone else is connected to this machine.',
      'desk is in another session',
      'Only one person can control it at a time.',
    ],
    ['capture', '', "desk couldn't share its screen", ''],
    ['unsupported', WAYLAND, "desk can't be controlled", WAYLAND],
    [
      'stopped',
      'The person at desk stopped remote control.',
      'Someone at desk ended the session',
      'The person at desk stopped remote control.',
    ],
    [
      'limit',
      "The session reached the time limit your network's admins set.",
      'The session ended',
      "The session reached the time limit your network's admins set.",
    ],
    [
      'admin',
      'An admin of the network ended the session.',
      'The session ended',
      'An admin of the network ended the session.',
    ],
    [
      'ended',
      'The connection ended.',
      'Lost the connection to desk',
      'The network between you dropped. Trying again usually works.',
    ],
    [
      'lost',
      'The page showing it stopped unexpectedly, and the session ended with it.',
      'The viewer stopped working',
      'The page showing it stopped unexpectedly, and the session ended with it.',
    ],
    ['toString', 'odd', 'Disconnected', 'odd'],
    ['', '<b>x</b>', 'Disconnected', '<b>x</b>'],
  ];
  for (const [reason, message, heading, line] of cases) {
    const c = closedCard({ kind: 'closed', reason, message }, 'desk');
    assert.deepEqual([c.heading, c.message], [heading, line], reason);
  }
});

// The socket of a machine whose app its person holds back is refused like
// any other; the app asks that machine's port why, and the card says it.
test('a machine never reached, whose service says its person holds the app back', () => {
  const unreachable = { kind: 'closed', reason: 'unreachable', message: "Couldn't connect to this machine." };
  assert.equal(unreachableStatus(unreachable, ''), unreachable, 'nothing more was said');
  const c = closedCard(unreachableStatus(unreachable, 'notallowed'), 'desk');
  assert.deepEqual(
    [c.heading, c.message],
    [
      "Remote control isn't allowed on desk",
      "The person there hasn't allowed the Velmora app to take connections. Velmora's Remote control tab on that " +
        'computer says what to allow.',
    ],
  );
});

test('this machine on the cards: named by its system, a computer when it is not known', async () => {
  const cases = [
    ['the app here', 'linux', 'This computer', 'linux'],
    ['a browser on Windows', 'windows', 'This PC', 'windows'],
    ['a browser on a Mac', 'darwin', 'This Mac', 'apple'],
    ['a browser that can not be told', '', 'This computer', 'screen'],
  ];
  for (const [name, platform, label, icon] of cases) {
    assert.deepEqual([thisMachineLabel(platform), osIcon(platform)], [label, icon], name);
  }
  const agents = [
    ['Chromium on Linux', 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0', 'linux'],
    ['Edge on Windows', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120.0', 'windows'],
    ['Safari on an iPad', 'Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X) AppleWebKit/605.1.15', 'darwin'],
    ['Chrome on Android', 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/120.0', ''],
    ['no user agent', '', ''],
  ];
  for (const [name, ua, want] of agents) assert.equal(browserPlatform(ua), want, name);
  const failing = { Platform: async () => Promise.reject(new Error('no such method')) };
  assert.equal(await readPlatform(failing, true), 'linux', 'the app runs on Linux');
  assert.equal(await readPlatform(failing, false), '', 'a browser unknown stays unknown');
  assert.equal(await readPlatform({ Platform: async () => 'darwin' }, false), 'darwin');
});

test('gamepad state and the sound schedule', () => {
  const pressed = (...idx) => Array.from({ length: 17 }, (_, i) => ({ pressed: idx.includes(i), value: 0 }));
  const b = pressed(0, 12, 16);
  b[6] = { pressed: true, value: 0.5 };
  b[7] = { pressed: true, value: 1.4 };
  assert.deepEqual(padState({ buttons: b, axes: [0.05, 0.5, -1.5, -0.07] }), [
    0x1000 | 0x0001 | 0x0400,
    128,
    255,
    0,
    -16383,
    -32767,
    2294,
  ]);
  assert.deepEqual(padState({ buttons: [], axes: [] }), [0, 0, 0, 0, 0, 0, 0]);
  assert.equal(audioStart(0, 5), 5.06, 'behind: re-anchored 60 ms ahead');
  assert.equal(audioStart(5.5, 5), 5.06, 'too far ahead: re-anchored');
  assert.equal(audioStart(5.1, 5), 5.1, 'in the window: kept');
});

// A browser engine for one connection: socket, decoders and canvas.
function fakeEngine({ secure = false, hardware = true } = {}) {
  const e = {
    sockets: [],
    decoders: [],
    draws: [],
    statuses: [],
    clock: 1000,
    timers: { setInterval: (fn) => ((e.tick = fn), 1), clearInterval: () => (e.tick = null) },
  };
  class WebSocket {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.sent = [];
      e.sockets.push(this);
    }
    send(t) {
      this.sent.push(JSON.parse(t));
    }
    close() {
      this.readyState = 3;
      this.onclose?.();
    }
    open() {
      this.readyState = 1;
      this.onopen?.();
    }
    text(m) {
      this.onmessage({ data: JSON.stringify(m) });
    }
    binary(...b) {
      this.onmessage({ data: Uint8Array.from(b).buffer });
    }
  }
  class VideoDecoder {
    static async isConfigSupported(c) {
      return { supported: hardware || c.hardwareAcceleration !== 'prefer-hardware' };
    }
    constructor({ output, error }) {
      Object.assign(this, { output, error, state: 'unconfigured', chunks: [] });
      e.decoders.push(this);
    }
    configure(c) {
      this.config = c;
      this.state = 'configured';
    }
    decode(chunk) {
      this.chunks.push(chunk);
    }
    close() {
      this.state = 'closed';
    }
  }
  class EncodedVideoChunk {
    constructor(c) {
      Object.assign(this, c);
    }
  }
  e.env = {
    WebSocket,
    VideoDecoder,
    EncodedVideoChunk,
    secure,
    now: () => e.clock,
    timers: e.timers,
  };
  e.canvas = {
    width: 0,
    height: 0,
    getContext: () => ({ fillRect() {}, drawImage: (...a) => e.draws.push(a.slice(1)) }),
  };
  e.connect = (cb = {}) => {
    e.handle = connectViewer('100.64.0.2', e.canvas, { status: (s) => e.statuses.push(s), ...cb }, e.env);
    return e.handle;
  };
  return e;
}

const settle = () => new Promise((r) => setImmediate(r));
const picture = () => ({ close() {} });

test('no video decoder: the browser or HTTPS message and no socket', () => {
  for (const [secure, message] of [
    [true, NO_DECODER_HTTPS],
    [false, NO_DECODER_HTTP],
  ]) {
    const e = fakeEngine({ secure });
    delete e.env.VideoDecoder;
    const h = e.connect();
    assert.deepEqual(e.statuses, [{ kind: 'closed', message, reason: '' }]);
    assert.equal(e.sockets.length, 0);
    h.send({ t: 'key', code: 'KeyA', down: true });
    h.close();
  }
});

test('a connection goes connecting, asking, starting and live with the first picture', async () => {
  const e = fakeEngine();
  const h = e.connect();
  const ws = e.sockets[0];
  assert.equal(ws.url, 'ws://100.64.0.2:41115/remote/v0/connect');
  ws.open();
  h.setSmooth(true);
  assert.deepEqual(ws.sent, [], 'settings wait for acceptance');
  ws.text({ t: 'accepted', viewOnly: false, clipboard: true });
  assert.deepEqual(ws.sent, [{ t: 'multi' }, { t: 'audio', on: true }, { t: 'quality', smooth: true }]);
  // Frames before the host's "multi" have no stream byte: stream 0.
  ws.text({ t: 'config', codec: 'avc1.42e01e', width: 160, height: 120 });
  await settle();
  const dec = e.decoders.at(-1);
  assert.deepEqual(dec.config, {
    codec: 'avc1.42e01e',
    optimizeForLatency: true,
    hardwareAcceleration: 'prefer-hardware',
  });
  assert.deepEqual(e.canvas, { ...e.canvas, width: 160, height: 120 });
  h.send({ t: 'key', code: 'KeyA', down: true });
  ws.binary(0, 0xaa);
  assert.equal(dec.chunks.length, 0, 'a delta frame before any key frame is not decoded');
  ws.binary(1, 0xbb, 0xcc);
  ws.binary(0, 0xdd);
  assert.deepEqual(
    dec.chunks.map((c) => [c.type, [...c.data]]),
    [
      ['key', [0xbb, 0xcc]],
      ['delta', [0xdd]],
    ],
  );
  assert.equal(e.statuses.at(-1).kind, 'starting', 'accepted is not live');
  dec.output(picture());
  assert.deepEqual(
    e.statuses.map((s) => s.kind),
    ['connecting', 'asking', 'starting', 'live'],
  );
  assert.deepEqual(e.statuses.at(-1), { kind: 'live', viewOnly: false, clipboard: true });
  assert.deepEqual(e.draws, [[0, 0, 160, 120]]);
  assert.ok(!ws.sent.some((m) => m.t === 'key'), 'nothing sent before live');

  // After the host's "multi" every video frame's second byte is its stream.
  ws.text({ t: 'multi' });
  ws.binary(1, 0, 0xee);
  ws.binary(1, 5, 0xff);
  assert.deepEqual([...dec.chunks.at(-1).data], [0xee]);

  ws.sent.length = 0;
  h.send({ t: 'move', x: 0.5, y: 0.25 });
  e.clock = 1500;
  e.tick();
  ws.text({ t: 'pong', n: 1500 - 42 });
  e.tick();
  assert.deepEqual(ws.sent, [
    { t: 'move', x: 0.5, y: 0.25 },
    { t: 'ping', n: 1500 },
    { t: 'ping', n: 1500 },
  ]);

  // The host's own words win over the generic close texts.
  ws.text({ t: 'closed', reason: 'limit', message: 'The session reached the time limit.' });
  ws.close();
  assert.deepEqual(e.statuses.at(-1), {
    kind: 'closed',
    reason: 'limit',
    message: 'The session reached the time limit.',
  });
  assert.equal(dec.state, 'closed');
});

test('closing without the host saying why', () => {
  const cases = [
    ['never opened', false, { kind: 'closed', message: "Couldn't connect to this machine.", reason: 'unreachable' }],
    ['opened, not live', true, { kind: 'closed', message: "Couldn't connect to this machine.", reason: 'unreachable' }],
  ];
  for (const [name, opened, want] of cases) {
    const e = fakeEngine();
    e.connect();
    if (opened) e.sockets[0].open();
    e.sockets[0].close();
    assert.deepEqual(e.statuses.at(-1), want, name);
  }
  const e = fakeEngine();
  e.connect().close();
  assert.deepEqual(
    e.statuses.map((s) => s.kind),
    ['connecting'],
    'closed by the viewer: no status',
  );
});

test('a view of two monitors: tiles, key frames asked, pointer mapped onto streams', async () => {
  const e = fakeEngine();
  const screens = [];
  const sizes = [];
  const h = e.connect({ screens: (s) => screens.push(s), size: (w, hh) => sizes.push([w, hh]) });
  const ws = e.sockets[0];
  ws.open();
  ws.text({ t: 'accepted' });
  ws.text({ t: 'multi' });
  ws.text({ t: 'config', s: 1, codec: 'avc1.640033', width: 1920, height: 1080 });
  ws.text({ t: 'config', s: 2, codec: 'avc1.640033', width: 1280, height: 720 });
  ws.text({
    t: 'view',
    screens: [{}, {}],
    streams: [
      { s: 1, rect: { x: 0, y: 0, w: 1920, h: 1080 } },
      { s: 2, rect: { x: 1920, y: 0, w: 1280, h: 720 } },
    ],
  });
  await settle();
  assert.deepEqual(screens, [{ monitors: [{}, {}], sel: -1, waiting: undefined, unavailable: [] }]);
  // A monitor the host gave up on is told, for the page to say so.
  ws.text({ t: 'view', screens: [{}, {}], sel: 1, streams: null, waiting: false, unavailable: [1] });
  await settle();
  assert.deepEqual(screens.at(-1), { monitors: [{}, {}], sel: 1, waiting: false, unavailable: [1] });
  assert.deepEqual(sizes.at(-1), [3200, 1080]);
  const keyframes = ws.sent.filter((m) => m.t === 'keyframe').map((m) => m.s);
  assert.ok(keyframes.includes(1) && keyframes.includes(2), 'key frames asked for both');
  const [d1, d2] = e.decoders.slice(-2);
  ws.binary(1, 2, 0x01);
  d2.output(picture());
  assert.deepEqual(e.draws.at(-1), [1920, 0, 1280, 720]);
  ws.sent.length = 0;
  h.send({ t: 'down', x: 2240 / 3200, y: 360 / 1080, b: 0 });
  h.send({ t: 'down', x: 2500 / 3200, y: 900 / 1080, b: 0 });
  h.send({ t: 'move', x: 2500 / 3200, y: 900 / 1080 });
  h.send({ t: 'up', x: 2560 / 3200, y: 900 / 1080, b: 0 });
  h.send({ t: 'down', here: true, b: 2 });
  assert.deepEqual(ws.sent, [
    { t: 'down', x: 0.25, y: 0.5, s: 2, b: 0 },
    { t: 'up', x: 0.5, y: 1, s: 2, b: 0 },
    { t: 'down', here: true, b: 2 },
  ]);
  h.showScreen(1);
  assert.deepEqual(ws.sent.at(-1), { t: 'screen', i: 1 });
  assert.ok(d1);
});

test('a failing decoder falls back from the hardware preference, then gives up', async () => {
  const e = fakeEngine({ hardware: true });
  e.connect();
  const ws = e.sockets[0];
  ws.open();
  ws.text({ t: 'accepted' });
  ws.text({ t: 'config', codec: 'avc1.fail', width: 64, height: 64 });
  await settle();
  for (let i = 0; i < 4 * DECODER_FAULTS_MAX; i++) {
    const d = e.decoders.at(-1);
    if (ws.readyState === 3) break;
    d.error(new Error('no decoder'));
    await settle();
  }
  const prefs = e.decoders.map((d) => d.config?.hardwareAcceleration);
  assert.deepEqual(prefs, [
    ...Array(DECODER_FAULTS_MAX).fill('prefer-hardware'),
    ...Array(DECODER_FAULTS_MAX).fill('no-preference'),
  ]);
  assert.deepEqual(e.statuses.at(-1), { kind: 'closed', message: DECODER_GAVE_UP, reason: 'decoder' });
  const asked = ws.sent.filter((m) => m.t === 'keyframe').length;
  assert.ok(asked <= 4 * DECODER_FAULTS_MAX, `bounded key-frame requests, ${asked}`);

  // An engine without a hardware decoder gets no preference from the start.
  const soft = fakeEngine({ hardware: false });
  soft.connect();
  soft.sockets[0].open();
  soft.sockets[0].text({ t: 'config', codec: 'avc1.soft', width: 64, height: 64 });
  await settle();
  assert.equal(soft.decoders.at(-1).config.hardwareAcceleration, 'no-preference');
});

// An audio output the engine starts suspended, as browsers do before the
// user clicks or types on the page.
function fakeAudio(e) {
  class AudioContext {
    constructor() {
      this.state = 'suspended';
      e.audio = this;
    }
    async resume() {
      this.state = 'running';
      this.onstatechange?.();
    }
    async close() {
      this.state = 'closed';
    }
  }
  class AudioDecoder {
    configure(c) {
      this.config = c;
      this.state = 'configured';
    }
    close() {
      this.state = 'closed';
    }
  }
  Object.assign(e.env, { AudioContext, AudioDecoder, EncodedAudioChunk: class {} });
}

test('sound held back by the engine is reported until a click starts it', async () => {
  const cases = [
    // name, what the user does, the reports
    ['a click on the picture', (h) => h.send({ t: 'down', x: 0.5, y: 0.5, b: 0 }), [true, false]],
    ['a key', (h) => h.send({ t: 'key', code: 'KeyA', down: true }), [true, false]],
    ['sound turned off', (h) => h.setAudio(false), [true, false]],
    ['a move only', (h) => h.send({ t: 'move', x: 0.5, y: 0.5 }), [true]],
  ];
  for (const [name, act, want] of cases) {
    const e = fakeEngine();
    fakeAudio(e);
    const held = [];
    const h = e.connect({ soundHeld: (on) => held.push(on) });
    const ws = e.sockets[0];
    ws.open();
    ws.text({ t: 'accepted' });
    ws.text({ t: 'audio-config', sampleRate: 48000, channels: 2 });
    ws.text({ t: 'config', codec: 'avc1.42e01e', width: 16, height: 16 });
    await settle();
    ws.binary(1, 0xbb);
    e.decoders.at(-1).output(picture());
    act(h);
    await settle();
    assert.deepEqual(held, want, name);
  }
});

test('screen buttons: named by monitor, and only the chosen one waits', () => {
  const monitors = [
    { x: 0, y: 0, w: 1920, h: 1080, primary: true },
    { x: 1920, y: 0, w: 1280, h: 720 },
  ];
  const cases = [
    // name, screens, [label, accessible name, selected, waiting] per button
    ['one screen', { monitors: monitors.slice(0, 1), sel: -2, waiting: false }, []],
    [
      'all chosen, waiting',
      { monitors, sel: -1, waiting: true },
      [
        ['1', 'Monitor 1 (main), 1920 × 1080', false, false],
        ['2', 'Monitor 2, 1280 × 720', false, false],
        ['All', 'All monitors side by side', true, true],
      ],
    ],
    [
      'the second shown',
      { monitors, sel: 1, waiting: false },
      [
        ['1', 'Monitor 1 (main), 1920 × 1080', false, false],
        ['2', 'Monitor 2, 1280 × 720', true, false],
        ['All', 'All monitors side by side', false, false],
      ],
    ],
    [
      'following stream 0: none chosen, none waits',
      { monitors, sel: -2, waiting: true },
      [
        ['1', 'Monitor 1 (main), 1920 × 1080', false, false],
        ['2', 'Monitor 2, 1280 × 720', false, false],
        ['All', 'All monitors side by side', false, false],
      ],
    ],
  ];
  for (const [name, screens, want] of cases) {
    const got = screenButtons(screens).map((b) => [b.label, b.name, b.selected, b.waiting]);
    assert.deepEqual(got, want, name);
  }
  assert.deepEqual(
    screenButtons({ monitors, sel: 0 }).map((b) => [b.id, b.i]),
    [
      ['rv-screen-1', 0],
      ['rv-screen-2', 1],
      ['rv-screen-all', -1],
    ],
  );
});
