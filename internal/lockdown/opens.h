// What the node service and the rescue process share: the routine that
// checks a knock and opens SSH, the record of every opening (a file in
// "emergency-opens", so an opening outlives a restart and every use of the
// key is reported once), the re-opening of those still in force, the
// rescue process's status file "rescue.json", and the files both read.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "lockdown/key.h"
#include "lockdown/system.h"
#include "lockdown/verifier.h"
#include "netip/netip.h"

namespace vintrel::lockdown {

// One emergency opening, one file.
struct emergencyOpen {
  std::string IP;  // an IPv4-mapped address written as IPv4
  base::SysTime At{};
  base::SysTime Until{};
  bool Reported = false;
  std::string file;  // set when read

  base::json::Value toJSON() const;
  static std::optional<emergencyOpen> fromJSON(const base::json::Value& v);
};

// The rescue process's heartbeat.
struct rescueStatus {
  int64_t PID = 0;
  base::SysTime UpdatedAt{};
  bool Listening = false;  // holds the knock port, with a key
  bool Waiting = false;    // has a key and waits for the port, which another process holds
  base::SysTime ReadyAt{};  // zero: not set

  base::json::Value toJSON() const;
  static std::optional<rescueStatus> fromJSON(const base::json::Value& v);
};

// Where the rescue process's unit is installed; tests point it elsewhere.
extern std::string rescueUnitPath;

// Checks the knock and, when it is good, keeps its nonce in the state
// folder dir and opens the SSH ports for its source for the opening's
// period: the ports opened, none when nothing was. Refusals are logged as
// the verifier allows; non-knocks never.
std::optional<std::vector<int>> openForKnock(lockdownSystem& sys, Verifier& v, const std::string& dir,
                                             std::span<const uint8_t> packet, const netip::Addr& source,
                                             base::SysTime now, const base::Logger& logf);

// The nonces of accepted knocks live in a file of the state folder, written
// by whichever listener holds the knock port each time it accepts one
// (before SSH opens), and read by whoever holds it next: the service and
// the rescue process hand the port over, also when one of them dies, and
// a knock taken before the hand-over must not be taken again after it.
base::Status saveNonces(const std::string& dir, Verifier& v, base::SysTime now);
// Adds the kept nonces to v; a missing or damaged file adds none.
void loadNonces(const std::string& dir, Verifier& v);

// "1700000000000000000-203_0_113_5.json"
std::string openFileName(const emergencyOpen& o);
base::Status recordOpen(const std::string& dir, const emergencyOpen& o);
// The openings in force and those finished but not yet reported, oldest
// first; with remove, damaged files and finished, reported ones are
// deleted.
std::vector<emergencyOpen> readOpens(const std::string& dir, base::SysTime now, bool remove);
// Opens SSH again for every recorded opening still in force, for the time
// it has left; the latest end re-opened (zero when none).
base::SysTime reopen(lockdownSystem& sys, const std::string& dir, base::SysTime now, const base::Logger& logf);

std::optional<rescueStatus> readRescueStatus(const std::string& dir);
// "active", "starting", "not installed" or "not running".
std::string rescueState(const std::string& dir, base::SysTime now);
// Whether the rescue process is ready to hear knocks in the service's
// place: fresh, past its start-up wait, and holding the knock port or
// waiting for it (it takes the port the moment the service lets go).
bool rescueReady(const std::string& dir, base::SysTime now);

// Compact JSON through a ".tmp" sibling of mode 0600 and a rename.
base::Status writeJSONFile(const std::string& path, const base::json::Value& v);
// The key of "emergency.key" when the file parses and holds 32 bytes.
std::optional<Key> readKeyFile(const std::string& dir);
// Whether "prefs.json" holds a lockdown record that is on (a trial too).
bool lockdownOn(const std::string& dir);

std::string joinPath(const std::string& dir, std::string_view name);

}  // namespace vintrel::lockdown
