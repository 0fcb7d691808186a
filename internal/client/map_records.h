// The records of the map long poll: the request with the node's local facts,
// the network map that answers it, and the machines in it. Exact JSON: keys
// in the order written here; a key marked "always" is written even when
// empty (an empty list as null unless noted), the others are left out when
// empty, false, zero or absent. Unknown keys are ignored when reading, and
// a member of the wrong type reads as absent.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "client/engine_records.h"
#include "netip/netip.h"

namespace vintrel::client {

// The operating system this node registers as.
inline constexpr char kOS[] = "linux";

// One machine, in the map and in the status.
struct Peer {
  std::string id;         // always
  std::string name;       // always
  std::string fqdn;       // always
  std::string hostname;   // always
  std::string os;         // always
  std::string nodeKey;    // always; base64
  std::string discoKey;   // always; base64
  std::string ipv4;       // always
  std::vector<std::string> endpoints;  // always
  bool online = false;                 // always
  base::SysTime lastSeen{};            // always; the zero time when never
  std::optional<base::SysTime> keyExpiry;
  bool pending = false;
  std::vector<std::string> routes;
  std::string remoteId;
  std::string user;
  // The device-signing signature ({"key", "sig"}), kept as it came for the
  // device-signing checks.
  std::optional<Value> lockSig;

  Value toJSON() const;
  static Peer fromJSON(const Value& v);
  bool operator==(const Peer&) const = default;
};

// The relay server for this node; both keys always.
struct relayInfo {
  std::string url;
  std::string ticket;

  Value toJSON() const;
  static relayInfo fromJSON(const Value& v);
  bool operator==(const relayInfo&) const = default;
};

// Device-signing chain news.
struct lockInfo {
  std::string head;  // always
  // Chain updates, kept as they came: their bytes are what was signed.
  std::vector<Value> updates;

  Value toJSON() const;
  static lockInfo fromJSON(const Value& v);
  bool operator==(const lockInfo&) const = default;
};

// The host firewall; both keys always.
struct Firewall {
  std::string kind;
  bool on = false;

  Value toJSON() const;
  static Firewall fromJSON(const Value& v);
  bool operator==(const Firewall&) const = default;
};

struct HealthReport {
  std::optional<bool> diskEncrypted;  // left out when unknown
  std::optional<base::SysTime> updatedAt;

  Value toJSON() const;
  static HealthReport fromJSON(const Value& v);
  bool operator==(const HealthReport&) const = default;
};

// A container port published to the outside; every key always.
struct DockerPort {
  std::string container;
  int port = 0;
  std::string proto;

  Value toJSON() const;
  static DockerPort fromJSON(const Value& v);
  bool operator==(const DockerPort&) const = default;
};

// What the service's security hook reports; its fields become request keys.
struct SecurityReport {
  std::string Lockdown;  // "", "trial" or "on"
  // nullopt until the service has probed; an empty list when it found none.
  std::optional<std::vector<DockerPort>> DockerPublic;
  std::vector<std::string> LockdownOpen;  // "22/tcp", "41642/udp"
  std::vector<int> LockdownSSH;
  std::optional<client::Firewall> Firewall;
  std::optional<HealthReport> Health;

  bool operator==(const SecurityReport&) const = default;
};

// The node's local facts, sent with every map poll.
struct mapRequest {
  uint64_t since = 0;                      // always
  std::vector<std::string> endpoints;      // always
  std::string clientVersion;               // always
  std::string discoKey;
  std::vector<PeerConn> conns;
  std::optional<RelayStatus> relay;
  std::vector<std::string> advertise;      // always; empty as []
  std::vector<Listening> listening;
  std::vector<Listening> listeningLocal;
  AppAddrs appAddrs;
  std::vector<std::string> routes;         // always; empty as []
  std::optional<FlowReport> flows;
  int64_t now = 0;                         // Unix milliseconds
  bool agentsOff = false;
  bool terminal = false;
  std::string exitNode;
  std::vector<Value> lan;                  // wakeable interfaces, as the wake code builds them
  std::optional<Value> boot;               // the boot-entry report
  std::string lockdown;
  std::optional<std::vector<DockerPort>> dockerPublic;  // always: null until probed
  std::vector<std::string> lockdownOpen;
  std::vector<int> lockdownSSH;
  std::optional<client::Firewall> firewall;
  std::optional<HealthReport> health;
  std::string lockHead;
  std::string lockKey;

  // Copies the security hook's report into its keys.
  void setSecurity(const SecurityReport& r);

  Value toJSON() const;
  static mapRequest fromJSON(const Value& v);
  bool operator==(const mapRequest&) const = default;
};

// The network map.
struct mapResponse {
  uint64_t version = 0;      // always
  std::string domain;        // always
  Peer self;                 // always
  std::vector<Peer> peers;   // always
  std::optional<relayInfo> relay;
  std::vector<std::string> stun;
  std::vector<ServiceInfo> services;
  std::vector<HostedService> hosting;
  std::vector<AppInfo> apps;
  std::vector<AppConnector> connector;
  std::optional<PacketFilter> filter;
  bool flowLogs = false;
  std::optional<DNSInfo> dns;
  std::vector<std::string> features;
  std::vector<std::string> lanPeers;
  std::optional<lockInfo> lock;

  Value toJSON() const;
  static mapResponse fromJSON(const Value& v);
  // fromJSON of the parsed text, reading the peers one at a time so that a
  // map of many thousand peers is never a JSON tree whole. A null text
  // reads as an empty map; other values that are not an object fail.
  static base::Result<mapResponse> decode(std::string_view text);
  bool operator==(const mapResponse&) const = default;
};

// The mesh's own address range.
const netip::Prefix& meshRange();

// This node's mesh address from the map: it must parse and lie in the mesh
// range, or the node would route its coordinator, relay and peers into
// the tunnel; the error says so and that nothing was changed.
base::Result<netip::Addr> ownAddress(const mapResponse& map);

}  // namespace vintrel::client
