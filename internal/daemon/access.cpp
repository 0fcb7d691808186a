#include "daemon/access.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/files.h"
#include "sys/proc_linux.h"
#include "sys/sockdiag_linux.h"

#ifndef VINTREL_INSTALL_DIR
#define VINTREL_INSTALL_DIR "/opt/Vintrel"
#endif

namespace vintrel::daemon {

namespace fs = std::filesystem;

namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The argument that lets WebKitWebDriver drive the app's window.
constexpr std::string_view kAutomationArg = "--automation";
// Variables that make a process load code it wasn't built with, or let
// another program drive its web view: the loader's, glibc's character-set
// modules, the modules of GTK, GIO and GdkPixbuf, WebKit's remote inspector.
constexpr std::string_view kForeignCodeVars[] = {
    "LD_PRELOAD",      "LD_AUDIT",          "LD_LIBRARY_PATH",        "GCONV_PATH",
    "GTK_MODULES",     "GTK3_MODULES",      "GTK_PATH",               "GIO_EXTRA_MODULES",
    "GIO_MODULE_DIR",  "GDK_PIXBUF_MODULE_FILE", "WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER",
};

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<uint32_t> systemGroupID(const std::string& name) {
  std::vector<char> buf(4096);
  group g{};
  group* out = nullptr;
  while (::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &out) == ERANGE) buf.resize(buf.size() * 2);
  if (!out) return std::nullopt;
  return out->gr_gid;
}

std::string systemUserName(uint32_t uid) {
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* out = nullptr;
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) == ERANGE) buf.resize(buf.size() * 2);
  return out ? out->pw_name : "";
}

// Opens the token folder, creating it, or taking it back when it exists
// with another owner; a symbolic link in its place is refused.
base::Result<int> openTokenDir(const std::string& dir) {
  std::string parent = fs::path(dir).parent_path().string();
  if (!parent.empty()) VTRY(base::makeDirs(parent, 0755));
  if (::mkdir(dir.c_str(), 0755) < 0 && errno != EEXIST) return base::fail(base::sysError("mkdir " + dir, errno));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    struct stat lst {};
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(dir.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
      return base::failf("token folder {} is a symbolic link; remove it and start the service again", dir);
    if (err == ENOTDIR) return base::failf("token folder {} is not a folder; remove it and start the service again", dir);
    return base::fail(base::sysError("open " + dir, err));
  }
  fdCloser guard{fd};
  struct stat st {};
  if (::fstat(fd, &st) < 0) return base::fail(base::sysError("stat " + dir, errno));
  uid_t me = ::geteuid();
  if (st.st_uid != me || (me == 0 && st.st_gid != 0)) {
    if (me != 0)
      return base::failf("token folder {} belongs to another user; remove it or start the service as root", dir);
    if (::fchown(fd, 0, 0) < 0) return base::fail(base::sysError("chown " + dir, errno));
  }
  if ((st.st_mode & 07777) != 0755 && ::fchmod(fd, 0755) < 0) return base::fail(base::sysError("chmod " + dir, errno));
  guard.fd = -1;
  return fd;
}

// Replaces name in the folder with data, through a fresh ".tmp" sibling
// that gets its owner and mode before the data goes in.
base::Status writeIn(int dirfd, const std::string& dir, const std::string& name, std::string_view data, gid_t gid,
                     mode_t mode) {
  std::string tmp = name + ".tmp";
  if (::unlinkat(dirfd, tmp.c_str(), 0) < 0 && errno != ENOENT)
    return base::fail(base::sysError("remove " + dir + "/" + tmp, errno));
  int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::sysError("create " + dir + "/" + tmp, errno));
  auto failWith = [&](const char* op, int err) {
    ::close(fd);
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return base::fail(base::sysError(std::string(op) + " " + dir + "/" + tmp, err));
  };
  if (::geteuid() == 0 && ::fchown(fd, 0, gid) < 0) return failWith("chown", errno);
  if (::fchmod(fd, mode) < 0) return failWith("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) < 0) return failWith("sync", errno);
  if (::close(fd) < 0) {
    int err = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return base::fail(base::sysError("close " + dir + "/" + tmp, err));
  }
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) < 0) {
    int err = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return base::fail(base::sysError("rename " + dir + "/" + tmp, err));
  }
  return {};
}

base::Status writeTokenIn(const std::string& path, const std::string& token, bool root) {
  fs::path p(path);
  const std::string dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  VASSIGN(int dirfd, openTokenDir(dir));
  fdCloser guard{dirfd};
  if (!root)
    if (auto g = groupID(kTokenGroup)) return writeIn(dirfd, dir, p.filename().string(), token, *g, 0640);
  // Without the group only root may use the API: clients say how to join it.
  return writeIn(dirfd, dir, p.filename().string(), token, 0, 0600);
}

bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool isLoopback4(uint32_t addr) { return (addr >> 24) == 127; }

base::Result<sys::TCPSocketInfo> clientSocket(const http::Endpoint& remote, const http::Endpoint& local) {
  auto r = sys::parseIPv4(remote.ip);
  auto l = sys::parseIPv4(local.ip);
  if (!r || !l || !isLoopback4(*r)) return base::failf("not a loopback IPv4 connection");
  return sys::findTCPSocket({*r, remote.port}, {*l, local.port});
}

// The words of /proc/<pid>/cmdline or environ (sep NUL), or the lines of a
// text file (sep line end).
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t end = s.find(sep);
    out.push_back(s.substr(0, end));
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
  }
  return out;
}

// The next word of s up to a blank; s keeps the rest.
std::string_view nextWord(std::string_view& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    s = {};
    return {};
  }
  s.remove_prefix(b);
  size_t e = std::min(s.find_first_of(" \t"), s.size());
  std::string_view w = s.substr(0, e);
  s.remove_prefix(e);
  return w;
}

// The numbers after "<key>:" in /proc/<pid>/status.
std::vector<uint64_t> statusField(std::string_view status, std::string_view key) {
  std::vector<uint64_t> out;
  for (std::string_view line : split(status, '\n')) {
    if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    for (std::string_view w = nextWord(line); !w.empty(); w = nextWord(line)) {
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
      if (ec != std::errc() || p != w.data() + w.size()) break;
      out.push_back(v);
    }
    break;
  }
  return out;
}

// Whether only root can change the file: it and every folder above it
// belong to root and no one else may write them. Answers are kept in seen.
bool rootOnly(const fs::path& path, std::map<std::string, bool>& seen) {
  for (fs::path at = path;; at = at.parent_path()) {
    auto [it, fresh] = seen.try_emplace(at.string(), false);
    if (fresh) {
      struct stat st {};
      it->second = ::stat(at.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }
    if (!it->second) return false;
    if (!at.has_relative_path()) return true;
  }
}

// Why the code mapped in /proc/<pid>/maps isn't all from files only root
// can change; empty when it is. Anonymous code (a JIT's) has no file.
std::string foreignCode(std::string_view maps) {
  constexpr std::string_view deleted = " (deleted)";
  std::map<std::string, bool> seen;
  for (std::string_view line : split(maps, '\n')) {
    // address perms offset dev inode [path]
    nextWord(line);
    std::string_view perms = nextWord(line);
    for (int i = 0; i < 3; i++) nextWord(line);
    size_t b = line.find_first_not_of(" \t");
    if (perms.find('x') == std::string_view::npos || b == std::string_view::npos || line[b] != '/') continue;
    std::string_view path = line.substr(b);
    // A file replaced since it was mapped can't be judged by its name.
    if (path.ends_with(deleted))
      return fmt::format("it runs code from {}, which was replaced or removed since", path);
    if (!rootOnly(fs::path(path), seen))
      return fmt::format("it runs code from {}, which others than root may change", path);
  }
  return {};
}

}  // namespace

std::string DefaultTokenPath() { return std::string(kTokenDir) + "/" + kTokenFile; }

std::string RootTokenPath(const std::string& tokenPath) {
  return (fs::path(tokenPath).parent_path() / kRootTokenFile).string();
}

std::string newToken() {
  unsigned char raw[kTokenLen];
  if (RAND_bytes(raw, sizeof raw) != 1) std::abort();  // no secure randomness: nothing safe to do
  std::string t(kTokenLen, 'A');
  // 256 is a multiple of 32, so the low five bits are uniform.
  for (size_t i = 0; i < kTokenLen; i++) t[i] = kBase32Alphabet[raw[i] & 31];
  return t;
}

std::function<base::Status(const std::string&, const std::string&)> writeToken =
    [](const std::string& path, const std::string& token) { return writeTokenIn(path, token, false); };
std::function<base::Status(const std::string&, const std::string&)> writeRootToken =
    [](const std::string& path, const std::string& token) { return writeTokenIn(path, token, true); };

void removeToken(const std::string& path) {
  fs::path p(path);
  const std::string dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return;
  fdCloser guard{dirfd};
  ::unlinkat(dirfd, p.filename().c_str(), 0);
}

bool tokenMatches(std::string_view got, std::string_view token) { return sameBytes(got, token); }

bool rootTokenMatches(std::string_view got, std::string_view rootToken) {
  if (rootToken.empty()) return false;
  return sameBytes(got, rootToken);
}

std::function<std::optional<uint32_t>(const std::string&)> groupID = systemGroupID;
std::function<std::string(uint32_t)> userName = systemUserName;

std::function<base::Result<uint32_t>(const http::Endpoint&, const http::Endpoint&)> callerUID =
    [](const http::Endpoint& remote, const http::Endpoint& local) -> base::Result<uint32_t> {
  VASSIGN(sys::TCPSocketInfo sock, clientSocket(remote, local));
  return sock.uid;
};

std::function<base::Result<callerInfo>(const http::Endpoint&, const http::Endpoint&)> findCaller =
    [](const http::Endpoint& remote, const http::Endpoint& local) -> base::Result<callerInfo> {
  VASSIGN(sys::TCPSocketInfo sock, clientSocket(remote, local));
  auto holders = sys::socketHolders(sock.inode);
  if (holders.empty()) return base::fail(sys::ErrNoSuchSocket);
  std::string exe;
  for (pid_t pid : holders) {
    auto e = sys::processExe(pid);
    if (!e) return base::fail(e.error().withMessage(fmt::format("process {}'s program: {}", pid, e.error().message())));
    if (exe.empty()) {
      exe = *e;
    } else if (*e != exe) {
      // Every holder could write on the connection; all must be the same program.
      return base::failf("the connection is shared by {} and {}", exe, *e);
    }
  }
  // A holder that let go while its program was read may have been replaced
  // by another process under the same id.
  for (pid_t pid : holders)
    if (!sys::holdsSocket(pid, sock.inode)) return base::failf("process {} let go of the connection while it was checked", pid);
  return callerInfo{sock.inode, sock.uid, std::move(holders), std::move(exe)};
};

base::Result<std::string> callerExe(const http::Endpoint& remote, const http::Endpoint& local) {
  VASSIGN(callerInfo c, findCaller(remote, local));
  return c.exe;
}

std::string processProblem(pid_t pid, uint32_t uid, const std::string& procRoot) {
  const std::string dir = fmt::format("{}/{}", procRoot, pid);
  struct stat st {};
  auto status = base::readFile(dir + "/status");
  if (!status) return fmt::format("its status can't be read: {}", status.error().message());
  if (::stat((dir + "/status").c_str(), &st) < 0)
    return fmt::format("its status can't be read: {}", base::sysError("stat", errno).message());
  for (uint64_t id : statusField(*status, "Uid"))
    if (id != uid) return fmt::format("it runs as uid {}", id);
  if (auto tracer = statusField(*status, "TracerPid"); tracer.empty() || tracer[0] != 0)
    return fmt::format("it is traced by process {}", tracer.empty() ? 0 : tracer[0]);
  // A process that may be dumped can be traced by its user's other programs
  // (its /proc files then belong to that user). The app rules that out as
  // it starts; root's own processes read as root either way.
  if (st.st_uid != 0) return "its user's other programs may trace it (the app shuts that off as it starts)";

  auto cmdline = base::readFile(dir + "/cmdline");
  if (!cmdline) return fmt::format("its command line can't be read: {}", cmdline.error().message());
  auto args = split(*cmdline, '\0');
  for (size_t i = 1; i < args.size(); i++)
    if (args[i] == kAutomationArg) return fmt::format("it was started for automation ({})", kAutomationArg);

  auto env = base::readFile(dir + "/environ");
  if (!env) return fmt::format("its environment can't be read: {}", env.error().message());
  for (std::string_view e : split(*env, '\0')) {
    std::string_view name = e.substr(0, e.find('='));
    for (std::string_view v : kForeignCodeVars)
      if (name == v) return fmt::format("{} is set in its environment", name);
  }

  auto maps = base::readFile(dir + "/maps");
  if (!maps) return fmt::format("its memory map can't be read: {}", maps.error().message());
  return foreignCode(*maps);
}

std::function<std::string(const callerInfo&, uint32_t)> appProcessProblem = [](const callerInfo& c, uint32_t uid) {
  for (pid_t pid : c.pids)
    if (std::string p = processProblem(pid, uid); !p.empty()) return fmt::format("process {}: {}", pid, p);
  // Each process checked must be the one that holds the connection, not
  // another that took over its id in the meantime.
  for (pid_t pid : c.pids)
    if (!sys::holdsSocket(pid, c.inode)) return fmt::format("process {} let go of the connection while it was checked", pid);
  return std::string();
};

std::string InstallDir() { return VINTREL_INSTALL_DIR; }

std::function<bool(const std::string&)> installedApp = [](const std::string& path) {
  fs::path clean = fs::path(path).lexically_normal();
  return clean == fs::path(InstallDir()) / kAppProgram;
};

}  // namespace vintrel::daemon
