// The router port mapper: one UDP mapping on the home router for the
// node's WireGuard port, so that peers reach the node directly at the
// router's outside address. NAT-PMP (RFC 6886) and PCP (RFC 6887) on UDP
// 5351 of the default gateway first, then UPnP IGD (SSDP, the device
// description and SOAP). It holds at most one lease, renews it, gives it
// back on close and publishes what it holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "http/client.h"
#include "netip/netip.h"

namespace vintrel::portmapper {

using namespace std::chrono_literals;

struct Options {
  // The local UDP port to map; also the first external port asked for.
  uint16_t Port = 0;
  // Finds the default gateway; called anew by every probe.
  std::function<base::Result<netip::Addr>()> Gateway;
  // This machine's local networks; only their addresses are used.
  std::function<std::vector<netip::Prefix>()> Local;
  // Called after the published Mapping changed.
  std::function<void()> OnChange;
  base::Logger Logf;
  // Outside addresses STUN servers reported for this machine. A UPnP device
  // that is not the gateway is used only when its outside address is one
  // of them; without the function such devices are never used.
  std::function<std::vector<netip::Addr>()> Seen;

  // For tests: the clock of the run loop's waits.
  base::Clock* clock = nullptr;
};

// What the mapper holds: protocol ("NAT-PMP", "PCP", "UPnP") and the
// external address; empty without a mapping.
struct Mapping {
  std::string Protocol;
  netip::AddrPort External;
  bool operator==(const Mapping&) const = default;
};

// Sentinel of notPublicError: the router's outside address is not public,
// so it sits behind another NAT and no protocol is tried further.
inline const base::Sentinel ErrNotPublic{"the router's outside address is not public"};

// True for a public IPv4 address (IPv4-mapped ones count as IPv4).
bool Public(const netip::Addr& a);

// The local IPv4 address the system uses to reach a.
base::Result<netip::Addr> localAddrFor(const netip::Addr& a);

class lease;

class Mapper {
 public:
  // Fixed at creation; tests may change them before Start.
  struct settings {
    uint16_t pmpPort = 5351;
    std::vector<base::Duration> pmpTries{250ms, 500ms, 1s};
    base::Duration ssdpWait = 2s;
    base::Duration minRenew = 60s;
    base::Duration retryWait = 10min;
    // SSDP: the group (none: no multicast search) and the port asked.
    netip::Addr ssdpGroup = netip::Addr::v4(239, 255, 255, 250);
    uint16_t ssdpPort = 1900;
    base::Duration httpTimeout = 3s;
  };

  static std::unique_ptr<Mapper> New(Options opts);
  ~Mapper();
  Mapper(const Mapper&) = delete;
  Mapper& operator=(const Mapper&) = delete;

  // Starts the run task.
  Mapper& Start();
  // A copy of the published mapping; callable from any task.
  portmapper::Mapping Mapping();
  // Wakes the run loop without waiting: the network changed.
  void Refresh();
  // Stops the run task after it gave the held mapping back.
  void Close();

  settings& settingsForTest() { return set_; }

  // Used by the leases (same package).
  const Options& options() const { return opts_; }
  const settings& tune() const { return set_; }
  const base::Context& context() const { return ctx_; }
  http::Client& httpClient() { return http_; }
  bool closing() const { return ctx_.done(); }
  base::Result<std::unique_ptr<lease>> pmpAcquire(netip::Addr gw);
  base::Result<std::unique_ptr<lease>> upnpAcquire(const base::Context& ctx, netip::Addr gw);
  base::Result<std::vector<std::pair<std::string, bool>>> ssdpSearch(netip::Addr gw, netip::Addr local);

 private:
  explicit Mapper(Options opts);
  void run();
  void publish(const lease* l, const std::string& reason);
  base::Result<std::unique_ptr<lease>> probe();
  base::Duration renewAfter(const lease& l) const;

  Options opts_;
  settings set_;
  base::Logger logf_;
  base::Clock* clock_;
  http::Client http_;
  base::Context ctx_ = base::Context::background();
  base::CancelFn cancel_;
  base::Signal wake_;

  std::mutex mu_;  // guards cur_ and said_
  portmapper::Mapping cur_;
  std::string said_;

  std::once_flag closeOnce_;
  std::jthread task_;
};

}  // namespace vintrel::portmapper
