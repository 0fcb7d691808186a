// The host-firewall detection of the security report: whether this
// machine's own firewall (firewalld, ufw, or any nftables ruleset that
// filters incoming traffic) is on. The node's own tables (lockdown's, and
// the node's with its mesh-only rule) are not the host's firewall and are
// left out.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"

namespace vintrel::hostfw {

inline constexpr char kNft[] = "/usr/sbin/nft";
inline constexpr char kFirewallCmd[] = "/usr/bin/firewall-cmd";
inline constexpr auto kProbeTimeout = std::chrono::seconds(20);

struct State {
  std::string kind;  // "firewalld", "ufw" or "nftables"
  bool on = false;
  bool known = false;
};

// Files are read under this root, and programs started through this
// runner; tests replace both.
extern std::string root;
extern base::Runner runner;

// ownTables: the names of the node's own inet tables.
State Detect(const std::vector<std::string>& ownTables);

// The parts, for tests: ufw's configuration file, and the JSON ruleset
// of `nft -j list ruleset`.
std::optional<bool> ufwEnabled(const std::string& conf);
std::optional<bool> nftFilters(const base::json::Value& ruleset, const std::vector<std::string>& ownTables);

}  // namespace vintrel::hostfw
