// What the tray reads of the service's status, one poll's view of it, and
// the change key that decides whether the menu is rebuilt.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "localapi/records.h"

namespace vintrel::tray {

struct Self {
  std::string name;
  std::string ipv4;
};

// Of a peer the tray shows the name, address, path ("direct", "relay" or
// another word while no path is up), latency and exit node, and whether it
// routes other networks.
using Peer = localapi::Peer;

struct UpdateStatus {
  std::string latest;
  bool available = false;
  std::string state;        // "downloading" and "installing" matter
  std::string unsupported;  // not empty: updates aren't offered here
};

// The service's routing preferences: the choices as read (a member of the
// wrong type reads as empty), and the map kept whole so that a choice posts
// them back with every other key untouched.
struct Routing {
  localapi::Routing choices;
  base::json::Value map = base::json::Value::object();

  // The map with one key set to value.
  base::json::Value with(const std::string& key, base::json::Value value) const;
};

struct Snapshot {
  std::string backendState;
  std::string error;
  bool wantRunning = false;
  std::optional<Self> self;
  std::vector<Peer> peers;
  Routing routing;
  std::optional<UpdateStatus> update;
  std::string routingProblem;

  // Missing or mistyped keys keep their zero values.
  static Snapshot fromJSON(const base::json::Value& v);
};

// One poll: the snapshot, or why there is none.
struct View {
  Snapshot snap;
  std::optional<base::Error> err;

  // Two views with the same key show the same menu. Unlike a key of only
  // the headline fields, it covers everything a menu item shows or posts
  // back (strict mode, the update, the routing problem, which peers route,
  // the whole routing map), so a choice that changes only one of those
  // never leaves a stale check mark or a stale map behind. Latency counts in
  // 5 ms steps so that jitter doesn't rebuild the menu every poll.
  std::string key() const;
};

// The words for a service state; empty for a state it doesn't know.
std::string stateLabel(const std::string& backendState);
// Running, Starting, Stopped or NeedsApproval: the node has a login.
bool connectedLike(const std::string& backendState);
// "name  address  (direct, 12 ms)".
std::string peerLabel(const Peer& p);
// s when it has at most max bytes; else its first max-1 bytes, cut back to
// the start of a character, and "…". Labels travel over D-Bus, which
// refuses text that isn't UTF-8.
std::string shorten(const std::string& s, size_t max);
// s in lines of at most max bytes, broken at blanks (a longer word is
// shortened): a menu item doesn't wrap its title itself.
std::vector<std::string> wrap(const std::string& s, size_t max);
// s with its first character upper-cased.
std::string upperFirst(const std::string& s);

}  // namespace vintrel::tray
