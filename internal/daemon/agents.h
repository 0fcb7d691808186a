// AI agent jobs in the service: the jobs the coordination server hands this
// machine, the jobs agents on this computer ask for (with a person's
// approval, here or on another of the owner's machines), the requests
// waiting for a decision, the peer listener on port 41119 and the audit log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "agentjob/job.h"
#include "approver/approver.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "client/map_records.h"
#include "client/service_calls.h"
#include "daemon/agent_records.h"

namespace vintrel::http {
class Server;
}

namespace vintrel::daemon {

using namespace std::chrono_literals;

inline constexpr std::string_view kAgentJobFeature = "agent-job:";
inline constexpr std::string_view kAgentLevelFeature = "agent-level:";
inline constexpr std::string_view kAgentAskFeature = "agent-ask:";

// Ids of announced jobs are forgotten this long after they were first taken.
inline constexpr auto kSeenJobsFor = 7200s;
// Fetching a job, reporting a result, fetching an ask, deciding.
inline constexpr auto kAgentCallTimeout = 30s;
inline constexpr auto kRequestTimeout = 30s;
inline constexpr auto kPollEvery = 2s;
inline constexpr auto kPollTimeout = 15s;
inline constexpr auto kDecisionWait = 300s;
inline constexpr auto kWithdrawTimeout = 15s;
// Running an allowed job: its own time limit plus this.
inline constexpr auto kRunSlack = 30s;
inline constexpr uint16_t kAgentPort = 41119;
inline constexpr size_t kPeerBodyLimit = 4096;
inline constexpr auto kPeerHeaderTimeout = 10s;
// Request content shown in the list of waiting requests.
inline constexpr size_t kListedContent = 16384;
inline constexpr char kPeerVersion[] = "0.8.7";
inline constexpr char kAuditLog[] = "agent-log.jsonl";
inline constexpr int64_t kAuditRotateAbove = 5242880;

inline const base::Sentinel ErrNobodyAnswered{"nobody answered"};

// The agent level the workspace grants: "look", "ask" or "" for none.
std::string agentLevel(const std::vector<std::string>& features);

// The coordination-server side of local requests.
class agentCoordinator {
 public:
  virtual ~agentCoordinator() = default;
  virtual base::Status Cancel(const base::Context& ctx, const std::string& id, const std::string& reason) = 0;
  virtual base::Status Decide(const base::Context& ctx, const std::string& id, bool allow,
                              const std::optional<approver::Signature>& sig) = 0;
  virtual base::Result<agentjob::Job> Fetch(const base::Context& ctx, const std::string& id,
                                            const std::string& from) = 0;
  virtual base::Result<client::LocalRequest> Get(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Status Report(const base::Context& ctx, const std::string& id, const agentjob::Result& r) = 0;
  virtual base::Result<client::LocalRequest> Request(const base::Context& ctx, const client::NewLocalRequest& r) = 0;
};

// The coordination client's calls for the service's state folder.
class nodeCoordinator : public agentCoordinator {
 public:
  explicit nodeCoordinator(std::string stateDir) : stateDir(std::move(stateDir)) {}
  base::Status Cancel(const base::Context& ctx, const std::string& id, const std::string& reason) override;
  base::Status Decide(const base::Context& ctx, const std::string& id, bool allow,
                      const std::optional<approver::Signature>& sig) override;
  base::Result<agentjob::Job> Fetch(const base::Context& ctx, const std::string& id, const std::string& from) override;
  base::Result<client::LocalRequest> Get(const base::Context& ctx, const std::string& id) override;
  base::Status Report(const base::Context& ctx, const std::string& id, const agentjob::Result& r) override;
  base::Result<client::LocalRequest> Request(const base::Context& ctx, const client::NewLocalRequest& r) override;

  std::string stateDir;
};

using jobRunFunc = std::function<agentjob::Result(const base::Context&, const agentjob::Job&)>;

// The jobs announced through "agent-job:" features.
struct jobRunner {
  std::mutex mu;
  std::map<std::string, base::SteadyTime> seen;  // id -> first taken
  // Unset: agentjob::runJob. Tests stand another runner in here.
  jobRunFunc run;
};

// Local requests, asks, and the peer listener.
struct agentLocal {
  std::mutex mu;
  // Unset: a nodeCoordinator for the state folder. Tests stand in here.
  std::shared_ptr<agentCoordinator> coord;
  std::map<std::string, AgentRequest> mine;
  std::map<std::string, AgentRequest> asks;
  // The peer listener and the address it listens on ("" for none).
  std::shared_ptr<http::Server> ln;
  std::string addr;
  // The peers' mesh addresses of the last status: who may connect.
  std::set<std::string> peers;
  // Ends the jobs of a listener that is being closed.
  base::CancelFn jobsCancel;
  base::Context jobsCtx = base::Context::background();
  // The ports of the listener and of the peers' listeners, and the
  // interface the listener is bound to ("" for none: tests); unset: 41119
  // and the tunnel's interface from the state.
  std::optional<uint16_t> port;
  std::optional<uint16_t> peerPort;
  std::optional<std::string> device;
  uint16_t boundPort = 0;
  // The audit log's rotate-and-append.
  std::mutex logMu;
};

// Finds the machine a local request names among this machine and its own
// user's peers: whether it is this machine, and its record.
struct ownMachine {
  bool self = false;
  client::Peer peer;
};
base::Result<ownMachine> findOwn(const std::string& machine, const client::Status& status);

// Hands the job of request id to the peer at addr (its listener on port).
base::Result<agentjob::Result> sendPeerJob(const base::Context& ctx, const std::string& addr, const std::string& id,
                                           uint16_t port = kAgentPort);

}  // namespace vintrel::daemon
