// Records that the tunnel reports to the control loop and the parts of the
// network map that the tunnel applies. Each has exact JSON: keys in the
// order written here, with the left-out rules noted beside each field.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace vintrel::client {

using base::json::Value;

// The path to one peer, from the peer transport and WireGuard.
struct PeerConn {
  std::string nodeKey;              // base64
  std::string path;                 // "direct", "relay" or "none"
  std::string endpoint;             // left out when empty
  double latencyMs = 0;             // left out when 0
  base::SysTime lastHandshake{};    // left out when zero
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;

  Value toJSON() const;
  static PeerConn fromJSON(const Value& v);
  bool operator==(const PeerConn&) const = default;
};

struct RelayStatus {
  std::string url;
  bool connected = false;
  std::string error;  // left out when empty
  bool udp = false;   // left out when false

  Value toJSON() const;
  static RelayStatus fromJSON(const Value& v);
  bool operator==(const RelayStatus&) const = default;
};

// Where names stand: the node's resolver and whether the machine's own
// lookups use it. Carried in the status under the keys named beside each
// field, each left out when empty.
struct DNSStatus {
  std::string resolver;               // "resolver": "address:port" while it serves
  std::vector<std::string> splitDNS;  // "splitDNS": domains with nameservers of their own
  std::string os;                     // "dnsOS": "systemd-resolved", "resolvconf" or "resolv.conf"
  std::string problem;                // "dnsProblem": why the machine doesn't use it
  bool operator==(const DNSStatus&) const = default;
};

// A listening TCP port on this machine.
struct Listening {
  std::string proto;    // "tcp"
  int port = 0;
  std::string process;  // left out when empty
  std::string scope;    // "all", "local", "vintrel", "other"; left out when empty
  std::string bind;     // left out when empty

  Value toJSON() const;
  static Listening fromJSON(const Value& v);
  bool operator==(const Listening&) const = default;
};

struct FlowConn {
  std::string proto;
  std::string src;
  std::string dst;
  uint64_t txPkts = 0;
  uint64_t txBytes = 0;
  uint64_t rxPkts = 0;
  uint64_t rxBytes = 0;
  uint64_t blocked = 0;  // left out when 0

  Value toJSON() const;
  static FlowConn fromJSON(const Value& v);
  bool operator==(const FlowConn&) const = default;
};

// Times in UTC.
struct FlowReport {
  base::SysTime start{};
  base::SysTime end{};
  std::vector<FlowConn> conns;

  Value toJSON() const;
  static FlowReport fromJSON(const Value& v);
  bool operator==(const FlowReport&) const = default;
};

// Connections in one flow report at most (the flow counter's own limit).
inline constexpr size_t kMaxFlowReportConns = 2000;

// One report of two periods in a row (one that no request delivered, and
// the next): the same connection's counts added up, at most the
// kMaxFlowReportConns heaviest connections.
FlowReport mergeFlowReports(const FlowReport& older, const FlowReport& newer);

// The app connector's report: app id -> name -> addresses (nullopt: the
// name has no valid address, written as null).
using AppAddrs = std::map<std::string, std::map<std::string, std::optional<std::vector<std::string>>>>;
Value appAddrsJSON(const AppAddrs& a);
AppAddrs appAddrsFromJSON(const Value& v);

// Packet filter of the map; no key is left out.
struct FilterRule {
  std::vector<std::string> src;
  std::vector<std::string> dst;
  std::string proto;
  std::vector<std::pair<uint16_t, uint16_t>> ports;

  Value toJSON() const;
  static FilterRule fromJSON(const Value& v);
  bool operator==(const FilterRule&) const = default;
};

struct PacketFilter {
  std::vector<FilterRule> rules;

  Value toJSON() const;
  static PacketFilter fromJSON(const Value& v);
  bool operator==(const PacketFilter&) const = default;
};

// A service on a virtual address that this node can reach; no key is left
// out.
struct ServiceInfo {
  std::string name;
  std::string fqdn;
  std::string vip;
  std::vector<std::string> ports;
  std::vector<std::string> hosts;

  Value toJSON() const;
  static ServiceInfo fromJSON(const Value& v);
  bool operator==(const ServiceInfo&) const = default;
};

// A service this node hosts; no key is left out.
struct HostedService {
  std::string name;
  std::string vip;
  std::vector<std::string> ports;  // "tcp:<port>"
  bool approved = false;

  Value toJSON() const;
  static HostedService fromJSON(const Value& v);
  bool operator==(const HostedService&) const = default;
};

// An app routed through connector peers.
struct AppInfo {
  std::string id;
  std::string name;
  std::vector<std::string> domains;
  std::map<std::string, std::optional<std::vector<std::string>>> addrs;
  std::vector<std::string> connectors;

  Value toJSON() const;
  static AppInfo fromJSON(const Value& v);
  bool operator==(const AppInfo&) const = default;
};

// This node's duty as an app connector.
struct AppConnector {
  std::string id;
  std::string name;
  std::vector<std::string> domains;

  Value toJSON() const;
  static AppConnector fromJSON(const Value& v);
  bool operator==(const AppConnector&) const = default;
};

// The map's DNS block; every key is left out when empty.
struct DNSInfo {
  std::vector<std::string> nameservers;
  std::map<std::string, std::vector<std::string>> routes;
  std::vector<std::string> searchDomains;
  std::vector<std::string> aliases;

  Value toJSON() const;
  static DNSInfo fromJSON(const Value& v);
  bool operator==(const DNSInfo&) const = default;
};

}  // namespace vintrel::client
