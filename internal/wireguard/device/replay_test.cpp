#include "wireguard/device/replay.h"

#include <gtest/gtest.h>

#include "wireguard/device/constants.h"

namespace vintrel::wireguard::device {
namespace {

// Steps through one filter in order; each row is a counter and whether it
// must be accepted at that point.
TEST(ReplayFilter, Sequence) {
  constexpr uint64_t W = ReplayFilter::kWindowSize;
  constexpr uint64_t L = kRejectAfterMessages;
  struct Step {
    const char* name;
    uint64_t counter;
    bool want;
  };
  const Step steps[] = {
      {"first", 0, true},
      {"replay of first", 0, false},
      {"next", 1, true},
      {"skip ahead", 3, true},
      {"fill the gap", 2, true},
      {"replay in gap", 2, false},
      {"far ahead", W + 10, true},
      {"oldest still in window", 10, true},
      {"just outside window", 9, false},
      {"replay far ahead", W + 10, false},
      {"jump beyond ring", 3 * W, true},
      {"old block reused by jump", 2 * W + 200, true},
      {"behind the jump beyond window", 2 * W - 1, false},
      {"at the limit", L, false},
      {"above the limit", L + 5, false},
      {"just below the limit", L - 1, true},
      {"replay below the limit", L - 1, false},
      {"window moved with it", 3 * W + 1, false},
  };
  ReplayFilter f;
  for (const auto& s : steps) EXPECT_EQ(f.validate(s.counter, L), s.want) << s.name;
  f.reset();
  EXPECT_TRUE(f.validate(0, L)) << "after reset";
}

// Every counter of a long run arriving in reversed pairs is taken once.
TEST(ReplayFilter, ReorderedStream) {
  ReplayFilter f;
  for (uint64_t i = 0; i < 20000; i += 2) {
    ASSERT_TRUE(f.validate(i + 1, kRejectAfterMessages)) << i + 1;
    ASSERT_TRUE(f.validate(i, kRejectAfterMessages)) << i;
    ASSERT_FALSE(f.validate(i, kRejectAfterMessages)) << i;
  }
}

}  // namespace
}  // namespace vintrel::wireguard::device
