// Test tooling: temporary folders and file helpers for the tests of every package.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/files.h"

namespace vintrel::base::testing {

// The threads this process runs now.
inline size_t threadsOfThisProcess() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// A fresh folder under the system's temporary folder. A test can't go on
// without it: an empty path would put its files in the machine's own
// folders ("/opt", "/var/lib").
inline std::string makeTempDir(const std::string& prefix) {
  std::string t = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(t.data())) {
    std::fprintf(stderr, "can't make a temporary folder %s: %s\n", t.c_str(), std::strerror(errno));
    std::abort();
  }
  return t;
}

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() : path_(makeTempDir("vintrel-test")) {}
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline int modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) < 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

inline std::string readAll(const std::string& path) {
  auto r = base::readFile(path);
  return r ? *r : std::string();
}

}  // namespace vintrel::base::testing
