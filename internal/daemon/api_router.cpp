// The local API's router: routes registered from the route table, with
// their body limits and the desktop app's rights applied for them.
#include <fmt/format.h>

#include "base/log.h"
#include "daemon/drop_user.h"
#include "daemon/localapi.h"

namespace vintrel::daemon {

const appVerdict& appCall::verdict() {
  if (!verdict_) verdict_ = find_();
  return *verdict_;
}

void appCall::refuse(http::ServerResponse& res, std::string_view forOthers) {
  const appVerdict& v = verdict();
  if (v.granted) return;
  if (!v.app && !forOthers.empty()) return writeError(res, 403, forOthers);
  writeError(res, v.granted.error().is(ErrCantConfirm) ? 409 : 403, v.granted.error().message());
}

void apiRouter::handle(const localapi::Route& route, http::Handler h) {
  if (route.right != localapi::Right::app) {
    router_.handle(route.method, route.path, std::move(h), route.maxBody);
    registered_.push_back(route);
    return;
  }
  handle(route, [h = std::move(h)](http::ServerRequest& req, http::ServerResponse& res, appCall&) { h(req, res); });
}

void apiRouter::handle(const localapi::Route& route, appHandler h) {
  const localapi::Right right = route.right;
  router_.handle(
      route.method, route.path,
      [this, right, h = std::move(h)](http::ServerRequest& req, http::ServerResponse& res) {
        appCall call([&]() -> appVerdict {
          // A route that isn't the app's gives the app nothing more.
          if (right == localapi::Right::open) return {};
          return appRight_(req);
        });
        if (right == localapi::Right::app && !call.granted()) return call.refuse(res);
        h(req, res, call);
      },
      route.maxBody);
  registered_.push_back(route);
}

void bodyTooLarge(size_t limit, http::ServerResponse& res) {
  writeError(res, 413,
             limit == 0 ? std::string("this request takes no body: send it without one")
                        : fmt::format("the request's body is too large: this request takes at most {} bytes", limit));
}

std::string callerText(const http::ServerRequest& req, const rootCheck& isRoot) {
  auto c = findCaller(req.remote, req.local);
  if (!c || c->pids.empty()) return userText(callerUser(req, isRoot));
  return fmt::format("{}, process{} {} ({})", userText(c->uid), c->pids.size() > 1 ? "es" : "",
                     fmt::join(c->pids, ", "), base::cutForLog(c->exe));
}

std::string screenUserProblem(const http::ServerRequest& req) {
  auto uid = callerUID(req.remote, req.local);
  if (!uid) return "can't tell which user is asking: " + uid.error().message();
  if (*uid == 0) return "";
  auto seat = userAtMachine();
  if (seat && seat->uid == *uid) return "";
  return "copies from your other computers and the dashboard go to the user at this computer's screen: sign in there "
         "to paste them";
}

}  // namespace vintrel::daemon
