// The service preferences ("prefs.json" in the state folder).
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace vintrel::daemon {

inline constexpr char kPrefsFile[] = "prefs.json";

// Keys in this order; wantRunning is always written, the rest are left out
// when empty or false.
struct Prefs {
  bool wantRunning = true;
  std::string serverUrl;
  bool agentsOff = false;
  bool terminal = false;
  // The lockdown setting, kept as stored; its controller reads and writes it.
  std::optional<base::json::Value> lockdown;

  base::json::Value toJSON() const;
  // Decodes over the defaults; a member of the wrong type is skipped.
  static Prefs fromJSON(const base::json::Value& v);
  bool operator==(const Prefs&) const = default;
};

// The defaults when the file is missing, unreadable or not JSON.
Prefs loadPrefsFile(const std::string& stateDir);
// Indented by two blanks, through a private ".tmp" sibling and a rename.
base::Status savePrefsFile(const std::string& stateDir, const Prefs& p);

// The lockdown setting's state: "" when off or absent, "on" when confirmed,
// "trial" otherwise.
std::string lockdownState(const Prefs& p);

}  // namespace vintrel::daemon
