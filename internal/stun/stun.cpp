#include "base/bytes.h"
#include "stun/stun.h"

#include <openssl/rand.h>

#include <cstring>
#include <optional>

namespace vintrel::stun {

using base::be16, base::be32;

namespace {

constexpr uint16_t kAttrMappedAddress = 0x0001;
constexpr uint16_t kAttrXorMappedAddress = 0x0020;

// Reads an address value; with xorKey (the 16 bytes at offsets 4..19) the
// XOR rule applies.
std::optional<netip::AddrPort> readAddr(std::span<const uint8_t> v, const uint8_t* xorKey) {
  if (v.size() < 8) return std::nullopt;
  size_t alen;
  if (v[1] == 1) {
    alen = 4;
  } else if (v[1] == 2) {
    alen = 16;
  } else {
    return std::nullopt;
  }
  if (v.size() < 4 + alen) return std::nullopt;
  uint16_t port = be16(v.data() + 2);
  uint8_t a[16];
  std::memcpy(a, v.data() + 4, alen);
  if (xorKey) {
    port ^= 0x2112;
    for (size_t i = 0; i < alen; ++i) a[i] ^= xorKey[i];
  }
  netip::Addr addr = alen == 4 ? netip::Addr::from4(a) : netip::Addr::from16(a).unmap();
  return netip::AddrPort{addr, port};
}

}  // namespace

TxID NewTxID() {
  TxID t{};
  RAND_bytes(t.data(), t.size());
  return t;
}

std::array<uint8_t, 20> Request(const TxID& tx) {
  std::array<uint8_t, 20> b{};
  b[0] = 0x00;
  b[1] = 0x01;
  b[4] = 0x21;
  b[5] = 0x12;
  b[6] = 0xA4;
  b[7] = 0x42;
  std::memcpy(b.data() + 8, tx.data(), 12);
  return b;
}

bool Is(std::span<const uint8_t> b) {
  return b.size() >= kHeaderLen && b[0] < 64 && be32(b.data() + 4) == kMagicCookie &&
         b.size() >= size_t(be16(b.data() + 2)) + kHeaderLen;
}

ParseResult ParseResponse(std::span<const uint8_t> b) {
  ParseResult r;
  if (!Is(b) || b[0] != 0x01 || b[1] != 0x01) {
    r.err = base::Error("stun: not a binding success response");
    return r;
  }
  std::memcpy(r.tx.data(), b.data() + 8, 12);
  const size_t end = kHeaderLen + be16(b.data() + 2);
  std::optional<netip::AddrPort> mapped;
  size_t off = kHeaderLen;
  while (off + 4 <= end) {
    uint16_t type = be16(b.data() + off);
    size_t len = be16(b.data() + off + 2);
    off += 4;
    if (off + len > end) break;
    auto v = b.subspan(off, len);
    if (type == kAttrXorMappedAddress) {
      if (auto a = readAddr(v, b.data() + 4)) {
        r.addr = *a;
        return r;
      }
    } else if (type == kAttrMappedAddress) {
      if (auto a = readAddr(v, nullptr)) mapped = a;
    }
    off += (len + 3) & ~size_t(3);
  }
  if (mapped) {
    r.addr = *mapped;
    return r;
  }
  r.err = base::Error("stun: response has no mapped address");
  return r;
}

}  // namespace vintrel::stun
