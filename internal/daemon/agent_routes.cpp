// Local API routes of AI agents: the agents switch, a job asked by an agent
// on this computer, the requests waiting for a decision, and a decision.
#include "agentjob/runner.h"
#include "base/log.h"
#include "client/options.h"
#include "daemon/access.h"
#include "daemon/agents.h"
#include "daemon/localapi.h"
#include "http/url.h"
#include "localapi/routes.h"

namespace vintrel::daemon {

namespace json = base::json;
using json::Value;

void agentLocal::routes(apiRouter& r) {
  rootCheck isRoot = r.isRoot();
  // Changes of the agents say in the log who asked for them.
  auto asked = [this, isRoot](const http::ServerRequest& req, std::string_view what) {
    h_.logger()("agents: {} asked to {}", callerText(req, isRoot), what);
  };

  r.handle(localapi::kAgentsGet, [this](http::ServerRequest&, http::ServerResponse& res) {
    writeJSON(res, 200, Value{{"off", jobs_.off()}});
  });

  // Turning agents on is the app's, or root's (localapi::kAgentsSet).
  r.handle(localapi::kAgentsSet,
           [this, isRoot, asked](http::ServerRequest& req, http::ServerResponse& res, appCall& app) {
             jsonBody b = readBody(req);
             const Value* off = b.value && b.value->is_object() ? json::getMember(*b.value, "off") : nullptr;
             if (!b.value || !b.value->is_object() || (off && !off->is_boolean() && !off->is_null()))
               return writeError(res, 400, "bad request");
             bool wantOff = off && off->is_boolean() && off->get<bool>();
             if (!wantOff && jobs_.off() && !isRoot(req) && !app.granted())
               return app.refuse(res, fmt::format("turn agents on in the Velmora app, or run `{} agents on` as an "
                                                  "administrator (sudo)",
                                                  client::programName));
             if (wantOff != jobs_.off()) asked(req, wantOff ? "turn agents off" : "turn agents on");
             if (auto ok = jobs_.setOff(wantOff); !ok) return writeError(res, 500, ok.error().message());
             writeJSON(res, 200, Value{{"off", jobs_.off()}});
           });

  r.handle(localapi::kAgentJob, [this, isRoot](http::ServerRequest& req, http::ServerResponse& res) {
    jsonBody b = readBody(req);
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

  // The challenges are the app's to see (localapi::kAgentRequests).
  r.handle(localapi::kAgentRequests, [this](http::ServerRequest&, http::ServerResponse& res, appCall& app) {
    Value list = Value::array();
    for (const auto& a : requests(app.granted())) list.push_back(a.toJSON());
    writeJSON(res, 200, list);
  });

  // The app's alone (localapi::kAgentDecision).
  r.handle(localapi::kAgentDecision, [this, asked](http::ServerRequest& req, http::ServerResponse& res) {
    jsonBody b = readBody(req);
    if (!b.value || !b.value->is_object()) return writeError(res, 400, "bad request");
    const Value* allow = json::getMember(*b.value, "allow");
    const Value* sig = json::getMember(*b.value, "signature");
    if ((allow && !allow->is_boolean() && !allow->is_null()) || (sig && !sig->is_object() && !sig->is_null()))
      return writeError(res, 400, "bad request");
    std::optional<approver::Signature> signature;
    if (sig && sig->is_object()) signature = approver::Signature::fromJSON(*sig);
    std::string id;
    if (!http::pathUnescape(req.param("id"), id)) return writeError(res, 400, "bad request");
    bool allowed = allow && allow->is_boolean() && allow->get<bool>();
    asked(req, fmt::format("{} agent request {}", allowed ? "allow" : "deny", base::cutForLog(id)));
    if (auto ok = decide(id, allowed, signature); !ok) return writeError(res, 409, ok.error().message());
    res.status = 204;
  });
}

}  // namespace vintrel::daemon
