// The user's remote-desktop choices ("remote.json") and the machines this
// user recently controlled ("sessions.json"), in the user's own settings
// folder. Each file is read again on every use, and each change is one
// load, one change and one atomic write under the file's own lock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace vintrel::desktop {

inline constexpr char kRemoteSettingsFile[] = "remote.json";
inline constexpr char kRemoteSessionsFile[] = "sessions.json";
inline constexpr size_t kMaxRecentSessions = 12;
// Longest thumbnail kept, in characters of its data URL.
inline constexpr size_t kMaxThumbChars = 65536;
inline constexpr std::string_view kThumbPrefix = "data:image/jpeg;base64,";

struct RemoteSettings {
  bool off = false;
  std::vector<std::string> allowed;  // fully qualified names admitted without asking
  bool clipboardOff = false;
  bool clipboardNoSend = false;
  bool clipboardNoReceive = false;
  // The node key each remembered machine had when it was remembered; a
  // machine without one (remembered by an older version) is asked for.
  std::map<std::string, std::string> allowedKeys;

  // Key by key: a key of the wrong type keeps its default.
  static RemoteSettings fromJSON(const base::json::Value& v);
  // Every key, in the file's order; an empty `allowed` is null.
  base::json::Value toJSON() const;
};

struct RecentSession {
  std::string fqdn;
  std::string name;
  std::string os;
  std::string at;        // RFC 3339, local zone
  std::string thumb;     // left out when empty
  std::string remoteId;  // left out when empty

  static RecentSession fromJSON(const base::json::Value& v);
  base::json::Value toJSON() const;
};

struct RemoteSessions {
  std::vector<RecentSession> recent;  // newest first
  std::vector<std::string> favorites;

  static RemoteSessions fromJSON(const base::json::Value& v);
  base::json::Value toJSON() const;
};

// A change's result: the changed content, also when writing it failed.
template <class T>
struct Changed {
  T value;
  base::Status written;
};

// A change as the page gets it: the changed content, or why it wasn't
// written.
template <class T>
base::Result<base::json::Value> written(const Changed<T>& c) {
  if (!c.written) return base::fail(c.written.error());
  return c.value.toJSON();
}

// The two files in one folder. An empty folder means none could be found:
// reads give defaults and writes fail, rather than falling back to a folder
// other users can write.
class RemoteFiles {
 public:
  explicit RemoteFiles(std::string dir, base::Logger log = {});

  const std::string& dir() const { return dir_; }

  RemoteSettings settings() const;
  Changed<RemoteSettings> updateSettings(const std::function<void(RemoteSettings&)>& change);
  RemoteSessions sessions() const;
  Changed<RemoteSessions> updateSessions(const std::function<void(RemoteSessions&)>& change);

 private:
  // The file's JSON, or null when it is missing, not this user's own,
  // writable by others, or not JSON; distrusted (when given) tells the
  // file was there but can't be trusted.
  base::json::Value load(const char* name, bool* distrusted = nullptr) const;
  RemoteSettings readSettings() const;
  base::Status store(const char* name, const std::string& data) const;

  std::string dir_;
  base::Logger log_;
  mutable std::mutex settingsMu_;
  mutable std::mutex sessionsMu_;
};

// "$XDG_CONFIG_HOME/Velmora", else "$HOME/.config/Velmora"; empty when
// neither variable holds an absolute path.
std::string remoteFilesDir(const std::function<const char*(const char*)>& getenv);

// The changes the bound methods make.
void allowDevice(RemoteSettings& s, const std::string& fqdn, const std::string& nodeKey = "");
void forgetDevice(RemoteSettings& s, const std::string& fqdn);
// Puts s first, keeping an older thumbnail of the same machine when s has
// none, one entry per machine, at most kMaxRecentSessions.
void saveRecent(RemoteSessions& all, RecentSession s);
// Drops a thumbnail that is too long or not a JPEG data URL.
void checkThumb(RecentSession& s);
void forgetRecent(RemoteSessions& all, const std::string& fqdn);
void setFavorite(RemoteSessions& all, const std::string& fqdn, bool on);

}  // namespace vintrel::desktop
