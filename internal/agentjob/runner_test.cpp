#include "agentjob/runner.h"

#include <dlfcn.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "agentjob/cgroup_linux.h"
#include "base/files.h"

namespace {
// Runs on the calling thread as its next getpwuid returns, before the
// caller reads the record.
thread_local std::function<void()> afterGetpwuid;
}  // namespace

// getpwuid's record is the whole process's: this program's calls go through
// here, so that a test can run another lookup between one's return and its
// caller's reading.
extern "C" passwd* getpwuid(uid_t uid) {
  using lookup = passwd* (*)(uid_t);
  static const auto real = reinterpret_cast<lookup>(::dlsym(RTLD_NEXT, "getpwuid"));
  passwd* pw = real(uid);
  if (auto then = std::exchange(afterGetpwuid, nullptr)) then();
  return pw;
}

namespace vintrel::agentjob {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct tempDir {
  std::string path;
  tempDir() {
    char t[] = "/tmp/agentjob-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~tempDir() { fs::remove_all(path); }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

Result run(const std::string& script, base::Duration limit = 30s) {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), limit);
  base::ScopedCancel c(cancel);
  return runJob(ctx, Job{.kind = "run", .command = script});
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Runs a job until ready() holds (what the test looks at is in place), then
// ends it as its time limit would: a loaded machine may take the shell past
// any fixed limit before it gets there.
Result stoppedOnceReady(const std::function<Result(const base::Context&)>& job, const std::function<bool()>& ready) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::jthread stopper([&ready, cancel = cancel] {
    for (auto end = std::chrono::steady_clock::now() + 60s; !ready() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    cancel();
  });
  return job(ctx);
}

bool written(const std::string& path) {
  auto f = base::readFile(path);
  return f && !f->empty();
}

TEST(Capped, KeepsTheFirstBytesAndNeverFails) {
  capped c{.max = 4};
  EXPECT_EQ(c.Write("ab"), 2u);
  EXPECT_FALSE(c.cut);
  EXPECT_EQ(c.Write("cdef"), 4u);
  EXPECT_EQ(c.buf, "abcd");
  EXPECT_TRUE(c.cut);
  capped full{.max = 2};
  full.Write("ab");
  EXPECT_FALSE(full.cut) << "exactly full is not cut";
  full.Write("");
  EXPECT_FALSE(full.cut);
  full.Write("x");
  EXPECT_TRUE(full.cut);
  capped bad{.max = 10};
  bad.Write("a\xff\xfe" "b");
  EXPECT_EQ(bad.String(), "a\xef\xbf\xbd" "b");
}

TEST(TimeLimit, DefaultAndCeiling) {
  struct {
    int64_t seconds;
    base::Duration want;
  } cases[] = {{0, 60s}, {-3, 60s}, {5, 5s}, {600, 600s}, {3600, 600s}};
  for (const auto& c : cases) EXPECT_EQ(timeLimit(Job{.timeoutSeconds = c.seconds}), c.want) << c.seconds;
}

TEST(RunJob, Scripts) {
  struct {
    const char* name;
    std::string script;
    int64_t exitCode;
    std::string output, errors, error;
    bool truncated;
  } cases[] = {
      {"output and errors apart", "echo out; echo err >&2", 0, "out\n", "err\n", "", false},
      {"exit code, no error", "echo x; exit 3", 3, "x\n", "", "", false},
      {"invalid UTF-8 replaced per run", "printf 'a\\377\\376b'", 0, "a\xef\xbf\xbd" "b", "", "", false},
      {"minimal environment", "echo \"$PATH|$LANG|${VINTREL_SECRET:-none}\"", 0,
       "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin|C.UTF-8|none\n", "", "", false},
      {"runs in the root folder, input is empty", "pwd; cat", 0, "/\n", "", "", false},
      {"killed by a signal of its own", "kill -9 $$", -1, "", "", "", false},
  };
  ::setenv("VINTREL_SECRET", "leak", 1);
  for (const auto& c : cases) {
    Result r = run(c.script);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
    EXPECT_EQ(r.errors, c.errors) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.truncated, c.truncated) << c.name;
  }
  ::unsetenv("VINTREL_SECRET");
}

// Jobs start side by side: each job's environment names the service's own
// account, whatever the account lookups of the jobs beside it write meanwhile.
TEST(ShellCommand, JobsSideBySideEachGetTheServiceAccount) {
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* found = nullptr;
  ASSERT_EQ(::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found), 0);
  ASSERT_TRUE(found);
  const std::string name = pw.pw_name;
  const std::vector<std::string> want = {"HOME=" + std::string(pw.pw_dir), "USER=" + name, "LOGNAME=" + name};
  auto accountOf = [](const process& p) {
    std::vector<std::string> account;
    for (auto& v : p.env)
      if (v.starts_with("HOME=") || v.starts_with("USER=") || v.starts_with("LOGNAME=")) account.push_back(v);
    return account;
  };

  // A job's lookup held as it returns, while another job looks up another
  // account: what the job reads is still its own.
  uid_t other = ::geteuid();
  for (const char* n : {"nobody", "root"}) {
    std::vector<char> b(4096);
    passwd o{};
    passwd* f = nullptr;
    if (::getpwnam_r(n, &o, b.data(), b.size(), &f) == 0 && f && o.pw_uid != ::geteuid() &&
        std::string(o.pw_dir) != pw.pw_dir) {
      other = o.pw_uid;
      break;
    }
  }
  ASSERT_NE(other, ::geteuid()) << "no other account with a home of its own";
  afterGetpwuid = [other] { std::jthread([other] { (void)::getpwuid(other); }).join(); };
  auto held = shellCommand("true");
  afterGetpwuid = nullptr;
  EXPECT_EQ(accountOf(held), want) << "with another account's lookup in between";

  constexpr int kThreads = 8, kEach = 2000;
  std::latch start(kThreads);
  std::mutex mu;
  int wrong = 0;
  std::vector<std::string> firstWrong;
  std::vector<std::jthread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; i++) {
        auto account = accountOf(shellCommand("true"));
        if (account == want) continue;
        std::lock_guard l(mu);
        if (!wrong++) firstWrong = account;
      }
    });
  ts.clear();
  EXPECT_EQ(wrong, 0) << "of " << kThreads * kEach << " environments; the first: "
                       << fmt::format("{}", fmt::join(firstWrong, " "));
}

TEST(RunJob, OutputPastTheLimitIsCutAndTheScriptGoesOn) {
  Result r = run("head -c 100000 /dev/zero | tr '\\0' x; head -c 70000 /dev/zero | tr '\\0' y >&2; exit 4");
  EXPECT_EQ(r.output, std::string(kOutputLimit, 'x'));
  EXPECT_EQ(r.errors, std::string(kOutputLimit, 'y'));
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.exitCode, 4) << "the writer never saw a failing stream";
}

TEST(RunJob, PastTheLimitTheWholeTreeIsKilled) {
  tempDir d;
  // A grandchild in the group, and one that left it for a session of its own.
  std::string script = "echo started; sleep 300 & echo $! > " + (d / "child") +
                       "; setsid sh -c 'echo $$ > " + (d / "escaped") + "; sleep 300' & sleep 300";
  Result r = stoppedOnceReady([&](const base::Context& ctx) { return runJob(ctx, Job{.kind = "run", .command = script}); },
                              [&] { return written(d / "child") && written(d / "escaped"); });
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.error, kStoppedText);
  EXPECT_EQ(r.output, "started\n") << "output so far is kept";
  for (const char* name : {"child", "escaped"}) {
    auto pid = base::readFile(d / name);
    ASSERT_TRUE(pid) << name;
    pid_t p = std::atoi(pid->c_str());
    ASSERT_GT(p, 0);
    // A killed process may stay a zombie of init for a moment.
    for (int i = 0; i < 200 && alive(p); i++) {
      std::string st = base::readFile("/proc/" + std::to_string(p) + "/stat").value_or("");
      if (st.find(") Z ") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    std::string st = base::readFile("/proc/" + std::to_string(p) + "/stat").value_or("");
    EXPECT_TRUE(st.empty() || st.find(") Z ") != std::string::npos) << name << " survived: " << st;
  }
}

// Waits until the process is gone (a killed one may stay a zombie of init
// for a moment); its /proc/<pid>/stat line when it isn't.
std::string leftOf(pid_t p) {
  std::string st;
  for (int i = 0; i < 500; i++) {
    st = base::readFile("/proc/" + std::to_string(p) + "/stat").value_or("");
    if (st.empty() || st.find(") Z ") != std::string::npos) return "";
    std::this_thread::sleep_for(10ms);
  }
  return st;
}

// A script that starts processes in its group, in a session of their own,
// and through a double fork (so they are nobody's descendants), each
// holding the output streams, then outlives its limit.
const char kEscapes[] =
    "sleep 300 & echo $! > child; setsid sh -c 'echo $$ > session; exec sleep 300' & "
    "(setsid sh -c 'echo $$ > orphan; exec sleep 300' &); "
    "while [ ! -s child ] || [ ! -s session ] || [ ! -s orphan ]; do sleep 0.01; done; echo started; sleep 300";
constexpr auto kEscapesLimit = 3s;

Result runIn(const tempDir& d, const std::string& script, base::Duration limit) {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), limit);
  base::ScopedCancel c(cancel);
  process p = shellCommand(script);
  p.dir = d.path;
  return runCommand(ctx, p);
}

TEST(RunJob, PastTheLimitNothingOfItIsLeft) {
  if (cgroupDirOf("self").empty()) GTEST_SKIP() << "no cgroup v2 hierarchy here";
  tempDir d;
  auto began = std::chrono::steady_clock::now();
  Result r = runIn(d, kEscapes, kEscapesLimit);
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.error, kStoppedText);
  EXPECT_EQ(r.output, "started\n") << "output so far is kept";
  // At its limit: the streams its escaped processes held didn't keep it
  // for the drain wait.
  EXPECT_LT(took, kEscapesLimit + kDrainWait) << "returned after " << std::chrono::duration<double>(took).count() << "s";
  for (const char* name : {"child", "session", "orphan"}) {
    auto pid = base::readFile(d / name);
    ASSERT_TRUE(pid) << name;
    pid_t p = std::atoi(pid->c_str());
    ASSERT_GT(p, 0);
    EXPECT_EQ(leftOf(p), "") << name << " survived";
    ::kill(p, SIGKILL);  // a survivor doesn't outlive the test
  }
}

// Where the machine gives jobs no cgroup, the job's process group and tree
// are killed, and the result says that more may run.
TEST(RunJob, WithoutACgroupTheGroupIsKilledAndTheResultSaysSo) {
  tempDir d;
  Result r;
  std::string skipped;
  std::thread t([&] {
    // No cgroup v2 hierarchy in this thread's mount namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skipped = std::string("a mount namespace: ") + strerror(errno);
      return;
    }
    for (const char* m : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup"}) ::umount2(m, MNT_DETACH);
    process p = shellCommand("sleep 300 & echo $! > child; while [ ! -s child ]; do sleep 0.01; done; echo started; "
                             "echo > ready; sleep 300");
    p.dir = d.path;
    r = stoppedOnceReady([&](const base::Context& ctx) { return runCommand(ctx, p); },
                         [&] { return written(d / "ready"); });
  });
  t.join();
  if (!skipped.empty()) GTEST_SKIP() << "needs root: " << skipped;
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.error, std::string(kStoppedText) + kNoGroupNote);
  EXPECT_EQ(r.output, "started\n");
  auto pid = base::readFile(d / "child");
  ASSERT_TRUE(pid);
  pid_t p = std::atoi(pid->c_str());
  EXPECT_EQ(leftOf(p), "") << "the group's processes are killed";
  ::kill(p, SIGKILL);
}

// Each job gets a cgroup of its own: a systemd scope where systemd runs the
// machine, else a group under this process's own, removed after the job.
TEST(RunJob, EachJobRunsInACgroupOfItsOwn) {
  const std::string own = cgroupDirOf("self");
  if (own.empty()) GTEST_SKIP() << "no cgroup v2 hierarchy here";
  const bool systemd = fs::is_directory("/run/systemd/system");
  auto v2Line = [](const std::string& text) {
    size_t at = text.find("0::/");
    return at == std::string::npos ? text : text.substr(at, text.find('\n', at) - at);
  };
  const std::string ownPath = v2Line(base::readFile("/proc/self/cgroup").value_or(""));
  // systemd's units sit below the group it started in (a container's).
  std::string systemdRoot = v2Line(base::readFile("/proc/1/cgroup").value_or(""));
  systemdRoot.erase(0, std::min<size_t>(3, systemdRoot.size()));
  if (systemdRoot.ends_with("/init.scope")) systemdRoot.resize(systemdRoot.size() - strlen("/init.scope"));
  if (systemdRoot == "/") systemdRoot.clear();
  std::string first;
  for (int i = 0; i < 2; i++) {
    Result r = run("cat /proc/self/cgroup");
    ASSERT_EQ(r.exitCode, 0) << r.errors;
    std::string line = v2Line(r.output);
    std::string want = systemd ? "0::" + systemdRoot + "/system.slice/vintrel-job-[0-9a-f]{16}\\.scope"
                               : (ownPath == "0::/" ? "0::" : ownPath) + "/vintrel-job-[0-9a-f]{16}";
    EXPECT_TRUE(std::regex_match(line, std::regex(want))) << line << " is not " << want;
    EXPECT_NE(line, first) << "each job has its own";
    first = line;
    if (!systemd) {
      std::string dir = own + line.substr(ownPath == "0::/" ? 3 : ownPath.size());
      EXPECT_FALSE(fs::exists(dir)) << dir << " stayed";
    }
  }
}

// Jobs side by side each keep the group made for them: one job's clean-up of
// groups left behind must not take another's that it hasn't entered yet.
TEST(RunJob, JobsSideBySideEachKeepTheirGroup) {
  if (cgroupDirOf("self").empty()) GTEST_SKIP() << "no cgroup v2 hierarchy here";
  if (fs::is_directory("/run/systemd/system")) GTEST_SKIP() << "systemd makes the scopes here";
  constexpr int kThreads = 8, kJobs = 25;
  std::vector<std::string> lines(kThreads * kJobs);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&, t] {
      for (int j = 0; j < kJobs; j++) lines[t * kJobs + j] = run("grep '^0::' /proc/self/cgroup").output;
    });
  for (auto& t : ts) t.join();
  int without = 0;
  for (const auto& l : lines)
    if (l.find("/vintrel-job-") == std::string::npos) without++;
  EXPECT_EQ(without, 0) << "of " << lines.size() << " jobs ran outside a group of their own";
}

TEST(RunJob, AChildHoldingTheStreamCannotHoldTheJob) {
  tempDir d;
  Result r = run("(echo $$ > /dev/null; sh -c 'echo $$ > " + (d / "holder") + "; exec sleep 300') & echo done");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "done\n");
  auto pid = base::readFile(d / "holder");
  ASSERT_TRUE(pid);
  pid_t p = std::atoi(pid->c_str());
  for (int i = 0; i < 200 && alive(p); i++) {
    std::string st = base::readFile("/proc/" + std::to_string(p) + "/stat").value_or("");
    if (st.find(") Z ") != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  std::string st = base::readFile("/proc/" + std::to_string(p) + "/stat").value_or("");
  EXPECT_TRUE(st.empty() || st.find(") Z ") != std::string::npos) << "the stream's holder was left running";
}

TEST(RunJob, KindsAndDuration) {
  auto ctx = base::Context::background();
  Result r = runJob(ctx, Job{.kind = "reboot"});
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.error, "this version doesn't know jobs of kind reboot");
  Result info = runJob(ctx, Job{.kind = "info"});
  EXPECT_EQ(info.exitCode, 0) << info.errors;
  for (const char* label : {"Computer:  ", "System:    ", "Up since:  ", "Memory:    ", "Clock:     ", "\nDisks:\n",
                            "\nSigned in: ", "Last updates installed:\n"})
    EXPECT_NE(info.output.find(label), std::string::npos) << label << " in\n" << info.output;
  Result slow = run("sleep 0.2");
  EXPECT_GE(slow.durationMs, 200);
}

TEST(RunJob, AProgramThatCannotStart) {
  auto ctx = base::Context::background();
  Result r = runCommand(ctx, process{.program = "/nonexistent/sh"});
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.error, "fork/exec /nonexistent/sh: No such file or directory");
}

TEST(ReadFile, Cases) {
  tempDir d;
  ASSERT_TRUE(base::writeFileAtomic(d / "text", "hello\n"));
  ASSERT_TRUE(base::writeFileAtomic(d / "bad", "a\xff\xfe" "b"));
  ASSERT_TRUE(base::writeFileAtomic(d / "binary", std::string("a\0b", 3)));
  ASSERT_TRUE(base::writeFileAtomic(d / "late-zero", std::string(kReadLimit, 'x') + std::string(1, '\0')));
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  fs::create_directory(d / "folder");
  fs::create_symlink(d / "text", d / "link");
  struct {
    const char* name;
    std::string path;
    int64_t exitCode;
    std::string output, error;
    bool truncated;
  } cases[] = {
      {"text", d / "text", 0, "hello\n", "", false},
      {"invalid UTF-8", d / "bad", 0, "a\xef\xbf\xbd" "b", "", false},
      {"zero byte", d / "binary", -1, "", (d / "binary") + " isn't text (3 bytes); it isn't shown", false},
      {"zero byte after the first MiB", d / "late-zero", 0, std::string(kReadLimit, 'x'), "", true},
      {"a FIFO never hangs", d / "fifo", -1, "", (d / "fifo") + " isn't a regular file", false},
      {"folder", d / "folder", -1, "", (d / "folder") + " is a folder; list it with a command instead", false},
      {"symbolic link: its target is read", d / "link", 0, "hello\n", "", false},
      {"missing", d / "none", -1, "", "open " + (d / "none") + ": No such file or directory", false},
  };
  for (const auto& c : cases) {
    Result r = runJob(base::Context::background(), Job{.kind = "read", .path = c.path});
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.truncated, c.truncated) << c.name;
  }
}

TEST(ReadFile, LargeFileIsCutAtACharacter) {
  tempDir d;
  // "é" is two bytes: 2 MiB of them, plus one byte so that they straddle the limit.
  ASSERT_TRUE(base::writeFileAtomic(d / "big", "a" + [] {
    std::string s;
    for (int i = 0; i < 1 << 20; i++) s += "\xc3\xa9";
    return s;
  }()));
  Result r = readFile(d / "big");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.output.size(), kReadLimit - 1) << "the half character at the limit goes";
  EXPECT_EQ(r.output.substr(0, 3), "a\xc3\xa9");
}

TEST(WriteFile, Cases) {
  tempDir d;
  fs::create_directory(d / "folder");
  ASSERT_TRUE(base::writeFileAtomic(d / "target", "keep"));
  fs::create_symlink(d / "folder", d / "folder-link");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  struct {
    const char* name;
    std::string path;
    int64_t exitCode;
    std::string error;
  } cases[] = {
      {"folder", d / "folder", -1, (d / "folder") + " is a folder"},
      {"FIFO", d / "fifo", -1, (d / "fifo") + " isn't a regular file"},
      {"link to a folder", d / "folder-link", -1, (d / "folder-link") + " is a folder"},
      {"missing folder", d / "no/such", -1, "open " + (d / "no/such") + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    Result r = runJob(base::Context::background(), Job{.kind = "write", .path = c.path, .content = "new"});
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }
  EXPECT_EQ(fs::directory_iterator(d / "folder"), fs::directory_iterator()) << "nothing written into the folder";

  Result created = writeFile(d / "new", "hi there");
  EXPECT_EQ(created.exitCode, 0);
  EXPECT_EQ(created.output, "Wrote 8 bytes to " + (d / "new") + ".");
  struct stat st {};
  ASSERT_EQ(::stat((d / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  ASSERT_EQ(::chmod((d / "target").c_str(), 0600), 0);
  Result replaced = writeFile(d / "target", "");
  EXPECT_EQ(replaced.exitCode, 0);
  EXPECT_EQ(base::readFile(d / "target").value_or("x"), "");
  ASSERT_EQ(::stat((d / "target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the old file's mode stays";
}

// The file itself is written, however it is reached: its other names and
// its extended attributes stay with it.
TEST(WriteFile, TheFileItselfIsWritten) {
  tempDir d;
  ASSERT_TRUE(base::writeFileAtomic(d / "file", "old"));
  ASSERT_EQ(::link((d / "file").c_str(), (d / "hard").c_str()), 0);
  fs::create_symlink(d / "file", d / "soft");
  const bool xattrs = ::setxattr((d / "file").c_str(), "user.vintrel", "kept", 4, 0) == 0;
  struct {
    const char* name;
    std::string path, content;
  } cases[] = {
      {"by its name", d / "file", "one"},
      {"through a hard link", d / "hard", "second"},
      {"through a symbolic link", d / "soft", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = writeFile(c.path, c.content);
    ASSERT_EQ(r.exitCode, 0) << r.error;
    EXPECT_EQ(r.output, fmt::format("Wrote {} bytes to {}.", c.content.size(), c.path));
    for (const char* name : {"file", "hard", "soft"}) EXPECT_EQ(base::readFile(d / name).value_or("?"), c.content) << name;
    struct stat st {};
    ASSERT_EQ(::stat((d / "file").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u) << "the hard link still shares the file";
    EXPECT_TRUE(fs::is_symlink(d / "soft"));
    if (xattrs) {
      char v[16] = {};
      EXPECT_EQ(::getxattr((d / "file").c_str(), "user.vintrel", v, sizeof v), 4);
      EXPECT_STREQ(v, "kept");
    }
  }
  size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(d.path)) files++;
  EXPECT_EQ(files, 3u) << "no temporary file is left";
}

// Files that can't be replaced, only written: one bind-mounted over
// another, and a kernel setting (in namespaces of the test's own).
TEST(WriteFile, MountedFilesAndKernelSettings) {
  tempDir d;
  ASSERT_TRUE(base::writeFileAtomic(d / "source", "old"));
  ASSERT_TRUE(base::writeFileAtomic(d / "target", "covered"));
  std::string skipped;
  std::thread t([&] {
    // Mount and network namespaces belong to this thread; the rest of the
    // process keeps its own.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount((d / "source").c_str(), (d / "target").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      skipped = std::string("namespaces and mounts: ") + strerror(errno);
      return;
    }
    Result r = writeFile(d / "target", "through the mount");
    EXPECT_EQ(r.exitCode, 0) << r.error;
    EXPECT_EQ(base::readFile(d / "source").value_or(""), "through the mount");

    const std::string forwarding = "/proc/sys/net/ipv4/ip_forward";
    for (const char* value : {"1\n", "0\n"}) {
      r = writeFile(forwarding, value);
      EXPECT_EQ(r.exitCode, 0) << r.error;
      EXPECT_EQ(readFile(forwarding).output, value);
    }
  });
  t.join();
  if (!skipped.empty()) GTEST_SKIP() << "needs root: " << skipped;
  EXPECT_EQ(base::readFile(d / "target").value_or(""), "covered") << "the mount stayed in its namespace";
}

// A write that fails part way says why.
TEST(WriteFile, AFailedWriteSaysWhy) {
  tempDir d;
  ASSERT_TRUE(base::writeFileAtomic(d / "f", "old content"));
  // A child process whose files may not grow past 4 bytes.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Result r = writeFile(d / "f", "much longer new content");
    ::_exit(r.exitCode == -1 && r.error == "write " + (d / "f") + ": File too large" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write should have failed with its error";
  EXPECT_EQ(base::readFile(d / "f").value_or(""), "much") << "written in place, as far as it went";
  size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(d.path)) files++;
  EXPECT_EQ(files, 1u);
}

TEST(LogText, QuotedAndCut) {
  EXPECT_EQ(logText("rm -rf /tmp/x"), "\"rm -rf /tmp/x\"");
  EXPECT_EQ(logText("a\nb\x1b[31m"), "\"a\\nb\\x1b[31m\"");
  EXPECT_EQ(logText("abcdef", 3), "\"abc\"…");
  EXPECT_EQ(logText("\xc3\xa9\xc3\xa9", 3), "\"\xc3\xa9\"…");
}

}  // namespace
}  // namespace vintrel::agentjob
