#include "daemon/access.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>

#include "daemon/testutil_test.h"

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
struct connection {
  int listener = -1, client = -1, server = -1;
  http::Endpoint remote, local;
  connection() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    socklen_t l = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &l);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    sockaddr_in c{};
    l = sizeof c;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&c), &l);
    remote = {"127.0.0.1", ntohs(c.sin_port)};
    local = {"127.0.0.1", ntohs(a.sin_port)};
  }
  ~connection() {
    for (int fd : {listener, client, server}) ::close(fd);
  }
};

std::string selfExe() { return fs::read_symlink("/proc/self/exe").string(); }

struct appCheck : ::testing::Test {
  std::function<bool(const std::string&)> saved = installedApp;
  ~appCheck() override { installedApp = saved; }
};

TEST_F(appCheck, FindsTheCallingProgram) {
  connection c;
  auto exe = callerExe(c.remote, c.local);
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_EQ(*exe, selfExe());
}

TEST_F(appCheck, AdmitsOnlyTheApp) {
  connection c;
  fixture f;
  http::ServerRequest req;
  req.path = "/localapi/v0/cert";
  req.remote = c.remote;
  req.local = c.local;

  // This test program is not the app.
  auto r = f.d.fromApp(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Only the Velmora app can do this.");
  EXPECT_TRUE(f.logged("local API: refused /localapi/v0/cert from " + selfExe() + " (only the app may)"));

  installedApp = [](const std::string& p) { return p == selfExe(); };
  EXPECT_TRUE(f.d.fromApp(req));
}

TEST_F(appCheck, RefusesWhatIsNotALoopbackIPv4Connection) {
  fixture f;
  installedApp = [](const std::string&) { return true; };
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
  }
  EXPECT_FALSE(callerExe({"::1", 40000}, {"::1", 41112}).has_value());
  EXPECT_EQ(callerExe({"::1", 40000}, {"::1", 41112}).error().message(), "not a loopback IPv4 connection");
}

}  // namespace
}  // namespace vintrel::daemon
