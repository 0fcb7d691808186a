// The remote-desktop host as the app runs it: started and stopped by the
// watcher as the status asks, and the page's methods for its requests and
// sessions.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/app.h"

namespace vintrel::desktop {

class RemoteHostFeature final : public Feature {
 public:
  explicit RemoteHostFeature(App& app);

  void sync(const std::optional<Snapshot>& snap) override;
  // Closes the host: its sessions end while the window and the service they
  // tell of it are still there.
  void stop() override;

  // -- bound methods --
  void RemoteDecide(const std::string& id, bool allow, bool remember, const std::string& fqdn);
  std::string RemoteBrowserURL();
  void RemoteStop();
  std::string RemoteCaptureURL(const std::string& id);
  base::json::Value RemoteRunning();
  base::json::Value RemoteWaiting();

  std::shared_ptr<RemoteHost> remote();

 private:
  // Adds a machine to the remote settings' always-allowed list.
  void rememberDevice(const std::string& fqdn);

  App& app_;
  std::mutex mu_;  // guards host_
  std::shared_ptr<RemoteHost> host_;
};

// The remote-desktop host on the mesh address, fed by the service's
// hand-off; what the entry gives AppOptions::startRemoteHost.
base::Result<std::shared_ptr<RemoteHost>> startMeshHost(App& app, const std::string& ipv4, bool self);

}  // namespace vintrel::desktop
