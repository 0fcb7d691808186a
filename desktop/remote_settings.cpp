#include "desktop/remote_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/files.h"

namespace vintrel::desktop {

namespace json = base::json;
using json::Value;

namespace {

// Far above what either file holds (12 thumbnails of 64 KiB).
constexpr size_t kMaxFileBytes = 4 << 20;

// Why a folder or file another user could have written is not trusted, or
// empty when it is this user's own and only this user can change it.
std::string untrusted(const struct stat& st) {
  if (st.st_uid != ::geteuid()) return fmt::format("it belongs to user id {}", st.st_uid);
  if (st.st_mode & 022) return fmt::format("others may change it (mode {:o})", st.st_mode & 07777);
  return "";
}

}  // namespace

RemoteSettings RemoteSettings::fromJSON(const Value& v) {
  RemoteSettings s;
  s.off = json::boolOr(v, "off");
  if (const Value* a = json::getArray(v, "allowed")) {
    for (const auto& e : *a)
      if (e.is_string()) s.allowed.push_back(e.get<std::string>());
  }
  s.clipboardOff = json::boolOr(v, "clipboardOff");
  s.clipboardNoSend = json::boolOr(v, "clipboardNoSend");
  s.clipboardNoReceive = json::boolOr(v, "clipboardNoReceive");
  if (auto it = v.find("allowedKeys"); it != v.end() && it->is_object()) {
    for (const auto& [name, key] : it->items())
      if (key.is_string()) s.allowedKeys[name] = key.get<std::string>();
  }
  return s;
}

Value RemoteSettings::toJSON() const {
  Value v = Value::object();
  v["off"] = off;
  if (allowed.empty()) {
    v["allowed"] = nullptr;
  } else {
    v["allowed"] = Value::array();
    for (const auto& a : allowed) v["allowed"].push_back(a);
  }
  v["clipboardOff"] = clipboardOff;
  v["clipboardNoSend"] = clipboardNoSend;
  v["clipboardNoReceive"] = clipboardNoReceive;
  if (!allowedKeys.empty()) {
    v["allowedKeys"] = Value::object();
    for (const auto& [name, key] : allowedKeys) v["allowedKeys"][name] = key;
  }
  return v;
}

RecentSession RecentSession::fromJSON(const Value& v) {
  RecentSession s;
  s.fqdn = json::stringOr(v, "fqdn");
  s.name = json::stringOr(v, "name");
  s.os = json::stringOr(v, "os");
  s.at = json::stringOr(v, "at");
  s.thumb = json::stringOr(v, "thumb");
  s.remoteId = json::stringOr(v, "remoteId");
  return s;
}

Value RecentSession::toJSON() const {
  Value v = Value::object();
  v["fqdn"] = fqdn;
  v["name"] = name;
  v["os"] = os;
  v["at"] = at;
  if (!thumb.empty()) v["thumb"] = thumb;
  if (!remoteId.empty()) v["remoteId"] = remoteId;
  return v;
}

RemoteSessions RemoteSessions::fromJSON(const Value& v) {
  RemoteSessions s;
  if (const Value* r = json::getArray(v, "recent")) {
    for (const auto& e : *r)
      if (e.is_object()) s.recent.push_back(RecentSession::fromJSON(e));
  }
  s.favorites = json::getStrings(v, "favorites").value_or(std::vector<std::string>{});
  return s;
}

Value RemoteSessions::toJSON() const {
  Value v = Value::object();
  v["recent"] = Value::array();
  for (const auto& r : recent) v["recent"].push_back(r.toJSON());
  v["favorites"] = Value::array();
  for (const auto& f : favorites) v["favorites"].push_back(f);
  return v;
}

RemoteFiles::RemoteFiles(std::string dir, base::Logger log) : dir_(std::move(dir)), log_(std::move(log)) {}

Value RemoteFiles::load(const char* name, bool* distrusted) const {
  if (distrusted) *distrusted = false;
  auto distrust = [&] {
    if (distrusted) *distrusted = true;
    return Value(nullptr);
  };
  if (dir_.empty()) return nullptr;
  std::string path = dir_ + "/" + name;
  // Opened without following links and checked on the opened objects, so
  // nothing can be swapped in between the check and the read.
  base::Fd dfd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dfd.get() < 0) {
    if (errno == ENOENT) return nullptr;
    log_("remote settings: ignoring {}: {}", dir_, base::sysError("open", errno).message());
    return distrust();
  }
  struct stat st;
  if (::fstat(dfd.get(), &st) < 0) return distrust();
  if (auto why = untrusted(st); !why.empty()) {
    log_("remote settings: ignoring the folder {}: {}", dir_, why);
    return distrust();
  }
  base::Fd fd(::openat(dfd.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return nullptr;
    log_("remote settings: ignoring {}: {}", path, base::sysError("open", errno).message());
    return distrust();
  }
  if (::fstat(fd.get(), &st) < 0) return distrust();
  std::string why = !S_ISREG(st.st_mode) ? "it is not a plain file" : untrusted(st);
  if (!why.empty()) {
    log_("remote settings: ignoring {}: {}", path, why);
    return distrust();
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return nullptr;
    if (n == 0) break;
    data.append(buf, size_t(n));
    if (data.size() > kMaxFileBytes) return nullptr;
  }
  auto v = json::parse(data);
  return v ? *v : Value(nullptr);
}

base::Status RemoteFiles::store(const char* name, const std::string& data) const {
  if (dir_.empty())
    return base::failf(
        "can't tell where your settings go: neither XDG_CONFIG_HOME nor HOME is set; set HOME and start the app again");
  VTRY(base::ensurePrivateDir(dir_, 0700));
  return base::writeFileAtomic(dir_ + "/" + name, data, 0600);
}

// What a file that can't be trusted stands for: the user may have turned
// remote control off in it, so it stays off, and no machine is let in
// without asking.
RemoteSettings RemoteFiles::readSettings() const {
  bool distrusted = false;
  auto s = RemoteSettings::fromJSON(load(kRemoteSettingsFile, &distrusted));
  if (distrusted) {
    s = RemoteSettings{};
    s.off = true;
    log_("remote settings: remote control counts as off until {} is yours alone (chmod 600) or is chosen again",
         dir_ + "/" + kRemoteSettingsFile);
  }
  return s;
}

RemoteSettings RemoteFiles::settings() const {
  std::lock_guard l(settingsMu_);
  return readSettings();
}

Changed<RemoteSettings> RemoteFiles::updateSettings(const std::function<void(RemoteSettings&)>& change) {
  std::lock_guard l(settingsMu_);
  auto s = readSettings();
  change(s);
  auto written = store(kRemoteSettingsFile, json::indented(s.toJSON()));
  return {std::move(s), std::move(written)};
}

RemoteSessions RemoteFiles::sessions() const {
  std::lock_guard l(sessionsMu_);
  return RemoteSessions::fromJSON(load(kRemoteSessionsFile));
}

Changed<RemoteSessions> RemoteFiles::updateSessions(const std::function<void(RemoteSessions&)>& change) {
  std::lock_guard l(sessionsMu_);
  auto s = RemoteSessions::fromJSON(load(kRemoteSessionsFile));
  change(s);
  auto written = store(kRemoteSessionsFile, json::compact(s.toJSON()));
  return {std::move(s), std::move(written)};
}

std::string remoteFilesDir(const std::function<const char*(const char*)>& getenv) {
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/Velmora";
  const char* home = getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.config/Velmora";
  return "";
}

void allowDevice(RemoteSettings& s, const std::string& fqdn, const std::string& nodeKey) {
  if (fqdn.empty()) return;
  if (std::find(s.allowed.begin(), s.allowed.end(), fqdn) == s.allowed.end()) s.allowed.push_back(fqdn);
  // The machine the user just let in is the one trusted under this name.
  if (!nodeKey.empty()) s.allowedKeys[fqdn] = nodeKey;
}

void forgetDevice(RemoteSettings& s, const std::string& fqdn) {
  std::erase(s.allowed, fqdn);
  s.allowedKeys.erase(fqdn);
}

void checkThumb(RecentSession& s) {
  if (s.thumb.size() > kMaxThumbChars || !s.thumb.starts_with(kThumbPrefix)) s.thumb.clear();
}

void saveRecent(RemoteSessions& all, RecentSession s) {
  if (s.thumb.empty()) {
    for (const auto& r : all.recent) {
      if (r.fqdn == s.fqdn && !r.thumb.empty()) {
        s.thumb = r.thumb;
        break;
      }
    }
  }
  std::erase_if(all.recent, [&](const RecentSession& r) { return r.fqdn == s.fqdn; });
  all.recent.insert(all.recent.begin(), std::move(s));
  if (all.recent.size() > kMaxRecentSessions) all.recent.resize(kMaxRecentSessions);
}

void forgetRecent(RemoteSessions& all, const std::string& fqdn) {
  std::erase_if(all.recent, [&](const RecentSession& r) { return r.fqdn == fqdn; });
}

void setFavorite(RemoteSessions& all, const std::string& fqdn, bool on) {
  std::erase(all.favorites, fqdn);
  if (on) all.favorites.push_back(fqdn);
}

}  // namespace vintrel::desktop
