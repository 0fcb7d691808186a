// The owner's routing choices on this machine ("routing.json"): the subnet
// routes it offers, whether it offers itself as an exit node, which peer
// carries its internet traffic, and how strictly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vintrel::client {

inline constexpr char kRoutingFile[] = "routing.json";
inline constexpr char kDefaultRoute[] = "0.0.0.0/0";
// Longest exit-node text accepted (a DNS name's limit).
inline constexpr size_t kMaxExitNodeLen = 253;

// Keys are left out when empty or false.
struct Prefs {
  // Canonical IPv4 prefixes, sorted as text, without repeats.
  std::vector<std::string> advertiseRoutes;
  bool advertiseExitNode = false;
  // Machine name, DNS name, host name or mesh address of the exit peer.
  std::string exitNode;
  bool rejectRoutes = false;
  bool exitNodeStrict = false;

  // The routes offered to the network: advertiseRoutes, then "0.0.0.0/0"
  // when this machine offers itself as an exit node.
  std::vector<std::string> Advertised() const;
  // Short text that changes whenever any field changes.
  std::string signature() const;
  // Checks and normalises the record; the first problem is the error.
  base::Result<Prefs> Clean() const;

  base::json::Value toJSON() const;
  bool operator==(const Prefs&) const = default;
};

// A missing file is the zero record. A file that doesn't decode gives the
// problem together with every field that did decode.
struct LoadedPrefs {
  Prefs prefs;
  // Why the file didn't decode; empty when it did or there is none.
  std::optional<base::Error> problem;
};
LoadedPrefs LoadPrefs(const std::string& stateDir);
base::Status SavePrefs(const std::string& stateDir, const Prefs& p);
// Fills p from a routing-preferences object; a member of the wrong type is
// skipped and named in the error, so the other members still count.
base::Status decodePrefs(const base::json::Value& v, Prefs& p);

// Parses a comma-separated list of IPv4 prefixes to offer; the result is
// canonical, sorted as text and without repeats.
base::Result<std::vector<std::string>> ParseRoutes(std::string_view text);

}  // namespace vintrel::client
