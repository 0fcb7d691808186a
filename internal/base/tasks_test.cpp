#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>
#include <memory>

#include "base/sync.h"

namespace vintrel::base {
namespace {

// Spawns n tasks that count themselves done once release is set; false
// when one was refused.
bool spawnHeld(TaskGroup& g, int n, Event& release, std::atomic<int>& done) {
  for (int i = 0; i < n; ++i)
    if (!g.spawn([&] {
          release.wait();
          ++done;
        }))
      return false;
  return true;
}

TEST(TaskGroupTest, WaitHoldsUntilEveryTaskEndedAndTakesNewOnes) {
  TaskGroup g;
  Event release;
  std::atomic<int> done = 0;
  ASSERT_TRUE(spawnHeld(g, 3, release, done));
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

namespace vintrel::base {
namespace {

// Jobs that note their names, in the order they ran.
struct recorder {
  std::mutex mu;
  std::vector<std::string> ran;
  std::function<void()> job(std::string name) {
    return [this, name] {
      std::lock_guard l(mu);
      ran.push_back(name);
    };
  }
  std::vector<std::string> got() {
    std::lock_guard l(mu);
    return ran;
  }
};

// A starter that fails as std::thread does when the process or the system
// has no thread left to give.
void noThreads(std::function<void()>) { throw std::system_error(EAGAIN, std::generic_category(), "thread"); }

TEST(TaskGroupTest, ATaskThatCantStartIsRefusedAndItsPlaceGivenBack) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  TaskGroup g(0, noThreads);
  bool ran = false;
  EXPECT_FALSE(g.spawn([&ran, h = std::move(held)] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired()) << "what the refused task held is let go";
  EXPECT_EQ(g.running(), 0u);
  g.wait();  // returns: nothing is counted as running
  EXPECT_FALSE(g.closed()) << "a refusal doesn't close the group";
}

TEST(TaskGroupTest, AtItsLimitNewTasksAreRefusedUntilOneEnds) {
  TaskGroup g(2);
  Event release;
  std::atomic<int> done = 0;
  ASSERT_TRUE(spawnHeld(g, 2, release, done));
  EXPECT_FALSE(g.spawn([&] { ++done; })) << "a third at once";
  release.set();
  g.wait();
  EXPECT_TRUE(g.spawn([&] { ++done; }));
  g.wait();
  EXPECT_EQ(done.load(), 3);
}

TEST(WorkersTest, TheLatestOfAKeyWinsAndTheQueueIsBounded) {
  Workers w(1, 3);
  Event busy, release;
  recorder ran;
  auto note = [&](std::string s) { return ran.job(std::move(s)); };
  ASSERT_TRUE(w.post([&] {
    busy.set();
    release.wait();
  }));
  busy.wait();  // the one worker is held: what follows waits
  struct Case {
    const char* name;
    std::string key, job;
    bool taken;
  };
  const Case cases[] = {
      {"a first copy for a", "a", "a1", true},
      {"a keyless report", "", "r1", true},
      {"a newer copy for a replaces the waiting one", "a", "a2", true},
      {"a first copy for b fills the queue", "b", "b1", true},
      {"a newer copy for b still replaces", "b", "b2", true},
      {"a copy for c finds no room", "c", "c1", false},
      {"a report finds no room", "", "r2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.key.empty() ? w.post(note(c.job)) : w.post(c.key, note(c.job)), c.taken);
  }
  EXPECT_EQ(w.waiting(), 3u);
  release.set();
  w.close();
  EXPECT_EQ(ran.got(), (std::vector<std::string>{"a2", "r1", "b2"})) << "in the order each key first came";
}

// A machine that is slow to take copies: its jobs run one at a time, so
// it holds one thread and the others' copies go meanwhile; past its share
// of the queue the latest copy takes the place of the last one waiting.
TEST(WorkersTest, OneJobOfAKeyAtATimeAndTheLatestPastItsShare) {
  Workers w(2, 10, 3);
  Event slowStarted, release, fastRan;
  recorder ran;
  auto note = [&](std::string s) { return ran.job(std::move(s)); };
  ASSERT_TRUE(w.post("slow", [&] {
    slowStarted.set();
    release.wait();
  }));
  slowStarted.wait();
  for (auto job : {"s1", "s2", "s3", "s4", "s5"}) ASSERT_TRUE(w.post("slow", note(job)));
  ASSERT_TRUE(w.post("fast", [&] {
    note("f1")();
    fastRan.set();
  }));
  EXPECT_TRUE(fastRan.waitFor(std::chrono::seconds(10))) << "the other machine's copy waited behind the slow one";
  release.set();
  w.close();
  EXPECT_EQ(ran.got(), (std::vector<std::string>{"f1", "s1", "s2", "s5"}));
}

TEST(WorkersTest, NoMoreThreadsAtOnceThanGiven) {
  Workers w(3, 100);
  std::atomic<int> now = 0, most = 0, done = 0;
  Event release;
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(w.post([&] {
      int n = ++now;
      for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
      }
      release.wait();
      --now;
      ++done;
    }));
  release.set();
  w.close();
  EXPECT_EQ(done.load(), 50);
  EXPECT_LE(most.load(), 3);
}

TEST(WorkersTest, WorkThatFindsNoThreadIsRefusedNotFatal) {
  std::atomic<bool> fail = true;
  Workers w(2, 4, 1, [&](std::function<void()> fn) {
    if (fail) noThreads(std::move(fn));
    startDetached(std::move(fn));
  });
  std::atomic<int> ran = 0;
  EXPECT_FALSE(w.post([&] { ++ran; }));
  EXPECT_FALSE(w.post("k", [&] { ++ran; }));
  EXPECT_EQ(w.waiting(), 0u) << "nothing left stranded";
  fail = false;
  EXPECT_TRUE(w.post([&] { ++ran; })) << "threads are tried again for the next job";
  w.close();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_FALSE(w.post([&] { ++ran; })) << "closed";
}

}  // namespace
}  // namespace vintrel::base
