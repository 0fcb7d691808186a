// The tunnel as the control loop drives it: one map at a time goes in, and
// the local facts for the next map request come out. apply and close are
// called from the loop's task only; the report operations also from the
// watcher and the stale-connection guard at the same time as apply, so they
// must be safe for that. The programs hand the factory that builds the
// real tunnels (the engine's) in through Options; the control loop only
// calls it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "client/engine_records.h"
#include "client/map_records.h"
#include "client/state.h"
#include "disco/disco.h"

namespace vintrel::client {

// The routing preferences ("routing.json").
struct Prefs;

class tunnel {
 public:
  virtual ~tunnel() = default;

  // The app connector's report; nullopt leaves the request key out.
  virtual std::optional<AppAddrs> appAddrs() = 0;
  virtual base::Status apply(const State& st, const mapResponse& map) = 0;
  // True when fresh app addresses should go out at once.
  virtual bool appsChanged() = 0;
  // A signal that cuts the running poll short; nullptr never fires.
  virtual std::shared_ptr<base::Signal> changed() = 0;
  // The last call of a loop; takeDown when the node was removed or its key
  // expired.
  virtual void close(bool takeDown) = 0;
  virtual std::vector<PeerConn> conns() = 0;
  // One line for the log ("tunnel: %s").
  virtual std::string describe(const std::string& iface) = 0;
  // This node's candidate endpoints, "address:port".
  virtual std::vector<std::string> endpoints(const State& st) = 0;
  virtual std::string lanGames() = 0;
  // nullopt: no report this time.
  virtual std::optional<std::vector<Listening>> listening() = 0;
  virtual std::string portMapping() = 0;
  virtual std::optional<RelayStatus> relayStatus() = 0;
  virtual std::string routingProblem() = 0;
  // The node's resolver and how the machine uses it.
  virtual DNSStatus dnsStatus() { return {}; }
  // Called once per poll cycle, before the other facts are gathered.
  virtual void setPrefs(const Prefs& p) = 0;
  // Why this tunnel no longer works and must be built anew (its interface
  // was deleted or set down under it); empty while it works. A change
  // fires the changed() signal. Asked by the watcher.
  virtual std::string lost() = 0;
  // Hands over and forgets the flows gathered since the last call.
  virtual std::optional<FlowReport> takeFlows() = 0;
};

// What Run asks the tunnel factory for.
struct tunnelSpec {
  std::string stateDir;
  // The system WireGuard tunnel (configOnly, or the engine "system");
  // otherwise the user-space engine.
  bool system = false;
  // Write configuration files only; bring no tunnel up.
  bool configOnly = false;
  // The state's interface name, "velmora0" when it holds none.
  std::string iface;
  State st;
  disco::Key discoKey;
  base::Logger logf;
};

// Builds the tunnel for each pass of Run.
using tunnelFactory = std::function<base::Result<std::shared_ptr<tunnel>>(const tunnelSpec&)>;

// Takes a system tunnel down, or deletes the configuration-only file.
using tunnelRemover = std::function<base::Status(const std::string& stateDir, const std::string& iface, bool configOnly)>;

}  // namespace vintrel::client
