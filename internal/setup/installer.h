// What VelmoraSetup does with its payload, by the way it was started.
#pragma once

#include <string>
#include <vector>

#include "setup/setup.h"

namespace vintrel::setup {

// Started by a person: asks for root rights (the root copy does the work),
// installs, then starts the tray and the app for the user at the console.
// Failures are shown, never returned.
void interactiveInstall(System& sys, const base::Result<Files>& payload, const std::string& version);

// "--update", started by the service's updater: installs without a word to
// anyone but update.log; after a failed install the service is registered
// and started again; then the tray, and the app when it ran before, are
// started for the user at the console.
void silentUpdate(System& sys, const base::Result<Files>& payload, const std::string& version);

// "--package configure|remove": the Debian package's maintainer scripts.
// dpkg writes and removes the files; this does everything else. The exit
// status for the script.
int packageStep(System& sys, const std::vector<std::string>& args, const std::string& version);

}  // namespace vintrel::setup
