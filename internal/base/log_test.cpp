#include "base/log.h"
#include "base/test_log.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace b = vintrel::base;

namespace {

using Lines = b::testing::LogLines;

TEST(Log, Logger) {
  struct Case {
    const char* name;
    std::function<void(const b::Logger&)> use;
    std::vector<std::string> want;
  } cases[] = {
      {"format", [](const b::Logger& l) { l("save state: {} ({}s)", "disk full", 3); }, {"save state: disk full (3s)"}},
      {"braces in values are not formats", [](const b::Logger& l) { l("peer {}", "{x}"); }, {"peer {x}"}},
      {"plain line", [](const b::Logger& l) { l.line("tunnel: up"); }, {"tunnel: up"}},
      {"prefix, nested",
       [](const b::Logger& l) {
         auto routes = l.withPrefix("routes: ");
         routes("added {}", "10.0.0.0/8");
         routes.withPrefix("bypass: ").line("1 route");
         l.line("no prefix here");
       },
       {"routes: added 10.0.0.0/8", "routes: bypass: 1 route", "no prefix here"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    c.use(lines.logger());
    EXPECT_EQ(lines.lines(), c.want);
  }
  // The default logger discards, and so do its prefixed copies.
  b::Logger none;
  EXPECT_FALSE(none);
  EXPECT_FALSE(none.withPrefix("x: "));
  none("dropped {}", 1);
}

TEST(Log, ChangeLoggerLogsOnlyChanges) {
  struct Step {
    std::string text;  // "<reset>" resets
    bool logged;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"repeat is dropped", {{"DNS: no resolver", true}, {"DNS: no resolver", false}, {"DNS: no resolver", false}}},
      {"change and change back", {{"a", true}, {"b", true}, {"a", true}, {"a", false}}},
      {"reset logs the same text again", {{"a", true}, {"<reset>", false}, {"a", true}, {"a", false}}},
      {"empty text is a text too", {{"", true}, {"", false}, {"x", true}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    b::ChangeLogger cl(lines.logger());
    std::vector<std::string> want;
    for (auto& s : c.steps) {
      if (s.text == "<reset>") {
        cl.reset();
        continue;
      }
      EXPECT_EQ(cl.log(s.text), s.logged) << s.text;
      if (s.logged) want.push_back(s.text);
    }
    EXPECT_EQ(lines.lines(), want);
  }
  Lines lines;
  b::ChangeLogger cl(lines.logger());
  EXPECT_TRUE(cl("lan games: {} peers", 2));
  EXPECT_FALSE(cl("lan games: {} peers", 2));
}

TEST(Log, ChangeLoggerFromManyThreads) {
  // Several tasks report the same condition: it is logged once.
  Lines lines;
  b::ChangeLogger cl(lines.logger());
  std::vector<std::jthread> ts;
  for (int i = 0; i < 4; i++)
    ts.emplace_back([&] {
      for (int k = 0; k < 200; k++) cl.log("relay: not connected");
    });
  ts.clear();
  EXPECT_EQ(lines.lines(), std::vector<std::string>{"relay: not connected"});
}

}  // namespace
