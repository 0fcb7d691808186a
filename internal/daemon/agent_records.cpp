#include "daemon/agent_records.h"

#include "client/json_util.h"

namespace vintrel::daemon {

namespace json = base::json;
using json::Value;
namespace ju = client::jsonutil;

namespace {

void putIf(Value& v, const char* key, const std::string& s) {
  if (!s.empty()) v[key] = s;
}

// The text member key of obj: absent or null gives "", another type fails.
base::Status takeText(const Value& obj, const char* key, std::string& out) {
  const Value* m = json::getMember(obj, key);
  if (!m || m->is_null()) return {};
  if (!m->is_string()) return base::failf("{} must be a string", key);
  out = m->get<std::string>();
  return {};
}

}  // namespace

Value LocalJobRequest::toJSON() const {
  Value v = Value::object();
  v["machine"] = machine;
  v["job"] = job.toJSON();
  putIf(v, "reason", reason);
  putIf(v, "agent", agent);
  return v;
}

base::Result<LocalJobRequest> LocalJobRequest::decode(const Value& v) {
  if (!v.is_object()) return base::failf("a job request must be a JSON object");
  LocalJobRequest r;
  VTRY(takeText(v, "machine", r.machine));
  VTRY(takeText(v, "reason", r.reason));
  VTRY(takeText(v, "agent", r.agent));
  if (const Value* j = json::getMember(v, "job"); j && !j->is_null()) {
    if (!j->is_object()) return base::failf("job must be an object");
    for (const char* k : {"id", "kind", "command", "path", "content", "from"}) {
      std::string ignored;
      VTRY(takeText(*j, k, ignored));
    }
    if (const Value* t = json::getMember(*j, "timeoutSeconds"); t && !t->is_null() && !json::getInt(*j, "timeoutSeconds"))
      return base::failf("timeoutSeconds must be a whole number");
    r.job = agentjob::Job::fromJSON(*j);
  }
  // The service names the job and where it comes from, never the caller.
  r.job.id.clear();
  r.job.from.clear();
  return r;
}

Value LocalJobResponse::toJSON() const {
  Value v = Value::object();
  v["machine"] = machine;
  putIf(v, "denied", denied);
  v["result"] = result.toJSON();
  return v;
}

LocalJobResponse LocalJobResponse::fromJSON(const Value& v) {
  LocalJobResponse r;
  r.machine = json::stringOr(v, "machine");
  r.denied = json::stringOr(v, "denied");
  if (const Value* res = json::getObject(v, "result")) r.result = agentjob::Result::fromJSON(*res);
  return r;
}

}  // namespace vintrel::daemon
