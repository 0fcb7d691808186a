#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "update/update.h"

namespace vintrel::update {

namespace {

constexpr char kSystemdRun[] = "/usr/bin/systemd-run";

// systemd manages this machine (sd_booted's test).
bool systemdRuns() {
  struct stat st{};
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// What the child tells the service through the status pipe: 'P' and the
// installer's pid from the middle process, 'E' and an errno when the last
// exec failed. Each record is one atomic write.
struct record {
  char kind;
  int32_t value;
} __attribute__((packed));

void tell(int fd, char kind, int32_t value) {
  record r{kind, value};
  [[maybe_unused]] auto n = ::write(fd, &r, sizeof r);
}

}  // namespace

base::Status installableBy(const std::string& record) {
  auto text = base::readFile(record);
  if (!text) return {};
  auto doc = base::json::parse(*text);
  if (doc && doc->is_object() && !base::json::stringOr(*doc, "Package").empty()) return base::failf("{}", kPackageText);
  return {};
}

std::function<base::Status()> installable = [] { return installableBy(kSetupRecord); };

base::Status Installable() {
  // apt's word comes first: a package built without a key is still apt's.
  VTRY(installable());
  if (!releaseKey()) return base::failf("{}", kNoReleaseKeyText);
  return {};
}

base::Result<Installer> Install(const Verified& file) {
  VTRY(Installable());
  if (!file.fd || *file.fd < 0) return base::failf("start the installer: no verified file");
  const int fd = *file.fd;
  if (fd <= 2) return base::failf("start the installer: descriptor {} is a standard one", fd);

  // Everything the children need is made before the fork.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  std::string unit = "vintrel-update-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
  bool scope = systemdRuns() && ::access(kSystemdRun, X_OK) == 0;
  std::vector<std::string> args;
  if (scope)
    args = {kSystemdRun, "--scope", "--collect", "--quiet", "--unit=" + unit, "--", self, "--update"};
  else
    args = {file.path, "--update"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string pathEnv = "PATH=/usr/sbin:/usr/bin:/sbin:/bin", langEnv = "LANG=C";
  char* envp[] = {pathEnv.data(), langEnv.data(), nullptr};

  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return base::fail(base::sysError("open /dev/null", errno));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(devnull);
    return base::fail(base::sysError("pipe", e));
  }

  pid_t mid = ::fork();
  if (mid < 0) {
    int e = errno;
    ::close(devnull);
    ::close(p[0]);
    ::close(p[1]);
    return base::fail(base::sysError("start the installer", e));
  }
  if (mid == 0) {
    // Async-signal-safe calls only: the service has threads.
    ::setsid();
    pid_t inst = ::fork();
    if (inst < 0) {
      tell(p[1], 'E', errno);
      ::_exit(1);
    }
    if (inst > 0) {
      tell(p[1], 'P', inst);
      ::_exit(0);
    }
    base::resetSignalsForExec();
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // Nothing of the service's reaches the installer but the verified file,
    // which stays open across the exec: a script's interpreter reads it
    // through /proc/self/fd (or /dev/fd) too.
    ::syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::fcntl(fd, F_SETFD, 0);
    if (::chdir("/") != 0) ::_exit(126);
    if (scope)
      ::execve(kSystemdRun, argv.data(), envp);
    else
      ::syscall(SYS_execveat, fd, "", argv.data(), envp, AT_EMPTY_PATH);
    tell(p[1], 'E', errno);
    ::_exit(127);
  }
  ::close(p[1]);
  ::close(devnull);
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t inst = -1;
  int execErr = 0;
  record r{};
  for (;;) {
    ssize_t n = ::read(p[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != ssize_t(sizeof r)) break;
    if (r.kind == 'P') inst = r.value;
    if (r.kind == 'E') execErr = r.value;
  }
  ::close(p[0]);
  if (execErr) return base::fail(base::sysError("start the installer", execErr));
  if (inst <= 0) return base::failf("start the installer: it didn't start");
  Installer out;
  out.pid = inst;
  int pidfd = int(::syscall(SYS_pidfd_open, inst, 0));
  if (pidfd >= 0)
    out.pidfd = std::shared_ptr<const int>(new int(pidfd), [](const int* q) {
      ::close(*q);
      delete q;
    });
  return out;
}

}  // namespace vintrel::update
