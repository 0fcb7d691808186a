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

class RemoteHomeFeature final : public Feature {
 public:
  explicit RemoteHomeFeature(App& app);

  // -- bound methods --
  base::Result<base::json::Value> RemoteSessions();
  base::Result<base::json::Value> SaveRemoteSession(const base::json::Value& session);
  base::Result<base::json::Value> ForgetRemoteSession(const std::string& fqdn);
  base::Result<base::json::Value> SetFavorite(const std::string& fqdn, bool on);
  base::Result<Peer> RemoteConnectID(const std::string& remoteId);
  base::Status RemoteHome(bool on);
  base::Result<base::json::Value> RemoteSettings();
  base::Result<base::json::Value> SetRemoteOff(bool off);
  base::Result<base::json::Value> ForgetRemoteDevice(const std::string& fqdn);

 private:
  App& app_;
};

}  // namespace vintrel::desktop
