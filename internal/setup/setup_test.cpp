#include "setup/setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/test_util.h"
#include "base/text.h"
#include "setup/installer.h"
#include "setup/payload.h"

namespace vintrel::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using tempDir = base::testing::TempDir;
using base::testing::modeOf;

std::string read(const std::string& path) { return base::readFile(path).value_or("<missing>"); }

// Time that moves on by itself whenever someone sleeps.
class jumpClock final : public base::Clock {
 public:
  base::SysTime now() const override { return base::SysTime(std::chrono::seconds(1'700'000'000)) + moved_; }
  base::SteadyTime monotonic() const override { return base::SteadyTime() + moved_; }
  bool sleep(const base::Context&, base::Duration d) override {
    moved_ += d;
    return true;
  }
  base::Duration moved_{};
};

// A machine in a folder: the commands the setup runs are recorded (with
// the installed vintrel's content at that moment) and answered from a
// table; processes are a table of programs.
struct fakeMachine {
  tempDir dir;
  jumpClock clock;
  System sys;
  struct call {
    std::string line;
    std::string vintrel;  // the install folder's vintrel when it ran
  };
  std::vector<call> calls;
  std::map<std::string, std::string> failing;  // command line prefix: output, once
  // Running processes' programs, and whether each one ends on TERM.
  std::vector<std::pair<std::string, bool>> procs;
  std::vector<std::pair<std::string, int>> signals;
  std::optional<ConsoleUser> console;

  fakeMachine() {
    sys.paths = Paths{
        .installDir = dir / "opt/Vintrel",
        .stateDir = dir / "var/lib/VintrelService",
        .tokenDir = dir / "run/VintrelGUI",
        .storeDir = dir / "var/lib/VintrelSetup",
        .applicationsDir = dir / "usr/local/share/applications",
        .autostartDir = dir / "etc/xdg/autostart",
        .unitDir = dir / "etc/systemd/system",
        .polkitDir = dir / "usr/share/polkit-1/actions",
    };
    sys.clock = &clock;
    sys.nft = "/usr/bin/true";  // exists; never run
    sys.runner = [this](const base::Context&, const base::Command& c) -> base::Result<base::ProcessResult> {
      std::string line = c.program;
      for (const auto& a : c.args) line += " " + a;
      for (const auto& e : *c.env)
        if (e.starts_with("SUDO_USER=")) line += " [" + e + "]";
      calls.push_back({line, read(sys.paths.installDir + "/vintrel")});
      for (auto it = failing.begin(); it != failing.end(); ++it)
        if (line.starts_with(it->first)) {
          std::string out = it->second;
          failing.erase(it);
          return base::ProcessResult{.exitCode = 1, .output = out};
        }
      return base::ProcessResult{.exitCode = 0};
    };
    sys.signalPrograms = [this](const std::vector<std::string>& programs, int sig) {
      size_t n = 0;
      for (auto it = procs.begin(); it != procs.end();) {
        if (std::find(programs.begin(), programs.end(), it->first) == programs.end()) {
          ++it;
          continue;
        }
        n++;
        if (sig != 0) signals.push_back({fs::path(it->first).filename().string(), sig});
        if (sig == SIGKILL || (sig == SIGTERM && it->second))
          it = procs.erase(it);
        else
          ++it;
      }
      return n;
    };
    sys.elevated = [] { return true; };
    sys.systemdRunning = [] { return true; };
    sys.consoleUser = [this] { return console; };
    sys.installingUser = [] { return std::string("alice"); };
    sys.warn = [this](std::string_view s) { warnings += s; };
  }
  std::string warnings;

  std::string inst(const std::string& name) const { return sys.paths.installDir + "/" + name; }
  std::string vintrel() const { return inst("vintrel"); }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.line);
    return out;
  }
};

Files release(const std::string& tag) {
  return {{"vintrel", "vintrel " + tag}, {"vintrel-tray", "tray " + tag}, {"Velmora", "app " + tag},
          {"velmora.svg", "<svg/>"}};
}

TEST(Install, FreshThenAgainOverTheRunningOne) {
  fakeMachine m;
  ASSERT_TRUE(install(m.sys, release("1"), "0.8.23")) << m.warnings;
  const auto& p = m.sys.paths;
  std::string svcInstall = m.vintrel() + " service install --state-dir " + p.stateDir + " [SUDO_USER=alice]";
  std::string nft = "/usr/bin/true -f " + p.storeDir + "/firewall.nft";
  EXPECT_EQ(m.lines(), (std::vector<std::string>{svcInstall, "/usr/bin/systemctl daemon-reload",
                                                 "/usr/bin/systemctl enable vintrel-firewall.service", nft}));
  EXPECT_EQ(m.warnings, "");
  for (const char* prog : {"vintrel", "vintrel-tray", "Velmora"}) EXPECT_EQ(modeOf(m.inst(prog)), 0755) << prog;
  EXPECT_EQ(modeOf(m.inst("velmora.svg")), 0644);
  EXPECT_EQ(modeOf(p.installDir), 0755);
  EXPECT_EQ(read(m.inst("install-stamp")), "2023-11-14T22:13:20Z");
  EXPECT_EQ(read(p.storeDir + "/firewall.nft"), firewallRules());
  EXPECT_EQ(read(p.unitDir + "/vintrel-firewall.service"), firewallUnit(p, m.sys.nft));
  EXPECT_EQ(read(p.applicationsDir + "/com.velmora.app.desktop"), *appEntry(p.installDir));
  EXPECT_EQ(read(p.autostartDir + "/vintrel-tray.desktop"), *trayEntry(p.installDir));
  EXPECT_EQ(modeOf(p.autostartDir + "/vintrel-tray.desktop"), 0644);
  EXPECT_EQ(read(p.polkitDir + "/com.velmora.approver.policy"), approverPolicy());
  EXPECT_EQ(modeOf(p.polkitDir + "/com.velmora.approver.policy"), 0644);
  auto record = base::json::parse(read(p.storeDir + "/uninstall.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(base::json::stringOr(*record, "DisplayVersion"), "0.8.23");
  EXPECT_EQ(base::json::stringOr(*record, "DisplayIcon"), m.inst("Velmora"));
  EXPECT_EQ(base::json::stringOr(*record, "UninstallString"), base::quote(m.vintrel()) + " uninstall");
  EXPECT_FALSE(record->contains("Package"));

  // Again, with the tray and the app running (the app ignores TERM): both
  // end, the old service goes while the old program is still in place, and
  // the new one is started from the new program.
  m.calls.clear();
  m.procs = {{m.inst("vintrel-tray"), true}, {m.inst("Velmora"), false}, {"/usr/bin/Velmora", false}};
  m.clock.moved_ += 1500ms;
  ASSERT_TRUE(install(m.sys, release("2"), "0.8.23"));
  EXPECT_EQ(m.signals, (std::vector<std::pair<std::string, int>>{
                           {"vintrel-tray", SIGTERM}, {"Velmora", SIGTERM}, {"Velmora", SIGKILL}}));
  EXPECT_EQ(m.procs, (std::vector<std::pair<std::string, bool>>{{"/usr/bin/Velmora", false}}));
  ASSERT_GE(m.calls.size(), 2u);
  EXPECT_EQ(m.calls[0].line, m.vintrel() + " service uninstall");
  EXPECT_EQ(m.calls[0].vintrel, "vintrel 1");
  EXPECT_EQ(m.calls[1].line, svcInstall);
  EXPECT_EQ(m.calls[1].vintrel, "vintrel 2");
  EXPECT_EQ(read(m.inst("install-stamp")), "2023-11-14T22:13:21.5Z");
  // Nothing of the swap is left behind.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(p.installDir)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Velmora", "install-stamp", "velmora.svg", "vintrel", "vintrel-tray"}));
}

TEST(Install, FailuresPutThePreviousVersionBack) {
  struct tc {
    std::string name;
    bool installedBefore;
    bool unreadable;           // the new Velmora can't be read
    std::string failingPrefix;  // a command that fails
    std::string wantError;
    std::vector<std::string> wantCommands;  // after the first install; "V" = the install folder's vintrel
    std::string wantVintrel;                // after the failure
  };
  std::vector<tc> cases = {
      {"a file that can't be written changes nothing", true, true, "",
       "install Velmora: read the installer's copy: Bad file descriptor", {}, "vintrel 1"},
      {"the new service doesn't start", true, false, "V service install",
       "V service install --state-dir S: exit status 1: no tun; the previous version was put back and its service "
       "started",
       {"V service uninstall", "V service install --state-dir S [SUDO_USER=alice]",
        "V service install --state-dir S [SUDO_USER=alice]"},
       "vintrel 1"},
      {"a first install whose service doesn't start leaves nothing", false, false, "V service install",
       "V service install --state-dir S: exit status 1: no tun; nothing was installed",
       {"V service install --state-dir S [SUDO_USER=alice]"}, "<missing>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeMachine m;
    auto V = m.vintrel();
    auto S = m.sys.paths.stateDir;
    auto fill = [&](std::string s) {
      for (auto [from, to] : {std::pair<std::string, std::string>{"V ", V + " "}, {" S", " " + S}})
        for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
      return s;
    };
    if (c.installedBefore) {
      ASSERT_TRUE(install(m.sys, release("1"), "0.8.23"));
    }
    std::string stampBefore = read(m.inst("install-stamp"));
    m.calls.clear();
    Files next = release("2");
    if (c.unreadable) next["Velmora"] = FileRange{.fd = 9999, .offset = 0, .size = 10};
    if (!c.failingPrefix.empty()) m.failing[fill(c.failingPrefix)] = "no tun";
    m.clock.moved_ += 1s;
    auto r = install(m.sys, next, "0.8.23");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fill(c.wantError));
    std::vector<std::string> want;
    for (const auto& w : c.wantCommands) want.push_back(fill(w));
    EXPECT_EQ(m.lines(), want);
    EXPECT_EQ(read(V), c.wantVintrel);
    if (c.installedBefore) {
      EXPECT_EQ(read(m.inst("Velmora")), "app 1");
      EXPECT_EQ(read(m.inst("install-stamp")), stampBefore);
      EXPECT_EQ(modeOf(V), 0755);
    } else {
      EXPECT_FALSE(fs::exists(m.inst("Velmora")));
    }
    for (const auto& e : fs::directory_iterator(m.sys.paths.installDir))
      EXPECT_FALSE(e.path().filename().string().starts_with(".setup-")) << e.path();
  }
}

TEST(Install, RefusesAFolderItCantTrust) {
  fakeMachine m;
  fs::create_directories(m.dir / "elsewhere");
  fs::create_directories(m.dir / "opt");
  fs::create_directory_symlink(m.dir / "elsewhere", m.sys.paths.installDir);
  auto r = install(m.sys, release("1"), "0.8.23");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("isn't a folder"), std::string::npos) << r.error().message();
  EXPECT_TRUE(fs::is_empty(m.dir / "elsewhere"));
  EXPECT_TRUE(m.calls.empty());

  // A folder others may write to is narrowed.
  fs::remove(m.sys.paths.installDir);
  fs::create_directories(m.sys.paths.installDir);
  ::chmod(m.sys.paths.installDir.c_str(), 0777);
  ASSERT_TRUE(install(m.sys, release("1"), "0.8.23"));
  EXPECT_EQ(modeOf(m.sys.paths.installDir), 0755);
}

TEST(Uninstall, RemovesEverythingButTheStateUnlessAsked) {
  for (bool removeState : {false, true}) {
    SCOPED_TRACE(removeState ? "--remove-keys" : "keeps the state");
    fakeMachine m;
    const auto& p = m.sys.paths;
    ASSERT_TRUE(install(m.sys, release("1"), "0.8.23"));
    ASSERT_TRUE(base::writeFileAtomic(p.stateDir + "/state.json", "{}"));
    ASSERT_TRUE(base::writeFileAtomic(p.tokenDir + "/localapi.token", "t"));
    m.procs = {{m.inst("vintrel-tray"), true}};
    m.calls.clear();
    ASSERT_TRUE(Uninstall(m.sys, removeState));
    EXPECT_EQ(m.lines(), (std::vector<std::string>{m.vintrel() + " service uninstall",
                                                   "/usr/bin/systemctl disable vintrel-firewall.service",
                                                   "/usr/bin/systemctl daemon-reload", "/usr/bin/true -f -"}));
    EXPECT_TRUE(m.procs.empty());
    for (const auto& gone : {p.installDir, p.tokenDir, p.storeDir, p.applicationsDir + "/com.velmora.app.desktop",
                             p.autostartDir + "/vintrel-tray.desktop", p.unitDir + "/vintrel-firewall.service",
                             p.polkitDir + "/com.velmora.approver.policy"})
      EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_EQ(fs::exists(p.stateDir + "/state.json"), !removeState);
  }
}

TEST(Uninstall, SaysWhatItCouldntRemoveAndTriesTheRest) {
  fakeMachine m;
  const auto& p = m.sys.paths;
  ASSERT_TRUE(install(m.sys, release("1"), "0.8.23"));
  ASSERT_TRUE(base::writeFileAtomic(p.installDir + "/notes.txt", "mine", 0644));
  m.failing[m.vintrel() + " service uninstall"] = "Failed to stop vintrel.service";
  auto r = Uninstall(m.sys, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            m.vintrel() + " service uninstall: exit status 1: Failed to stop vintrel.service\nkept " + p.installDir +
                ": it holds files the installer didn't put there");
  EXPECT_EQ(read(p.installDir + "/notes.txt"), "mine");
  EXPECT_FALSE(fs::exists(m.vintrel()));
  EXPECT_FALSE(fs::exists(p.autostartDir + "/vintrel-tray.desktop"));

  // With the program already gone the rest is still done, and said.
  fakeMachine n;
  ASSERT_TRUE(install(n.sys, release("1"), "0.8.23"));
  fs::remove(n.vintrel());
  r = Uninstall(n.sys, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the service can't be removed: " + n.vintrel() + " is missing");
  EXPECT_FALSE(fs::exists(n.sys.paths.installDir));
}

TEST(Package, TheInstallerAndThePackageDontTakeEachOthersInstall) {
  fakeMachine m;
  m.sys.package = true;
  // dpkg put the programs in place.
  for (const auto& [name, c] : release("1")) ASSERT_TRUE(base::writeFileAtomic(m.inst(name), std::get<std::string>(c), 0755));
  ASSERT_TRUE(install(m.sys, {}, "0.8.23"));
  EXPECT_EQ(m.lines().front(), m.vintrel() + " service install --state-dir " + m.sys.paths.stateDir + " [SUDO_USER=alice]");
  auto record = base::json::parse(read(m.sys.paths.storeDir + "/uninstall.json"));
  EXPECT_EQ(base::json::stringOr(*record, "Package"), "vintrel");

  m.sys.package = false;
  auto r = install(m.sys, release("2"), "0.8.23");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("installed from the Debian package vintrel"), std::string::npos);
  r = Uninstall(m.sys, true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("sudo apt remove vintrel"), std::string::npos);
  EXPECT_EQ(read(m.vintrel()), "vintrel 1");

  // The package's removal leaves the programs to dpkg.
  m.sys.package = true;
  ASSERT_TRUE(Uninstall(m.sys, false));
  EXPECT_EQ(read(m.vintrel()), "vintrel 1");
  EXPECT_FALSE(fs::exists(m.inst("install-stamp")));
  EXPECT_FALSE(fs::exists(m.sys.paths.storeDir + "/uninstall.json"));
}

TEST(Layout, ExecWords) {
  struct tc {
    std::string path, want;
  };
  for (const auto& c : std::vector<tc>{
           {"/opt/Vintrel/Velmora", "/opt/Vintrel/Velmora"},
           {"/opt/Velmora Apps/Velmora", "\"/opt/Velmora Apps/Velmora\""},
           {"/opt/100%/Velmora", "/opt/100%%/Velmora"},
           {"/opt/a\"b$c/V", "\"/opt/a\\\\\"b\\\\$c/V\""},
       })
    EXPECT_EQ(*execWord(c.path), c.want) << c.path;
  EXPECT_FALSE(execWord("/opt/a\nb"));
}

TEST(Layout, StampText) {
  using std::chrono::nanoseconds;
  base::SysTime t(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(stampText(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(stampText(t + nanoseconds(120'000'000)), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(stampText(t + nanoseconds(1)), "2023-11-14T22:13:20.000000001Z");
}

TEST(ConsoleUser, TheTrayAndTheAppStartInTheUsersOwnManager) {
  fakeMachine m;
  ASSERT_TRUE(install(m.sys, release("1"), "0.8.23"));
  m.calls.clear();
  // Nobody at the console: success, nothing started.
  ASSERT_TRUE(StartTrayForConsoleUser(m.sys));
  EXPECT_TRUE(m.calls.empty());

  m.console = ConsoleUser{.uid = 1000, .name = "alice", .display = ":0", .type = "x11"};
  ASSERT_TRUE(StartTrayForConsoleUser(m.sys));
  ASSERT_TRUE(StartAppForConsoleUser(m.sys));
  std::string head = "/usr/bin/systemd-run --user --machine=alice@ --collect --quiet --working-directory=" +
                     m.sys.paths.installDir + " --setenv=DISPLAY=:0 --setenv=XDG_SESSION_TYPE=x11 -- ";
  EXPECT_EQ(m.lines(), (std::vector<std::string>{head + m.inst("vintrel-tray"), head + m.inst("Velmora")}));

  m.failing["/usr/bin/systemd-run"] = "Failed to connect to bus";
  auto r = StartTrayForConsoleUser(m.sys);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Failed to connect to bus"), std::string::npos);
}

TEST(UpdateLog, AppendsOneLinePerStep) {
  tempDir d;
  base::SysTime t(std::chrono::seconds(1'700'000'000));
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  logUpdate(d / "", "updating to 0.8.23", t);
  logUpdate(d / "", "installed", t + 2s);
  EXPECT_EQ(read(d / "update.log"), "2023-11-14T22:13:20Z updating to 0.8.23\n2023-11-14T22:13:22Z installed\n");
  EXPECT_EQ(modeOf(d / "update.log"), 0600);
}

TEST(SilentUpdate, LogsEachStepAndLeavesAServiceRunning) {
  struct tc {
    std::string name;
    bool appRunning;
    bool unreadable;
    std::vector<std::string> wantLog;  // "V" the install folder's vintrel
    std::vector<std::string> wantStarted;
  };
  std::vector<tc> cases = {
      {"installed while the app ran", true, false, {"updating to 0.8.23", "installed"}, {"vintrel-tray", "Velmora"}},
      {"installed, the app wasn't running", false, false, {"updating to 0.8.23", "installed"}, {"vintrel-tray"}},
      {"a file that can't be written",
       false,
       true,
       {"updating to 0.8.23", "install failed: install Velmora: read the installer's copy: Bad file descriptor"},
       {"vintrel-tray"}},
  };
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeMachine m;
    ASSERT_TRUE(install(m.sys, release("1"), "0.8.23"));
    m.console = ConsoleUser{.uid = 1000, .name = "alice"};
    fs::create_directories(m.sys.paths.stateDir);  // the service's
    if (c.appRunning) m.procs = {{m.inst("Velmora"), true}};
    m.calls.clear();
    Files next = release("2");
    if (c.unreadable) next["Velmora"] = FileRange{.fd = 9999, .offset = 0, .size = 10};
    silentUpdate(m.sys, next, "0.8.23");
    std::string log = read(m.sys.paths.stateDir + "/update.log");
    std::string want;
    for (const auto& l : c.wantLog) want += "2023-11-14T22:13:20Z " + l + "\n";
    EXPECT_EQ(log, want);
    EXPECT_EQ(read(m.vintrel()), c.unreadable ? "vintrel 1" : "vintrel 2");
    // The service is registered and started again either way.
    std::vector<std::string> started;
    bool serviceInstalled = false;
    for (const auto& l : m.lines()) {
      if (l.starts_with(m.vintrel() + " service install")) serviceInstalled = true;
      if (l.starts_with("/usr/bin/systemd-run")) started.push_back(fs::path(l.substr(l.rfind(' ') + 1)).filename());
    }
    EXPECT_TRUE(serviceInstalled);
    EXPECT_EQ(started, c.wantStarted);
  }
}

TEST(Payload, CarriesTheFilesAndRefusesADamagedCopy) {
  tempDir d;
  ASSERT_TRUE(base::writeFileAtomic(d / "stub", "#!program\n", 0755));
  ASSERT_TRUE(base::writeFileAtomic(d / "a", std::string(3 << 20, 'a')));
  ASSERT_TRUE(base::writeFileAtomic(d / "b", "bee"));
  ASSERT_TRUE(packPayload(d / "setup", d / "stub", {{"vintrel", d / "a"}, {"Velmora", d / "b"}}));
  EXPECT_EQ(modeOf(d / "setup"), 0755);

  int fd = ::open((d / "setup").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto files = readPayload(fd);
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 2u);
  // Installed from the payload, byte for byte.
  fakeMachine m;
  ASSERT_TRUE(install(m.sys, *files, "0.8.23"));
  EXPECT_EQ(read(m.vintrel()), std::string(3 << 20, 'a'));
  EXPECT_EQ(read(m.inst("Velmora")), "bee");
  ::close(fd);

  // One byte changed in a file.
  fd = ::open((d / "setup").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::pwrite(fd, "x", 1, 12), 1);
  auto damaged = readPayload(fd);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "the installer is damaged (vintrel doesn't match its checksum): download it again");
  ::close(fd);

  fd = ::open((d / "stub").c_str(), O_RDONLY | O_CLOEXEC);
  auto none = readPayload(fd);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrNoPayload));
  ::close(fd);
}

}  // namespace
}  // namespace vintrel::setup
