// One viewer connection to another machine's remote-desktop host: the
// socket and its messages, a video decoder per capture stream drawn onto
// one canvas, the sound, the round trip and the frame rate.
import {
  KIND_AUDIO,
  KIND_KEY,
  NO_DECODER_HTTP,
  NO_DECODER_HTTPS,
  audioStart,
  closedStatus,
  computeLayout,
  mapPointer,
  parseFrame,
  readLimits,
  viewerURL,
} from './rules.js';

const STATS_EVERY_MS = 1000;
// A stream whose decoder fails this often in a row, with no picture in
// between, falls back from the hardware preference, then gives up: a
// machine without a working decoder must not ask for key frames forever.
export const DECODER_FAULTS_MAX = 3;
export const DECODER_GAVE_UP = "The screen can't be shown: this browser's video decoder keeps failing.";

function defaultEnv() {
  const g = globalThis;
  // Some media use before any other, wherever the viewer is mounted: WebKit's
  // web process aborts when a page's first media call is a codec check.
  g.document?.createElement('video').canPlayType('video/mp4');
  return {
    WebSocket: g.WebSocket,
    VideoDecoder: g.VideoDecoder,
    EncodedVideoChunk: g.EncodedVideoChunk,
    AudioDecoder: g.AudioDecoder,
    EncodedAudioChunk: g.EncodedAudioChunk,
    AudioContext: g.AudioContext ?? g.webkitAudioContext,
    secure: g.location?.protocol === 'https:',
    now: () => g.performance.now(),
    timers: g,
  };
}

function base64Bytes(text) {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// The hardware preference a codec is decoded with: preferred where the
// engine says it can, else none. Remembered per codec string.
const preferences = new WeakMap();
async function decoderPreference(VideoDecoder, codec) {
  if (!preferences.has(VideoDecoder)) preferences.set(VideoDecoder, new Map());
  const known = preferences.get(VideoDecoder);
  if (known.has(codec)) return known.get(codec);
  let pref = 'no-preference';
  try {
    const r = await VideoDecoder.isConfigSupported({ codec, hardwareAcceleration: 'prefer-hardware' });
    if (r?.supported) pref = 'prefer-hardware';
  } catch {
    // An engine that can't tell: no preference.
  }
  known.set(codec, pref);
  return pref;
}

export function connectViewer(address, canvas, cb, env = defaultEnv()) {
  const status = cb.status ?? (() => {});
  const idle = { send() {}, close() {}, setAudio() {}, setSmooth() {}, size: () => null, showScreen() {} };
  if (!env.VideoDecoder) {
    status({ kind: 'closed', message: env.secure ? NO_DECODER_HTTPS : NO_DECODER_HTTP, reason: '' });
    return idle;
  }

  const streams = new Map(); // index -> {config, decoder, needKey, pref, faults, gen}
  const configs = new Map();
  let shown = null;
  let layout = null;
  let lastTile = null;
  let multi = false;
  let accepted = false;
  let live = false;
  let limits = { viewOnly: false, clipboard: true };
  let soundOn = true;
  let smooth = false;
  let audioCtx = null;
  let audioDec = null;
  // The engine holds the sound back until a click or key on the page.
  let soundHeld = false;
  let nextStart = 0;
  let roundTrip = null;
  let frames = 0;
  let remembered = null;
  let byViewer = false;
  let finished = false;
  const g2d = canvas.getContext('2d');

  const ws = new env.WebSocket(viewerURL(address, env.secure));
  ws.binaryType = 'arraybuffer';
  status({ kind: 'connecting' });
  const open = () => ws.readyState === 1;
  const raw = (m) => {
    if (open()) ws.send(JSON.stringify(m));
  };

  const stream = (s) => {
    if (!streams.has(s)) streams.set(s, { decoder: null, needKey: true, pref: null, faults: 0, gen: 0 });
    return streams.get(s);
  };
  const firstShown = () => (shown && shown.length ? (shown[0].s ?? 0) : 0);

  function requestKey(s) {
    stream(s).needKey = true;
    raw({ t: 'keyframe', s });
  }

  function relayout() {
    const next = computeLayout(shown ?? (configs.has(0) ? [{ s: 0 }] : []), configs);
    if (!next) return;
    layout = next;
    if (canvas.width !== next.width || canvas.height !== next.height) {
      canvas.width = next.width;
      canvas.height = next.height;
      cb.size?.(next.width, next.height);
    }
    if (g2d) {
      g2d.fillStyle = '#000';
      g2d.fillRect(0, 0, canvas.width, canvas.height);
    }
  }

  function draw(s, frame) {
    const st = streams.get(s);
    if (st) st.faults = 0;
    let drawn = false;
    if (layout && layout.tiles.length) {
      const t = layout.tiles.find((x) => x.s === s);
      if (t && g2d) {
        g2d.drawImage(frame, t.x, t.y, t.w, t.h);
        drawn = true;
      }
    } else if (s === firstShown() && g2d) {
      g2d.drawImage(frame, 0, 0, canvas.width, canvas.height);
      drawn = true;
    }
    frame.close();
    if (!drawn || finished) return;
    frames++;
    if (!live) {
      live = true;
      status({ kind: 'live', ...limits });
    }
  }

  function closeDecoder(st) {
    if (st.decoder && st.decoder.state !== 'closed') {
      try {
        st.decoder.close();
      } catch {
        // Already closed by an error.
      }
    }
    st.decoder = null;
  }

  // A new decoder for stream s after its "config" or a fault.
  async function newDecoder(s) {
    const st = stream(s);
    const config = configs.get(s);
    const gen = ++st.gen;
    closeDecoder(st);
    if (!config) return;
    if (st.pref == null) st.pref = await decoderPreference(env.VideoDecoder, config.codec);
    if (gen !== st.gen || finished) return;
    const dec = new env.VideoDecoder({
      output: (f) => (finished ? f.close() : draw(s, f)),
      error: () => fault(s, gen),
    });
    try {
      dec.configure({ codec: config.codec, optimizeForLatency: true, hardwareAcceleration: st.pref });
    } catch {
      fault(s, gen);
      return;
    }
    st.decoder = dec;
    requestKey(s);
  }

  function fault(s, gen) {
    const st = stream(s);
    if (gen !== st.gen || finished) return;
    closeDecoder(st);
    if (++st.faults < DECODER_FAULTS_MAX) {
      newDecoder(s);
      return;
    }
    if (st.pref !== 'no-preference') {
      st.pref = 'no-preference';
      st.faults = 0;
      newDecoder(s);
      return;
    }
    remembered = { message: DECODER_GAVE_UP, reason: 'decoder' };
    ws.close();
  }

  function setupAudio(m) {
    if (!env.AudioDecoder || !env.AudioContext) return;
    try {
      if (!audioCtx) {
        audioCtx = new env.AudioContext({ latencyHint: 'interactive' });
        audioCtx.onstatechange = reportSound;
        nextStart = 0;
        reportSound();
      }
      if (audioDec && audioDec.state !== 'closed') audioDec.close();
      const dec = new env.AudioDecoder({
        output: (data) => play(data),
        error: () => {
          if (audioDec === dec) audioDec = null;
        },
      });
      const config = { codec: m.codec || 'opus', sampleRate: m.sampleRate, numberOfChannels: m.channels };
      if (m.description) config.description = base64Bytes(m.description);
      dec.configure(config);
      audioDec = dec;
    } catch {
      audioDec = null;
    }
  }

  // Tells the screen whether the sound waits for the user's click.
  function reportSound() {
    const held = !!(audioCtx && soundOn && !finished && audioCtx.state === 'suspended');
    if (held === soundHeld) return;
    soundHeld = held;
    cb.soundHeld?.(held);
  }

  function resumeSound() {
    audioCtx
      ?.resume?.()
      .then?.(reportSound)
      .catch?.(() => {});
  }

  function play(data) {
    try {
      if (!soundOn || !audioCtx || finished) return;
      const n = data.numberOfFrames;
      const buf = audioCtx.createBuffer(data.numberOfChannels, n, data.sampleRate);
      const tmp = new Float32Array(n);
      for (let c = 0; c < data.numberOfChannels; c++) {
        data.copyTo(tmp, { planeIndex: c, format: 'f32-planar' });
        buf.copyToChannel(tmp, c);
      }
      const src = audioCtx.createBufferSource();
      src.buffer = buf;
      src.connect(audioCtx.destination);
      nextStart = audioStart(nextStart, audioCtx.currentTime);
      src.start(nextStart);
      nextStart += buf.duration;
    } finally {
      data.close();
    }
  }

  function onText(text) {
    let m;
    try {
      m = JSON.parse(text);
    } catch {
      return;
    }
    if (!m || typeof m !== 'object') return;
    switch (m.t) {
      case 'accepted':
        limits = readLimits(m);
        status({ kind: 'starting' });
        raw({ t: 'multi' });
        accepted = true;
        raw({ t: 'audio', on: soundOn });
        if (smooth) raw({ t: 'quality', smooth: true });
        break;
      case 'limits':
        limits = readLimits(m);
        if (live) status({ kind: 'live', ...limits });
        break;
      case 'closed':
        remembered = { message: String(m.message ?? ''), reason: String(m.reason ?? '') };
        break;
      case 'clip':
        if (typeof m.text === 'string') cb.clipboard?.(m.text);
        break;
      case 'windows':
        cb.windows?.(Array.isArray(m.list) ? m.list : [], m.unsupported === true);
        break;
      case 'local':
        cb.localUse?.(m.active === true);
        break;
      case 'cursor':
        cb.cursorHidden?.(m.hidden === true);
        break;
      case 'pong':
        roundTrip = Math.max(0, Math.round(env.now() - Number(m.n)));
        break;
      case 'audio-config':
        setupAudio(m);
        break;
      case 'pads':
        cb.padsRefused?.(typeof m.why === 'string' && m.why ? m.why : "Controllers can't be used there.");
        break;
      case 'multi':
        multi = true;
        break;
      case 'view':
        shown = Array.isArray(m.streams) ? m.streams : [];
        relayout();
        for (const v of shown) requestKey(v.s ?? 0);
        if (Array.isArray(m.screens) && m.screens.length > 1) {
          cb.screens?.({
            monitors: m.screens,
            sel: typeof m.sel === 'number' ? m.sel : -1,
            waiting: m.waiting,
            unavailable: Array.isArray(m.unavailable) ? m.unavailable : [],
          });
        }
        break;
      case 'config': {
        const s = typeof m.s === 'number' ? m.s : 0;
        configs.set(s, m);
        stream(s).faults = 0;
        newDecoder(s);
        relayout();
        requestKey(s);
        break;
      }
      default:
    }
  }

  function onBinary(bytes) {
    const f = parseFrame(bytes, multi);
    if (!f) return;
    if (f.kind === KIND_AUDIO) {
      if (audioDec && audioDec.state === 'configured' && soundOn) {
        try {
          audioDec.decode(
            new env.EncodedAudioChunk({ type: 'key', timestamp: Math.round(env.now() * 1000), data: f.data }),
          );
        } catch {
          audioDec = null;
        }
      }
      return;
    }
    const st = streams.get(f.stream);
    if (!st || !st.decoder || st.decoder.state !== 'configured' || f.data.length === 0) return;
    const key = f.kind === KIND_KEY;
    if (st.needKey && !key) return;
    st.needKey = false;
    try {
      st.decoder.decode(
        new env.EncodedVideoChunk({
          type: key ? 'key' : 'delta',
          timestamp: Math.round(env.now() * 1000),
          data: f.data,
        }),
      );
    } catch {
      fault(f.stream, st.gen);
    }
  }

  const timer = env.timers.setInterval(() => {
    if (!live || finished) return;
    if (accepted) raw({ t: 'ping', n: Math.round(env.now()) });
    cb.stats?.({ pingMs: roundTrip, fps: frames });
    frames = 0;
  }, STATS_EVERY_MS);

  function cleanup() {
    if (finished) return;
    finished = true;
    env.timers.clearInterval(timer);
    try {
      if (audioDec && audioDec.state !== 'closed') audioDec.close();
    } catch {
      // Closed already.
    }
    audioDec = null;
    audioCtx?.close?.().catch?.(() => {});
    audioCtx = null;
    soundHeld = false;
    for (const st of streams.values()) {
      st.gen++;
      closeDecoder(st);
    }
  }

  ws.onopen = () => status({ kind: 'asking' });
  ws.onmessage = (e) => {
    if (finished) return;
    if (typeof e.data === 'string') onText(e.data);
    else onBinary(new Uint8Array(e.data));
  };
  ws.onclose = () => {
    const wasLive = live;
    cleanup();
    if (!byViewer) status(closedStatus(remembered, wasLive));
  };

  return {
    send(m) {
      if (!open() || !live) return;
      if ((m.t === 'down' || m.t === 'key') && audioCtx?.state === 'suspended') resumeSound();
      let out = m;
      if (m.t === 'move' || ((m.t === 'down' || m.t === 'up') && !m.here)) {
        const p = mapPointer(layout, m.x, m.y, lastTile, m.t === 'up');
        if (!p) return;
        lastTile = p.tile;
        out = { ...m, x: p.x, y: p.y };
        if (p.s !== undefined) out.s = p.s;
        if (p.here) out.here = true;
      }
      ws.send(JSON.stringify(out));
    },
    close() {
      byViewer = true;
      cleanup();
      try {
        ws.close();
      } catch {
        // Never opened.
      }
    },
    setAudio(on) {
      soundOn = !!on;
      if (accepted) raw({ t: 'audio', on: soundOn });
      if (soundOn) resumeSound();
      reportSound();
    },
    setSmooth(on) {
      smooth = !!on;
      if (accepted) raw({ t: 'quality', smooth });
    },
    size: () =>
      canvas.width > 0 && canvas.height > 0 && layout ? { width: canvas.width, height: canvas.height } : null,
    showScreen(i) {
      raw({ t: 'screen', i });
    },
  };
}
