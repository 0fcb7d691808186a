// AI agents: the switch that lets them ask this computer, and a
// notification for each new request this user can decide.
#include "desktop/agents.h"

#include "localapi/routes.h"

namespace vintrel::desktop {

namespace json = base::json;
using json::Value;

AgentsFeature::AgentsFeature(App& app) : app_(app) {
  app.bind(bindMethod("AgentsAllowed", this, &AgentsFeature::AgentsAllowed));
  app.bind(bindMethod("SetAgentsAllowed", this, &AgentsFeature::SetAgentsAllowed));
}

std::string agentVerb(std::string_view kind) {
  if (kind == "info") return "look at";
  if (kind == "run") return "run a command on";
  if (kind == "read") return "read a file on";
  if (kind == "write") return "change a file on";
  return "";
}

std::pair<std::string, std::string> agentNotice(const AgentRequest& r) {
  std::string body = r.agent;
  if (!r.dashboard) body += " on " + r.from;
  body += " wants to " + agentVerb(r.kind) + " " + r.machine + ".";
  return {r.agent + " is waiting for you", body};
}

void AgentsFeature::sync(const std::optional<Snapshot>& snap) {
  if (!snap || snap->agentRequests.empty()) return;
  std::optional<AgentRequest> newest;
  {
    std::lock_guard l(seenMu_);
    std::set<std::string> current;
    for (const auto& r : snap->agentRequests) {
      if (!r.canDecide) continue;
      current.insert(r.id);
      if (seen_.insert(r.id).second) newest = r;
    }
    std::erase_if(seen_, [&](const std::string& id) { return !current.contains(id); });
  }
  if (!newest) return;
  app_.show();
  auto [title, body] = agentNotice(*newest);
  app_.runTask([this, title, body] { app_.notify(title, body); });
}

base::Result<bool> AgentsFeature::AgentsAllowed() {
  Value v;
  VTRY(app_.lc().doRequest(localapi::kAgentsGet, std::nullopt, &v));
  return !json::boolOr(v, "off");
}

base::Result<bool> AgentsFeature::SetAgentsAllowed(bool on) {
  Value body = Value::object();
  body["off"] = !on;
  Value v;
  VTRY(app_.lc().doRequest(localapi::kAgentsSet, body, &v));
  return !json::boolOr(v, "off");
}

}  // namespace vintrel::desktop
