// The user-space engine: the default tunnel. One TUN adapter with the chain
// of packet wrappers on it, our WireGuard device, and the magic socket
// under that device. Maps are applied by apply (apply.cpp); this file
// builds and tears the engine down and answers the report operations.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "client/infra_addrs.h"
#include "client/route_plan.h"
#include "client/routing.h"
#include "client/tunnel.h"
#include "disco/disco.h"
#include "engine/app_connector.h"
#include "engine/app_routes.h"
#include "engine/dns_apply.h"
#include "engine/node_table.h"
#include "engine/os_routes.h"
#include "engine/proxies.h"
#include "filter/filter_tun.h"
#include "filter/port_map.h"
#include "lancast/lancast.h"
#include "magicsock/magicsock.h"
#include "netip/netip.h"
#include "netstack/router.h"

namespace vintrel::engine {

inline constexpr int kMaxSprayHints = 64;
inline constexpr char kSprayHintsFile[] = "direct-hints.json";
inline constexpr auto kListenDiscoveryPeriod = std::chrono::seconds(60);
// Link changes come in bursts (a flap, DHCP): the bypass repair waits for
// them to settle.
inline constexpr auto kBypassRepairDelay = std::chrono::milliseconds(500);
// A new adapter may not take its address at once.
inline constexpr int kSetAddressAttempts = 20;
inline constexpr auto kSetAddressRetryWait = std::chrono::milliseconds(250);

// The service range: virtual addresses of hosted services.
const netip::Prefix& serviceRange();

// What the engine asks of the WireGuard device: its text configuration
// protocol and its end.
class wgDevice {
 public:
  virtual ~wgDevice() = default;
  virtual base::Status ipcSet(std::string_view text) = 0;
  // A set operation as read from its lines; the device in this process
  // takes it as it is, others get its lines.
  virtual base::Status set(const wireguard::uapi::DeviceConfig& cfg) { return ipcSet(wireguard::uapi::formatSet(cfg)); }
  virtual base::Result<std::string> ipcGet() = 0;
  // Stops the device and closes the TUN chain under it.
  virtual void close() = 0;
};

// What the engine asks of the peer transport (the magic socket).
class peerTransport {
 public:
  virtual ~peerTransport() = default;
  virtual void SetPeers(const std::vector<magicsock::PeerConfig>& peers) = 0;
  virtual void SetSTUNServers(const std::vector<std::string>& servers) = 0;
  virtual void SetRelay(const std::string& url, const std::string& ticket) = 0;
  virtual void SetIPv6(bool on) = 0;
  virtual std::vector<netip::AddrPort> Endpoints() = 0;
  virtual base::Signal& EndpointsChanged() = 0;
  virtual magicsock::Mapping PortMapping() = 0;
  virtual std::vector<magicsock::PeerStatus> PeerStatus() = 0;
  virtual magicsock::RelayStatus RelayStatus() = 0;
  virtual bool RelayUDP() = 0;
  virtual void Close() = 0;
};

// One WireGuard peer's counters, from the device's configuration text.
struct wgPeerStats {
  base::SysTime handshake{};  // zero when none
  uint64_t rx = 0;
  uint64_t tx = 0;
};

// The direct-path hints: node keys of peers that port spraying reached
// directly before, kept in "direct-hints.json" (newest last, at most 64).
class sprayHints {
 public:
  // Stored keys as 32-byte node keys, in stored order.
  std::vector<magicsock::Key> peers();
  // Remembers a key whose direct path by spraying worked.
  void worked(const magicsock::Key& k);

  std::mutex mu;
  std::string path;  // empty: no state folder, nothing is written
  std::vector<std::string> keys;
};
std::shared_ptr<sprayHints> loadSprayHints(const std::string& stateDir);

// A standard-base64 key of 32 bytes as 64 lower-case hexadecimal digits;
// "bad key" otherwise.
base::Result<std::string> b64Hex(std::string_view text);

// The default IPv4 gateway, for the router port mapper.
base::Result<netip::Addr> portMapGateway();

// Parses the device's configuration text into counters by hex node key.
std::map<std::string, wgPeerStats> parseWGStats(std::string_view text);

// The layers of the packet chain that the engine drives itself. Tests of
// the engine without a TUN leave them out.
struct packetChain {
  std::shared_ptr<filter::portMapTUN> portMap;
  std::shared_ptr<filter::filterTUN> filter;
  std::shared_ptr<netstack::netstackRouter> router;
};

class engine final : public client::tunnel, public std::enable_shared_from_this<engine> {
 public:
  // Builds an engine over parts that are already made (newEngine makes the
  // real ones; tests hand in fakes). Starts the endpoint and repair tasks.
  engine(std::string iface, base::Logger logf, std::string stateDir, std::shared_ptr<wgDevice> dev,
         std::shared_ptr<peerTransport> ms, packetChain chain = {});
  ~engine() override;

  // tunnel
  std::optional<client::AppAddrs> appAddrs() override;
  base::Status apply(const client::State& st, const client::mapResponse& map) override;
  bool appsChanged() override;
  std::shared_ptr<base::Signal> changed() override { return notify; }
  void close(bool takeDown) override;
  std::vector<client::PeerConn> conns() override;
  std::string describe(const std::string& name) override { return "userspace WireGuard on " + name; }
  std::vector<std::string> endpoints(const client::State& st) override;
  std::string lanGames() override;
  std::optional<std::vector<client::Listening>> listening() override;
  std::string portMapping() override;
  std::optional<client::RelayStatus> relayStatus() override;
  std::string routingProblem() override;
  client::DNSStatus dnsStatus() override { return names.view(); }
  void setPrefs(const client::Prefs& p) override { prefs = p; }
  std::string lost() override;
  std::optional<client::FlowReport> takeFlows() override;

  // The WireGuard peers' counters by hex node key; empty when the device
  // can't be read.
  std::map<std::string, wgPeerStats> wgStats();

  // Map application (apply.cpp).
  client::routePlan planRoutes(const std::set<netip::Addr>& infra, const client::mapResponse& map);
  void applyDNS(const appRouteSet& apps, const client::mapResponse& map);
  void applyHosting(const client::mapResponse& map);
  // Hands the prefixes this node serves to the forwarding router.
  void applyServed(const client::mapResponse& map);
  // Waits at most 2 s until every address has its /32 among routes.
  void waitRoutes(const std::vector<netip::Addr>& addrs);
  // The adapter's mesh address and MTU, tried up to 20 times.
  base::Status setTUNAddress(const netip::Prefix& p);
  // Keeps the own and service addresses, and those about to be added, to
  // the mesh (the mesh-only rule of the node's table).
  void keepMeshOnly(const std::vector<netip::Addr>& adding = {});

  // For tests: one bypass repair now, as a link change would start.
  void repairBypassForTest() { repairBypass(); }

  // --- fields; written only from the loop's task unless noted ---
  std::string iface;
  base::Logger logf;
  std::string stateDir;
  base::Clock* clock = &base::systemClock();
  std::shared_ptr<wgDevice> dev;
  std::shared_ptr<peerTransport> ms;
  std::shared_ptr<filter::portMapTUN> portMap;  // may be null in tests
  std::shared_ptr<filter::filterTUN> filter;    // may be null in tests
  // The forwarding router; null in tests without a packet chain (they set
  // routeSrv alone).
  std::shared_ptr<netstack::netstackRouter> router;
  netstack::routeServer* routeSrv = nullptr;
  // The prefixes this node forwards for others, as the route server last
  // took them.
  std::vector<netip::Prefix> served;
  std::optional<netip::Prefix> addr;  // unset until the first map
  std::set<std::string> peers;        // hex node keys the device holds
  mutable std::shared_mutex routesMu;  // guards routes and routeProblem
  std::vector<netip::Prefix> routes;
  std::string routeProblem;
  std::shared_ptr<base::Signal> notify;
  // The app connector; made before the resolver whose hook it is, so that
  // it goes after it.
  std::unique_ptr<connector> conn;
  std::vector<netip::Addr> hostAddrs;
  // Service addresses whose addition failed: tried again on the next map.
  std::set<netip::Addr> hostAddrsFailed;
  base::SteadyTime lastListenAt{};
  client::infraAddrs infra;
  client::Prefs prefs;
  std::vector<netip::Addr> bypass;
  std::string exitVia;
  bool ipv6Blocked = false;
  // Messages that repeat per map are logged when their text changes.
  std::string lastApplyLog;
  // The node's resolver and the OS DNS settings (the DNS step of apply).
  dnsState names;
  std::string lastServeLog;
  std::unique_ptr<proxies> prox;
  // The LAN games forwarder; none in engines built over fakes.
  std::unique_ptr<lancast::Forwarder> lan;
  // The node's firewall chains; none in engines built over fakes.
  std::unique_ptr<nodeTable> table;

 private:
  void endpointTask(const base::Context& ctx);
  void repairTask(const base::Context& ctx);
  void repairBypass();
  // A change the link watch reported (on its task).
  void linkChanged(const linkStatus& c);

  base::Context ctx_ = base::Context::background();
  base::CancelFn done_;  // ends the tasks
  base::Signal repairKick_;
  // The adapter's index, and whether the link watch has seen it up.
  std::atomic<int> tunIndex_{0};
  std::atomic<bool> tunUp_{false};
  std::mutex lostMu_;
  std::string lost_;
  std::unique_ptr<linkWatch> watch_;
  std::jthread endpointTask_, repairTask_;
  std::once_flag closeOnce_;
};

// Builds the user-space engine: removes an old interface of the name,
// creates the TUN with its wrappers, the magic socket and the WireGuard
// device, and sets the private key. No address, route or peer yet.
base::Result<std::shared_ptr<engine>> newEngine(const std::string& stateDir, const disco::Key& discoKey,
                                                base::Logger logf, const client::State& st);

}  // namespace vintrel::engine
