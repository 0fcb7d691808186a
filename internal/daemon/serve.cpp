#include "daemon/serve.h"

#include "daemon/daemon.h"
#include "daemon/localapi.h"
#include "localapi/routes.h"

namespace vintrel::daemon {

namespace json = base::json;
using json::Value;

Value ServeRequest::toJSON() const {
  Value v = Value::object();
  v["service"] = service;
  v["port"] = port;
  if (!target.empty()) v["target"] = target;
  if (remove) v["remove"] = true;
  return v;
}

base::Result<client::ServeConfig> ApplyServe(const std::string& stateDir, const std::string& service, int64_t port,
                                             const std::string& target, bool remove) {
  auto loaded = client::LoadServeConfig(stateDir);
  if (!loaded.err) return base::fail(loaded.err.error());
  client::ServeConfig cfg = std::move(loaded.cfg);
  if (remove) {
    cfg.Remove(service, static_cast<int>(std::clamp<int64_t>(port, -1, 65536)));
  } else {
    VASSIGN(auto p, client::ParseServe(service, port, target));
    cfg.Set(p.service, p.port, p.target);
  }
  VTRY(client::SaveServeConfig(stateDir, cfg));
  return cfg;
}

void serveRoutes(apiRouter& r, Daemon& d) {
  r.handle(localapi::kServeGet, [&d](http::ServerRequest&, http::ServerResponse& res) {
    auto l = client::LoadServeConfig(d.opts.StateDir);
    if (!l.err) {
      writeError(res, 500, l.err.error().message());
      return;
    }
    writeJSON(res, 200, l.cfg.toJSON());
  });

  r.handle(localapi::kServeSet, [&d](http::ServerRequest& req, http::ServerResponse& res) {
    jsonBody b = readBody(req);
    if (!b.value || !b.value->is_object()) {
      writeError(res, 400, "bad request");
      return;
    }
    const Value& v = *b.value;
    auto service = json::getString(v, "service");
    auto port = json::getInt(v, "port");
    auto target = json::getString(v, "target");
    auto remove = json::getBool(v, "remove");
    // Members of the wrong type make the body undecodable.
    if ((json::getMember(v, "service") && !service) || (json::getMember(v, "port") && !port) ||
        (json::getMember(v, "target") && !target) || (json::getMember(v, "remove") && !remove)) {
      writeError(res, 400, "bad request");
      return;
    }
    auto cfg = ApplyServe(d.opts.StateDir, service.value_or(""), port.value_or(0), target.value_or(""),
                          remove.value_or(false));
    if (!cfg) {
      writeError(res, 400, cfg.error().message());
      return;
    }
    // The tunnel takes the new entries with the last map again, so a
    // changed target doesn't wait for the next map.
    if (d.wake) d.wake->notify();
    writeJSON(res, 200, cfg->toJSON());
  });
}

}  // namespace vintrel::daemon
