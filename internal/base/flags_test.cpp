#include "base/flags.h"

#include <gtest/gtest.h>

namespace b = vintrel::base;

namespace {

// A flag set like a command's, with every kind of flag and captured output.
struct Cmd {
  b::FlagSet fs{"up"};
  std::string out;
  std::string& server = fs.stringFlag("server", "", "coordination server URL");
  std::string& engine = fs.stringFlag("engine", "userspace", "\"userspace\" or \"system\"");
  bool& configOnly = fs.boolFlag("config-only", false, "write the config file only");
  bool& v = fs.boolFlag("v", false, "verbose");
  int64_t& port = fs.intFlag("port", 0, "WireGuard listen port (default 41642)");
  uint64_t& count = fs.uintFlag("count", 3, "how many");
  std::vector<std::string>& routes = fs.stringListFlag("route", {}, "a route to offer (repeatable)");
  b::Duration& wait = fs.durationFlag("wait", std::chrono::seconds(30), "how long to wait");
  Cmd() {
    fs.setOutput([this](std::string_view s) { out += s; });
  }
};

const std::string kUpUsage =
    "Usage of up:\n"
    "  -config-only\n"
    "    \twrite the config file only\n"
    "  -count uint\n"
    "    \thow many (default 3)\n"
    "  -engine string\n"
    "    \t\"userspace\" or \"system\" (default \"userspace\")\n"
    "  -port int\n"
    "    \tWireGuard listen port (default 41642)\n"
    "  -route value\n"
    "    \ta route to offer (repeatable)\n"
    "  -server string\n"
    "    \tcoordination server URL\n"
    "  -v\tverbose\n"
    "  -wait duration\n"
    "    \thow long to wait (default 30s)\n";

TEST(Flags, Parse) {
  using O = b::ParseOutcome;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    O outcome;
    std::function<void(const Cmd&)> check;
    std::vector<std::string> rest = {};
  } cases[] = {
      {"nothing", {}, O::ok, [](const Cmd& c) {
         EXPECT_EQ(c.engine, "userspace");
         EXPECT_FALSE(c.configOnly);
         EXPECT_EQ(c.count, 3u);
         EXPECT_FALSE(c.fs.isSet("engine"));
       }},
      {"one or two dashes, value after = or next",
       {"-server=https://a", "--engine", "system", "--port=41641", "-count", "0x10"}, O::ok,
       [](const Cmd& c) {
         EXPECT_EQ(c.server, "https://a");
         EXPECT_EQ(c.engine, "system");
         EXPECT_EQ(c.port, 41641);
         EXPECT_EQ(c.count, 16u);
       }},
      {"a default value given still counts as set", {"--engine=userspace"}, O::ok,
       [](const Cmd& c) {
         EXPECT_TRUE(c.fs.isSet("engine"));
         EXPECT_FALSE(c.fs.isSet("server"));
       }},
      {"switches: alone true, false only after =", {"-v", "--config-only=false", "-v=0"}, O::ok,
       [](const Cmd& c) {
         EXPECT_FALSE(c.v);
         EXPECT_FALSE(c.configOnly);
         EXPECT_TRUE(c.fs.isSet("config-only"));
       }},
      {"a switch does not take the next argument", {"-config-only", "false"}, O::ok,
       [](const Cmd& c) { EXPECT_TRUE(c.configOnly); }, {"false"}},
      {"stops at the first non-flag", {"-v", "drop", "-port", "1"}, O::ok,
       [](const Cmd& c) {
         EXPECT_TRUE(c.v);
         EXPECT_EQ(c.port, 0);
       },
       {"drop", "-port", "1"}},
      {"a lone dash is an argument", {"-", "-v"}, O::ok, [](const Cmd& c) { EXPECT_FALSE(c.v); }, {"-", "-v"}},
      {"-- ends the flags and is dropped", {"-v", "--", "-port=1"}, O::ok,
       [](const Cmd& c) { EXPECT_EQ(c.port, 0); }, {"-port=1"}},
      {"the next argument is a value even when it looks like a flag", {"-server", "-v"}, O::ok,
       [](const Cmd& c) {
         EXPECT_EQ(c.server, "-v");
         EXPECT_FALSE(c.v);
       }},
      {"empty value after =", {"-engine="}, O::ok, [](const Cmd& c) { EXPECT_EQ(c.engine, ""); }},
      {"value holding =", {"-server=a=b"}, O::ok, [](const Cmd& c) { EXPECT_EQ(c.server, "a=b"); }},
      {"repeatable list", {"-route", "10.0.0.0/8", "--route=192.168.0.0/16"}, O::ok,
       [](const Cmd& c) { EXPECT_EQ(c.routes, (std::vector<std::string>{"10.0.0.0/8", "192.168.0.0/16"})); }},
      {"negative and underscored numbers", {"-port=-1_000"}, O::ok, [](const Cmd& c) { EXPECT_EQ(c.port, -1000); }},
      {"duration", {"-wait", "1h2m3.5s"}, O::ok,
       [](const Cmd& c) { EXPECT_EQ(c.wait, std::chrono::milliseconds(3723500)); }},
      {"help", {"-h"}, O::help, nullptr},
      {"help long", {"--help", "-nope"}, O::help, nullptr},
      {"help after other flags", {"-v", "-help"}, O::help, nullptr},
      {"unknown", {"-x"}, O::bad, nullptr},
      {"bad number", {"-port", "abc"}, O::bad, nullptr},
      {"missing value", {"-server"}, O::bad, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cmd cmd;
    EXPECT_EQ(cmd.fs.parse(c.args), c.outcome) << cmd.out;
    if (c.outcome == O::ok) {
      EXPECT_EQ(cmd.out, "");
      EXPECT_EQ(cmd.fs.args(), c.rest);
      if (c.check) c.check(cmd);
    }
  }
}

TEST(Flags, ComplaintsAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string first;  // the line before the usage; empty for help
    int status;
  } cases[] = {
      {{"-h"}, "", 0},
      {{"--help"}, "", 0},
      {{"-x"}, "flag provided but not defined: -x", 2},
      {{"--no-such=1"}, "flag provided but not defined: -no-such", 2},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error", 2},
      {{"-port=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range", 2},
      {{"-count=-1"}, "invalid value \"-1\" for flag -count: parse error", 2},
      {{"-port", "1__0"}, "invalid value \"1__0\" for flag -port: parse error", 2},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error", 2},
      {{"-server"}, "flag needs an argument: -server", 2},
      {{"-wait=10"}, "invalid value \"10\" for flag -wait: parse error", 2},
      {{"---v"}, "bad flag syntax: ---v", 2},
      {{"-=v"}, "bad flag syntax: -=v", 2},
      {{"-port", "a\"b\n"}, "invalid value \"a\\\"b\\n\" for flag -port: parse error", 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Cmd cmd;
    auto o = cmd.fs.parse(c.args);
    EXPECT_EQ(b::flagExitStatus(o), c.status);
    std::string want = c.first.empty() ? kUpUsage : c.first + "\n" + kUpUsage;
    EXPECT_EQ(cmd.out, want);
  }
}

TEST(Flags, Numbers) {
  struct Case {
    std::string in;
    std::optional<int64_t> i;
    std::optional<uint64_t> u;
  } cases[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"+7", 7, std::nullopt},
      {"-7", -7, std::nullopt},
      {"0x1F", 31, 31},
      {"0o17", 15, 15},
      {"017", 15, 15},
      {"0b101", 5, 5},
      {"1_000", 1000, 1000},
      {"0x_ff", 255, 255},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u},
      {"-9223372036854775808", INT64_MIN, std::nullopt},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"08", std::nullopt, std::nullopt},
      {"0x", std::nullopt, std::nullopt},
      {"_1", std::nullopt, std::nullopt},
      {"1_", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto i = b::parseFlagInt(c.in);
    EXPECT_EQ(i ? std::optional<int64_t>(*i) : std::nullopt, c.i);
    auto u = b::parseFlagUint(c.in);
    EXPECT_EQ(u ? std::optional<uint64_t>(*u) : std::nullopt, c.u);
  }
  EXPECT_EQ(b::parseFlagInt("99999999999999999999").error().message(), "value out of range");
  EXPECT_EQ(b::parseFlagInt("x").error().message(), "parse error");
}

TEST(Flags, DefaultsList) {
  struct Case {
    const char* name;
    std::function<void(b::FlagSet&)> define;
    std::string want;
  } cases[] = {
      {"state-dir and config-only",
       [](b::FlagSet& f) {
         f.stringFlag("state-dir", "/var/lib/vintrel", "where keys and the node token are stored");
         f.boolFlag("config-only", false,
                    "write the WireGuard config file but don't touch the tunnel (no admin rights needed)");
       },
       "  -config-only\n"
       "    \twrite the WireGuard config file but don't touch the tunnel (no admin rights needed)\n"
       "  -state-dir string\n"
       "    \twhere keys and the node token are stored (default \"/var/lib/vintrel\")\n"},
      {"back-quoted value name, true switch default, lists, multi-line usage",
       [](b::FlagSet& f) {
         f.stringFlag("cert-file", "", "also copy the `certificate` here");
         f.boolFlag("ipv6", true, "use IPv6");
         f.stringListFlag("tag", {"a", "b"}, "tags");
         f.intFlag("n", -1, "count\nsecond line");
         f.durationFlag("d", std::chrono::minutes(10), "period");
         f.durationFlag("zero", {}, "no default shown");
       },
       "  -cert-file certificate\n"
       "    \talso copy the certificate here\n"
       "  -d duration\n"
       "    \tperiod (default 10m0s)\n"
       "  -ipv6\n"
       "    \tuse IPv6 (default true)\n"
       "  -n int\n"
       "    \tcount\n"
       "    \tsecond line (default -1)\n"
       "  -tag value\n"
       "    \ttags (default a,b)\n"
       "  -zero duration\n"
       "    \tno default shown\n"},
      {"hidden flag",
       [](b::FlagSet& f) {
         f.stringFlag("state-dir", "", "where keys are stored");
         f.boolFlag("config-only", false, "does nothing here");
         f.hide("config-only");
       },
       "  -state-dir string\n"
       "    \twhere keys are stored\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    b::FlagSet f("x");
    c.define(f);
    EXPECT_EQ(f.defaults(), c.want);
  }
}

// A hidden flag is still taken, only not offered.
TEST(Flags, HiddenFlagIsStillAccepted) {
  b::FlagSet f("status");
  bool& on = f.boolFlag("config-only", false, "does nothing here");
  f.hide("config-only");
  std::vector<std::string> args = {"--config-only", "word"};
  ASSERT_EQ(f.parse(args), b::ParseOutcome::ok);
  EXPECT_TRUE(on);
  EXPECT_TRUE(f.isSet("config-only"));
  EXPECT_EQ(f.args(), std::vector<std::string>{"word"});
}

TEST(Flags, OwnUsageText) {
  b::FlagSet f("serve");
  std::string out;
  f.setOutput([&](std::string_view s) { out += s; });
  f.boolFlag("remove", false, "remove the entry");
  f.setUsage([](const b::FlagSet& fs) {
    fs.write("usage: vintrel serve [flags] <service> <port> <target>\n");
    fs.write(fs.defaults());
  });
  std::vector<std::string> args = {"-bogus"};
  EXPECT_EQ(f.parse(args), b::ParseOutcome::bad);
  EXPECT_EQ(out,
            "flag provided but not defined: -bogus\n"
            "usage: vintrel serve [flags] <service> <port> <target>\n"
            "  -remove\n    \tremove the entry\n");
}

}  // namespace
