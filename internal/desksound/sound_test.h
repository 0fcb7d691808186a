// Sound for the tests: a tone to feed in, and the decoder's view of the
// packets that come out.
#pragma once

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "desksound/source.h"

namespace vintrel::desksound::testing {

inline constexpr double kToneHz = 1000;
inline constexpr double kToneLevel = 8000;

// Interleaved stereo samples of the tone, from sample `from` on.
inline std::vector<int16_t> tone(size_t frames, size_t from = 0) {
  std::vector<int16_t> v(frames * kChannels);
  for (size_t i = 0; i < frames; i++) {
    double t = static_cast<double>(from + i) / kSampleRate;
    auto s = static_cast<int16_t>(kToneLevel * std::sin(2 * std::numbers::pi * kToneHz * t));
    for (int c = 0; c < kChannels; c++) v[i * kChannels + c] = s;
  }
  return v;
}

// Decodes packets in order; interleaved stereo out.
inline std::vector<int16_t> decode(const std::vector<std::string>& packets) {
  int err = 0;
  OpusDecoder* d = opus_decoder_create(kSampleRate, kChannels, &err);
  EXPECT_EQ(err, OPUS_OK);
  std::vector<int16_t> pcm;
  std::vector<int16_t> buf(5760 * kChannels);
  for (const auto& p : packets) {
    int n = opus_decode(d, reinterpret_cast<const unsigned char*>(p.data()), static_cast<opus_int32>(p.size()),
                        buf.data(), 5760, 0);
    EXPECT_GT(n, 0) << opus_strerror(n);
    if (n > 0) pcm.insert(pcm.end(), buf.begin(), buf.begin() + n * kChannels);
  }
  opus_decoder_destroy(d);
  return pcm;
}

// The left channel's frequency from its rising zero crossings over the
// loud part (|sample| above a quarter of the tone's level, so silence
// before the tone and the encoder's start don't count).
inline double frequency(const std::vector<int16_t>& pcm) {
  size_t first = pcm.size(), last = 0;
  for (size_t i = 0; i < pcm.size(); i += kChannels) {
    if (std::abs(pcm[i]) > kToneLevel / 4) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first >= last) return 0;
  int rises = 0;
  size_t firstRise = 0, lastRise = 0;
  for (size_t i = first + kChannels; i <= last; i += kChannels) {
    if (pcm[i - kChannels] < 0 && pcm[i] >= 0) {
      if (!rises) firstRise = i;
      lastRise = i;
      rises++;
    }
  }
  if (rises < 2) return 0;
  double seconds = static_cast<double>((lastRise - firstRise) / kChannels) / kSampleRate;
  return (rises - 1) / seconds;
}

}  // namespace vintrel::desksound::testing
