#include "filter/flow_counter.h"

#include <algorithm>
#include <utility>

namespace vintrel::filter {

namespace {

size_t hashKey(const flowKey& k) {
  uint64_t x = (uint64_t(k.src) << 32 | k.dst) ^ (uint64_t(k.srcPort) << 40 | uint64_t(k.dstPort) << 16 | k.proto);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<size_t>(x);
}

uint64_t weight(const flowStats& s) { return s.txBytes + s.rxBytes + s.blocked; }

}  // namespace

flowCounter::flowCounter(base::SysTime start) : table_(new slot[kFlowSlots]()), start_(start) {}

void flowCounter::addLocked(const std::optional<packetInfo>& p, bool outbound, bool blocked) {
  if (!p) return;
  flowKey k = outbound ? flowKey{p->proto, p->src, p->dst, p->srcPort, p->dstPort}
                       : flowKey{p->proto, p->dst, p->src, p->dstPort, p->srcPort};
  size_t i = hashKey(k) % kFlowSlots;
  while (table_[i].used && !(table_[i].key == k)) i = (i + 1) % kFlowSlots;
  slot& s = table_[i];
  if (!s.used) {
    if (count_ >= kMaxFlowConns) return;  // full until the next take
    s.used = true;
    s.key = k;
    count_++;
  }
  if (outbound) {
    s.stats.txPkts++;
    s.stats.txBytes += p->length;
  } else if (blocked) {
    s.stats.blocked++;
  } else {
    s.stats.rxPkts++;
    s.stats.rxBytes += p->length;
  }
}

std::optional<flowPeriod> flowCounter::take(base::SysTime now) {
  std::unique_ptr<slot[]> fresh(new slot[kFlowSlots]());
  std::unique_ptr<slot[]> old;
  base::SysTime start;
  size_t n;
  {
    std::lock_guard l(mu);
    old = std::exchange(table_, std::move(fresh));
    n = std::exchange(count_, 0);
    start = std::exchange(start_, now);
  }
  if (n == 0) return std::nullopt;
  flowPeriod r{start, now, {}};
  r.conns.reserve(n);
  for (size_t i = 0; i < kFlowSlots; i++)
    if (old[i].used) r.conns.push_back({old[i].key, old[i].stats});
  if (r.conns.size() > kMaxReportConns) {
    std::partial_sort(r.conns.begin(), r.conns.begin() + kMaxReportConns, r.conns.end(),
                     [](const flowEntry& a, const flowEntry& b) { return weight(a.stats) > weight(b.stats); });
    r.conns.resize(kMaxReportConns);
  }
  return r;
}

}  // namespace vintrel::filter
