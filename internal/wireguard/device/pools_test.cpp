#include "wireguard/device/pools.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vintrel::wireguard::device
