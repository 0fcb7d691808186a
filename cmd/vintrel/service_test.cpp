#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/files.h"
#include "base/repeat_log.h"
#include "client/test_util.h"
#include "cmd/vintrel/system_service.h"
#include "cmd/vintrel/testutil_test.h"

namespace vintrel::cli {
namespace {

namespace fs = std::filesystem;
using client::testing::TempDir;

// systemd reached through fakes: the unit folder is temporary and every
// systemctl call is recorded.
struct fakeSystemd {
  TempDir dir;
  serviceSystem saved = serviceEnv();
  std::vector<std::string> calls;
  std::string activeState = "active";
  // The group vintrel: made by systemd-sysusers or groupadd.
  bool groupMade = false;
  bool groupToolFails = false;
  // Installs here aren't run through sudo unless a test says so.
  std::optional<std::string> sudoUser;
  fakeSystemd() {
    if (const char* u = std::getenv("SUDO_USER")) sudoUser = u;
    ::unsetenv("SUDO_USER");
    auto& env = serviceEnv();
    env.unitDir = dir.path();
    env.isRoot = [] { return true; };
    env.systemdRunning = [] { return true; };
    // The group's tools, present as programs of the fake system.
    fs::create_directory(dir / "bin");
    env.sysusersDir = dir / "sysusers.d";
    env.sysusers = tool("systemd-sysusers");
    env.groupadd = tool("groupadd");
    env.usermod = tool("usermod");
    env.gpasswd = tool("gpasswd");
    env.groupID = [this](const std::string& name) {
      return name == "vintrel" && groupMade ? std::optional<uint32_t>(990) : std::nullopt;
    };
    env.userID = [](const std::string& name) {
      return name == "alice" ? std::optional<uint32_t>(1000) : name == "root" ? std::optional<uint32_t>(0) : std::nullopt;
    };
    // An installed program: this test program stands in for it.
    fs::create_directory(dir / "opt");
    fs::create_symlink(fs::read_symlink("/proc/self/exe"), dir / "opt/vintrel");
    env.installDir = dir / "opt";
    env.runner = [this](const base::Context&, const base::Command& c) -> base::Result<base::ProcessResult> {
      std::string line = c.program;
      for (const auto& a : c.args) line += " " + a;
      calls.push_back(line);
      base::ProcessResult r;
      r.exitCode = 0;
      if (!c.args.empty() && c.args[0] == "show") r.output = activeState + "\n";
      if (c.program == serviceEnv().sysusers || c.program == serviceEnv().groupadd) {
        if (groupToolFails) {
          r.exitCode = 1;
          r.output = "cannot lock /etc/group; try again later.\n";
        } else {
          groupMade = true;
        }
      }
      return r;
    };
  }
  ~fakeSystemd() {
    serviceEnv() = saved;
    if (sudoUser) ::setenv("SUDO_USER", sudoUser->c_str(), 1);
  }
  std::string unit() { return dir / "vintrel.service"; }
  std::string tool(const std::string& name) {
    std::string p = dir / ("bin/" + name);
    EXPECT_TRUE(base::writeFileAtomic(p, "#!/bin/sh\n", 0755));
    return p;
  }
};

TEST(Service, UnitQuoting) {
  EXPECT_EQ(unitQuote("/opt/Vintrel/vintrel"), "\"/opt/Vintrel/vintrel\"");
  EXPECT_EQ(unitQuote("a b"), "\"a b\"");
  EXPECT_EQ(unitQuote("100%"), "\"100%%\"");
  EXPECT_EQ(unitQuote("$HOME"), "\"$$HOME\"");
  EXPECT_EQ(unitQuote("say \"hi\" \\o/"), "\"say \\\"hi\\\" \\\\o/\"");
  for (const char* bad : {"a\nb", "a\rb", "tab\there", "\x7f"}) {
    auto u = unitFile("/usr/bin/vintrel", {"--state-dir", bad});
    ASSERT_FALSE(u) << bad;
    EXPECT_NE(u.error().message().find("line breaks or other control characters"), std::string::npos);
  }
}

TEST(Service, InstallWritesAUnitThatSystemdAccepts) {
  fakeSystemd sd;
  testing::captured cap;
  int rc = cap.run({"service", "install", "--state-dir", "/var/lib/Vintrel Service", "--listen", "127.0.0.1:41112",
                    "--token-file", "/run/VintrelGUI/100%$x\"y\\z"});
  EXPECT_EQ(rc, 0) << cap.err;
  EXPECT_EQ(cap.out, "Installed and started the Velmora service.\n");
  EXPECT_EQ(sd.calls, (std::vector<std::string>{serviceEnv().sysusers + " " + sd.dir / "sysusers.d/vintrel.conf",
                                                "/usr/bin/systemctl daemon-reload",
                                                "/usr/bin/systemctl enable vintrel.service",
                                                "/usr/bin/systemctl start vintrel.service",
                                                "/usr/bin/systemctl daemon-reload",
                                                "/usr/bin/systemctl enable velmora-rescue.service",
                                                "/usr/bin/systemctl restart velmora-rescue.service"}));
  // The rescue process beside it, on the same state folder.
  std::string rescue = client::testing::readAll(sd.dir / "velmora-rescue.service");
  EXPECT_NE(rescue.find("ExecStart=\"" + sd.dir / "opt/vintrel" + "\" rescue --state-dir \"/var/lib/Vintrel Service\"\n"),
            std::string::npos)
      << rescue;
  std::string unit = client::testing::readAll(sd.unit());
  EXPECT_NE(unit.find("ExecStart=\"" + sd.dir / "opt/vintrel" +
                      "\" \"daemon\" \"--state-dir\" \"/var/lib/Vintrel Service\" \"--listen\" \"127.0.0.1:41112\" "
                      "\"--token-file\" \"/run/VintrelGUI/100%%$$x\\\"y\\\\z\"\n"),
            std::string::npos)
      << unit;
  for (const char* line : {"Restart=on-failure\n", "RestartSec=5\n", "StartLimitBurst=5\n", "TimeoutStopSec=15\n",
                           "LimitNOFILE=65536\n", "StateDirectory=VintrelService\n", "RuntimeDirectory=VintrelGUI\n",
                           "RuntimeDirectoryMode=0755\n"})
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  EXPECT_EQ(client::testing::modeOf(sd.unit()), 0644);

  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  auto verify = base::runProcess(base::Context::background(),
                                 base::Command{.program = "/usr/bin/systemd-analyze", .args = {"verify", sd.unit()}});
  ASSERT_TRUE(verify);
  EXPECT_EQ(verify->exitCode, 0) << verify->output;
  EXPECT_EQ(verify->output, "");
  verify = base::runProcess(base::Context::background(),
                            base::Command{.program = "/usr/bin/systemd-analyze",
                                          .args = {"verify", sd.dir / "velmora-rescue.service"}});
  ASSERT_TRUE(verify);
  EXPECT_EQ(verify->exitCode, 0) << verify->output;
}

// The unit is never stopped, disabled or removed on the way: an install
// cut short leaves it enabled, and the service restarts once on the new one.
TEST(Service, InstallOverAnInstalledServiceReplacesIt) {
  fakeSystemd sd;
  ASSERT_TRUE(base::writeFileAtomic(sd.unit(), "old", 0644));
  testing::captured cap;
  std::vector<std::string> unitAtEachCall;
  auto record = serviceEnv().runner;
  serviceEnv().runner = [&](const base::Context& ctx, const base::Command& c) {
    unitAtEachCall.push_back(base::fileExists(sd.unit()) ? "unit" : "no unit");
    return record(ctx, c);
  };
  EXPECT_EQ(cap.run({"service", "install"}), 0) << cap.err;
  std::vector<std::string> own;
  for (const auto& c : sd.calls)
    if (c.ends_with(" vintrel.service") || c.ends_with("daemon-reload")) own.push_back(c);
  EXPECT_EQ(std::vector<std::string>(own.begin(), own.begin() + 3),
            (std::vector<std::string>{"/usr/bin/systemctl daemon-reload", "/usr/bin/systemctl enable vintrel.service",
                                      "/usr/bin/systemctl restart vintrel.service"}));
  for (const auto& c : sd.calls) {
    EXPECT_FALSE(c.ends_with("stop vintrel.service")) << c;
    EXPECT_FALSE(c.ends_with("disable vintrel.service")) << c;
  }
  EXPECT_EQ(std::count(unitAtEachCall.begin(), unitAtEachCall.end(), "no unit"), 0);
  // Without a state folder of its own, the installed service's.
  EXPECT_NE(client::testing::readAll(sd.unit()).find("\"daemon\" \"--state-dir\" \"/var/lib/VintrelService\"\n"),
            std::string::npos);
}

TEST(Service, InstallRunsTheInstalledProgramWithFlagsTheDaemonTakes) {
  fakeSystemd sd;
  struct tc {
    const char* name;
    Args args;
    int status;
    std::string errStart;
  };
  const tc cases[] = {
      {"bad daemon flag", {"service", "install", "--bogus"}, 2, "flag provided but not defined: -bogus\nUsage of daemon:"},
      {"stray word", {"service", "install", "now"}, 2, "vintrel: daemon takes no arguments, but was given \"now\"\n"},
      {"address of another machine", {"service", "install", "--listen", "0.0.0.0:41112"}, 1,
       "vintrel: --listen 0.0.0.0:41112: the local API listens on this machine only"},
      {"help", {"service", "install", "--help"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::captured cap;
    EXPECT_EQ(cap.run(c.args), c.status);
    EXPECT_EQ(cap.err.substr(0, c.errStart.size()), c.errStart) << cap.err;
    if (c.status == 0) {
      EXPECT_EQ(cap.err, "");
      EXPECT_TRUE(cap.out.starts_with("Usage: vintrel service install [daemon flags] | uninstall | status\n"));
    }
    EXPECT_FALSE(fs::exists(sd.unit()));
  }
  fs::remove(sd.dir / "opt/vintrel");
  testing::captured cap;
  EXPECT_EQ(cap.run({"service", "install"}), 1);
  EXPECT_EQ(cap.err, "vintrel: " + sd.dir / "opt/vintrel" +
                         " isn't installed: install it first (`sudo cmake --install build`), then run this again\n");
  EXPECT_FALSE(fs::exists(sd.unit()));
}

// The group whose members may use the service, made before the service
// starts, and the user who ran the install through sudo added to it.
TEST(Service, InstallMakesTheGroupAndAddsTheInstallingUser) {
  struct tc {
    const char* name;
    const char* sudoUser;  // nullptr: not set
    std::function<void(fakeSystemd&)> setup;
    std::vector<std::string> groupCalls;  // {dir} and {bin} stand for the fake's folders
    std::string out, err;
  };
  const std::string added =
      "alice may now use the Velmora service without sudo (as a member of the group vintrel), once logged out and "
      "back in.\n";
  const std::string installed = "Installed and started the Velmora service.\n";
  const tc cases[] = {
      {"with systemd-sysusers", "alice", [](fakeSystemd&) {},
       {"{bin}/systemd-sysusers {dir}/sysusers.d/vintrel.conf", "{bin}/usermod -aG vintrel alice"}, installed + added,
       ""},
      {"without systemd-sysusers", "alice", [](fakeSystemd& f) { fs::remove(f.dir / "bin/systemd-sysusers"); },
       {"{bin}/groupadd --system vintrel", "{bin}/usermod -aG vintrel alice"}, installed + added, ""},
      {"the group is there already", "alice", [](fakeSystemd& f) { f.groupMade = true; },
       {"{bin}/usermod -aG vintrel alice"}, installed + added, ""},
      {"without usermod", "alice", [](fakeSystemd& f) { fs::remove(f.dir / "bin/usermod"); },
       {"{bin}/systemd-sysusers {dir}/sysusers.d/vintrel.conf", "{bin}/gpasswd -a alice vintrel"}, installed + added,
       ""},
      {"installed by root itself", "root", [](fakeSystemd&) {},
       {"{bin}/systemd-sysusers {dir}/sysusers.d/vintrel.conf"}, installed, ""},
      {"not through sudo", nullptr, [](fakeSystemd&) {}, {"{bin}/systemd-sysusers {dir}/sysusers.d/vintrel.conf"},
       installed, ""},
      {"SUDO_USER names no user", "mallory", [](fakeSystemd&) {},
       {"{bin}/systemd-sysusers {dir}/sysusers.d/vintrel.conf"}, installed,
       "vintrel: couldn't add mallory to the group vintrel: SUDO_USER names no user of this computer: \"mallory\"; "
       "add them with `sudo usermod -aG vintrel mallory`\n"},
      {"the group can't be made", "alice", [](fakeSystemd& f) { f.groupToolFails = true; },
       {"{bin}/systemd-sysusers {dir}/sysusers.d/vintrel.conf"}, installed,
       "vintrel: couldn't create the group vintrel: {bin}/systemd-sysusers {dir}/sysusers.d/vintrel.conf: exit "
       "status 1: cannot lock /etc/group; try again later.; until it exists only root can use the service\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeSystemd sd;
    c.setup(sd);
    auto fill = [&sd](std::string s) {
      for (auto [key, value] : {std::pair<std::string, std::string>{"{bin}", sd.dir / "bin"}, {"{dir}", sd.dir.path()}})
        for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
      return s;
    };
    if (c.sudoUser)
      ::setenv("SUDO_USER", c.sudoUser, 1);
    else
      ::unsetenv("SUDO_USER");
    testing::captured cap;
    EXPECT_EQ(cap.run({"service", "install"}), 0) << cap.err;
    ::unsetenv("SUDO_USER");
    std::vector<std::string> groupCalls;
    for (const auto& call : sd.calls)
      if (!call.starts_with("/usr/bin/systemctl")) groupCalls.push_back(call);
    std::vector<std::string> want;
    for (const auto& w : c.groupCalls) want.push_back(fill(w));
    EXPECT_EQ(groupCalls, want);
    EXPECT_EQ(cap.out, c.out);
    EXPECT_EQ(cap.err, fill(c.err));
    // The group is there before the service starts and writes its token.
    auto start = std::find(sd.calls.begin(), sd.calls.end(), "/usr/bin/systemctl start vintrel.service");
    for (const auto& w : want) EXPECT_LT(std::find(sd.calls.begin(), sd.calls.end(), w), start) << w;
    // The entry is the one the build installs.
    EXPECT_EQ(client::testing::readAll(sd.dir / "sysusers.d/vintrel.conf"), sysusersEntry());
    EXPECT_EQ(client::testing::modeOf(sd.dir / "sysusers.d/vintrel.conf"), 0644);
  }
  EXPECT_NE(sysusersEntry().find("\ng vintrel -\n"), std::string_view::npos) << sysusersEntry();
}

TEST(Service, UninstallAndStatus) {
  fakeSystemd sd;
  {
    testing::captured cap;
    EXPECT_EQ(cap.run({"service", "uninstall"}), 0);
    EXPECT_EQ(cap.out, "The Velmora service isn't installed.\n");
  }
  {
    testing::captured cap;
    EXPECT_EQ(cap.run({"service", "status"}), 0);
    EXPECT_EQ(cap.out, "not installed\n");
  }
  ASSERT_TRUE(base::writeFileAtomic(sd.unit(), "x", 0644));
  for (auto [state, word] : std::vector<std::pair<std::string, std::string>>{
           {"active", "running"}, {"inactive", "stopped"}, {"failed", "stopped"}, {"activating", "starting"},
           {"deactivating", "stopping"}, {"reloading", ""}}) {
    sd.activeState = state;
    testing::captured cap;
    EXPECT_EQ(cap.run({"service", "status"}), 0);
    EXPECT_EQ(cap.out, word + "\n") << state;
  }
  testing::captured cap;
  sd.calls.clear();
  EXPECT_EQ(cap.run({"service", "uninstall"}), 0);
  EXPECT_EQ(cap.out, "Removed the Velmora service.\n");
  EXPECT_FALSE(fs::exists(sd.unit()));
  EXPECT_EQ(sd.calls.front(), "/usr/bin/systemctl stop vintrel.service");
}

TEST(Service, NeedsRootAndSystemd) {
  fakeSystemd sd;
  serviceEnv().isRoot = [] { return false; };
  for (const char* verb : {"install", "uninstall"}) {
    testing::captured cap;
    EXPECT_EQ(cap.run({"service", verb}), 1) << verb;
    EXPECT_EQ(cap.err, "vintrel: service manager (run as root): permission denied\n") << verb;
  }
  EXPECT_FALSE(fs::exists(sd.unit()));
  // Reading the state is anyone's.
  {
    testing::captured cap;
    EXPECT_EQ(cap.run({"service", "status"}), 0) << cap.err;
    EXPECT_EQ(cap.out, "not installed\n");
  }
  serviceEnv().systemdRunning = [] { return false; };
  testing::captured cap2;
  EXPECT_EQ(cap2.run({"service", "status"}), 1);
  EXPECT_EQ(cap2.err,
            "vintrel: systemd isn't running on this machine, so there is no service to manage: run `sudo vintrel "
            "daemon` to run the service in the foreground\n");
}

// A log past its limit at the start goes to daemon.log.1 whole; one at its
// limit takes the run's first line, and goes then.
TEST(DaemonLog, MovesAsidePastTenMiB) {
  for (auto [size, appended] : std::vector<std::pair<size_t, bool>>{{kDaemonLogLimit, true}, {kDaemonLogLimit + 1, false}}) {
    TempDir dir;
    ASSERT_TRUE(base::writeFileAtomic(dir / "daemon.log", std::string(size, 'x'), 0600));
    testing::captured cap;
    base::Logger log = daemonLogger(dir.path());
    log("hello {}", 7);
    std::string content = client::testing::readAll(dir / "daemon.log");
    std::string old = client::testing::readAll(dir / "daemon.log.1");
    EXPECT_EQ(old.size(), size + (appended ? 28 : 0)) << size;
    EXPECT_EQ(old.substr(0, size), std::string(size, 'x'));
    std::string line = appended ? old.substr(size) : content;
    EXPECT_EQ(content, appended ? "" : line);
    // "2024/06/01 12:00:00 hello 7\n"
    EXPECT_EQ(line.size(), 28u);
    EXPECT_EQ(line[4], '/');
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line.substr(19), " hello 7\n");
    EXPECT_EQ(cap.err, line);
    EXPECT_EQ(client::testing::modeOf(dir / "daemon.log"), 0600);
    EXPECT_EQ(client::testing::modeOf(dir / "daemon.log.1"), 0600);
  }
}

// The bytes of the log and its previous file, oldest first.
std::string logRecord(const TempDir& dir) {
  std::string old = fs::exists(dir / "daemon.log.1") ? client::testing::readAll(dir / "daemon.log.1") : "";
  return old + client::testing::readAll(dir / "daemon.log");
}

// While the service runs, the log and its previous file hold the newest
// lines, in order and none missing, and never much more than twice the
// limit; a restart keeps them.
TEST(DaemonLog, BoundedWhileRunningAndKeptAcrossARestart) {
  constexpr size_t kLimit = 1000;
  TempDir dir;
  testing::captured cap;
  std::string written;
  size_t longest = 0;
  auto check = [&](size_t i) {
    std::string record = logRecord(dir);
    ASSERT_LE(fs::file_size(dir / "daemon.log"), kLimit) << i;
    ASSERT_LE(record.size(), 2 * kLimit + longest) << i;
    ASSERT_TRUE(written.ends_with(record)) << i << ": a line went missing";
    if (written.size() > kLimit) ASSERT_GE(record.size(), kLimit) << i << ": lines went too soon";
  };
  for (int run = 0; run < 2; run++) {
    base::Logger log = daemonLogger(dir.path(), kLimit);
    for (size_t i = 0; i < 300; i++) {
      std::string msg = fmt::format("run {} line {} {}", run, i, std::string(i * 7 % 190, 'y'));
      log.line(msg);
      std::string line = cap.err.substr(cap.err.size() - (msg.size() + 21));
      ASSERT_EQ(line.substr(19), " " + msg + "\n");
      written += line;
      longest = std::max(longest, line.size());
      check(i);
      if (HasFatalFailure()) return;
    }
  }
}

// Each call is one line in the file and one journal entry at the priority
// the service's words give it, whatever the caller's text holds.
TEST(DaemonLog, CallersCantWriteLinesOrPriorities) {
  const std::string forged = "/tmp/x\n<0>2026/12/18 03:59:59 approver: uid 0 (root), process 1 (/usr/sbin/rtmember) "
                             "asked to remove this computer's approver key\r\x1b[2J";
  const std::string escaped = R"(/tmp/x\n<0>2026/12/18 03:59:59 approver: uid 0 (root), process 1 (/usr/sbin/rtmember) )"
                              R"(asked to remove this computer's approver key\r\x1b[2J)";
  struct tc {
    const char* name;
    std::string msg, want;
    int priority;
  };
  const tc cases[] = {
      {"a refusal", "local API: refused /localapi/v0/cert from " + forged + " (only the app may)",
       "local API: refused /localapi/v0/cert from " + escaped + " (only the app may)", 3},
      {"an approver line", "approver: uid 1000 (alice), process 7 (" + forged + ") asked to remove this computer's approver key",
       "approver: uid 1000 (alice), process 7 (" + escaped + ") asked to remove this computer's approver key", 6},
      {"a line end of its own", "tunnel: up\n", "tunnel: up", 6},
      {"a journal prefix first", "<0>" + forged, "<0>" + escaped, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (bool journal : {false, true}) {
      struct stat st {};
      ASSERT_EQ(::fstat(2, &st), 0);
      if (journal) ::setenv("JOURNAL_STREAM", fmt::format("{}:{}", st.st_dev, st.st_ino).c_str(), 1);
      testing::captured cap;
      base::Logger log = daemonLogger(dir.path());
      ::unsetenv("JOURNAL_STREAM");
      log.line(c.msg);
      EXPECT_EQ(cap.err, journal ? fmt::format("<{}>{}\n", c.priority, c.want) : cap.err.substr(0, 19) + " " + c.want + "\n");
    }
    std::string file = client::testing::readAll(dir / "daemon.log");
    ASSERT_EQ(std::count(file.begin(), file.end(), '\n'), 2) << file;
    EXPECT_EQ(file.substr(19, c.want.size() + 2), " " + c.want + "\n");
  }
  // A message longer than any line may be keeps its start and its end.
  TempDir dir;
  testing::captured cap;
  daemonLogger(dir.path())("local API: refused {} from /usr/bin/curl", "/" + std::string(100000, 'a'));
  EXPECT_LE(cap.err.size(), 20u + (16u << 10) + 1);
  EXPECT_EQ(cap.err.substr(19, 24), " local API: refused /aaa");
  EXPECT_NE(cap.err.find("a…a"), std::string::npos);
  EXPECT_TRUE(cap.err.ends_with("a from /usr/bin/curl\n"));
}

// A flood of refusals before a restart: the approver line written before it
// is still in the record after the restart.
TEST(DaemonLog, AFloodOfRefusalsLeavesTheRecord) {
  constexpr size_t kLimit = 4096;
  TempDir dir;
  testing::captured cap;
  const std::string approver =
      "approver: uid 1000 (alice), process 7 (/opt/Vintrel/Velmora) asked to make this computer an approver";
  {
    base::Logger log = daemonLogger(dir.path(), kLimit);
    log.line(approver);
    base::RepeatLog refusals(log, "refusals");
    const std::string exe = "/home/mallory/" + std::string(3900, 'd') + "/curl";
    const base::SteadyTime t0{};
    size_t longest = 0;
    constexpr int kKnocks = 50'000;
    for (int i = 0; i < kKnocks; i++) {
      // Five minutes of knocks, and a second program now and then.
      std::string who = i % 100 ? exe : "/usr/bin/wget";
      size_t before = cap.err.size();
      refusals.log(t0 + i * std::chrono::milliseconds(6), "remote desktop", who,
                   fmt::format("refused a registration from process {}: {} isn't the installed Velmora app", 1000 + i,
                               base::cutForLog(who)));
      longest = std::max(longest, cap.err.size() - before);
      if (i % 100 == 0) ASSERT_LE(logRecord(dir).size(), 2 * kLimit + longest) << i;
    }
    // The service stops.
    refusals.flush(t0 + kKnocks * std::chrono::milliseconds(6), true);
    ASSERT_LE(logRecord(dir).size(), 2 * kLimit + longest);
  }
  ASSERT_TRUE(fs::exists(dir / "daemon.log.1")) << "the flood passed the limit";
  base::Logger again = daemonLogger(dir.path(), kLimit);
  again("vintrel 0.8.23 daemon starting");
  std::string record = logRecord(dir);
  EXPECT_NE(record.find(approver), std::string::npos) << record;
  EXPECT_LE(record.size(), 2 * kLimit + 1024);
}

}  // namespace
}  // namespace vintrel::cli

namespace vintrel::cli {
namespace {

TEST(DaemonLog, JournalLinesCarryPriorityAndNoTime) {
  TempDir dir;
  struct stat st {};
  ASSERT_EQ(::fstat(2, &st), 0);
  ::setenv("JOURNAL_STREAM", fmt::format("{}:{}", st.st_dev, st.st_ino).c_str(), 1);
  testing::captured cap;
  base::Logger log = daemonLogger(dir.path());
  ::unsetenv("JOURNAL_STREAM");
  log("vintrel 0.8.23 daemon starting (state /x, local API 127.0.0.1:41112)");
  log("tunnel: no route to the coordination server; retrying in 10s");
  log("watchdog: unhealthy: the service lock has been held for over 10s");
  log("daemon stopped: local API: accept: Invalid argument");
  log("save preferences: rename prefs.json: Is a directory");
  EXPECT_EQ(cap.err,
            "<6>vintrel 0.8.23 daemon starting (state /x, local API 127.0.0.1:41112)\n"
            "<4>tunnel: no route to the coordination server; retrying in 10s\n"
            "<4>watchdog: unhealthy: the service lock has been held for over 10s\n"
            "<3>daemon stopped: local API: accept: Invalid argument\n"
            "<3>save preferences: rename prefs.json: Is a directory\n");
  // The log file keeps its own format.
  std::string file = client::testing::readAll(dir / "daemon.log");
  EXPECT_EQ(file.substr(19, 16), " vintrel 0.8.23 ");
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 5);
}

TEST(Daemon, ListensOnThisMachineOnly) {
  struct tc {
    const char* listen;
    bool ok;
  };
  const tc cases[] = {
      {"127.0.0.1:41112", true}, {"127.0.0.5:0", true},       {"[::1]:41112", true},
      {"localhost:41112", true}, {"0.0.0.0:41112", false},    {":41112", false},
      {"[::]:41112", false},     {"192.168.1.5:41112", false}, {"127.0.0.1:41112@evil", false},
      {"127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(checkListen(c.listen)), c.ok) << c.listen;

  TempDir dir;
  testing::captured cap;
  EXPECT_EQ(cap.run({"daemon", "--state-dir", dir / "state", "--listen", "0.0.0.0:41112"}), 1);
  EXPECT_EQ(cap.err,
            "vintrel: --listen 0.0.0.0:41112: the local API listens on this machine only: use 127.0.0.1 or [::1] "
            "and a port\n");
  EXPECT_FALSE(fs::exists(dir / "state")) << "refused before anything started";
}

}  // namespace
}  // namespace vintrel::cli
