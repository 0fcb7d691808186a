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

// Places are taken before files are saved, shared among the machines
// sending: one machine's flood leaves room for another's file, and a
// place that was taken is always there for its file.
TEST(DropQueue, EachMachineGetsAShare) {
  std::mutex mu;
  std::vector<dropQueue::job> started;
  dropQueue q(
      [&](dropQueue::job j) {
        std::lock_guard l(mu);
        started.push_back(std::move(j));  // never run: every place stays taken
      },
      8);
  struct step {
    const char* name;
    const char* source;
    bool taken;
  } steps[] = {
      {"a flood's first", "10.0.0.1", true}, {"", "10.0.0.1", true}, {"", "10.0.0.1", true},
      {"the flood's fourth, half the queue", "10.0.0.1", true},
      {"past the flood's share while alone", "10.0.0.1", false},
      {"another machine's file", "10.0.0.2", true},
      {"a third machine's file", "10.0.0.3", true},
      {"the second machine's next", "10.0.0.2", true},
      {"past the second one's share of three", "10.0.0.2", false},
  };
  std::vector<dropQueue::place> held;
  for (const auto& s : steps) {
    auto p = q.reserve(s.source);
    EXPECT_EQ(p.has_value(), s.taken) << s.name << " from " << s.source;
    if (p) held.push_back(std::move(*p));
  }
  // A place given back unused (the file wasn't saved) is free again.
  held.pop_back();
  EXPECT_TRUE(q.reserve("10.0.0.2").has_value());
  // A place taken is filled without another check, even with the queue full.
  auto last = q.reserve("10.0.0.4");
  ASSERT_TRUE(last);
  while (auto more = q.reserve("10.0.0.5")) held.push_back(std::move(*more));
  EXPECT_TRUE(q.full());
  q.add(std::move(*last), [](const base::Context&) {});
  std::lock_guard l(mu);
  EXPECT_EQ(started.size(), 1u) << "the saved file's job is queued and its task started";
}

}  // namespace
}  // namespace vintrel::daemon
