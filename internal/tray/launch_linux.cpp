#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tray/launch.h"

extern char** environ;

namespace vintrel::tray {

namespace {

constexpr char kPath[] = "PATH=/usr/local/bin:/usr/bin:/bin";

constexpr const char* kSession[] = {
    "DISPLAY",         "WAYLAND_DISPLAY", "XAUTHORITY",    "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
    "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "XDG_DATA_HOME",
    "XDG_CONFIG_HOME", "XDG_STATE_HOME",  "XDG_CACHE_HOME", "DESKTOP_SESSION", "HOME",
    "USER",            "LOGNAME",         "LANG",           "LC_ALL",          "BROWSER",
};

void report(const char* what, const base::Error& e) { std::fprintf(stderr, "vintrel-tray: %s: %s\n", what, e.what()); }

}  // namespace

bool isWebAddress(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

std::vector<std::string> sessionEnvironment(const Getenv& getenv, bool forApp) {
  std::vector<std::string> env{kPath};
  for (const char* name : kSession)
    if (const char* v = getenv(name)) env.push_back(std::string(name) + "=" + v);
  if (forApp) {
    for (char** e = environ; e && *e; ++e)
      if (std::strncmp(*e, "VELMORA_", 8) == 0 || std::strncmp(*e, "VINTREL_", 8) == 0) env.emplace_back(*e);
  }
  return env;
}

base::Status startDetached(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  std::vector<std::string> argvS{program};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS = env;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);
  GError* err = nullptr;
  // GLib's double fork leaves no child of ours to reap.
  if (!g_spawn_async("/", argv.data(), envp.data(), GSpawnFlags(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL),
                     nullptr, nullptr, nullptr, &err)) {
    base::Error e(err ? err->message : "can't start " + program);
    if (err) g_error_free(err);
    return base::fail(std::move(e));
  }
  return {};
}

void openApp(const std::string& target) {
  if (target.empty() || target[0] != '/') return;
  if (auto r = startDetached(target, {}, sessionEnvironment(std::getenv, true)); !r) report("open the app", r.error());
}

void openURL(const std::string& url) {
  if (!isWebAddress(url)) return;
  if (auto r = startDetached(kXdgOpen, {url}, sessionEnvironment(std::getenv, false)); !r)
    report("open the browser", r.error());
}

}  // namespace vintrel::tray
