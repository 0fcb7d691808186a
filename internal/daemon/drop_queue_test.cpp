#include "daemon/drop_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "daemon/testutil_test.h"

namespace vintrel::daemon {
namespace {

using testing::eventually;

// However many files wait, one task does their work, in order; past the
// cap a file is turned away.
TEST(DropQueue, OneTaskWorksThroughABoundedQueue) {
  std::mutex mu;
  std::vector<std::thread> tasks;
  std::vector<int> done;
  base::Event release;
  std::atomic<bool> firstRunning{false};
  dropQueue q(
      [&](dropQueue::job j) {
        std::lock_guard l(mu);
        tasks.emplace_back([j = std::move(j)] { j(base::Context::background()); });
      },
      4);
  auto job = [&](int n) {
    return [&, n](const base::Context&) {
      if (n == 0) {
        firstRunning = true;
        release.waitFor(std::chrono::seconds(30));
      }
      std::lock_guard l(mu);
      done.push_back(n);
    };
  };
  ASSERT_TRUE(q.add(job(0)));
  ASSERT_TRUE(eventually([&] { return firstRunning.load(); }));
  for (int n = 1; n <= 4; n++) EXPECT_TRUE(q.add(job(n))) << n;
  EXPECT_TRUE(q.full());
  EXPECT_FALSE(q.add(job(99))) << "a fifth waiting file is past the cap";
  {
    std::lock_guard l(mu);
    EXPECT_EQ(tasks.size(), 1u) << "one task for all of them";
  }
  release.set();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return done.size() == 5;
  }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(done, (std::vector<int>{0, 1, 2, 3, 4}));
  }
  // Once the queue ran dry its task ended; the next file starts another.
  ASSERT_TRUE(eventually([&] { return q.add(job(5)); }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return done.size() == 6;
  }));
  std::lock_guard l(mu);
  EXPECT_LE(tasks.size(), 2u);
  for (auto& t : tasks) t.join();
}

}  // namespace
}  // namespace vintrel::daemon
