// VelmoraSetup: the installer and silent updater, carrying the programs of
// its own build (see setup/payload.h).
//   VelmoraSetup                       interactive install
//   VelmoraSetup --update              silent update, for the service's updater
//   VelmoraSetup --package configure|remove   the Debian package's scripts
//   VelmoraSetup --help | --version
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/version.h"
#include "setup/installer.h"
#include "setup/payload.h"
#include "setup/setup.h"

int main(int argc, char** argv) {
  using namespace vintrel;
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string version(base::programVersion());
  // Asked on a terminal, never an install.
  if (!args.empty() && (args.front() == "--help" || args.front() == "-h")) {
    std::fputs(fmt::format("Usage: VelmoraSetup [--update | --help | --version]\n"
                           "\n"
                           "Installs {0} {1} on this machine, or updates it: the programs in {2}, the service "
                           "vintrel.service,\n"
                           "the command line vintrel, the desktop app and the tray (asks for root rights).\n"
                           "  --update    update silently, logging to {3}/update.log (the service's updater runs "
                           "this)\n"
                           "Remove it again with `sudo vintrel uninstall`.\n",
                           setup::kTitle, version, setup::InstallDir(), setup::StateDir())
                   .c_str(),
               stdout);
    return 0;
  }
  if (!args.empty() && args.front() == "--version") {
    std::fputs(fmt::format("VelmoraSetup {}\n", version).c_str(), stdout);
    return 0;
  }
  auto& sys = setup::defaultSystem();
  if (!args.empty() && args.front() == "--package") {
    sys.paths = setup::packagePaths();
    return setup::packageStep(sys, {args.begin() + 1, args.end()}, version);
  }
  // The payload is read from this very file, also when it was started
  // through a descriptor (the updater's verified download).
  int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  base::Result<setup::Files> payload =
      self < 0 ? base::Result<setup::Files>(base::fail(base::sysError("open this program", errno)))
               : setup::readPayload(self);
  if (!args.empty() && args.front() == "--update")
    setup::silentUpdate(sys, payload, version);
  else
    setup::interactiveInstall(sys, payload, version);
  return 0;
}
