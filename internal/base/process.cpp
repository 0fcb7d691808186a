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

  ChildWatch w;
  Fd& outR = w.outputs[0].fd;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) return fail(sysError("pipe", errno));
  outR.reset(aboveStdio(p[0]));
  Fd outW(aboveStdio(p[1]));
  Fd inR;
  if (cmd.input) {
    if (::pipe2(p, O_CLOEXEC) < 0) return fail(sysError("pipe", errno));
    inR.reset(aboveStdio(p[0]));
    w.input.reset(aboveStdio(p[1]));
  } else {
    inR.reset(aboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  }
  if (!outR.open() || !outW.open() || !inR.open() || (cmd.input && !w.input.open()))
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

  ProcessResult res;
  w.pid = pid;
  w.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  w.outputs[0].sink = [&](std::string_view b) {
    size_t room = cmd.outputLimit > res.output.size() ? cmd.outputLimit - res.output.size() : 0;
    size_t take = std::min(room, b.size());
    res.output.append(b.data(), take);
    if (take < b.size()) res.truncated = true;
  };
  if (cmd.input) w.inputBytes = *cmd.input;
  if (cmd.timeout) w.deadline = std::chrono::steady_clock::now() + *cmd.timeout;

  ChildEnd end = watchChild(ctx, w);
  res.stopped = std::move(end.stopped);
  if (WIFEXITED(end.status)) res.exitCode = WEXITSTATUS(end.status);
  if (WIFSIGNALED(end.status)) res.signal = WTERMSIG(end.status);
  return res;
}

ChildEnd watchChild(const Context& ctx, ChildWatch& w) {
  for (auto& o : w.outputs)
    if (o.fd.open()) setNonBlocking(o.fd.get());
  std::optional<PipeSignalGuard> pipeGuard;
  if (w.input.open()) {
    setNonBlocking(w.input.get());
    pipeGuard.emplace();
  }
  auto waker = std::make_shared<Waker>();
  CancelRegistration reg = ctx.onCancel([waker] { waker->wake(); });

  ChildEnd end;
  std::string_view input = w.inputBytes;
  bool reaped = false, stopping = false;
  std::optional<SteadyTime> drainUntil;
  char buf[65536];

  auto anyOpen = [&] {
    return std::any_of(w.outputs.begin(), w.outputs.end(), [](const ChildOutput& o) { return o.fd.open(); });
  };
  auto drain = [&](ChildOutput& o) {
    for (;;) {
      ssize_t n = ::read(o.fd.get(), buf, sizeof buf);
      if (n > 0) {
        if (o.sink) o.sink(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) o.fd.reset();
      return;
    }
  };
  auto kill = [&] {
    if (w.kill)
      w.kill();
    else
      ::kill(-w.pid, SIGKILL);
  };
  auto tryReap = [&](int flags) {
    for (;;) {
      pid_t r = ::waitpid(w.pid, &end.status, flags);
      if (r < 0 && errno == EINTR) continue;
      if (r == w.pid) reaped = true;
      return;
    }
  };
  auto startDrain = [&] {
    if (w.drainWait && !drainUntil) drainUntil = std::chrono::steady_clock::now() + *w.drainWait;
  };
  auto stop = [&](Error why) {
    if (stopping) return;
    stopping = true;
    if (!reaped) {
      end.stopped = std::move(why);
      kill();
    }
    startDrain();
  };

  for (;;) {
    // Without a pidfd waitpid is polled: at once where the outputs get
    // time of their own, else once they ended, so that a cancel can still
    // kill a program that closed its output early.
    bool polling = !w.pidfd.open() && !reaped && (w.drainWait || !anyOpen());
    if (polling) tryReap(WNOHANG);
    if (reaped) {
      if (!w.drainWait || !anyOpen()) break;
      startDrain();
    }
    if (drainUntil && std::chrono::steady_clock::now() >= *drainUntil) break;
    polling = polling && !reaped;

    struct pollfd fds[5];
    int nfds = 0, iOut[2] = {-1, -1}, iPid = -1, iWake = -1, iIn = -1;
    for (size_t i = 0; i < w.outputs.size(); i++)
      if (w.outputs[i].fd.open()) fds[iOut[i] = nfds++] = {w.outputs[i].fd.get(), POLLIN, 0};
    if (w.pidfd.open() && !reaped) fds[iPid = nfds++] = {w.pidfd.get(), POLLIN, 0};
    if (!stopping && waker->fd >= 0) fds[iWake = nfds++] = {waker->fd, POLLIN, 0};
    if (w.input.open()) fds[iIn = nfds++] = {w.input.get(), POLLOUT, 0};

    int64_t timeoutMs = -1;
    auto until = [&](SteadyTime t) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(t - std::chrono::steady_clock::now());
      int64_t ms = std::max<int64_t>(0, std::min<int64_t>(left.count(), 1 << 30));
      timeoutMs = timeoutMs < 0 ? ms : std::min(timeoutMs, ms);
    };
    if (w.deadline && !stopping) until(*w.deadline);
    if (drainUntil) until(*drainUntil);
    if (polling) timeoutMs = timeoutMs < 0 ? 20 : std::min<int64_t>(timeoutMs, 20);

    int n = ::poll(fds, static_cast<nfds_t>(nfds), static_cast<int>(timeoutMs));
    if (n < 0 && errno != EINTR) {
      stop(sysError("poll", errno));
      continue;
    }
    if (w.deadline && !stopping && std::chrono::steady_clock::now() >= *w.deadline)
      stop(Error(ErrDeadlineExceeded));
    if (n <= 0) continue;
    if (iWake >= 0 && fds[iWake].revents) stop(ctx.err());
    for (size_t i = 0; i < w.outputs.size(); i++)
      if (iOut[i] >= 0 && fds[iOut[i]].revents) drain(w.outputs[i]);
    if (iIn >= 0 && fds[iIn].revents) {
      ssize_t wr = ::write(w.input.get(), input.data(), std::min<size_t>(input.size(), 65536));
      if (wr > 0) input.remove_prefix(static_cast<size_t>(wr));
      if ((wr < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) w.input.reset();
    }
    if (iPid >= 0 && fds[iPid].revents) tryReap(0);
  }
  // Whatever still runs, or still holds the outputs, goes with the program.
  bool held = anyOpen();
  if (!reaped) {
    kill();
    tryReap(0);
  } else if (held && w.killHeld) {
    w.killHeld();
  }
  // What was written before the end is still in the pipes.
  for (auto& o : w.outputs)
    if (o.fd.open()) drain(o);
  reg.reset();
  waker->close();
  return end;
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
