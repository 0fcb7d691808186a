// The bound methods of the remote home screen: this computer's remote
// settings, the recent and favourite machines, and connecting by remote id.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "daemon/handoff_wire.h"
#include "desktop/app_window.h"
#include "desktop/approver.h"
#include "desktop/remote_home.h"
#include "desktop/remote_host.h"
#include "desktop/remote_x11.h"
#include "http/client.h"
#include "localapi/routes.h"

namespace vintrel::desktop {

using base::json::Value;

namespace {

// Any route of the host answers while no app takes connections there.
constexpr char kProbePath[] = "/remote/v0/os";
// The most of an answer read: the service's sentence is one line.
constexpr size_t kProbeAnswerMax = 4096;

// Why the service refused this computer's app its connections, while the
// person at the screen holds it back; empty when it doesn't.
std::string heldBack(const localClient& lc) {
  Value v;
  // An older service doesn't know the route: nothing is held back there.
  if (!lc.doRequest(localapi::kRemoteHost, std::nullopt, &v)) return "";
  return base::json::stringOr(v, "refused");
}

}  // namespace

RemoteHomeFeature::RemoteHomeFeature(App& app) : app_(app) {
  app.bind(bindMethod("RemoteSessions", this, &RemoteHomeFeature::RemoteSessions));
  app.bind(bindMethod("SaveRemoteSession", this, &RemoteHomeFeature::SaveRemoteSession));
  app.bind(bindMethod("ForgetRemoteSession", this, &RemoteHomeFeature::ForgetRemoteSession));
  app.bind(bindMethod("SetFavorite", this, &RemoteHomeFeature::SetFavorite));
  app.bind(bindMethod("RemoteConnectID", this, &RemoteHomeFeature::RemoteConnectID));
  app.bind(bindMethod("RemoteUnreachable", this, &RemoteHomeFeature::RemoteUnreachable));
  app.bind(bindMethod("RemoteHome", this, &RemoteHomeFeature::RemoteHome));
  app.bind(bindMethod("RemoteSettings", this, &RemoteHomeFeature::RemoteSettings));
  app.bind(bindMethod("SetRemoteOff", this, &RemoteHomeFeature::SetRemoteOff));
  app.bind(bindMethod("ForgetRemoteDevice", this, &RemoteHomeFeature::ForgetRemoteDevice));
}

base::Result<Value> RemoteHomeFeature::RemoteSettings() {
  Value v = app_.remoteFiles().settings().toJSON();
  // Why no one can control this computer, for the page to say: its
  // session, the service refusing the app its connections while the person
  // holds it back, or the service being unable to have the person confirm
  // the app's rights to host it.
  std::string why = remoteProblem();
  if (why.empty()) why = heldBack(app_.lc());
  if (why.empty()) why = confirmProblem(app_.lc()).value_or("");
  if (!why.empty()) v["unsupported"] = why;
  return v;
}

base::Result<Value> RemoteHomeFeature::SetRemoteOff(bool off) {
  // A session that is running must not outlive the switch.
  if (off) app_.feature<RemoteHostFeature>().RemoteStop();
  return written(app_.remoteFiles().updateSettings([&](desktop::RemoteSettings& s) { s.off = off; }));
}

base::Result<Value> RemoteHomeFeature::ForgetRemoteDevice(const std::string& fqdn) {
  return written(app_.remoteFiles().updateSettings([&](desktop::RemoteSettings& s) { forgetDevice(s, fqdn); }));
}

base::Result<Value> RemoteHomeFeature::RemoteSessions() { return app_.remoteFiles().sessions().toJSON(); }

base::Result<Value> RemoteHomeFeature::SaveRemoteSession(const Value& session) {
  RecentSession s = RecentSession::fromJSON(session);
  if (s.fqdn.empty()) return app_.remoteFiles().sessions().toJSON();
  checkThumb(s);
  s.at = base::formatRFC3339(app_.clock().now());
  return written(
      app_.remoteFiles().updateSessions([&](desktop::RemoteSessions& all) { saveRecent(all, std::move(s)); }));
}

base::Result<Value> RemoteHomeFeature::ForgetRemoteSession(const std::string& fqdn) {
  return written(app_.remoteFiles().updateSessions([&](desktop::RemoteSessions& all) { forgetRecent(all, fqdn); }));
}

base::Result<Value> RemoteHomeFeature::SetFavorite(const std::string& fqdn, bool on) {
  return written(app_.remoteFiles().updateSessions([&](desktop::RemoteSessions& all) { setFavorite(all, fqdn, on); }));
}

base::Result<Peer> RemoteHomeFeature::RemoteConnectID(const std::string& remoteId) {
  VASSIGN(LinkedMachine m, app_.lc().remoteLink(remoteId));
  // The whole wait is bounded, not only each try: a service that answers
  // slowly must not hold the page for many minutes.
  auto [wait, cancel] = base::withTimeout(app_.ctx(), kConnectIDWait);
  base::ScopedCancel release(cancel);
  // Kept on the app's clock as well, so the bound holds for every clock.
  auto deadline = app_.clock().monotonic() + kConnectIDWait;
  localClient status(std::chrono::duration_cast<std::chrono::seconds>(kConnectIDStatusTimeout), wait,
                     app_.options().apiBase, app_.options().tokenPath);
  for (int i = 0; i < kConnectIDTries; i++) {
    if (i > 0 && !app_.clock().sleep(wait, kConnectIDPause)) break;
    if (app_.clock().monotonic() >= deadline) break;
    Value v;
    if (!status.doRequest(localapi::kStatus, std::nullopt, &v)) continue;
    for (const Peer& p : Snapshot::fromJSON(v).peers) {
      if (p.ipv4 != m.ipv4) continue;
      if (!p.online) return base::failf("{} is offline", m.name);
      return p;
    }
  }
  return base::failf("couldn't reach {}; try again", m.name);
}

std::string RemoteHomeFeature::RemoteUnreachable(const std::string& address) {
  // A machine's address or name only: it becomes the address asked.
  bool plain = !address.empty() && std::ranges::all_of(address, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':';
  });
  if (!plain) return "";
  http::ClientOptions o;
  o.noProxy = true;
  o.userAgent = "Velmora";
  o.timeout = kUnreachableWait;
  o.maxBodyBytes = kProbeAnswerMax;
  http::Client peers(o);
  http::Request r;
  r.url = "http://" + (app_.options().peerAddr ? app_.options().peerAddr(address) : hostAddr(address)) + kProbePath;
  auto got = peers.request(app_.ctx(), r);
  if (!got || got->status != 503) return "";
  return daemon::isAppNotAllowedText(got->body) ? "notallowed" : "";
}

base::Status RemoteHomeFeature::RemoteHome(bool on) {
  if (!on) {
    app_.feature<WindowFeature>().RemoteView(false);
    return {};
  }
  app_.shell().setMinSize(kRemoteHomeMinWidth, kRemoteHomeMinHeight);
  app_.shell().setSize(kRemoteHomeWidth, kRemoteHomeHeight);
  app_.shell().centre();
  return {};
}

}  // namespace vintrel::desktop
