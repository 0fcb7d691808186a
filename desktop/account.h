// The account, the connection and updates: signing in and out, connecting,
// the update check, and the admin console and web links in the browser.
#pragma once

#include <string>

#include "desktop/app.h"

namespace vintrel::desktop {

class AccountFeature final : public Feature {
 public:
  explicit AccountFeature(App& app);

  // -- bound methods --
  base::Status Login();
  base::Status OpenLogin();
  base::Status SwitchAccount();
  base::Status Logout();
  base::Status Connect();
  base::Status Disconnect();
  base::Result<UpdateStatus> CheckUpdate();
  base::Status UpdateNow();
  void OpenAdmin();
  base::Status OpenURL(const std::string& address);

 private:
  App& app_;
};

// The admin console of the machine's own coordination server; fallback
// when its address is not a web address.
std::string dashboardFor(const std::string& serverUrl, const std::string& fallback);

}  // namespace vintrel::desktop
