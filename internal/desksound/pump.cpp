#include "desksound/pump.h"

#include <array>

namespace vintrel::desksound {

namespace {

constexpr size_t kFrameValues = static_cast<size_t>(kFrameSamples) * kChannels;

}  // namespace

base::Status pump(const base::Context& ctx, soundSource& src, opusEncoder& enc, const soundSink& sink) {
  std::array<int16_t, kFrameValues> frame{};
  size_t fill = 0;
  int64_t frames = 0;
  for (;;) {
    // Straight into the frame, so a packet leaves the moment its frame is
    // whole and nothing waits for a larger read.
    auto n = src.read(ctx, std::span<int16_t>(frame).subspan(fill));
    if (ctx.done()) return {};
    if (!n) return base::fail(std::move(n).error().wrap("read sound"));
    fill += *n;
    if (fill < frame.size()) continue;
    fill = 0;
    int64_t at = frames * 1'000'000 / (kSampleRate / kFrameSamples);
    frames++;
    if (sink.wanted && !sink.wanted()) continue;
    VASSIGN(auto packet, enc.encode(frame));
    if (sink.packet) sink.packet(soundPacket{at, packet});
  }
}

base::Status run(const base::Context& ctx, soundSource& src, const soundSink& sink) {
  VASSIGN(auto enc, opusEncoder::make());
  if (sink.config) sink.config(kSampleRate, kChannels);
  return pump(ctx, src, enc, sink);
}

}  // namespace vintrel::desksound
