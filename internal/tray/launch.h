// Programs the tray starts for the user: the desktop app and the browser.
// It already runs as the user, so they start as that user, by absolute path
// with an argument list, with only the session's variables, and are not
// waited for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tray/paths.h"

namespace vintrel::tray {

inline constexpr char kXdgOpen[] = "/usr/bin/xdg-open";

// Only http and https addresses are opened.
bool isWebAddress(std::string_view url);

// "NAME=value" for the variables a program of the desktop session needs;
// the desktop app also gets the system's own VELMORA_ and VINTREL_ settings.
std::vector<std::string> sessionEnvironment(const Getenv& getenv, bool forApp);

// Starts program with args and env, without waiting for it.
base::Status startDetached(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env);

// Failures are written to standard error; nothing else happens.
void openApp(const std::string& target);
void openURL(const std::string& url);

}  // namespace vintrel::tray
