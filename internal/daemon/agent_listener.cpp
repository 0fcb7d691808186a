// The peer listener: on the node's mesh address, port 41119, while the
// workspace grants agents a level. Another of the owner's machines hands it
// the id of an allowed request; the job itself comes from the coordination
// server, which hands it out only to the machine that asked.
#include "agentjob/runner.h"
#include "daemon/agents.h"
#include "http/server.h"

namespace vintrel::daemon {

namespace json = base::json;
using json::Value;

namespace {

constexpr size_t kPeerMaxConnections = 32;
// Read before the handler sees a body; the handler refuses over 4096 bytes.
constexpr size_t kPeerMaxBody = 64 << 10;

void plain(http::ServerResponse& res, int status, std::string_view text) {
  res.text(status, std::string(text) + "\n");
}

}  // namespace

void agentLocal::syncListener(const client::Status& st) {
  uint16_t listenPort = port.value_or(kAgentPort);
  std::string want;
  if (!st.self.ipv4.empty() && !agentLevel(st.features).empty()) {
    std::string host = st.self.ipv4.find(':') != std::string::npos ? "[" + st.self.ipv4 + "]" : st.self.ipv4;
    want = host + ":" + std::to_string(listenPort);
  }
  std::shared_ptr<http::Server> old;
  base::CancelFn oldCancel;
  {
    std::lock_guard l(mu_);
    peers_.clear();
    for (const auto& p : st.peers)
      if (!p.ipv4.empty()) peers_.insert(p.ipv4);
    if (want == addr_) return;
    old = std::move(ln_);
    oldCancel = jobsCancel_;
    addr_ = want;
    boundPort_ = 0;
    if (!want.empty()) {
      std::string bindTo = device ? *device : h_.tunnelInterface();
      auto [jctx, jcancel] = base::withCancel(base::Context::background());
      http::ServerOptions so;
      so.maxConnections = kPeerMaxConnections;
      so.headerTimeout = kPeerHeaderTimeout;
      so.maxBodyBytes = kPeerMaxBody;
      so.log = h_.logger();
      so.bindDevice = bindTo;
      // Only the machines of the current map may connect.
      so.screen = [this](const http::ServerRequest& req, http::ServerResponse& res) {
        bool known;
        {
          std::lock_guard l(mu_);
          known = peers_.count(req.remote.ip) > 0;
        }
        if (!known) plain(res, 403, "only this machine's peers may hand it jobs");
        return known;
      };
      auto srv = std::make_shared<http::Server>(
          [this, jctx = jctx](http::ServerRequest& req, http::ServerResponse& res) {
            if (req.method != "POST" || req.path != "/agent/v0/job") {
              plain(res, 404, "404 page not found");
              return;
            }
            peerJob(req, res, jctx);
          },
          so);
      auto bound = srv->listen(want);
      if (!bound) {
        h_.logger()("agents: listen {}: {}", want, bound.error());
        addr_.clear();
        jcancel();
      } else {
        ln_ = std::move(srv);
        jobsCtx_ = jctx;
        jobsCancel_ = jcancel;
        boundPort_ = *bound;
      }
    }
  }
  if (old) retireListener(std::move(old), oldCancel);
}

void agentLocal::closeListener() {
  std::shared_ptr<http::Server> old;
  base::CancelFn cancel;
  {
    std::lock_guard l(mu_);
    old = std::move(ln_);
    cancel = jobsCancel_;
    addr_.clear();
    boundPort_ = 0;
  }
  if (old) retireListener(std::move(old), cancel);
}

uint16_t agentLocal::boundPort() {
  std::lock_guard l(mu_);
  return boundPort_;
}

void agentLocal::retireListener(std::shared_ptr<http::Server> ln, base::CancelFn jobsCancel) {
  // No new connections from now on; jobs under way finish unless the
  // service stops meanwhile.
  h_.startDetached([ln = std::move(ln), jobsCancel](const base::Context& ctx) {
    auto reg = ctx.onCancel([jobsCancel] { jobsCancel(); });
    ln->stop(agentjob::kMaxTimeLimit + kRunSlack);
    jobsCancel();
  });
}

void agentLocal::peerJob(const http::ServerRequest& req, http::ServerResponse& res, const base::Context& jobsCtx) {
  std::string id;
  if (req.body.size() <= kPeerBodyLimit) {
    if (auto v = json::parse(req.body); v && v->is_object()) id = json::stringOr(*v, "id");
  }
  if (id.empty()) {
    plain(res, 400, "bad request");
    return;
  }
  auto [ctx, cancel] = base::withCancel(req.ctx);
  base::ScopedCancel done(cancel);
  auto reg = jobsCtx.onCancel([c = cancel] { c(); });
  const std::string caller = req.remote.ip;
  base::Result<agentjob::Job> job = [&] {
    auto [fctx, fcancel] = base::withTimeout(ctx, kAgentCallTimeout);
    base::ScopedCancel fdone(fcancel);
    return coordinator()->Fetch(fctx, id, caller);
  }();
  if (!job) {
    plain(res, 403, "the coordinator didn't hand out this job: " + job.error().message());
    return;
  }
  localRun lr = runLocal(ctx, caller, *job);
  reportLocal(id, lr.result);
  if (lr.status == 200) {
    res.json(200, json::compact(lr.result.toJSON()) + "\n");
    return;
  }
  plain(res, lr.status, lr.result.error);
}

}  // namespace vintrel::daemon
