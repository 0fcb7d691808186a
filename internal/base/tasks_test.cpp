#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/sync.h"

namespace vintrel::base {
namespace {

TEST(TaskGroupTest, WaitHoldsUntilEveryTaskEndedAndTakesNewOnes) {
  TaskGroup g;
  Event release;
  std::atomic<int> done = 0;
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(g.spawn([&] {
      release.wait();
      ++done;
    }));
  release.set();
  g.wait();
  EXPECT_EQ(done.load(), 3);
  // Waiting does not close: the next click still runs.
  ASSERT_TRUE(g.spawn([&] { ++done; }));
  g.wait();
  EXPECT_EQ(done.load(), 4);
}

TEST(TaskGroupTest, CloseRefusesNewTasksAndReleasesWhatTheyHeld) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  TaskGroup g;
  ASSERT_TRUE(g.spawn([h = std::move(held)] { (void)h; }));
  g.close();
  EXPECT_TRUE(watch.expired());
  bool ran = false;
  EXPECT_FALSE(g.spawn([&] { ran = true; }));
  g.wait();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vintrel::base
