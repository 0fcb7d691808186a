#include "daemon/access.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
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
  auto r = sys::parseIPv4(remote.ip);
  auto l = sys::parseIPv4(local.ip);
  if (!r || !l || !isLoopback4(*r)) return base::failf("not a loopback IPv4 connection");
  VASSIGN(sys::TCPSocketInfo sock, sys::findTCPSocket({*r, remote.port}, {*l, local.port}));
  return sock.uid;
};

std::function<base::Result<std::string>(const http::Endpoint&, const http::Endpoint&)> callerExe =
    [](const http::Endpoint& remote, const http::Endpoint& local) -> base::Result<std::string> {
  auto r = sys::parseIPv4(remote.ip);
  auto l = sys::parseIPv4(local.ip);
  if (!r || !l || !isLoopback4(*r)) return base::failf("not a loopback IPv4 connection");
  VASSIGN(sys::TCPSocketInfo sock, sys::findTCPSocket({*r, remote.port}, {*l, local.port}));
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
  return exe;
};

std::string InstallDir() { return VINTREL_INSTALL_DIR; }

std::function<bool(const std::string&)> installedApp = [](const std::string& path) {
  fs::path clean = fs::path(path).lexically_normal();
  return clean == fs::path(InstallDir()) / kAppProgram;
};

}  // namespace vintrel::daemon
