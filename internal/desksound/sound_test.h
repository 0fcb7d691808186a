// Sound for the tests: a tone to feed in, and the decoder's view of the
// packets that come out.
#pragma once

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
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

// The left channel's frequency from the median time between its rising
// zero crossings (placed between samples), counting only whole loud cycles
// (a sample above a quarter of the tone's level on each side): silence
// before the tone, the encoder's start and a gap where a loaded machine
// played nothing for a moment don't count.
inline double frequency(const std::vector<int16_t>& pcm) {
  const double loud = kToneLevel / 4;
  std::vector<double> periods;
  double lastRise = -1;
  bool high = false, low = false;
  for (size_t i = kChannels; i < pcm.size(); i += kChannels) {
    double a = pcm[i - kChannels], b = pcm[i];
    high = high || b > loud;
    low = low || b < -loud;
    if (!(a < 0 && b >= 0)) continue;
    double rise = static_cast<double>(i / kChannels) - b / (b - a);
    if (lastRise >= 0 && high && low) periods.push_back(rise - lastRise);
    lastRise = rise;
    high = low = false;
  }
  if (periods.empty()) return 0;
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  return kSampleRate / periods[periods.size() / 2];
}

}  // namespace vintrel::desksound::testing
