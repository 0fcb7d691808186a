// Reading and writing a file for an agent. Paths are taken as the system
// resolves them, symbolic links included (an approved job acts as root
// anyway). A read never opens anything but a regular file for reading (a
// FIFO or device must not hang the job); a write opens the file itself and
// replaces its content in place, so hard links, extended attributes, ACLs,
// bind mounts and files of /proc/sys and /sys keep working.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "agentjob/runner.h"
#include "base/error.h"
#include "base/text.h"

namespace vintrel::agentjob {
namespace {

Result refuse(std::string text) {
  Result r;
  r.exitCode = -1;
  r.error = std::move(text);
  return r;
}

Result refuse(const base::Error& e) { return refuse(e.message()); }

}  // namespace

Result readFile(const std::string& path) {
  int f = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (f < 0) return refuse(base::sysError("open " + path, errno));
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
  if (::stat(path.c_str(), &old) == 0) {
    if (S_ISDIR(old.st_mode)) return refuse(path + " is a folder");
    if (!S_ISREG(old.st_mode)) return refuse(path + " isn't a regular file");
    exists = true;
  } else if (errno != ENOENT) {
    return refuse(base::sysError("stat " + path, errno));
  }
  // A new file never replaces one that appeared meanwhile; an existing one
  // is emptied and written where it is. Non-blocking only so that a FIFO put
  // there meanwhile can't hang the job.
  int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (exists ? O_TRUNC : O_CREAT | O_EXCL);
  int f = ::open(path.c_str(), flags, 0644);
  if (f < 0) return refuse(base::sysError("open " + path, errno));
  auto fail = [&](const base::Error& e) {
    ::close(f);
    return refuse(e);
  };
  struct stat st {};
  if (::fstat(f, &st) < 0) return fail(base::sysError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return fail(base::Error(path + " isn't a regular file"));
  // A new file is 0644 whatever the service's umask.
  if (!exists && ::fchmod(f, 0644) < 0) return fail(base::sysError("chmod " + path, errno));
  if (int fl = ::fcntl(f, F_GETFL); fl >= 0) ::fcntl(f, F_SETFL, fl & ~O_NONBLOCK);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(f, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::sysError("write " + path, errno));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(f) < 0) return refuse(base::sysError("close " + path, errno));
  Result r;
  r.output = fmt::format("Wrote {} bytes to {}.", content.size(), path);
  return r;
}

}  // namespace vintrel::agentjob
