#include "daemon/feature_routes.h"

#include <fmt/format.h>
#include <unistd.h>

#include "client/options.h"
#include "daemon/daemon.h"
#include "localapi/routes.h"
#include "sys/proc_linux.h"

namespace vintrel::daemon {

namespace json = base::json;
using json::Value;

void termRunner::routes(apiRouter& r) {
  const rootCheck& isRoot = r.isRoot();
  auto terminalAnswer = [this](http::ServerResponse& res) {
    Value v = Value::object();
    v["on"] = on();
    writeJSON(res, 200, v);
  };

  r.handle(localapi::kTerminalGet,
           [terminalAnswer](http::ServerRequest&, http::ServerResponse& res) { terminalAnswer(res); });

  r.handle(localapi::kTerminalSet,
           [this, isRoot, terminalAnswer](http::ServerRequest& req, http::ServerResponse& res) {
             jsonBody b = readBody(req);
             const Value* on = b.value ? json::getMember(*b.value, "on") : nullptr;
             if (!b.value || !(b.value->is_object() || b.value->is_null()) || (on && !on->is_boolean() && !on->is_null())) {
               writeError(res, 400, "bad request");
               return;
             }
             bool want = on && on->is_boolean() && on->get<bool>();
             // Turning it on opens this machine to shells from the dashboard.
             if (want && !this->on() && !isRoot(req)) {
               writeError(res, 403,
                          fmt::format("turning terminal sessions on takes an administrator: run `{} terminal on` with "
                                      "sudo",
                                      client::programName));
               return;
             }
             if (auto ok = setOn(want); !ok) {
               writeError(res, 500, ok.error().message());
               return;
             }
             terminalAnswer(res);
           });
}

void updater::routes(apiRouter& r) {
  r.handle(localapi::kUpdateGet, [this](http::ServerRequest& req, http::ServerResponse& res) {
    auto [ctx, cancel] = base::withTimeout(req.ctx, kUpdateCheckLimit);
    // A failed check shows in the status, never as an error answer.
    writeJSON(res, 200, check(ctx).toJSON());
    cancel();
  });

  r.handle(localapi::kUpdateInstall, [this](http::ServerRequest&, http::ServerResponse& res) {
    if (auto ok = update::Installable(); !ok) {
      writeError(res, 409, ok.error().message());
      return;
    }
    applyDetached();
    writeJSON(res, 202, status().toJSON());
  });
}

void inputHelperRoutes(apiRouter& r, Daemon& d) {
  // The app's alone (localapi::kInputHelper): the rights are checked before.
  r.handle(localapi::kInputHelper, [&d](http::ServerRequest&, http::ServerResponse& res) {
    auto exe = sys::processExe(::getpid());
    if (!exe) {
      writeError(res, 500, exe.error().message());
      return;
    }
    // A program replaced since it started (an update) is still started as
    // the one running.
    std::string program = exe->ends_with(" (deleted)") ? "/proc/self/exe" : *exe;
    auto h = d.StartInputHelper(program);
    if (!h) {
      writeError(res, 409, h.error().message());
      return;
    }
    Value v = Value::object();
    v["addr"] = h->first;
    v["token"] = h->second;
    writeJSON(res, 200, v);
  });
}

base::Result<std::pair<std::string, std::string>> Daemon::StartInputHelper(const std::string& program) {
  std::lock_guard l(helperMu_);
  if (helper_) helper_->Stop();
  helper_.reset();
  VASSIGN(helper_, inputhelper::Spawn(program));
  return std::pair{helper_->Addr, helper_->Token};
}

}  // namespace vintrel::daemon
