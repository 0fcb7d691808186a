// `vintrel uninstall [--remove-keys]` and `vintrel store-setup <app id>`:
// the setup library's commands.
#pragma once

#include "cmd/vintrel/cli.h"

namespace vintrel::cli {

base::Status uninstallCmd(const Args& args);
base::Status storeSetupCmd(const Args& args);

}  // namespace vintrel::cli
