// VelmoraSetup: the installer and silent updater, carrying the programs of
// its own build (see setup/payload.h).
//   VelmoraSetup                       interactive install
//   VelmoraSetup --update              silent update, for the service's updater
//   VelmoraSetup --package configure|remove   the Debian package's scripts
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "setup/installer.h"
#include "setup/payload.h"
#include "setup/setup.h"

int main(int argc, char** argv) {
  using namespace vintrel;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto& sys = setup::defaultSystem();
  if (!args.empty() && args.front() == "--package") {
    sys.paths = setup::packagePaths();
    return setup::packageStep(sys, {args.begin() + 1, args.end()}, setup::kVersion);
  }
  // The payload is read from this very file, also when it was started
  // through a descriptor (the updater's verified download).
  int self = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  base::Result<setup::Files> payload =
      self < 0 ? base::Result<setup::Files>(base::fail(base::sysError("open this program", errno)))
               : setup::readPayload(self);
  if (!args.empty() && args.front() == "--update")
    setup::silentUpdate(sys, payload, setup::kVersion);
  else
    setup::interactiveInstall(sys, payload, setup::kVersion);
  return 0;
}
