// The flow log: packets and bytes per connection, counted while the map's
// flowLogs switch is on and handed over at each take.
//
// Counts go into a table of fixed size made when the counting period
// starts; counting allocates nothing. The caller holds mu for a whole batch.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "filter/packet.h"

namespace vintrel::filter {

inline constexpr size_t kMaxFlowConns = 8000;    // connections counted per period
inline constexpr size_t kMaxReportConns = 2000;  // connections in one report
inline constexpr size_t kFlowSlots = 16384;      // table slots (more than kMaxFlowConns)

// A connection of the flow log, always from this side.
struct flowKey {
  uint8_t proto = 0;
  uint32_t src = 0;  // this side
  uint32_t dst = 0;  // the far side
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  bool operator==(const flowKey&) const = default;
};

struct flowStats {
  uint64_t txPkts = 0, txBytes = 0;  // sent by this side
  uint64_t rxPkts = 0, rxBytes = 0;  // received and let in
  uint64_t blocked = 0;              // received and refused
  bool operator==(const flowStats&) const = default;
};

struct flowEntry {
  flowKey key;
  flowStats stats;
};

// One counting period as taken.
struct flowPeriod {
  base::SysTime start{};
  base::SysTime end{};
  std::vector<flowEntry> conns;  // never empty; at most kMaxReportConns
};

class flowCounter {
 public:
  explicit flowCounter(base::SysTime start);

  // Counts one packet (nullopt: not IPv4, not counted). Caller holds mu.
  void addLocked(const std::optional<packetInfo>& p, bool outbound, bool blocked);
  // Hands over the period ending at `now` and starts the next one; nullopt
  // when nothing was counted.
  std::optional<flowPeriod> take(base::SysTime now);

  std::mutex mu;

 private:
  struct slot {
    flowKey key;
    bool used = false;
    flowStats stats;
  };
  std::unique_ptr<slot[]> table_;
  size_t count_ = 0;
  base::SysTime start_;
};

}  // namespace vintrel::filter
