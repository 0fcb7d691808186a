// The bound methods of the remote home screen: this computer's remote
// settings, the recent and favourite machines, and connecting by remote id.
#include <fmt/format.h>

#include "base/text.h"
#include "desktop/app.h"
#include "desktop/remote_x11.h"

namespace vintrel::desktop {

using base::json::Value;

base::Result<Value> App::RemoteSettings() {
  Value v = remoteFiles_.settings().toJSON();
  // Why no one can control this computer, for the page to say.
  if (auto why = remoteProblem(); !why.empty()) v["unsupported"] = why;
  return v;
}

base::Result<Value> App::SetRemoteOff(bool off) {
  // A session that is running must not outlive the switch.
  if (off) RemoteStop();
  return written(remoteFiles_.updateSettings([&](desktop::RemoteSettings& s) { s.off = off; }));
}

base::Result<Value> App::ForgetRemoteDevice(const std::string& fqdn) {
  return written(remoteFiles_.updateSettings([&](desktop::RemoteSettings& s) { forgetDevice(s, fqdn); }));
}

void App::rememberDevice(const std::string& fqdn) {
  std::string key;
  {
    std::lock_guard l(mu_);
    if (snap_)
      for (const auto& p : snap_->peers)
        if (p.fqdn == fqdn) key = p.nodeKey;
  }
  auto c = remoteFiles_.updateSettings([&](desktop::RemoteSettings& s) { allowDevice(s, fqdn, key); });
  if (!c.written) log_("remote desktop: couldn't remember {}: {}", fqdn, c.written.error());
}

base::Result<Value> App::RemoteSessions() { return remoteFiles_.sessions().toJSON(); }

base::Result<Value> App::SaveRemoteSession(const Value& session) {
  RecentSession s = RecentSession::fromJSON(session);
  if (s.fqdn.empty()) return remoteFiles_.sessions().toJSON();
  checkThumb(s);
  s.at = base::formatRFC3339(clock_.now());
  return written(remoteFiles_.updateSessions([&](desktop::RemoteSessions& all) { saveRecent(all, std::move(s)); }));
}

base::Result<Value> App::ForgetRemoteSession(const std::string& fqdn) {
  return written(remoteFiles_.updateSessions([&](desktop::RemoteSessions& all) { forgetRecent(all, fqdn); }));
}

base::Result<Value> App::SetFavorite(const std::string& fqdn, bool on) {
  return written(remoteFiles_.updateSessions([&](desktop::RemoteSessions& all) { setFavorite(all, fqdn, on); }));
}

base::Result<Peer> App::RemoteConnectID(const std::string& remoteId) {
  VASSIGN(LinkedMachine m, lc_.remoteLink(remoteId));
  // The whole wait is bounded, not only each try: a service that answers
  // slowly must not hold the page for many minutes.
  auto [wait, cancel] = base::withTimeout(ctx(), kConnectIDWait);
  base::ScopedCancel release(cancel);
  // Kept on the app's clock as well, so the bound holds for every clock.
  auto deadline = clock_.monotonic() + kConnectIDWait;
  localClient status(std::chrono::duration_cast<std::chrono::seconds>(kConnectIDStatusTimeout), wait, opts_.apiBase,
                     opts_.tokenPath);
  for (int i = 0; i < kConnectIDTries; i++) {
    if (i > 0 && !clock_.sleep(wait, kConnectIDPause)) break;
    if (clock_.monotonic() >= deadline) break;
    Value v;
    if (!status.doRequest("GET", "/localapi/v0/status", std::nullopt, &v)) continue;
    for (const Peer& p : Snapshot::fromJSON(v).peers) {
      if (p.ipv4 != m.ipv4) continue;
      if (!p.online) return base::failf("{} is offline", m.name);
      return p;
    }
  }
  return base::failf("couldn't reach {}; try again", m.name);
}

base::Status App::RemoteHome(bool on) {
  if (!on) {
    RemoteView(false);
    return {};
  }
  shell().setMinSize(kRemoteHomeMinWidth, kRemoteHomeMinHeight);
  shell().setSize(kRemoteHomeWidth, kRemoteHomeHeight);
  shell().centre();
  return {};
}

}  // namespace vintrel::desktop
