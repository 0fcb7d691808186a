// The emergency key: its text form, which the owner writes down and types
// back, and the knock, the signed datagram that asks a locked-down server
// to open SSH for its sender.
//
// Key text: "vmk_" and the base32 (RFC 4648, no padding) of the 32 key
// bytes followed by the first two bytes of their SHA-256, in groups of
// five joined by "-" (69 characters in all).
//
// Knock (74 bytes, big-endian): format byte 2; the sender's clock in Unix
// seconds (8); a random nonce (16); source mode, 0 bound to the address
// that follows or 1 any source (1); the address in its 16-byte form, zero
// for any source (16); HMAC-SHA-256 of bytes 0 to 41 under the key (32).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "lockdown/constants.h"
#include "netip/netip.h"

namespace vintrel::lockdown {

using Key = std::array<uint8_t, kKeySize>;
using Knock = std::array<uint8_t, kKnockSize>;

inline const base::Sentinel ErrNotAKey{"that isn't an emergency key (they start with vmk_); check it for typos"};

// 32 bytes from the secure random source.
Key NewKey();
// Callers pass 32 bytes; the length isn't checked.
std::string FormatKey(std::span<const uint8_t> key);
// Accepts the prefix in any case, the body in any case, blanks for the
// hyphens or no separators, white space around it. Every refusal is
// ErrNotAKey; past the prefix its text says what is wrong (a character
// no key holds, too few or too many, or a failed check).
base::Result<Key> ParseKey(std::string_view text);

// A knock from now, bound to addr, or valid from any source when addr is
// the zero (invalid) address.
Knock MakeKnock(const Key& key, base::SysTime now, const netip::Addr& addr);

// HMAC-SHA-256 of the signed part of a knock (its first 42 bytes).
std::array<uint8_t, 32> knockMAC(const Key& key, std::span<const uint8_t> signedPart);

}  // namespace vintrel::lockdown
