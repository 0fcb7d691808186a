#include "cmd/vintrel/uninstall_cmd.h"

#include <fmt/format.h>

#include "client/options.h"
#include "setup/setup.h"

namespace vintrel::cli {

namespace {

bool wantsHelp(const Args& args) {
  for (const auto& a : args)
    if (a == "-h" || a == "-help" || a == "--help") return true;
  return false;
}

}  // namespace

base::Status uninstallCmd(const Args& args) {
  // Asked before anything that would ask for root rights.
  if (wantsHelp(args))
    return base::fail(usageError(fmt::format(
        "usage: {0} uninstall [--remove-keys]\n\nRemoves {1}'s programs, service, firewall rules and menu entries "
        "from this machine (asks for root rights).\n  --remove-keys   also remove its state: the login, the keys "
        "and the settings",
        client::programName, setup::kTitle)));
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
    setup::tell(sys, fmt::format("{} was removed, with problems:\n\n{}", setup::kTitle, r.error().message()), true);
  else
    setup::tell(sys, fmt::format("{} has been removed.", setup::kTitle), false);
  return {};
}

base::Status storeSetupCmd(const Args& args) {
  if (args.size() != 1 || wantsHelp(args))
    return base::fail(usageError(fmt::format("usage: {} store-setup <app id>", client::programName)));
  return base::failf(
      "there is no store edition of {} on Linux, so there is nothing to set up: install it with VelmoraSetup or the "
      "{} package (sudo apt install ./vintrel_….deb)",
      setup::kTitle, setup::kPackage);
}

}  // namespace vintrel::cli
