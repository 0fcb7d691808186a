// Reply tracking: the connections this side's packets belong to, so that
// their answers come back in whatever the rules say. Noted by the outbound
// path and looked up by the inbound path at the same time, without locks.
//
// An entry lives for kReplyIdle after the last packet in either direction.
// A connection whose answers the rules let in anyway (this side answering a
// peer that the rules let in, SYN-ACKs and SYN cookies included) is noted
// as `ruled`: a peer that floods new connections then churns only those
// entries, and the quiet connections this side opened itself keep theirs.
#pragma once

#include <chrono>

#include "filter/packet.h"
#include "filter/track_table.h"

namespace vintrel::filter {

inline constexpr auto kReplyIdle = std::chrono::minutes(5);
inline constexpr size_t kReplySlots = 1 << 15;

class replyTable {
 public:
  using time = trackTable::time;

  explicit replyTable(size_t slots = kReplySlots) : t_(slots, kReplyIdle) {}

  // Refreshes the connection's entry at `now`; false when it has none.
  bool refresh(const flow& f, time now) { return t_.find(keyOf(f), now) != origin::none; }
  // Adds a connection that refresh did not find; `o` says whether only this
  // entry lets its answers in (own) or the rules do too (ruled).
  void add(const flow& f, time now, origin o) { t_.add(keyOf(f), o, now); }
  // Notes an outbound packet of the connection at `now`.
  void note(const flow& f, time now, origin o = origin::own) {
    if (!refresh(f, now)) add(f, now, o);
  }
  // What the connection was noted as, if that was less than kReplyIdle
  // before `now`; if so its time becomes `now`.
  origin answer(const flow& f, time now) { return t_.find(keyOf(f), now); }
  // Live entries (for tests and the benchmark).
  size_t live(time now) const { return t_.live(now); }

 private:
  static trackTable::key keyOf(const flow& f) {
    return {uint64_t(f.local) << 32 | f.remote,
            uint64_t(f.localPort) << 48 | uint64_t(f.remotePort) << 32 | uint64_t(f.proto) << 8 | 1};
  }

  trackTable t_;
};

}  // namespace vintrel::filter
