#include "agentjob/runner.h"
#include "localclient/local_client.h"

namespace vintrel::localclient {

namespace json = base::json;
using json::Value;

namespace {

// The approval wait and the job's fetch and run fit in this, beyond the
// job's own time limit.
constexpr auto kJobCallSlack = std::chrono::seconds(420);

}  // namespace

base::Result<bool> LocalClient::AgentsOff() const {
  Value v;
  VTRY(call(localapi::kAgentsGet, std::nullopt, &v));
  return json::boolOr(v, "off");
}

base::Status LocalClient::SetAgentsOff(bool off) const {
  Value body{{"off", off}};
  if (off) return call(localapi::kAgentsSet, body, nullptr);
  return doAsRootIfCan(localapi::kAgentsSet, body, nullptr);
}

base::Result<std::vector<daemon::AgentRequest>> LocalClient::AgentRequests() const {
  Value v;
  VTRY(call(localapi::kAgentRequests, std::nullopt, &v));
  std::vector<daemon::AgentRequest> out;
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_object()) out.push_back(daemon::AgentRequest::fromJSON(e));
  return out;
}

base::Result<daemon::LocalJobResponse> LocalClient::LocalJob(const daemon::LocalJobRequest& req) const {
  auto limit = std::chrono::duration_cast<std::chrono::seconds>(agentjob::timeLimit(req.job)) + kJobCallSlack;
  Value v;
  VTRY(send(limit, "", localapi::kAgentJob.method, localapi::kAgentJob.path, req.toJSON(), &v));
  return daemon::LocalJobResponse::fromJSON(v);
}

}  // namespace vintrel::localclient
