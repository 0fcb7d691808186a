#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
namespace b = vintrel::base;

namespace {

b::Command sh(std::string script) { return b::Command{.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

// True once the process is gone or only a zombie waiting for its parent.
bool gone(pid_t pid) {
  for (int i = 0; i < 500; i++) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, comm, state;
    if (!(f >> pidText >> comm >> state) || state == "Z") return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Process, HowProgramsEnd) {
  struct Case {
    const char* name;
    b::Command cmd;
    int exitCode;
    int signal;
    std::string output;
    bool truncated = false;
  } cases[] = {
      {"arguments reach the program unchanged", {.program = "/bin/echo", .args = {"a  b", "$HOME", "*"}}, 0, 0,
       "a  b $HOME *\n"},
      {"output and errors in one stream, in order", sh("echo out; echo err >&2; echo out2; exit 3"), 3, 0,
       "out\nerr\nout2\n"},
      {"standard input is empty by default", {.program = "/bin/cat"}, 0, 0, ""},
      {"input bytes are given", {.program = "/bin/cat", .input = "line1\nline2"}, 0, 0, "line1\nline2"},
      {"a clean environment by default", {.program = "/usr/bin/env"}, 0, 0,
       "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLANG=C\n"},
      {"a chosen environment", {.program = "/usr/bin/env", .env = std::vector<std::string>{"A=1"}}, 0, 0, "A=1\n"},
      {"output past the limit is cut", {.program = "/bin/sh", .args = {"-c", "yes abc | head -c 300000"},
                                        .outputLimit = 1000},
       0, 0, [] {
         std::string s;
         while (s.size() < 1000) s += "abc\n";
         return s.substr(0, 1000);
       }(),
       true},
      {"ended by a signal", sh("echo before; kill -TERM $$"), -1, SIGTERM, "before\n"},
      {"program in its own process group", sh("test \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ && echo leader"), 0, 0,
       "leader\n"},
      {"ignored signals of ours are not inherited", sh("kill -INT $$; echo survived"), -1, SIGINT, ""},
  };
  // Our ignored and blocked signals must not reach the programs.
  auto oldInt = ::signal(SIGINT, SIG_IGN);
  sigset_t term, oldMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &oldMask);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = b::runProcess(b::Context::background(), c.cmd);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exitCode, c.exitCode);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_EQ(r->output, c.output);
    EXPECT_EQ(r->truncated, c.truncated);
    EXPECT_FALSE(r->stopped);
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::signal(SIGINT, oldInt);
}

TEST(Process, LargeInputAndOutputTogether) {
  // Both pipes fill up at once; the runner must keep feeding and draining.
  std::string in;
  for (int i = 0; in.size() < (3 << 20); i++) in += "line " + std::to_string(i) + "\n";
  auto r = b::runProcess(b::Context::background(), {.program = "/bin/cat", .input = in, .outputLimit = 8 << 20});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_TRUE(r->output == in) << "got " << r->output.size() << " bytes of " << in.size();
  // A program that ignores its input and exits must not hurt us (no SIGPIPE).
  auto q = b::runProcess(b::Context::background(), {.program = "/bin/true", .input = in});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->exitCode, 0);
}

TEST(Process, DescriptorsDoNotLeak) {
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(fd, 3);
  auto r = b::runProcess(b::Context::background(),
                         sh("if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then echo leaked; else echo clean; fi"));
  ::close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->output, "clean\n");
}

TEST(Process, FileLimitIsRaisedTowardsTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 256) GTEST_SKIP() << "hard limit below 256";
  rlimit low{64, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto soft = [] {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    return r;
  };
  EXPECT_EQ(b::raiseFileLimit(256), 256u);
  EXPECT_EQ(soft().rlim_cur, 256u);
  EXPECT_EQ(soft().rlim_max, saved.rlim_max);
  // Never lowered; never past the hard limit.
  EXPECT_EQ(b::raiseFileLimit(100), 256u);
  EXPECT_EQ(b::raiseFileLimit(~uint64_t{0}), saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST(Process, RefusedBeforeStart) {
  struct Case {
    const char* name;
    std::string program;
    std::string error;
    bool notFound;
  } cases[] = {
      {"bare name is not searched in PATH", "echo", "exec: \"echo\": program path must be absolute", false},
      {"relative path", "bin/echo", "exec: \"bin/echo\": program path must be absolute", false},
      {"missing program", "/nonexistent/tool", "fork/exec /nonexistent/tool: No such file or directory", true},
      {"a folder", "/etc", "fork/exec /etc: Permission denied", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = b::runProcess(b::Context::background(), {.program = c.program});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().is(b::ErrNotFound), c.notFound);
  }
}

TEST(Process, StopKillsTheWholeGroup) {
  struct Case {
    const char* name;
    std::optional<b::Duration> timeout;
    bool cancel;
    const b::Sentinel* why;
  } cases[] = {
      {"time limit", 300ms, false, &b::ErrDeadlineExceeded},
      {"context cancelled", std::nullopt, true, &b::ErrCanceled},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A loaded machine may not have started the shell's child by the stop:
    // then again with twice the time, so that there is a child to check.
    b::Result<b::ProcessResult> r;
    for (b::Duration wait = 300ms;; wait *= 2) {
      auto [ctx, cancel] = b::withCancel(b::Context::background());
      std::jthread canceller;
      if (c.cancel) canceller = std::jthread([cancel, wait] {
        std::this_thread::sleep_for(wait);
        cancel();
      });
      // The child holds the output pipe, so only killing the group ends the run.
      b::Command cmd = sh("sleep 60 & echo $!; wait");
      if (c.timeout) cmd.timeout = wait;
      r = b::runProcess(ctx, cmd);
      if (!r || !r->output.empty() || wait > 10s) break;
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_FALSE(r->output.empty()) << "the shell started no child in 10 s";
    ASSERT_TRUE(r->stopped);
    EXPECT_TRUE(r->stopped->is(*c.why)) << r->stopped->message();
    EXPECT_EQ(r->signal, SIGKILL);
    pid_t child = std::stoi(r->output);
    EXPECT_TRUE(gone(child)) << "the program's child survived";
    ::kill(child, SIGKILL);
  }
  // An ended context starts nothing.
  auto [ctx, cancel] = b::withCancel(b::Context::background());
  cancel();
  auto r = b::runProcess(ctx, sh("echo started"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(b::ErrCanceled));
}

TEST(Process, ProgramThatLeavesAChildBehind) {
  // The child keeps the output pipe open; the run ends with the program.
  auto r = b::runProcess(b::Context::background(), sh("sleep 60 & echo $!"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_FALSE(r->stopped);
  pid_t child = std::stoi(r->output);
  ::kill(child, SIGKILL);
}

// Starts /bin/sh -c script in a group of its own, its output and errors
// into w's two outputs, the way a runner of its own would.
void startShell(b::ChildWatch& w, const std::string& script, bool pidfd) {
  int out[2], err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  w.outputs[0].fd.reset(out[0]);
  w.outputs[1].fd.reset(err[0]);
  b::Fd outW(out[1]), errW(err[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, errW.get(), 2);
  posix_spawnattr_t attr;
  b::initSpawnAttr(attr, POSIX_SPAWN_SETPGROUP);
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  char* envp[] = {nullptr};
  int e = ::posix_spawn(&w.pid, argv[0], &fa, &attr, const_cast<char**>(argv), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ASSERT_EQ(e, 0);
  if (pidfd) w.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, w.pid, 0)));
}

TEST(WatchChild, WaitingDrainingAndStopping) {
  enum class Stop { none, cancel, deadline };
  struct Case {
    const char* name;
    std::string script;
    std::optional<b::Duration> drainWait;
    Stop stop = Stop::none;
    int killFailures = 0;  // kill calls that do nothing before one that kills
    bool pidfd = true;
    // What the watch must give.
    std::string out, err;
    int kills = 0, heldKills = 0;
    const b::Sentinel* stopped = nullptr;
  } cases[] = {
      {"each stream to its own sink", "echo out; echo err >&2; echo out2", {}, Stop::none, 0, true, "out\nout2\n",
       "err\n"},
      {"without a pidfd waitpid is polled", "echo out; echo err >&2", {}, Stop::none, 0, false, "out\n", "err\n"},
      {"without drain time the watch ends with the program", "sleep 60 & echo started", {}, Stop::none, 0, true,
       "started\n", "", 0, 1},
      {"drain time takes what a child writes after the end", "(sleep 0.2; echo late) & echo early", 60s,
       Stop::none, 0, true, "early\nlate\n", ""},
      {"drain time over: what holds the streams is killed", "sleep 60 & echo started", 200ms, Stop::none, 0, true,
       "started\n", "", 0, 1},
      {"a cancel kills once", "echo started; exec sleep 60", {}, Stop::cancel, 0, true, "started\n", "", 1, 0,
       &b::ErrCanceled},
      {"a passed deadline kills once", "echo started; exec sleep 60", {}, Stop::deadline, 0, true, "started\n", "",
       1, 0, &b::ErrDeadlineExceeded},
      {"still running after the drain time: killed again", "echo started; exec sleep 60", 200ms, Stop::cancel, 1,
       true, "started\n", "", 2, 0, &b::ErrCanceled},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    b::ChildWatch w;
    startShell(w, c.script, c.pidfd);
    std::string out, err;
    int kills = 0, heldKills = 0;
    w.outputs[0].sink = [&](std::string_view s) { out += s; };
    w.outputs[1].sink = [&](std::string_view s) { err += s; };
    w.drainWait = c.drainWait;
    w.kill = [&] {
      if (++kills > c.killFailures) ::kill(-w.pid, SIGKILL);
    };
    w.killHeld = [&] {
      heldKills++;
      ::kill(-w.pid, SIGKILL);
    };
    auto [ctx, cancel] = b::withCancel(b::Context::background());
    if (c.stop != Stop::none) {
      // Stopped once the program is under way, so its first line is in.
      char first[8];
      ASSERT_EQ(::read(w.outputs[0].fd.get(), first, 8), 8);
      out.assign(first, 8);
    }
    if (c.stop == Stop::cancel) cancel();
    if (c.stop == Stop::deadline) w.deadline = std::chrono::steady_clock::now();
    b::ChildEnd end = b::watchChild(ctx, w);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(kills, c.kills);
    EXPECT_EQ(heldKills, c.heldKills);
    if (c.stopped) {
      ASSERT_TRUE(end.stopped);
      EXPECT_TRUE(end.stopped->is(*c.stopped)) << end.stopped->message();
      EXPECT_TRUE(WIFSIGNALED(end.status) && WTERMSIG(end.status) == SIGKILL);
    } else {
      EXPECT_FALSE(end.stopped);
      EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0);
    }
    ::kill(-w.pid, SIGKILL);
  }
}

TEST(Process, RunErrorText) {
  struct Case {
    const char* name;
    b::Command cmd;
    std::string want;  // empty: success
    std::string output;
    const b::Sentinel* is = nullptr;
    int exitCode = -2;  // -2: no exit detail
  } cases[] = {
      {"success gives the output", sh("echo hi"), "", "hi\n"},
      {"exit status with trimmed output", sh("echo '  disk full '; echo >&2; exit 2"),
       "/bin/sh -c echo '  disk full '; echo >&2; exit 2: exit status 2: disk full", "", nullptr, 2},
      {"no output and no arguments", {.program = "/bin/false"}, "/bin/false : exit status 1: ", "", nullptr, 1},
      {"signal", sh("kill -KILL $$"), "/bin/sh -c kill -KILL $$: signal: killed: ", "", nullptr, -1},
      {"could not start", {.program = "/nonexistent", .args = {"a", "b"}},
       "/nonexistent a b: fork/exec /nonexistent: No such file or directory: ", "", &b::ErrNotFound},
      {"time limit", {.program = "/bin/sleep", .args = {"30"}, .timeout = 100ms},
       "/bin/sleep 30: context deadline exceeded: ", "", &b::ErrDeadlineExceeded, -1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = b::run(b::Context::background(), c.cmd);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.output);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    if (c.is) {
      EXPECT_TRUE(r.error().is(*c.is));
    }
    auto* d = r.error().as<b::ExitDetail>();
    if (c.exitCode == -2) {
      EXPECT_EQ(d, nullptr);
    } else {
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->exitCode, c.exitCode);
    }
  }
}

TEST(Process, FakeRunner) {
  std::vector<b::Command> seen;
  b::Runner fake = [&](const b::Context&, const b::Command& cmd) -> b::Result<b::ProcessResult> {
    seen.push_back(cmd);
    if (cmd.args.at(0) == "fail") return b::ProcessResult{.exitCode = 1, .output = "\n  nope\n"};
    return b::ProcessResult{.exitCode = 0, .output = "fine"};
  };
  auto ok = b::run(b::Context::background(), "/usr/sbin/ip", {"ok"}, fake);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "fine");
  auto bad = b::run(b::Context::background(), "/usr/sbin/ip", {"fail", "x"}, fake);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "/usr/sbin/ip fail x: exit status 1: nope");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].args, (std::vector<std::string>{"fail", "x"}));
}

}  // namespace
