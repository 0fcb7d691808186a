// The development coordination server's HTTP side: the node's calls under
// "/machine/", the sign-in page, and the control API for tests under
// "/control/" (which needs the control token as a bearer token). Requests
// outside the control API are logged for tests to read back, and can be
// made to fail on purpose (fault modes).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "devserver/agents.h"
#include "devserver/approvers.h"
#include "devserver/certs.h"
#include "devserver/clips.h"
#include "devserver/coord.h"
#include "devserver/power.h"
#include "devserver/releases.h"
#include "devserver/terminal_relay.h"
#include "http/server.h"

namespace vintrel::devserver {

struct ServiceOptions {
  std::string controlToken;
  base::Logger log;
  size_t maxLoggedRequests = 5000;
  // Signs node certificates; none: certificate requests are refused.
  std::optional<http::CertKey> ca;
  // Signs the manifests under "/download" (base64 of an Ed25519 seed).
  std::string releaseSeed;
  // Keeps the published release; "" keeps it in memory only.
  std::string releasesDir;
  // The relying party's host that approver signatures are checked for.
  std::string approvalsHost = kDefaultApprovalsHost;
};

// Ways to misbehave on purpose, for a path ("/machine/map"), a prefix
// ("/machine/*") or every path ("*").
enum class FaultMode { silent, slow, error, html, drop };

struct Fault {
  uint64_t id = 0;
  std::string path;
  FaultMode mode = FaultMode::error;
  int status = 0;  // error: 500, html: 502 unless given
  base::Duration delay{0};
  int64_t remaining = -1;  // requests left; -1 for no limit
};

class Service {
 public:
  // stop ends held requests (silent faults among them) when the program stops.
  Service(Coordinator& coord, ServiceOptions opts, base::Context stop);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  http::Handler handler() {
    return [this](http::ServerRequest& q, http::ServerResponse& r) { serve(q, r); };
  }
  void serve(http::ServerRequest& req, http::ServerResponse& res);

  Releases& releases() { return releases_; }

  uint64_t addFault(Fault f);
  void clearFaults();

 private:
  void routes();
  void controlRoutes();
  // Node certificates and power tasks, on the node's and the control side.
  void featureRoutes();
  // The first matching fault, counted down.
  std::optional<Fault> takeFault(const std::string& path);
  uint64_t logRequest(const http::ServerRequest& req);
  void logOutcome(uint64_t seq, int status, std::string fault);

  Coordinator& coord_;
  ServiceOptions opts_;
  base::Context stop_;
  http::Router machine_;
  http::Router control_;
  CertJobs certs_;
  PowerTasks power_;
  Approvers approvers_;
  AgentJobs agents_{coord_, approvers_};
  Clips clips_;
  TerminalRelay terminals_;
  Releases releases_;

  std::mutex mu_;
  std::vector<Fault> faults_;
  uint64_t nextFault_ = 1;
  std::deque<Json> log_;
  uint64_t nextSeq_ = 1;
  // Terminal sessions announced through the control API: id -> machine id.
  std::map<std::string, std::string> terminalMachines_;
};

// "Bearer abcdefgh…": the scheme and the first characters of a credential.
std::string maskCredential(const std::string& value);

}  // namespace vintrel::devserver
