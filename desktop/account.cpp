#include "desktop/account.h"

#include <fmt/format.h>

#include "base/text.h"
#include "http/url.h"
#include "localapi/routes.h"

namespace vintrel::desktop {

namespace json = base::json;
using json::Value;

AccountFeature::AccountFeature(App& app) : app_(app) {
  app.bind(bindMethod("Login", this, &AccountFeature::Login));
  app.bind(bindMethod("OpenLogin", this, &AccountFeature::OpenLogin));
  app.bind(bindMethod("SwitchAccount", this, &AccountFeature::SwitchAccount));
  app.bind(bindMethod("Logout", this, &AccountFeature::Logout));
  app.bind(bindMethod("Connect", this, &AccountFeature::Connect));
  app.bind(bindMethod("Disconnect", this, &AccountFeature::Disconnect));
  app.bind(bindMethod("CheckUpdate", this, &AccountFeature::CheckUpdate));
  app.bind(bindMethod("UpdateNow", this, &AccountFeature::UpdateNow));
  app.bind(bindMethod("OpenAdmin", this, &AccountFeature::OpenAdmin));
  app.bind(bindMethod("OpenURL", this, &AccountFeature::OpenURL));
}

base::Status AccountFeature::Login() {
  auto url = app_.lc().login();
  if (!url) {
    auto snap = app_.snapshot();
    std::string server = snap ? snap->serverUrl : "";
    return base::fail(base::Error(signInFailure(url.error().message(), server)));
  }
  app_.openInBrowser(*url);
  return {};
}

base::Status AccountFeature::OpenLogin() {
  Value v;
  VTRY(app_.lc().doRequest(localapi::kStatus, std::nullopt, &v));
  std::string url = json::stringOr(v, "authUrl");
  if (url.empty()) return Login();
  app_.openInBrowser(url);
  return {};
}

base::Status AccountFeature::SwitchAccount() {
  VTRY(app_.lc().logout());
  return Login();
}

base::Status AccountFeature::Logout() { return app_.lc().logout(); }
base::Status AccountFeature::Connect() { return app_.lc().up(); }
base::Status AccountFeature::Disconnect() { return app_.lc().down(); }

base::Result<UpdateStatus> AccountFeature::CheckUpdate() {
  auto [status, err] = app_.lc().checkUpdate();
  if (!err) return base::fail(err.error());
  return status;
}

base::Status AccountFeature::UpdateNow() { return app_.lc().installUpdate(); }

void AccountFeature::OpenAdmin() {
  auto snap = app_.snapshot();
  std::string server = snap ? snap->serverUrl : "";
  app_.openInBrowser(dashboardFor(server, app_.options().dashboardURL));
}

std::string dashboardFor(const std::string& serverUrl, const std::string& fallback) {
  auto u = http::parseURL(serverUrl);
  if (!u || (u->scheme != "https" && u->scheme != "http") || u->host.empty()) return fallback;
  http::URL d;
  d.scheme = u->scheme;
  d.host = u->host;
  d.port = u->port;
  d.path = "/dashboard";
  return d.str();
}

base::Status AccountFeature::OpenURL(const std::string& address) {
  auto u = http::parseURL(address);
  if (!u || u->scheme != "https" || u->host.empty()) return base::failf("not a web link: {}", base::quote(address));
  std::string norm = u->str();
  if (size_t hash = address.find('#'); hash != std::string::npos) norm += address.substr(hash);
  app_.openInBrowser(norm);
  return {};
}

}  // namespace vintrel::desktop
