// The node's own nftables table "inet vintrel" and the chains the node
// keeps in it:
// - mesh-only-<interface>: packets for the node's mesh and service addresses are taken
//   from its tunnel interface and lo only. Linux takes a packet for a local
//   address on any interface; without this a neighbour that routes the mesh
//   range to this machine reaches the resolver, the proxies and every
//   socket bound to the mesh address.
//   The same chain meters new connections to the peer port (41115) per
//   source address, so a peer opening them as fast as it can is held back
//   before the listener's accept queue, which every peer shares.
// - served-forward, served-nat: the system tunnel's forwarding, where the
//   kernel carries the peers' traffic for the prefixes this node serves.
// This is their one owner. It writes and deletes its own chains only,
// never the table, so whatever others keep in the table stays; and it puts
// its chains back when something outside removed them (`nft flush
// ruleset`, a firewall reloaded from its file).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "netip/netip.h"

namespace vintrel::engine {

inline constexpr char kNodeTable[] = "vintrel";  // family inet
// Followed by the interface's name: a second node on the machine (the
// system tunnel run beside the service) keeps a chain of its own.
inline constexpr char kMeshOnlyChain[] = "mesh-only-";
// The per-source meter of new peer-port connections, beside its chain.
inline constexpr char kPeerPortMeter[] = "peer-port-";
inline constexpr uint16_t kMeteredPort = 41115;
// New connections to that port a source may open: a browser's parallel
// loads and a batch of drops pass, a flood waits for the kernel's
// retransmissions.
inline constexpr int kPeerPortRate = 25;   // per second
inline constexpr int kPeerPortBurst = 50;  // at once
inline constexpr char kServedForwardChain[] = "served-forward";
inline constexpr char kServedNatChain[] = "served-nat";
// One change of the ruleset arrives as many messages: the look at the
// table waits this long after the last of them.
inline constexpr auto kNodeTableSettle = std::chrono::milliseconds(200);

std::string meshOnlyChain(const std::string& iface);
std::string peerPortMeter(const std::string& iface);

// Scripts for `nft -f -`, each one transaction that leaves its chains as
// asked; with nothing asked, the chains are gone (absent ones included).
std::string meshOnlyRules(const std::string& iface, const std::vector<netip::Addr>& addrs);
std::string servedRules(const std::string& iface, const std::vector<netip::Prefix>& served);

// The chains of the table with their number of rules, from `nft -j list
// table`; empty for a text that isn't such a listing.
std::map<std::string, size_t> parseTableChains(std::string_view json);

// Tells of changes to the table (on a task of its own) until destroyed.
class tableWatch {
 public:
  virtual ~tableWatch() = default;
};
// The Linux layer: nftables' change messages about the table.
base::Result<std::unique_ptr<tableWatch>> watchTable(const std::string& table, std::function<void()> changed);

class nodeTable {
 public:
  explicit nodeTable(std::string iface, base::Logger logf = {});
  // Stops watching; the chains stay (close removes them).
  ~nodeTable();
  nodeTable(const nodeTable&) = delete;
  nodeTable& operator=(const nodeTable&) = delete;

  // Packets for these addresses are taken only from the interface and lo;
  // none: no such rule.
  base::Status setMeshOnly(std::vector<netip::Addr> addrs);
  // The same, for the map's application: a failure is logged (again only
  // when its text changes) and the next call tries again.
  void keepMeshOnly(std::vector<netip::Addr> addrs);
  // The kernel forwards for these prefixes; none: it doesn't.
  base::Status setServed(std::vector<netip::Prefix> served);
  // Removes every chain of the node's, also ones an earlier run left.
  base::Status close();
  // Writes again the chains that are asked for and missing or changed;
  // whether it wrote any.
  base::Result<bool> repair();
  // Repairs after every change that touches the table, until closed or
  // destroyed; a failure to watch is logged.
  void watch();

  // The operating system, replaced by tests: runs an nft script; lists
  // the table as JSON (an error when it is absent).
  std::function<base::Status(const std::string& script)> nft;
  std::function<base::Result<std::string>()> list;

 private:
  base::Status write(const std::string& script);
  void changed();

  std::string iface_;
  base::Logger logf_;
  base::ChangeLogger problems_;
  std::mutex mu_;  // the two below, and writes to the table
  // What the table holds for each part; nullopt until first written, so
  // the first set writes whatever an earlier run left.
  std::optional<std::vector<netip::Addr>> meshOnly_;
  std::optional<std::vector<netip::Prefix>> served_;
  std::unique_ptr<tableWatch> watch_;
};

}  // namespace vintrel::engine
