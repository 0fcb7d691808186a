// The node's status ("status.json"): what the control loop last knew of the
// map, the paths to the peers and the tunnel's own reports.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/engine_records.h"
#include "client/map_records.h"
#include "client/state.h"

namespace vintrel::client {

// The stale-connection guard's last repair.
struct Repair {
  base::SysTime at{};
  std::string reason;

  Value toJSON() const;
  static Repair fromJSON(const Value& v);
  bool operator==(const Repair&) const = default;
};

// Device signing as the status shows it, present only while it is on.
struct LockInfo {
  bool on = false;
  bool selfSigned = false;
  std::vector<std::string> lockedOut;  // left out when empty
  std::string refused;                 // left out when empty

  Value toJSON() const;
  static LockInfo fromJSON(const Value& v);
  bool operator==(const LockInfo&) const = default;
};

struct Status {
  base::SysTime updatedAt{};             // always
  Peer self;                             // always
  std::vector<Peer> peers;               // always; null when none
  std::vector<PeerConn> conns;
  std::optional<RelayStatus> relay;
  std::string portMapping;
  std::string lanGames;
  std::vector<std::string> features;
  std::optional<base::SysTime> offlineMapFrom;
  std::optional<Repair> repaired;
  std::string routingProblem;
  std::optional<LockInfo> lock;
  DNSStatus dns;  // its keys at the top level

  Value toJSON() const;
  static Status fromJSON(const Value& v);
  bool operator==(const Status&) const = default;
};

// The DNS keys of a status record (the service's status view shares them).
void putDNS(Value& v, const DNSStatus& d);
DNSStatus getDNS(const Value& v);

// A missing file loads as the empty status with exists false.
base::Result<Loaded<Status>> LoadStatus(const std::string& dir);
base::Status saveStatus(const std::string& dir, const Status& st);

}  // namespace vintrel::client
