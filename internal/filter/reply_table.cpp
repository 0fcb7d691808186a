#include "filter/reply_table.h"

#include <random>

namespace vintrel::filter {

namespace {

int64_t ticks(replyTable::time t) { return t.time_since_epoch().count(); }
int64_t ticks(std::chrono::steady_clock::duration d) { return d.count(); }

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

replyTable::replyTable(size_t slots)
    : slots_(new slot[std::max(slots, kReplyBucket)]),
      buckets_(std::max(slots, kReplyBucket) / kReplyBucket),
      seed_(std::random_device{}() | uint64_t(std::random_device{}()) << 32) {}

replyTable::key replyTable::keyOf(const flow& f) {
  return {uint64_t(f.local) << 32 | f.remote,
          uint64_t(f.localPort) << 48 | uint64_t(f.remotePort) << 32 | uint64_t(f.proto) << 8 | 1};
}

replyTable::slot* replyTable::bucket(const key& k) const {
  uint64_t h = mix(k.a ^ seed_) ^ mix(k.b + seed_);
  return &slots_[(h % buckets_) * kReplyBucket];
}

bool replyTable::read(const slot& s, key& k, int64_t& seen) {
  uint32_t before = s.seq.load(std::memory_order_acquire);
  if (before & 1) return false;
  k.a = s.a.load(std::memory_order_relaxed);
  k.b = s.b.load(std::memory_order_relaxed);
  seen = s.seen.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  return s.seq.load(std::memory_order_relaxed) == before;
}

void replyTable::note(const flow& f, time now) {
  key want = keyOf(f);
  int64_t t = ticks(now), idle = ticks(kReplyIdle), refresh = ticks(kReplyRefresh);
  slot* b = bucket(want);
  slot* victim = nullptr;
  int64_t victimSeen = INT64_MAX;
  for (size_t i = 0; i < kReplyBucket; i++) {
    slot& s = b[i];
    key k;
    int64_t seen;
    if (!read(s, k, seen)) continue;  // a writer has it; not a candidate
    if (k.b == want.b && k.a == want.a) {
      if (t - seen >= refresh) s.seen.store(t, std::memory_order_relaxed);
      return;
    }
    // Empty and expired slots are free; otherwise the longest idle goes.
    int64_t age = k.b == 0 ? INT64_MIN : (t - seen >= idle ? INT64_MIN + 1 : seen);
    if (age < victimSeen) {
      victimSeen = age;
      victim = &s;
    }
  }
  if (!victim) return;  // every slot busy: the next packet notes it
  uint32_t seq = victim->seq.load(std::memory_order_relaxed);
  if ((seq & 1) || !victim->seq.compare_exchange_strong(seq, seq + 1, std::memory_order_relaxed)) return;
  std::atomic_thread_fence(std::memory_order_release);
  victim->a.store(want.a, std::memory_order_relaxed);
  victim->b.store(want.b, std::memory_order_relaxed);
  victim->seen.store(t, std::memory_order_relaxed);
  victim->seq.store(seq + 2, std::memory_order_release);
}

bool replyTable::answer(const flow& f, time now) {
  key want = keyOf(f);
  int64_t t = ticks(now), idle = ticks(kReplyIdle), refresh = ticks(kReplyRefresh);
  slot* b = bucket(want);
  for (size_t i = 0; i < kReplyBucket; i++) {
    slot& s = b[i];
    key k;
    int64_t seen;
    if (!read(s, k, seen) || k.b != want.b || k.a != want.a) continue;
    if (t - seen >= idle) return false;
    if (t - seen >= refresh) s.seen.store(t, std::memory_order_relaxed);
    return true;
  }
  return false;
}

size_t replyTable::live(time now) const {
  size_t n = 0;
  int64_t t = ticks(now), idle = ticks(kReplyIdle);
  for (size_t i = 0; i < buckets_ * kReplyBucket; i++) {
    key k;
    int64_t seen;
    if (read(slots_[i], k, seen) && k.b != 0 && t - seen < idle) n++;
  }
  return n;
}

}  // namespace vintrel::filter
