// STUN binding requests (RFC 5389) and the parser of the binding success
// response: all the node needs to learn its public address. Stateless.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "netip/netip.h"

namespace vintrel::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderLen = 20;

using TxID = std::array<uint8_t, 12>;

TxID NewTxID();

// The 20-byte binding request without attributes.
std::array<uint8_t, 20> Request(const TxID& tx);

// True when the datagram has a STUN header: at least 20 bytes, the two top
// bits of byte 0 clear, the magic cookie, and the declared length present.
bool Is(std::span<const uint8_t> b);

// The mapped address of a binding success response. The transaction id is
// returned with the error too, once the header has been accepted.
struct ParseResult {
  netip::AddrPort addr;
  TxID tx{};
  base::Error err;  // empty message: success
  bool ok() const { return err.message().empty(); }
};
ParseResult ParseResponse(std::span<const uint8_t> b);

}  // namespace vintrel::stun
