// Scripts as processes: a cgroup and a process group of their own, two
// capped output streams, and a kill that reaches every process the script
// started.
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "agentjob/cgroup_linux.h"
#include "agentjob/runner.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"

namespace vintrel::agentjob {
namespace {

// After a cgroup was killed, its processes get this long to be gone.
constexpr auto kGroupEndWait = 2s;

struct started {
  pid_t pid = -1;
  int pidfd = -1;  // the caller's to close
};

// Starts argv in dir with env, in a process group of its own and, when
// cgroupFd is open, inside that cgroup from its first instruction, with
// the given standard input, output and error.
base::Result<started> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            const std::string& dir, int in, int out, int err, int cgroupFd) {
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  const std::string what = "fork/exec " + argv[0];
  // The child reports a failed chdir or exec here; a successful exec
  // closes it.
  int rp[2];
  if (::pipe2(rp, O_CLOEXEC) < 0) return base::fail(base::sysError(what, errno));
  base::Fd report(rp[0]), reportW(rp[1]);

  int pidfd = -1;
  clone_args ca{};
  ca.flags = CLONE_PIDFD | (cgroupFd >= 0 ? CLONE_INTO_CGROUP : 0);
  ca.pidfd = reinterpret_cast<uint64_t>(&pidfd);
  ca.exit_signal = SIGCHLD;
  ca.cgroup = cgroupFd >= 0 ? uint64_t(cgroupFd) : 0;
  long pid = ::syscall(SYS_clone3, &ca, sizeof ca);
  if (pid < 0) return base::fail(base::sysError(what, errno));
  if (pid == 0) {
    // The child of a threaded process: system calls only, until exec.
    base::resetSignalsForExec();
    ::setpgid(0, 0);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    int e = ::chdir(dir.c_str()) == 0 ? (::execve(av[0], av.data(), ev.data()), errno) : errno;
    [[maybe_unused]] auto n = ::write(reportW.get(), &e, sizeof e);
    ::_exit(127);
  }
  reportW.reset();
  started s{pid_t(pid), pidfd};
  int childErr = 0;
  ssize_t n;
  do n = ::read(report.get(), &childErr, sizeof childErr);
  while (n < 0 && errno == EINTR);
  if (n == sizeof childErr) {
    ::close(s.pidfd);
    while (::waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return base::fail(base::sysError(what, childErr));
  }
  return s;
}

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

  base::ChildWatch w;
  base::Fd &outR = w.outputs[0].fd, &errR = w.outputs[1].fd;
  int pp[2];
  if (::pipe2(pp, O_CLOEXEC) < 0) return failWith(base::sysError("pipe", errno));
  outR.reset(base::aboveStdio(pp[0]));
  base::Fd outW(base::aboveStdio(pp[1]));
  if (::pipe2(pp, O_CLOEXEC) < 0) return failWith(base::sysError("pipe", errno));
  errR.reset(base::aboveStdio(pp[0]));
  base::Fd errW(base::aboveStdio(pp[1]));
  base::Fd null(base::aboveStdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (!outR.open() || !outW.open() || !errR.open() || !errW.open() || !null.open())
    return failWith(base::sysError("open pipes", errno));

  std::vector<std::string> argv{p.program};
  argv.insert(argv.end(), p.args.begin(), p.args.end());
  jobCgroup group = makeJobCgroup();
  // A program that can't start says so itself, not through systemd-run.
  if (!group.unit.empty() && ::access(p.program.c_str(), X_OK) != 0) group = {};
  auto run = spawn(group.command(argv), p.env, p.dir, null.get(), outW.get(), errW.get(), group.dirFd);
  if (!run && group.dirFd >= 0) {
    // The group refused it: the job runs without one.
    group.release();
    group = {};
    run = spawn(argv, p.env, p.dir, null.get(), outW.get(), errW.get(), -1);
  }
  if (!run) {
    group.release();
    return failWith(run.error());
  }
  const pid_t pid = run->pid;
  w.pid = pid;
  w.pidfd.reset(run->pidfd);
  outW.reset();
  errW.reset();
  null.reset();

  capped out, errs;
  w.outputs[0].sink = [&](std::string_view b) { out.Write(b); };
  w.outputs[1].sink = [&](std::string_view b) { errs.Write(b); };
  w.drainWait = kDrainWait;
  // Every process of the job at once where it has a cgroup; else its
  // process group and what can still be found of its tree.
  w.kill = [&] {
    if (group.kill()) {
      group.waitEmpty(kGroupEndWait);
      return;
    }
    killTree(pid);
  };
  // The job ended, but something it started still holds the streams.
  w.killHeld = [&] {
    if (group.kill())
      group.waitEmpty(kGroupEndWait);
    else
      ::kill(-pid, SIGKILL);
  };
  base::ChildEnd end = base::watchChild(ctx, w);
  group.release();
  const bool killed = end.stopped.has_value();
  const int status = end.status;

  r.output = out.String();
  r.errors = errs.String();
  r.truncated = out.cut || errs.cut;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !killed) {
    r.exitCode = 0;
  } else if (ctx.done() || killed) {
    r.exitCode = -1;
    r.error = kStoppedText;
    if (!group.any()) r.error += kNoGroupNote;
  } else if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
  } else {
    r.exitCode = -1;
  }
  return r;
}

}  // namespace vintrel::agentjob
