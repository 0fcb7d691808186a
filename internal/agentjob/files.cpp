// Reading and writing a file for an agent. Symbolic links are never
// followed, a read never opens anything but a regular file for reading
// (a FIFO or device must not hang the job), and a write goes through a
// temporary file that replaces the old one only once it is whole.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include <fmt/format.h>

#include "agentjob/runner.h"
#include "base/error.h"
#include "base/text.h"

namespace vintrel::agentjob {
namespace {

// The longest file name the temporary name borrows from the target's.
constexpr size_t kTempNameBase = 200;

Result refuse(std::string text) {
  Result r;
  r.exitCode = -1;
  r.error = std::move(text);
  return r;
}

Result refuse(const base::Error& e) { return refuse(e.message()); }

// The refusal for a path whose last part is a symbolic link.
Result linkRefusal(const std::string& path) {
  char target[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  std::string to = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("elsewhere");
  return refuse(fmt::format("{} is a symbolic link to {}; name that file itself", path, to));
}

bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

Result readFile(const std::string& path) {
  int f = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (f < 0) {
    int err = errno;
    if (err == ELOOP && isLink(path)) return linkRefusal(path);
    return refuse(base::sysError("open " + path, err));
  }
  struct closer {
    int f;
    ~closer() { ::close(f); }
  } guard{f};
  struct stat st {};
  if (::fstat(f, &st) < 0) return refuse(base::sysError("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) return refuse(path + " is a folder; list it with a command instead");
  if (!S_ISREG(st.st_mode)) return refuse(path + " isn't a regular file");

  std::string data(kReadLimit + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(f, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return refuse(base::sysError("read " + path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  std::string_view shown = std::string_view(data).substr(0, std::min(got, kReadLimit));
  if (shown.find('\0') != std::string_view::npos)
    return refuse(fmt::format("{} isn't text ({} bytes); it isn't shown", path, static_cast<int64_t>(st.st_size)));
  Result r;
  r.output = base::toValidUTF8(shown);
  if (r.output.size() > kReadLimit) r.output.resize(base::cutUTF8(r.output, kReadLimit).size());
  r.truncated = got > kReadLimit;
  return r;
}

Result writeFile(const std::string& path, const std::string& content) {
  struct stat old {};
  bool exists = false;
  if (::lstat(path.c_str(), &old) == 0) {
    if (S_ISLNK(old.st_mode)) return linkRefusal(path);
    if (S_ISDIR(old.st_mode)) return refuse(path + " is a folder");
    if (!S_ISREG(old.st_mode)) return refuse(path + " isn't a regular file");
    exists = true;
  } else if (errno != ENOENT) {
    return refuse(base::sysError("stat " + path, errno));
  }

  std::filesystem::path p(path);
  std::string dir = p.has_parent_path() ? p.parent_path().string() : std::string(".");
  std::string name = p.filename().string();
  std::string tmpl = dir + "/." + std::string(base::cutUTF8(name, kTempNameBase)) + ".XXXXXX";
  int f = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (f < 0) return refuse(base::sysError("open " + path, errno));
  const std::string tmp = tmpl;
  auto fail = [&](const char* op, int err) {
    ::close(f);
    ::unlink(tmp.c_str());
    return refuse(base::sysError(std::string(op) + " " + path, err));
  };
  // The new content keeps the old file's owner and mode; a new file is 0644.
  if (exists) {
    if (::fchown(f, old.st_uid, old.st_gid) < 0) return fail("chown", errno);
    if (::fchmod(f, old.st_mode & 07777) < 0) return fail("chmod", errno);
  } else if (::fchmod(f, 0644) < 0) {
    return fail("chmod", errno);
  }
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(f, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(f) < 0) return fail("write", errno);
  if (::close(f) < 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return refuse(base::sysError("close " + path, err));
  }
  // A path that didn't exist must still be free: the new file never
  // replaces one that appeared meanwhile.
  int rc = exists ? ::rename(tmp.c_str(), path.c_str())
                  : ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (rc < 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return refuse(base::sysError("open " + path, err));
  }
  if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  Result r;
  r.output = fmt::format("Wrote {} bytes to {}.", content.size(), path);
  return r;
}

}  // namespace vintrel::agentjob
