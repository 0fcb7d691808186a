#include <fmt/ranges.h>

#include "client/test_util.h"
#include "cmd/vintrel/testutil_test.h"
#include "daemon/daemon.h"

namespace vintrel::cli {
namespace {

using testing::captured;

TEST(Dispatch, ExitStatusAndStreams) {
  struct tc {
    const char* name;
    Args args;
    int status;
    std::string out;       // what standard output begins with
    std::string errStart;  // what standard error begins with
  };
  std::string usage = usageText();
  const tc cases[] = {
      {"no command", {}, 2, "", usage},
      {"help", {"help"}, 0, usage, ""},
      {"-h", {"-h"}, 0, usage, ""},
      {"--help", {"--help"}, 0, usage, ""},
      {"version", {"version"}, 0, "vintrel 0.8.23\n", ""},
      {"--version", {"--version"}, 0, "vintrel 0.8.23\n", ""},
      {"capital letter", {"Up"}, 2, "", "vintrel: unknown command \"Up\"\n\n" + usage},
      {"odd word", {"x\"y"}, 2, "", "vintrel: unknown command \"x\\\"y\"\n\n"},
      {"up -h", {"up", "-h"}, 0, "Usage of up:\n", ""},
      {"up with a bad flag", {"up", "--bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of up:\n"},
      {"store-setup without its app id", {"store-setup"}, 2, "", "vintrel: usage: vintrel store-setup <app id>\n"},
      {"store-setup on Linux", {"store-setup", "Velmora_8wekyb3d8bbwe!App"}, 1, "",
       "vintrel: there is no store edition of Velmora on Linux, so there is nothing to set up: install it with "
       "VelmoraSetup or the vintrel package (sudo apt install ./vintrel_….deb)\n"},
      {"input helper started by hand", {"input-helper"}, 1, "", "vintrel: input-helper is started by the service\n"},
      {"service without a verb", {"service"}, 2, "", "vintrel: usage: vintrel service install|uninstall|status\n"},
      {"unknown service verb", {"service", "pause"}, 2, "", "vintrel: unknown service command \"pause\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    captured cap;
    EXPECT_EQ(cap.run(c.args), c.status);
    EXPECT_EQ(cap.out.substr(0, c.out.size()), c.out);
    if (c.out.empty()) {
      EXPECT_EQ(cap.out, "");
    }
    if (c.errStart.empty()) {
      EXPECT_EQ(cap.err, "");
    }
    EXPECT_EQ(cap.err.substr(0, c.errStart.size()), c.errStart);
    if (c.status == 1) {
      EXPECT_EQ(std::count(cap.err.begin(), cap.err.end(), '\n'), 1) << cap.err;
    }
  }
}

// Every command: a word it doesn't take and a flag it doesn't know are
// answered before it does anything (its help: help_test.cpp).
TEST(Dispatch, CommandLinesThatDoNothingButAnswer) {
  struct tc {
    Args args;
    int status;
    std::string errStart;  // standard output stays empty
  };
  auto stray = [](const std::string& cmd, const std::string& word, const std::string& note = "") {
    return "vintrel: " + cmd + " takes no arguments, but was given \"" + word + "\"" + note +
           "\nRun \"vintrel " + cmd + " -h\" for its flags.\n";
  };
  std::vector<tc> cases;
  for (std::string cmd : {"up", "run", "down", "logout", "status", "daemon", "set", "clipboard"}) {
    cases.push_back({{cmd, "extra-word"}, 2, stray(cmd, "extra-word")});
    std::string heading = cmd == "logout"      ? "Usage: vintrel logout\n"
                          : cmd == "clipboard" ? "Usage:\n"
                                               : "Usage of " + cmd + ":\n";
    cases.push_back({{cmd, "--bogus"}, 2, "flag provided but not defined: -bogus\n" + heading});
  }
  cases.push_back({{"up", "--accept-routes", "false"}, 2,
                   stray("up", "false", " (a switch takes its value after \"=\": --accept-routes=false)")});
  cases.push_back({{"service", "status", "extra"}, 2,
                   "vintrel: service status takes no arguments, but was given \"extra\"\nRun \"vintrel service -h\" "
                   "for its usage.\n"});
  cases.push_back({{"service", "install", "--bogus"}, 2, "flag provided but not defined: -bogus\nUsage of daemon:\n"});
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    captured cap;
    EXPECT_EQ(cap.run(c.args), c.status);
    EXPECT_EQ(cap.out, "");
    EXPECT_EQ(cap.err.substr(0, c.errStart.size()), c.errStart) << cap.err;
    if (c.status == 2 && !c.errStart.starts_with("flag")) EXPECT_EQ(cap.err, c.errStart);
  }
}

// A mistake on the command line exits 2 whichever command made it, with one
// line on standard error.
TEST(Dispatch, UsageErrorsExitTwoEverywhere) {
  client::testing::TempDir dir;
  struct tc {
    Args args;
    std::string errStart;
  };
  const tc cases[] = {
      {{"lock", "frobnicate"}, "vintrel: usage: vintrel lock status\n"},
      {{"lock", "sign"}, "vintrel: usage: vintrel lock status\n"},
      {{"lock", "disable", "one", "two"}, "vintrel: usage: vintrel lock status\n"},
      {{"drop", "only-a-file"}, "vintrel: usage: vintrel drop <file>... <device>\n"},
      {{"wake"}, "vintrel: usage: vintrel wake <device>\n"},
      {{"restart", "--bogus"}, "vintrel: usage: vintrel restart [--into <system>]"},
      {{"agents", "maybe"}, "vintrel: usage: vintrel agents [on | off | requests]\n"},
      {{"terminal", "maybe"}, "vintrel: usage: vintrel terminal [on | off]\n"},
      {{"lockdown", "maybe"}, "vintrel: usage: vintrel lockdown on"},
      {{"emergency", "open", "host"}, "vintrel: usage: vintrel emergency open <host>"},
      {{"service", "pause"}, "vintrel: unknown service command \"pause\"\n"},
      {{"serve", "--service", "svc:web", "8080"}, "Usage:\n"},
      {{"up", "--port", "70000"}, "vintrel: --port must be a port number, 0 to 65535\n"},
      {{"set", "--state-dir", dir.path(), "--advertise-routes", "10.0.0.1/24"},
       "vintrel: route 10.0.0.1/24: use the network address, 10.0.0.0/24\n"},
      {{"clipboard", "--send-only", "--paste-only"}, "vintrel: choose --send-only or --paste-only, not both\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    captured cap;
    EXPECT_EQ(cap.run(c.args), 2);
    EXPECT_EQ(cap.out, "");
    EXPECT_EQ(cap.err.substr(0, c.errStart.size()), c.errStart) << cap.err;
    EXPECT_NE(cap.err.find("vintrel: "), std::string::npos);
  }
}

TEST(Dispatch, VersionIsTheOneTheServiceReports) {
  captured cap;
  ASSERT_EQ(cap.run({"version"}), 0);
  daemon::Daemon d;
  EXPECT_EQ(cap.out, "vintrel " + d.snapshot().version + "\n");
}

TEST(Dispatch, UsageTextLayout) {
  std::string u = usageText();
  EXPECT_EQ(u.substr(0, 44), "Usage: vintrel <command> [flags]\n\nCommands:\n");
  for (const char* line : {
           "\n  up       register (browser login, or --auth-key) and keep the tunnel in sync\n",
           "\n  terminal on|off: whether the dashboard may open a recorded shell on this machine\n",
           "\n  emergency  open <host> --key vmk_\u2026: open SSH on a locked-down server when Velmora is down; rotate: new "
           "key\n",
           "\n             copy: send what's piped in; paste: print the latest copy (servers, no desktop needed)\n",
           "\n\nRun \"vintrel <command> -h\" for a command's flags.\n",
       })
    EXPECT_NE(u.find(line), std::string::npos) << line;
  EXPECT_EQ(u.back(), '\n');
}

}  // namespace
}  // namespace vintrel::cli
