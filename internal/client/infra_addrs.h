// The infrastructure addresses: what the tunnel itself must reach directly
// (the coordination server, the relay, the STUN servers and the peers'
// endpoints). Routed prefixes must not capture them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "client/map_records.h"
#include "client/state.h"
#include "netip/netip.h"

namespace vintrel::client {

// Name lookups that answered are cached this long; failures are not.
inline constexpr auto kInfraCacheTime = std::chrono::minutes(5);
inline constexpr auto kInfraLookupTimeout = std::chrono::seconds(3);

// IPv4 addresses of a host name from the system resolver, waiting at most
// the timeout; empty when the lookup fails.
std::vector<netip::Addr> lookupIPv4(const std::string& host, base::Duration timeout);

// "host:port" split at the last colon, with an IPv6 host in brackets.
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view s);

// One per engine, kept across maps for its lookup cache.
struct infraAddrs {
  std::set<netip::Addr> set(const State& st, const mapResponse& map);

  std::map<std::string, std::vector<netip::Addr>> resolved;
  std::optional<base::SteadyTime> at;
  // Replaced by tests.
  std::function<std::vector<netip::Addr>(const std::string&)> lookup = [](const std::string& h) {
    return lookupIPv4(h, kInfraLookupTimeout);
  };
  std::function<base::SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace vintrel::client
