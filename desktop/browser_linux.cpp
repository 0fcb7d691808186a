#include <glib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/browser.h"

namespace vintrel::desktop {

namespace {

constexpr char kXdgOpen[] = "/usr/bin/xdg-open";
constexpr char kPath[] = "PATH=/usr/local/bin:/usr/bin:/bin";

// What the user's browser needs of the session, and nothing else.
constexpr const char* kPassed[] = {
    "DISPLAY",         "WAYLAND_DISPLAY", "XAUTHORITY",      "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
    "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "XDG_DATA_HOME",
    "XDG_CONFIG_HOME", "DESKTOP_SESSION", "HOME",            "USER",            "LOGNAME",
    "LANG",            "LC_ALL",          "BROWSER",
};

}  // namespace

std::vector<std::string> browserEnvironment(const std::function<const char*(const char*)>& getenv) {
  std::vector<std::string> env{kPath};
  for (const char* name : kPassed)
    if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

base::Status openBrowser(const std::string& url) {
  std::vector<std::string> env = browserEnvironment([](const char* n) { return std::getenv(n); });
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = kXdgOpen;
  std::string arg = url;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  GError* err = nullptr;
  // Not waited for: the browser may live on; GLib's double fork leaves no zombie.
  if (!g_spawn_async(nullptr, argv, envp.data(), G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr, &err)) {
    base::Error e(err->message);
    g_error_free(err);
    return base::fail(std::move(e));
  }
  return {};
}

}  // namespace vintrel::desktop
