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
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "client/engine_records.h"
#include "client/map_records.h"
#include "dns/os_dns.h"
#include "dns/resolver.h"
#include "dns/server.h"
#include "netip/netip.h"

namespace vintrel::engine {

// How often the machine's DNS is looked at for changes the node must
// follow (its resolv.conf rewritten, resolved started or stopped).
inline constexpr auto kOSDNSRecheck = std::chrono::seconds(2);

// The plan for the OS from the resolver's address, the checked app names
// and forwarded domains (sorted) and the map.
dns::osDNS planDNS(netip::Addr resolver, std::vector<std::string> apps, std::vector<std::string> forwards,
                   const client::mapResponse& map);

// Puts back what the OS DNS step of a run that ended without taking it
// back (a crash) left changed in stateDir's record: for the start of the
// service, before any tunnel.
void putBackOSDNS(const std::string& stateDir, const base::Logger& logf);

class dnsState {
 public:
  // Without os, the machine's own way (dns::systemConfigurator), keeping
  // what it changes in stateDir.
  dnsState(std::string iface, base::Logger logf, std::shared_ptr<dns::osConfigurator> os = nullptr);
  ~dnsState() { close(); }

  // One map: the app names and forwarded domains of the app routes, the
  // map, this node's mesh address and the hooks for a new resolver.
  void apply(std::map<std::string, std::vector<netip::Addr>> apps, std::map<std::string, netip::Addr> forwards,
             const client::mapResponse& map, netip::Addr self, const dns::Hooks& hooks);
  // The resolver's upstreams from the map and the machine, ahead of the
  // rest of apply: the app connector looks names up through them.
  void setUpstreams(const client::mapResponse& map, netip::Addr self);
  // The resolver's lookupUpstream; safe from any thread.
  base::Result<std::vector<netip::Addr>> lookupUpstream(const base::Context& ctx, const std::string& name);
  // Stops the resolver and takes the OS settings back.
  void close();

  // "address:port" the resolver serves on; empty while it doesn't. Safe
  // from any thread.
  std::string serving() const;
  // The whole view; safe from any thread.
  client::DNSStatus view() const;

  // Where the machine's own way keeps what it changes; set before the
  // first map.
  std::string stateDir;
  // Paces the watch of the machine's DNS; tests use a fake one.
  base::Clock* clock = &base::systemClock();

  // Binds the resolver's sockets; tests bind elsewhere.
  std::function<base::Result<std::unique_ptr<dns::listener>>(dns::devuzIRU&, netip::Addr)> listen;

  dns::devuzIRU* resolver() { return dns_.get(); }

 private:
  dns::osConfigurator& os();
  void noteOS(std::string problem);
  void setMachineNameservers(netip::Addr self);
  // osMu_ held.
  void handOverMachineNameservers();
  // Follows changes of the machine's DNS from the first OS step to close.
  void watchOS();
  void stopWatchingOS();

  std::string iface_;
  base::Logger logf_;
  base::ChangeLogger problems_;
  std::shared_ptr<dns::osConfigurator> os_;
  // Written on the control loop's task under lookupMu_, which lookups
  // from other threads hold while they use the resolver.
  std::unique_ptr<dns::devuzIRU> dns_;
  mutable std::shared_mutex lookupMu_;
  bool hooksSet_ = false;
  std::unique_ptr<dns::listener> server_;
  netip::Addr dnsAddr_;  // invalid while nothing serves
  std::string dnsDomain_, dnsKey_;
  mutable std::mutex servingMu_;
  client::DNSStatus view_;  // under servingMu_
  // Guards osSelf_, the address the machine's nameservers were last set
  // for, and makes reading and handing them over one step.
  std::mutex osMu_;
  netip::Addr osSelf_;
  base::CancelFn stopWatch_;
  std::jthread osWatch_;
};

}  // namespace vintrel::engine
