#include "filter/track_table.h"

#include <random>

namespace vintrel::filter {

namespace {

int64_t ticks(trackTable::time t) { return t.time_since_epoch().count(); }
int64_t ticks(trackTable::duration d) { return d.count(); }

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// How readily a slot is taken for a new key, most readily first.
enum rank : int { kEmpty, kExpired, kRuled, kOwn };

}  // namespace

trackTable::trackTable(size_t slots, duration idle)
    : slots_(new slot[std::max(slots, kTrackBucket)]),
      buckets_(std::max(slots, kTrackBucket) / kTrackBucket),
      idle_(ticks(idle)),
      seed_(std::random_device{}() | uint64_t(std::random_device{}()) << 32) {}

trackTable::slot* trackTable::bucket(const key& k) const {
  uint64_t h = mix(k.a ^ seed_) ^ mix(k.b + seed_);
  return &slots_[(h % buckets_) * kTrackBucket];
}

bool trackTable::read(const slot& s, key& k, origin& why, int64_t& seen) {
  uint32_t before = s.seq.load(std::memory_order_acquire);
  if (before & 1) return false;
  why = s.why.load(std::memory_order_relaxed);
  k.a = s.a.load(std::memory_order_relaxed);
  k.b = s.b.load(std::memory_order_relaxed);
  seen = s.seen.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  return s.seq.load(std::memory_order_relaxed) == before;
}

origin trackTable::find(const key& want, time now) {
  int64_t t = ticks(now), refresh = ticks(kTrackRefresh);
  slot* b = bucket(want);
  for (size_t i = 0; i < kTrackBucket; i++) {
    slot& s = b[i];
    key k;
    origin why;
    int64_t seen;
    if (!read(s, k, why, seen) || k.b != want.b || k.a != want.a || t - seen >= idle_) continue;
    if (t - seen >= refresh) s.seen.store(t, std::memory_order_relaxed);
    return why;
  }
  return origin::none;
}

void trackTable::add(const key& want, origin o, time now) {
  int64_t t = ticks(now);
  slot* b = bucket(want);
  slot* victim = nullptr;
  int victimRank = 0, limit = o == origin::own ? kOwn : kRuled;  // a ruled key takes no live own slot
  int64_t victimSeen = 0;
  for (size_t i = 0; i < kTrackBucket; i++) {
    slot& s = b[i];
    key k;
    origin why;
    int64_t seen;
    if (!read(s, k, why, seen)) continue;  // a writer has it; not a candidate
    if (k.b == want.b && k.a == want.a) {  // its own entry, expired: renewed in place
      victim = &s;
      break;
    }
    int r = k.b == 0 ? kEmpty : t - seen >= idle_ ? kExpired : why == origin::own ? kOwn : kRuled;
    if (r > limit) continue;
    if (!victim || r < victimRank || (r == victimRank && seen < victimSeen)) {
      victimRank = r;
      victimSeen = seen;
      victim = &s;
    }
  }
  if (!victim) return;  // nothing it may take: the next packet tries again
  uint32_t seq = victim->seq.load(std::memory_order_relaxed);
  if ((seq & 1) || !victim->seq.compare_exchange_strong(seq, seq + 1, std::memory_order_relaxed)) return;
  std::atomic_thread_fence(std::memory_order_release);
  victim->why.store(o, std::memory_order_relaxed);
  victim->a.store(want.a, std::memory_order_relaxed);
  victim->b.store(want.b, std::memory_order_relaxed);
  victim->seen.store(t, std::memory_order_relaxed);
  victim->seq.store(seq + 2, std::memory_order_release);
}

size_t trackTable::live(time now) const {
  size_t n = 0;
  int64_t t = ticks(now);
  for (size_t i = 0; i < buckets_ * kTrackBucket; i++) {
    key k;
    origin why;
    int64_t seen;
    if (read(slots_[i], k, why, seen) && k.b != 0 && t - seen < idle_) n++;
  }
  return n;
}

}  // namespace vintrel::filter
