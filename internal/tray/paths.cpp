#include "tray/paths.h"

#include <unistd.h>

#include "base/files.h"
#include "base/text.h"
#include "setup/setup.h"

namespace vintrel::tray {

namespace {

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return {};
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string readTrimmed(const std::string& path) {
  if (path.empty()) return {};
  auto r = base::readFile(path);
  return r ? std::string(base::trimSpace(*r)) : std::string();
}

}  // namespace

Paths Paths::fromEnvironment(const Getenv& getenv) {
  Paths p;
  p.installDir = setup::InstallDir(getenv);
  // Relative values don't count, as the base-directory rules say.
  if (const char* s = getenv("XDG_STATE_HOME"); s && s[0] == '/') {
    p.stateHome = s;
  } else if (const char* h = getenv("HOME"); h && h[0] == '/') {
    p.stateHome = join(h, ".local/state");
  }
  return p;
}

std::string Paths::appTarget() const {
  std::string app = join(installDir, kAppName);
  return ::access(app.c_str(), X_OK) == 0 ? app : std::string();
}

std::string Paths::installStamp() const { return readTrimmed(join(installDir, kInstallStampFile)); }

std::string Paths::seenPath() const { return stateHome.empty() ? std::string() : stateHome + "/Velmora/" + kSeenFile; }

bool Paths::justInstalled() const {
  std::string stamp = installStamp();
  return !stamp.empty() && stamp != readTrimmed(seenPath());
}

void Paths::markInstallSeen() const {
  std::string seen = seenPath();
  if (seen.empty()) return;
  if (!base::makeDirs(stateHome + "/Velmora", 0700)) return;
  (void)base::writeFileAtomic(seen, installStamp(), 0600);
}

}  // namespace vintrel::tray
