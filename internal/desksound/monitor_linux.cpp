// The default output's monitor through libpulse's threaded main loop, which
// PulseAudio and PipeWire's pulse server both speak. The loop's callbacks
// fill a bounded ring; read() waits on it with the caller's context, so a
// session ends at once even when the sound server stalls.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "desksound/source.h"

namespace vintrel::desksound {

namespace {

constexpr char kMonitorName[] = "@DEFAULT_MONITOR@";
constexpr char kClientName[] = "Velmora";
constexpr char kStreamName[] = "Remote desktop sound";
// What the server delivers at a time: one encoder frame, so sound leaves
// as it is played rather than in the server's default large fragments.
constexpr auto kFragment = 20ms;
// Sound kept while the reader lags; the oldest is dropped beyond it.
constexpr auto kBacklog = 1s;
constexpr size_t kBacklogValues = kSampleRate * kChannels * kBacklog / 1s;

class pulseMonitor final : public soundSource {
 public:
  pulseMonitor() : ring_(kBacklogValues) {}
  ~pulseMonitor() override;

  base::Status open(const base::Context& ctx, const monitorOptions& opts);
  base::Result<size_t> read(const base::Context& ctx, std::span<int16_t> buf) override;

 private:
  enum class phase { connecting, ready, failed };

  static void contextState(pa_context* c, void* self);
  static void streamState(pa_stream* s, void* self);
  static void streamRead(pa_stream* s, size_t nbytes, void* self);
  // Waits until *which leaves connecting, ctx ends or until passes.
  base::Status waitReady(const base::Context& ctx, base::SteadyTime until, phase* which, std::string_view what);
  void setPhase(phase* which, phase p);
  void push(const int16_t* data, size_t values);  // nullptr: silence
  std::string serverError();

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* pctx_ = nullptr;
  pa_stream* stream_ = nullptr;

  std::mutex mu_;
  std::condition_variable cv_;
  phase ctxPhase_ = phase::connecting;
  phase streamPhase_ = phase::connecting;
  std::vector<int16_t> ring_;
  size_t head_ = 0, count_ = 0;
};

pulseMonitor::~pulseMonitor() {
  if (!loop_) return;
  // With the loop stopped no callback runs; what is left is ours to free.
  pa_threaded_mainloop_stop(loop_);
  if (stream_) {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  if (pctx_) {
    pa_context_set_state_callback(pctx_, nullptr, nullptr);
    pa_context_disconnect(pctx_);
    pa_context_unref(pctx_);
  }
  pa_threaded_mainloop_free(loop_);
}

void pulseMonitor::setPhase(phase* which, phase p) {
  std::lock_guard l(mu_);
  *which = p;
  cv_.notify_all();
}

void pulseMonitor::contextState(pa_context* c, void* self) {
  auto* m = static_cast<pulseMonitor*>(self);
  switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
      m->setPhase(&m->ctxPhase_, phase::ready);
      break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      m->setPhase(&m->ctxPhase_, phase::failed);
      break;
    default:
      break;
  }
}

void pulseMonitor::streamState(pa_stream* s, void* self) {
  auto* m = static_cast<pulseMonitor*>(self);
  switch (pa_stream_get_state(s)) {
    case PA_STREAM_READY:
      m->setPhase(&m->streamPhase_, phase::ready);
      break;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
      m->setPhase(&m->streamPhase_, phase::failed);
      break;
    default:
      break;
  }
}

void pulseMonitor::streamRead(pa_stream* s, size_t, void* self) {
  auto* m = static_cast<pulseMonitor*>(self);
  for (;;) {
    const void* data = nullptr;
    size_t n = 0;
    if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
    // A hole (no data for n bytes) is heard as silence.
    m->push(static_cast<const int16_t*>(data), n / sizeof(int16_t));
    pa_stream_drop(s);
  }
}

void pulseMonitor::push(const int16_t* data, size_t values) {
  std::lock_guard l(mu_);
  if (values > ring_.size()) {
    if (data) data += values - ring_.size();
    values = ring_.size();
  }
  // Make room by dropping the oldest whole frames.
  if (count_ + values > ring_.size()) {
    size_t drop = count_ + values - ring_.size();
    head_ = (head_ + drop) % ring_.size();
    count_ -= drop;
  }
  size_t tail = (head_ + count_) % ring_.size();
  while (values > 0) {
    size_t n = std::min(values, ring_.size() - tail);
    if (data) {
      std::memcpy(&ring_[tail], data, n * sizeof(int16_t));
      data += n;
    } else {
      std::fill_n(&ring_[tail], n, int16_t{0});
    }
    tail = (tail + n) % ring_.size();
    count_ += n;
    values -= n;
  }
  cv_.notify_all();
}

std::string pulseMonitor::serverError() {
  pa_threaded_mainloop_lock(loop_);
  std::string e = pa_strerror(pa_context_errno(pctx_));
  pa_threaded_mainloop_unlock(loop_);
  return e;
}

base::Status pulseMonitor::waitReady(const base::Context& ctx, base::SteadyTime until, phase* which,
                                     std::string_view what) {
  auto reg = ctx.onCancel([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait_until(l, until, [&] { return *which != phase::connecting || ctx.done(); });
  if (*which == phase::ready) return {};
  if (ctx.done()) return base::fail(ctx.err());
  bool failed = *which == phase::failed;
  l.unlock();
  if (failed) return base::failf("{}: {}", what, serverError());
  return base::failf("{}: no answer from the sound server", what);
}

base::Status pulseMonitor::open(const base::Context& ctx, const monitorOptions& opts) {
  auto until = std::chrono::steady_clock::now() + opts.connectWait;
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) return base::fail(base::Error("sound: out of memory"));
  pctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
  if (!pctx_) return base::fail(base::Error("sound: out of memory"));
  pa_context_set_state_callback(pctx_, &pulseMonitor::contextState, this);
  // Never start a sound server for the session: use the user's or none.
  if (pa_context_connect(pctx_, opts.server.empty() ? nullptr : opts.server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                         nullptr) < 0)
    return base::failf("connect to the sound server: {}", pa_strerror(pa_context_errno(pctx_)));
  if (pa_threaded_mainloop_start(loop_) < 0) return base::fail(base::Error("sound: can't start its thread"));
  VTRY(waitReady(ctx, until, &ctxPhase_, "connect to the sound server"));

  const pa_sample_spec spec{PA_SAMPLE_S16LE, kSampleRate, kChannels};
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(std::chrono::microseconds(kFragment).count(), &spec));
  pa_threaded_mainloop_lock(loop_);
  stream_ = pa_stream_new(pctx_, kStreamName, &spec, nullptr);
  int r = -1;
  if (stream_) {
    pa_stream_set_state_callback(stream_, &pulseMonitor::streamState, this);
    pa_stream_set_read_callback(stream_, &pulseMonitor::streamRead, this);
    r = pa_stream_connect_record(stream_, kMonitorName, &attr, PA_STREAM_ADJUST_LATENCY);
  }
  std::string err = r < 0 ? pa_strerror(pa_context_errno(pctx_)) : "";
  pa_threaded_mainloop_unlock(loop_);
  if (r < 0) return base::failf("record the output's monitor: {}", err);
  return waitReady(ctx, until, &streamPhase_, "record the output's monitor");
}

base::Result<size_t> pulseMonitor::read(const base::Context& ctx, std::span<int16_t> buf) {
  auto reg = ctx.onCancel([this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return count_ > 0 || streamPhase_ == phase::failed || ctxPhase_ == phase::failed || ctx.done(); });
  if (ctx.done()) return base::fail(base::ErrCanceled);
  if (count_ == 0) {
    l.unlock();
    return base::failf("the sound server ended the recording: {}", serverError());
  }
  size_t n = std::min(count_, buf.size());
  n -= n % kChannels;
  for (size_t done = 0; done < n;) {
    size_t part = std::min(n - done, ring_.size() - head_);
    std::memcpy(buf.data() + done, &ring_[head_], part * sizeof(int16_t));
    head_ = (head_ + part) % ring_.size();
    done += part;
  }
  count_ -= n;
  return n;
}

}  // namespace

base::Result<std::unique_ptr<soundSource>> openMonitor(const base::Context& ctx, const monitorOptions& opts) {
  auto m = std::make_unique<pulseMonitor>();
  VTRY(m->open(ctx, opts));
  return std::unique_ptr<soundSource>(std::move(m));
}

}  // namespace vintrel::desksound
