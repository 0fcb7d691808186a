#include "sys/proc_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace vintrel::sys {

namespace {

struct dirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using dirPtr = std::unique_ptr<DIR, dirCloser>;

bool parsePid(std::string_view s, pid_t& pid) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pid);
  return ec == std::errc() && p == s.data() + s.size() && pid > 0;
}

// Whether the open-file folder of one process links to the socket.
bool fdFolderHolds(int procFd, std::string_view pidText, const std::string& want) {
  std::string fdDir = fmt::format("{}/fd", pidText);
  int dfd = ::openat(procFd, fdDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  dirPtr d(::fdopendir(dfd));
  if (!d) {
    ::close(dfd);
    return false;
  }
  char link[64];
  while (dirent* e = ::readdir(d.get())) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(dfd, e->d_name, link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link) continue;
    if (std::string_view(link, n) == want) return true;
  }
  return false;
}

std::string socketLink(uint64_t inode) { return fmt::format("socket:[{}]", inode); }

}  // namespace

std::vector<pid_t> socketHolders(uint64_t inode, const std::string& procRoot) {
  std::vector<pid_t> out;
  int procFd = ::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procFd < 0) return out;
  dirPtr d(::fdopendir(procFd));
  if (!d) {
    ::close(procFd);
    return out;
  }
  std::string want = socketLink(inode);
  while (dirent* e = ::readdir(d.get())) {
    pid_t pid = 0;
    if (!parsePid(e->d_name, pid)) continue;
    if (fdFolderHolds(procFd, e->d_name, want)) out.push_back(pid);
  }
  return out;
}

bool holdsSocket(pid_t pid, uint64_t inode, const std::string& procRoot) {
  int procFd = ::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (procFd < 0) return false;
  bool held = fdFolderHolds(procFd, std::to_string(pid), socketLink(inode));
  ::close(procFd);
  return held;
}

base::Result<std::string> processExe(pid_t pid, const std::string& procRoot) {
  std::string path = fmt::format("{}/{}/exe", procRoot, pid);
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return base::fail(base::sysError(fmt::format("readlink {}", path), errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(n);
      return buf;
    }
    if (buf.size() >= (1u << 16)) return base::failf("readlink {}: path too long", path);
    buf.resize(buf.size() * 2);
  }
}

}  // namespace vintrel::sys
