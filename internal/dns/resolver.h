// The node's resolver (devuzIRU): the network's machine and service names,
// app names and app wildcard domains, answered from tables that every map
// replaces whole, and the reverse names of the mesh's addresses; other names
// go to the map's upstream nameservers (slow_path.cpp, on the reactor).
// Serving on UDP and TCP is server_linux.cpp.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "dns/message.h"
#include "dns/names.h"
#include "netip/netip.h"

namespace vintrel::dns {

inline constexpr auto kForwardBudget = std::chrono::seconds(4);
inline constexpr auto kConnectorBudget = std::chrono::seconds(5);
inline constexpr size_t kConnectorReplyBuf = 1500;
inline constexpr size_t kUpstreamReplyBuf = 4096;
inline constexpr uint16_t kPort = 53;
// Largest UDP reply, even to a client that offers more.
inline constexpr size_t kUDPReplyCap = 4096;
// Questions out to upstreams and connector nodes at once, from every
// client together: each holds a socket, so a flood (from any number of
// source addresses) can't take the service's descriptors. Past it a
// question is answered with a server failure at once.
inline constexpr uint32_t kMaxExchanges = 512;

// A machine or service name with its address, as the map carries them.
struct NamedAddr {
  std::string name;
  std::string ipv4;
};

// The map's DNS block, as far as the resolver reads it.
struct Settings {
  std::vector<std::string> nameservers;
  std::map<std::string, std::vector<std::string>> routes;
  std::vector<std::string> aliases;
};

// "192.0.2.53:5353", "[2001:db8::53]:53", or a bare address (port 53, an
// IPv4-mapped address as plain IPv4); nullopt for anything else.
std::optional<netip::AddrPort> serverAddr(std::string_view text);
// The entries serverAddr reads, in order, but those at self.
std::vector<netip::AddrPort> usableServers(const std::vector<std::string>& list, netip::Addr self);

// The upstream nameservers: per domain (split DNS) and for every other name.
struct forwarding {
  std::map<std::string, std::vector<netip::AddrPort>, std::less<>> routes;  // keys in resolver form
  std::vector<netip::AddrPort> global;

  // The upstreams of the longest route domain the name lies under, else the
  // global ones.
  std::vector<netip::AddrPort> upstreams(std::string_view name) const;
};

// What the app connector hands the resolver. Names are lower case without
// the trailing dot.
struct Hooks {
  // Whether learn takes the name; fast and never blocking, so that other
  // names are answered without a hand-off. Unset: every name goes to learn.
  std::function<bool(std::string_view name)> claims;
  // The addresses of a name this node's connector serves; nullopt when the
  // name is none of its apps'.
  std::function<std::optional<std::vector<netip::Addr>>(const base::Context&, const std::string& name)> learn;
  // Returns once routes to the addresses are in place (or gave up).
  std::function<void(const std::vector<netip::Addr>&)> waitRoutes;
};

// Where a query goes when the tables can't answer it at once.
struct handOff {
  enum Kind { kLearn, kConnector, kForward } kind = kForward;
  Query q;
  std::string name;  // lower case, no trailing dot
  bool udp = false;
  netip::Addr connector;
  std::vector<netip::AddrPort> upstreams;
  std::shared_ptr<const Hooks> hooks;
};

class slowPath;

class devuzIRU {
 public:
  explicit devuzIRU(base::Logger logf);
  ~devuzIRU();
  devuzIRU(const devuzIRU&) = delete;
  devuzIRU& operator=(const devuzIRU&) = delete;

  // --- tables; each swapped in whole under the write lock ---
  // Machines (this machine first) and then services, in map order; a later
  // entry of the same name wins. Entries without a valid single-label name
  // or a mesh address are left out.
  void setRecords(std::string_view domain, const std::vector<NamedAddr>& machines,
                  const std::vector<NamedAddr>& services);
  void setApps(const std::map<std::string, std::vector<netip::Addr>>& apps);
  void setForwards(const std::map<std::string, netip::Addr>& forwards);
  void setHooks(Hooks h);
  // The upstreams and aliases of the map's DNS block (none without one);
  // upstreams at self are dropped.
  void setForwarding(const std::optional<Settings>& dns, netip::Addr self);
  // The machine's own nameservers (those at self dropped), for names the
  // map names no upstream for: lookupUpstream always asks them, and the
  // resolver passes such names on to them when forAll is set (the OS sends
  // every name the machine looks up here, so none may be refused).
  void setMachineNameservers(const std::vector<std::string>& servers, netip::Addr self, bool forAll);

  // --- answers ---
  std::optional<std::vector<netip::Addr>> lookup(std::string_view name) const;
  bool inDomain(std::string_view name) const;
  std::optional<netip::Addr> forwardFor(std::string_view name) const;
  std::vector<netip::AddrPort> upstreams(std::string_view name) const;
  // The reply from the tables alone; an error for a query that doesn't
  // decode.
  base::Result<std::vector<uint8_t>> answer(std::span<const uint8_t> query) const;

  // Decides a query: either a reply written into out (its length; 0 when
  // nothing is to be sent) or a hand-off to the slow path. A UDP reply is
  // also held to the client's size (512, or what its EDNS record offers).
  struct decision {
    size_t len = 0;
    std::optional<handOff> slow;
  };
  decision decide(std::span<const uint8_t> query, std::span<uint8_t> out, bool udp, bool skipLearn = false) const;

  // Finishes a hand-off off the caller's thread and calls done with the
  // reply (empty: send nothing). done may run on any thread.
  using ReplyFn = std::function<void(std::vector<uint8_t>)>;
  void handOn(handOff h, std::vector<uint8_t> query, bool udp, ReplyFn done);

  // Answers one query, waiting for hand-offs; nullopt: no reply.
  std::optional<std::vector<uint8_t>> respond(std::span<const uint8_t> query);

  // The IPv4 addresses of name straight from the upstream nameservers
  // (the map's for it, else the machine's own), never from this resolver
  // or the OS's, which may send the question back here. The error says why
  // there are none.
  base::Result<std::vector<netip::Addr>> lookupUpstream(const base::Context& ctx, const std::string& name);

  // Listens on address port 53 (UDP and TCP) until ctx ends; the error
  // when it can't listen.
  base::Status serve(const base::Context& ctx, netip::Addr addr);

  base::Logger logf;
  // The forwarding time budget of one query, and the connector's; tests
  // shorten them.
  base::Duration forwardBudget = kForwardBudget;
  base::Duration connectorBudget = kConnectorBudget;
  // The port upstreams and connectors are asked on when none is given;
  // tests move it.
  uint16_t connectorPort = kPort;
  // Exchanges in flight at most; tests lower it.
  uint32_t maxExchanges = kMaxExchanges;
  // How long a TCP client has for its query and our reply.
  base::Duration tcpDeadline = std::chrono::seconds(10);

  slowPath& slow() { return *slow_; }

 private:
  struct strHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using nameMap = std::unordered_map<std::string, V, strHash, std::equal_to<>>;

  // Under mu_ (read side).
  std::string_view canonical(std::string_view n, char* buf) const;
  bool lookupLocked(std::string_view n, netip::Addr& one, const std::vector<netip::Addr>*& list) const;
  bool inDomainLocked(std::string_view n) const;
  std::optional<netip::Addr> forwardForLocked(std::string_view n) const;
  // Where the resolver passes a name on to; empty: it answers itself.
  std::vector<netip::AddrPort> passOnLocked(std::string_view n) const;
  // A reverse name of the mesh's range: true with the reply's code and
  // name (empty for none) set. Never passed on: the zones are served here.
  bool reverseLocked(std::string_view n, ReplySpec& spec) const;

  mutable std::shared_mutex mu_;
  std::string domain_;  // resolver form; empty until the first records
  std::vector<std::string> aliases_;
  nameMap<netip::Addr> records_;
  // Reverse names ("7.0.64.100.in-addr.arpa.") of the mesh addresses in
  // records_ -> the machine's name.
  nameMap<std::string> reverse_;
  nameMap<std::vector<netip::Addr>> apps_;
  nameMap<netip::Addr> forwards_;
  forwarding fwd_;
  std::vector<netip::AddrPort> machine_;
  bool machineForAll_ = false;
  std::shared_ptr<const Hooks> hooks_;

  std::unique_ptr<slowPath> slow_;
};

}  // namespace vintrel::dns
