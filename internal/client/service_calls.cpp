#include "client/service_calls.h"

#include "base/text.h"
#include "client/options.h"
#include "client/state.h"
#include "http/url.h"

namespace vintrel::client {

namespace json = base::json;
using json::Value;

namespace {

// A call with an answer record: GET path, decoded into T.
template <class T>
base::Result<T> getRecord(const base::Context& ctx, NodeAPI& n, const std::string& path) {
  Value v;
  VTRY(n.transport.get(ctx, path, n.token, &v));
  return T::fromJSON(v);
}

// A POST whose answer is not read.
base::Status postIgnored(const base::Context& ctx, const std::string& stateDir, const std::string& path,
                         const Value& body) {
  VASSIGN(NodeAPI n, nodeAPI(stateDir));
  return n.transport.post(ctx, path, n.token, body, nullptr);
}

base::Result<Value> postAnswer(const base::Context& ctx, NodeAPI& n, const std::string& path, const Value& body) {
  Value v;
  VTRY(n.transport.post(ctx, path, n.token, body, &v));
  return v;
}

}  // namespace

base::Result<NodeAPI> nodeAPI(const std::string& stateDir) {
  VASSIGN(Loaded<State> st, LoadState(stateDir));
  if (!st.exists || st.value.nodeToken.empty()) return base::fail(ErrNotLoggedIn);
  return NodeAPI{api(st.value.serverUrl), st.value.nodeToken};
}

base::Result<std::string> idSegment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return base::failf("invalid id {}", base::quote(id));
  return http::pathEscape(id);
}

// ---- device approver --------------------------------------------------

base::Result<ApproverStatus> GetApprover(const base::Context& ctx, const std::string& stateDir) {
  VASSIGN(NodeAPI n, nodeAPI(stateDir));
  return getRecord<ApproverStatus>(ctx, n, "/machine/approver-key");
}

base::Status SetApprover(const base::Context& ctx, const std::string& stateDir, const base::Bytes& publicKey,
                         const std::string& format) {
  return postIgnored(ctx, stateDir, "/machine/approver-key", approver::Key{publicKey, format}.toJSON());
}

base::Status RemoveApprover(const base::Context& ctx, const std::string& stateDir) {
  return postIgnored(ctx, stateDir, "/machine/approver-key/remove", Value::object());
}

base::Result<std::string> ApproverChallenge(const base::Context& ctx, const std::string& stateDir) {
  VASSIGN(NodeAPI n, nodeAPI(stateDir));
  VASSIGN(Value v, postAnswer(ctx, n, "/machine/approver/challenge", Value::object()));
  return json::stringOr(v, "challenge");
}

base::Status DeviceOnlyOff(const base::Context& ctx, const std::string& stateDir, const std::string& challenge,
                           const approver::Signature& sig) {
  Value body = Value::object();
  body["challenge"] = challenge;
  body["signature"] = sig.toJSON();
  return postIgnored(ctx, stateDir, "/machine/agent-settings/device-only-off", body);
}

base::Result<std::vector<PendingApprover>> PendingApprovers(const base::Context& ctx, const std::string& stateDir) {
  VASSIGN(NodeAPI n, nodeAPI(stateDir));
  Value v;
  VTRY(n.transport.getValue(ctx, "/machine/approver/pending", n.token, &v));
  if (!v.is_array() && !v.is_null())
    return base::failf("decode answer: a JSON {} where a list belongs", v.type_name());
  std::vector<PendingApprover> out;
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_object()) out.push_back(PendingApprover::fromJSON(e));
  return out;
}

base::Status VouchApprover(const base::Context& ctx, const std::string& stateDir, const std::string& machineId,
                           const std::string& fingerprint, const VouchProof& proof) {
  Value body = Value::object();
  body["machineId"] = machineId;
  body["fingerprint"] = fingerprint;
  body["challenge"] = proof.challenge;
  body["signature"] = proof.signature.toJSON();
  return postIgnored(ctx, stateDir, "/machine/approver/vouch", body);
}

// ---- agent jobs and requests --------------------------------------------

base::Result<agentjob::Job> FetchLocalJob(const base::Context& ctx, const std::string& stateDir,
                                          const std::string& jobId, const std::string& from) {
  VASSIGN(NodeAPI n, nodeAPI(stateDir));
  VASSIGN(std::string id, idSegment(jobId));
  std::string path = "/machine/jobs/" + id;
  if (!from.empty()) path += "?from=" + http::queryEscape(from);
  Value v;
  VTRY(n.transport.get(ctx, path, n.token, &v));
  return agentjob::Job::fromJSON(v);
}

base::Status ReportJob(const base::Context& ctx, const std::string& stateDir, const std::string& jobId,
                       const agentjob::Result& result) {
  VASSIGN(NodeAPI n, nodeAPI(stateDir));
  VASSIGN(std::string id, idSegment(jobId));
  return n.transport.post(ctx, "/machine/jobs/" + id + "/result", n.token, result.toJSON(), nullptr);
}

base::Result<LocalRequest> RequestLocalJob(const base::Context& ctx, const std::string& stateDir,
                                           const NewLocalRequest& req) {
  VASSIGN(NodeAPI n, nodeAPI(stateDir));
  VASSIGN(Value v, postAnswer(ctx, n, "/machine/agent-requests", req.toJSON()));
  return LocalRequest::fromJSON(v);
}

base::Result<LocalRequest> GetLocalRequest(const base::Context& ctx, const std::string& stateDir,
                                           const std::string& requestId) {
  VASSIGN(NodeAPI n, nodeAPI(stateDir));
  VASSIGN(std::string id, idSegment(requestId));
  return getRecord<LocalRequest>(ctx, n, "/machine/agent-requests/" + id);
}

base::Status DecideLocalRequest(const base::Context& ctx, const std::string& stateDir, const std::string& requestId,
                                bool allow, const std::optional<approver::Signature>& sig) {
  VASSIGN(NodeAPI n, nodeAPI(stateDir));
  VASSIGN(std::string id, idSegment(requestId));
  Value body = Value::object();
  body["allow"] = allow;
  if (sig) body["signature"] = sig->toJSON();
  return n.transport.post(ctx, "/machine/agent-requests/" + id + "/decision", n.token, body, nullptr);
}

base::Status CancelLocalRequest(const base::Context& ctx, const std::string& stateDir, const std::string& requestId,
                                const std::string& errorText) {
  VASSIGN(NodeAPI n, nodeAPI(stateDir));
  VASSIGN(std::string id, idSegment(requestId));
  return n.transport.post(ctx, "/machine/agent-requests/" + id + "/cancel", n.token, Value{{"error", errorText}},
                          nullptr);
}

// ---- power tasks and wakes ----------------------------------------------

base::Result<PowerTask> FetchPowerTask(const base::Context& ctx, const std::string& stateDir,
                                       const std::string& taskId) {
  VASSIGN(NodeAPI n, nodeAPI(stateDir));
  VASSIGN(std::string id, idSegment(taskId));
  return getRecord<PowerTask>(ctx, n, "/machine/power/" + id);
}

base::Status ReportPowerTask(const base::Context& ctx, const std::string& stateDir, const std::string& taskId,
                             const std::string& errorText) {
  VASSIGN(NodeAPI n, nodeAPI(stateDir));
  VASSIGN(std::string id, idSegment(taskId));
  return n.transport.post(ctx, "/machine/power/" + id + "/result", n.token, Value{{"error", errorText}}, nullptr);
}

base::Result<WakeResult> RequestWake(const base::Context& ctx, const std::string& stateDir,
                                     const std::string& machine) {
  VASSIGN(NodeAPI n, nodeAPI(stateDir));
  VASSIGN(Value v, postAnswer(ctx, n, "/machine/wake", Value{{"machine", machine}}));
  return WakeResult::fromJSON(v);
}

// ---- reports, links and the web clipboard --------------------------------

base::Status ReportDrop(const base::Context& ctx, const std::string& stateDir, const std::string& from,
                        const std::string& name, int64_t size) {
  Value body = Value::object();
  body["from"] = from;
  body["name"] = name;
  body["size"] = size;
  return postIgnored(ctx, stateDir, "/machine/drops", body);
}

base::Status ReportEmergency(const base::Context& ctx, const std::string& stateDir, const std::string& ip,
                             base::SysTime at) {
  Value body = Value::object();
  body["at"] = base::formatRFC3339(at, true);
  body["ip"] = ip;
  return postIgnored(ctx, stateDir, "/machine/emergency", body);
}

base::Result<RemoteHost> LinkRemote(const base::Context& ctx, const std::string& stateDir,
                                    const std::string& remoteId) {
  auto n = nodeAPI(stateDir);
  if (!n) {
    if (n.error().is(ErrNotLoggedIn))
      return base::fail(base::Error(ErrNotLoggedIn, fmt::format("not logged in: run `{} up` first", programName)));
    return base::fail(n.error());
  }
  VASSIGN(Value v, postAnswer(ctx, *n, "/machine/remote-link", Value{{"remoteId", remoteId}}));
  return RemoteHost::fromJSON(v);
}

base::Status ReportClip(const base::Context& ctx, const std::string& stateDir, const std::string& text,
                        const base::Bytes& image) {
  Value body = image.empty() ? Value{{"text", text}} : Value{{"image", base::base64Encode(image)}};
  return postIgnored(ctx, stateDir, "/machine/clipboard", body);
}

base::Result<WebClip> FetchWebClip(const base::Context& ctx, const std::string& stateDir, const std::string& clipId) {
  VASSIGN(NodeAPI n, nodeAPI(stateDir));
  VASSIGN(std::string id, idSegment(clipId));
  return getRecord<WebClip>(ctx, n, "/machine/clipboard/" + id);
}

base::Result<std::string> ReportRemoteSession(const base::Context& ctx, const std::string& stateDir,
                                              const std::string& sessionId, const std::string& viewer,
                                              const std::string& state) {
  VASSIGN(NodeAPI n, nodeAPI(stateDir));
  Value body = Value::object();
  body["id"] = sessionId;
  body["state"] = state;
  body["viewer"] = viewer;
  VASSIGN(Value v, postAnswer(ctx, n, "/machine/remote-session", body));
  std::string reason = json::stringOr(v, "reason");
  if (json::boolOr(v, "end") && reason.empty()) return std::string("admin");
  return reason;
}

}  // namespace vintrel::client
