#include "wireguard/device/assist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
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

TEST(CryptoAssist, EveryPacketOnceWithConcurrentHolders) {
  struct Case {
    const char* name;
    int helpers, holders;
  };
  for (const Case& c : {Case{"no helpers", 0, 1}, Case{"one holder", 3, 1}, Case{"more holders than slots", 2, 6}}) {
    SCOPED_TRACE(c.name);
    CryptoAssist a(c.helpers);
    EXPECT_EQ(a.helpers(), c.helpers);
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int h = 0; h < c.holders; h++) ts.emplace_back([&] { runBatches(a, 3000, &failures); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(failures.load(), 0);
  }
}

TEST(CryptoAssist, StopsWhileHoldersGoOnAlone) {
  CryptoAssist a(3);
  std::atomic<int> failures{0};
  std::atomic<bool> go{true};
  std::thread holder([&] {
    while (go.load()) runBatches(a, 50, &failures);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  a.stop();
  runBatches(a, 100, &failures);  // after stop: all on the caller
  go = false;
  holder.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vintrel::wireguard::device
