// Where this computer's sound comes from: interleaved 16-bit samples at the
// rate and channel count the encoder takes, read as they are played.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace vintrel::desksound {

using namespace std::chrono_literals;

inline constexpr int kSampleRate = 48000;
inline constexpr int kChannels = 2;

class soundSource {
 public:
  virtual ~soundSource() = default;
  // Waits until sound is there and copies at most buf.size() samples (a
  // whole number of frames of kChannels samples) into buf; returns how many
  // it copied. Fails when the source ended, or with base::ErrCanceled once
  // ctx ended first.
  virtual base::Result<size_t> read(const base::Context& ctx, std::span<int16_t> buf) = 0;
};

struct monitorOptions {
  // The sound server ("unix:/run/user/1000/pulse/native"); empty: the
  // user's own, found as every sound client of the session finds it.
  std::string server;
  // How long connecting may take.
  base::Duration connectWait = 5s;
};

// The monitor of the default output, so whatever this computer plays.
// Never starts a sound server of its own.
base::Result<std::unique_ptr<soundSource>> openMonitor(const base::Context& ctx, const monitorOptions& opts = {});

}  // namespace vintrel::desksound
