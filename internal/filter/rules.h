// The map's filter rules, compiled for the inbound judgement. Every rule
// only allows, so a packet passes when any rule matches it, in whatever
// order they are tried.
//
// ruleTable answers that with bit sets, one bit per rule: for each of
// protocol, source, destination and destination port, the rules that would
// match are looked up (a binary search over the edges of the rules' ranges)
// and the four sets are intersected. A rule set too large for the tables'
// memory budget is judged rule by rule instead.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "filter/packet.h"
#include "netip/netip.h"

namespace vintrel::filter {

// One usable rule of the map.
struct compiledRule {
  std::vector<netip::Prefix> src;
  std::vector<netip::Prefix> dst;
  uint8_t proto = 0;  // 0: any
  std::vector<std::pair<uint16_t, uint16_t>> ports;  // as received; low > high matches nothing
  bool allPorts = false;  // one pair is exactly [0, 65535]
};

// The rules tried one by one: the judgement as the rules define it, and
// the fallback of ruleTable.
bool ruleAllows(const compiledRule& r, const packetInfo& p);

// Memory the bit sets of one table may take.
inline constexpr size_t kRuleTableBudget = 16u << 20;

class ruleTable {
 public:
  explicit ruleTable(std::vector<compiledRule> rules, size_t budget = kRuleTableBudget);

  // Whether some rule allows the packet in. No allocation, no lock.
  bool allows(const packetInfo& p) const;

  size_t size() const { return rules_.size(); }
  // False when the rules are tried one by one (over the budget).
  bool compiled() const { return words_ > 0 || rules_.empty(); }

 private:
  // Ranges over one dimension cut into intervals, each with the set of
  // rules that cover it.
  struct dimension {
    std::vector<uint32_t> starts;  // ascending; starts[0] == 0
    std::vector<uint64_t> bits;    // words_ per interval
    const uint64_t* lookup(uint32_t v, size_t words) const;
  };
  static dimension build(const std::vector<std::vector<std::pair<uint32_t, uint32_t>>>& ranges, size_t words);

  std::vector<compiledRule> rules_;
  size_t words_ = 0;
  std::vector<uint64_t> protoAny_, protoICMP_, protoTCP_, protoUDP_;  // rules matching each protocol
  std::vector<uint64_t> allPorts_;  // rules that pass packets without ports
  dimension src_, dst_, port_;
};

}  // namespace vintrel::filter
