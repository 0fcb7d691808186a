// The capture page: one screen of this computer as a live H.264 stream for
// the remote-desktop host's local capture socket, with grey thumbnails so
// the host can tell which monitor it shows, and the host's pause, resume,
// key-frame and quality requests obeyed.
//
// Every web facility comes through `web` (globalThis by default) so the
// logic runs under Node with stand-ins.

export const NORMAL_FPS = 30;
export const NORMAL_BITRATE = 8_000_000;
export const SMOOTH_FPS = 60;
export const SMOOTH_BITRATE = 20_000_000;
export const THUMB_EVERY_FRAMES = 300;
export const KEY_EVERY_US = 10_000_000;
export const AUDIO_TYPE = 2;
export const AUDIO_BITRATE = 128_000;
export const SEND_CAP_BYTES = 4 * 1024 * 1024;
export const AUDIO_CAP_BYTES = SEND_CAP_BYTES / 4;
export const CODECS = ['avc1.640033', 'avc1.4d0033', 'avc1.420033'];
export const MAX_WIDTH = 1920;
export const MAX_HEIGHT = 1200;
// The screen's size is only capped: every constraint set the source is given
// carries these, since one without a size falls back to the browser's
// default, the page's own screen (800x600 in a headless helper), and the
// picture is scaled down to it.
export const SIZE_CAP = { width: { max: MAX_WIDTH }, height: { max: MAX_HEIGHT } };
export const THUMB_W = 32;
export const THUMB_H = 18;
export const ENCODE_QUEUE_MAX = 2;
export const PACING = 0.8;
// What the screen's source is held to when not smooth: a steady source whose
// frames come between 0.8 and 1 interval apart has every frame pass the
// pacing, where an unbounded one (50-60 fps here) has every second frame
// pass, 25-29 a second. Its gap, midway, leaves room for jitter both ways.
export const NORMAL_SOURCE_FPS = NORMAL_FPS / ((1 + PACING) / 2);

export const NOT_A_SCREEN = 'Share the whole screen, not a window.';
export const NO_H264 = "This computer can't encode H.264 video.";
export const UNREACHABLE = "couldn't reach the app";
// Why a capture ended by itself, for the host's log.
export const CAPTURE_ENDED = "the screen's capture ended";
export const SOCKET_DROPPED = 'the capture socket dropped';
export const ENCODER_FAILED = 'the video encoder failed';

// An error as one line: its name and message, or the value as text.
export function describe(e) {
  return e instanceof Error ? `${e.name}: ${e.message}` : String(e);
}

const OPEN = 1;

// A media stream of one whole screen, with sound when asked for and had.
export async function captureScreen(audio = false, web = globalThis) {
  const md = web.navigator.mediaDevices;
  const options = (withAudio) => ({
    video: {
      frameRate: { ideal: SMOOTH_FPS, max: SMOOTH_FPS },
      ...SIZE_CAP,
      displaySurface: 'monitor',
    },
    audio: withAudio ? { echoCancellation: false, noiseSuppression: false, autoGainControl: false } : false,
    monitorTypeSurfaces: 'include',
    selfBrowserSurface: 'exclude',
    surfaceSwitching: 'exclude',
    systemAudio: withAudio ? 'include' : 'exclude',
  });
  let stream;
  if (audio) {
    try {
      stream = await md.getDisplayMedia(options(true));
    } catch {
      stream = await md.getDisplayMedia(options(false));
    }
  } else {
    stream = await md.getDisplayMedia(options(false));
  }
  const [track] = stream.getVideoTracks();
  const surface = track?.getSettings?.().displaySurface;
  if (surface !== undefined && surface !== 'monitor') {
    for (const t of stream.getTracks()) t.stop();
    throw new Error(NOT_A_SCREEN);
  }
  return stream;
}

// The first configuration the encoder takes: profiles High, Main, then
// Baseline, each with a hardware preference first.
export async function chooseVideoConfig(width, height, smooth, web = globalThis) {
  for (const codec of CODECS) {
    for (const hardwareAcceleration of /** @type {const} */ (['prefer-hardware', 'no-preference'])) {
      /** @type {VideoEncoderConfig} */
      const config = {
        codec,
        width,
        height,
        bitrate: smooth ? SMOOTH_BITRATE : NORMAL_BITRATE,
        framerate: smooth ? SMOOTH_FPS : NORMAL_FPS,
        latencyMode: 'realtime',
        hardwareAcceleration,
        avc: { format: 'annexb' },
      };
      try {
        const r = await web.VideoEncoder.isConfigSupported(config);
        if (r?.supported) return config;
      } catch {
        // A failed check counts as unsupported.
      }
    }
  }
  throw new Error(NO_H264);
}

// Grey values of RGBA pixels, with the host's weights.
export function greyBytes(rgba) {
  const n = rgba.length >> 2;
  const out = new Uint8Array(n);
  for (let i = 0; i < n; i++) {
    const r = rgba[4 * i],
      g = rgba[4 * i + 1],
      b = rgba[4 * i + 2];
    out[i] = Math.trunc((299 * r + 587 * g + 114 * b) / 1000);
  }
  return out;
}

export function base64Bytes(bytes, web = globalThis) {
  let s = '';
  for (const b of bytes) s += String.fromCharCode(b);
  return web.btoa(s);
}

// One binary message: the type byte, then the payload.
function packet(type, chunk) {
  const data = new Uint8Array(1 + chunk.byteLength);
  data[0] = type;
  chunk.copyTo(data.subarray(1));
  return data;
}

// Sound of the capture as Opus packets (type 2) on socket; returns stop.
export function runAudioEncoder(track, socket, web = globalThis) {
  let stopped = false;
  let encoder = null;
  const reader = new web.MediaStreamTrackProcessor({ track }).readable.getReader();
  const stop = () => {
    if (stopped) return;
    stopped = true;
    track.stop();
    if (encoder && encoder.state !== 'closed') encoder.close();
    reader.cancel().catch(() => {});
  };
  (async () => {
    try {
      for (;;) {
        const { value: data, done } = await reader.read();
        if (done || stopped) {
          data?.close();
          break;
        }
        try {
          if (!encoder) {
            const config = {
              codec: 'opus',
              sampleRate: data.sampleRate,
              numberOfChannels: data.numberOfChannels,
              bitrate: AUDIO_BITRATE,
            };
            const r = await web.AudioEncoder.isConfigSupported(config).catch(() => null);
            if (!r?.supported) break; // the capture goes on without sound
            encoder = new web.AudioEncoder({
              output: (chunk) => {
                if (socket.readyState !== OPEN || socket.bufferedAmount > AUDIO_CAP_BYTES) return;
                socket.send(packet(AUDIO_TYPE, chunk));
              },
              error: () => stop(),
            });
            encoder.configure(config);
            socket.send(
              JSON.stringify({ t: 'audio-config', sampleRate: data.sampleRate, channels: data.numberOfChannels }),
            );
          }
          if (encoder.state === 'configured') encoder.encode(data);
        } finally {
          data.close();
        }
      }
    } catch {
      // A failed read silences the sound only.
    }
  })();
  return stop;
}

// Streams the capture to the host at url until stopped; onEnd runs once
// when the capture ends by itself, with why it failed (none when the host
// closed the socket). Returns stop.
export function runCaptureEncoder(url, stream, onEnd, web = globalThis) {
  const st = {
    stopped: false,
    encoder: null,
    configured: '',
    keyWanted: true,
    thumbSize: '',
    paused: false,
    frames: 0,
    smooth: false,
    lastFrame: -Infinity,
    lastKey: -Infinity,
    audioStop: null,
  };
  const [track] = stream.getVideoTracks();
  const socket = new web.WebSocket(url);
  socket.binaryType = 'arraybuffer';
  let reader = null;

  const stop = () => {
    if (st.stopped) return;
    st.stopped = true;
    track?.stop();
    st.audioStop?.();
    if (st.encoder && st.encoder.state !== 'closed') st.encoder.close();
    socket.close();
    reader?.cancel().catch(() => {});
  };
  const end = (why) => {
    if (st.stopped) return;
    stop();
    onEnd?.(why);
  };
  track?.addEventListener('ended', () => end(CAPTURE_ENDED));
  // The host closes with a close frame; anything else dropped the link.
  socket.addEventListener('close', (ev) => end(ev?.wasClean === false ? SOCKET_DROPPED : undefined));
  socket.addEventListener('message', (ev) => {
    if (typeof ev.data !== 'string') return;
    let m;
    try {
      m = JSON.parse(ev.data);
    } catch {
      return;
    }
    switch (m?.t) {
      case 'keyframe':
        st.keyWanted = true;
        break;
      case 'pause':
        st.paused = true;
        break;
      case 'resume':
        st.paused = false;
        st.keyWanted = true;
        break;
      case 'quality':
        if (Boolean(m.smooth) !== st.smooth) {
          st.smooth = Boolean(m.smooth);
          st.configured = '';
          sourceRate();
        }
        break;
    }
  });

  // Smooth takes the source's full rate again. The new set replaces the
  // whole old one: the size cap goes with it.
  const sourceRate = () => {
    const fps = st.smooth ? SMOOTH_FPS : NORMAL_SOURCE_FPS;
    track?.applyConstraints?.({ ...SIZE_CAP, frameRate: { ideal: fps, max: fps } })?.catch?.(() => {});
  };

  const configure = async (width, height) => {
    if (st.encoder && st.encoder.state !== 'closed') st.encoder.close();
    const config = await chooseVideoConfig(width & ~1, height & ~1, st.smooth, web);
    const encoder = new web.VideoEncoder({
      output: (chunk) => {
        if (socket.readyState !== OPEN) return;
        if (socket.bufferedAmount > SEND_CAP_BYTES) {
          st.keyWanted = true;
          return;
        }
        socket.send(packet(chunk.type === 'key' ? 1 : 0, chunk));
      },
      error: (e) => end(`${ENCODER_FAILED}: ${describe(e)}`),
    });
    st.encoder = encoder;
    encoder.configure(config);
    socket.send(JSON.stringify({ t: 'config', codec: config.codec, width: config.width, height: config.height }));
    st.keyWanted = true;
  };

  const thumbnail = (frame) => {
    const canvas = new web.OffscreenCanvas(THUMB_W, THUMB_H);
    const ctx = canvas.getContext('2d');
    if (!ctx || socket.readyState !== OPEN) return;
    ctx.drawImage(frame, 0, 0, THUMB_W, THUMB_H);
    const gray = greyBytes(ctx.getImageData(0, 0, THUMB_W, THUMB_H).data);
    socket.send(JSON.stringify({ t: 'thumb', w: THUMB_W, h: THUMB_H, gray: base64Bytes(gray, web) }));
  };

  const handle = async (frame) => {
    const size = `${frame.displayWidth}x${frame.displayHeight}`;
    if (size !== st.configured) {
      st.configured = size;
      await configure(frame.displayWidth, frame.displayHeight);
    }
    if (size !== st.thumbSize) {
      st.thumbSize = size;
      st.frames = 0;
      thumbnail(frame);
    } else if (++st.frames % THUMB_EVERY_FRAMES === 0) {
      thumbnail(frame);
    }
    const interval = 1_000_000 / (st.smooth ? SMOOTH_FPS : NORMAL_FPS);
    const t = frame.timestamp;
    const enc = st.encoder;
    if (
      t - st.lastFrame >= PACING * interval &&
      !st.paused &&
      enc &&
      enc.state === 'configured' &&
      enc.encodeQueueSize < ENCODE_QUEUE_MAX
    ) {
      const key = st.keyWanted || t - st.lastKey >= KEY_EVERY_US;
      st.keyWanted = false;
      if (key) st.lastKey = t;
      st.lastFrame = t;
      enc.encode(frame, { keyFrame: key });
    }
  };

  (async () => {
    try {
      await new Promise((resolve, reject) => {
        if (socket.readyState === OPEN) return resolve();
        socket.addEventListener('open', () => resolve(), { once: true });
        socket.addEventListener('error', () => reject(new Error(UNREACHABLE)), { once: true });
      });
      if (st.stopped) return;
      sourceRate();
      const [sound] = stream.getAudioTracks?.() ?? [];
      if (sound) st.audioStop = runAudioEncoder(sound, socket, web);
      reader = new web.MediaStreamTrackProcessor({ track }).readable.getReader();
      while (!st.stopped) {
        const { value: frame, done } = await reader.read();
        if (done) break;
        try {
          if (!st.stopped) await handle(frame);
        } finally {
          frame.close();
        }
      }
      reader.cancel().catch(() => {});
      end(CAPTURE_ENDED);
    } catch (e) {
      end(describe(e));
    }
  })();
  return stop;
}
