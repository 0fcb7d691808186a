// filterTUN: the packet filter's layer of the engine's packet chain, just
// under the WireGuard device. Packets the device decrypted (towards this
// machine) are judged against the map's rules and reply tracking on their
// way down (write); packets towards the peers pass unchanged on their way
// up (read), and only note their connections. While flow logging is on,
// both directions are counted per connection.
//
// With neither a filter nor flow logging the layer costs one relaxed load
// per batch. Otherwise per batch it reads the rules and the counter once
// (two atomic loads); per packet it parses the header once, looks the reply
// table up without a lock (a later fragment, which has no ports: the
// datagrams whose first fragment was let in) and, for a packet that answers
// nothing, intersects the rule table's bit sets. An outbound packet of a
// connection not noted yet is judged as its answer would be, once, to note
// whether only its entry lets the answers in. The counter's lock is held per
// batch and never across the write to the layer below.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "filter/flow_counter.h"
#include "filter/fragment_table.h"
#include "filter/reply_table.h"
#include "filter/rules.h"
#include "wireguard/tun/layer.h"

namespace vintrel::filter {

class filterTUN final : public wireguard::tun::layer {
 public:
  explicit filterTUN(std::shared_ptr<wireguard::tun::Device> inner, base::Clock& clock = base::systemClock(),
                     size_t replySlots = kReplySlots);

  // The map's filter: nullopt means none in force (everything passes); an
  // empty list lets only replies in. set and setFlowLogging are called from
  // one task (the control loop's), the packet path from any.
  void set(std::optional<std::vector<compiledRule>> rules);
  // Flow counting on or off; off drops the open period.
  void setFlowLogging(bool on);
  // The counts since the last take; nullopt when flow logging is off or
  // nothing was counted.
  std::optional<flowPeriod> takeFlows();

  // Inbound packets refused so far.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  bool active() const { return rules_.load() != nullptr; }

  // The packet path.
  base::Result<size_t> write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;

 protected:
  base::Result<size_t> afterRead(base::Result<size_t> r, std::span<const std::span<uint8_t>> bufs,
                                 std::span<size_t> sizes, size_t offset) override;

 private:
  // Judges one inbound packet.
  bool allowIn(const std::optional<packetInfo>& p, const ruleTable& rules, replyTable::time now);

  base::Clock& clock_;
  std::atomic<std::shared_ptr<const ruleTable>> rules_;  // null: no filter in force
  std::atomic<std::shared_ptr<flowCounter>> counter_;    // null: flow logging off
  std::atomic<bool> busy_{false};                        // a filter or flow logging is on
  // Made by the first set with a filter, before the rules are published, so
  // that the packet path, which reaches them only through the rules, always
  // finds them; a node without a filter never pays for them.
  std::unique_ptr<replyTable> replies_;
  std::unique_ptr<fragmentTable> fragments_;
  size_t replySlots_;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace vintrel::filter
