#include "netstack/forwarding.h"

#include <mutex>

#include "netstack/registry.h"

namespace vintrel::netstack {

namespace {

// A lock rather than a bare pointer: a caller must not reach a router that
// is being closed and freed.
std::mutex regMu;
appServer* current = nullptr;

}  // namespace

void registerRouter(appServer* s) {
  std::lock_guard l(regMu);
  current = s;
}

void unregisterRouter(appServer* s) {
  std::lock_guard l(regMu);
  if (current == s) current = nullptr;
}

base::Status enableForwarding(const std::string&, const std::vector<netip::Addr>& addrs) {
  std::lock_guard l(regMu);
  if (!current) return base::failf("{}", kNotRunning);
  return current->setApps(addrs, false);
}

base::Status addForwarding(const std::vector<netip::Addr>& addrs) {
  std::lock_guard l(regMu);
  if (!current) return base::failf("{}", kNotRunning);
  return current->setApps(addrs, true);
}

void stopForwarding() {
  std::lock_guard l(regMu);
  if (current) (void)current->setApps({}, false);
}

}  // namespace vintrel::netstack
