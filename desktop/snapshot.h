// The app's reading of the service's status: only the keys below are kept,
// and the page's "state" event carries exactly this re-encoded form.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace vintrel::desktop {

struct Self {
  std::string name;
  std::string fqdn;
  std::string ipv4;
  std::string remoteId;
  std::string user;

  static Self fromJSON(const base::json::Value& v);
  base::json::Value toJSON() const;
};

struct Peer {
  std::string name;
  std::string fqdn;
  std::string ipv4;
  std::string os;
  bool online = false;
  base::SysTime lastSeen{};
  std::string path;
  double latencyMs = 0;
  bool exitNode = false;
  std::string user;
  std::string nodeKey;  // empty from a service that doesn't tell it

  static Peer fromJSON(const base::json::Value& v);
  base::json::Value toJSON() const;
};

struct UpdateStatus {
  std::string current;
  std::string latest;
  bool available = false;
  std::string state;
  std::string error;
  bool autoUpdate = false;  // "auto"
  std::string unsupported;

  static UpdateStatus fromJSON(const base::json::Value& v);
  base::json::Value toJSON() const;
};

struct AgentRequest {
  std::string id;
  std::string agent;
  std::string machine;
  std::string from;
  std::string kind;
  std::string command;
  std::string path;
  std::string content;
  std::string reason;
  std::string at;  // the service's text, not parsed
  bool canDecide = false;
  std::string requester;
  bool dashboard = false;
  std::string challenge;

  static AgentRequest fromJSON(const base::json::Value& v);
  base::json::Value toJSON() const;
};

struct Snapshot {
  std::string backendState;
  std::string authUrl;
  std::string error;
  std::string serverUrl;
  bool wantRunning = false;
  std::optional<Self> self;
  std::vector<Peer> peers;
  std::string version;
  std::vector<std::string> features;
  std::optional<UpdateStatus> update;
  std::vector<AgentRequest> agentRequests;
  std::string routingProblem;

  bool hasFeature(std::string_view name) const;

  // Keys other than the ones above are dropped.
  static Snapshot fromJSON(const base::json::Value& v);
  base::json::Value toJSON() const;
};

// What the page is told: the result of the bound method State and the
// payload of the "state" event.
struct State {
  bool service = false;
  std::optional<Snapshot> snap;
  std::string error;
  std::string setup;

  base::json::Value toJSON() const;
};

}  // namespace vintrel::desktop
