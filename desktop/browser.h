// Opening addresses in the user's browser: xdg-open by absolute path with
// the address as its one argument and only the session's variables.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vintrel::desktop {

base::Status openBrowser(const std::string& url);
// The environment xdg-open gets, read through getenv.
std::vector<std::string> browserEnvironment(const std::function<const char*(const char*)>& getenv);

}  // namespace vintrel::desktop
