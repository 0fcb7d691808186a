#include "client/json_util.h"
#include "client/service_calls.h"

namespace vintrel::client {

namespace json = base::json;
using json::Value;
using jsonutil::getTime;
using jsonutil::time;

namespace {

void putIf(Value& v, const char* key, const std::string& s) {
  if (!s.empty()) v[key] = s;
}

base::SysTime timeOr(const Value& v, std::string_view key) { return getTime(v, key).value_or(base::SysTime{}); }

}  // namespace

Value ApproverKeyInfo::toJSON() const {
  Value v = Value::object();
  v["format"] = format;
  v["fingerprint"] = fingerprint;
  v["confirmed"] = confirmed;
  v["addedAt"] = time(addedAt);
  if (activeAt) v["activeAt"] = time(*activeAt);
  putIf(v, "vouchedBy", vouchedBy);
  return v;
}

ApproverKeyInfo ApproverKeyInfo::fromJSON(const Value& v) {
  return ApproverKeyInfo{json::stringOr(v, "format"), json::stringOr(v, "fingerprint"), json::boolOr(v, "confirmed"),
                         timeOr(v, "addedAt"),        getTime(v, "activeAt"),           json::stringOr(v, "vouchedBy")};
}

Value ApproverStatus::toJSON() const {
  Value v = Value::object();
  v["key"] = key ? key->toJSON() : Value(nullptr);
  v["eligible"] = eligible;
  putIf(v, "why", why);
  v["deviceOnly"] = deviceOnly;
  return v;
}

ApproverStatus ApproverStatus::fromJSON(const Value& v) {
  return ApproverStatus{jsonutil::getRecord<ApproverKeyInfo>(v, "key"), json::boolOr(v, "eligible"),
                        json::stringOr(v, "why"), json::boolOr(v, "deviceOnly")};
}

Value PendingApprover::toJSON() const {
  Value v = Value::object();
  v["id"] = id;
  v["name"] = name;
  putIf(v, "os", os);
  v["format"] = format;
  v["fingerprint"] = fingerprint;
  v["addedAt"] = time(addedAt);
  putIf(v, "addedBy", addedBy);
  return v;
}

PendingApprover PendingApprover::fromJSON(const Value& v) {
  return PendingApprover{json::stringOr(v, "id"),          json::stringOr(v, "name"),
                         json::stringOr(v, "os"),          json::stringOr(v, "format"),
                         json::stringOr(v, "fingerprint"), timeOr(v, "addedAt"),
                         json::stringOr(v, "addedBy")};
}

Value NewLocalRequest::toJSON() const {
  Value v = Value::object();
  job.addTo(v);
  v["machineId"] = machineId;
  putIf(v, "reason", reason);
  putIf(v, "agent", agent);
  if (uid) v["uid"] = *uid;
  return v;
}

NewLocalRequest NewLocalRequest::fromJSON(const Value& v) {
  NewLocalRequest r{agentjob::Job::fromJSON(v), json::stringOr(v, "machineId"), json::stringOr(v, "reason"),
                    json::stringOr(v, "agent")};
  if (auto u = json::getUint(v, "uid"); u && *u <= UINT32_MAX) r.uid = static_cast<uint32_t>(*u);
  return r;
}

Value LocalRequest::toJSON() const {
  Value v = Value::object();
  job.addTo(v);
  v["machineId"] = machineId;
  v["machine"] = machine;
  v["via"] = via;
  putIf(v, "reason", reason);
  putIf(v, "agent", agent);
  v["requester"] = requester;
  v["state"] = state;
  putIf(v, "decidedBy", decidedBy);
  putIf(v, "decidedOn", decidedOn);
  v["createdAt"] = time(createdAt);
  if (local) v["local"] = true;
  putIf(v, "challenge", challenge);
  return v;
}

LocalRequest LocalRequest::fromJSON(const Value& v) {
  LocalRequest r;
  r.job = agentjob::Job::fromJSON(v);
  r.machineId = json::stringOr(v, "machineId");
  r.machine = json::stringOr(v, "machine");
  r.via = json::stringOr(v, "via");
  r.reason = json::stringOr(v, "reason");
  r.agent = json::stringOr(v, "agent");
  r.requester = json::stringOr(v, "requester");
  r.state = json::stringOr(v, "state");
  r.decidedBy = json::stringOr(v, "decidedBy");
  r.decidedOn = json::stringOr(v, "decidedOn");
  r.createdAt = timeOr(v, "createdAt");
  r.local = json::boolOr(v, "local");
  r.challenge = json::stringOr(v, "challenge");
  return r;
}

Value PowerTask::toJSON() const {
  Value v = Value::object();
  v["kind"] = kind;
  putIf(v, "machine", machine);
  if (!macs.empty()) v["macs"] = jsonutil::strings(macs);
  if (!networks.empty()) v["networks"] = jsonutil::strings(networks);
  putIf(v, "entry", entry);
  putIf(v, "entryName", entryName);
  return v;
}

PowerTask PowerTask::fromJSON(const Value& v) {
  return PowerTask{json::stringOr(v, "kind"),         json::stringOr(v, "machine"),
                   jsonutil::getStrings(v, "macs"),   jsonutil::getStrings(v, "networks"),
                   json::stringOr(v, "entry"),        json::stringOr(v, "entryName")};
}

Value WakeResult::toJSON() const {
  Value v = Value::object();
  v["id"] = id;
  v["machine"] = machine;
  Value list = Value::array();
  for (const auto& w : via) list.push_back(Value{{"machine", w.machine}, {"state", w.state}});
  v["via"] = std::move(list);
  return v;
}

WakeResult WakeResult::fromJSON(const Value& v) {
  WakeResult r{json::stringOr(v, "id"), json::stringOr(v, "machine"), {}};
  if (const Value* a = json::getArray(v, "via"))
    for (const auto& e : *a)
      if (e.is_object()) r.via.push_back({json::stringOr(e, "machine"), json::stringOr(e, "state")});
  return r;
}

Value RemoteHost::toJSON() const {
  Value v = Value::object();
  v["name"] = name;
  v["ipv4"] = ipv4;
  v["os"] = os;
  v["online"] = online;
  return v;
}

RemoteHost RemoteHost::fromJSON(const Value& v) {
  return RemoteHost{json::stringOr(v, "name"), json::stringOr(v, "ipv4"), json::stringOr(v, "os"),
                    json::boolOr(v, "online")};
}

Value WebClip::toJSON() const {
  Value v = Value::object();
  v["text"] = text;
  if (!image.empty()) v["image"] = base::base64Encode(image);
  v["at"] = at;
  return v;
}

WebClip WebClip::fromJSON(const Value& v) {
  WebClip c{json::stringOr(v, "text"), {}, json::intOr(v, "at")};
  if (auto s = json::getString(v, "image")) c.image = base::base64Decode(*s).value_or(base::Bytes{});
  return c;
}

}  // namespace vintrel::client
