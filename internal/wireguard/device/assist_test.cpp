#include "wireguard/device/assist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vintrel::wireguard::device {
namespace {

// Every index of every batch is handled exactly once, by whichever thread,
// and run() returns only once all of them are.
void runBatches(CryptoAssist& a, int batches, std::atomic<int>* failures) {
  std::vector<std::atomic<int>> hits(kAssistMinBatch * 9);
  for (int round = 0; round < batches; round++) {
    size_t n = 1 + static_cast<size_t>(round * 7) % hits.size();
    for (auto& h : hits) h.store(0, std::memory_order_relaxed);
    auto mark = [&](size_t b, size_t e) {
      for (size_t i = b; i < e; i++) hits[i].fetch_add(1, std::memory_order_relaxed);
    };
    a.run(n, mark);
    for (size_t i = 0; i < hits.size(); i++)
      if (hits[i].load() != (i < n ? 1 : 0)) failures->fetch_add(1);
  }
}

// Threads that look for work until told to stop, as the data path's do
// after a batch.
struct Lookers {
  std::atomic<bool> stop{false};
  std::atomic<int> helped{0}, started{0};
  std::vector<std::thread> ts;
  Lookers(CryptoAssist& a, int n) {
    for (int i = 0; i < n; i++)
      ts.emplace_back([this, &a] {
        CryptoAssist::Looker l(a);
        started.fetch_add(1);
        while (!stop.load())
          if (l.help()) helped.fetch_add(1);
      });
    while (started.load() < n) std::this_thread::yield();
  }
  ~Lookers() {
    stop = true;
    for (auto& t : ts) t.join();
  }
};

TEST(CryptoAssist, EveryPacketOnceWithConcurrentHolders) {
  struct Case {
    const char* name;
    int lookers, holders;
  };
  for (const Case& c : {Case{"nobody looking", 0, 1}, Case{"one holder", 3, 1}, Case{"more holders than slots", 2, 6}}) {
    SCOPED_TRACE(c.name);
    CryptoAssist a;
    Lookers l(a, c.lookers);
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int h = 0; h < c.holders; h++) ts.emplace_back([&] { runBatches(a, 3000, &failures); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(failures.load(), 0);
    if (c.lookers == 0) EXPECT_EQ(l.helped.load(), 0);
  }
}

// A holder that is itself looking posts only when someone else looks: alone
// it seals the whole batch in one call, not in slices nobody will take.
TEST(CryptoAssist, PostsOnlyWhileAnotherThreadLooks) {
  CryptoAssist a;
  auto calls = [&a](size_t n) {
    CryptoAssist::Looker self(a);
    std::mutex mu;  // slices may run on the other looker
    std::vector<std::pair<size_t, size_t>> got;
    auto f = [&](size_t b, size_t e) {
      std::lock_guard l(mu);
      got.emplace_back(b, e);
    };
    a.run(n, f);
    return got;
  };
  using Calls = std::vector<std::pair<size_t, size_t>>;
  EXPECT_EQ(calls(64), (Calls{{0, 64}}));
  EXPECT_EQ(calls(kAssistMinBatch - 1), (Calls{{0, kAssistMinBatch - 1}}));
  Lookers other(a, 1);
  auto sliced = calls(64);
  EXPECT_EQ(sliced.size(), 64 / kAssistSlice);
}

}  // namespace
}  // namespace vintrel::wireguard::device
