// AI agent jobs in the service: the jobs the coordination server hands this
// machine, the jobs agents on this computer ask for (with a person's
// approval, here or on another of the owner's machines), the requests
// waiting for a decision, the peer listener on port 41119 and the audit log.
#pragma once

#include <atomic>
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
#include "daemon/service_host.h"

namespace vintrel::http {
class Server;
}  // namespace vintrel::http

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

// The jobs announced through "agent-job:" features, the agents switch and
// the check whether this machine accepts a job. Its lock is never held
// with the service lock (service_host.h has the order of the locks).
class jobRunner {
 public:
  using coordFunc = std::function<std::shared_ptr<agentCoordinator>()>;

  // Takes the jobs of every status from now on, and shows the switch in
  // the status view; coord is the coordination server's side.
  jobRunner(serviceHost& h, coordFunc coord);

  // The "agent-job:" ids of a status, each taken once and run on a task of
  // its own.
  void take(const std::vector<std::string>& features);
  // Empty when this machine accepts a job of the kind, else the refusal.
  std::string mayRunHere(const std::string& kind, const client::Status& status) const;
  // Runs the job within ctx's deadline.
  agentjob::Result runHere(const base::Context& ctx, const agentjob::Job& job);
  // Turning agents off always holds at once; turning them on only once saved.
  base::Status setOff(bool off);
  bool off() const { return off_; }
  // The switch as read from "prefs.json" at start.
  void loaded(bool off) { off_ = off; }

  // Unset: agentjob::runJob. Tests stand another runner in here.
  jobRunFunc run;

 private:
  void doJob(const base::Context& ctx, const std::string& id);

  serviceHost& h_;
  coordFunc coord_;
  std::mutex mu_;
  std::map<std::string, base::SteadyTime> seen_;  // id -> first taken
  std::atomic<bool> off_{false};
};

// Jobs asked on this computer, the requests waiting for a decision, the
// peer listener and the agents' local API routes. Its lock may be taken
// under the service lock, never the reverse (service_host.h has the order
// of the locks); no coordination-server call, peer call or job runs under
// it.
class agentLocal {
 public:
  // Follows the asks and the listener of every status from now on, shows
  // the waiting requests in the status view and serves the routes.
  agentLocal(serviceHost& h, jobRunner& jobs);

  base::Result<LocalJobResponse> localJob(const base::Context& ctx, const LocalJobRequest& req);
  // The waiting requests, oldest first.
  std::vector<AgentRequest> requests(bool withChallenges);
  base::Status decide(const std::string& id, bool allow, const std::optional<approver::Signature>& sig);
  // The "agent-ask:" ids of a status: new ones fetched, gone ones dropped.
  void syncAsks(const std::vector<std::string>& features);
  // Listens on the mesh address while the workspace grants agents a level.
  void syncListener(const client::Status& st);
  void closeListener();
  std::shared_ptr<agentCoordinator> coordinator();
  // The port the listener took, 0 while none listens.
  uint16_t boundPort();

  // Set before the service starts. Unset coord: a nodeCoordinator for the
  // state folder. Unset ports and device: 41119 and the tunnel's interface
  // from the state ("" for none: tests).
  std::shared_ptr<agentCoordinator> coord;
  std::optional<uint16_t> port;
  std::optional<uint16_t> peerPort;
  std::optional<std::string> device;

 private:
  struct localRun {
    agentjob::Result result;
    int status = 200;
  };
  // The agents switch, jobs, waiting requests and decisions (agent_routes.cpp).
  void routes(apiRouter& r);
  localRun runLocal(const base::Context& ctx, const std::string& caller, const agentjob::Job& job);
  void reportLocal(const std::string& id, agentjob::Result r);
  base::Result<client::LocalRequest> waitAnswer(const base::Context& ctx, agentCoordinator& coord,
                                                const std::string& id);
  void addMine(const client::LocalRequest& r, const LocalJobRequest& req);
  void dropMine(const std::string& id);
  void fetchAsk(const base::Context& ctx, const std::string& id);
  void withdraw(agentCoordinator& coord, const std::string& id, const std::string& reason);
  void logLocal(const std::string& machine, const std::string& decision, const LocalJobRequest& req,
                const agentjob::Result& r);
  void peerJob(const http::ServerRequest& req, http::ServerResponse& res, const base::Context& jobsCtx);
  // Stops a listener that was taken away, letting its jobs finish.
  void retireListener(std::shared_ptr<http::Server> ln, base::CancelFn jobsCancel);

  serviceHost& h_;
  jobRunner& jobs_;
  std::mutex mu_;
  std::map<std::string, AgentRequest> mine_;
  std::map<std::string, AgentRequest> asks_;
  // The peer listener and the address it listens on ("" for none).
  std::shared_ptr<http::Server> ln_;
  std::string addr_;
  // The peers' mesh addresses of the last status: who may connect.
  std::set<std::string> peers_;
  // Ends the jobs of a listener that is being closed.
  base::CancelFn jobsCancel_;
  base::Context jobsCtx_ = base::Context::background();
  uint16_t boundPort_ = 0;
  // The audit log's rotate-and-append.
  std::mutex logMu_;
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
