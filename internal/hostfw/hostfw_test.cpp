#include "hostfw/hostfw.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "sys/netns_test.h"

namespace vintrel::hostfw {
namespace {

// The node's tables, as the service names them.
const std::vector<std::string> kOwn = {"velmora_lockdown", "vintrel"};

namespace fs = std::filesystem;
namespace json = base::json;

// A scratch root and programs that answer as the test says.
class scratch {
 public:
  scratch() {
    std::string t = (fs::temp_directory_path() / "vintrel-hostfw-XXXXXX").string();
    dir_ = ::mkdtemp(t.data());
    savedRoot_ = root;
    savedRunner_ = runner;
    root = dir_;
    runner = [this](const base::Context&, const base::Command& c) -> base::Result<base::ProcessResult> {
      ran.push_back(c.program);
      auto it = answers.find(c.program);
      if (it == answers.end()) return base::failf("fork/exec {}: no such file or directory", c.program);
      base::ProcessResult r;
      r.exitCode = it->second.first;
      r.output = it->second.second;
      return r;
    };
  }
  ~scratch() {
    root = savedRoot_;
    runner = savedRunner_;
    fs::remove_all(dir_);
  }
  void write(const std::string& path, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(fs::path(dir_ + path).parent_path());
    ASSERT_TRUE(base::writeFileAtomic(dir_ + path, text, mode));
  }
  std::map<std::string, std::pair<int, std::string>> answers;
  std::vector<std::string> ran;

 private:
  std::string dir_, savedRoot_;
  base::Runner savedRunner_;
};

const std::string kEmptyRuleset = R"({"nftables":[{"metainfo":{"version":"1.0.6","json_schema_version":1}}]})";

// An input chain of table family/name with the policy, and one rule with the verdict.
std::string ruleset(const std::string& table, const std::string& policy, const std::string& verdict) {
  json::Value items = json::Value::array();
  items.push_back({{"table", {{"family", "inet"}, {"name", table}}}});
  items.push_back({{"chain",
                    {{"family", "inet"}, {"table", table}, {"name", "input"}, {"type", "filter"}, {"hook", "input"},
                     {"prio", 0}, {"policy", policy}}}});
  if (!verdict.empty())
    items.push_back({{"rule",
                      {{"family", "inet"},
                       {"table", table},
                       {"chain", "input"},
                       {"expr", json::Value::array({json::Value{{"match", {{"op", "=="}}}}, json::Value{{verdict, nullptr}}})}}}});
  return json::compact(json::Value{{"nftables", items}});
}

TEST(HostFirewall, Detect) {
  struct Case {
    const char* name;
    std::function<void(scratch&)> setup;
    std::string kind;
    bool on, known;
  } cases[] = {
      {"firewalld running",
       [](scratch& s) {
         s.write(kFirewallCmd, "#!/bin/sh\n", 0755);
         s.answers[kFirewallCmd] = {0, "running\n"};
       },
       "firewalld", true, true},
      {"firewalld installed but stopped: nftables decides",
       [](scratch& s) {
         s.write(kFirewallCmd, "#!/bin/sh\n", 0755);
         s.answers[kFirewallCmd] = {252, "not running\n"};
         s.answers[kNft] = {0, kEmptyRuleset};
       },
       "nftables", false, true},
      {"ufw enabled", [](scratch& s) { s.write("/etc/ufw/ufw.conf", "# comment\nENABLED=yes\nLOGLEVEL=low\n"); }, "ufw",
       true, true},
      {"ufw off, input policy drop",
       [](scratch& s) {
         s.write("/etc/ufw/ufw.conf", "ENABLED=no\n");
         s.answers[kNft] = {0, ruleset("filter", "drop", "")};
       },
       "nftables", true, true},
      {"a reject rule on input", [](scratch& s) { s.answers[kNft] = {0, ruleset("host", "accept", "reject")}; },
       "nftables", true, true},
      {"accept only", [](scratch& s) { s.answers[kNft] = {0, ruleset("host", "accept", "accept")}; }, "nftables",
       false, true},
      {"only lockdown's table drops",
       [](scratch& s) { s.answers[kNft] = {0, ruleset("velmora_lockdown", "drop", "drop")}; }, "nftables", false, true},
      {"only the node's table drops", [](scratch& s) { s.answers[kNft] = {0, ruleset("vintrel", "accept", "drop")}; },
       "nftables", false, true},
      {"nft fails", [](scratch& s) { s.answers[kNft] = {1, "Error: Operation not permitted"}; }, "", false, false},
      {"no nft", [](scratch&) {}, "", false, false},
      {"nft says something else", [](scratch& s) { s.answers[kNft] = {0, "table inet x {}"}; }, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scratch s;
    c.setup(s);
    State got = Detect(kOwn);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.on, c.on);
    EXPECT_EQ(got.known, c.known);
  }
}

TEST(HostFirewall, UfwConf) {
  EXPECT_EQ(ufwEnabled("ENABLED=yes"), true);
  EXPECT_EQ(ufwEnabled("ENABLED=\"yes\"\n"), true);
  EXPECT_EQ(ufwEnabled("ENABLED=no"), false);
  EXPECT_EQ(ufwEnabled("LOGLEVEL=low"), std::nullopt);
}

// The real nft in a namespace of its own: an empty ruleset is off, a
// dropping input chain is on, and our own table never counts.
TEST(HostFirewall, RealRuleset) {
  if (::access(kNft, X_OK) != 0) GTEST_SKIP() << "needs " << kNft;
  // No firewalld or ufw files in the way; the programs are the real ones.
  scratch s;
  runner = {};
  VINTREL_IN_NETNS([] {
    auto load = [](const std::string& script) {
      base::Command c{kNft, {"-f", "-"}};
      c.input = script;
      auto r = base::run(base::Context::background(), c);
      ASSERT_TRUE(r) << r.error().message();
    };
    State s = Detect(kOwn);
    EXPECT_TRUE(s.known);
    EXPECT_FALSE(s.on);
    load("table inet velmora_lockdown {\n chain input { type filter hook input priority 0; policy drop; }\n}\n");
    load("table inet vintrel {\n chain mesh-only-velmora0 { type filter hook input priority 0; policy accept; "
         "iifname != \"lo\" ip daddr 100.64.0.5 drop; }\n}\n");
    EXPECT_FALSE(Detect(kOwn).on);
    load("table ip filter {\n chain INPUT { type filter hook input priority 0; policy accept; tcp dport 23 drop; }\n}\n");
    s = Detect(kOwn);
    EXPECT_EQ(s.kind, "nftables");
    EXPECT_TRUE(s.on);
  });
}

}  // namespace
}  // namespace vintrel::hostfw
