#include "cmd/vintrel/uninstall_cmd.h"

#include <fmt/format.h>

#include "client/options.h"
#include "setup/setup.h"

namespace vintrel::cli {

base::Status uninstallCmd(const Args& args) {
  auto& sys = setup::defaultSystem();
  if (!sys.elevated()) {
    Args again = {"uninstall"};
    again.insert(again.end(), args.begin(), args.end());
    return sys.relaunchElevated(again);
  }
  // Only the first word counts.
  bool removeKeys = !args.empty() && args.front() == "--remove-keys";
  auto r = setup::Uninstall(sys, removeKeys);
  // An install the package manager keeps is left to it, and nothing was done.
  if (!r && r.error().is(setup::ErrPackageInstall)) return r;
  if (!r)
    sys.message(fmt::format("{} was removed, with problems:\n\n{}", setup::kTitle, r.error().message()), true);
  else
    sys.message(fmt::format("{} has been removed.", setup::kTitle), false);
  return {};
}

base::Status storeSetupCmd(const Args& args) {
  if (args.size() != 1) return base::failf("usage: {} store-setup <app id>", client::programName);
  return base::failf(
      "there is no store edition of {} on Linux, so there is nothing to set up: install it with VelmoraSetup or the "
      "{} package (sudo apt install ./vintrel_….deb)",
      setup::kTitle, setup::kPackage);
}

}  // namespace vintrel::cli
