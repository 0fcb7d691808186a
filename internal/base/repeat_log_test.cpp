#include "base/repeat_log.h"

#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/test_log.h"

namespace vintrel::base {
namespace {

using namespace std::chrono_literals;

const SteadyTime t0{std::chrono::hours(1000)};

TEST(RepeatLog, SumsUpEachSourcesRepeats) {
  struct Knock {
    Duration at;
    std::string source;  // "<flush>": the periodic flush; "<stop>": the last one
  };
  struct Case {
    const char* name;
    std::vector<Knock> knocks;
    std::vector<std::string> want;
  } cases[] = {
      {"one line, nothing to sum", {{0s, "/usr/bin/curl"}, {2min, "<flush>"}}, {"local API: refused from /usr/bin/curl"}},
      {"repeats within the minute become one line when it ends",
       {{0s, "/usr/bin/curl"}, {10s, "/usr/bin/curl"}, {59s, "/usr/bin/curl"}, {59s, "<flush>"}, {60s, "<flush>"}},
       {"local API: refused from /usr/bin/curl",
        "local API: … and 2 more refusals from /usr/bin/curl in the last minute"}},
      {"a knock after the minute writes the sum, then starts again",
       {{0s, "/usr/bin/curl"}, {30s, "/usr/bin/curl"}, {61s, "/usr/bin/curl"}, {70s, "/usr/bin/curl"}},
       {"local API: refused from /usr/bin/curl", "local API: … and 1 more refusals from /usr/bin/curl in the last minute",
        "local API: refused from /usr/bin/curl"}},
      {"sources apart",
       {{0s, "/usr/bin/curl"}, {1s, "/usr/bin/wget"}, {2s, "/usr/bin/curl"}, {61s, "<flush>"}},
       {"local API: refused from /usr/bin/curl", "local API: refused from /usr/bin/wget",
        "local API: … and 1 more refusals from /usr/bin/curl in the last minute"}},
      {"the service stops before the minute ends",
       {{0s, "/usr/bin/curl"}, {33500ms, "/usr/bin/curl"}, {33500ms, "<stop>"}},
       {"local API: refused from /usr/bin/curl", "local API: … and 1 more refusals from /usr/bin/curl in the last 34s"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogLines lines;
    RepeatLog r(lines.logger(), "refusals");
    for (const auto& k : c.knocks) {
      if (k.source == "<flush>" || k.source == "<stop>") {
        r.flush(t0 + k.at, k.source == "<stop>");
        continue;
      }
      r.log(t0 + k.at, "local API", k.source, "refused from " + k.source);
    }
    EXPECT_EQ(lines.lines(), c.want) << lines.dump();
  }
}

// However many callers knock, with whatever names, the lines in any minute
// stay few and short, and every knock is in the record.
TEST(RepeatLog, BoundedWhateverTheCallers) {
  std::vector<std::pair<Duration, std::string>> lines;
  Duration now{};
  RepeatLog r(Logger([&](std::string_view l) { lines.emplace_back(now, l); }), "refusals");
  constexpr int kKnocks = 200'000;
  const std::string longName(5000, 'a');
  for (int i = 0; i < kKnocks; i++) {
    now = i * 3ms;  // ten minutes
    // Half from a few programs, half each from a new one, some of them
    // with very long names.
    std::string source = i % 2 ? fmt::format("/usr/bin/curl{}", i % 3)
                               : fmt::format("/tmp/{}/{}", i % 7 == 0 ? longName : "p", i);
    r.log(t0 + now, "remote desktop", source, "refused " + source.substr(0, 20));
  }
  r.flush(t0 + now, true);
  // Any window of a minute: at most two lines per kept source and two more.
  for (size_t i = 0; i < lines.size(); i++) {
    size_t j = i;
    while (j < lines.size() && lines[j].first < lines[i].first + kRepeatPeriod) j++;
    ASSERT_LE(j - i, 2 * kRepeatSources + 2) << "from " << lines[i].first.count();
  }
  uint64_t counted = 0;
  bool summedOthers = false;
  constexpr std::string_view kMore = "… and ";
  for (const auto& [at, l] : lines) {
    EXPECT_LE(l.size(), kRepeatSourceMax + 100) << l.substr(0, 200);
    size_t m = l.find(kMore);
    counted += m == std::string::npos ? 1 : std::strtoull(l.c_str() + m + kMore.size(), nullptr, 10);
    summedOthers |= l.find("more refusals from other callers in the last minute") != std::string::npos;
  }
  EXPECT_EQ(counted, uint64_t(kKnocks)) << "every knock is written or summed";
  EXPECT_TRUE(summedOthers);
}

}  // namespace
}  // namespace vintrel::base
