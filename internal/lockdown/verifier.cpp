#include "lockdown/verifier.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace vintrel::lockdown {

namespace {

constexpr size_t kSignedPart = 42;
// Seconds beyond any clock this program can hold: such a knock is off.
constexpr uint64_t kFarFuture = 9'000'000'000ULL;

}  // namespace

void Verifier::SetKey(const Key& key) {
  std::lock_guard l(mu_);
  key_ = key;
}

base::Status Verifier::Check(std::span<const uint8_t> p, const netip::Addr& source, base::SysTime now) {
  if (p.size() != kKnockSize || p[0] != kKnockFormat) return base::fail(ErrNotKnock);
  Key key;
  {
    std::lock_guard l(mu_);
    key = key_;
  }
  auto mac = knockMAC(key, p.first(kSignedPart));
  if (CRYPTO_memcmp(mac.data(), p.data() + kSignedPart, mac.size()) != 0) return base::fail(ErrKnockSignature);

  uint64_t t = 0;
  for (int i = 0; i < 8; i++) t = (t << 8) | p[1 + i];
  if (t > kFarFuture) return base::fail(ErrKnockTime);
  auto diff = now - base::SysTime(std::chrono::seconds(t));
  if (diff > kKnockSkew || diff < -base::Duration(kKnockSkew)) return base::fail(ErrKnockTime);

  switch (p[25]) {
    case 0: {
      netip::Addr bound = netip::Addr::from16(p.data() + 26).unmap();
      if (bound != source.unmap().withoutZone()) return base::fail(ErrKnockAddress);
      break;
    }
    case 1:
      break;
    default:
      return base::fail(ErrNotKnock);
  }

  std::lock_guard l(mu_);
  if (now < from_) return base::fail(ErrKnockTooSoon);
  pruneLocked(now);
  Nonce n;
  std::copy_n(p.begin() + 9, n.size(), n.begin());
  if (nonces_.contains(n)) return base::fail(ErrKnockReplay);
  nonces_.emplace(n, now);
  return {};
}

void Verifier::pruneLocked(base::SysTime now) {
  if (nonces_.size() <= kNoncePruneAbove) return;
  std::erase_if(nonces_, [&](const auto& e) { return now - e.second > kNonceKeep; });
}

std::vector<Verifier::seenNonce> Verifier::seen(base::SysTime now) {
  std::vector<seenNonce> out;
  {
    std::lock_guard l(mu_);
    for (const auto& [n, at] : nonces_)
      if (now - at <= kNonceKeep) out.push_back({n, at});
  }
  std::sort(out.begin(), out.end(), [](const seenNonce& a, const seenNonce& b) { return a.at < b.at; });
  return out;
}

void Verifier::remember(std::span<const seenNonce> nonces) {
  std::lock_guard l(mu_);
  for (const auto& s : nonces) {
    auto [it, added] = nonces_.emplace(s.nonce, s.at);
    if (!added) it->second = std::max(it->second, s.at);
  }
}

bool Verifier::ShouldLog(const netip::Addr& source, base::SysTime now) {
  netip::Addr src = source.unmap();
  std::lock_guard l(mu_);
  if (now - all_.start >= 1s) all_ = window{now, 0};
  if (all_.n >= kLogPerSecond) return false;
  window w{};
  if (auto it = logged_.find(src); it != logged_.end()) w = it->second;
  bool current = now - w.start < kLogSourceWindow;
  if (current && w.n >= kLogPerSource) return false;
  all_.n++;
  if (logged_.size() > kLogSourcesMax) logged_.clear();
  logged_[src] = current ? window{w.start, w.n + 1} : window{now, 1};
  return true;
}

}  // namespace vintrel::lockdown
