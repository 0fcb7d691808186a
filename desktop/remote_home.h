// The remote home screen: this computer's remote settings, the recent and
// favourite machines, and connecting by remote id.
#pragma once

#include <string>

#include "desktop/app.h"

namespace vintrel::desktop {

// Connecting by remote id: tries of the status, the pause between them, one
// status call's limit and the limit of the whole wait.
inline constexpr int kConnectIDTries = 30;
inline constexpr auto kConnectIDPause = 500ms;
inline constexpr auto kConnectIDStatusTimeout = 5s;
inline constexpr auto kConnectIDWait = 20s;
// Asking a machine's port why its host took no viewer: the longest wait.
inline constexpr auto kUnreachableWait = 5s;

class RemoteHomeFeature final : public Feature {
 public:
  explicit RemoteHomeFeature(App& app);

  // -- bound methods --
  base::Result<base::json::Value> RemoteSessions();
  base::Result<base::json::Value> SaveRemoteSession(const base::json::Value& session);
  base::Result<base::json::Value> ForgetRemoteSession(const std::string& fqdn);
  base::Result<base::json::Value> SetFavorite(const std::string& fqdn, bool on);
  base::Result<Peer> RemoteConnectID(const std::string& remoteId);
  // Why the host at address (a machine's mesh address or name) took no
  // viewer, as that machine's service answers on its port: "notallowed"
  // while the person there holds the app back; empty otherwise.
  std::string RemoteUnreachable(const std::string& address);
  base::Status RemoteHome(bool on);
  base::Result<base::json::Value> RemoteSettings();
  base::Result<base::json::Value> SetRemoteOff(bool off);
  base::Result<base::json::Value> ForgetRemoteDevice(const std::string& fqdn);

 private:
  App& app_;
};

}  // namespace vintrel::desktop
