// Pointing the operating system at the resolver: systemd-resolved's
// per-link DNS server and domains on the tunnel interface, set through
// resolvectl by absolute path and taken back with `resolvectl revert`.
// Without systemd-resolved one line is logged and the machine's resolver is
// left alone.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "netip/netip.h"

namespace vintrel::dns {

inline constexpr char kResolvectl[] = "/usr/bin/resolvectl";
// Where systemd-resolved keeps its sockets while it runs.
inline constexpr char kResolvedRunDir[] = "/run/systemd/resolve";
inline constexpr auto kResolvectlTimeout = std::chrono::seconds(20);

// What the OS should look like for one map; only its key is kept.
struct osDNS {
  std::string domain;                      // the map's domain, lower case, checked
  std::vector<std::string> aliases;        // in map order
  netip::Addr resolver;                    // the node's own mesh address
  std::vector<std::string> apps;           // sorted
  std::vector<std::string> forwards;       // sorted
  std::vector<std::string> routeDomains;   // sorted
  std::vector<std::string> searchDomains;  // in map order
  bool allQueries = false;                 // the map has global nameservers

  // The change key: the fields as text joined by "|".
  std::string key() const;
};

// The name check of the plan: validName, and labels that don't start or
// end with "-", so no name can pass for an option of a command.
bool osName(std::string_view name);

// The resolvectl argument lists that apply a plan to the interface, in
// order.
std::vector<std::vector<std::string>> resolvedCommands(const std::string& iface, const osDNS& plan);

// Applies plans to the OS and takes them back.
class osConfigurator {
 public:
  virtual ~osConfigurator() = default;
  virtual base::Status setDNS(const std::string& iface, const osDNS& plan) = 0;
  // Takes back what setDNS did; failures are ignored.
  virtual void clearDNS(const std::string& iface) = 0;
};

class resolvedConfigurator final : public osConfigurator {
 public:
  explicit resolvedConfigurator(base::Logger logf) : logf(std::move(logf)) {}

  base::Status setDNS(const std::string& iface, const osDNS& plan) override;
  void clearDNS(const std::string& iface) override;

  base::Logger logf;
  // Tests replace these.
  std::string resolvectl = kResolvectl;
  base::Runner runner;                                       // empty: the real one
  std::function<bool()> present = [] { return resolvedRunning(); };

  static bool resolvedRunning();
};

// Forgets that the missing systemd-resolved was logged; for tests.
void resetResolvedNotice();

}  // namespace vintrel::dns
