// Local API routes of AI agents: the agents switch, a job asked by an agent
// on this computer, the requests waiting for a decision, and a decision.
#include "agentjob/runner.h"
#include "client/options.h"
#include "daemon/access.h"
#include "daemon/agents.h"
#include "daemon/localapi.h"
#include "http/url.h"
#include "localapi/routes.h"

namespace vintrel::daemon {

namespace json = base::json;
using json::Value;

namespace {

constexpr size_t kSwitchBodyLimit = localapi::kAgentsSet.maxBody;
constexpr size_t kJobBodyLimit = localapi::kAgentJob.maxBody;
constexpr size_t kDecisionBodyLimit = localapi::kAgentDecision.maxBody;

}  // namespace

void agentLocal::routes(http::Router& r, const requestCheck& check) {
  rootCheck isRoot = check.isRoot;
  auto fromApp = check.fromApp;
  handle(r, localapi::kAgentsGet, [this](http::ServerRequest&, http::ServerResponse& res) {
    writeJSON(res, 200, Value{{"off", jobs_.off()}});
  });

  handle(r, localapi::kAgentsSet, [this, isRoot, fromApp](http::ServerRequest& req, http::ServerResponse& res) {
    jsonBody b = readBody(req, res, kSwitchBodyLimit);
    const Value* off = b.value && b.value->is_object() ? json::getMember(*b.value, "off") : nullptr;
    if (!b.value || !b.value->is_object() || (off && !off->is_boolean() && !off->is_null()))
      return writeError(res, 400, "bad request");
    bool wantOff = off && off->is_boolean() && off->get<bool>();
    if (!wantOff && jobs_.off() && !isRoot(req) && !fromApp(req))
      return writeError(res, 403,
                        fmt::format("turn agents on in the Velmora app, or run `{} agents on` as an administrator (sudo)",
                                    client::programName));
    if (auto ok = jobs_.setOff(wantOff); !ok) return writeError(res, 500, ok.error().message());
    writeJSON(res, 200, Value{{"off", jobs_.off()}});
  });

  handle(r, localapi::kAgentJob, [this, isRoot](http::ServerRequest& req, http::ServerResponse& res) {
    jsonBody b = readBody(req, res, kJobBodyLimit);
    if (!b.value) return writeError(res, 400, "bad request");
    auto jr = LocalJobRequest::decode(*b.value);
    if (!jr) return writeError(res, 400, "bad request");
    jr->uid = callerUser(req, isRoot);
    // Looking needs no more than the token; anything that acts on a machine
    // must be traced to a user of this computer, for the request and the log.
    const std::string& kind = jr->job.kind;
    bool acts = kind == agentjob::kKindRun || kind == agentjob::kKindRead || kind == agentjob::kKindWrite;
    if (acts && !jr->uid)
      return writeError(res, 403,
                        fmt::format("the service can't tell which user of this computer asks for this job: ask "
                                    "through `{} mcp` on this computer, or with the root token (sudo)",
                                    client::programName));
    auto out = localJob(req.ctx, *jr);
    if (!out) return writeError(res, 400, out.error().message());
    writeJSON(res, 200, out->toJSON());
  });

  handle(r, localapi::kAgentRequests, [this, fromApp](http::ServerRequest& req, http::ServerResponse& res) {
    // The check only decides whether the challenges are shown.
    bool app = static_cast<bool>(fromApp(req));
    Value list = Value::array();
    for (const auto& a : requests(app)) list.push_back(a.toJSON());
    writeJSON(res, 200, list);
  });

  handle(r, localapi::kAgentDecision, [this, fromApp](http::ServerRequest& req, http::ServerResponse& res) {
    if (auto ok = fromApp(req); !ok) return writeError(res, 403, ok.error().message());
    jsonBody b = readBody(req, res, kDecisionBodyLimit);
    if (!b.value || !b.value->is_object()) return writeError(res, 400, "bad request");
    const Value* allow = json::getMember(*b.value, "allow");
    const Value* sig = json::getMember(*b.value, "signature");
    if ((allow && !allow->is_boolean() && !allow->is_null()) || (sig && !sig->is_object() && !sig->is_null()))
      return writeError(res, 400, "bad request");
    std::optional<approver::Signature> signature;
    if (sig && sig->is_object()) signature = approver::Signature::fromJSON(*sig);
    std::string id;
    if (!http::pathUnescape(req.param("id"), id)) return writeError(res, 400, "bad request");
    if (auto ok = decide(id, allow && allow->is_boolean() && allow->get<bool>(), signature); !ok)
      return writeError(res, 409, ok.error().message());
    res.status = 204;
  });
}

}  // namespace vintrel::daemon
