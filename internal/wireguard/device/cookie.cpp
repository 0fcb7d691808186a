#include "wireguard/device/cookie.h"

#include <cstring>

#include "wireguard/device/constants.h"

namespace vintrel::wireguard::device {
namespace {

noise::Bytes label(const char* s) { return {reinterpret_cast<const uint8_t*>(s), 8}; }
noise::Bytes bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void keys(const noise::Key& pub, noise::Hash* mac1Key, noise::Key* encKey) {
  *mac1Key = noise::hash({label(kLabelMac1), pub});
  auto h = noise::hash({label(kLabelCookie), pub});
  std::memcpy(encKey->data(), h.data(), 32);
}

}  // namespace

void CookieChecker::init(const noise::Key& ownPublic) {
  std::lock_guard l(mu_);
  keys(ownPublic, &mac1Key_, &encKey_);
  hasSecret_ = false;
}

bool CookieChecker::checkMac1(std::span<const uint8_t> msg) const {
  size_t off = msg.size() - 2 * noise::kMacSize;
  noise::Hash key;
  {
    std::lock_guard l(mu_);
    key = mac1Key_;
  }
  auto m = noise::mac(key, msg.first(off));
  return noise::equal(m.data(), msg.data() + off, noise::kMacSize);
}

noise::Mac CookieChecker::cookieFor(std::string_view src, base::SteadyTime now) {
  if (!hasSecret_ || now - secretSet_ > kCookieRefreshTime) {
    noise::randomBytes(secret_.data(), secret_.size());
    secretSet_ = now;
    hasSecret_ = true;
  }
  return noise::mac(secret_, bytes(src));
}

bool CookieChecker::checkMac2(std::span<const uint8_t> msg, std::string_view src, base::SteadyTime now) {
  size_t off = msg.size() - noise::kMacSize;
  noise::Mac cookie;
  {
    std::lock_guard l(mu_);
    if (!hasSecret_ || now - secretSet_ > kCookieRefreshTime) return false;
    cookie = noise::mac(secret_, bytes(src));
  }
  auto m = noise::mac(cookie, msg.first(off));
  return noise::equal(m.data(), msg.data() + off, noise::kMacSize);
}

noise::CookieReply CookieChecker::createReply(std::span<const uint8_t> msg, uint32_t receiver, std::string_view src,
                                              base::SteadyTime now) {
  noise::CookieReply r;
  r.type = noise::kCookieReply;
  r.receiver = receiver;
  noise::randomBytes(r.nonce, sizeof r.nonce);
  std::lock_guard l(mu_);
  auto cookie = cookieFor(src, now);
  const uint8_t* mac1 = msg.data() + msg.size() - 2 * noise::kMacSize;
  noise::xseal(encKey_, r.nonce, cookie.data(), cookie.size(), noise::Bytes(mac1, noise::kMacSize), r.encCookie);
  return r;
}

void CookieGenerator::init(const noise::Key& peerPublic) {
  std::lock_guard l(mu_);
  encKey_ = peerPublic;
  keysMade_ = false;
  hasCookie_ = false;
  hasLastMac1_ = false;
}

void CookieGenerator::makeKeys() {
  if (keysMade_) return;
  noise::Key pub = encKey_;
  keys(pub, &mac1Key_, &encKey_);
  keysMade_ = true;
}

bool CookieGenerator::keysMade() {
  std::lock_guard l(mu_);
  return keysMade_;
}

void CookieGenerator::addMacs(std::span<uint8_t> msg, base::SteadyTime now) {
  size_t off1 = msg.size() - 2 * noise::kMacSize, off2 = msg.size() - noise::kMacSize;
  std::lock_guard l(mu_);
  makeKeys();
  auto m1 = noise::mac(mac1Key_, msg.first(off1));
  std::memcpy(msg.data() + off1, m1.data(), m1.size());
  lastMac1_ = m1;
  hasLastMac1_ = true;
  if (hasCookie_ && now - cookieSet_ < kCookieRefreshTime) {
    auto m2 = noise::mac(cookie_, msg.first(off2));
    std::memcpy(msg.data() + off2, m2.data(), m2.size());
  } else {
    std::memset(msg.data() + off2, 0, noise::kMacSize);
  }
}

bool CookieGenerator::consumeReply(const noise::CookieReply& reply, base::SteadyTime now) {
  std::lock_guard l(mu_);
  if (!hasLastMac1_) return false;  // nothing sent, so no keys needed yet
  noise::Mac cookie;
  if (!noise::xopen(encKey_, reply.nonce, reply.encCookie, sizeof reply.encCookie, lastMac1_, cookie.data()))
    return false;
  cookie_ = cookie;
  cookieSet_ = now;
  hasCookie_ = true;
  hasLastMac1_ = false;
  return true;
}

}  // namespace vintrel::wireguard::device
