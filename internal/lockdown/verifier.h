// The knock checker of one listener: signature, clock, source binding,
// the listener's start-up wait and replays; and how often refusals may be
// logged. Shared by the listener's task and key rotation, so every access
// goes through its lock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lockdown/key.h"
#include "netip/netip.h"

namespace vintrel::lockdown {

// What Check gives, in the order it tests. Only ErrNotKnock is never logged.
inline const base::Sentinel ErrNotKnock{"not a knock packet"};
inline const base::Sentinel ErrKnockSignature{"knock not signed with the emergency key"};
inline const base::Sentinel ErrKnockTime{"knock time is too far off"};
inline const base::Sentinel ErrKnockAddress{"knock signed for another address"};
inline const base::Sentinel ErrKnockTooSoon{
    "knocks aren't taken in the first 3 minutes after the service starts or lockdown is turned on"};
inline const base::Sentinel ErrKnockReplay{"knock seen before"};

class Verifier {
 public:
  using Nonce = std::array<uint8_t, 16>;
  // A nonce and when it was accepted.
  struct seenNonce {
    Nonce nonce{};
    base::SysTime at{};
    bool operator==(const seenNonce&) const = default;
  };

  // Refuses every knock before from.
  Verifier(const Key& key, base::SysTime from) : key_(key), from_(from) {}
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // Later checks use the new key; the wait, the nonces and the log
  // windows stay.
  void SetKey(const Key& key);
  // Success, or one of the knock errors above. A refused packet is never
  // remembered; an accepted nonce is refused while it is remembered.
  base::Status Check(std::span<const uint8_t> packet, const netip::Addr& source, base::SysTime now);
  // Whether a refusal from this source may be logged now: at most 10 a
  // second in all, and 3 per source within 60 s of its first one.
  bool ShouldLog(const netip::Addr& source, base::SysTime now);

  // The nonces accepted within the last 10 minutes, oldest first: what
  // the next listener has to refuse as well.
  std::vector<seenNonce> seen(base::SysTime now);
  // Refuses these as seen before, as if it had accepted them itself.
  void remember(std::span<const seenNonce> nonces);

  base::SysTime from() const { return from_; }
  size_t nonces() {
    std::lock_guard l(mu_);
    return nonces_.size();
  }

 private:
  struct window {
    base::SysTime start{};
    int n = 0;
  };
  // Drops nonces older than 10 minutes once more than 1000 are kept.
  void pruneLocked(base::SysTime now);

  std::mutex mu_;
  Key key_;
  const base::SysTime from_;
  std::map<Nonce, base::SysTime> nonces_;
  std::unordered_map<netip::Addr, window> logged_;
  window all_;
};

}  // namespace vintrel::lockdown
