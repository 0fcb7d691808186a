// The stale-connection guard: rebuilds a tunnel that no longer handshakes
// with any online peer and reconnects a map poll that silently hangs,
// spacing repeated repairs further apart.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "client/engine_records.h"
#include "client/map_records.h"
#include "client/status.h"

namespace vintrel::client {

using namespace std::chrono_literals;

inline constexpr auto kGuardPeriod = 30s;
// No handshake with any online peer for this long: rebuild the tunnel.
inline constexpr auto kTunnelStaleAfter = 10min;
inline constexpr auto kRebuildSpacingMax = 2h;
// No successful map poll for this long: reconnect to the coordinator.
inline constexpr auto kControlStaleAfter = 5min;
inline constexpr auto kReconnectSpacingMax = 1h;
// The tunnel's interface was deleted or set down: rebuilt at once, and
// again no sooner than 10 s, 20 s, ... 10 min later if it keeps going.
inline constexpr auto kLinkRepairSpacing = 10s;
inline constexpr auto kLinkRepairSpacingMax = 10min;

// One per run of the node; outlives tunnel rebuilds. Safe from any thread.
class staleCheck {
 public:
  enum class Action { none = 0, reconnect = 1, rebuild = 2 };

  // Both the last map and the tunnel start count from now.
  staleCheck(base::SysTime now, bool canRebuild);

  // A map poll succeeded.
  void mapOK(base::SysTime now);
  // A tunnel was built.
  void engineStarted(base::SysTime now);
  // At most one repair per call; the reason is empty with none.
  std::pair<Action, std::string> check(base::SysTime now, bool anyOnline, base::SysTime newestHandshake);
  // The tunnel lost its interface: whether to rebuild it now (counted
  // when so). Never for a tunnel that can't be rebuilt.
  bool interfaceLost(base::SysTime now);

 private:
  std::mutex mu_;
  base::SysTime lastMap_;
  base::SysTime tunnelSince_;
  int controlResets_ = 0;
  std::optional<base::SysTime> lastReset_;
  int tunnelRebuilds_ = 0;
  std::optional<base::SysTime> lastRebuild_;
  int linkRepairs_ = 0;
  std::optional<base::SysTime> lastLinkRepair_;
  const bool canRebuild_;
};

// Whether the map lists any peer online, and the newest handshake with
// one of them (the zero time when none).
std::pair<bool, base::SysTime> onlineHandshake(const std::vector<PeerConn>& conns, const mapResponse& map);

// The process's last repair, shown in every status; empty at start and
// never cleared.
std::shared_ptr<const Repair> lastRepair();
void setLastRepair(Repair r);

}  // namespace vintrel::client
