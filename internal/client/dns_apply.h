// The DNS step of a map application (applyDNS): keeps the node's resolver
// (internal/dns) fed and serving on the node's own mesh address, and points
// the OS at it once it serves. Both tunnels run one; the engine's close
// takes it down and the OS settings back.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "client/map_records.h"
#include "dns/os_dns.h"
#include "dns/resolver.h"
#include "dns/server.h"
#include "netip/netip.h"

namespace vintrel::client {

// The plan for the OS from the resolver's address, the checked app names
// and forwarded domains (sorted) and the map.
dns::osDNS planDNS(netip::Addr resolver, std::vector<std::string> apps, std::vector<std::string> forwards,
                   const mapResponse& map);

class dnsState {
 public:
  dnsState(std::string iface, base::Logger logf, std::shared_ptr<dns::osConfigurator> os = nullptr);
  ~dnsState() { close(); }

  // One map: the app names and forwarded domains of the app routes, the
  // map, this node's mesh address and the hooks for a new resolver.
  void apply(std::map<std::string, std::vector<netip::Addr>> apps, std::map<std::string, netip::Addr> forwards,
             const mapResponse& map, netip::Addr self, const dns::Hooks& hooks);
  // Stops the resolver and takes the OS settings back.
  void close();

  // "address:port" the resolver serves on; empty while it doesn't. Safe
  // from any thread.
  std::string serving() const;

  // Binds the resolver's sockets; tests bind elsewhere.
  std::function<base::Result<std::unique_ptr<dns::listener>>(dns::devuzIRU&, netip::Addr)> listen;

  dns::devuzIRU* resolver() { return dns_.get(); }

 private:
  std::string iface_;
  base::Logger logf_;
  base::ChangeLogger problems_;
  std::shared_ptr<dns::osConfigurator> os_;
  std::unique_ptr<dns::devuzIRU> dns_;
  std::unique_ptr<dns::listener> server_;
  netip::Addr dnsAddr_;  // invalid while nothing serves
  std::string dnsDomain_, dnsKey_;
  mutable std::mutex servingMu_;
  std::string serving_;
};

}  // namespace vintrel::client
