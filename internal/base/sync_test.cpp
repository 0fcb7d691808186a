#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "base/testing/eventually.h"

using namespace std::chrono_literals;
namespace b = vintrel::base;

namespace {

const b::Sentinel ErrTest{"test failure"};

TEST(Error, WrapKeepsSentinelsAndDetails) {
  struct Http : b::ErrorDetail {
    explicit Http(int c) : code(c) {}
    int code;
  };
  b::Error e = b::Error(ErrTest, "coordinator: nope (HTTP 403)").attach(Http(403));
  b::Error w = e.wrap("read state").wrap("run");
  EXPECT_EQ(w.message(), "run: read state: coordinator: nope (HTTP 403)");
  EXPECT_TRUE(w.is(ErrTest));
  EXPECT_FALSE(w.is(b::ErrCanceled));
  ASSERT_NE(w.as<Http>(), nullptr);
  EXPECT_EQ(w.as<Http>()->code, 403);
  // Same text, different identity: not the sentinel.
  EXPECT_FALSE(b::Error("test failure").is(ErrTest));
  EXPECT_TRUE(b::sysError("open x", ENOENT).is(b::ErrNotFound));
}

b::Result<int> half(int v) {
  if (v % 2) return b::failf("odd value {}", v);
  return v / 2;
}
b::Result<int> quarter(int v) {
  VASSIGN_WRAP(int h, half(v), "first half");
  VASSIGN_WRAP(int q, half(h), "second half");
  return q;
}

TEST(Error, PropagationMacros) {
  struct Case {
    int in;
    std::optional<int> out;
    std::string err;
  } cases[] = {
      {8, 2, ""},
      {3, std::nullopt, "first half: odd value 3"},
      {6, std::nullopt, "second half: odd value 3"},
  };
  for (auto& c : cases) {
    auto r = quarter(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, *c.out);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancelParent] = b::withCancel(b::Context::background());
  auto [child, cancelChild] = b::withCancel(parent);
  auto [grand, cancelGrand] = b::withCancel(child);
  cancelChild();
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grand.done());
  EXPECT_TRUE(grand.err().is(b::ErrCanceled));
  cancelParent();
  EXPECT_TRUE(parent.done());
  EXPECT_TRUE(b::Context::background().err().message().empty());
}

// A deadline kept on another clock ends the context as a passed deadline
// does: children see the same reason, and a later cancel changes nothing.
TEST(Context, ExpireIsADeadline) {
  auto [ctx, cancel] = b::withCancel(b::Context::background());
  auto [child, cancelChild] = b::withCancel(ctx);
  cancel.expire();
  EXPECT_TRUE(ctx.err().is(b::ErrDeadlineExceeded));
  EXPECT_EQ(child.err().message(), "context deadline exceeded");
  cancel();
  EXPECT_TRUE(ctx.err().is(b::ErrDeadlineExceeded));
}

TEST(Context, DeadlineAndCallbacks) {
  // The deadline's context ends under the one the test ends itself: a
  // callback unregistered before that never runs, however late this thread
  // gets there on a loaded machine.
  auto [parent, endParent] = b::withCancel(b::Context::background());
  std::atomic<int> calls = 0;
  auto reg2 = parent.onCancel([&] { calls += 10; });
  reg2.reset();  // unregistered: never runs
  auto [ctx, cancel] = b::withTimeout(parent, 30ms);
  auto reg = ctx.onCancel([&] { calls++; });
  EXPECT_TRUE(ctx.waitFor(5s));
  EXPECT_TRUE(ctx.err().is(b::ErrDeadlineExceeded));
  // Callbacks run on the canceller's thread after the waiters are woken.
  for (int i = 0; i < 500 && calls.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls.load(), 1);
  cancel();
  // Registration after the fact runs at once.
  auto reg3 = ctx.onCancel([&] { calls += 100; });
  EXPECT_EQ(calls.load(), 101);
  // A child of a deadline-expired parent is done with the parent's reason.
  auto [child, c2] = b::withCancel(ctx);
  EXPECT_TRUE(child.err().is(b::ErrDeadlineExceeded));
  endParent();
  EXPECT_EQ(calls.load(), 101);
}

TEST(Context, SleepEndsOnCancel) {
  auto [ctx, cancel] = b::withCancel(b::Context::background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(b::sleepFor(ctx, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
  EXPECT_TRUE(b::sleepFor(b::Context::background(), 1ms));
}

// A sleep until a wall time counts from the clock as it stands when the
// sleep begins: one fixed before the clock moved on wakes at its time, and
// one already past returns at once.
TEST(FakeClock, SleepUntilKeepsItsWallTime) {
  b::FakeClock clock;
  auto until = clock.now() + 5min;
  clock.advance(3min);  // as if the sleeper got its thread only now
  std::atomic<bool> woke = false;
  std::thread t([&] { woke = clock.sleepUntil(b::Context::background(), until); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(2min);
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(clock.sleepUntil(b::Context::background(), until - 1s)) << "a time already past";
}

TEST(FakeClock, SleepersWakeOnAdvanceOrCancel) {
  b::FakeClock clock;
  auto t0 = clock.now();
  std::atomic<bool> woke = false;
  std::thread t([&] { woke = clock.sleep(b::Context::background(), 8s); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(7s);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.now() - t0, 8s);

  auto [ctx, cancel] = b::withCancel(b::Context::background());
  std::thread t2([&] { woke = clock.sleep(ctx, 5min); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  cancel();
  t2.join();
  EXPECT_FALSE(woke);
}

TEST(Signal, CoalescesAndNeverBlocks) {
  b::Signal s;
  for (int i = 0; i < 100; i++) s.notify();
  EXPECT_TRUE(s.tryTake());
  EXPECT_FALSE(s.tryTake());

  b::FakeClock clock;
  auto bg = b::Context::background();
  s.notify();
  EXPECT_EQ(s.waitFor(bg, clock, 1s), b::WaitResult::Signaled);
  std::thread t([&] {
    clock.waitForSleepers(1);
    clock.advance(2s);
  });
  EXPECT_EQ(s.waitFor(bg, clock, 2s), b::WaitResult::Timeout);
  t.join();
  std::thread t2([&] {
    clock.waitForSleepers(1);
    s.notify();
  });
  EXPECT_EQ(s.waitFor(bg, clock, 1h), b::WaitResult::Signaled);
  t2.join();
  auto [ctx, cancel] = b::withCancel(bg);
  cancel();
  EXPECT_EQ(s.waitFor(ctx, clock, 1h), b::WaitResult::Canceled);
  EXPECT_FALSE(s.wait(ctx));
}

TEST(Queue, BoundedAndCancellable) {
  b::Queue<int> q(2);
  auto bg = b::Context::background();
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.push(bg, 2));
  EXPECT_FALSE(q.tryPush(3));  // full
  auto [ctx, cancel] = b::withTimeout(bg, 20ms);
  EXPECT_FALSE(q.push(ctx, 3));  // waits for room, ends on the deadline
  EXPECT_EQ(q.pop(bg), 1);
  EXPECT_EQ(q.tryPop(), 2);
  auto [ctx2, cancel2] = b::withTimeout(bg, 20ms);
  EXPECT_EQ(q.pop(ctx2), std::nullopt);

  std::thread producer([&] {
    for (int i = 0; i < 1000; i++) q.push(bg, i);
    q.close();
  });
  int n = 0, last = -1;
  while (auto v = q.pop(bg)) {
    EXPECT_EQ(*v, last + 1);
    last = *v;
    n++;
  }
  producer.join();
  EXPECT_EQ(n, 1000);
  EXPECT_FALSE(q.push(bg, 1));  // closed
}

TEST(Queue, WaitingForRoomTakesNone) {
  b::Queue<int> q(1);
  auto bg = b::Context::background();
  using b::testing::eventually;
  ASSERT_TRUE(q.tryPush(1));
  std::thread room([&] { EXPECT_TRUE(q.waitRoom(bg)); });
  ASSERT_TRUE(eventually([&] { return q.waiting() == 1; }));
  EXPECT_EQ(q.pop(bg), 1);
  room.join();
  EXPECT_EQ(q.size(), 0u);
  EXPECT_EQ(q.waiting(), 0);

  // With a pusher waiting as well, one item out lets the pusher in whoever
  // wakes first; the other wait goes on to the next.
  ASSERT_TRUE(q.tryPush(2));
  auto [bounded, stop] = b::withTimeout(bg, 10s);  // a lost wake-up fails instead of hanging
  std::thread room2([&, bounded = bounded] { EXPECT_TRUE(q.waitRoom(bounded)); });
  std::thread pusher([&, bounded = bounded] { EXPECT_TRUE(q.push(bounded, 3)); });
  ASSERT_TRUE(eventually([&] { return q.waiting() == 2; }));
  EXPECT_EQ(q.pop(bg), 2);
  pusher.join();
  EXPECT_EQ(q.tryPop(), 3);
  room2.join();

  // Full: the wait for room ends with the context or the queue.
  ASSERT_TRUE(q.tryPush(4));
  auto [ctx, cancel] = b::withTimeout(bg, 20ms);
  EXPECT_FALSE(q.waitRoom(ctx));
  q.close();
  EXPECT_FALSE(q.waitRoom(bg));
}

TEST(Event, OneShot) {
  b::Event e;
  EXPECT_FALSE(e.waitFor(1ms));
  std::thread t([&] { e.set(); });
  e.wait();
  t.join();
  EXPECT_TRUE(e.isSet());
  EXPECT_TRUE(e.wait(b::Context::background()));
}

}  // namespace
