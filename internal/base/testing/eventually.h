// Waiting in tests for what another thread or process does: poll until the
// condition holds, with a ceiling generous enough for a busy machine.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace vintrel::base::testing {

// Long enough that only a fault, never a loaded machine, reaches it.
inline constexpr std::chrono::milliseconds kWaitCeiling = std::chrono::seconds(30);

// Polls cond until it holds or the ceiling passes. Inside EXPECT_TRUE or
// ASSERT_TRUE a failure shows the awaited condition's code and how long it
// was awaited.
template <class F>
::testing::AssertionResult eventually(F&& cond, std::chrono::nanoseconds ceiling = kWaitCeiling) {
  auto start = std::chrono::steady_clock::now();
  auto pause = std::chrono::milliseconds(1);
  while (std::chrono::steady_clock::now() - start < ceiling) {
    if (cond()) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  if (cond()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "still not so after waiting "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(ceiling).count() << " ms";
}

}  // namespace vintrel::base::testing
