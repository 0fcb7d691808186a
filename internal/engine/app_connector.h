// The app connector: on a machine that serves apps, their domains are
// resolved every minute through the upstream nameservers, the names other
// machines ask this machine's resolver for are learned, the forwarding side
// is told which public addresses it may carry traffic to, and the results
// go to the coordination server with the map request (appAddrs).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "client/engine_records.h"
#include "netip/netip.h"

namespace vintrel::engine {

inline constexpr auto kAppResolveEvery = std::chrono::seconds(60);
inline constexpr auto kAppLearnedFor = std::chrono::hours(1);
inline constexpr auto kAppLookupTimeout = std::chrono::seconds(5);
inline constexpr auto kAppReportEvery = std::chrono::seconds(60);
// Learned names fill a report up to this many addresses per app.
inline constexpr size_t kAppReportAddrs = 512;
// Any machine can make this one learn names under a wildcard, one per
// question: the least recently asked go first past this many per app.
inline constexpr size_t kAppMaxLearned = 1024;

// Whether a domain pattern ("*.example.com" or a full name) covers name.
bool matchDomain(std::string_view pattern, std::string_view name);
// Apps reach only public IPv4 addresses.
bool validAppAddr(const netip::Addr& a);

// The IPv4 addresses of a name, asked of the upstream nameservers
// directly: never of the machine's resolver, which may be this node's own
// and hand the name back to the connector. The error says why there are
// none (no such name, time-out, cancellation).
using hostLookup = std::function<base::Result<std::vector<netip::Addr>>(const base::Context&, const std::string&)>;

// Where the connector's allowed addresses go: the forwarding stack (tests
// hand in their own). The first call may set the stack up, which takes a
// while: the connector holds no lock that its callers wait on across it.
struct appForwarding {
  // Replaces the set of app addresses traffic is forwarded to.
  std::function<base::Status(const std::string& iface, const std::vector<netip::Addr>&)> enable;
  // Adds to that set.
  std::function<base::Status(const std::vector<netip::Addr>&)> add;
  // Forgets the set (the connector stopped); unset: an empty enable.
  std::function<void()> stop;
};

// Durations the engine test driver shortens; everything else keeps these.
struct connectorTimes {
  base::Duration resolveEvery = kAppResolveEvery;
  base::Duration learnedFor = kAppLearnedFor;
};
// What engines made from now on use.
extern connectorTimes appConnectorTimes;

class connector {
 public:
  connector(std::string iface, base::Logger logf, std::shared_ptr<base::Signal> notify, appForwarding fwd,
            base::Clock* clock = &base::systemClock(), connectorTimes times = {});
  ~connector();
  connector(const connector&) = delete;
  connector& operator=(const connector&) = delete;

  // The map's connector list, on every map.
  void set(const std::vector<client::AppConnector>& apps);
  void close();
  // The resolver's hook: the addresses of a name under one of the apps
  // (empty when its lookup failed); nullopt when no app has the name.
  std::optional<std::vector<netip::Addr>> learn(const base::Context& ctx, const std::string& name);
  // Whether learn would take the name; never waits.
  bool claims(std::string_view name);
  // The report for the map request; nullopt leaves it out.
  std::optional<client::AppAddrs> report();
  // Something reportable changed since the last report.
  bool changed();

  // Set by the engine before the first set (the resolver's upstream
  // lookup); tests put their own.
  hostLookup lookupHost;

 private:
  struct learnedName {
    std::vector<std::string> addrs;
    base::SteadyTime at{};
  };
  // app id -> name -> address texts
  using results = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

  void run(base::Context ctx);
  void resolve(const base::Context& ctx);
  base::Result<std::vector<std::string>> lookup(const base::Context& ctx, const std::string& name);
  std::vector<netip::Addr> allowedLocked(const results& fresh) const;
  void notifyLocked();
  void stop();

  const std::string iface_;
  const base::Logger logf_;
  const std::shared_ptr<base::Signal> notify_;
  const appForwarding fwd_;
  base::Clock* const clock_;
  const connectorTimes times_;
  base::Signal kick_;

  // Serialises every call into the forwarding side with the changes of
  // forwarding_ and learned_ that go with it, so that a replaced set never
  // loses addresses learned meanwhile. Taken before mu_; mu_ itself is
  // never held while the forwarding side or a lookup runs.
  std::mutex fwdMu_;
  std::mutex mu_;
  std::vector<client::AppConnector> apps_;
  std::optional<results> addrs_;
  std::optional<std::map<std::string, std::map<std::string, learnedName>>> learned_;
  std::vector<netip::Addr> forwarding_;
  bool dirty_ = false;
  std::optional<base::SteadyTime> reportedAt_;
  base::CancelFn stop_;
  bool running_ = false;
  uint64_t generation_ = 0;  // counts starts, so a learn that began before a stop records nothing
  std::jthread task_;
};

}  // namespace vintrel::engine
