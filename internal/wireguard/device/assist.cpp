#include "wireguard/device/assist.h"

#include <algorithm>
#include <thread>
namespace vintrel::wireguard::device {
namespace {

// A pause for spin loops, kind to the other hyperthread.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Set while this thread is a looker, so its own posts don't count it.
thread_local bool tlsLooking = false;

}  // namespace

CryptoAssist::Looker::Looker(CryptoAssist& a) : a_(a) {
  a_.lookers_.fetch_add(1, std::memory_order_relaxed);
  tlsLooking = true;
}

CryptoAssist::Looker::~Looker() {
  tlsLooking = false;
  a_.lookers_.fetch_sub(1, std::memory_order_relaxed);
}

bool CryptoAssist::Looker::help() { return a_.helpOnce(seen_); }

size_t CryptoAssist::work(Slot& s) {
  for (size_t did = 0;; did++) {
    size_t i = s.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= s.slices) return did;
    size_t b = i * kAssistSlice;
    s.fn(s.ctx, b, std::min(s.n, b + kAssistSlice));
    s.done.fetch_add(1, std::memory_order_release);
  }
}

void CryptoAssist::run(size_t n, SliceFn fn, void* ctx) {
  Slot* s = nullptr;
  if (n >= kAssistMinBatch && lookers_.load(std::memory_order_relaxed) > (tlsLooking ? 1 : 0)) {
    for (auto& c : slots_) {
      bool free = false;
      if (!c.owned.load(std::memory_order_relaxed) &&
          c.owned.compare_exchange_strong(free, true, std::memory_order_acquire)) {
        s = &c;
        break;
      }
    }
  }
  if (!s) {  // small, nobody looking, or every slot in use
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
  work(*s);
  // Only slices a looker is in the middle of are left.
  for (int spins = 0; s->done.load(std::memory_order_acquire) < slices; spins++) {
    if (spins < 4096) cpuRelax();
    else std::this_thread::yield();  // the looker lost its CPU
  }
  s->seq.fetch_add(1);  // even: withdrawn
  while (s->users.load() > 0) cpuRelax();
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
      if (work(s) > 0) shared_.fetch_add(1, std::memory_order_relaxed);
      seen[i] = q;
      did = true;
    }
    s.users.fetch_sub(1, std::memory_order_release);
  }
  return did;
}

}  // namespace vintrel::wireguard::device
