// Reply tracking: the connections this side opened, so that their answers
// come back in whatever the rules say. Written by the outbound path and read
// by the inbound path at the same time, without locks: each slot is a small
// sequence lock that readers check and writers claim with one
// compare-and-swap.
//
// The table has a fixed number of slots in buckets. An entry lives for
// kReplyIdle after the last packet in either direction; a new connection
// takes an empty or expired slot of its bucket, else the one idle longest,
// so a flood of new connections cannot grow memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "filter/packet.h"

namespace vintrel::filter {

inline constexpr auto kReplyIdle = std::chrono::minutes(5);
inline constexpr size_t kReplySlots = 1 << 15;
inline constexpr size_t kReplyBucket = 8;  // slots per bucket
// A live entry's time is rewritten at most this often, so that a busy
// connection does not bounce its slot between the two directions' cores.
inline constexpr auto kReplyRefresh = std::chrono::seconds(1);

class replyTable {
 public:
  using time = std::chrono::steady_clock::time_point;

  explicit replyTable(size_t slots = kReplySlots);

  // Notes an outbound packet of the connection at `now`.
  void note(const flow& f, time now);
  // Whether the connection was noted less than kReplyIdle before `now`;
  // if so its time becomes `now`.
  bool answer(const flow& f, time now);
  // Live entries (for tests and the benchmark).
  size_t live(time now) const;

 private:
  struct slot {
    std::atomic<uint32_t> seq{0};  // odd while a writer fills the slot
    std::atomic<uint64_t> a{0};    // local and remote address
    std::atomic<uint64_t> b{0};    // ports, protocol and a set bit; 0: empty
    std::atomic<int64_t> seen{0};  // last packet, in ticks of the steady clock
  };
  struct key {
    uint64_t a, b;
  };
  static key keyOf(const flow& f);
  slot* bucket(const key& k) const;
  // Reads a slot's key consistently; false while a writer holds it.
  static bool read(const slot& s, key& k, int64_t& seen);

  std::unique_ptr<slot[]> slots_;
  size_t buckets_;
  uint64_t seed_;
};

}  // namespace vintrel::filter
