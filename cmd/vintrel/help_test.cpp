// Every command's help: asked for, it goes to standard output with status 0
// (`vintrel up -h | less`), and it offers exactly the options that act there.
#include <set>

#include <fmt/ranges.h>
#include <re2/re2.h>

#include "cmd/vintrel/testutil_test.h"

namespace vintrel::cli {
namespace {

using Options = std::set<std::string>;

// The options a help text names: "-name" or "--name" at the start of a word.
Options shownOptions(const std::string& text) {
  static const RE2 option(R"((?:^|[\s\[(|])--?([a-z][a-z0-9-]*))");
  Options out;
  re2::StringPiece in(text);
  std::string name;
  while (RE2::FindAndConsume(&in, option, &name))
    if (name != "h" && name != "help") out.insert(name);
  return out;
}

// Whether the command's own flag set takes the flag: given before "-h" it
// is either taken (and the help follows) or refused as not defined.
bool takes(const Args& cmd, const std::string& flag) {
  Args args = cmd;
  args.push_back("--" + flag + "=1");
  args.push_back("-h");
  testing::captured cap;
  cap.run(args);
  return cap.err.find("flag provided but not defined: -" + flag + "\n") == std::string::npos;
}

const Options kRouteFlags = {"advertise-routes", "advertise-exit-node", "exit-node", "accept-routes",
                             "exit-node-strict"};

Options with(Options a, const Options& b) {
  a.insert(b.begin(), b.end());
  return a;
}

TEST(Help, EveryCommandOffersTheOptionsThatActThere) {
  struct tc {
    Args cmd;        // the command line before the help word
    Options acting;  // the options that act there
    bool flagSet;    // parsed by a flag set of its own, whose parser is asked too
    Options hidden = {};  // taken for old command lines, acting nowhere, never offered
  };
  const Options daemonFlags = {"state-dir", "listen", "token-file"};
  const Options emergencyFlags = {"key", "ip", "any-source", "ssh-port"};
  const tc cases[] = {
      {{"up"},
       with({"state-dir", "config-only", "server", "auth-key", "hostname", "interface", "port", "engine"}, kRouteFlags),
       true},
      {{"run"}, {"state-dir", "config-only", "engine"}, true},
      {{"down"}, {"state-dir", "config-only"}, true},
      {{"logout"}, {}, true},
      {{"status"}, {"state-dir"}, true, {"config-only"}},
      {{"cert"}, {"state-dir", "cert-file", "key-file"}, true, {"config-only"}},
      {{"set"}, with({"state-dir"}, kRouteFlags), true, {"config-only"}},
      {{"serve"}, {"state-dir", "service", "tcp"}, true},
      {{"agents"}, {}, false},
      {{"terminal"}, {}, false},
      {{"rescue"}, {"state-dir"}, true},
      {{"mcp"}, {}, true},
      {{"drop"}, {}, false},
      {{"wake"}, {}, false},
      {{"restart"}, {"into", "list"}, false},
      {{"lock"}, {"yes"}, false},
      {{"lock", "init"}, {"yes"}, true},
      {{"lock", "sign"}, {"yes"}, true},
      {{"lockdown"}, {"web", "allow"}, false},
      {{"lockdown", "on"}, {"web", "allow"}, true},
      {{"emergency"}, emergencyFlags, false},
      {{"emergency", "open"}, emergencyFlags, false},
      {{"uninstall"}, {"remove-keys"}, false},
      {{"store-setup"}, {}, false},
      {{"clipboard"}, {"wait", "install", "send-only", "paste-only"}, false},
      {{"clip"}, {"wait", "install", "send-only", "paste-only"}, false},
      {{"clipboard", "copy"}, {}, true},
      {{"clipboard", "paste"}, {"wait"}, true},
      {{"daemon"}, daemonFlags, true},
      {{"service"}, daemonFlags, false},
      {{"service", "install"}, daemonFlags, false},
      {{"input-helper"}, {}, false},
  };
  Options everyOption;
  for (const auto& c : cases) everyOption = with(with(everyOption, c.acting), c.hidden);

  for (const auto& c : cases) {
    std::string line = fmt::format("{}", fmt::join(c.cmd, " "));
    SCOPED_TRACE(line);
    std::string firstHelp;
    for (const char* word : {"-h", "--help"}) {
      SCOPED_TRACE(word);
      Args args = c.cmd;
      args.push_back(word);
      testing::captured cap;
      EXPECT_EQ(cap.run(args), 0);
      EXPECT_EQ(cap.err, "");
      EXPECT_FALSE(cap.out.empty());
      EXPECT_EQ(shownOptions(cap.out), c.acting) << cap.out;
      if (firstHelp.empty()) firstHelp = cap.out;
      EXPECT_EQ(cap.out, firstHelp);
    }
    for (const auto& flag : c.hidden) EXPECT_TRUE(takes(c.cmd, flag)) << flag << " is refused";
    if (!c.flagSet) continue;
    // What the parser takes is what the help offers (and the old ones).
    for (const auto& flag : everyOption) {
      bool want = c.acting.contains(flag) || c.hidden.contains(flag);
      EXPECT_EQ(takes(c.cmd, flag), want) << flag;
    }
  }
}

// The program's own help names every command a person runs.
TEST(Help, ProgramHelpListsEveryCommandAPersonRuns) {
  testing::captured cap;
  ASSERT_EQ(cap.run({"--help"}), 0);
  EXPECT_EQ(cap.err, "");
  for (const char* word : {"up", "run", "status", "down", "logout", "serve", "set", "cert", "agents", "terminal", "mcp",
                           "drop", "wake", "lockdown", "emergency", "lock", "restart", "clipboard", "daemon", "service",
                           "version"})
    EXPECT_NE(cap.out.find(fmt::format("\n  {} ", word)), std::string::npos) << word;
}

}  // namespace
}  // namespace vintrel::cli
