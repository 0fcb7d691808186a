// The sliding window that refuses a transport counter seen before or too
// far behind the newest one (a bitmap ring, as in RFC 6479).
#pragma once

#include <cstdint>

namespace vintrel::wireguard::device {

class ReplayFilter {
 public:
  static constexpr unsigned kBlockBitLog = 6;  // 64-bit blocks
  static constexpr unsigned kBlockBits = 1u << kBlockBitLog;
  static constexpr unsigned kRingBlocks = 128;
  static constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;

  void reset();
  // True, and recorded, when `counter` is below `limit`, inside the window
  // and not seen before.
  bool validate(uint64_t counter, uint64_t limit);

 private:
  uint64_t last_ = 0;
  uint64_t ring_[kRingBlocks] = {};
};

}  // namespace vintrel::wireguard::device
