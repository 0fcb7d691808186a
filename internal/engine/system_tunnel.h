// The system tunnel: the network map rendered as a WireGuard configuration
// and handed to an applier, which either runs it as a system WireGuard
// interface (kernel WireGuard, else wireguard-go) or only writes the file.
// It has no filter, forwarding or path status: those reports are empty.
// A running interface gets the node's resolver on its address.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "client/routing.h"
#include "client/tunnel.h"
#include "engine/dns_apply.h"
#include "engine/kernel_forwarding.h"
#include "engine/node_table.h"
#include "netip/netip.h"

namespace vintrel::engine {

// Carries a rendered configuration out.
class applier {
 public:
  virtual ~applier() = default;
  // Makes the interface match the full text, its own address and the
  // routes. The stripped text is what a running interface is synced from.
  virtual base::Status Apply(const std::string& iface, const std::string& full, const std::string& stripped,
                             const std::vector<netip::Prefix>& routes, const std::optional<netip::Prefix>& address) = 0;
  virtual std::string Describe(const std::string& iface) = 0;
  // Removes the interface (or file); a missing one is success.
  virtual base::Status Down(const std::string& iface) = 0;
};

// The "system" engine: a WireGuard interface of the operating system,
// configured with `wg syncconf` from a private temporary file.
class linuxApplier final : public applier {
 public:
  explicit linuxApplier(std::string stateDir) : stateDir(std::move(stateDir)) {}

  base::Status Apply(const std::string& iface, const std::string& full, const std::string& stripped,
                     const std::vector<netip::Prefix>& routes, const std::optional<netip::Prefix>& address) override;
  std::string Describe(const std::string& iface) override;
  base::Status Down(const std::string& iface) override;
  std::string confPath(const std::string& iface) const;

  std::string stateDir;
  // The tools, by absolute path; tests point them elsewhere.
  std::string wgPath = "/usr/bin/wg";
  std::string wireguardGoPath = "/usr/bin/wireguard-go";
  // Where wireguard-go puts its control sockets.
  std::string socketDir = "/var/run/wireguard";

 private:
  // The interface exists and WireGuard answers on it.
  base::Result<bool> running(const std::string& iface);
  base::Status create(const std::string& iface);
};

// --config-only: writes the file and touches no tunnel.
class configOnlyApplier final : public applier {
 public:
  explicit configOnlyApplier(std::string dir) : dir(std::move(dir)) {}

  base::Status Apply(const std::string& iface, const std::string& full, const std::string& stripped,
                     const std::vector<netip::Prefix>& routes, const std::optional<netip::Prefix>& address) override;
  std::string Describe(const std::string& iface) override;
  base::Status Down(const std::string& iface) override;
  std::string path(const std::string& iface) const;

  std::string dir;
};

class systemTunnel final : public client::tunnel {
 public:
  // serveNames: run the resolver on the interface's address (not for a
  // configuration file alone).
  systemTunnel(std::shared_ptr<vintrel::engine::applier> a, base::Logger logf, std::string iface, bool serveNames = false);

  std::optional<client::AppAddrs> appAddrs() override { return std::nullopt; }
  base::Status apply(const client::State& st, const client::mapResponse& map) override;
  bool appsChanged() override { return false; }
  std::shared_ptr<base::Signal> changed() override { return nullptr; }
  void close(bool takeDown) override;
  std::vector<client::PeerConn> conns() override { return {}; }
  std::string describe(const std::string& name) override { return applier->Describe(name); }
  std::vector<std::string> endpoints(const client::State& st) override;
  std::string lanGames() override { return {}; }
  std::optional<std::vector<client::Listening>> listening() override { return std::nullopt; }
  std::string portMapping() override { return {}; }
  std::optional<client::RelayStatus> relayStatus() override { return std::nullopt; }
  std::string routingProblem() override { return {}; }
  client::DNSStatus dnsStatus() override { return names.view(); }
  void setPrefs(const client::Prefs& p) override { prefs = p; }
  // The system's own interface outlives us; not watched.
  std::string lost() override { return {}; }
  std::optional<client::FlowReport> takeFlows() override { return std::nullopt; }

  std::shared_ptr<vintrel::engine::applier> applier;
  base::Logger logf;
  // The full text of the last successful apply; empty until then.
  std::string applied;
  std::string iface;
  bool serveNames = false;
  dnsState names;
  client::Prefs prefs;
  // The kernel carries what this node serves (a running interface only).
  kernelForwarding forwarding;
  // The node's firewall chains; a running interface only.
  std::unique_ptr<nodeTable> table;
  // The interface's address since the last successful apply.
  std::optional<netip::Addr> meshAddr;

 private:
  void applyServed(const client::mapResponse& map);
};

// Writes data to a new private file "wg-*.conf" in dir (made 0700 when
// missing), calls fn with its path and removes the file afterwards, also
// when writing fails.
base::Status withTempFile(const std::string& dir, std::string_view data,
                          const std::function<base::Status(const std::string&)>& fn);

}  // namespace vintrel::engine
