#include "client/state.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "client/status.h"
#include "client/test_util.h"
#include "wgkey/wgkey.h"

namespace vintrel::client {
namespace {

using testing::modeOf;
using testing::readAll;
using testing::TempDir;

State sample() {
  State s;
  s.serverUrl = "https://control.example";
  s.interface = "velmora0";
  s.listenPort = 41642;
  s.privateKey = "PRIV=";
  s.publicKey = "PUB=";
  s.discoKey = "DISCO=";
  s.nodeToken = "TOKEN";
  s.nodeId = "n1";
  s.name = "alpha";
  s.ipv4 = "100.64.0.1";
  s.domain = "example.vintrel";
  return s;
}

TEST(State, FileBytesAndModes) {
  TempDir tmp;
  std::string dir = tmp / "state";
  ASSERT_TRUE(secureStateDir(dir));
  EXPECT_EQ(modeOf(dir), 0700);
  ASSERT_TRUE(SaveState(dir, sample()));
  EXPECT_EQ(modeOf(dir + "/state.json"), 0600);
  // Two-space indentation, every key, no line break after the last brace.
  EXPECT_EQ(readAll(dir + "/state.json"),
            "{\n"
            "  \"serverUrl\": \"https://control.example\",\n"
            "  \"interface\": \"velmora0\",\n"
            "  \"listenPort\": 41642,\n"
            "  \"privateKey\": \"PRIV=\",\n"
            "  \"publicKey\": \"PUB=\",\n"
            "  \"discoKey\": \"DISCO=\",\n"
            "  \"nodeToken\": \"TOKEN\",\n"
            "  \"nodeId\": \"n1\",\n"
            "  \"name\": \"alpha\",\n"
            "  \"ipv4\": \"100.64.0.1\",\n"
            "  \"domain\": \"example.vintrel\"\n"
            "}");
  auto l = LoadState(dir);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->exists);
  EXPECT_EQ(l->value, sample());
  // No temporary sibling is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

TEST(State, SecureStateDirNarrowsWhatIsThere) {
  TempDir tmp;
  std::string dir = tmp / "state";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_TRUE(base::writeFileAtomic(dir + "/status.json", "{}", 0644));
  ASSERT_EQ(::mkdir((dir + "/certs").c_str(), 0755), 0);
  ASSERT_TRUE(base::writeFileAtomic(dir + "/certs/node.key", "k", 0640));
  ASSERT_TRUE(secureStateDir(dir));
  EXPECT_EQ(modeOf(dir), 0700);
  EXPECT_EQ(modeOf(dir + "/status.json"), 0600);
  EXPECT_EQ(modeOf(dir + "/certs"), 0700);
  EXPECT_EQ(modeOf(dir + "/certs/node.key"), 0600);

  // A state folder that is a symbolic link is refused.
  std::string link = tmp / "link";
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  EXPECT_FALSE(secureStateDir(link));
}

// A process killed between writing and renaming leaves its temporary file;
// the next start removes it, but not a write still in progress.
TEST(State, SecureStateDirRemovesTemporariesOfEndedWriters) {
  TempDir tmp;
  std::string dir = tmp / "state";
  ASSERT_TRUE(secureStateDir(dir));
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  auto name = [](std::string file, pid_t pid, int n) { return file + "." + std::to_string(pid) + "." + std::to_string(n) + ".tmp"; };
  const std::vector<std::string> stale = {name("state.json", gone, 0), name("prefs.json", gone, 3), name("velmora0.conf", gone, 1)};
  const std::vector<std::string> kept = {name("status.json", ::getpid(), 2), name("status.json", 1, 0), "notes.tmp",
                                         "state.json.tmp", "x." + std::to_string(gone) + ".tmp", "state.json"};
  for (const auto& f : stale) ASSERT_TRUE(base::writeFileAtomic(dir + "/" + f, "{", 0600));
  for (const auto& f : kept) ASSERT_TRUE(base::writeFileAtomic(dir + "/" + f, "{}", 0600));
  ASSERT_TRUE(secureStateDir(dir));
  for (const auto& f : stale) EXPECT_FALSE(base::fileExists(dir + "/" + f)) << f;
  for (const auto& f : kept) EXPECT_TRUE(base::fileExists(dir + "/" + f)) << f;
}

TEST(State, LoadCases) {
  TempDir tmp;
  auto write = [&](std::string_view text) { ASSERT_TRUE(base::writeFileAtomic(tmp / "state.json", text, 0600)); };

  // Missing: the empty state, not an error.
  auto l = LoadState(tmp.path());
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->exists);
  EXPECT_EQ(l->value, State{});

  // The former interface name reads as the new one; the file stays as it is.
  write(R"({"interface":"vintrel0","nodeToken":"T"})");
  l = LoadState(tmp.path());
  ASSERT_TRUE(l);
  EXPECT_EQ(l->value.interface, "velmora0");
  EXPECT_EQ(readAll(tmp / "state.json"), R"({"interface":"vintrel0","nodeToken":"T"})");

  // Null members read as empty.
  write(R"({"privateKey":null,"listenPort":null,"nodeToken":"T"})");
  l = LoadState(tmp.path());
  ASSERT_TRUE(l);
  EXPECT_EQ(l->value, State{.nodeToken = "T"});

  // Not JSON, not an object, or a member of the wrong type: an error that
  // names the file (and the member), never a state with a gap in it.
  struct Bad {
    const char* text;
    const char* want;  // after "<path>: "
  } bads[] = {
      {R"({"nodeToken":)", "unexpected end of JSON input"},
      {"[1,2]", "holds a JSON array, not an object"},
      {R"({"privateKey":["k"],"nodeToken":"T"})", "privateKey must be text; fix the file or restore it"},
      {R"({"listenPort":"41642","name":7})", "listenPort must be a port number, 0 to 65535; name must be text"},
      {R"({"listenPort":70000})", "listenPort must be a port number"},
      {R"({"listenPort":1.5})", "listenPort must be a port number"},
  };
  for (const auto& b : bads) {
    write(b.text);
    l = LoadState(tmp.path());
    ASSERT_FALSE(l) << b.text;
    EXPECT_TRUE(l.error().message().starts_with(tmp / "state.json" + ": ")) << l.error().message();
    EXPECT_NE(l.error().message().find(b.want), std::string::npos) << l.error().message();
  }
}

TEST(Status, MissingAndSaved) {
  TempDir tmp;
  auto l = LoadStatus(tmp.path());
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->exists);
  Status s;
  s.self.name = "alpha";
  s.features = {"remote-desktop"};
  ASSERT_TRUE(saveStatus(tmp.path(), s));
  EXPECT_EQ(modeOf(tmp / "status.json"), 0600);
  l = LoadStatus(tmp.path());
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->exists);
  EXPECT_EQ(l->value, s);
}

TEST(State, FillDefaults) {
  auto pair = wgkey::Generate();
  ASSERT_TRUE(pair);
  std::string other = wgkey::Generate()->publicKey;

  struct Case {
    const char* name;
    State in;
    std::string server, iface;
    int port;
    // Expectations.
    std::string serverUrl, interface;
    int listenPort;
    bool newKeys;
  } cases[] = {
      {"empty state, no choices", {}, "", "", 0, defaultServerURL, "velmora0", 41642, true},
      {"choices win", {}, "http://127.0.0.1:8080", "wg1", 5555, "http://127.0.0.1:8080", "wg1", 5555, true},
      {"negative port keeps the state's",
       State{.serverUrl = "https://a.example", .interface = "x0", .listenPort = 4000, .privateKey = pair->privateKey,
             .publicKey = pair->publicKey},
       "", "", -1, "https://a.example", "x0", 4000, false},
      {"missing public key is derived",
       State{.privateKey = pair->privateKey}, "", "", 0, defaultServerURL, "velmora0", 41642, false},
      {"mismatched public key is replaced",
       State{.privateKey = pair->privateKey, .publicKey = other}, "", "", 0, defaultServerURL, "velmora0", 41642, false},
  };
  for (auto& c : cases) {
    State st = c.in;
    std::vector<std::string> logged;
    auto r = fillDefaults(st, c.server, c.iface, c.port, base::Logger([&](std::string_view l) { logged.emplace_back(l); }));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(st.serverUrl, c.serverUrl) << c.name;
    EXPECT_EQ(st.interface, c.interface) << c.name;
    EXPECT_EQ(st.listenPort, c.listenPort) << c.name;
    EXPECT_TRUE(wgkey::ValidPublic(st.publicKey)) << c.name;
    EXPECT_EQ(*wgkey::PublicFromPrivate(st.privateKey), st.publicKey) << c.name;
    if (c.newKeys) {
      EXPECT_EQ(logged, std::vector<std::string>{"generated a new WireGuard key pair"}) << c.name;
    } else {
      EXPECT_EQ(st.privateKey, pair->privateKey) << c.name;
      EXPECT_EQ(st.publicKey, pair->publicKey) << c.name;
    }
  }
}

TEST(State, FillDefaultsRefuses) {
  struct Case {
    const char* name;
    State in;
    std::string server;
    const char* want;
  } cases[] = {
      {"damaged private key", State{.privateKey = "not a key"}, "", "private key in state.json is damaged"},
      {"plain http to another machine", {}, "http://control.example", "must use https://"},
      {"other scheme", {}, "ftp://control.example", "must start with https://"},
      {"not a URL", {}, "control.example", "is not a URL"},
  };
  for (auto& c : cases) {
    State st = c.in;
    std::vector<std::string> logged;
    auto r = fillDefaults(st, c.server, "", 0, base::Logger([&](std::string_view l) { logged.emplace_back(l); }));
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
    // Refused before anything was made or said: no key pair, no log line.
    EXPECT_EQ(st, c.in) << c.name;
    EXPECT_TRUE(logged.empty()) << c.name << ": " << logged.front();
  }
}

TEST(State, DefaultStateDir) { EXPECT_EQ(DefaultStateDir(), "/var/lib/vintrel"); }

}  // namespace
}  // namespace vintrel::client
