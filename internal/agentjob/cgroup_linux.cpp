#include "agentjob/cgroup_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"

namespace vintrel::agentjob {
namespace {

// Leftover groups (of a service that was killed) are removed once older than
// this; a job enters its group within moments of its making.
constexpr auto kSweepAfter = std::chrono::minutes(1);

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    out.push_back(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
  }
  return out;
}

// systemd runs the machine (sd_booted's test) and its tool is there.
bool systemdRuns() {
  struct stat st {};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode) && ::access(kSystemdRun, X_OK) == 0;
}

// Where the cgroup v2 hierarchy is mounted (/sys/fs/cgroup, or
// /sys/fs/cgroup/unified beside the v1 hierarchies) in the mount namespace
// the job will start in; empty when it isn't.
std::string cgroup2Mount() {
  auto info = base::readFile("/proc/thread-self/mountinfo");
  if (!info) return "";
  for (std::string_view line : lines(*info)) {
    // "id parent dev root mountpoint options [optional...] - type source super"
    size_t dash = line.find(" - ");
    if (dash == std::string_view::npos || !line.substr(dash + 3).starts_with("cgroup2 ")) continue;
    std::string_view f = line;
    std::string_view fields[5];
    for (auto& field : fields) {
      size_t sp = f.find(' ');
      field = f.substr(0, sp);
      f = sp == std::string_view::npos ? std::string_view() : f.substr(sp + 1);
    }
    if (fields[3] == "/") return std::string(fields[4]);
  }
  return "";
}

// The process's group in the v2 hierarchy: the "0::" line.
std::string v2Path(const std::string& pid) {
  auto text = base::readFile("/proc/" + pid + "/cgroup");
  if (!text) return "";
  for (std::string_view line : lines(*text))
    if (line.starts_with("0::/")) return std::string(line.substr(3));
  return "";
}

// Where systemd keeps its units in the v2 hierarchy: the group it started
// in, which is the hierarchy's root on a machine, and a group below it in a
// container that has no cgroup namespace of its own.
std::string systemdRoot() {
  std::string path = v2Path("1");
  if (path.ends_with("/init.scope")) path.resize(path.size() - strlen("/init.scope"));
  return path == "/" ? "" : path;
}

std::string randomName() {
  uint8_t b[8] = {};
  for (size_t got = 0; got < sizeof b;) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += size_t(n);
    else if (errno != EINTR) break;
  }
  std::string out = kJobGroupPrefix;
  for (uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Groups of earlier jobs whose last process has ended since. A group made
// moments ago is another job's that its process hasn't entered yet (jobs run
// side by side, and other services may share the parent): it stays.
void sweep(const std::string& parent) {
  DIR* d = ::opendir(parent.c_str());
  if (!d) return;
  const auto now = std::chrono::system_clock::now();
  while (dirent* e = ::readdir(d)) {
    if (e->d_type != DT_DIR || !std::string_view(e->d_name).starts_with(kJobGroupPrefix)) continue;
    std::string dir = parent + "/" + e->d_name;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) continue;
    auto made = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_ctim.tv_sec));
    if (now - made < kSweepAfter) continue;
    ::rmdir(dir.c_str());  // fails while processes remain
  }
  ::closedir(d);
}

}  // namespace

std::string cgroupDirOf(const std::string& pid) {
  std::string mount = cgroup2Mount(), path = v2Path(pid);
  if (mount.empty() || path.empty()) return "";
  return path == "/" ? mount : mount + path;
}

jobCgroup makeJobCgroup() {
  jobCgroup g;
  std::string mount = cgroup2Mount();
  if (mount.empty()) return g;
  std::string name = randomName();
  if (::geteuid() == 0 && systemdRuns()) {
    // Groups belong to systemd there: the job asks it for a scope.
    g.unit = name + ".scope";
    g.dir = fmt::format("{}{}/{}/{}", mount, systemdRoot(), kJobSlice, g.unit);
    return g;
  }
  std::string own = cgroupDirOf("self");
  if (own.empty()) return g;
  sweep(own);
  std::string dir = own + "/" + name;
  if (::mkdir(dir.c_str(), 0755) != 0) return g;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    ::rmdir(dir.c_str());
    return g;
  }
  g.dir = std::move(dir);
  g.dirFd = fd;
  return g;
}

std::vector<std::string> jobCgroup::command(std::vector<std::string> argv) const {
  if (unit.empty()) return argv;
  std::vector<std::string> out{kSystemdRun,  "--scope",   "--quiet", "--collect", "--unit=" + unit,
                               std::string("--slice=") + kJobSlice, "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool jobCgroup::kill() const {
  if (dir.empty()) return false;
  int fd = ::open((dir + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, "1", 1) == 1;
  ::close(fd);
  return ok;
}

bool jobCgroup::waitEmpty(base::Duration limit) const {
  if (dir.empty()) return false;
  int fd = ::open((dir + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // a scope systemd has removed already
  auto end = std::chrono::steady_clock::now() + limit;
  bool empty = false;
  for (;;) {
    char buf[256];
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n < 0) break;
    buf[n] = '\0';
    if (std::string_view(buf, size_t(n)).find("populated 0") != std::string_view::npos) {
      empty = true;
      break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    // The file signals a change of "populated" as an exceptional condition.
    pollfd p{fd, POLLPRI, 0};
    if (::poll(&p, 1, int(left)) < 0 && errno != EINTR) break;
  }
  ::close(fd);
  return empty;
}

void jobCgroup::release() {
  // While processes remain, the folder stays for the next job's sweep.
  if (unit.empty() && !dir.empty()) ::rmdir(dir.c_str());
  if (dirFd >= 0) ::close(std::exchange(dirFd, -1));
}

}  // namespace vintrel::agentjob
