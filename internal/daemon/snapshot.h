// The status view that the local API returns to the command line, the
// desktop app and the tray.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/engine_records.h"
#include "client/routing.h"
#include "client/status.h"
#include "daemon/agent_records.h"
#include "localapi/records.h"
#include "update/update.h"

namespace vintrel::daemon {

// Backend states; the texts are part of the local API.
inline constexpr char kNeedsLogin[] = "NeedsLogin";
inline constexpr char kLoggingIn[] = "LoggingIn";
inline constexpr char kNeedsApproval[] = "NeedsApproval";
inline constexpr char kStarting[] = "Starting";
inline constexpr char kRunning[] = "Running";
inline constexpr char kStopped[] = "Stopped";

struct SelfView {
  std::string name;
  std::string fqdn;
  std::string ipv4;
  std::string remoteId;  // left out when empty
  std::string user;      // left out when empty
  // The routes it offers that the map has approved (the exit node as
  // "0.0.0.0/0"); left out when empty.
  std::vector<std::string> routes;

  base::json::Value toJSON() const;
  static SelfView fromJSON(const base::json::Value& v);
  bool operator==(const SelfView&) const = default;
};

// A machine of the status, as the local API carries it.
using PeerView = localapi::Peer;

// Keys in this order; see toJSON for which are left out.
struct Snapshot {
  std::string backendState;
  std::string authUrl;
  std::string error;
  std::string serverUrl;
  bool wantRunning = false;
  std::optional<SelfView> self;
  std::vector<PeerView> peers;  // never null
  std::optional<client::RelayStatus> relay;
  std::string version;
  std::string stateDir;
  std::string portMapping;
  std::string lanGames;
  client::Prefs routing;
  std::vector<std::string> features;
  std::optional<update::UpdateStatus> update;
  bool agentsOff = false;
  bool terminalOn = false;
  std::vector<AgentRequest> agentRequests;  // left out when empty; never with challenges
  std::optional<base::SysTime> offlineMapFrom;
  std::optional<client::Repair> repaired;
  std::string routingProblem;
  client::DNSStatus dns;  // its keys at the top level, as in the status
  std::optional<client::LockInfo> lock;

  base::json::Value toJSON() const;
  static Snapshot fromJSON(const base::json::Value& v);
  bool operator==(const Snapshot&) const = default;
};

// Builds the peer list of a running node: each peer of the status joined
// to its connection record by node key (a later record for a key wins).
std::vector<PeerView> peerViews(const client::Status& st);

// Reads routing preferences from JSON: members of the wrong type are an
// error (null counts as empty).
base::Result<client::Prefs> decodeRoutingPrefs(const base::json::Value& v);

}  // namespace vintrel::daemon
