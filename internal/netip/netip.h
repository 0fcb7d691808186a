// IP address, address-with-port and prefix values: small, trivially
// copyable, hashable and ordered, so the transports use them as map keys and
// copy them per datagram on the receive path without allocating.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "base/error.h"

namespace vintrel::netip {

class Addr {
 public:
  constexpr Addr() = default;
  static Addr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static Addr from4(const uint8_t* p);
  // An IPv6 address; zone is an interface index (0: none).
  static Addr from16(const uint8_t* p, uint32_t zone = 0);
  // Parses dotted IPv4 or IPv6 text (an IPv6 zone after '%', by interface
  // name or index).
  static base::Result<Addr> parse(std::string_view s);

  bool valid() const { return tag_ != kInvalid; }
  bool is4() const { return tag_ == kV4; }
  bool is6() const { return tag_ >= kV6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool is4in6() const;
  // The IPv4 form of an IPv4-mapped address; any other address unchanged.
  Addr unmap() const;
  // The 16-byte form (IPv4 as ::ffff:a.b.c.d).
  std::array<uint8_t, 16> as16() const { return b_; }
  // The four bytes of an IPv4 address (garbage for IPv6).
  std::array<uint8_t, 4> as4() const { return {b_[12], b_[13], b_[14], b_[15]}; }
  const uint8_t* data() const { return is4() ? b_.data() + 12 : b_.data(); }
  size_t size() const { return is4() ? 4 : is6() ? 16 : 0; }
  uint32_t zone() const { return is6() ? tag_ - kV6 : 0; }
  Addr withoutZone() const {
    Addr a = *this;
    if (a.is6()) a.tag_ = kV6;
    return a;
  }

  bool isLoopback() const;
  bool isLinkLocal() const;
  bool isUnspecified() const;

  std::string string() const;

  // Invalid first, then IPv4 before IPv6, then address value, then zone.
  std::strong_ordering operator<=>(const Addr& o) const;
  bool operator==(const Addr& o) const = default;

  size_t hash() const;

 private:
  // The kind and the IPv6 zone share one word, so an address is 20 bytes
  // and an address with port 24.
  static constexpr uint32_t kInvalid = 0, kV4 = 1, kV6 = 2;  // kV6 + zone
  uint32_t kind() const { return tag_ < kV6 ? tag_ : kV6; }

  std::array<uint8_t, 16> b_{};  // IPv4 as ::ffff:a.b.c.d
  uint32_t tag_ = kInvalid;
};

struct AddrPort {
  Addr addr;
  uint16_t port = 0;

  static AddrPort of(Addr a, uint16_t p) { return AddrPort{a, p}; }
  // "ip:port", IPv6 in brackets.
  static base::Result<AddrPort> parse(std::string_view s);
  // From a socket address of family AF_INET or AF_INET6 (invalid otherwise).
  static AddrPort fromSockaddr(const sockaddr* sa);
  // Fills ss for sending and returns its length, 0 for an invalid address;
  // IPv4 addresses become IPv4-mapped when v6 is set.
  socklen_t toSockaddr(sockaddr_storage* ss, bool v6 = false) const;

  bool valid() const { return addr.valid(); }
  std::string string() const;

  std::strong_ordering operator<=>(const AddrPort& o) const = default;
  bool operator==(const AddrPort& o) const = default;
  size_t hash() const { return addr.hash() * 31 + port; }
};

struct Prefix {
  Addr addr;  // host bits kept
  int bits = 0;

  // "addr/bits"; a zone is refused.
  static base::Result<Prefix> parse(std::string_view s);
  bool contains(const Addr& a) const;
  Prefix masked() const;
  std::string string() const;
  bool operator==(const Prefix& o) const = default;
};

static_assert(sizeof(Addr) == 20 && sizeof(AddrPort) == 24);
static_assert(std::is_trivially_copyable_v<AddrPort>);

}  // namespace vintrel::netip

template <>
struct std::hash<vintrel::netip::Addr> {
  size_t operator()(const vintrel::netip::Addr& a) const { return a.hash(); }
};
template <>
struct std::hash<vintrel::netip::AddrPort> {
  size_t operator()(const vintrel::netip::AddrPort& a) const { return a.hash(); }
};

template <>
struct fmt::formatter<vintrel::netip::Addr> : fmt::formatter<std::string_view> {
  auto format(const vintrel::netip::Addr& a, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.string(), ctx);
  }
};
template <>
struct fmt::formatter<vintrel::netip::AddrPort> : fmt::formatter<std::string_view> {
  auto format(const vintrel::netip::AddrPort& a, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.string(), ctx);
  }
};
template <>
struct fmt::formatter<vintrel::netip::Prefix> : fmt::formatter<std::string_view> {
  auto format(const vintrel::netip::Prefix& a, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.string(), ctx);
  }
};
