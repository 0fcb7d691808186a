// Scripts as processes: a group of their own, two capped output streams, and
// a kill that reaches every process the script started.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "agentjob/runner.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"

namespace vintrel::agentjob {
namespace {

// The parent of a process from /proc/<pid>/stat; 0 when unknown.
pid_t parentOf(const std::string& pid) {
  auto stat = base::readFile("/proc/" + pid + "/stat");
  if (!stat) return 0;
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 4 >= stat->size()) return 0;
  return static_cast<pid_t>(std::atol(stat->c_str() + close + 4));
}

// Stops the group and every process under its leader, then kills them all.
// Stopping first keeps a process from forking away while the tree is read.
void killTree(pid_t leader) {
  ::kill(-leader, SIGSTOP);
  std::vector<pid_t> tree;
  for (int round = 0; round < 4; round++) {
    bool fresh = false;
    for (pid_t p : descendants(leader)) {
      if (std::find(tree.begin(), tree.end(), p) != tree.end()) continue;
      ::kill(p, SIGSTOP);
      tree.push_back(p);
      fresh = true;
    }
    if (!fresh) break;
  }
  ::kill(-leader, SIGKILL);
  for (pid_t p : tree) ::kill(p, SIGKILL);
}

}  // namespace

std::vector<pid_t> descendants(pid_t pid) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      if (pid_t parent = parentOf(e->d_name)) children.emplace(parent, static_cast<pid_t>(std::atol(e->d_name)));
    }
    ::closedir(d);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) {
      if (std::find(out.begin(), out.end(), it->second) != out.end()) continue;
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

Result runCommand(const base::Context& ctx, const process& p) {
  Result r;
  auto failWith = [&](const base::Error& e) {
    r.exitCode = -1;
    r.error = e.message();
    return r;
  };
  if (ctx.done()) {
    r.exitCode = -1;
    r.error = kStoppedText;
    return r;
  }

  int pp[2];
  if (::pipe2(pp, O_CLOEXEC) < 0) return failWith(base::sysError("pipe", errno));
  base::Fd outR(base::aboveStdio(pp[0])), outW(base::aboveStdio(pp[1]));
  if (::pipe2(pp, O_CLOEXEC) < 0) return failWith(base::sysError("pipe", errno));
  base::Fd errR(base::aboveStdio(pp[0])), errW(base::aboveStdio(pp[1]));
  base::Fd null(base::aboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (!outR.open() || !outW.open() || !errR.open() || !errW.open() || !null.open())
    return failWith(base::sysError("open pipes", errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, null.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, errW.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawn_file_actions_addchdir_np(&fa, p.dir.c_str());
  posix_spawnattr_t attr;
  base::initSpawnAttr(attr, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv{const_cast<char*>(p.program.c_str())};
  for (const auto& a : p.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : p.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int err = ::posix_spawn(&pid, p.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return failWith(base::sysError("fork/exec " + p.program, err));
  outW.reset();
  errW.reset();
  null.reset();
  for (int f : {outR.get(), errR.get()}) ::fcntl(f, F_SETFL, ::fcntl(f, F_GETFL) | O_NONBLOCK);

  base::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto wk = std::make_shared<base::Waker>();
  base::CancelRegistration reg = ctx.onCancel([wk] { wk->wake(); });

  capped out, errs;
  bool exited = false, killed = false, woke = false;
  int status = 0;
  std::optional<base::SteadyTime> drainUntil;
  char buf[65536];

  auto drain = [&](base::Fd& f, capped& c) {
    for (;;) {
      ssize_t n = ::read(f.get(), buf, sizeof buf);
      if (n > 0) {
        c.Write(std::string_view(buf, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) f.reset();
      return;
    }
  };
  auto reap = [&](int flags) {
    for (;;) {
      pid_t w = ::waitpid(pid, &status, flags);
      if (w < 0 && errno == EINTR) continue;
      if (w == pid) exited = true;
      return;
    }
  };
  auto startDrain = [&] {
    if (!drainUntil) drainUntil = std::chrono::steady_clock::now() + kDrainWait;
  };

  for (;;) {
    if (!pidfd.open() && !exited) reap(WNOHANG);
    if (exited) startDrain();
    if (exited && !outR.open() && !errR.open()) break;
    if (drainUntil && std::chrono::steady_clock::now() >= *drainUntil) break;

    pollfd fds[4];
    int n = 0, iOut = -1, iErr = -1, iPid = -1, iWake = -1;
    if (outR.open()) fds[iOut = n++] = {outR.get(), POLLIN, 0};
    if (errR.open()) fds[iErr = n++] = {errR.get(), POLLIN, 0};
    if (pidfd.open() && !exited) fds[iPid = n++] = {pidfd.get(), POLLIN, 0};
    if (!woke && wk->fd >= 0) fds[iWake = n++] = {wk->fd, POLLIN, 0};
    int timeoutMs = -1;
    if (drainUntil) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*drainUntil - std::chrono::steady_clock::now());
      timeoutMs = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    if (!pidfd.open() && !exited) timeoutMs = timeoutMs < 0 ? 20 : std::min(timeoutMs, 20);
    int got = ::poll(fds, static_cast<nfds_t>(n), timeoutMs);
    if (got < 0 && errno != EINTR) {
      // Nothing left to wait with: end it as if stopped.
      if (!exited) {
        killTree(pid);
        killed = true;
      }
      woke = true;
      startDrain();
      continue;
    }
    if (got <= 0) continue;
    if (iWake >= 0 && fds[iWake].revents) {
      woke = true;
      if (!exited) {
        killTree(pid);
        killed = true;
      }
      startDrain();
    }
    if (iOut >= 0 && fds[iOut].revents) drain(outR, out);
    if (iErr >= 0 && fds[iErr].revents) drain(errR, errs);
    if (iPid >= 0 && fds[iPid].revents) reap(0);
  }
  // Whatever still holds the streams, or still runs, goes with the job.
  bool held = outR.open() || errR.open();
  if (!exited) {
    killTree(pid);
    reap(0);
  } else if (held) {
    ::kill(-pid, SIGKILL);
  }
  if (outR.open()) drain(outR, out);
  if (errR.open()) drain(errR, errs);
  reg.reset();
  wk->close();

  r.output = out.String();
  r.errors = errs.String();
  r.truncated = out.cut || errs.cut;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !killed) {
    r.exitCode = 0;
  } else if (ctx.done() || killed) {
    r.exitCode = -1;
    r.error = kStoppedText;
  } else if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
  } else {
    r.exitCode = -1;
  }
  return r;
}

}  // namespace vintrel::agentjob
