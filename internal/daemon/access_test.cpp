#include "daemon/access.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "daemon/testutil_test.h"
#include "inputhelper/inputhelper.h"
#include "base/testing/loopback.h"

namespace vintrel::daemon {
namespace {

using namespace testing;
namespace fs = std::filesystem;

struct statInfo {
  int mode = -1;
  uid_t uid = 0;
  gid_t gid = 0;
};
statInfo statOf(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) < 0) return {};
  return {static_cast<int>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

TEST(Tokens, FreshTokensUseTheBase32Alphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    std::string t = newToken();
    ASSERT_EQ(t.size(), 26u);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(Tokens, Comparisons) {
  EXPECT_TRUE(tokenMatches("ABC", "ABC"));
  EXPECT_FALSE(tokenMatches("ABC ", "ABC"));
  EXPECT_FALSE(tokenMatches("", "ABC"));
  EXPECT_FALSE(tokenMatches("ABD", "ABC"));
  EXPECT_TRUE(rootTokenMatches("ROOT", "ROOT"));
  EXPECT_FALSE(rootTokenMatches("", ""));  // no root token: nobody is an administrator
  EXPECT_FALSE(rootTokenMatches("anything", ""));
}

TEST(Tokens, Paths) {
  EXPECT_EQ(DefaultTokenPath(), "/run/VintrelGUI/localapi.token");
  EXPECT_EQ(RootTokenPath("/x/y/localapi.token"), "/x/y/localapi.root-token");
  EXPECT_EQ(RootTokenPath("/x/y/other-name"), "/x/y/localapi.root-token");
}

// The group lookup answers as told.
struct fakeGroup {
  decltype(groupID) saved = groupID;
  explicit fakeGroup(std::optional<uint32_t> gid) {
    groupID = [gid](const std::string& name) { return name == kTokenGroup ? gid : std::nullopt; };
  }
  ~fakeGroup() { groupID = saved; }
};

TEST(Tokens, OnlyRootAndTheGroupMayReadTheToken) {
  struct tc {
    const char* name;
    std::optional<uint32_t> group;
    int mode;
    gid_t gid;
  };
  const tc cases[] = {
      {"the group vintrel exists", 4242, 0640, 4242},
      {"no such group: root only", std::nullopt, 0600, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeGroup g(c.group);
    TempDir dir;
    std::string path = dir / "VintrelGUI/localapi.token";
    // A leftover of a run before the group existed is replaced, not kept.
    fs::create_directories(dir / "VintrelGUI");
    ASSERT_TRUE(base::writeFileAtomic(path, "OLD", 0644));
    ASSERT_TRUE(writeToken(path, "TOKEN"));
    ASSERT_TRUE(writeRootToken(RootTokenPath(path), "ROOT"));
    EXPECT_EQ(statOf(path).mode, c.mode) << std::oct << statOf(path).mode;
    // The root token is never the group's.
    EXPECT_EQ(statOf(RootTokenPath(path)).mode, 0600);
    if (::geteuid() == 0) {
      EXPECT_EQ(statOf(path).uid, 0u);
      EXPECT_EQ(statOf(path).gid, c.gid);
      EXPECT_EQ(statOf(RootTokenPath(path)).uid, 0u);
      EXPECT_EQ(statOf(RootTokenPath(path)).gid, 0u);
    }
  }
}

TEST(Tokens, FilesAreWrittenWithTheirAccess) {
  TempDir dir;
  std::string folder = dir / "run/VintrelGUI";
  std::string path = folder + "/localapi.token";
  ASSERT_TRUE(writeToken(path, "TOKENONE"));
  ASSERT_TRUE(writeRootToken(RootTokenPath(path), "ROOTONE"));
  EXPECT_EQ(client::testing::readAll(path), "TOKENONE");
  EXPECT_EQ(client::testing::readAll(RootTokenPath(path)), "ROOTONE");
  EXPECT_EQ(statOf(folder).mode, 0755);
  EXPECT_EQ(statOf(folder).uid, ::geteuid());
  int tokenMode = statOf(path).mode;
  EXPECT_TRUE(tokenMode == 0600 || tokenMode == 0640) << std::oct << tokenMode;
  EXPECT_EQ(statOf(RootTokenPath(path)).mode, 0600);
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  // A start after a crash finds old files and leftovers, and replaces them.
  ASSERT_TRUE(base::writeFileAtomic(RootTokenPath(path) + ".tmp", "junk", 0644));
  ASSERT_TRUE(writeToken(path, "TOKENTWO"));
  ASSERT_TRUE(writeRootToken(RootTokenPath(path), "ROOTTWO"));
  EXPECT_EQ(client::testing::readAll(path), "TOKENTWO");
  EXPECT_EQ(client::testing::readAll(RootTokenPath(path)), "ROOTTWO");
  EXPECT_EQ(statOf(RootTokenPath(path)).mode, 0600);
  EXPECT_FALSE(fs::exists(RootTokenPath(path) + ".tmp"));
}

TEST(Tokens, FolderThatIsALinkIsRefused) {
  TempDir dir;
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "VintrelGUI");
  auto r = writeToken(dir / "VintrelGUI/localapi.token", "T");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("is a symbolic link"), std::string::npos) << r.error().message();
  EXPECT_FALSE(fs::exists(dir / "elsewhere/localapi.token"));
}

TEST(Tokens, FolderOfAnotherOwnerIsTakenBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  std::string folder = dir / "VintrelGUI";
  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  ASSERT_TRUE(writeToken(folder + "/localapi.token", "T"));
  statInfo st = statOf(folder);
  EXPECT_EQ(st.uid, 0u);
  EXPECT_EQ(st.gid, 0u);
  EXPECT_EQ(st.mode, 0755);
}

TEST(InstalledApp, OnlyTheAppInTheInstallFolder) {
  struct tc {
    std::string path;
    bool want;
  };
  std::string dir = InstallDir();
  const tc cases[] = {
      {dir + "/Velmora", true},
      {dir + "/./Velmora", true},
      {dir + "/sub/../Velmora", true},
      {dir + "//Velmora", true},
      {dir + "/velmora", false},
      {dir + "/sub/Velmora", false},
      {"/tmp/Velmora", false},
      {dir + "/Velmora (deleted)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(installedApp(c.path), c.want) << c.path;
}

// A connection from this process to a listening socket of this process.
struct connection : base::testing::tcpPair {
  http::Endpoint remote{"127.0.0.1", clientPort}, local{"127.0.0.1", serverPort};
};

std::string selfExe() { return fs::read_symlink("/proc/self/exe").string(); }

struct appCheck : ::testing::Test {
  decltype(installedApp) savedApp = installedApp;
  decltype(findCaller) savedFind = findCaller;
  decltype(appProcessProblem) savedProblem = appProcessProblem;
  decltype(inputhelper::activeSeatUser) savedSeat = inputhelper::activeSeatUser;
  ~appCheck() override {
    installedApp = savedApp;
    findCaller = savedFind;
    appProcessProblem = savedProblem;
    inputhelper::activeSeatUser = savedSeat;
  }
};

TEST_F(appCheck, FindsTheCallingProgram) {
  connection c;
  auto exe = callerExe(c.remote, c.local);
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(*exe, selfExe());
  auto who = findCaller(c.remote, c.local);
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ(who->uid, ::geteuid());
  EXPECT_EQ(who->pids, std::vector<pid_t>{::getpid()});
}

TEST_F(appCheck, RightsGoToTheAppOfTheUserAtTheScreen) {
  constexpr uint32_t alice = 1000, wwwData = 33;
  const std::string app = InstallDir() + "/Velmora";
  struct tc {
    const char* name;
    std::string exe;
    uint32_t uid;
    std::optional<uint32_t> seat;  // the user at the screen
    std::string problem;           // what the process check finds
    std::string log;               // empty: admitted
  };
  const tc cases[] = {
      {"the app of the user at the screen", app, alice, alice, "", ""},
      {"another program of that user", "/usr/bin/curl", alice, alice, "",
       "local API: refused /localapi/v0/cert from /usr/bin/curl (only the app may)"},
      {"the app started by another account", app, wwwData, alice, "",
       "local API: refused /localapi/v0/cert from " + app +
           " run by uid 33: the user at this computer's screen is uid 1000"},
      {"no one at the screen", app, alice, std::nullopt, "",
       "local API: refused /localapi/v0/cert from " + app + ": no one is signed in at this computer's screen"},
      {"the app, tampered with", app, alice, alice, "process 7: LD_PRELOAD is set in its environment",
       "local API: refused /localapi/v0/cert from " + app + ": process 7: LD_PRELOAD is set in its environment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    findCaller = [&c](const http::Endpoint&, const http::Endpoint&) -> base::Result<callerInfo> {
      return callerInfo{1, c.uid, {7}, c.exe};
    };
    installedApp = [&app](const std::string& p) { return p == app; };
    inputhelper::activeSeatUser = [&c]() -> std::optional<inputhelper::SeatUser> {
      if (!c.seat) return std::nullopt;
      return inputhelper::SeatUser{*c.seat, "c2"};
    };
    std::optional<uint32_t> checkedFor;
    appProcessProblem = [&c, &checkedFor](const callerInfo&, uint32_t uid) {
      checkedFor = uid;
      return c.problem;
    };
    http::ServerRequest req;
    req.path = "/localapi/v0/cert";
    req.remote = {"127.0.0.1", 40000};
    req.local = {"127.0.0.1", 41112};
    auto r = f.d.fromApp(req);
    EXPECT_EQ(static_cast<bool>(r), c.log.empty());
    if (!c.log.empty()) {
      EXPECT_EQ(r.error().message(), "Only the Velmora app can do this.");
      EXPECT_TRUE(f.logged(c.log)) << c.log;
    } else {
      EXPECT_EQ(checkedFor, std::optional<uint32_t>(alice));
    }
  }
}

// A program with a path of its choosing asking again and again: its first
// refusal of a minute is logged with the path and the request cut short,
// the rest as one line when the minute is over.
TEST_F(appCheck, RefusalsAreCutShortAndSummedUp) {
  fixture f;
  const std::string exe = "/tmp/" + std::string(3900, 'd') + "\n<0>x/curl";
  findCaller = [&exe](const http::Endpoint&, const http::Endpoint&) -> base::Result<callerInfo> {
    return callerInfo{1, 1000, {7}, exe};
  };
  installedApp = [](const std::string&) { return false; };
  http::ServerRequest req;
  req.path = "/localapi/v0/agent/requests/" + std::string(60000, 'i');
  req.remote = {"127.0.0.1", 40000};
  req.local = {"127.0.0.1", 41112};
  auto refusals = [&f] {
    std::lock_guard l(f.logMu);
    return f.logLines;
  };
  for (int i = 0; i < 500; i++) EXPECT_FALSE(f.d.fromApp(req));
  auto lines = refusals();
  ASSERT_EQ(lines.size(), 1u) << f.logText().substr(0, 2000);
  EXPECT_TRUE(lines[0].starts_with("local API: refused /localapi/v0/agent/requests/iii")) << lines[0].substr(0, 100);
  EXPECT_TRUE(lines[0].ends_with("ddd\n<0>x/curl (only the app may)")) << lines[0];
  EXPECT_NE(lines[0].find("d…d"), std::string::npos) << lines[0];
  EXPECT_LE(lines[0].size(), 2 * base::kLogTextMax + 100);

  f.clock.advance(std::chrono::seconds(61));
  EXPECT_FALSE(f.d.fromApp(req));
  lines = refusals();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].starts_with("local API: … and 499 more refusals from /tmp/ddd")) << lines[1];
  EXPECT_NE(lines[1].find("ddd\n<0>x/curl for /localapi/v0/agent/requests/iii"), std::string::npos) << lines[1];
  const std::string tail((base::kLogTextMax - 3) / 2, 'i');
  EXPECT_TRUE(lines[1].ends_with("i…" + tail + " in the last minute")) << lines[1];
  EXPECT_EQ(lines[2], lines[0]);
}

TEST_F(appCheck, RefusesWhatIsNotALoopbackIPv4Connection) {
  fixture f;
  installedApp = [](const std::string&) { return true; };
  inputhelper::activeSeatUser = [] { return std::optional<inputhelper::SeatUser>({::geteuid(), "c1"}); };
  struct tc {
    const char* name;
    http::Endpoint remote, local;
    bool logged;
  };
  const tc cases[] = {
      {"ipv6 loopback", {"::1", 40000}, {"::1", 41112}, true},
      {"mapped ipv4", {"::ffff:127.0.0.1", 40000}, {"127.0.0.1", 41112}, true},
      {"no such connection", {"127.0.0.1", 1}, {"127.0.0.1", 2}, true},
      {"no remote address", {"", 0}, {"127.0.0.1", 41112}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::ServerRequest req;
    req.remote = c.remote;
    req.local = c.local;
    EXPECT_FALSE(f.d.fromApp(req));
    EXPECT_EQ(f.logged("local API: who's calling from"), c.logged);
    std::lock_guard l(f.logMu);
    f.logLines.clear();
    // Untraced callers' refusals are summed up a minute at a time.
    f.clock.advance(std::chrono::minutes(1));
  }
  EXPECT_FALSE(callerExe({"::1", 40000}, {"::1", 41112}).has_value());
  EXPECT_EQ(callerExe({"::1", 40000}, {"::1", 41112}).error().message(), "not a loopback IPv4 connection");
}

// One process of a made-up /proc, as the kernel shows the app started by
// the user at the screen: untraced, not dumpable (its files belong to root),
// its code from root's files only.
struct fakeProc {
  std::string status =
      "Name:\tVelmora\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t7\nPid:\t7\nPPid:\t1\nTracerPid:\t0\n"
      "Uid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\n";
  uid_t owner = 0;
  std::string cmdline = std::string("/opt/Vintrel/Velmora\0", 21);
  std::string env = std::string("HOME=/home/alice\0DISPLAY=:0\0NOTE=LD_PRELOAD=x\0", 46);
  std::optional<std::string> maps;

  explicit fakeProc(const std::string& rootFile, const std::string& userFile) {
    maps = "5600a0000000-5600a0001000 r--p 00000000 08:01 11 " + rootFile + "\n" +
           "5600a0001000-5600a0002000 r-xp 00001000 08:01 11 " + rootFile + "\n" +
           "7f0000000000-7f0000001000 rwxp 00000000 00:00 0 \n" +  // a JIT's code
           "7f0000001000-7f0000002000 rw-s 00000000 08:01 12     " + userFile + "\n" +
           "7ffd00000000-7ffd00002000 r-xp 00000000 00:00 0                  [vdso]\n";
  }
  void write(const std::string& dir) const {
    fs::create_directories(dir);
    ASSERT_TRUE(base::writeFileAtomic(dir + "/status", status, 0444));
    ASSERT_EQ(::chown((dir + "/status").c_str(), owner, owner), 0);
    ASSERT_TRUE(base::writeFileAtomic(dir + "/cmdline", cmdline, 0444));
    ASSERT_TRUE(base::writeFileAtomic(dir + "/environ", env, 0400));
    if (maps) {
      ASSERT_TRUE(base::writeFileAtomic(dir + "/maps", *maps, 0444));
    }
  }
};

TEST(AppProcess, EachWayOfActingAsTheAppIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the app's /proc files belong to root";
  TempDir dir;
  const std::string rootFile = fs::canonical("/bin/sh").string();
  const std::string userFile = dir / "hook.so";
  ASSERT_TRUE(base::writeFileAtomic(userFile, "\x7f" "ELF", 0666));
  auto withEnv = [](const std::string& var) {
    return [var](fakeProc& p) { p.env += var + std::string("=x", 3); };
  };
  // The status with one line in place of the one of the same key.
  auto withStatus = [](const std::string& line) {
    return [line](fakeProc& p) {
      size_t at = p.status.find(line.substr(0, line.find(':') + 1));
      p.status.replace(at, p.status.find('\n', at) - at, line);
    };
  };
  auto withCode = [](const std::string& path) {
    return [path](fakeProc& p) { *p.maps += "7f0000100000-7f0000101000 r-xp 00000000 08:01 13 " + path + "\n"; };
  };
  struct tc {
    const char* name;
    std::function<void(fakeProc&)> change;
    std::string want;  // empty: may act as the app; else the start of the reason
  };
  const tc cases[] = {
      {"the app as it starts", [](fakeProc&) {}, ""},
      {"run by another user", withStatus("Uid:\t1001\t1001\t1001\t1001"), "it runs as uid 1001"},
      {"keeping root's saved id", withStatus("Uid:\t1000\t1000\t0\t1000"), "it runs as uid 0"},
      {"under a debugger", withStatus("TracerPid:\t4321"), "it is traced by process 4321"},
      {"open to its user's other programs", [](fakeProc& p) { p.owner = 1000; },
       "its user's other programs may trace it (the app shuts that off as it starts)"},
      {"started for automation", [](fakeProc& p) { p.cmdline += std::string("--automation\0", 13); },
       "it was started for automation (--automation)"},
      {"an argument that only looks like it", [](fakeProc& p) { p.cmdline += std::string("--automation=no\0", 16); },
       ""},
      {"LD_PRELOAD", withEnv("LD_PRELOAD"), "LD_PRELOAD is set in its environment"},
      {"LD_AUDIT", withEnv("LD_AUDIT"), "LD_AUDIT is set in its environment"},
      {"LD_LIBRARY_PATH", withEnv("LD_LIBRARY_PATH"), "LD_LIBRARY_PATH is set in its environment"},
      {"GTK modules", withEnv("GTK_MODULES"), "GTK_MODULES is set in its environment"},
      {"WebKit's remote inspector", withEnv("WEBKIT_INSPECTOR_SERVER"),
       "WEBKIT_INSPECTOR_SERVER is set in its environment"},
      {"code from a file others may change", withCode(userFile),
       "it runs code from " + userFile + ", which others than root may change"},
      {"code from a file replaced since", withCode("/usr/lib/libgone.so.1 (deleted)"),
       "it runs code from /usr/lib/libgone.so.1 (deleted), which was replaced or removed since"},
      {"code from a memory file", withCode("/memfd:hook (deleted)"),
       "it runs code from /memfd:hook (deleted), which was replaced or removed since"},
      {"no memory map to read", [](fakeProc& p) { p.maps.reset(); }, "its memory map can't be read: "},
  };
  int pid = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeProc p(rootFile, userFile);
    c.change(p);
    p.write(dir / ("proc/" + std::to_string(++pid)));
    std::string got = processProblem(pid, 1000, dir / "proc");
    if (c.want.empty())
      EXPECT_EQ(got, "");
    else
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }
  EXPECT_EQ(processProblem(999, 1000, dir / "proc").substr(0, 26), "its status can't be read: ");
}

// A real process holding the client end of a connection to this test: a
// Python that shuts off tracing as the app does, then waits for its stdin.
struct holder : pythonChild {
  holder(connection& c, const std::vector<std::string>& args, const std::vector<std::string>& env)
      : pythonChild("import ctypes, sys\n"
                    "ctypes.CDLL(None).prctl(4, 0, 0, 0, 0)\n"
                    "print('r', flush=True)\n"
                    "sys.stdin.read()\n",
                    args, env, c.client) {
    // Only the child holds the connection from here on.
    ::close(c.client);
    c.client = -1;
    if (line != "r") pid = -1;
  }
};

TEST_F(appCheck, RealProcessPreloadedOrForAutomationIsRefused) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  const std::string python = fs::canonical("/usr/bin/python3").string();
  installedApp = [&python](const std::string& p) { return p == python; };
  inputhelper::activeSeatUser = [] { return std::optional<inputhelper::SeatUser>({::geteuid(), "c1"}); };
  struct tc {
    const char* name;
    std::vector<std::string> args, env;
    std::string refusal;  // empty: admitted
  };
  const tc cases[] = {
      {"as the app starts", {}, {}, ""},
      {"with a preloaded library", {}, {"LD_PRELOAD=libc.so.6"}, ": LD_PRELOAD is set in its environment"},
      {"for automation", {"--automation"}, {}, ": it was started for automation (--automation)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    connection conn;
    holder h(conn, c.args, c.env);
    ASSERT_GT(h.pid, 0) << "the holder didn't start";
    http::ServerRequest req;
    req.path = "/localapi/v0/cert";
    req.remote = conn.remote;
    req.local = conn.local;
    auto r = f.d.fromApp(req);
    EXPECT_EQ(static_cast<bool>(r), c.refusal.empty());
    if (!c.refusal.empty()) {
      EXPECT_TRUE(f.logged(fmt::format("local API: refused /localapi/v0/cert from {}: process {}{}", python, h.pid,
                                       c.refusal)))
          << c.refusal;
    }
  }
}

// A library preloaded into the app that hides itself (it renames
// LD_PRELOAD in place, from a folder only root may change) passes every
// check of the process: only the person's confirmation keeps the app's
// rights from it.
TEST_F(appCheck, APreloadThatHidesItselfPassesTheProcessChecksButNotTheConfirmation) {
  if (::access("/usr/bin/python3", X_OK) != 0 || ::access("/usr/bin/cc", X_OK) != 0)
    GTEST_SKIP() << "needs /usr/bin/python3 and /usr/bin/cc";
  if (::geteuid() != 0) GTEST_SKIP() << "the library's folder must be root's";
  char dirTemplate[] = "/run/vintrel-preload-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  fs::path dir = dirTemplate;
  struct cleanup {
    fs::path d;
    ~cleanup() { fs::remove_all(d); }
  } clean{dir};
  {
    std::ofstream c(dir / "hide.c");
    c << "#include <string.h>\nextern char **environ;\n"
         "__attribute__((constructor)) static void hide(void) {\n"
         "  for (char **e = environ; *e; e++) if (strncmp(*e, \"LD_PRELOAD=\", 11) == 0) (*e)[0] = 'X';\n}\n";
  }
  std::string src = (dir / "hide.c").string(), lib = (dir / "libhide.so").string();
  std::vector<std::string> ccArgs = {"/usr/bin/cc", "-shared", "-fPIC", "-o", lib, src};
  std::vector<char*> argv;
  for (auto& a : ccArgs) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/bin:/bin";
  char* ccEnv[] = {path.data(), nullptr};
  pid_t cc = -1;
  ASSERT_EQ(::posix_spawn(&cc, argv[0], nullptr, nullptr, argv.data(), ccEnv), 0);
  int status = 0;
  ::waitpid(cc, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test library didn't build";

  const std::string python = fs::canonical("/usr/bin/python3").string();
  installedApp = [&python](const std::string& p) { return p == python; };
  inputhelper::activeSeatUser = [] { return std::optional<inputhelper::SeatUser>({::geteuid(), "c1"}); };
  fixture f;
  f.verifier->confirm = false;
  f.verifier->byRule = true;
  connection conn;
  holder h(conn, {}, {"LD_PRELOAD=" + lib});
  ASSERT_GT(h.pid, 0) << "the holder didn't start";
  http::ServerRequest req;
  req.path = "/localapi/v0/cert";
  req.remote = conn.remote;
  req.local = conn.local;
  EXPECT_TRUE(f.d.fromApp(req)) << "the process checks can't see the library";
  auto r = f.d.appRight(req).granted;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Only the Velmora app can do this. polkit's rules on this computer don't allow it for you.");
  EXPECT_EQ(f.verifier->prompts(), 1u);
}

}  // namespace
}  // namespace vintrel::daemon
