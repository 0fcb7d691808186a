// The cookie mechanism that keeps a loaded responder from doing DH work for
// spoofed sources: mac1 (always) proves knowledge of the responder's public
// key, mac2 proves a recent round trip from the sender's address.
#pragma once

#include <mutex>
#include <span>
#include <string_view>

#include "base/context.h"
#include "wireguard/noise/crypto.h"
#include "wireguard/noise/messages.h"

namespace vintrel::wireguard::device {

inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";

// The responder's side, keyed to the device's own public key.
class CookieChecker {
 public:
  void init(const noise::Key& ownPublic);
  // msg is a whole initiation or response.
  bool checkMac1(std::span<const uint8_t> msg) const;
  bool checkMac2(std::span<const uint8_t> msg, std::string_view src, base::SteadyTime now);
  // A reply to msg carrying the cookie for src.
  noise::CookieReply createReply(std::span<const uint8_t> msg, uint32_t receiver, std::string_view src,
                                 base::SteadyTime now);

 private:
  noise::Mac cookieFor(std::string_view src, base::SteadyTime now);  // caller holds mu_
  mutable std::mutex mu_;
  noise::Hash mac1Key_{};
  noise::Key encKey_{};
  noise::Key secret_{};
  base::SteadyTime secretSet_{};
  bool hasSecret_ = false;
};

// The initiator's side for one peer, keyed to the peer's public key. The
// keys are hashed on first use: most peers of a large map never shake hands.
class CookieGenerator {
 public:
  void init(const noise::Key& peerPublic);
  // Fills mac1 and, with a fresh cookie, mac2 of msg in place.
  void addMacs(std::span<uint8_t> msg, base::SteadyTime now);
  // Takes the cookie from a reply to the last message we sent.
  bool consumeReply(const noise::CookieReply& reply, base::SteadyTime now);
  bool keysMade();

 private:
  void makeKeys();  // caller holds mu_
  std::mutex mu_;
  bool keysMade_ = false;
  noise::Hash mac1Key_{};
  noise::Key encKey_{};  // the peer's public key until the keys are made
  noise::Mac cookie_{};
  base::SteadyTime cookieSet_{};
  bool hasCookie_ = false;
  noise::Mac lastMac1_{};
  bool hasLastMac1_ = false;
};

}  // namespace vintrel::wireguard::device
