#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/text.h"

namespace vintrel::base {
namespace {

// Temporary names are unique per write, so concurrent writers of one file
// (threads or processes) never truncate or rename each other's temporary.
std::atomic<uint64_t> tmpCounter{0};

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's own failure (for written files).
  int close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

int syncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  // Some file systems cannot sync folders; the rename itself is done.
  if (::fsync(fd.get()) < 0 && errno != EINVAL && errno != EROFS) return errno;
  return 0;
}

}  // namespace

Status makeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error(fmt::format("mkdir {}: exists and is not a folder", path)));
  }
  std::string parent = dirOf(path);
  if (parent != path) VTRY(makeDirs(parent, mode));
  if (::mkdir(path.c_str(), mode) < 0 && errno != EEXIST) return fail(sysError("mkdir " + path, errno));
  return {};
}

namespace {

// The bytes in a unique, synced ".tmp" sibling of path with the mode; its
// name, or the error (the sibling removed).
Result<std::string> writeTemp(const std::string& path, std::string_view data, mode_t mode, const std::string& ctx) {
  VTRY_WRAP(makeDirs(dirOf(path), 0700), ctx);
  std::string tmp = fmt::format("{}.{}.{}.tmp", path, ::getpid(), tmpCounter.fetch_add(1));
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(sysError("create " + tmp, errno).wrap(ctx));

  auto abandon = [&](std::string_view op, int err) {
    Error e = sysError(fmt::format("{} {}", op, tmp), err).wrap(ctx);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  // The umask must not change the mode the caller asked for.
  if (::fchmod(fd.get(), mode) < 0) return abandon("chmod", errno);
  if (int err = writeAll(fd.get(), data)) return abandon("write", err);
  if (::fsync(fd.get()) < 0) return abandon("sync", errno);
  if (fd.close() < 0) return abandon("close", errno);
  return tmp;
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto ctx = fmt::format("write {}", path);
  std::string dir = dirOf(path);
  VASSIGN(std::string tmp, writeTemp(path, data, mode, ctx));
  if (::rename(tmp.c_str(), path.c_str()) < 0) {
    Error e = sysError(fmt::format("rename {}", tmp), errno).wrap(ctx);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  }
  if (int err = syncDir(dir)) return fail(sysError("sync folder " + dir, err).wrap(ctx));
  return {};
}

Result<bool> createFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  auto ctx = fmt::format("create {}", path);
  std::string dir = dirOf(path);
  VASSIGN(std::string tmp, writeTemp(path, data, mode, ctx));
  // link() never replaces a file: of racing creators exactly one wins.
  int err = ::link(tmp.c_str(), path.c_str()) < 0 ? errno : 0;
  ::unlink(tmp.c_str());
  if (err == EEXIST) return false;
  if (err) return fail(sysError("link " + path, err).wrap(ctx));
  if (int e = syncDir(dir)) return fail(sysError("sync folder " + dir, e).wrap(ctx));
  return true;
}

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(sysError("open " + path, errno));
  std::string out;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read " + path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) < 0 && errno != ENOENT) return fail(sysError("remove " + path, errno));
  return {};
}

Status ensurePrivateDir(const std::string& path, mode_t mode) {
  auto ctx = fmt::format("private folder {}", path);
  if (path.empty()) return fail(Error("private folder: empty path"));
  VTRY_WRAP(makeDirs(dirOf(path), 0700), ctx);
  if (::mkdir(path.c_str(), mode) < 0 && errno != EEXIST) return fail(sysError("mkdir " + path, errno).wrap(ctx));

  // Checked on the opened folder itself, so a swap after the checks can't
  // make us narrow or trust another folder.
  struct stat lst;
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
    return failf(
        "{} is a symbolic link; refusing to keep private files behind it: remove the link or "
        "point the program at the real folder",
        path);
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOTDIR || errno == ELOOP)
      return failf("{} exists but is not a folder (or is a symbolic link): move it away and try again",
                   path);
    return fail(sysError("open " + path, errno).wrap(ctx));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) < 0) return fail(sysError("stat " + path, errno).wrap(ctx));
  if (!S_ISDIR(st.st_mode))
    return failf("{} exists but is not a folder: move it away and try again", path);
  uid_t me = ::geteuid();
  if (st.st_uid != me)
    return failf(
        "folder {} belongs to user id {}, not to this program's user id {}; refusing to use it: "
        "remove it, or give it to the right user (chown {} {})",
        path, st.st_uid, me, me, path);
  mode_t cur = st.st_mode & 07777;
  if (cur & ~mode) {
    if (::fchmod(fd.get(), cur & mode) < 0) return fail(sysError("chmod " + path, errno).wrap(ctx));
  }
  return {};
}

void appendLogLine(const std::string& path, std::string_view msg, SysTime now) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // One line per message: line breaks inside it (an error naming several
  // failures) are written as \n, other control characters as \xNN.
  std::string flat;
  for (unsigned char c : msg) {
    if (c == '\n')
      flat += "\\n";
    else if (c == '\\')
      flat += "\\\\";
    else if (c < 0x20 || c == 0x7f)
      flat += fmt::format("\\x{:02x}", c);
    else
      flat += char(c);
  }
  std::string line = fmt::format("{} {}\n", formatRFC3339Seconds(now), flat);
  [[maybe_unused]] auto r = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace vintrel::base
