// The datagrams whose first fragment was let in. Later fragments carry no
// ports, so no rule or reply entry can judge them; they follow the
// judgement of their first fragment, found by source, destination,
// protocol and IP identification.
//
// A later fragment that arrives before its first one is refused, like one
// whose first fragment was refused: the datagram is lost as if a fragment
// had been, and its sender's retry comes through. Senders send the first
// fragment first and the tunnel keeps a peer's packets in order, so only
// reordering on the way between the peers costs a datagram; holding
// fragments back would copy each one out of the batch.
#pragma once

#include <chrono>

#include "filter/packet.h"
#include "filter/track_table.h"

namespace vintrel::filter {

// How long the rest of a datagram may follow its last fragment seen: what
// a receiver waits for it (Linux's ipfrag_time).
inline constexpr auto kFragmentIdle = std::chrono::seconds(30);
inline constexpr size_t kFragmentSlots = 1024;

class fragmentTable {
 public:
  using time = trackTable::time;

  explicit fragmentTable(size_t slots = kFragmentSlots) : t_(slots, kFragmentIdle) {}

  // Notes a first fragment let in at `now`, as `own` when a connection
  // this side opened let it in, `ruled` when the rules did.
  void admit(const packetInfo& first, origin o, time now) {
    if (t_.find(keyOf(first), now) == origin::none) t_.add(keyOf(first), o, now);
  }
  // Whether a later fragment belongs to a datagram let in less than
  // kFragmentIdle before `now`.
  bool admits(const packetInfo& later, time now) { return t_.find(keyOf(later), now) != origin::none; }

 private:
  static trackTable::key keyOf(const packetInfo& p) {
    return {uint64_t(p.src) << 32 | p.dst, uint64_t(p.id) << 16 | uint64_t(p.proto) << 8 | 1};
  }

  trackTable t_;
};

}  // namespace vintrel::filter
