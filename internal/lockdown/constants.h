// The fixed numbers, names and periods of lockdown, gathered so they read
// side by side with what they mean.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/context.h"

namespace vintrel::lockdown {

using namespace std::chrono_literals;

// The knock: one UDP datagram to this port, exactly this long.
inline constexpr uint16_t kKnockPort = 62201;
inline constexpr size_t kKnockSize = 74;
inline constexpr uint8_t kKnockFormat = 2;
inline constexpr size_t kKeySize = 32;
// A knock's clock may differ from ours by this much, either way.
inline constexpr auto kKnockSkew = 90s;
// Accepted nonces are pruned past this many, the older than kNonceKeep.
inline constexpr size_t kNoncePruneAbove = 1000;
inline constexpr auto kNonceKeep = 10min;
// Logged refusals: at most kLogPerSecond in all, kLogPerSource per source
// within kLogSourceWindow; the per-source memory is emptied past
// kLogSourcesMax sources.
inline constexpr int kLogPerSecond = 10;
inline constexpr int kLogPerSource = 3;
inline constexpr auto kLogSourceWindow = 60s;
inline constexpr size_t kLogSourcesMax = 4096;

// The nftables table of the lockdown ruleset (inet family). It belongs to
// lockdown alone: loading the ruleset replaces it whole.
inline constexpr char kTable[] = "velmora_lockdown";
// Earlier versions kept the ruleset in the node's own table, "inet
// vintrel", which also holds the node's chains: lockdown takes its own
// chains and sets out of it and leaves the rest.
inline constexpr char kFormerTable[] = "vintrel";
inline constexpr char kDefaultIface[] = "velmora0";
inline constexpr int kDefaultListenPort = 41642;

// Files in the state folder.
inline constexpr char kKeyFile[] = "emergency.key";
inline constexpr char kReportsFile[] = "emergency-reports.json";
inline constexpr char kOpensDir[] = "emergency-opens";
inline constexpr char kRescueFile[] = "rescue.json";
inline constexpr char kPrefsFile[] = "prefs.json";
// Held by whichever process listens for knocks (flock).
inline constexpr char kKnockLockFile[] = "knock.lock";
// The nonces of accepted knocks, written by whichever process listens and
// read by the next one, so that a knock is taken once across a hand-over.
inline constexpr char kNoncesFile[] = "knock-nonces.json";

// The periods of lockdown. They are fixed in the program; only the
// end-to-end test driver shortens them, so that its runs take seconds.
struct Periods {
  // A new knock listener refuses knocks this long.
  base::Duration knockWait = 3min;
  // SSH stays open this long after an accepted knock.
  base::Duration opening = 15min;
  // An unconfirmed lockdown is undone after this long ...
  base::Duration trial = 5min;
  // ... and, should the service be gone, by the system this much later.
  base::Duration rollbackMargin = 30s;
  // The rescue process writes its status this often, retries a failed
  // listen after rescueRetry, and counts as gone rescueFresh after its
  // last status.
  base::Duration rescueTick = 10s;
  base::Duration rescueRetry = 30s;
  base::Duration rescueFresh = 60s;
  // The service's own upkeep of lockdown (bridges, ufw, the rescue
  // process's openings, who listens).
  base::Duration maintenance = 60s;
};
extern Periods periods;

}  // namespace vintrel::lockdown
