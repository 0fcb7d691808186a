// Evaluated in a capture helper's page by the benchmark (over the browser's
// debugging port) once the page streams: wraps the prototypes the page's
// encoder already uses, so it sees every frame the page reads, every frame
// it encodes and every chunk it sends, without any change to the page.
// globalThis.__probe.take() returns the figures since the last take.
(() => {
  if (globalThis.__probe) return 'again';
  const now = () => performance.now();
  const ms = (x) => Math.round(x * 10) / 10;
  const pct = (a, p) => {
    if (!a.length) return null;
    const s = [...a].sort((x, y) => x - y);
    return ms(s[Math.min(s.length - 1, Math.floor(p * s.length))]);
  };
  let s;
  const reset = () => {
    s = {
      t0: now(),
      read: 0,
      encoded: 0,
      sent: 0,
      bytes: 0,
      skipQueue: 0,
      skipPace: 0,
      queueAtEncode: [0, 0, 0],
      readGap: [],
      encodedGap: [],
      encodeIdle: [],
      encodeBusy: [],
      sentGap: [],
      formats: {},
      framerates: [],
      fromHost: [],
    };
  };
  reset();
  const pending = [];
  // The last chunks sent, wall-clock milliseconds: {enc, sent, len}.
  const chunks = [];
  const wall = (t) => performance.timeOrigin + t;
  let encodedThis = false;
  let encoder = null;
  let lastRead = null;
  let lastEncoded = null;
  let lastSent = null;

  const encode = VideoEncoder.prototype.encode;
  VideoEncoder.prototype.encode = function (frame, opts) {
    encodedThis = true;
    encoder = this;
    const q = this.encodeQueueSize;
    s.encoded++;
    s.queueAtEncode[Math.min(q, 2)]++;
    if (lastEncoded !== null) s.encodedGap.push((frame.timestamp - lastEncoded) / 1000);
    lastEncoded = frame.timestamp;
    pending.push({ t: now(), q });
    return encode.call(this, frame, opts);
  };

  // The page closes every frame it reads once it has handled it.
  const close = VideoFrame.prototype.close;
  VideoFrame.prototype.close = function () {
    if (this.format !== null) {
      s.read++;
      s.formats[this.format] = (s.formats[this.format] ?? 0) + 1;
      if (lastRead !== null) s.readGap.push((this.timestamp - lastRead) / 1000);
      lastRead = this.timestamp;
      if (!encodedThis) {
        if (encoder && encoder.encodeQueueSize >= 2) s.skipQueue++;
        else s.skipPace++;
      }
    }
    encodedThis = false;
    return close.call(this);
  };

  const configure = VideoEncoder.prototype.configure;
  VideoEncoder.prototype.configure = function (config) {
    s.framerates.push(config.framerate);
    return configure.call(this, config);
  };

  // A video chunk goes out from the encoder's output, in encoding order.
  const send = WebSocket.prototype.send;
  let heard = false;
  WebSocket.prototype.send = function (d) {
    if (!heard) {
      heard = true;
      this.addEventListener('message', (ev) => {
        if (typeof ev.data === 'string') s.fromHost.push(ev.data);
      });
    }
    if (d instanceof Uint8Array && d[0] <= 1 && pending.length) {
      const t = now();
      const p = pending.shift();
      s.sent++;
      s.bytes += d.length;
      (p.q === 0 ? s.encodeIdle : s.encodeBusy).push(t - p.t);
      chunks.push({ enc: wall(p.t), sent: wall(t), len: d.length - 1 });
      if (chunks.length > 400) chunks.splice(0, 100);
      if (lastSent !== null) s.sentGap.push(t - lastSent);
      lastSent = t;
    }
    return send.call(this, d);
  };

  globalThis.__probe = {
    chunks: () => chunks,
    take() {
      const secs = (now() - s.t0) / 1000;
      const out = {
        secs: ms(secs),
        read_fps: ms(s.read / secs),
        encoded_fps: ms(s.encoded / secs),
        sent_fps: ms(s.sent / secs),
        kbit_s: Math.round((8 * s.bytes) / secs / 1000),
        skip_pacing: s.skipPace,
        skip_queue_full: s.skipQueue,
        queue_at_encode: s.queueAtEncode,
        read_gap_ms: [pct(s.readGap, 0.1), pct(s.readGap, 0.5), pct(s.readGap, 0.9)],
        encoded_gap_ms: [pct(s.encodedGap, 0.1), pct(s.encodedGap, 0.5), pct(s.encodedGap, 0.9)],
        encode_ms_from_empty: [pct(s.encodeIdle, 0.5), pct(s.encodeIdle, 0.9), s.encodeIdle.length],
        encode_ms_queued: [pct(s.encodeBusy, 0.5), pct(s.encodeBusy, 0.9), s.encodeBusy.length],
        sent_gap_ms: [pct(s.sentGap, 0.1), pct(s.sentGap, 0.5), pct(s.sentGap, 0.9)],
        formats: s.formats,
        framerates: s.framerates,
        from_host: s.fromHost,
      };
      reset();
      return out;
    },
  };
  return 'installed';
})();
