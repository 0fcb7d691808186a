#include "agentjob/runner.h"
#include "daemon/local_client.h"

namespace vintrel::daemon {

namespace json = base::json;
using json::Value;

namespace {

// The approval wait and the job's fetch and run fit in this, beyond the
// job's own time limit.
constexpr auto kJobCallSlack = std::chrono::seconds(420);

}  // namespace

base::Result<bool> LocalClient::AgentsOff() const {
  Value v;
  VTRY(send(kCallTimeout, "", "GET", "/localapi/v0/agents", std::nullopt, &v));
  return json::boolOr(v, "off");
}

base::Status LocalClient::SetAgentsOff(bool off) const {
  Value body{{"off", off}};
  if (off) return send(kCallTimeout, "", "POST", "/localapi/v0/agents", body, nullptr);
  return doAsRootIfCan("POST", "/localapi/v0/agents", body, nullptr);
}

base::Result<std::vector<AgentRequest>> LocalClient::AgentRequests() const {
  Value v;
  VTRY(send(kCallTimeout, "", "GET", "/localapi/v0/agent/requests", std::nullopt, &v));
  std::vector<AgentRequest> out;
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_object()) out.push_back(AgentRequest::fromJSON(e));
  return out;
}

base::Result<LocalJobResponse> LocalClient::LocalJob(const LocalJobRequest& req) const {
  auto limit = std::chrono::duration_cast<std::chrono::seconds>(agentjob::timeLimit(req.job)) + kJobCallSlack;
  Value v;
  VTRY(send(limit, "", "POST", "/localapi/v0/agent/job", req.toJSON(), &v));
  return LocalJobResponse::fromJSON(v);
}

}  // namespace vintrel::daemon
