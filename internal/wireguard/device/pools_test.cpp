#include "wireguard/device/pools.h"

#include <malloc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vintrel::wireguard::device {
namespace {

std::vector<Element*> take(ElementPool& pool, size_t n) {
  std::vector<Element*> v(n);
  pool.get(v);
  return v;
}

TEST(ElementPool, BuffersOfABurstGoBackOncePeriodsNeedFewer) {
  ElementPool pool;
  // A flood takes 1000 elements at once, then gives them back.
  auto burst = take(pool, 1000);
  pool.put(burst);
  ASSERT_EQ(pool.allocated(), 1000u);
  // The period of the burst needed them all: none go yet.
  EXPECT_EQ(pool.shrink(), 0u);
  // A quiet period needs 10 (taken and given back several times).
  for (int i = 0; i < 5; ++i) pool.put(take(pool, 10));
  EXPECT_EQ(pool.shrink(), 990u);
  EXPECT_EQ(pool.allocated(), 10u);
  // Steady load after that allocates nothing more.
  for (int i = 0; i < 5; ++i) pool.put(take(pool, 10));
  EXPECT_EQ(pool.allocated(), 10u);
}

TEST(ElementPool, ElementsInUseSurviveAShrink) {
  ElementPool pool;
  auto held = take(pool, 40);
  pool.put(take(pool, 100));
  for (auto* e : held) e->buf[0] = 7;
  // 140 were in use at once: nothing goes; then only the 40 still held.
  EXPECT_EQ(pool.shrink(), 0u);
  EXPECT_EQ(pool.shrink(), 100u);
  EXPECT_EQ(pool.allocated(), 40u);
  for (auto* e : held) EXPECT_EQ(e->buf[0], 7);
  pool.put(held);
  // Freed elements left the pool's own list whole: the rest go and come
  // back without harm, and the destructor frees what remains.
  EXPECT_EQ(pool.shrink(), 0u);
  EXPECT_EQ(pool.shrink(), 40u);
  EXPECT_EQ(pool.allocated(), 0u);
  pool.put(take(pool, 3));
  EXPECT_EQ(pool.allocated(), 3u);
}

// Every peer has rings for its waiting packets and its two ordered queues;
// a peer that never carries traffic must not hold their storage.
TEST(Ring, StorageComesWithTheFirstPush) {
  constexpr size_t kRings = 100, kCap = kMaxStagedPackets + kMaxBatch;
  std::vector<Ring<Element*>> rings;
  rings.reserve(kRings);
  size_t before = mallinfo2().uordblks;
  for (size_t i = 0; i < kRings; i++) rings.emplace_back(kCap);
  EXPECT_LT(mallinfo2().uordblks - before, kRings * kCap * sizeof(Element*) / 10);
  Element e[3];
  EXPECT_EQ(std::count_if(rings.begin(), rings.end(), [](auto& r) { return r.holdsStorage(); }), 0);
  for (size_t i = 0; i < kRings; i++) {
    if (i % 2)
      rings[i].push_back(&e[0]);
    else
      rings[i].push_front(&e[0]);
  }
  EXPECT_EQ(std::count_if(rings.begin(), rings.end(), [](auto& r) { return r.holdsStorage(); }), int{kRings});
  // Still a FIFO of its capacity across the wrap, in both directions.
  Ring<Element*> r(2);
  r.push_back(&e[0]);
  r.push_back(&e[1]);
  EXPECT_TRUE(r.full());
  r.pop_front();
  r.push_back(&e[2]);
  std::vector<Element*> order;
  for (; !r.empty(); r.pop_front()) order.push_back(r.front());
  EXPECT_EQ(order, (std::vector<Element*>{&e[1], &e[2]}));
  r.push_back(&e[2]);
  r.push_front(&e[0]);
  EXPECT_EQ(r.front(), &e[0]);
  EXPECT_TRUE(r.full());
}

}  // namespace
}  // namespace vintrel::wireguard::device
