#include "wireguard/device/replay.h"

#include <cstring>

namespace vintrel::wireguard::device {

void ReplayFilter::reset() {
  last_ = 0;
  std::memset(ring_, 0, sizeof ring_);
}

bool ReplayFilter::validate(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t block = counter >> kBlockBitLog;
  if (counter > last_) {
    uint64_t current = last_ >> kBlockBitLog;
    uint64_t diff = block - current;
    if (diff > kRingBlocks) diff = kRingBlocks;
    for (uint64_t i = current + 1; diff > 0; i++, diff--) ring_[i % kRingBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  uint64_t& slot = ring_[block % kRingBlocks];
  uint64_t bit = 1ULL << (counter & (kBlockBits - 1));
  if (slot & bit) return false;
  slot |= bit;
  return true;
}

}  // namespace vintrel::wireguard::device
