// File drops to the owner's other machines, the files the service saved
// here for this user, and the service's device actions (wake, boot entries,
// restart).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/app.h"

namespace vintrel::desktop {

// Where the service saves the files the owner's other machines drop here,
// under the user's home.
inline constexpr char kDropFolder[] = "Velmora Drops";
// The received-file notifications remembered for their clicks.
inline constexpr size_t kMaxNotifyFiles = 100;

class DropsFeature final : public Feature {
 public:
  explicit DropsFeature(App& app);

  void sync(const std::optional<Snapshot>& snap) override;

  // -- bound methods --
  base::Status ShowFile(const std::string& path);
  base::Result<std::vector<std::string>> PickFiles(const std::string& machine);
  base::Status SendFiles(const std::string& ipv4, const std::vector<std::string>& paths);
  base::Status CancelSend(const std::string& ipv4);
  base::Result<std::vector<std::string>> Wake(const std::string& ipv4);
  base::Result<std::vector<BootEntry>> BootEntries();
  base::Status Restart(const std::string& entry);

  // Transfers to each target; the progress event that ends it, for the
  // caller to send once the target is free again.
  base::json::Value sendFiles(const base::Context& c, const Peer& target, const std::vector<std::string>& paths);
  void notificationClicked(const std::string& id, const base::json::Value& data);
  // A file the service saved here: the page's "drop:received", and the
  // notification unless the service showed it.
  void dropReceived(const ReceivedDrop& d);
  // The folder the service saves received files in.
  base::Result<std::string> downloadsDir();
  // Shows a file selected in the file manager (drops_linux.cpp).
  base::Status revealFile(const std::string& path);

 private:
  // Follows the files the service saves for this user while it runs with
  // an owner.
  void followDropInbox(const base::Context& c);
  void notifyFile(const std::string& title, const std::string& body, const std::string& path);

  App& app_;
  // Its time limit outlasts the service's wait for a file.
  localClient inboxLc_;
  std::mutex mu_;
  std::map<std::string, base::CancelFn> sending_;
  base::CancelFn dropsStop_;  // under mu_; set while the service's drops are followed
  std::mutex notifyMu_;
  std::map<std::string, std::string> notifyFiles_;
  // The files the service told of, which the page may show.
  std::set<std::string> receivedFiles_;
};

}  // namespace vintrel::desktop
