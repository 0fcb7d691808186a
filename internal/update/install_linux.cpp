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
#include "base/text.h"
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

// Arguments and the clean environment, as exec wants them; they must
// outlive the exec.
struct execArgs {
  std::vector<std::string> args, env = base::defaultEnvironment();
  std::vector<char*> argv, envp;
  explicit execArgs(std::vector<std::string> a) : args(std::move(a)) {
    for (auto& x : args) argv.push_back(x.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// In a forked child (async-signal-safe calls only: the service has
// threads): standard input and error from devnull, output to out. Nothing
// of the service's reaches the program but the verified file, which stays
// open across the exec: a script's interpreter reads it through
// /proc/self/fd (or /dev/fd) too.
void keepOnlyTheFile(int fd, int devnull, int out) {
  base::resetSignalsForExec();
  ::dup2(devnull, 0);
  ::dup2(out, 1);
  ::dup2(devnull, 2);
  ::syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::fcntl(fd, F_SETFD, 0);
}

void execTheFile(int fd, execArgs& a) { ::syscall(SYS_execveat, fd, "", a.argv.data(), a.envp.data(), AT_EMPTY_PATH); }

base::Status usable(const Verified& file, std::string_view what) {
  if (!file.fd || *file.fd < 0) return base::failf("{}: no verified file", what);
  if (*file.fd <= 2) return base::failf("{}: descriptor {} is a standard one", what, *file.fd);
  return {};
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
  VTRY(usable(file, "start the installer"));
  const int fd = *file.fd;

  // Everything the children need is made before the fork.
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  std::string unit = "vintrel-update-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
  bool scope = systemdRuns() && ::access(kSystemdRun, X_OK) == 0;
  execArgs a(scope ? std::vector<std::string>{kSystemdRun, "--scope", "--collect", "--quiet", "--unit=" + unit, "--",
                                              self, "--update"}
                   : std::vector<std::string>{file.path, "--update"});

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
    keepOnlyTheFile(fd, devnull, devnull);
    if (::chdir("/") != 0) ::_exit(126);
    if (scope)
      ::execve(kSystemdRun, a.argv.data(), a.envp.data());
    else
      execTheFile(fd, a);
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

base::Result<std::string> InstallerVersion(const base::Context& ctx, const Verified& file) {
  constexpr std::string_view what = "ask the installer its version";
  VTRY(usable(file, what));
  const int fd = *file.fd;
  execArgs a({file.path, "--version"});
  base::Fd devnull(base::aboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  int p[2];
  if (!devnull.open() || ::pipe2(p, O_CLOEXEC) != 0) return base::fail(base::sysError(std::string(what), errno));
  base::ChildWatch w;
  w.outputs[0].fd.reset(base::aboveStdio(p[0]));
  base::Fd out(base::aboveStdio(p[1]));
  pid_t pid = ::fork();
  if (pid < 0) return base::fail(base::sysError(std::string(what), errno));
  if (pid == 0) {
    // A group of its own, which a hang's kill ends whole.
    ::setpgid(0, 0);
    keepOnlyTheFile(fd, devnull.get(), out.get());
    if (::chdir("/") != 0) ::_exit(126);
    execTheFile(fd, a);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  out.reset();
  std::string answer;
  w.pid = pid;
  w.pidfd.reset(int(::syscall(SYS_pidfd_open, pid, 0)));
  w.outputs[0].sink = [&](std::string_view b) { answer.append(b.substr(0, kVersionAnswerLimit - answer.size())); };
  w.deadline = std::chrono::steady_clock::now() + kVersionQueryLimit;
  base::ChildEnd end = base::watchChild(ctx, w);
  if (ctx.done()) return base::fail(ctx.err().wrap(what));
  if (end.stopped) {
    if (end.stopped->is(base::ErrDeadlineExceeded))
      return base::fail(base::errorf("it didn't answer within {}", base::formatDuration(kVersionQueryLimit))
                            .mark(ErrNotTheRelease));
    return base::fail(end.stopped->wrap(what));
  }
  if (!WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0)
    return base::fail(base::errorf("it ended with {}", WIFEXITED(end.status)
                                                            ? fmt::format("exit status {}", WEXITSTATUS(end.status))
                                                            : fmt::format("signal {}", WTERMSIG(end.status)))
                          .mark(ErrNotTheRelease));
  return versionAnswer(answer);
}

}  // namespace vintrel::update
