#include "devserver/agents.h"

#include "base/clock.h"
#include "base/text.h"

namespace vintrel::devserver {

namespace json = base::json;

namespace {

Reply refuse(int status, std::string msg) { return Reply{status, Json{{"error", std::move(msg)}}}; }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Json jobOf(const Json& spec) {
  Json j = Json::object();
  j["kind"] = json::stringOr(spec, "kind");
  for (const char* k : {"command", "path", "content"})
    if (auto s = json::getString(spec, k); s && !s->empty()) j[k] = *s;
  if (auto t = json::getInt(spec, "timeoutSeconds"); t && *t != 0) j["timeoutSeconds"] = *t;
  return j;
}

}  // namespace

Json AgentJobs::view(const std::string& id, const Request& r, bool withChallenge) const {
  Json v = Json::object();
  v["id"] = id;
  for (const auto& [k, e] : r.job.items()) v[k] = e;
  v["machineId"] = r.targetId;
  v["machine"] = r.targetName;
  v["via"] = r.askerName;
  if (!r.reason.empty()) v["reason"] = r.reason;
  if (!r.agent.empty()) v["agent"] = r.agent;
  v["requester"] = r.user;
  v["state"] = r.state;
  if (!r.decidedBy.empty()) v["decidedBy"] = r.decidedBy;
  if (!r.decidedOn.empty()) v["decidedOn"] = r.decidedOn;
  v["createdAt"] = r.createdAt;
  if (r.local) v["local"] = true;
  if (withChallenge && r.state == "pending") v["challenge"] = r.challenge;
  return v;
}

// A request that is no longer pending is no longer asked of anyone.
void AgentJobs::settle(const std::string& id, Request& r) {
  if (r.state == "pending") return;
  for (const auto& m : r.askedOf) coord_.removeMachineFeature(m, "agent-ask:" + id);
  r.askedOf.clear();
}

Reply AgentJobs::createJob(const Json& spec) {
  Reply m = coord_.machine(json::stringOr(spec, "machine"));
  if (m.status != 200) return m;
  std::string id = "aj-" + randomHex(8);
  Request r;
  r.job = jobOf(spec);
  r.targetId = m.body["id"];
  r.targetName = m.body["name"];
  r.user = json::stringOr(m.body, "user");
  r.state = "approved";
  r.decidedBy = "dashboard";
  r.createdAt = base::formatRFC3339(base::systemClock().now(), true);
  {
    std::lock_guard l(mu_);
    requests_[id] = r;
  }
  coord_.addMachineFeature(r.targetId, "agent-job:" + id);
  return Reply{200, Json{{"id", id}}};
}

Reply AgentJobs::list() const {
  std::lock_guard l(mu_);
  Json out = Json::array();
  for (const auto& [id, r] : requests_) {
    Json v = view(id, r, false);
    v["fetches"] = r.fetches;
    v["result"] = r.result ? *r.result : Json();
    v["cancelled"] = r.cancelled;
    if (r.uid) v["uid"] = *r.uid;
    out.push_back(std::move(v));
  }
  return Reply{200, out};
}

Reply AgentJobs::show(const std::string& id) const {
  Reply all = list();
  for (const auto& v : all.body)
    if (v["id"] == id) return Reply{200, v};
  return refuse(404, "no agent request " + id);
}

Reply AgentJobs::decide(const std::string& id, const Json& body) {
  std::lock_guard l(mu_);
  auto it = requests_.find(id);
  if (it == requests_.end()) return refuse(404, "no agent request " + id);
  Request& r = it->second;
  if (r.state != "pending") return refuse(409, "this request was already answered");
  if (auto s = json::getString(body, "state")) {
    r.state = *s;  // e.g. "expired"
  } else {
    if (json::boolOr(body, "allow") && approvers_.deviceOnly())
      return refuse(409, "only approver computers can allow agent requests in this workspace");
    r.state = json::boolOr(body, "allow") ? "approved" : "denied";
    r.decidedBy = json::stringOr(body, "by", "the dashboard");
    r.decidedOn = json::stringOr(body, "on");
  }
  settle(id, r);
  return Reply{200, Json::object()};
}

Reply AgentJobs::request(const Json& machine, const Json& body) {
  std::string targetId = json::stringOr(body, "machineId");
  Reply t = coord_.machine(targetId);
  if (t.status != 200 || targetId.empty()) return refuse(404, "no such machine");
  std::string user = json::stringOr(machine, "user");
  if (user.empty() || lower(json::stringOr(t.body, "user")) != lower(user))
    return refuse(403, "agents work only on your own machines here");
  std::string kind = json::stringOr(body, "kind");
  if (kind != "info" && kind != "run" && kind != "read" && kind != "write") return refuse(400, "unknown kind");
  std::string id = "ar-" + randomHex(8);
  Request r;
  r.job = jobOf(body);
  r.targetId = targetId;
  r.targetName = t.body["name"];
  r.askerId = machine["id"];
  r.askerName = machine["name"];
  r.askerAddr = json::stringOr(machine, "ipv4");
  r.user = user;
  r.reason = json::stringOr(body, "reason");
  r.agent = json::stringOr(body, "agent");
  r.uid = json::getInt(body, "uid");
  r.local = true;
  r.challenge = randomHex(16);
  r.createdAt = base::formatRFC3339(base::systemClock().now(), true);
  // Looking goes through at once; everything else waits for a person.
  r.state = kind == "info" ? "approved" : "pending";
  if (r.state == "pending")
    for (const auto& m : coord_.machines())
      if (m["id"] != r.askerId && lower(json::stringOr(m, "user")) == lower(user)) {
        r.askedOf.push_back(m["id"]);
        coord_.addMachineFeature(m["id"], "agent-ask:" + id);
      }
  std::lock_guard l(mu_);
  requests_[id] = r;
  return Reply{200, view(id, r, false)};
}

Reply AgentJobs::get(const Json& machine, const std::string& id) {
  std::lock_guard l(mu_);
  auto it = requests_.find(id);
  if (it == requests_.end() || lower(it->second.user) != lower(json::stringOr(machine, "user")))
    return refuse(404, "no such request");
  // The machine whose agent asked never gets what allows it.
  return Reply{200, view(id, it->second, machine["id"] != it->second.askerId)};
}

Reply AgentJobs::decision(const Json& machine, const std::string& id, const Json& body) {
  std::lock_guard l(mu_);
  auto it = requests_.find(id);
  if (it == requests_.end() || lower(it->second.user) != lower(json::stringOr(machine, "user")))
    return refuse(404, "no such request");
  Request& r = it->second;
  if (machine["id"] == r.askerId) return refuse(403, "the asking machine can't decide");
  if (r.state != "pending") return refuse(409, "this request was already answered");
  bool allow = json::boolOr(body, "allow");
  if (allow) {
    std::string why = approvers_.checkDecision(machine, id + "|allow|" + r.challenge, json::getMember(body, "signature"));
    if (!why.empty()) return refuse(403, why);
  }
  r.state = allow ? "approved" : "denied";
  r.decidedBy = json::stringOr(machine, "user");
  r.decidedOn = json::stringOr(machine, "name");
  settle(id, r);
  return Reply{200, Json::object()};
}

Reply AgentJobs::cancel(const Json& machine, const std::string& id, const Json& body) {
  std::lock_guard l(mu_);
  auto it = requests_.find(id);
  if (it == requests_.end() || machine["id"] != it->second.askerId) return refuse(404, "no such request");
  Request& r = it->second;
  r.cancelled = json::stringOr(body, "error");
  if (r.state == "pending" || r.state == "approved") r.state = "withdrawn";
  settle(id, r);
  return Reply{200, Json::object()};
}

Reply AgentJobs::fetch(const Json& machine, const std::string& id, const std::string& from) {
  std::lock_guard l(mu_);
  auto it = requests_.find(id);
  if (it == requests_.end() || machine["id"] != it->second.targetId) return refuse(404, "no such job");
  Request& r = it->second;
  if (r.state != "approved") return refuse(403, "this job isn't allowed");
  if (r.result) return refuse(409, "this job has run");
  // A dashboard job is fetched without an address; one asked on a machine
  // is handed out only to the address of the machine that asked.
  if (r.local != !from.empty()) return refuse(403, "this job isn't handed out that way");
  r.fetches++;
  Json j = r.job;
  j["id"] = id;
  if (r.local) j["from"] = r.askerAddr;
  return Reply{200, j};
}

Reply AgentJobs::report(const Json& machine, const std::string& id, const Json& body) {
  std::lock_guard l(mu_);
  auto it = requests_.find(id);
  if (it == requests_.end() || machine["id"] != it->second.targetId) return refuse(404, "no such job");
  it->second.result = body;
  return Reply{200, Json::object()};
}

}  // namespace vintrel::devserver
