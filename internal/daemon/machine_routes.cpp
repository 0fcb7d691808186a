// Local API routes about this machine itself: its firmware boot entries,
// waking another machine, the machine's TLS certificate, and a restart (the
// restarter's).
#include "boot/boot.h"
#include "client/certs.h"
#include "client/options.h"
#include "client/service_calls.h"
#include "daemon/daemon.h"
#include "daemon/localapi.h"
#include "daemon/power.h"
#include "localapi/routes.h"

namespace vintrel::daemon {

namespace json = base::json;
using json::Value;

namespace {

constexpr auto kWakeLimit = std::chrono::seconds(20);
// The pause before a restart asked on this machine, so the answer gets out.
constexpr auto kLocalRestartPause = std::chrono::seconds(1);

// The text member of a body that is decoded as far as it goes.
std::string bodyText(const http::ServerRequest& req, std::string_view key) {
  jsonBody b = readBody(req);
  return b.value ? json::stringOr(*b.value, key) : std::string();
}

}  // namespace

void machineRoutes(apiRouter& r, Daemon& d) {
  r.handle(localapi::kBoot, [](http::ServerRequest&, http::ServerResponse& res) {
    auto entries = boot::List();
    if (!entries) return writeError(res, 409, entries.error().message());
    if (entries->empty()) return writeJSON(res, 200, nullptr);
    Value list = Value::array();
    for (const auto& e : *entries) list.push_back(e.toJSON());
    writeJSON(res, 200, list);
  });

  r.handle(localapi::kWake, [&d](http::ServerRequest& req, http::ServerResponse& res) {
    std::string machine = bodyText(req, "machine");
    auto [ctx, cancel] = base::withTimeout(req.ctx, kWakeLimit);
    base::ScopedCancel done(cancel);
    auto w = client::RequestWake(ctx, d.opts.StateDir, machine);
    if (!w) return writeError(res, 409, w.error().message());
    writeJSON(res, 202, w->toJSON());
  });

  // The key is handed to the desktop app only (localapi::kCert).
  r.handle(localapi::kCert, [&d](http::ServerRequest& req, http::ServerResponse& res) {
    auto [ctx, cancel] = base::withTimeout(req.ctx, client::kMachineCertTimeout);
    base::ScopedCancel done(cancel);
    auto pem = client::MachineCert(ctx, d.opts.StateDir, d.logf);
    if (!pem) return writeError(res, 409, pem.error().message());
    writeJSON(res, 200, Value{{"cert", pem->cert}, {"key", pem->key}});
  });
}

void restarter::routes(apiRouter& r) {
  rootCheck isRoot = r.isRoot();
  r.handle(localapi::kRestart, [this, isRoot](http::ServerRequest& req, http::ServerResponse& res, appCall& app) {
    std::string entry = bodyText(req, "entry");
    if (!entry.empty()) {
      // Choosing another system is the desktop app's, or an administrator's
      // on the command line (which then sets it itself).
      if (!app.granted())
        return app.refuse(res, fmt::format("choose the system in the Velmora app, or run `{} restart --into <system>` "
                                           "in a root shell (sudo)",
                                           client::programName));
      if (auto ok = setNextBoot(entry); !ok) return writeError(res, 409, ok.error().message());
    }
    h_.logger()("restarting, as asked on this machine");
    after(kLocalRestartPause, fmt::format("Velmora: restart asked by {} {}", userText(callerUser(req, isRoot)),
                                          entry.empty() ? "on this machine" : "in the Velmora app"));
    res.status = 202;
  });
}

}  // namespace vintrel::daemon
