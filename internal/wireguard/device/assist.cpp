#include "wireguard/device/assist.h"
#include "wireguard/device/pools.h"

#include <pthread.h>

#include <algorithm>

namespace vintrel::wireguard::device {
namespace {

inline void relax() { cpuRelax(); }

inline std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

}  // namespace

CryptoAssist::CryptoAssist(int helpers) {
  for (int i = 0; i < helpers; i++)
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "wg-assist");
      helper();
    });
}

CryptoAssist::~CryptoAssist() { stop(); }

void CryptoAssist::stop() {
  if (stop_.exchange(true)) return;
  posted_.fetch_add(1);
  posted_.notify_all();
  for (auto& t : threads_) t.join();
}

void CryptoAssist::work(Slot& s) {
  while (true) {
    size_t i = s.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= s.slices) return;
    size_t b = i * kAssistSlice;
    s.fn(s.ctx, b, std::min(s.n, b + kAssistSlice));
    s.done.fetch_add(1, std::memory_order_release);
  }
}

void CryptoAssist::run(size_t n, SliceFn fn, void* ctx) {
  Slot* s = nullptr;
  if (n >= kAssistMinBatch && !threads_.empty() && !stop_.load(std::memory_order_relaxed)) {
    for (auto& c : slots_) {
      bool free = false;
      if (!c.owned.load(std::memory_order_relaxed) &&
          c.owned.compare_exchange_strong(free, true, std::memory_order_acquire)) {
        s = &c;
        break;
      }
    }
  }
  if (!s) {  // small, no helpers, or every slot in use
    fn(ctx, 0, n);
    return;
  }
  const size_t slices = (n + kAssistSlice - 1) / kAssistSlice;
  s->slices = slices;
  s->n = n;
  s->fn = fn;
  s->ctx = ctx;
  s->next.store(0, std::memory_order_relaxed);
  s->done.store(0, std::memory_order_relaxed);
  s->seq.fetch_add(1);  // odd: posted, with everything above
  posted_.fetch_add(1);
  if (sleepers_.load() > 0) posted_.notify_all();
  work(*s);
  // Only slices a helper is in the middle of are left.
  for (int spins = 0; s->done.load(std::memory_order_acquire) < slices; spins++) {
    if (spins < 4096) relax();
    else std::this_thread::yield();  // a helper lost its CPU
  }
  s->seq.fetch_add(1);  // even: withdrawn
  while (s->users.load() > 0) relax();
  s->owned.store(false, std::memory_order_release);
}

bool CryptoAssist::helpOnce(uint64_t seen[]) {
  bool did = false;
  for (int i = 0; i < kSlots; i++) {
    Slot& s = slots_[i];
    uint64_t q = s.seq.load(std::memory_order_acquire);
    if (!(q & 1) || q == seen[i]) continue;
    s.users.fetch_add(1);
    if (s.seq.load() == q) {  // still the batch seen above: its fields are settled
      work(s);
      seen[i] = q;
      did = true;
    }
    s.users.fetch_sub(1, std::memory_order_release);
  }
  return did;
}

void CryptoAssist::helper() {
  uint64_t seen[kSlots] = {};
  auto spinUntil = now() + kAssistSpin;
  while (!stop_.load(std::memory_order_relaxed)) {
    if (helpOnce(seen)) {
      spinUntil = now() + kAssistSpin;
      continue;
    }
    for (int k = 0; k < 64; k++) relax();
    if (now() < spinUntil) continue;
    // Asleep until the next post. Counted first, so a holder that posts
    // after the check below sees a sleeper and wakes it.
    uint32_t p = posted_.load();
    sleepers_.fetch_add(1);
    if (!helpOnce(seen) && !stop_.load()) posted_.wait(p);
    sleepers_.fetch_sub(1);
    spinUntil = now() + kAssistSpin;
  }
}

}  // namespace vintrel::wireguard::device
