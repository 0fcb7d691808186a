// The store edition's setup step. This build has no store package: the
// package family is always empty, so no setup is ever needed and running it
// is refused; the checks behind it stay so they can be tested.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace vintrel::desktop {

// What the setup need is read from; each member can be replaced by tests.
struct StoreEdition {
  // The running app's package family; empty outside a package.
  std::function<std::string()> packageFamily;
  // Whether the node service is installed.
  std::function<bool()> serviceInstalled;
  // The service's installed program and the one the package carries.
  std::function<std::string()> installedProgram;
  std::function<std::string()> packagedProgram;

  // Empty, "install" or "update", evaluated afresh on each call.
  std::string setupNeeded() const;
  // Runs the setup step and waits for it.
  base::Status runSetup() const;
};

// The facts of this machine.
StoreEdition linuxStore();

// Lower-case hexadecimal SHA-256 of a file's bytes.
base::Result<std::string> fileHash(const std::string& path);
// The install folder of the programs.
std::string installDir();
// The program beside the running app ("" when its own path is unknown).
std::string packagedClient();

}  // namespace vintrel::desktop
