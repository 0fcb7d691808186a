import { test } from 'node:test';
import assert from 'node:assert/strict';

import {
  CAPTURE_ENDED,
  CODECS,
  KEY_EVERY_US,
  NORMAL_SOURCE_FPS,
  NO_H264,
  NOT_A_SCREEN,
  SEND_CAP_BYTES,
  SOCKET_DROPPED,
  UNREACHABLE,
  captureScreen,
  chooseVideoConfig,
  greyBytes,
  runCaptureEncoder,
} from '../src/capture.js';
import { failureURL, runHelper, socketURL } from '../src/capture_main.js';

// A small web for the capture page: a socket, an encoder that accepts what
// the test lets it, frames fed one by one.
function world({ supported = () => true } = {}) {
  const w = { sockets: [], encoders: [], checks: [] };
  class FakeSocket {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.bufferedAmount = 0;
      this.sent = [];
      this.listeners = {};
      w.sockets.push(this);
    }
    addEventListener(name, fn) {
      (this.listeners[name] ??= []).push(fn);
    }
    fire(name, ev = {}) {
      for (const fn of this.listeners[name] ?? []) fn(ev);
    }
    open() {
      this.readyState = 1;
      this.fire('open');
    }
    send(data) {
      this.sent.push(data);
    }
    // Closed by either end with a close frame, or dropped without one.
    close() {
      if (this.readyState === 3) return;
      this.readyState = 3;
      this.fire('close', { wasClean: true, code: 1000 });
    }
    drop() {
      this.readyState = 3;
      this.fire('close', { wasClean: false, code: 1006 });
    }
    texts(t) {
      return this.sent
        .filter((m) => typeof m === 'string')
        .map((m) => JSON.parse(m))
        .filter((m) => !t || m.t === t);
    }
    binaries() {
      return this.sent.filter((m) => typeof m !== 'string');
    }
  }
  class FakeEncoder {
    constructor({ output, error }) {
      this.output = output;
      this.error = error;
      this.state = 'unconfigured';
      this.encodeQueueSize = 0;
      this.encoded = [];
      w.encoders.push(this);
    }
    static async isConfigSupported(config) {
      w.checks.push(`${config.codec}/${config.hardwareAcceleration}`);
      return { supported: supported(config) };
    }
    configure(config) {
      this.config = config;
      this.state = 'configured';
    }
    encode(frame, opts) {
      this.encoded.push({ t: frame.timestamp, key: opts.keyFrame });
      const data = new Uint8Array([opts.keyFrame ? 0x65 : 0x41]);
      this.output({ type: opts.keyFrame ? 'key' : 'delta', byteLength: 1, copyTo: (dst) => dst.set(data) });
    }
    close() {
      this.state = 'closed';
    }
  }
  // Frames come when the test feeds them; each feed waits until the page
  // released the frame.
  let pending = null;
  const queue = [];
  class Processor {
    constructor() {
      this.readable = {
        getReader: () => ({
          read: () =>
            new Promise((resolve) => {
              if (queue.length) resolve(queue.shift());
              else pending = resolve;
            }),
          cancel: async () => {},
        }),
      };
    }
  }
  w.feed = (width, height, timestamp) =>
    new Promise((released) => {
      const frame = { displayWidth: width, displayHeight: height, timestamp, close: () => released() };
      const item = { value: frame, done: false };
      if (pending) {
        const p = pending;
        pending = null;
        p(item);
      } else {
        queue.push(item);
      }
    });
  class Canvas {
    getContext() {
      return {
        drawImage() {},
        getImageData: (x, y, cw, ch) => ({ data: new Uint8ClampedArray(cw * ch * 4).fill(200) }),
      };
    }
  }
  w.web = {
    WebSocket: FakeSocket,
    VideoEncoder: FakeEncoder,
    MediaStreamTrackProcessor: Processor,
    OffscreenCanvas: Canvas,
    btoa: (s) => Buffer.from(s, 'binary').toString('base64'),
  };
  w.track = {
    stopped: false,
    listeners: {},
    constraints: [],
    async applyConstraints(c) {
      this.constraints.push(c);
    },
    stop() {
      this.stopped = true;
    },
    addEventListener(name, fn) {
      this.listeners[name] = fn;
    },
  };
  w.stream = { getVideoTracks: () => [w.track], getAudioTracks: () => [] };
  w.host = (msg) => w.sockets[0].fire('message', { data: JSON.stringify(msg) });
  return w;
}

async function started(w, onEnd = () => {}) {
  const stop = runCaptureEncoder('ws://127.0.0.1:1/capture?token=t&id=1&screen=2', w.stream, onEnd, w.web);
  w.sockets[0].open();
  return stop;
}

const FRAME_US = 1_000_000 / 30;

test('the first frame: config, thumbnail and a key frame', async () => {
  const w = world();
  await started(w);
  await w.feed(1921, 1081, 0);
  const s = w.sockets[0];
  assert.deepEqual(
    s.texts('config'),
    [{ t: 'config', codec: 'avc1.640033', width: 1920, height: 1080 }],
    'odd sizes are encoded at the next smaller even size',
  );
  const [thumb] = s.texts('thumb');
  assert.equal(thumb.w, 32);
  assert.equal(thumb.h, 18);
  assert.deepEqual([...Buffer.from(thumb.gray, 'base64')], new Array(576).fill(200));
  assert.equal(s.texts('audio-config').length, 0, 'no sound track, no sound');
  const [key] = s.binaries();
  assert.deepEqual([...key], [1, 0x65]);
  assert.equal(w.encoders[0].config.bitrate, 8_000_000);
  assert.equal(w.encoders[0].config.framerate, 30);
  assert.equal(w.encoders[0].config.latencyMode, 'realtime');
  assert.deepEqual(w.encoders[0].config.avc, { format: 'annexb' });
});

test('pacing, the encoder queue and key frames at least every 10 s', async () => {
  const w = world();
  await started(w);
  await w.feed(640, 480, 0);
  const enc = w.encoders[0];
  await w.feed(640, 480, 0.7 * FRAME_US); // too soon after the last
  await w.feed(640, 480, 0.8 * FRAME_US);
  enc.encodeQueueSize = 2;
  await w.feed(640, 480, 2 * FRAME_US); // the encoder is behind
  enc.encodeQueueSize = 0;
  for (let t = 3; t * FRAME_US <= KEY_EVERY_US + FRAME_US; t++) await w.feed(640, 480, t * FRAME_US);
  const times = enc.encoded.map((e) => e.t);
  assert.deepEqual(times.slice(0, 3), [0, 0.8 * FRAME_US, 3 * FRAME_US]);
  const keys = enc.encoded.filter((e) => e.key).map((e) => e.t);
  assert.equal(keys[0], 0);
  assert.equal(keys.length, 2);
  assert.ok(keys[1] >= KEY_EVERY_US && keys[1] < KEY_EVERY_US + FRAME_US, `second key frame at ${keys[1]}`);
});

test('the source is held to a rate whose every frame passes the pacing, or its full rate when smooth, its size cap kept', async () => {
  const w = world();
  await started(w);
  const rates = () => w.track.constraints.map((c) => c.frameRate.max);
  assert.deepEqual(rates(), [NORMAL_SOURCE_FPS], 'from the start');
  // Such a source, its gaps up to 3 ms short or long, loses no frame to the
  // pacing.
  const gap = 1_000_000 / NORMAL_SOURCE_FPS;
  const jitter = [0, 1500, -1500, 1000, -1500, 0, 1500, 0];
  for (let i = 0; i < jitter.length; i++) await w.feed(640, 480, i * gap + jitter[i]);
  assert.equal(w.encoders[0].encoded.length, jitter.length);
  assert.ok(NORMAL_SOURCE_FPS > 30 && gap - 3000 >= 0.8 * FRAME_US, `${NORMAL_SOURCE_FPS} fps`);
  for (const [smooth, want] of [
    [true, [NORMAL_SOURCE_FPS, 60]],
    [true, [NORMAL_SOURCE_FPS, 60]],
    [false, [NORMAL_SOURCE_FPS, 60, NORMAL_SOURCE_FPS]],
  ]) {
    w.host({ t: 'quality', smooth });
    assert.deepEqual(rates(), want, `quality smooth=${smooth}`);
  }
  // A set without the size cap scales the screen down to the browser's
  // default (a headless helper's 800x600).
  w.track.constraints.forEach((c, i) =>
    assert.deepEqual([c.width, c.height], [{ max: 1920 }, { max: 1200 }], `constraint set ${i} keeps the size cap`),
  );
});

test("the host's requests", async () => {
  const cases = [
    {
      name: 'keyframe asks for a key frame',
      msgs: [{ t: 'keyframe' }],
      check: (w) => assert.equal(w.encoders.at(-1).encoded.at(-1).key, true),
    },
    {
      name: 'quality with the same value changes nothing',
      msgs: [{ t: 'quality', smooth: false }],
      check: (w) => {
        assert.equal(w.encoders.length, 1);
        assert.equal(w.encoders[0].encoded.at(-1).key, false);
      },
    },
    {
      name: 'quality with a new value reconfigures, with a key frame',
      msgs: [{ t: 'quality', smooth: true }],
      check: (w) => {
        assert.equal(w.encoders.length, 2);
        assert.equal(w.encoders[0].state, 'closed');
        assert.equal(w.encoders[1].config.bitrate, 20_000_000);
        assert.equal(w.encoders[1].config.framerate, 60);
        assert.equal(w.sockets[0].texts('config').length, 2);
        assert.equal(w.encoders[1].encoded.at(-1).key, true);
      },
    },
    {
      name: 'paused: nothing encoded, a new size still configures and sends a thumbnail',
      msgs: [{ t: 'pause' }],
      size: [800, 600],
      check: (w) => {
        assert.equal(w.encoders.at(-1).encoded.length, 0);
        assert.deepEqual(w.sockets[0].texts('config').at(-1), {
          t: 'config',
          codec: 'avc1.640033',
          width: 800,
          height: 600,
        });
        assert.equal(w.sockets[0].texts('thumb').length, 2);
      },
    },
    {
      name: 'resume forces a key frame',
      msgs: [{ t: 'pause' }, { t: 'resume' }],
      check: (w) => assert.equal(w.encoders.at(-1).encoded.at(-1).key, true),
    },
    {
      name: 'other messages are ignored',
      msgs: [{ t: 'view' }, 'not json'],
      check: (w) => assert.equal(w.encoders[0].encoded.at(-1).key, false),
    },
  ];
  for (const c of cases) {
    const w = world();
    await started(w);
    await w.feed(640, 480, 0);
    await w.feed(640, 480, FRAME_US);
    for (const m of c.msgs) {
      if (typeof m === 'string') w.sockets[0].fire('message', { data: m });
      else w.host(m);
    }
    const [width, height] = c.size ?? [640, 480];
    await w.feed(width, height, 2 * FRAME_US);
    try {
      c.check(w);
    } catch (e) {
      e.message = `${c.name}: ${e.message}`;
      throw e;
    }
  }
});

test('a congested socket drops video and asks for a key frame', async () => {
  const w = world();
  await started(w);
  await w.feed(640, 480, 0);
  w.sockets[0].bufferedAmount = SEND_CAP_BYTES + 1;
  await w.feed(640, 480, FRAME_US);
  assert.equal(w.sockets[0].binaries().length, 1, 'the chunk is dropped');
  w.sockets[0].bufferedAmount = 0;
  await w.feed(640, 480, 2 * FRAME_US);
  assert.equal(w.sockets[0].binaries().at(-1)[0], 1, 'then a key frame');
});

test('the capture ends once: by itself, or stopped', async () => {
  for (const how of ['socket closed by the host', 'track ended', 'stopped']) {
    const w = world();
    let ends = 0;
    const stop = await started(w, () => ends++);
    await w.feed(640, 480, 0);
    if (how === 'socket closed by the host') w.sockets[0].close();
    if (how === 'track ended') w.track.listeners.ended();
    if (how === 'stopped') stop();
    stop();
    w.sockets[0].close();
    assert.equal(ends, how === 'stopped' ? 0 : 1, how);
    assert.equal(w.track.stopped, true, how);
    assert.equal(w.encoders[0].state, 'closed', how);
  }
});

test('why the capture ended, for the host', async () => {
  const cases = [
    { name: 'the host closed the socket', end: (w) => w.sockets[0].close(), why: undefined },
    { name: 'the socket dropped', end: (w) => w.sockets[0].drop(), why: SOCKET_DROPPED },
    { name: 'the track ended', end: (w) => w.track.listeners.ended(), why: CAPTURE_ENDED },
    {
      name: 'the encoder failed',
      end: (w) => w.encoders[0].error(new DOMException('boom', 'EncodingError')),
      why: 'the video encoder failed: EncodingError: boom',
    },
    {
      name: 'no H.264 encoder',
      supported: () => false,
      end: async () => {},
      why: `Error: ${NO_H264}`,
    },
  ];
  for (const c of cases) {
    const w = world({ supported: c.supported });
    const ends = [];
    await started(w, (why) => ends.push(why));
    await w.feed(640, 480, 0);
    await c.end(w);
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(ends, [c.why], c.name);
  }
});

test('a helper tells the host why its capture failed, then quits', async () => {
  const location = { protocol: 'http:', host: '127.0.0.1:5000', search: '?token=t&id=1&screen=2' };
  assert.equal(failureURL(location), 'http://127.0.0.1:5000/capture/failed?token=t&id=1&screen=2');
  const cases = [
    {
      name: 'the screen refused',
      capture: async () => {
        throw new DOMException('Permission denied', 'NotAllowedError');
      },
      after: async () => {},
      told: ['NotAllowedError: Permission denied'],
    },
    { name: 'the socket dropped', after: (w) => w.sockets[0].drop(), told: [SOCKET_DROPPED] },
    { name: 'the host closed the socket', after: (w) => w.sockets[0].close(), told: [] },
  ];
  for (const c of cases) {
    const w = world();
    const told = [];
    let closed = 0;
    const web = {
      ...w.web,
      location,
      navigator: { mediaDevices: { getDisplayMedia: c.capture ?? (async () => w.stream) } },
      fetch: async (url, init) => {
        assert.equal(url, failureURL(location));
        assert.equal(init.method, 'POST');
        told.push(init.body);
      },
      close: () => closed++,
    };
    w.stream.getTracks = () => [w.track];
    await runHelper(web);
    if (w.sockets.length) w.sockets[0].open();
    await c.after(w);
    await new Promise((r) => setTimeout(r, 0));
    assert.deepEqual(told, c.told, c.name);
    assert.equal(closed, 1, `${c.name}: the helper quits`);
  }
});

test("an app that can't be reached ends the capture", async () => {
  const w = world();
  const ends = [];
  runCaptureEncoder('ws://127.0.0.1:1/capture', w.stream, (why) => ends.push(why), w.web);
  w.sockets[0].fire('error');
  await new Promise((r) => setTimeout(r, 0));
  assert.deepEqual(ends, [`Error: ${UNREACHABLE}`]);
});

test('choosing the encoder configuration', async () => {
  const w = world({ supported: (c) => c.codec === 'avc1.420033' && c.hardwareAcceleration === 'no-preference' });
  const config = await chooseVideoConfig(1280, 720, false, w.web);
  assert.equal(config.codec, 'avc1.420033');
  assert.deepEqual(w.checks, [
    'avc1.640033/prefer-hardware',
    'avc1.640033/no-preference',
    'avc1.4d0033/prefer-hardware',
    'avc1.4d0033/no-preference',
    'avc1.420033/prefer-hardware',
    'avc1.420033/no-preference',
  ]);
  const none = world({ supported: () => false });
  await assert.rejects(chooseVideoConfig(1280, 720, true, none.web), { message: NO_H264 });
  const throws = world();
  throws.web.VideoEncoder.isConfigSupported = async () => {
    throw new Error('boom');
  };
  await assert.rejects(chooseVideoConfig(1280, 720, true, throws.web), { message: NO_H264 }, 'a failed check is a no');
  assert.equal(CODECS.length, 3);
});

test('the screen capture: a whole screen only, sound asked for once more without', async () => {
  const asked = [];
  const tracks = (surface) => {
    const t = {
      stopped: false,
      stop() {
        this.stopped = true;
      },
      getSettings: () => ({ displaySurface: surface }),
    };
    return { t, stream: { getVideoTracks: () => [t], getTracks: () => [t] } };
  };
  const web = (surface, failAudio) => ({
    navigator: {
      mediaDevices: {
        getDisplayMedia: async (o) => {
          asked.push(o);
          if (failAudio && o.audio) throw new Error('no sound');
          return tracks(surface).stream;
        },
      },
    },
  });
  await captureScreen(true, web('monitor', true));
  assert.equal(asked.length, 2);
  assert.equal(asked[0].systemAudio, 'include');
  assert.equal(asked[1].audio, false);
  assert.equal(asked[1].systemAudio, 'exclude');
  assert.deepEqual(asked[1].video, {
    frameRate: { ideal: 60, max: 60 },
    width: { max: 1920 },
    height: { max: 1200 },
    displaySurface: 'monitor',
  });
  await assert.rejects(captureScreen(false, web('window')), { message: NOT_A_SCREEN });
});

test('grey values and the socket address', () => {
  assert.deepEqual([...greyBytes([255, 0, 0, 255, 0, 0, 255, 0, 255, 255, 255, 9])], [76, 29, 255]);
  assert.equal(
    socketURL({ protocol: 'http:', host: '127.0.0.1:5000', search: '?token=t&id=1&screen=2' }),
    'ws://127.0.0.1:5000/capture?token=t&id=1&screen=2',
  );
});
