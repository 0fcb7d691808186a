#include "desksound/encoder.h"

#include <opus/opus.h>

namespace vintrel::desksound {

base::Result<opusEncoder> opusEncoder::make() {
  int err = OPUS_OK;
  OpusEncoder* e = opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_AUDIO, &err);
  if (err != OPUS_OK || !e) return base::failf("opus encoder: {}", opus_strerror(err));
  opusEncoder enc(e);
  if (int r = opus_encoder_ctl(e, OPUS_SET_BITRATE(kBitRate)); r != OPUS_OK)
    return base::failf("opus bit rate: {}", opus_strerror(r));
  return enc;
}

opusEncoder& opusEncoder::operator=(opusEncoder&& o) noexcept {
  if (this != &o) {
    if (enc_) opus_encoder_destroy(enc_);
    enc_ = o.enc_;
    o.enc_ = nullptr;
  }
  return *this;
}

opusEncoder::~opusEncoder() {
  if (enc_) opus_encoder_destroy(enc_);
}

base::Result<std::string_view> opusEncoder::encode(std::span<const int16_t> frame) {
  if (frame.size() != static_cast<size_t>(kFrameSamples * kChannels))
    return base::failf("opus encode: {} samples, want {}", frame.size(), kFrameSamples * kChannels);
  opus_int32 n = opus_encode(enc_, frame.data(), kFrameSamples, out_.data(), static_cast<opus_int32>(out_.size()));
  if (n < 0) return base::failf("opus encode: {}", opus_strerror(n));
  return std::string_view(reinterpret_cast<const char*>(out_.data()), static_cast<size_t>(n));
}

int opusEncoder::bitrate() const {
  opus_int32 v = 0;
  opus_encoder_ctl(enc_, OPUS_GET_BITRATE(&v));
  return v;
}

int opusEncoder::sampleRate() const {
  opus_int32 v = 0;
  opus_encoder_ctl(enc_, OPUS_GET_SAMPLE_RATE(&v));
  return v;
}

}  // namespace vintrel::desksound
