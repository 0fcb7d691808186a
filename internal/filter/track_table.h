// A table of keys, each with the time it was last seen, shared by the two
// directions of the packet path without locks: each slot is a small
// sequence lock that readers check and writers claim with one
// compare-and-swap. Reply tracking keeps its connections in it, and the
// datagrams whose first fragment was let in.
//
// The table has a fixed number of slots in buckets, made once. An entry
// lives for the table's idle period after it was last seen; a new key takes
// an empty or expired slot of its bucket, else the one idle longest that it
// may take, so a flood of new keys cannot grow memory. An entry says why it
// is there: `own` entries are the only way in for what they let in (answers
// to a connection this side opened); `ruled` entries stand for something the
// rules let in anyway (this side answering a peer's connection, or
// forwarding it). A `ruled` key never pushes out an `own` entry: whatever
// the far sides make this side answer, it churns only the slots of such
// answers, and this side's own connections keep theirs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace vintrel::filter {

inline constexpr size_t kTrackBucket = 8;  // slots per bucket
// A live entry's time is rewritten at most this often, so that a busy
// connection does not bounce its slot between the two directions' cores.
inline constexpr auto kTrackRefresh = std::chrono::seconds(1);

// Why an entry is in the table; `none`: no entry.
enum class origin : uint8_t { none, own, ruled };

class trackTable {
 public:
  using time = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  struct key {
    uint64_t a = 0;
    uint64_t b = 0;  // never 0: 0 marks an empty slot
  };

  trackTable(size_t slots, duration idle);

  // The origin of the key's live entry, whose time becomes `now`; none
  // when it has no entry or its entry expired.
  origin find(const key& k, time now);
  // Adds the key seen at `now`, unless its bucket has no slot it may take
  // (all busy, or all live and `own` for a `ruled` key). The caller found
  // no entry for it.
  void add(const key& k, origin o, time now);
  // Live entries (for tests and the benchmark).
  size_t live(time now) const;

 private:
  struct slot {
    std::atomic<uint32_t> seq{0};  // odd while a writer fills the slot
    std::atomic<origin> why{origin::none};
    std::atomic<uint64_t> a{0};
    std::atomic<uint64_t> b{0};    // 0: empty
    std::atomic<int64_t> seen{0};  // last seen, in ticks of the steady clock
  };
  slot* bucket(const key& k) const;
  // Reads a slot consistently; false while a writer holds it.
  static bool read(const slot& s, key& k, origin& why, int64_t& seen);

  std::unique_ptr<slot[]> slots_;
  size_t buckets_;
  int64_t idle_;  // ticks
  uint64_t seed_;
};

}  // namespace vintrel::filter
