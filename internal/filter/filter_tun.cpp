#include "filter/filter_tun.h"

#include <algorithm>

namespace vintrel::filter {

namespace {

// Packets judged together; the write below gets the passed ones of each
// group at once.
constexpr size_t kGroup = 128;

std::span<const uint8_t> packetAt(std::span<uint8_t> buf, size_t offset, size_t size) {
  if (offset > buf.size()) return {};
  return std::span<const uint8_t>(buf.data() + offset, std::min(size, buf.size() - offset));
}

}  // namespace

filterTUN::filterTUN(std::shared_ptr<wireguard::tun::Device> inner, base::Clock& clock, size_t replySlots)
    : layer(std::move(inner)), clock_(clock), replySlots_(replySlots) {}

void filterTUN::set(std::optional<std::vector<compiledRule>> rules) {
  if (!rules) {
    rules_.store(nullptr);
  } else {
    if (!replies_) {
      replies_ = std::make_unique<replyTable>(replySlots_);
      fragments_ = std::make_unique<fragmentTable>();
    }
    rules_.store(std::make_shared<const ruleTable>(std::move(*rules)));
  }
  busy_.store(rules_.load() || counter_.load());
}

void filterTUN::setFlowLogging(bool on) {
  if (!on)
    counter_.store(nullptr);
  else if (!counter_.load())
    counter_.store(std::make_shared<flowCounter>(clock_.now()));
  busy_.store(rules_.load() || counter_.load());
}

std::optional<flowPeriod> filterTUN::takeFlows() {
  auto c = counter_.load();
  if (!c) return std::nullopt;
  return c->take(clock_.now());
}

bool filterTUN::allowIn(const std::optional<packetInfo>& p, const ruleTable& rules, replyTable::time now) {
  if (!p) return false;
  if (p->fragment) return fragments_->admits(*p, now) || rules.allows(*p);
  auto by = origin::none;
  if (auto f = replyFlow(*p)) by = replies_->answer(*f, now);
  if (by == origin::none && rules.allows(*p)) by = origin::ruled;
  if (by == origin::none) return false;
  if (p->moreFragments) fragments_->admit(*p, by, now);  // the rest of the datagram follows it
  return true;
}

base::Result<size_t> filterTUN::afterRead(base::Result<size_t> r, std::span<const std::span<uint8_t>> bufs,
                                          std::span<size_t> sizes, size_t offset) {
  if (!r || *r == 0 || !busy_.load(std::memory_order_relaxed)) return r;
  auto counter = counter_.load();
  auto rules = rules_.load();
  if (!counter && !rules) return r;
  auto now = clock_.monotonic();
  std::unique_lock<std::mutex> l;
  if (counter) l = std::unique_lock(counter->mu);
  for (size_t i = 0; i < *r; i++) {
    auto p = parse(packetAt(bufs[i], offset, sizes[i]));
    if (counter) counter->addLocked(p, true, false);
    if (!rules || !p) continue;
    auto f = outFlow(*p);
    if (!f || replies_->refresh(*f, now)) continue;
    // A new connection. When the rules let its answers in anyway it is a
    // peer's (this side answers or forwards it): its entry is kept only
    // while there is room and never costs one of this side's own.
    replies_->add(*f, now, rules->allows(turned(*p)) ? origin::ruled : origin::own);
  }
  return r;
}

base::Result<size_t> filterTUN::write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  if (!busy_.load(std::memory_order_relaxed)) return inner_->write(bufs, offset);
  auto rules = rules_.load();
  auto counter = counter_.load();
  if (!rules) {
    if (counter) {
      std::lock_guard l(counter->mu);
      for (auto b : bufs) counter->addLocked(parse(packetAt(b, offset, b.size())), false, false);
    }
    return inner_->write(bufs, offset);
  }
  auto now = clock_.monotonic();
  std::span<uint8_t> passed[kGroup];
  std::optional<packetInfo> info[kGroup];
  bool allowed[kGroup];
  for (size_t start = 0; start < bufs.size(); start += kGroup) {
    size_t n = std::min(kGroup, bufs.size() - start), np = 0;
    for (size_t i = 0; i < n; i++) {
      auto b = bufs[start + i];
      info[i] = parse(packetAt(b, offset, b.size()));
      allowed[i] = allowIn(info[i], *rules, now);
      if (allowed[i]) passed[np++] = b;
    }
    if (counter) {
      std::lock_guard l(counter->mu);
      for (size_t i = 0; i < n; i++) counter->addLocked(info[i], false, !allowed[i]);
    }
    if (np < n) dropped_.fetch_add(n - np, std::memory_order_relaxed);
    if (np == 0) continue;
    if (auto w = inner_->write(std::span<const std::span<uint8_t>>(passed, np), offset); !w) return w;
  }
  return bufs.size();
}

}  // namespace vintrel::filter
