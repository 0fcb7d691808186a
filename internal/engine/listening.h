// Listening-port discovery: which TCP ports programs on this machine listen
// on, which program holds each and how far each is open, for the map
// request's `listening` and `listeningLocal`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/engine_records.h"
#include "netip/netip.h"

namespace vintrel::engine {

inline constexpr size_t kMaxListening = 256;
inline constexpr size_t kMaxProcessName = 64;

// One listening socket before classification.
struct rawListen {
  netip::Addr addr;
  int port = 0;
  int pid = 0;          // 0: unknown
  std::string process;  // empty: no name for the process
};

// The scope of a socket bound to `a` ("all", "local", "vintrel" or
// "other") and, for "other", the bound address as text.
std::pair<std::string, std::string> scopeOf(const netip::Addr& a, const std::optional<netip::Addr>& node);

// One entry per port, the widest-open socket speaking for it, sorted by
// port; at most kMaxListening, exposed ports kept first.
std::vector<client::Listening> classifyListening(const std::vector<rawListen>& raw, int ownPid,
                                         const std::optional<netip::Addr>& node);

// The listening TCP sockets of this machine with their processes; empty
// when they can't be read. Replaceable for tests.
extern std::function<std::vector<rawListen>()> listListening;

// What the engine reports: classifyListening of listListening, without this
// process's own ports.
std::vector<client::Listening> discoverListening(const std::optional<netip::Addr>& node);

}  // namespace vintrel::engine
