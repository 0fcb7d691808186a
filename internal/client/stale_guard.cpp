#include "client/stale_guard.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/text.h"

namespace vintrel::client {

namespace {

// base doubled (count - 1) times, at most max; base when count is 0.
base::Duration spacing(base::Duration base, int count, base::Duration max) {
  base::Duration d = base;
  for (int i = 1; i < count && d < max; ++i) d *= 2;
  return std::min(d, max);
}

std::string roundedMinutes(base::Duration d) {
  // Halves round away from zero.
  auto m = std::chrono::floor<std::chrono::minutes>(d + std::chrono::seconds(30));
  return base::formatDuration(m);
}

// A plain lock: this libstdc++'s atomic shared_ptr hides its own locking
// from ThreadSanitizer, and this is read once per status write.
std::mutex gLastRepairMu;
std::shared_ptr<const Repair> gLastRepair;

}  // namespace

staleCheck::staleCheck(base::SysTime now, bool canRebuild) : lastMap_(now), tunnelSince_(now), canRebuild_(canRebuild) {}

void staleCheck::mapOK(base::SysTime now) {
  std::lock_guard l(mu_);
  lastMap_ = now;
  controlResets_ = 0;
}

void staleCheck::engineStarted(base::SysTime now) {
  std::lock_guard l(mu_);
  if (now > tunnelSince_) tunnelSince_ = now;
}

std::pair<staleCheck::Action, std::string> staleCheck::check(base::SysTime now, bool anyOnline,
                                                             base::SysTime newestHandshake) {
  std::lock_guard l(mu_);
  if (newestHandshake > tunnelSince_) {
    tunnelSince_ = newestHandshake;
    tunnelRebuilds_ = 0;
  }
  if (canRebuild_ && anyOnline) {
    auto idle = now - tunnelSince_;
    bool allowed = !lastRebuild_ || now - *lastRebuild_ >= spacing(kTunnelStaleAfter, tunnelRebuilds_, kRebuildSpacingMax);
    if (idle >= kTunnelStaleAfter && allowed) {
      ++tunnelRebuilds_;
      lastRebuild_ = now;
      tunnelSince_ = now;
      return {Action::rebuild,
              fmt::format("no WireGuard handshake with any online peer for {}; rebuilt the tunnel", roundedMinutes(idle))};
    }
  }
  auto idle = now - lastMap_;
  bool allowed = !lastReset_ || now - *lastReset_ >= spacing(kControlStaleAfter, controlResets_, kReconnectSpacingMax);
  if (idle >= kControlStaleAfter && allowed) {
    ++controlResets_;
    lastReset_ = now;
    return {Action::reconnect,
            fmt::format("no answer from the coordinator for {}; reconnected to it", roundedMinutes(idle))};
  }
  return {Action::none, ""};
}

bool staleCheck::interfaceLost(base::SysTime now) {
  std::lock_guard l(mu_);
  if (!canRebuild_) return false;
  if (lastLinkRepair_ && now - *lastLinkRepair_ >= kLinkRepairSpacingMax) linkRepairs_ = 0;
  if (lastLinkRepair_ && linkRepairs_ > 0 &&
      now - *lastLinkRepair_ < spacing(kLinkRepairSpacing, linkRepairs_, kLinkRepairSpacingMax))
    return false;
  ++linkRepairs_;
  lastLinkRepair_ = now;
  return true;
}

std::pair<bool, base::SysTime> onlineHandshake(const std::vector<PeerConn>& conns, const mapResponse& map) {
  std::set<std::string> online;
  for (const auto& p : map.peers)
    if (p.online) online.insert(p.nodeKey);
  base::SysTime newest{};
  for (const auto& c : conns)
    if (online.count(c.nodeKey) && c.lastHandshake > newest) newest = c.lastHandshake;
  return {!online.empty(), newest};
}

std::shared_ptr<const Repair> lastRepair() {
  std::lock_guard l(gLastRepairMu);
  return gLastRepair;
}

void setLastRepair(Repair r) {
  auto p = std::make_shared<const Repair>(std::move(r));
  std::lock_guard l(gLastRepairMu);
  gLastRepair = std::move(p);
}

}  // namespace vintrel::client
