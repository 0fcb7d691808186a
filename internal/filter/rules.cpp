#include "filter/rules.h"

#include <algorithm>

namespace vintrel::filter {

namespace {

using range = std::pair<uint32_t, uint32_t>;  // inclusive

// An IPv4 prefix as its address range; other prefixes never contain an
// IPv4 address.
bool addressRange(const netip::Prefix& p, range& r) {
  if (!p.addr.is4() || p.bits < 0 || p.bits > 32) return false;
  uint32_t mask = p.bits == 0 ? 0 : ~uint32_t(0) << (32 - p.bits);
  uint32_t lo = be32(p.addr.as4().data()) & mask;
  r = {lo, lo | ~mask};
  return true;
}

std::vector<range> addressRanges(const std::vector<netip::Prefix>& l) {
  std::vector<range> out;
  range r;
  for (const auto& p : l)
    if (addressRange(p, r)) out.push_back(r);
  return out;
}

bool contains(const std::vector<netip::Prefix>& l, uint32_t a) {
  range r;
  for (const auto& p : l)
    if (addressRange(p, r) && a >= r.first && a <= r.second) return true;
  return false;
}

bool protoMatches(uint8_t rule, uint8_t pkt) { return rule == 0 || rule == pkt; }

void setBit(std::vector<uint64_t>& v, size_t base, size_t bit) { v[base + bit / 64] |= uint64_t(1) << (bit % 64); }

// Intervals one dimension's ranges cut their space into.
size_t intervalCount(const std::vector<std::vector<range>>& ranges) {
  std::vector<uint32_t> edges{0};
  for (const auto& l : ranges)
    for (const auto& [lo, hi] : l) {
      edges.push_back(lo);
      if (hi != UINT32_MAX) edges.push_back(hi + 1);
    }
  std::sort(edges.begin(), edges.end());
  return static_cast<size_t>(std::unique(edges.begin(), edges.end()) - edges.begin());
}

}  // namespace

bool ruleAllows(const compiledRule& r, const packetInfo& p) {
  if (!protoMatches(r.proto, p.proto)) return false;
  if (!contains(r.src, p.src) || !contains(r.dst, p.dst)) return false;
  if (r.allPorts) return true;
  if (!p.hasPorts) return false;
  for (const auto& [lo, hi] : r.ports)
    if (lo <= p.dstPort && p.dstPort <= hi) return true;
  return false;
}

const uint64_t* ruleTable::dimension::lookup(uint32_t v, size_t words) const {
  auto it = std::upper_bound(starts.begin(), starts.end(), v);
  return bits.data() + static_cast<size_t>(it - starts.begin() - 1) * words;
}

ruleTable::dimension ruleTable::build(const std::vector<std::vector<range>>& ranges, size_t words) {
  dimension d;
  d.starts.push_back(0);
  for (const auto& l : ranges)
    for (const auto& [lo, hi] : l) {
      d.starts.push_back(lo);
      if (hi != UINT32_MAX) d.starts.push_back(hi + 1);
    }
  std::sort(d.starts.begin(), d.starts.end());
  d.starts.erase(std::unique(d.starts.begin(), d.starts.end()), d.starts.end());
  d.bits.assign(d.starts.size() * words, 0);
  for (size_t rule = 0; rule < ranges.size(); rule++)
    for (const auto& [lo, hi] : ranges[rule]) {
      auto first = std::lower_bound(d.starts.begin(), d.starts.end(), lo) - d.starts.begin();
      auto end = std::upper_bound(d.starts.begin(), d.starts.end(), hi) - d.starts.begin();
      for (auto i = first; i < end; i++) setBit(d.bits, static_cast<size_t>(i) * words, rule);
    }
  return d;
}

ruleTable::ruleTable(std::vector<compiledRule> rules, size_t budget) : rules_(std::move(rules)) {
  if (rules_.empty()) return;
  size_t n = rules_.size();
  size_t words = (n + 63) / 64;
  std::vector<std::vector<range>> src(n), dst(n), ports(n);
  for (size_t i = 0; i < n; i++) {
    src[i] = addressRanges(rules_[i].src);
    dst[i] = addressRanges(rules_[i].dst);
    for (const auto& [lo, hi] : rules_[i].ports)
      if (lo <= hi) ports[i].emplace_back(lo, hi);
  }
  size_t cells = intervalCount(src) + intervalCount(dst) + intervalCount(ports) + 5;
  if (cells * words * sizeof(uint64_t) > budget) return;  // tried one by one

  words_ = words;
  for (auto* v : {&protoAny_, &protoICMP_, &protoTCP_, &protoUDP_, &allPorts_}) v->assign(words, 0);
  for (size_t i = 0; i < n; i++) {
    const auto& r = rules_[i];
    if (r.proto == 0) setBit(protoAny_, 0, i);
    if (protoMatches(r.proto, kProtoICMP)) setBit(protoICMP_, 0, i);
    if (protoMatches(r.proto, kProtoTCP)) setBit(protoTCP_, 0, i);
    if (protoMatches(r.proto, kProtoUDP)) setBit(protoUDP_, 0, i);
    if (r.allPorts) setBit(allPorts_, 0, i);
  }
  src_ = build(src, words);
  dst_ = build(dst, words);
  port_ = build(ports, words);
}

bool ruleTable::allows(const packetInfo& p) const {
  if (words_ == 0) {
    for (const auto& r : rules_)
      if (ruleAllows(r, p)) return true;
    return false;
  }
  const uint64_t* proto;
  switch (p.proto) {
    case kProtoICMP: proto = protoICMP_.data(); break;
    case kProtoTCP: proto = protoTCP_.data(); break;
    case kProtoUDP: proto = protoUDP_.data(); break;
    default: proto = protoAny_.data(); break;
  }
  const uint64_t* s = src_.lookup(p.src, words_);
  const uint64_t* d = dst_.lookup(p.dst, words_);
  const uint64_t* ports = p.hasPorts ? port_.lookup(p.dstPort, words_) : allPorts_.data();
  for (size_t w = 0; w < words_; w++)
    if (proto[w] & s[w] & d[w] & ports[w]) return true;
  return false;
}

}  // namespace vintrel::filter
