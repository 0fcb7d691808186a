#include "client/state.h"

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "base/files.h"
#include "client/json_file.h"
#include "client/json_util.h"
#include "client/server_url.h"
#include "wgkey/wgkey.h"

namespace vintrel::client {

namespace json = base::json;

std::string defaultServerURL = "https://control.velmora.net";

json::Value State::toJSON() const {
  json::Value v = json::Value::object();
  v["serverUrl"] = serverUrl;
  v["interface"] = interface;
  v["listenPort"] = listenPort;
  v["privateKey"] = privateKey;
  v["publicKey"] = publicKey;
  v["discoKey"] = discoKey;
  v["nodeToken"] = nodeToken;
  v["nodeId"] = nodeId;
  v["name"] = name;
  v["ipv4"] = ipv4;
  v["domain"] = domain;
  return v;
}

base::Result<State> State::decode(const json::Value& v) {
  State s;
  jsonutil::strictMembers m(v);
  m.text("serverUrl", s.serverUrl);
  m.text("interface", s.interface);
  if (m.present("listenPort")) {
    auto port = json::getInt(v, "listenPort");
    if (port && *port >= 0 && *port <= 65535) {
      s.listenPort = static_cast<int>(*port);
    } else {
      m.bad("listenPort must be a port number, 0 to 65535");
    }
  }
  m.text("privateKey", s.privateKey);
  m.text("publicKey", s.publicKey);
  m.text("discoKey", s.discoKey);
  m.text("nodeToken", s.nodeToken);
  m.text("nodeId", s.nodeId);
  m.text("name", s.name);
  m.text("ipv4", s.ipv4);
  m.text("domain", s.domain);
  VTRY(m.result("fix the file or restore it from a backup (it was left as it is)"));
  return s;
}

std::string DefaultStateDir() { return kDefaultStateDir; }

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

namespace {

// Takes group and other access away from everything under the open folder
// fd. Symbolic links are left alone and never followed.
base::Status narrowTree(int dirfd, const std::string& path, int depth) {
  if (depth > 16) return {};
  int fd = ::dup(dirfd);
  if (fd < 0) return base::fail(base::sysError("dup " + path, errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return base::fail(base::sysError("list " + path, err));
  }
  base::Status result;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st;
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) continue;
    std::string sub = joinPath(path, n);
    if (S_ISDIR(st.st_mode)) {
      int sfd = ::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sfd < 0) {
        result = base::fail(base::sysError("open " + sub, errno));
        break;
      }
      if (::fchmod(sfd, st.st_mode & 0700) < 0) result = base::fail(base::sysError("chmod " + sub, errno));
      if (result) result = narrowTree(sfd, sub, depth + 1);
      ::close(sfd);
      if (!result) break;
    } else if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      int ffd = ::openat(dirfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (ffd < 0) {
        result = base::fail(base::sysError("open " + sub, errno));
        break;
      }
      if (::fchmod(ffd, st.st_mode & 0700) < 0) result = base::fail(base::sysError("chmod " + sub, errno));
      ::close(ffd);
      if (!result) break;
    }
  }
  ::closedir(d);
  return result;
}

// The process that writes "<name>.<pid>.<n>.tmp" (base::writeFileAtomic),
// or 0 when the name is not of that form.
pid_t tmpWriter(std::string_view name) {
  constexpr std::string_view suffix = ".tmp";
  if (!name.ends_with(suffix)) return 0;
  name.remove_suffix(suffix.size());
  auto number = [&](std::string_view& rest) -> std::optional<uint64_t> {
    auto dot = rest.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == rest.size()) return std::nullopt;
    auto digits = rest.substr(dot + 1);
    uint64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9' || v > (uint64_t{1} << 40)) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    rest = rest.substr(0, dot);
    return v;
  };
  if (!number(name)) return 0;
  auto pid = number(name);
  if (!pid || name.empty() || *pid == 0 || *pid > static_cast<uint64_t>(INT32_MAX)) return 0;
  return static_cast<pid_t>(*pid);
}

// Removes what writes of processes that no longer run left behind (killed
// between writing and renaming). Writes of this process and of others that
// still run are left to finish.
void removeStaleTemporaries(int dirfd) {
  // A listing of its own: a dup would share (and move) the folder's offset.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = tmpWriter(e->d_name);
    if (pid == 0 || pid == ::getpid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    struct stat st;
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) stale.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& n : stale) ::unlinkat(dirfd, n.c_str(), 0);
}

}  // namespace

base::Status secureStateDir(const std::string& dir) {
  VTRY(base::ensurePrivateDir(dir, 0700));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::fail(base::sysError("open " + dir, errno));
  removeStaleTemporaries(fd);
  auto r = narrowTree(fd, dir, 0);
  ::close(fd);
  return r;
}

base::Result<Loaded<State>> LoadState(const std::string& dir) {
  std::string path = joinPath(dir, kStateFile);
  VASSIGN(auto v, readJSONValue(path));
  Loaded<State> l;
  if (!v) return l;
  // A member that can't be read is an error, never a gap: filling the gap
  // (a new key pair under the old id and token) would cost the machine its
  // identity.
  auto st = State::decode(*v);
  if (!st) return base::fail(std::move(st).error().wrap(path));
  l.value = std::move(*st);
  l.exists = true;
  if (l.value.interface == kFormerDefaultInterface) l.value.interface = kDefaultInterface;
  return l;
}

base::Status SaveState(const std::string& dir, const State& st) { return writeJSON(joinPath(dir, kStateFile), st); }

base::Status fillDefaults(State& st, const std::string& server, const std::string& iface, int port,
                          const base::Logger& logf) {
  // A refused server leaves the state as it was and says nothing else.
  if (!server.empty()) VTRY(checkServerURL(server));
  if (st.privateKey.empty()) {
    VASSIGN(wgkey::Pair p, wgkey::Generate());
    st.privateKey = std::move(p.privateKey);
    st.publicKey = std::move(p.publicKey);
    logf("generated a new WireGuard key pair");
  } else {
    // The node key is always the one that belongs to the private key, so a
    // state file that lost or garbled it can't register a key we can't use.
    auto pub = wgkey::PublicFromPrivate(st.privateKey);
    if (!pub)
      return base::failf(
          "the WireGuard private key in {} is damaged ({}); restore the file from a backup, or remove its "
          "\"privateKey\" to make a new key (the machine then has to be approved again)",
          kStateFile, pub.error().message());
    if (st.publicKey != *pub) {
      if (!st.publicKey.empty()) logf("the public key in {} did not match its private key; using the matching one", kStateFile);
      st.publicKey = std::move(*pub);
    }
  }
  if (!server.empty()) st.serverUrl = server;
  if (!iface.empty()) st.interface = iface;
  if (port > 0) st.listenPort = port;
  if (st.interface.empty()) st.interface = kDefaultInterface;
  if (st.listenPort == 0) st.listenPort = kDefaultListenPort;
  if (st.serverUrl.empty()) st.serverUrl = defaultServerURL;
  return {};
}

}  // namespace vintrel::client
