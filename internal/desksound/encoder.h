// Opus for the viewer: 48 kHz stereo, 20 ms a packet, 128 kbit/s, the
// settings a capture web view's audio encoder uses.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "desksound/source.h"

struct OpusEncoder;

namespace vintrel::desksound {

inline constexpr auto kFrameTime = 20ms;
inline constexpr int kFrameSamples = kSampleRate / 50;  // per channel, in 20 ms
inline constexpr int kBitRate = 128000;
// The largest packet libopus writes for one frame.
inline constexpr size_t kMaxPacket = 1275 * 3 + 7;

class opusEncoder {
 public:
  static base::Result<opusEncoder> make();
  opusEncoder(opusEncoder&& o) noexcept : enc_(o.enc_) { o.enc_ = nullptr; }
  opusEncoder& operator=(opusEncoder&& o) noexcept;
  opusEncoder(const opusEncoder&) = delete;
  opusEncoder& operator=(const opusEncoder&) = delete;
  ~opusEncoder();

  // Encodes one frame of kFrameSamples * kChannels interleaved samples;
  // the packet stays valid until the next call.
  base::Result<std::string_view> encode(std::span<const int16_t> frame);

  // The encoder's own reading of its settings.
  int bitrate() const;
  int sampleRate() const;

 private:
  explicit opusEncoder(OpusEncoder* e) : enc_(e) {}
  OpusEncoder* enc_ = nullptr;
  std::array<unsigned char, kMaxPacket> out_{};
};

}  // namespace vintrel::desksound
