#include "devserver/service.h"

#include <openssl/crypto.h>

#include "base/text.h"
#include "devserver/views.h"
#include "http/url.h"

namespace vintrel::devserver {

namespace json = base::json;
using http::ServerRequest;
using http::ServerResponse;

namespace {

constexpr size_t kLoggedBodyLimit = 64 << 10;

void reply(ServerResponse& res, const Reply& r) { res.json(r.status, json::compact(r.body) + "\n"); }
void reply(ServerResponse& res, int status, const Json& body) { reply(res, Reply{status, body}); }
void fail(ServerResponse& res, int status, std::string msg) { reply(res, status, Json{{"error", std::move(msg)}}); }

// A path segment with its %-escapes decoded ("ann%40example.com").
std::string unescaped(const std::string& segment) {
  std::string out;
  return http::pathUnescape(segment, out) ? out : segment;
}

std::string bearer(const ServerRequest& req) {
  std::string a = req.headers.get("Authorization");
  if (a.size() > 7 && http::equalFold(std::string_view(a).substr(0, 7), "bearer ")) return a.substr(7);
  return {};
}

// The body as JSON; an empty body reads as an empty object.
std::optional<Json> body(const ServerRequest& req, ServerResponse& res) {
  if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  auto v = json::parse(req.body);
  if (!v) {
    fail(res, 400, "bad request: " + v.error().message());
    return std::nullopt;
  }
  return std::move(*v);
}

std::optional<FaultMode> parseMode(std::string_view s) {
  if (s == "silent") return FaultMode::silent;
  if (s == "slow") return FaultMode::slow;
  if (s == "error" || s == "500") return FaultMode::error;
  if (s == "html") return FaultMode::html;
  if (s == "drop") return FaultMode::drop;
  return std::nullopt;
}

std::string modeName(FaultMode m) {
  switch (m) {
    case FaultMode::silent: return "silent";
    case FaultMode::slow: return "slow";
    case FaultMode::error: return "error";
    case FaultMode::html: return "html";
    case FaultMode::drop: return "drop";
  }
  return "?";
}

bool pathMatches(const std::string& pattern, const std::string& path) {
  if (pattern == "*") return true;
  if (!pattern.empty() && pattern.back() == '*') return path.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == path;
}

std::string htmlPage(int status) {
  std::string reason = status == 502 ? "Bad Gateway" : status == 503 ? "Service Unavailable" : "Error";
  return fmt::format(
      "<html>\r\n<head><title>{0} {1}</title></head>\r\n<body>\r\n<center><h1>{0} {1}</h1></center>\r\n"
      "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n",
      status, reason);
}

// A list answered as JSON, or with ?format=table as the text table.
void replyView(const ServerRequest& req, ServerResponse& res, const Reply& r, std::string (*table)(const Json&)) {
  std::string format = req.queryValue("format");
  if (format == "table" && r.status == 200) return res.text(200, table(r.body));
  if (!format.empty() && format != "table" && format != "json")
    return fail(res, 400, "format " + base::quote(format) + " isn't known: use format=table, or leave it out for JSON");
  reply(res, r);
}

void dropConnection(ServerResponse& res) {
  res.hijack([](std::unique_ptr<http::Stream> s) { s->close(); });
}

}  // namespace

std::string maskCredential(const std::string& value) {
  size_t sp = value.find(' ');
  std::string scheme = sp == std::string::npos ? "" : value.substr(0, sp + 1);
  std::string cred = sp == std::string::npos ? value : value.substr(sp + 1);
  if (cred.size() <= 8) return scheme + std::string(cred.size() ? 3 : 0, '*');
  return scheme + cred.substr(0, 8) + "…";
}

Service::Service(Coordinator& coord, ServiceOptions opts, base::Context stop)
    : coord_(coord), opts_(std::move(opts)), stop_(std::move(stop)), certs_(opts_.ca), power_(coord),
      approvers_(coord, opts_.approvalsHost), terminals_(stop_), releases_(opts_.releaseSeed, opts_.releasesDir) {
  routes();
  controlRoutes();
  featureRoutes();
  // A session announced through the control API leaves the machine's map
  // when it ends, so the machine doesn't dial it again later.
  terminals_.onEnded([this](const std::string& id) {
    std::string machine;
    {
      std::lock_guard l(mu_);
      auto it = terminalMachines_.find(id);
      if (it == terminalMachines_.end()) return;
      machine = it->second;
      terminalMachines_.erase(it);
    }
    coord_.removeMachineFeature(machine, "terminal:" + id);
  });
}

void Service::serve(ServerRequest& req, ServerResponse& res) {
  if (req.path == "/control" || req.path.starts_with("/control/")) {
    std::string got = bearer(req);
    const std::string& want = opts_.controlToken;
    if (want.empty() || got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0) {
      fail(res, 401, "the control API needs the control token printed at start (Authorization: Bearer <token>)");
      return;
    }
    control_.serve(req, res);
    return;
  }
  uint64_t seq = logRequest(req);
  std::string applied;
  if (auto f = takeFault(req.path)) {
    applied = modeName(f->mode);
    switch (f->mode) {
      case FaultMode::silent: {
        // Accept and never answer; the connection ends with the client.
        auto [held, cancel] = base::withCancel(req.ctx);
        auto reg = stop_.onCancel([c = cancel] { c(); });
        held.wait();
        logOutcome(seq, 0, "silent");
        dropConnection(res);
        return;
      }
      case FaultMode::slow:
        if (!base::sleepFor(req.ctx, f->delay)) {
          logOutcome(seq, 0, "slow");
          dropConnection(res);
          return;
        }
        break;
      case FaultMode::error:
        fail(res, f->status ? f->status : 500, "internal server error");
        logOutcome(seq, res.status, "error");
        return;
      case FaultMode::html:
        res.status = f->status ? f->status : 502;
        res.headers.set("Content-Type", "text/html");
        res.body = htmlPage(res.status);
        logOutcome(seq, res.status, "html");
        return;
      case FaultMode::drop:
        logOutcome(seq, 0, "drop");
        dropConnection(res);
        return;
    }
  }
  machine_.serve(req, res);
  logOutcome(seq, res.status, applied);
}

void Service::routes() {
  machine_.handle("POST", "/machine/register", [this](ServerRequest& req, ServerResponse& res) {
    if (auto b = body(req, res)) reply(res, coord_.registerMachine(*b));
  });
  machine_.handle("POST", "/machine/login", [this](ServerRequest& req, ServerResponse& res) {
    if (auto b = body(req, res)) reply(res, coord_.loginStart(*b));
  });
  machine_.handle("POST", "/machine/login/wait", [this](ServerRequest& req, ServerResponse& res) {
    auto [ctx, cancel] = base::withCancel(req.ctx);
    auto reg = stop_.onCancel([c = cancel] { c(); });
    if (auto b = body(req, res)) reply(res, coord_.loginWait(ctx, *b));
    cancel();
  });
  machine_.handle("POST", "/machine/logout", [this](ServerRequest& req, ServerResponse& res) {
    reply(res, coord_.logout(bearer(req)));
  });
  machine_.handle("POST", "/machine/map", [this](ServerRequest& req, ServerResponse& res) {
    auto [ctx, cancel] = base::withCancel(req.ctx);
    auto reg = stop_.onCancel([c = cancel] { c(); });
    if (auto b = body(req, res)) reply(res, coord_.map(ctx, bearer(req), *b));
    cancel();
  });
  machine_.handle("POST", "/machine/emergency", [this](ServerRequest& req, ServerResponse& res) {
    if (auto b = body(req, res)) reply(res, coord_.reportEmergency(bearer(req), *b));
  });
  machine_.handle("GET", "/machine/lock",
                  [this](ServerRequest& req, ServerResponse& res) { reply(res, coord_.lockView(bearer(req))); });
  machine_.handle("POST", "/machine/lock/update", [this](ServerRequest& req, ServerResponse& res) {
    if (auto b = body(req, res)) reply(res, coord_.lockUpdate(bearer(req), *b));
  });
  machine_.handle("POST", "/machine/lock/sign", [this](ServerRequest& req, ServerResponse& res) {
    if (auto b = body(req, res)) reply(res, coord_.lockSign(bearer(req), *b));
  });
  machine_.handle("GET", "/machine/terminal/{id}", [this](ServerRequest& req, ServerResponse& res) {
    if (!coord_.knowsToken(bearer(req))) return fail(res, 401, "unauthorized");
    terminals_.serve(req, res, req.param("id"), true);
  });
  machine_.handle("GET", "/download/{path...}",
                  [this](ServerRequest& req, ServerResponse& res) { releases_.serve(req, res); });
  machine_.handle("GET", "/login/{id}", [](ServerRequest& req, ServerResponse& res) {
    std::string id = req.param("id");
    bool plain = id.find_first_not_of("0123456789abcdef") == std::string::npos;
    res.status = 200;
    res.headers.set("Content-Type", "text/html; charset=utf-8");
    res.body = fmt::format(
        "<!doctype html><title>Sign in</title><h1>Approve this machine</h1>"
        "<p>This is the development server: approve sign-in {} through its control API "
        "(POST /control/logins/{}/approve).</p>\n",
        plain ? id : "?", plain ? id : "?");
  });
}

void Service::controlRoutes() {
  auto& r = control_;
  r.handle("GET", "/control/state", [this](ServerRequest&, ServerResponse& res) { reply(res, 200, coord_.state()); });
  r.handle("GET", "/control/config", [this](ServerRequest&, ServerResponse& res) { reply(res, 200, coord_.config()); });
  r.handle("POST", "/control/config", [this](ServerRequest& req, ServerResponse& res) {
    if (auto b = body(req, res)) {
      coord_.setConfig(*b);
      reply(res, 200, coord_.config());
    }
  });
  r.handle("GET", "/control/terminal/{id}",
           [this](ServerRequest& req, ServerResponse& res) { terminals_.serve(req, res, req.param("id"), false); });
  r.handle("POST", "/control/release", [this](ServerRequest& req, ServerResponse& res) {
    if (auto b = body(req, res)) reply(res, releases_.publish(*b));
  });
  r.handle("POST", "/control/authkeys", [this](ServerRequest& req, ServerResponse& res) {
    if (auto b = body(req, res)) reply(res, coord_.addAuthKey(*b));
  });
  r.handle("GET", "/control/logins", [this](ServerRequest& req, ServerResponse& res) {
    replyView(req, res, Reply{200, Json{{"logins", coord_.logins()}}},
              [](const Json& b) { return loginsTable(b["logins"]); });
  });
  r.handle("POST", "/control/logins/{id}/approve", [this](ServerRequest& req, ServerResponse& res) {
    if (auto b = body(req, res)) reply(res, coord_.approveLogin(req.param("id"), *b));
  });
  r.handle("POST", "/control/logins/{id}/expire", [this](ServerRequest& req, ServerResponse& res) {
    reply(res, coord_.expireLogin(req.param("id")));
  });
  r.handle("GET", "/control/machines", [this](ServerRequest& req, ServerResponse& res) {
    replyView(req, res, Reply{200, Json{{"machines", coord_.machines()}}},
              [](const Json& b) { return machinesTable(b["machines"]); });
  });
  r.handle("GET", "/control/users/{user}", [this](ServerRequest& req, ServerResponse& res) {
    replyView(req, res, Reply{200, coord_.person(unescaped(req.param("user")))}, personTable);
  });
  r.handle("GET", "/control/machines/{ref}", [this](ServerRequest& req, ServerResponse& res) {
    reply(res, coord_.machine(req.param("ref")));
  });
  r.handle("POST", "/control/machines/{ref}/approve", [this](ServerRequest& req, ServerResponse& res) {
    reply(res, coord_.approveMachine(req.param("ref")));
  });
  r.handle("POST", "/control/machines/{ref}/remove", [this](ServerRequest& req, ServerResponse& res) {
    reply(res, coord_.removeMachine(req.param("ref")));
  });
  r.handle("POST", "/control/machines/{ref}/expire", [this](ServerRequest& req, ServerResponse& res) {
    reply(res, coord_.expireMachine(req.param("ref")));
  });
  r.handle("POST", "/control/machines/{ref}/map", [this](ServerRequest& req, ServerResponse& res) {
    if (auto b = body(req, res)) reply(res, coord_.setMachineMap(req.param("ref"), *b));
  });
  r.handle("POST", "/control/machines/{ref}/peer", [this](ServerRequest& req, ServerResponse& res) {
    if (auto b = body(req, res)) reply(res, coord_.setMachinePeer(req.param("ref"), *b));
  });
  r.handle("POST", "/control/machines/{ref}/hostile", [this](ServerRequest& req, ServerResponse& res) {
    if (auto b = body(req, res)) reply(res, coord_.setMachineHostile(req.param("ref"), *b));
  });
  r.handle("DELETE", "/control/machines/{ref}/hostile", [this](ServerRequest& req, ServerResponse& res) {
    reply(res, coord_.setMachineHostile(req.param("ref"), Json::object(), true));
  });
  r.handle("POST", "/control/machines/{ref}/features", [this](ServerRequest& req, ServerResponse& res) {
    auto b = body(req, res);
    if (!b) return;
    const Json* f = json::getArray(*b, "features");
    if (!f) return fail(res, 400, "want {\"features\": [...]}");
    reply(res, coord_.setMachineMap(req.param("ref"), Json{{"features", *f}}));
  });
  r.handle("POST", "/control/machines/{ref}/routes", [this](ServerRequest& req, ServerResponse& res) {
    auto b = body(req, res);
    if (!b) return;
    const Json* f = json::getArray(*b, "routes");
    if (!f) return fail(res, 400, "want {\"routes\": [...]}");
    reply(res, coord_.setMachinePeer(req.param("ref"), Json{{"routes", *f}}));
  });
  r.handle("GET", "/control/map", [this](ServerRequest&, ServerResponse& res) { reply(res, 200, coord_.globalMap()); });
  r.handle("POST", "/control/map", [this](ServerRequest& req, ServerResponse& res) {
    auto b = body(req, res);
    if (!b) return;
    if (!b->is_object()) return fail(res, 400, "want a JSON object of map fields");
    coord_.setGlobalMap(*b);
    reply(res, 200, coord_.globalMap());
  });
  r.handle("GET", "/control/services", [this](ServerRequest&, ServerResponse& res) {
    reply(res, 200, Json{{"services", coord_.services()}});
  });
  r.handle("POST", "/control/services", [this](ServerRequest& req, ServerResponse& res) {
    auto b = body(req, res);
    if (!b) return;
    const Json* services = b->is_object() ? json::getMember(*b, "services") : nullptr;
    reply(res, coord_.setServices(services ? *services : Json()));
  });
  r.handle("POST", "/control/machines/{ref}/terminal", [this](ServerRequest& req, ServerResponse& res) {
    std::string id = "t" + randomHex(8);
    Reply m = coord_.addMachineFeature(req.param("ref"), "terminal:" + id);
    if (m.status != 200) return reply(res, m);
    {
      std::lock_guard l(mu_);
      terminalMachines_[id] = m.body["id"];
    }
    reply(res, 200, Json{{"id", id}, {"machine", m.body["name"]}});
  });
  r.handle("GET", "/control/apps", [this](ServerRequest&, ServerResponse& res) { reply(res, 200, coord_.apps()); });
  r.handle("POST", "/control/apps", [this](ServerRequest& req, ServerResponse& res) {
    auto b = body(req, res);
    if (!b) return;
    const Json* apps = b->is_object() ? base::json::getMember(*b, "apps") : nullptr;
    reply(res, coord_.setApps(apps ? *apps : Json()));
  });
  r.handle("POST", "/control/features", [this](ServerRequest& req, ServerResponse& res) {
    auto b = body(req, res);
    if (!b) return;
    const Json* f = json::getArray(*b, "features");
    if (!f) return fail(res, 400, "want {\"features\": [...]}");
    coord_.setGlobalMap(Json{{"features", *f}});
    reply(res, 200, coord_.globalMap());
  });
  r.handle("POST", "/control/relay", [this](ServerRequest& req, ServerResponse& res) {
    auto b = body(req, res);
    if (!b) return;
    // {} or {"url": ""} removes the relay.
    bool none = json::stringOr(*b, "url").empty();
    coord_.setGlobalMap(Json{{"relay", none ? Json() : *b}});
    reply(res, 200, coord_.globalMap());
  });
  r.handle("POST", "/control/stun", [this](ServerRequest& req, ServerResponse& res) {
    auto b = body(req, res);
    if (!b) return;
    const Json* s = json::getArray(*b, "servers");
    if (!s) return fail(res, 400, "want {\"servers\": [\"host:port\", ...]}");
    coord_.setGlobalMap(Json{{"stun", *s}});
    reply(res, 200, coord_.globalMap());
  });
  r.handle("GET", "/control/faults", [this](ServerRequest&, ServerResponse& res) {
    Json out = Json::array();
    std::lock_guard l(mu_);
    for (const auto& f : faults_)
      out.push_back({{"id", f.id},
                     {"path", f.path},
                     {"mode", modeName(f.mode)},
                     {"status", f.status},
                     {"delayMs", std::chrono::duration_cast<std::chrono::milliseconds>(f.delay).count()},
                     {"remaining", f.remaining}});
    reply(res, 200, Json{{"faults", out}});
  });
  r.handle("POST", "/control/faults", [this](ServerRequest& req, ServerResponse& res) {
    auto b = body(req, res);
    if (!b) return;
    auto mode = parseMode(json::stringOr(*b, "mode"));
    if (!mode) return fail(res, 400, "mode must be one of silent, slow, error, html, drop");
    Fault f;
    f.path = json::stringOr(*b, "path", "*");
    f.mode = *mode;
    f.status = int(json::intOr(*b, "status", 0));
    f.delay = std::chrono::milliseconds(json::intOr(*b, "delayMs", 3000));
    f.remaining = json::intOr(*b, "count", -1);
    if (f.status != 0 && (f.status < 100 || f.status > 599)) return fail(res, 400, "status must be 100 to 599");
    reply(res, 200, Json{{"id", addFault(f)}});
  });
  r.handle("DELETE", "/control/faults", [this](ServerRequest&, ServerResponse& res) {
    clearFaults();
    reply(res, 200, Json::object());
  });
  r.handle("GET", "/control/requests", [this](ServerRequest& req, ServerResponse& res) {
    uint64_t since = 0;
    if (auto s = req.queryValue("since"); !s.empty()) since = std::strtoull(s.c_str(), nullptr, 10);
    std::string path = req.queryValue("path");
    Json out = Json::array();
    uint64_t last = 0;
    {
      std::lock_guard l(mu_);
      for (const auto& e : log_) {
        uint64_t seq = e["seq"].get<uint64_t>();
        last = std::max(last, seq);
        if (seq <= since) continue;
        if (!path.empty() && e["path"] != path) continue;
        out.push_back(e);
      }
      last = std::max(last, nextSeq_ - 1);
    }
    reply(res, 200, Json{{"requests", out}, {"next", last}});
  });
  r.handle("DELETE", "/control/requests", [this](ServerRequest&, ServerResponse& res) {
    std::lock_guard l(mu_);
    log_.clear();
    reply(res, 200, Json::object());
  });
}

void Service::featureRoutes() {
  // The node calls answer 401 for a token that is nobody's.
  auto asMachine = [this](ServerRequest& req, ServerResponse& res) -> std::optional<Json> {
    Json m = coord_.machineByToken(bearer(req));
    if (m.is_null()) {
      fail(res, 401, "unauthorized");
      return std::nullopt;
    }
    return m;
  };
  auto param = [](const ServerRequest& req, std::string_view name) {
    std::string out;
    return http::pathUnescape(req.param(name), out) ? out : std::string();
  };
  machine_.handle("POST", "/machine/cert", [=, this](ServerRequest& req, ServerResponse& res) {
    auto m = asMachine(req, res);
    if (!m) return;
    if (auto b = body(req, res)) reply(res, certs_.submit((*m)["id"], (*m)["fqdn"], *b));
  });
  machine_.handle("GET", "/machine/cert/{job}", [=, this](ServerRequest& req, ServerResponse& res) {
    if (auto m = asMachine(req, res)) reply(res, certs_.poll((*m)["id"], param(req, "job")));
  });
  machine_.handle("GET", "/machine/power/{id}", [=, this](ServerRequest& req, ServerResponse& res) {
    if (auto m = asMachine(req, res)) reply(res, power_.fetch((*m)["id"], param(req, "id")));
  });
  machine_.handle("POST", "/machine/power/{id}/result", [=, this](ServerRequest& req, ServerResponse& res) {
    auto m = asMachine(req, res);
    if (!m) return;
    if (auto b = body(req, res)) reply(res, power_.report((*m)["id"], param(req, "id"), *b));
  });
  machine_.handle("POST", "/machine/agent-requests", [=, this](ServerRequest& req, ServerResponse& res) {
    auto m = asMachine(req, res);
    if (!m) return;
    if (auto b = body(req, res)) reply(res, agents_.request(*m, *b));
  });
  machine_.handle("GET", "/machine/agent-requests/{id}", [=, this](ServerRequest& req, ServerResponse& res) {
    if (auto m = asMachine(req, res)) reply(res, agents_.get(*m, param(req, "id")));
  });
  for (const char* what : {"decision", "cancel"}) {
    machine_.handle("POST", std::string("/machine/agent-requests/{id}/") + what,
                    [=, this, w = std::string(what)](ServerRequest& req, ServerResponse& res) {
                      auto m = asMachine(req, res);
                      if (!m) return;
                      auto b = body(req, res);
                      if (!b) return;
                      reply(res, w == "decision" ? agents_.decision(*m, param(req, "id"), *b)
                                                 : agents_.cancel(*m, param(req, "id"), *b));
                    });
  }
  machine_.handle("GET", "/machine/approver-key", [=, this](ServerRequest& req, ServerResponse& res) {
    if (auto m = asMachine(req, res)) reply(res, approvers_.status(*m));
  });
  machine_.handle("GET", "/machine/approver/pending", [=, this](ServerRequest& req, ServerResponse& res) {
    if (auto m = asMachine(req, res)) reply(res, approvers_.pending(*m));
  });
  using approverCall = Reply (Approvers::*)(const Json&, const Json&);
  for (auto [path, call] : {std::pair<const char*, approverCall>{"/machine/approver-key", &Approvers::setKey},
                            {"/machine/approver-key/remove", nullptr},
                            {"/machine/approver/challenge", nullptr},
                            {"/machine/approver/vouch", &Approvers::vouch},
                            {"/machine/agent-settings/device-only-off", &Approvers::deviceOnlyOff}}) {
    machine_.handle("POST", path, [=, this, p = std::string(path)](ServerRequest& req, ServerResponse& res) {
      auto m = asMachine(req, res);
      if (!m) return;
      auto b = body(req, res);
      if (!b) return;
      if (call) return reply(res, (approvers_.*call)(*m, *b));
      reply(res, p.ends_with("/remove") ? approvers_.removeKey(*m) : approvers_.challenge(*m));
    });
  }
  control_.handle("GET", "/control/approvers", [this](ServerRequest&, ServerResponse& res) {
    reply(res, 200, approvers_.list());
  });
  control_.handle("POST", "/control/approvers", [this](ServerRequest& req, ServerResponse& res) {
    if (auto b = body(req, res)) reply(res, approvers_.settings(*b));
  });
  control_.handle("POST", "/control/machines/{ref}/approver/confirm", [this](ServerRequest& req, ServerResponse& res) {
    if (auto b = body(req, res)) reply(res, approvers_.confirm(req.param("ref"), *b));
  });
  machine_.handle("GET", "/machine/jobs/{id}", [=, this](ServerRequest& req, ServerResponse& res) {
    if (auto m = asMachine(req, res)) reply(res, agents_.fetch(*m, param(req, "id"), req.queryValue("from")));
  });
  machine_.handle("POST", "/machine/jobs/{id}/result", [=, this](ServerRequest& req, ServerResponse& res) {
    auto m = asMachine(req, res);
    if (!m) return;
    if (auto b = body(req, res)) reply(res, agents_.report(*m, param(req, "id"), *b));
  });
  machine_.handle("POST", "/machine/wake", [=, this](ServerRequest& req, ServerResponse& res) {
    auto m = asMachine(req, res);
    if (!m) return;
    if (auto b = body(req, res)) reply(res, power_.wake((*m)["id"], *b));
  });

  machine_.handle("POST", "/machine/clipboard", [=, this](ServerRequest& req, ServerResponse& res) {
    auto m = asMachine(req, res);
    if (!m) return;
    if (auto b = body(req, res)) reply(res, clips_.report(*m, *b));
  });
  machine_.handle("POST", "/machine/drops", [=, this](ServerRequest& req, ServerResponse& res) {
    auto m = asMachine(req, res);
    if (!m) return;
    if (auto b = body(req, res)) reply(res, clips_.drop(*m, *b));
  });
  machine_.handle("GET", "/machine/clipboard/{id}", [=, this](ServerRequest& req, ServerResponse& res) {
    if (auto m = asMachine(req, res)) reply(res, clips_.webClip(*m, param(req, "id")));
  });

  control_.handle("GET", "/control/clipboard", [this](ServerRequest&, ServerResponse& res) {
    reply(res, 200, clips_.show());
  });
  control_.handle("POST", "/control/webclips", [this](ServerRequest& req, ServerResponse& res) {
    if (auto b = body(req, res)) reply(res, clips_.addWebClip(*b));
  });
  control_.handle("GET", "/control/certs", [this](ServerRequest&, ServerResponse& res) {
    reply(res, 200, certs_.settings());
  });
  control_.handle("POST", "/control/certs", [this](ServerRequest& req, ServerResponse& res) {
    if (auto b = body(req, res)) {
      certs_.configure(*b);
      reply(res, 200, certs_.settings());
    }
  });
  control_.handle("POST", "/control/power", [this](ServerRequest& req, ServerResponse& res) {
    if (auto b = body(req, res)) reply(res, power_.create(*b));
  });
  control_.handle("POST", "/control/agent-jobs", [this](ServerRequest& req, ServerResponse& res) {
    if (auto b = body(req, res)) reply(res, agents_.createJob(*b));
  });
  control_.handle("GET", "/control/agent-requests", [this](ServerRequest& req, ServerResponse& res) {
    replyView(req, res, agents_.list(), agentRequestsTable);
  });
  control_.handle("GET", "/control/agent-requests/{id}", [this](ServerRequest& req, ServerResponse& res) {
    reply(res, agents_.show(req.param("id")));
  });
  control_.handle("POST", "/control/agent-requests/{id}/decide", [this](ServerRequest& req, ServerResponse& res) {
    if (auto b = body(req, res)) reply(res, agents_.decide(req.param("id"), *b));
  });
  control_.handle("GET", "/control/power/{id}", [this](ServerRequest& req, ServerResponse& res) {
    reply(res, power_.show(req.param("id")));
  });
}

uint64_t Service::addFault(Fault f) {
  std::lock_guard l(mu_);
  f.id = nextFault_++;
  // Newest first, so a narrower fault added later wins.
  faults_.insert(faults_.begin(), f);
  opts_.log("fault {} on {}: {}", f.id, f.path, modeName(f.mode));
  return f.id;
}

void Service::clearFaults() {
  std::lock_guard l(mu_);
  faults_.clear();
}

std::optional<Fault> Service::takeFault(const std::string& path) {
  std::lock_guard l(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!pathMatches(it->path, path)) continue;
    Fault f = *it;
    if (it->remaining > 0 && --it->remaining == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

uint64_t Service::logRequest(const ServerRequest& req) {
  Json e = Json::object();
  e["seq"] = 0;
  e["time"] = base::formatRFC3339(std::chrono::system_clock::now(), true);
  e["method"] = req.method;
  e["path"] = req.path;
  e["query"] = req.query;
  e["remote"] = req.remote.str();
  Json hs = Json::array();
  for (const auto& [k, v] : req.headers)
    hs.push_back(Json::array({k, http::equalFold(k, "Authorization") ? maskCredential(v) : v}));
  e["headers"] = hs;
  if (auto v = json::parse(req.body); v && !req.body.empty())
    e["body"] = std::move(*v);
  else
    e["body"] = req.body.substr(0, kLoggedBodyLimit);
  e["status"] = 0;
  e["fault"] = "";
  std::lock_guard l(mu_);
  uint64_t seq = nextSeq_++;
  e["seq"] = seq;
  log_.push_back(std::move(e));
  while (log_.size() > opts_.maxLoggedRequests) log_.pop_front();
  return seq;
}

void Service::logOutcome(uint64_t seq, int status, std::string fault) {
  std::lock_guard l(mu_);
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    if ((*it)["seq"] != seq) continue;
    (*it)["status"] = status;
    (*it)["fault"] = std::move(fault);
    return;
  }
}

}  // namespace vintrel::devserver
