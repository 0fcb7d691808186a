// The installer's runs: interactive, the silent update, and the Debian
// package's maintainer scripts.
#include <filesystem>

#include <fmt/format.h>

#include "setup/installer.h"

namespace vintrel::setup {

namespace fs = std::filesystem;

void tell(System& sys, const std::string& text, bool error) {
  if (sys.warn) sys.warn(text + "\n");
  if (sys.terminal && sys.terminal()) return;
  if (sys.message) sys.message(text, error);
}

void interactiveInstall(System& sys, const base::Result<Files>& payload, const std::string& version) {
  if (!sys.elevated()) {
    // The root copy does the work; this one only hands over.
    if (auto r = sys.relaunchElevated({}); !r)
      tell(sys, fmt::format("{} needs root rights to install.\n\n{}", kTitle, r.error().message()), true);
    return;
  }
  std::vector<Running> ended;
  auto r = payload ? install(sys, *payload, version, &ended) : base::Status(base::fail(payload.error()));
  if (!r) {
    // What the failed run ended comes back (the previous version is in
    // place), and nothing more: a refusal ended nothing.
    (void)startEnded(sys, ended);
    tell(sys, fmt::format("Installing {} failed:\n\n{}", kTitle, r.error().message()), true);
    return;
  }
  if (sys.say) sys.say(installedText(sys.paths, version));
  // The windows that were open come back for their users; the app opens
  // for the user at the console where none was.
  (void)startAfterInstall(sys, ended, true);
}

void silentUpdate(System& sys, const base::Result<Files>& payload, const std::string& version) {
  auto log = [&](const std::string& msg) { logUpdate(sys.paths.stateDir, msg, sys.clock->now()); };
  if (!sys.elevated()) {
    // Nothing can be replaced: say so where someone will look.
    std::string why = fmt::format(
        "updating to {} needs root rights: the {} service's updater runs this as root; to update by hand, run it "
        "with sudo",
        version, kTitle);
    log(why);
    sys.warn(why + "\n");
    return;
  }
  log("updating to " + version);
  std::vector<Running> ended;
  auto r = payload ? install(sys, *payload, version, &ended) : base::Status(base::fail(payload.error()));
  if (r) {
    log("installed");
  } else {
    log("install failed: " + r.error().message());
    // install puts the previous version back and starts its service itself;
    // only a service it left stopped is tried once more. A failure that
    // touched nothing leaves the running service alone.
    if (r.error().is(ErrServiceDown)) {
      if (auto again = RestartService(sys); !again)
        log("restarting the service failed too: " + again.error().message());
    }
  }
  // The tray, and the app windows that were open, for their users.
  for (const auto& f : startAfterInstall(sys, ended, false)) log(f);
}

int packageStep(System& sys, const std::vector<std::string>& args, const std::string& version) {
  auto say = [&](const std::string& s) { sys.warn(s + "\n"); };
  std::string verb = args.empty() ? "" : args.front();
  sys.package = true;
  if (verb == "configure") {
    std::vector<Running> ended;
    auto r = install(sys, {}, version, &ended);
    // The tray, and the app windows an upgrade closed, come back.
    for (const auto& f : startAfterInstall(sys, ended, false)) say(fmt::format("{}: {}", kTitle, f));
    if (!r) {
      say(fmt::format("{}: {}", kTitle, r.error().message()));
      return 1;
    }
    return 0;
  }
  if (verb == "remove") {
    // The removal goes on whatever failed here; the user hears what.
    if (auto r = Uninstall(sys, false); !r) say(fmt::format("{} was removed, with problems:\n{}", kTitle, r.error().message()));
    return 0;
  }
  say("usage: velmora-setup --package configure|remove");
  return 2;
}

}  // namespace vintrel::setup
