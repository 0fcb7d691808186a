// Where the tray finds the service's token, the desktop app and the install
// stamp, and its first-run marker: the one thing it keeps.
#pragma once

#include <functional>
#include <string>

namespace vintrel::tray {

inline constexpr char kAppName[] = "Velmora";
inline constexpr char kInstallStampFile[] = "install-stamp";
inline constexpr char kSeenFile[] = "seen-install";

using Getenv = std::function<const char*(const char*)>;

struct Paths {
  // The setup's install folder, which tests may move (setup::kInstallDirEnv).
  std::string installDir;
  // The user's local state folder ($XDG_STATE_HOME, else ~/.local/state);
  // empty when neither is known.
  std::string stateHome;

  static Paths fromEnvironment(const Getenv& getenv);

  // The desktop app beside the other programs, or empty when there is none.
  std::string appTarget() const;
  // The install stamp without surrounding white space; empty when unreadable.
  std::string installStamp() const;
  std::string seenPath() const;
  // An install stamp that differs from the one this user's tray acted on.
  bool justInstalled() const;
  // Records the current install stamp as acted on; failures are ignored.
  void markInstallSeen() const;
};

}  // namespace vintrel::tray
