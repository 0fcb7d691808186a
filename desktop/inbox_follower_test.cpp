#include "desktop/inbox_follower.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/error.h"

namespace vintrel::desktop {
namespace {

using namespace std::chrono_literals;

// A clock whose sleeps return at once, counted.
class CountingClock final : public base::Clock {
 public:
  base::SysTime now() const override { return {}; }
  base::SteadyTime monotonic() const override { return {}; }
  bool sleep(const base::Context& ctx, base::Duration d) override {
    slept.push_back(d);
    return !ctx.done();
  }
  std::vector<base::Duration> slept;
};

// One answer of the service: an error, or the numbers of what came.
struct Step {
  const char* error;
  std::vector<uint64_t> items;
};

TEST(FollowInbox, AsksOnFromTheFirstAnswerAndLogsEachProblemOnce) {
  const std::vector<Step> script = {
      {"service not running", {}},
      {"service not running", {}},  // the same problem: not logged again
      {"403 Forbidden", {}},
      {nullptr, {2, 3}},  // held before the app followed: not handed on
      {"service not running", {}},  // after an answer: logged again
      {nullptr, {4, 5}},
      {nullptr, {}},
      {nullptr, {6}},  // comes after the follower was stopped: dropped
  };
  auto [c, cancel] = base::withCancel(base::Context::background());
  CountingClock clock;
  std::vector<std::string> logged, asked;
  base::Logger log([&](std::string_view l) { logged.emplace_back(l); });
  std::vector<uint64_t> handed;
  size_t next = 0;
  followInbox(
      c, clock, 45s, 5s, log, "inbox",
      [&](std::optional<uint64_t> after, std::chrono::seconds wait) -> base::Result<std::vector<uint64_t>> {
        asked.push_back((after ? std::to_string(*after) : "-") + "/" + std::to_string(wait.count()));
        const Step& s = script.at(next++);
        if (next == script.size()) cancel();
        if (s.error) return base::fail(base::Error(s.error));
        return s.items;
      },
      [&](const std::vector<uint64_t>& items, uint64_t after, bool handOn) {
        if (handOn) handed.insert(handed.end(), items.begin(), items.end());
        return items.empty() ? after : std::max(after, items.back());
      });

  EXPECT_EQ(next, script.size());
  EXPECT_EQ(asked, (std::vector<std::string>{"-/0", "-/0", "-/0", "-/0", "3/45", "3/45", "5/45", "5/45"}));
  EXPECT_EQ(handed, (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(logged, (std::vector<std::string>{"inbox: service not running", "inbox: 403 Forbidden",
                                              "inbox: service not running"}));
  EXPECT_EQ(clock.slept, (std::vector<base::Duration>(4, 5s)));
}

}  // namespace
}  // namespace vintrel::desktop
