#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/fd.h"
#include "base/text.h"

namespace vintrel::base {
namespace {

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Writing input to a program that exited raises SIGPIPE on the writing
// thread; it is blocked here and a pending one we caused is taken back.
class PipeSignalGuard {
 public:
  PipeSignalGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~PipeSignalGuard() {
    if (!wasPending_) {
      struct timespec zero{};
      while (sigtimedwait(&set_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t set_, old_;
  bool wasPending_ = false;
};

std::string signalName(int sig) {
  const char* d = sigdescr_np(sig);
  if (!d) return fmt::format("signal {}", sig);
  std::string s = d;
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

std::vector<std::string> defaultEnvironment() { return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C"}; }

Result<ProcessResult> runProcess(const Context& ctx, const Command& cmd) {
  if (cmd.program.empty() || cmd.program[0] != '/')
    return failf("exec: \"{}\": program path must be absolute", cmd.program);
  if (ctx.done()) return fail(ctx.err());

  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) return fail(sysError("pipe", errno));
  Fd outR(aboveStdio(p[0])), outW(aboveStdio(p[1]));
  Fd inR, inW;
  if (cmd.input) {
    if (::pipe2(p, O_CLOEXEC) < 0) return fail(sysError("pipe", errno));
    inR.reset(aboveStdio(p[0]));
    inW.reset(aboveStdio(p[1]));
  } else {
    inR.reset(aboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  }
  if (!outR.open() || !outW.open() || !inR.open() || (cmd.input && !inW.open()))
    return fail(sysError("open pipes", errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inR.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, outW.get(), 2);
  // Descriptors opened elsewhere without close-on-exec stay with us.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  initSpawnAttr(attr, POSIX_SPAWN_SETPGROUP);  // own group, so a kill reaches its children too

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envDefault;
  const std::vector<std::string>& envList = cmd.env ? *cmd.env : (envDefault = defaultEnvironment());
  std::vector<char*> envp;
  for (auto& e : envList) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int err = ::posix_spawn(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return fail(sysError("fork/exec " + cmd.program, err));
  outW.reset();
  inR.reset();

  setNonBlocking(outR.get());
  std::optional<PipeSignalGuard> pipeGuard;
  if (inW.open()) {
    setNonBlocking(inW.get());
    pipeGuard.emplace();
  }
  // A pidfd tells us when the program itself ends, even while a child it
  // left behind still holds the output pipe open.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  auto waker = std::make_shared<Waker>();
  CancelRegistration reg = ctx.onCancel([waker] { waker->wake(); });

  std::optional<SteadyTime> deadline;
  if (cmd.timeout) deadline = std::chrono::steady_clock::now() + *cmd.timeout;

  ProcessResult res;
  std::string_view input = cmd.input ? std::string_view(*cmd.input) : std::string_view();
  bool reaped = false, killed = false;
  int status = 0;
  char buf[65536];

  auto readOutput = [&] {
    for (;;) {
      ssize_t n = ::read(outR.get(), buf, sizeof buf);
      if (n > 0) {
        size_t room = cmd.outputLimit > res.output.size() ? cmd.outputLimit - res.output.size() : 0;
        size_t take = std::min(room, static_cast<size_t>(n));
        res.output.append(buf, take);
        if (take < static_cast<size_t>(n)) res.truncated = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) outR.reset();
      return;
    }
  };
  auto stop = [&](Error why) {
    if (killed || reaped) return;
    killed = true;
    res.stopped = std::move(why);
    ::kill(-pid, SIGKILL);
  };
  auto tryReap = [&](int flags) {
    for (;;) {
      pid_t r = ::waitpid(pid, &status, flags);
      if (r < 0 && errno == EINTR) continue;
      if (r == pid) reaped = true;
      return;
    }
  };

  while (!reaped) {
    // Without a pidfd, the end of the output is the sign to wait; the loop
    // keeps polling so that a cancel can still kill a program that closed
    // its output early.
    if (!pidfd.open() && !outR.open()) tryReap(WNOHANG);
    if (reaped) break;

    struct pollfd fds[4];
    int nfds = 0, iOut = -1, iPid = -1, iWake = -1, iIn = -1;
    if (outR.open()) fds[iOut = nfds++] = {outR.get(), POLLIN, 0};
    if (pidfd.open()) fds[iPid = nfds++] = {pidfd.get(), POLLIN, 0};
    if (!killed && waker->fd >= 0) fds[iWake = nfds++] = {waker->fd, POLLIN, 0};
    if (inW.open()) fds[iIn = nfds++] = {inW.get(), POLLOUT, 0};

    int timeoutMs = -1;
    if (deadline && !killed) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      timeoutMs = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 1 << 30)));
    }
    if (!pidfd.open() && !outR.open()) timeoutMs = timeoutMs < 0 ? 20 : std::min(timeoutMs, 20);

    int n = ::poll(fds, nfds, timeoutMs);
    if (n < 0 && errno != EINTR) {
      stop(sysError("poll", errno));
      continue;
    }
    if (deadline && !killed && std::chrono::steady_clock::now() >= *deadline) stop(Error(ErrDeadlineExceeded));
    if (n <= 0) continue;
    if (iWake >= 0 && fds[iWake].revents) stop(ctx.err());
    if (iOut >= 0 && fds[iOut].revents) readOutput();
    if (iIn >= 0 && fds[iIn].revents) {
      ssize_t w = ::write(inW.get(), input.data(), std::min<size_t>(input.size(), 65536));
      if (w > 0) input.remove_prefix(static_cast<size_t>(w));
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) inW.reset();
    }
    if (iPid >= 0 && fds[iPid].revents) tryReap(0);
  }
  // What the program wrote before it ended is still in the pipe.
  if (outR.open()) readOutput();

  reg.reset();
  waker->close();

  if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

void initSpawnAttr(posix_spawnattr_t& attr, short flags) {
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (flags & POSIX_SPAWN_SETPGROUP) posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, short(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
}

void resetSignalsForExec() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; s++) ::sigaction(s, &dfl, nullptr);
}

Runner systemRunner() { return runProcess; }

Result<std::string> run(const Context& ctx, const Command& cmd, const Runner& runner) {
  auto r = runner ? runner(ctx, cmd) : runProcess(ctx, cmd);
  Error cause;
  std::string_view out;
  if (!r) {
    cause = std::move(r).error();
  } else if (r->success()) {
    return std::move(r->output);
  } else {
    out = r->output;
    if (r->stopped)
      cause = *r->stopped;
    else if (r->signal)
      cause = Error("signal: " + signalName(r->signal));
    else
      cause = Error(fmt::format("exit status {}", r->exitCode));
    cause = std::move(cause).attach(ExitDetail(r->exitCode, r->signal));
  }
  std::string args;
  for (size_t i = 0; i < cmd.args.size(); i++) {
    if (i) args += ' ';
    args += cmd.args[i];
  }
  return fail(cause.withMessage(fmt::format("{} {}: {}: {}", cmd.program, args, cause.message(), trimSpace(out))));
}

Result<std::string> run(const Context& ctx, std::string program, std::vector<std::string> args,
                        const Runner& runner) {
  Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  return run(ctx, cmd, runner);
}

uint64_t raiseFileLimit(uint64_t upTo) {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  rlim_t want = std::min<rlim_t>(r.rlim_max, upTo);
  if (r.rlim_cur < want) {
    rlimit raised{want, r.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
  }
  return r.rlim_cur;
}

}  // namespace vintrel::base
