// From a sound source to Opus packets: whole 20 ms frames, each encoded and
// handed on as soon as its last sample is read.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "desksound/encoder.h"
#include "desksound/source.h"

namespace vintrel::desksound {

struct soundPacket {
  // Where the packet starts in the sound read since the pump started.
  int64_t timestampUs = 0;
  std::string_view opus;  // valid during the call only
};

struct soundSink {
  // Told once before the first packet.
  std::function<void(int sampleRate, int channels)> config;
  // False: the sound is read and dropped without encoding (its time still
  // counts). Unset: always wanted.
  std::function<bool()> wanted;
  std::function<void(const soundPacket&)> packet;
};

// Reads src until ctx ends (success) or src fails (its error), encoding
// with enc.
base::Status pump(const base::Context& ctx, soundSource& src, opusEncoder& enc, const soundSink& sink);

// A fresh encoder, sink.config, then pump.
base::Status run(const base::Context& ctx, soundSource& src, const soundSink& sink);

}  // namespace vintrel::desksound
