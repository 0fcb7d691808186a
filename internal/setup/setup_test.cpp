#include "setup/setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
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
  std::multimap<std::string, std::string> failing;  // command line prefix: output, once each
  std::map<std::string, std::string> outputs;       // command line: what it prints
  std::set<std::string> groups = {"vintrel"};
  // Running processes' programs, and whether each one ends on TERM.
  std::vector<std::pair<std::string, bool>> procs;
  std::vector<std::pair<std::string, int>> signals;
  std::optional<ConsoleUser> console;
  // Whose each running program is (by default the console's user's, 1000).
  std::map<std::string, uid_t> owners;
  bool atTerminal = false;
  std::vector<std::pair<std::string, bool>> dialogs;
  // The environment the tray and the app run with: their session's.
  std::vector<std::string> sessionEnv = {"DISPLAY=:7", "XAUTHORITY=/run/user/1000/gdm/Xauthority",
                                         "INVOCATION_ID=0123", "BAD-NAME=x"};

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
        .lockFile = dir / "run/vintrel-setup.lock",
        .binDir = dir / "usr/local/bin",
        .sysusersDir = dir / "usr/lib/sysusers.d",
        .strayStateDir = dir / "var/lib/vintrel",
        .adminDropDir = dir / "var/lib/Velmora Drops",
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
      auto out = outputs.find(line);
      return base::ProcessResult{.exitCode = 0, .output = out == outputs.end() ? "" : out->second};
    };
    sys.groupExists = [this](const std::string& g) { return groups.count(g) > 0; };
    sys.groupdel = "/usr/sbin/groupdel";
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
    sys.findPrograms = [this](const std::vector<std::string>& programs) {
      std::vector<Running> out;
      for (const auto& [program, endsOnTerm] : procs)
        if (std::find(programs.begin(), programs.end(), program) != programs.end())
          out.push_back(Running{.pid = pid_t(100 + out.size()), .program = program,
                                .uid = owners.count(program) ? owners.at(program) : 1000, .env = sessionEnv,
                                .cwd = "/"});
      return out;
    };
    sys.elevated = [] { return true; };
    sys.systemdRunning = [] { return true; };
    sys.consoleUser = [this] { return console; };
    sys.installingUser = [] { return std::string("alice"); };
    sys.warn = [this](std::string_view s) { warnings += s; };
    sys.say = [this](std::string_view s) { said += s; };
    sys.terminal = [this] { return atTerminal; };
    sys.message = [this](const std::string& text, bool error) { dialogs.push_back({text, error}); };
  }
  std::string warnings, said;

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

// Release 1 installed, the service's state folder made, someone at the
// console.
void installFirst(fakeMachine& m, ConsoleUser console) {
  ASSERT_TRUE(install(m.sys, release("1"), "0.8.23"));
  fs::create_directories(m.sys.paths.stateDir);
  m.console = std::move(console);
}

TEST(Install, FreshThenAgainOverTheRunningOne) {
  fakeMachine m;
  ASSERT_TRUE(install(m.sys, release("1"), "0.8.23")) << m.warnings;
  const auto& p = m.sys.paths;
  std::string svcInstall = m.vintrel() + " service install --state-dir " + p.stateDir + " [SUDO_USER=alice]";
  EXPECT_EQ(m.lines(), (std::vector<std::string>{svcInstall, "/usr/bin/systemctl daemon-reload",
                                                 "/usr/bin/systemctl enable vintrel-firewall.service",
                                                 "/usr/bin/systemctl restart vintrel-firewall.service"}));
  EXPECT_EQ(m.warnings, "");
  for (const char* prog : {"vintrel", "vintrel-tray", "Velmora"}) EXPECT_EQ(modeOf(m.inst(prog)), 0755) << prog;
  EXPECT_EQ(modeOf(m.inst("velmora.svg")), 0644);
  EXPECT_EQ(modeOf(p.installDir), 0755);
  EXPECT_EQ(read(m.inst("install-stamp")), "2023-11-14T22:13:20Z");
  EXPECT_EQ(read(p.storeDir + "/firewall.nft"), firewallRules());
  EXPECT_EQ(read(p.unitDir + "/vintrel-firewall.service"), firewallUnit(p, m.sys.nft));
  EXPECT_EQ(read(p.unitDir + "/nftables.service.d/vintrel.conf"), nftablesDropIn(p, m.sys.nft));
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
  // vintrel on PATH.
  EXPECT_EQ(fs::read_symlink(p.binDir + "/vintrel"), m.vintrel());

  // Again, with the tray and the app running (the app ignores TERM): both
  // end, the old service stops while the old program is still in place (its
  // unit stays), and the new one is started from the new program.
  m.calls.clear();
  m.procs = {{m.inst("vintrel-tray"), true}, {m.inst("Velmora"), false}, {"/usr/bin/Velmora", false}};
  m.clock.moved_ += 1500ms;
  ASSERT_TRUE(install(m.sys, release("2"), "0.8.23"));
  EXPECT_EQ(m.signals, (std::vector<std::pair<std::string, int>>{
                           {"vintrel-tray", SIGTERM}, {"Velmora", SIGTERM}, {"Velmora", SIGKILL}}));
  EXPECT_EQ(m.procs, (std::vector<std::pair<std::string, bool>>{{"/usr/bin/Velmora", false}}));
  ASSERT_GE(m.calls.size(), 2u);
  EXPECT_EQ(m.calls[0].line, "/usr/bin/systemctl stop vintrel.service");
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
    int failures;               // this many times
    std::string wantError;
    std::vector<std::string> wantCommands;  // after the first install; "V" = the install folder's vintrel
    std::string wantVintrel;                // after the failure
  };
  std::vector<tc> cases = {
      {"a file that can't be written changes nothing", true, true, "", 0,
       "install Velmora: read the installer's copy: Bad file descriptor", {}, "vintrel 1"},
      {"the new service doesn't start", true, false, "V service install", 1,
       "V service install --state-dir S: exit status 1: no tun; the previous version was put back and its service "
       "started",
       {"/usr/bin/systemctl stop vintrel.service", "V service install --state-dir S [SUDO_USER=alice]",
        "V service install --state-dir S [SUDO_USER=alice]"},
       "vintrel 1"},
      {"neither the new service nor the old one starts", true, false, "V service install", 2,
       "V service install --state-dir S: exit status 1: no tun; the previous version was put back, but its service "
       "didn't start: V service install --state-dir S: exit status 1: no tun",
       {"/usr/bin/systemctl stop vintrel.service", "V service install --state-dir S [SUDO_USER=alice]",
        "V service install --state-dir S [SUDO_USER=alice]"},
       "vintrel 1"},
      {"a first install whose service doesn't start leaves nothing", false, false, "V service install", 1,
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
    if (!c.failingPrefix.empty()) for (int i = 0; i < c.failures; i++) m.failing.emplace(fill(c.failingPrefix), "no tun");
    m.clock.moved_ += 1s;
    auto r = install(m.sys, next, "0.8.23");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fill(c.wantError));
    EXPECT_EQ(r.error().is(ErrServiceDown), c.failures == 2) << "the service was left stopped";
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

// On a terminal: what was installed, and what to run next, with vintrel on
// PATH; a vintrel of someone else's there is kept, and said.
TEST(Install, TellsWhatToRunNext) {
  fakeMachine m;
  ASSERT_TRUE(base::makeDirs(m.sys.paths.binDir, 0755));
  ASSERT_TRUE(base::writeFileAtomic(m.sys.paths.binDir + "/vintrel", "#!/bin/sh\n", 0755));
  interactiveInstall(m.sys, release("1"), "0.8.23");
  EXPECT_EQ(m.said, "Velmora 0.8.23 is installed in " + m.sys.paths.installDir +
                        ": the Velmora service (vintrel.service, running), the command line " + m.sys.paths.binDir +
                        "/vintrel, the desktop app and the tray.\n"
                        "Next:\n"
                        "  sudo vintrel up           sign this machine in to your network\n"
                        "  vintrel status            see this machine and the others\n"
                        "  sudo vintrel uninstall    remove Velmora again (--remove-keys also removes this machine's "
                        "keys)\n");
  EXPECT_EQ(m.warnings, "command line: " + m.sys.paths.binDir + "/vintrel is a file of its own, not a link to " +
                            m.vintrel() + ": left as it is\n");
  EXPECT_EQ(read(m.sys.paths.binDir + "/vintrel"), "#!/bin/sh\n");
  ASSERT_TRUE(Uninstall(m.sys, false));
  EXPECT_EQ(read(m.sys.paths.binDir + "/vintrel"), "#!/bin/sh\n");
}

// The openings go where the host's firewall honours them: ufw's and
// firewalld's own rules; another nftables table that drops can't be opened
// from here, so the install says what to open. The UDP port is the node's.
TEST(Install, OpensTheHostFirewall) {
  struct tc {
    std::string name;
    HostFirewall host;
    std::vector<std::string> wantAdded;  // after the setup's own chain
    std::string wantWarning;
    std::vector<std::string> wantRemoved;
  };
  std::string rich = "rule family=\"ipv4\" source address=\"100.64.0.0/10\" destination address=\"100.64.0.0/10\" "
                     "port port=\"";
  std::vector<tc> cases = {
      {"no host firewall", {}, {}, "", {}},
      {"ufw off", {"ufw", false}, {}, "", {}},
      {"ufw",
       {"ufw", true},
       {"/usr/sbin/ufw allow in on velmora0 from 100.64.0.0/10 to 100.64.0.0/10 port 41115,41119 proto tcp comment "
        "Velmora",
        "/usr/sbin/ufw allow 5000/udp comment Velmora"},
       "",
       {"/usr/sbin/ufw delete allow in on velmora0 from 100.64.0.0/10 to 100.64.0.0/10 port 41115,41119 proto tcp",
        "/usr/sbin/ufw delete allow 5000/udp"}},
      {"firewalld",
       {"firewalld", true},
       {"/usr/bin/firewall-cmd --permanent --add-rich-rule=" + rich + "41115\" protocol=\"tcp\" accept",
        "/usr/bin/firewall-cmd --permanent --add-rich-rule=" + rich + "41119\" protocol=\"tcp\" accept",
        "/usr/bin/firewall-cmd --permanent --add-port=5000/udp", "/usr/bin/firewall-cmd --reload"},
       "",
       {"/usr/bin/firewall-cmd --permanent --remove-rich-rule=" + rich + "41115\" protocol=\"tcp\" accept",
        "/usr/bin/firewall-cmd --permanent --remove-rich-rule=" + rich + "41119\" protocol=\"tcp\" accept",
        "/usr/bin/firewall-cmd --permanent --remove-port=5000/udp", "/usr/bin/firewall-cmd --reload"}},
      {"an nftables table that drops",
       {"nftables", true},
       {},
       "firewall rule: " + hostFirewallAdvice(5000) + "\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeMachine m;
    ASSERT_TRUE(base::writeFileAtomic(m.sys.paths.stateDir + "/state.json", R"({"listenPort":5000})"));
    m.sys.hostFirewall = [&] { return c.host; };
    ASSERT_TRUE(install(m.sys, release("1"), "0.8.23"));
    EXPECT_EQ(read(m.sys.paths.storeDir + "/firewall.nft"), firewallRules(5000));
    auto lines = m.lines();
    auto from = std::find(lines.begin(), lines.end(), "/usr/bin/systemctl restart vintrel-firewall.service");
    ASSERT_NE(from, lines.end());
    EXPECT_EQ(std::vector<std::string>(from + 1, lines.end()), c.wantAdded);
    EXPECT_EQ(m.warnings, c.wantWarning);
    m.calls.clear();
    ASSERT_TRUE(Uninstall(m.sys, false));
    std::vector<std::string> removed;
    for (const auto& l : m.lines())
      if (l.starts_with("/usr/sbin/ufw") || l.starts_with("/usr/bin/firewall-cmd")) removed.push_back(l);
    EXPECT_EQ(removed, c.wantRemoved);
    EXPECT_FALSE(fs::exists(m.sys.paths.unitDir + "/nftables.service.d"));
  }
  EXPECT_NE(firewallRules(5000).find("ip daddr != 100.64.0.0/10 udp dport 5000 accept\n"), std::string::npos);
  EXPECT_EQ(firewallRules(), firewallRules(41642));
  EXPECT_NE(hostFirewallAdvice(5000).find("udp dport 5000 accept"), std::string::npos);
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

// Everything the setup made goes, the firewall unit stopped and the node's
// table with it once empty; with the keys go the sign-in at the server
// (first), the group and the state of a `vintrel` run without the service.
TEST(Uninstall, RemovesEverythingButTheStateUnlessAsked) {
  for (bool removeState : {false, true}) {
    SCOPED_TRACE(removeState ? "--remove-keys" : "keeps the state");
    fakeMachine m;
    const auto& p = m.sys.paths;
    ASSERT_TRUE(install(m.sys, release("1"), "0.8.23"));
    ASSERT_TRUE(base::writeFileAtomic(p.stateDir + "/state.json", "{}"));
    ASSERT_TRUE(base::writeFileAtomic(p.strayStateDir + "/state.json", "{}"));
    ASSERT_TRUE(base::writeFileAtomic(p.tokenDir + "/localapi.token", "t"));
    ASSERT_TRUE(base::writeFileAtomic(p.sysusersDir + "/vintrel.conf", "g vintrel -\n", 0644));
    m.procs = {{m.inst("vintrel-tray"), true}};
    m.outputs["/usr/bin/true -j list table inet vintrel"] =
        R"({"nftables":[{"metainfo":{}},{"table":{"family":"inet","name":"vintrel"}}]})";
    m.calls.clear();
    m.said.clear();
    ASSERT_TRUE(Uninstall(m.sys, removeState));
    std::vector<std::string> want = {m.vintrel() + " service uninstall",
                                     "/usr/bin/systemctl disable --now vintrel-firewall.service",
                                     "/usr/bin/systemctl daemon-reload", "/usr/bin/true -f -",
                                     "/usr/bin/true -j list table inet vintrel",
                                     "/usr/bin/true delete table inet vintrel"};
    if (removeState) {
      want.insert(want.begin(), m.vintrel() + " logout");
      want.push_back("/usr/sbin/groupdel vintrel");
    }
    EXPECT_EQ(m.lines(), want);
    EXPECT_TRUE(m.procs.empty());
    for (const auto& gone : {p.installDir, p.tokenDir, p.storeDir, p.binDir + "/vintrel",
                             p.applicationsDir + "/com.velmora.app.desktop",
                             p.autostartDir + "/vintrel-tray.desktop", p.unitDir + "/vintrel-firewall.service",
                             p.polkitDir + "/com.velmora.approver.policy"})
      EXPECT_FALSE(fs::exists(gone)) << gone;
    EXPECT_EQ(fs::exists(p.stateDir + "/state.json"), !removeState);
    EXPECT_EQ(fs::exists(p.strayStateDir), !removeState);
    EXPECT_EQ(fs::exists(p.sysusersDir + "/vintrel.conf"), !removeState);
    EXPECT_EQ(m.said, removeState ? "" : "Kept this machine's keys and state (" + p.stateDir +
                                             ") and the group vintrel for a later install; to remove them too: sudo "
                                             "rm -r " + p.stateDir + "; sudo groupdel vintrel\n");
  }
}

// Files received while nobody was signed in were the group's to read: with
// the group gone (uninstall --remove-keys) they are root's alone, kept and
// said where; an empty folder goes; a link in the folder's place is never
// followed. While the keys stay, so does the group, and the files stay its
// own.
TEST(Uninstall, TheAdminsDropsOutliveTheGroupForRootAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to root needs root";
  const gid_t kGone = 995;  // the removed group's id
  auto files = [&](const std::string& d, const std::string&) {
    fs::create_directories(d + "/photos");
    ASSERT_TRUE(base::writeFileAtomic(d + "/report.pdf", "pdf", 0640));
    ASSERT_TRUE(base::writeFileAtomic(d + "/photos/a.jpg", "jpg", 0640));
    for (const auto& f : {d, d + "/photos", d + "/report.pdf", d + "/photos/a.jpg"})
      ASSERT_EQ(::chown(f.c_str(), 0, kGone), 0);
    for (const auto& f : {d, d + "/photos"}) ASSERT_EQ(::chmod(f.c_str(), 02750), 0);
  };
  struct tc {
    std::string name;
    std::function<void(const std::string& drops, const std::string& outside)> make;
    bool removeKeys = true;
    bool kept = false;   // the folder stays
    std::string error;   // what the refusal says
  };
  std::vector<tc> cases = {
      {"no folder", [](const std::string&, const std::string&) {}},
      {"an empty folder", [](const std::string& d, const std::string&) { fs::create_directories(d); }},
      {"files and a folder of them", files, true, true},
      {"files, the keys kept", files, false, true},
      {"a link in its place",
       [](const std::string& d, const std::string& outside) {
         fs::create_directories(outside);
         ASSERT_TRUE(base::writeFileAtomic(outside + "/x", "x", 0640));
         fs::create_directory_symlink(outside, d);
       },
       true, false, "it isn't a folder (a link or a file is in its place); remove it by hand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeMachine m;
    ASSERT_TRUE(install(m.sys, release("1"), "0.8.23"));
    std::string drops = m.sys.paths.adminDropDir, outside = m.dir / "elsewhere";
    fs::create_directories(fs::path(drops).parent_path());
    c.make(drops, outside);
    m.said.clear();
    auto r = Uninstall(m.sys, c.removeKeys);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find("kept " + drops + ": " + c.error), std::string::npos) << r.error().message();
      EXPECT_EQ(modeOf(outside + "/x"), 0640) << "nothing through the link";
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(fs::exists(drops), c.kept);
    if (!c.removeKeys) {
      EXPECT_EQ(m.said.find(drops), std::string::npos) << m.said;
    } else {
      EXPECT_EQ(m.said, c.kept ? "Kept the files this machine received while nobody was signed in, for root alone, in " +
                                     drops + " (sudo ls \"" + drops + "\")\n"
                               : "");
    }
    if (!c.kept) continue;
    for (const auto& [f, mode] : std::vector<std::pair<std::string, mode_t>>{
             {drops, 0700}, {drops + "/photos", 0700}, {drops + "/report.pdf", 0600}, {drops + "/photos/a.jpg", 0600}}) {
      struct stat st{};
      ASSERT_EQ(::lstat(f.c_str(), &st), 0) << f;
      EXPECT_EQ(st.st_uid, 0u) << f;
      // With the keys, the group's files are left as they are.
      EXPECT_EQ(st.st_gid, c.removeKeys ? 0u : kGone) << f;
      EXPECT_EQ(st.st_mode & 07777, c.removeKeys ? mode : S_ISDIR(st.st_mode) ? 02750 : 0640) << f;
    }
    EXPECT_EQ(read(drops + "/photos/a.jpg"), "jpg");
  }
}

// The node's table keeps chains of the node's: it stays.
TEST(Uninstall, KeepsTheNodesTableWhileItHoldsChains) {
  fakeMachine m;
  ASSERT_TRUE(install(m.sys, release("1"), "0.8.23"));
  m.outputs["/usr/bin/true -j list table inet vintrel"] =
      R"({"nftables":[{"table":{"family":"inet","name":"vintrel"}},{"chain":{"family":"inet","table":"vintrel","name":"mesh-input"}}]})";
  m.calls.clear();
  ASSERT_TRUE(Uninstall(m.sys, false));
  for (const auto& l : m.lines()) EXPECT_NE(l, "/usr/bin/true delete table inet vintrel");
}

TEST(Uninstall, SaysWhatItCouldntRemoveAndTriesTheRest) {
  fakeMachine m;
  const auto& p = m.sys.paths;
  ASSERT_TRUE(install(m.sys, release("1"), "0.8.23"));
  ASSERT_TRUE(base::writeFileAtomic(p.installDir + "/notes.txt", "mine", 0644));
  m.failing.emplace(m.vintrel() + " service uninstall", "Failed to stop vintrel.service");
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

// Started with the session's environment, as the user, by the system's
// manager: with the groups the user has now, also when their own manager
// started before the install added them to vintrel.
TEST(ConsoleUser, TheTrayAndTheAppStartWithTheUsersGroupsOfNow) {
  fakeMachine m;
  ASSERT_TRUE(install(m.sys, release("1"), "0.8.23"));
  m.calls.clear();
  // Nobody at the console: success, nothing started.
  ASSERT_TRUE(StartTrayForConsoleUser(m.sys));
  EXPECT_TRUE(m.calls.empty());

  m.console = ConsoleUser{.uid = 1000, .name = "alice", .display = ":0", .type = "x11"};
  std::string showEnv = "/usr/bin/systemctl --user --machine=alice@ show-environment";
  m.outputs[showEnv] =
      "HOME=/home/alice\nDBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus\nXDG_RUNTIME_DIR=/run/user/1000\n"
      "DISPLAY=:9\nODD=$'a\\nb'\nBAD-NAME=x\n";
  ASSERT_TRUE(StartTrayForConsoleUser(m.sys));
  ASSERT_TRUE(StartAppForConsoleUser(m.sys));
  std::string head = "/usr/bin/systemd-run --uid=alice --collect --quiet --working-directory=" +
                     m.sys.paths.installDir +
                     " --property=BindsTo=user@1000.service --property=After=user@1000.service"
                     " --setenv=HOME=/home/alice --setenv=DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus"
                     " --setenv=XDG_RUNTIME_DIR=/run/user/1000 --setenv=DISPLAY=:0 --setenv=XDG_SESSION_TYPE=x11 -- ";
  EXPECT_EQ(m.lines(),
            (std::vector<std::string>{showEnv, head + m.inst("vintrel-tray"), showEnv, head + m.inst("Velmora")}));

  m.failing.emplace("/usr/bin/systemd-run", "Failed to connect to bus");
  auto r = StartTrayForConsoleUser(m.sys);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Failed to connect to bus"), std::string::npos);
}

// The StartAgain tests' machine: release 1 installed, alice at the
// console, these programs of the install folder running for owner.
void withRunning(fakeMachine& m, const std::vector<std::string>& running, uid_t owner = 1000) {
  installFirst(m, ConsoleUser{.uid = 1000, .name = "alice", .display = ":0", .type = "x11"});
  for (const auto& p : running) {
    m.procs.push_back({m.inst(p), true});
    m.owners[m.inst(p)] = owner;
  }
  m.calls.clear();
}

// The arguments of each systemd-run the setup ran.
std::vector<std::string> unitsStarted(const fakeMachine& m) {
  std::vector<std::string> out;
  for (const auto& l : m.lines())
    if (l.starts_with("/usr/bin/systemd-run ")) out.push_back(l.substr(std::strlen("/usr/bin/systemd-run ")));
  return out;
}

// The tray and the app windows an install ends come back for their users
// in their own sessions (their display, its key, their bus), whichever
// way the install ran; where no tray ran, the console's user gets one, and
// the interactive install opens the app there when none was open.
TEST(StartAgain, WhatTheInstallEndedComesBackInItsSession) {
  struct tc {
    std::string name;
    std::function<void(System&)> run;
    std::vector<std::string> running;  // of the install folder, before
    std::vector<std::string> want;     // what systemd-run started, for whom
  };
  std::string again = "--uid=1000 --collect --quiet --working-directory=/ --property=BindsTo=user@1000.service "
                      "--property=After=user@1000.service --setenv=DISPLAY=:7 "
                      "--setenv=XAUTHORITY=/run/user/1000/gdm/Xauthority -- ";
  std::string console = "--uid=alice --collect --quiet";
  std::vector<tc> cases = {
      {"installer run again over both", [](System& s) { interactiveInstall(s, release("2"), "0.8.23"); },
       {"vintrel-tray", "Velmora"}, {again + "vintrel-tray", again + "Velmora"}},
      {"installer run again, no window open", [](System& s) { interactiveInstall(s, release("2"), "0.8.23"); },
       {"vintrel-tray"}, {again + "vintrel-tray", console + " Velmora"}},
      {"silent update over the app", [](System& s) { silentUpdate(s, release("2"), "0.8.23"); },
       {"Velmora"}, {console + " vintrel-tray", again + "Velmora"}},
      {"silent update, nothing open", [](System& s) { silentUpdate(s, release("2"), "0.8.23"); },
       {}, {console + " vintrel-tray"}},
      {"package upgraded over both", [](System& s) { packageStep(s, {"configure"}, "0.8.23"); },
       {"vintrel-tray", "Velmora"}, {again + "vintrel-tray", again + "Velmora"}},
  };
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeMachine m;
    withRunning(m, c.running);
    c.run(m.sys);
    EXPECT_TRUE(m.procs.empty()) << "ended before the files were replaced";
    std::vector<std::string> started;
    for (auto args : unitsStarted(m)) {
      // The console's starts: who, and what.
      if (args.starts_with("--uid=alice")) args = console + " " + fs::path(args.substr(args.rfind(' ') + 1)).filename().string();
      else if (auto at = args.find(m.sys.paths.installDir + "/"); at != std::string::npos)
        args.erase(at, m.sys.paths.installDir.size() + 1);
      started.push_back(args);
    }
    EXPECT_EQ(started, c.want);
  }
}

// A run starts again what it ended and, after an install, the tray for the
// user at the console; never what it didn't end after a failure, and never
// a second tray for a user who has one (another user's doesn't count).
TEST(StartAgain, NothingElseAfterAFailureAndNeverASecondTray) {
  struct tc {
    std::string name;
    std::function<void(fakeMachine&)> run;
    std::vector<std::string> running;  // of the install folder, before
    uid_t owner;                       // whose they are
    std::vector<std::string> want;     // who each start is for, and what
  };
  auto packaged = [](fakeMachine& m) {
    ASSERT_TRUE(base::writeFileAtomic(m.sys.paths.storeDir + "/uninstall.json", R"({"Package": "vintrel"})"));
  };
  base::Result<Files> unreadable = base::fail(base::Error("open this program: Permission denied"));
  std::vector<tc> cases = {
      {"installer refused by the package's install, nothing open",
       [&](fakeMachine& m) {
         packaged(m);
         interactiveInstall(m.sys, release("2"), "0.8.23");
       },
       {}, 1000, {}},
      {"installer refused by the package's install, the tray open",
       [&](fakeMachine& m) {
         packaged(m);
         interactiveInstall(m.sys, release("2"), "0.8.23");
       },
       {"vintrel-tray"}, 1000, {}},
      {"installer without its payload", [&](fakeMachine& m) { interactiveInstall(m.sys, unreadable, "0.8.23"); },
       {}, 1000, {}},
      {"silent update without its payload, the tray open",
       [&](fakeMachine& m) { silentUpdate(m.sys, unreadable, "0.8.23"); }, {"vintrel-tray"}, 1000, {}},
      {"silent update without its payload, nothing open",
       [&](fakeMachine& m) { silentUpdate(m.sys, unreadable, "0.8.23"); }, {}, 1000, {"alice vintrel-tray"}},
      {"installer over another user's tray and app",
       [](fakeMachine& m) { interactiveInstall(m.sys, release("2"), "0.8.23"); }, {"vintrel-tray", "Velmora"}, 1001,
       {"1001 vintrel-tray", "alice vintrel-tray", "1001 Velmora", "alice Velmora"}},
  };
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeMachine m;
    withRunning(m, c.running, c.owner);
    c.run(m);
    std::vector<std::string> started;
    for (const auto& args : unitsStarted(m)) {
      std::string who = args.substr(0, args.find(' ')).substr(std::strlen("--uid="));
      started.push_back(who + " " + fs::path(args.substr(args.rfind(' ') + 1)).filename().string());
    }
    EXPECT_EQ(started, c.want);
  }
}

// The installer's refusals reach a person at a terminal there, with no
// dialog to wait on; started from a menu or a file manager, in a dialog.
TEST(Installer, TellsARefusalAtTheTerminalAndInADialogOnlyWithoutOne) {
  struct tc {
    std::string name;
    bool root;
    bool terminal;
  };
  for (const auto& c : std::vector<tc>{
           {"refused at a terminal", true, true},
           {"refused, started from a menu", true, false},
           {"root rights not granted at a terminal", false, true},
           {"root rights not granted, started from a menu", false, false},
       }) {
    SCOPED_TRACE(c.name);
    fakeMachine m;
    installFirst(m, ConsoleUser{.uid = 1000, .name = "alice"});
    ASSERT_TRUE(base::writeFileAtomic(m.sys.paths.storeDir + "/uninstall.json", R"({"Package": "vintrel"})"));
    m.sys.elevated = [&] { return c.root; };
    m.sys.relaunchElevated = [](const std::vector<std::string>&) -> base::Status {
      return base::failf("root rights weren't granted");
    };
    m.atTerminal = c.terminal;
    m.warnings.clear();
    interactiveInstall(m.sys, release("2"), "0.8.23");
    std::string want = c.root ? "Installing Velmora failed:\n\nVelmora is installed from the Debian package vintrel: "
                                "update it with apt (sudo apt install ./vintrel_….deb), or remove the package first "
                                "(sudo apt remove vintrel)"
                              : "Velmora needs root rights to install.\n\nroot rights weren't granted";
    EXPECT_EQ(m.warnings, want + "\n");
    std::vector<std::pair<std::string, bool>> shown;
    if (!c.terminal) shown.push_back({want, true});
    EXPECT_EQ(m.dialogs, shown);
  }
}

// A terminal is attached where the run is the foreground job of its
// controlling terminal, wherever its streams were sent; each case in a
// child with a session of its own on a new pseudo-terminal.
TEST(Terminal, AttachedWhereTheRunIsItsTerminalsForegroundJob) {
  struct tc {
    std::string name;
    bool controlling;  // the terminal is the run's controlling terminal
    bool background;   // the run is a job of its own, not the foreground one
    bool streams;      // its standard streams are the terminal, else /dev/null
    bool want;
  };
  for (const auto& c : std::vector<tc>{
           {"typed in a terminal", true, false, true, true},
           {"typed in a terminal, its output sent to a file", true, false, false, true},
           {"a background job of the terminal", true, true, true, false},
           {"its streams on the console the session began on", false, false, true, false},
           {"no terminal (a menu, pkexec from it)", false, false, false, false},
       }) {
    SCOPED_TRACE(c.name);
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Only calls safe after fork in a program with threads, then _exit
      // with the answer (1 attached, 0 not, 2 and up a failed step).
      if (::setsid() < 0) ::_exit(2);
      if (c.controlling && ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(3);
      int to = c.streams ? slave : ::open("/dev/null", O_RDWR);
      for (int fd : {0, 1, 2})
        if (::dup2(to, fd) < 0) ::_exit(4);
      if (c.background) {
        pid_t job = ::fork();
        if (job < 0) ::_exit(5);
        if (job == 0) {
          if (::setpgid(0, 0) != 0) ::_exit(6);
          ::_exit(attachedTerminal() ? 1 : 0);
        }
        int st = 0;
        while (::waitpid(job, &st, 0) < 0 && errno == EINTR) {
        }
        ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 7);
      }
      ::_exit(attachedTerminal() ? 1 : 0);
    }
    ::close(slave);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    ::close(master);
    ASSERT_TRUE(WIFEXITED(st)) << st;
    ASSERT_LT(WEXITSTATUS(st), 2) << "step " << WEXITSTATUS(st) << " failed";
    EXPECT_EQ(WEXITSTATUS(st) == 1, c.want);
  }
}

// The root copy, as pkexec starts it from a menu: no display, no terminal,
// a clean environment, its standard error the pipe of the copy that started
// it. Run only by the next test, through its stand-in for pkexec.
TEST(Elevated, DISABLED_RootCopy) {
  const char* holderFile = std::getenv("VELMORA_TEST_HOLDER");
  if (!holderFile) GTEST_SKIP() << "run by Elevated.TheRootCopysDialogsAreShownByTheCopyThatStartedIt";
  // A program the root copy starts may keep its standard error long after.
  if (*holderFile) {
    pid_t holder = -1;
    char sleepPath[] = "/bin/sleep", forLong[] = "600";
    char* sleepArgs[] = {sleepPath, forLong, nullptr};
    ASSERT_EQ(::posix_spawn(&holder, sleepPath, nullptr, nullptr, sleepArgs, environ), 0);
    ASSERT_TRUE(base::writeFileAtomic(holderFile, std::to_string(holder)));
  }
  System sys;
  sys.terminal = [] { return false; };
  sys.warn = [](std::string_view t) { (void)!::write(STDERR_FILENO, t.data(), t.size()); };
  sys.message = Message;
  tell(sys, "Installing Velmora failed:\n\nVelmora is installed from the Debian package vintrel", true);
  Message("Velmora has been removed.", false);
}

// pkexec takes the display away: the copy started from a menu shows what
// its root copy would have shown, once it ends, and not only when nothing
// holds the root copy's standard error any more.
TEST(Elevated, TheRootCopysDialogsAreShownByTheCopyThatStartedIt) {
  tempDir d;
  struct restore {
    std::string was = elevator;
    ~restore() { elevator = was; }
  } saved;
  const std::string holderFile = d / "holder";
  struct tc {
    std::string name;
    std::string pkexec;  // the stand-in's script
    bool granted;
    std::vector<std::pair<std::string, bool>> shown;
  };
  for (const auto& c : std::vector<tc>{
           {"granted",
            fmt::format("exec /usr/bin/env -i VELMORA_TEST_HOLDER={} \"$@\" --gtest_filter=Elevated.DISABLED_RootCopy "
                        "--gtest_also_run_disabled_tests >/dev/null",
                        holderFile),
            true,
            {{"Installing Velmora failed:\n\nVelmora is installed from the Debian package vintrel", true},
             {"Velmora has been removed.", false}}},
           // Another program reads its standard error (a script's pipe): no frame for it.
           {"its standard error read by another program",
            "/usr/bin/env -i VELMORA_TEST_HOLDER= \"$@\" --gtest_filter=Elevated.DISABLED_RootCopy "
            "--gtest_also_run_disabled_tests 2>&1 >/dev/null | /bin/cat >&2",
            true,
            {}},
           {"dismissed", "echo 'Error executing command as another user: Request dismissed' >&2; exit 126", false, {}},
       }) {
    SCOPED_TRACE(c.name);
    elevator = d / "pkexec";
    ASSERT_TRUE(base::writeFileAtomic(elevator, "#!/bin/sh\n" + c.pkexec + "\n", 0755));
    std::vector<std::pair<std::string, bool>> shown;
    auto st = RelaunchElevated({}, [&](const std::string& text, bool error) { shown.emplace_back(text, error); });
    EXPECT_EQ(bool(st), c.granted) << (st ? "" : st.error().message());
    EXPECT_EQ(shown, c.shown);
    if (auto pid = base::readFile(holderFile)) {
      ::kill(std::stoi(*pid), SIGKILL);
      ::unlink(holderFile.c_str());
    }
  }
}

TEST(UpdateLog, AppendsOneLinePerStep) {
  tempDir d;
  base::SysTime t(std::chrono::seconds(1'700'000'000));
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  logUpdate(d / "", "updating to 0.8.23", t);
  logUpdate(d / "", "installed", t + 2s);
  // A message of several lines stays one line of the log.
  logUpdate(d / "", "install failed: a\nb\\c\r\td", t + 3s);
  EXPECT_EQ(read(d / "update.log"),
            "2023-11-14T22:13:20Z updating to 0.8.23\n2023-11-14T22:13:22Z installed\n"
            "2023-11-14T22:13:23Z install failed: a\\nb\\\\c\\x0d\\x09d\n");
  EXPECT_EQ(modeOf(d / "update.log"), 0600);
}

// The service restarts once when the files changed, not at all when the
// install failed before touching anything (the running one is left alone),
// and once more only when install left it stopped.
TEST(SilentUpdate, LogsEachStepAndRestartsTheServiceOnlyWhenNeeded) {
  struct tc {
    std::string name;
    bool appRunning;
    bool unreadable;
    int serviceFailures;               // `service install` fails this many times
    std::vector<std::string> wantLog;  // "V" the install folder's vintrel
    int wantServiceInstalls;
    std::vector<std::string> wantStarted;
  };
  std::string V = "V service install --state-dir S: exit status 1: no tun";
  std::vector<tc> cases = {
      {"installed while the app ran", true, false, 0, {"updating to 0.8.23", "installed"}, 1,
       {"vintrel-tray", "Velmora"}},
      {"installed, the app wasn't running", false, false, 0, {"updating to 0.8.23", "installed"}, 1, {"vintrel-tray"}},
      {"a file that can't be written",
       false,
       true,
       0,
       {"updating to 0.8.23", "install failed: install Velmora: read the installer's copy: Bad file descriptor"},
       0,
       {"vintrel-tray"}},
      {"the new service doesn't start",
       false,
       false,
       1,
       {"updating to 0.8.23", "install failed: " + V + "; the previous version was put back and its service started"},
       2,
       {"vintrel-tray"}},
      {"nor does the old one",
       false,
       false,
       3,
       {"updating to 0.8.23",
        "install failed: " + V + "; the previous version was put back, but its service didn't start: " + V,
        "restarting the service failed too: " + V},
       3,
       {"vintrel-tray"}},
  };
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeMachine m;
    installFirst(m, ConsoleUser{.uid = 1000, .name = "alice"});
    if (c.appRunning) m.procs = {{m.inst("Velmora"), true}};
    m.calls.clear();
    for (int i = 0; i < c.serviceFailures; i++) m.failing.emplace(m.vintrel() + " service install", "no tun");
    Files next = release("2");
    if (c.unreadable) next["Velmora"] = FileRange{.fd = 9999, .offset = 0, .size = 10};
    silentUpdate(m.sys, next, "0.8.23");
    std::string log = read(m.sys.paths.stateDir + "/update.log");
    std::string want;
    for (auto l : c.wantLog) {
      for (size_t at = 0; (at = l.find("V ", at)) != std::string::npos; at += m.vintrel().size())
        l.replace(at, 1, m.vintrel());
      for (size_t at = 0; (at = l.find(" S:", at)) != std::string::npos; at += m.sys.paths.stateDir.size())
        l.replace(at + 1, 1, m.sys.paths.stateDir);
      want += "2023-11-14T22:13:20Z " + l + "\n";
    }
    EXPECT_EQ(log, want);
    EXPECT_EQ(read(m.vintrel()), c.unreadable || c.serviceFailures ? "vintrel 1" : "vintrel 2");
    std::vector<std::string> started;
    int serviceInstalls = 0, stops = 0;
    for (const auto& l : m.lines()) {
      if (l.starts_with(m.vintrel() + " service install")) serviceInstalls++;
      if (l == "/usr/bin/systemctl stop vintrel.service") stops++;
      if (l.starts_with("/usr/bin/systemd-run")) started.push_back(fs::path(l.substr(l.rfind(' ') + 1)).filename());
    }
    EXPECT_EQ(serviceInstalls, c.wantServiceInstalls);
    EXPECT_EQ(stops, c.unreadable ? 0 : 1);
    EXPECT_EQ(started, c.wantStarted);
  }
}

// Started without root rights (by hand), it says why instead of nothing.
TEST(SilentUpdate, WithoutRootRightsSaysWhy) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  fakeMachine m;
  fs::create_directories(m.sys.paths.stateDir);
  m.sys.elevated = [] { return false; };
  silentUpdate(m.sys, release("2"), "0.8.23");
  std::string why =
      "updating to 0.8.23 needs root rights: the Velmora service's updater runs this as root; to update by hand, run "
      "it with sudo";
  EXPECT_EQ(m.warnings, why + "\n");
  EXPECT_EQ(read(m.sys.paths.stateDir + "/update.log"), "2023-11-14T22:13:20Z " + why + "\n");
  EXPECT_TRUE(m.calls.empty());
  EXPECT_FALSE(fs::exists(m.vintrel()));
}

// One run at a time: a second waits for the first, and never takes away
// what the first has staged.
TEST(Lock, OneSetupRunAtATime) {
  fakeMachine m;
  ASSERT_TRUE(install(m.sys, release("1"), "0.8.23"));
  std::string staged = m.inst(".setup-new-vintrel-abcdef");
  ASSERT_TRUE(base::writeFileAtomic(staged, "another run's", 0600));
  int other = ::open(m.sys.paths.lockFile.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  m.calls.clear();
  auto started = m.clock.monotonic();
  for (auto run : {+[](System& s) { return install(s, release("2"), "0.8.23"); },
                   +[](System& s) { return Uninstall(s, false); }}) {
    m.warnings.clear();
    auto r = run(m.sys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "another install, update or removal of Velmora has been running for 5m0s: wait for it to end, then try "
              "again");
    EXPECT_EQ(m.warnings, "Waiting for another install, update or removal of Velmora to end…\n");
  }
  EXPECT_GE(m.clock.monotonic() - started, 2 * kLockWait);
  EXPECT_TRUE(m.calls.empty());
  EXPECT_EQ(read(staged), "another run's");
  EXPECT_EQ(read(m.vintrel()), "vintrel 1");
  // Once it ends, the next run goes ahead and clears what it left.
  ::close(other);
  ASSERT_TRUE(install(m.sys, release("2"), "0.8.23"));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(read(m.vintrel()), "vintrel 2");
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
