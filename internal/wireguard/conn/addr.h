// IP address and address-with-port values of the WireGuard engine: small,
// trivially copyable, comparable, and convertible to and from sockaddr.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <netinet/in.h>
#include <sys/socket.h>

#include "base/error.h"

namespace vintrel::wireguard::conn {

struct IPAddr {
  std::array<uint8_t, 16> b{};  // IPv4 uses the first 4 bytes
  uint8_t len = 0;              // 0 (invalid), 4 or 16

  static IPAddr v4(const uint8_t* p) {
    IPAddr a;
    std::memcpy(a.b.data(), p, 4);
    a.len = 4;
    return a;
  }
  static IPAddr v6(const uint8_t* p) {
    IPAddr a;
    std::memcpy(a.b.data(), p, 16);
    a.len = 16;
    return a;
  }
  // Dotted IPv4 or IPv6 text.
  static base::Result<IPAddr> parse(std::string_view s);

  bool valid() const { return len != 0; }
  bool is4() const { return len == 4; }
  bool is6() const { return len == 16; }
  // The IPv4 form of ::ffff:a.b.c.d; any other address unchanged.
  IPAddr unmap() const;
  const uint8_t* data() const { return b.data(); }
  std::string toString() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;
  friend auto operator<=>(const IPAddr&, const IPAddr&) = default;
};

struct AddrPort {
  IPAddr ip;
  uint16_t port = 0;

  // "a.b.c.d:port" or "[v6]:port".
  static base::Result<AddrPort> parse(std::string_view s);
  static AddrPort fromSockaddr(const sockaddr* sa);
  // Fills ss and returns its length (0 for an invalid address).
  socklen_t toSockaddr(sockaddr_storage* ss) const;
  bool valid() const { return ip.valid(); }
  std::string toString() const;

  friend bool operator==(const AddrPort&, const AddrPort&) = default;
  friend auto operator<=>(const AddrPort&, const AddrPort&) = default;
};

// An IP prefix: address and number of leading bits.
struct Prefix {
  IPAddr addr;
  uint8_t bits = 0;

  // "a.b.c.d/n" or "v6/n"; a bare address is taken as a single host.
  static base::Result<Prefix> parse(std::string_view s);
  // The same prefix with the host bits cleared.
  Prefix masked() const;
  bool valid() const { return addr.valid(); }
  std::string toString() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;
  friend auto operator<=>(const Prefix&, const Prefix&) = default;
};

}  // namespace vintrel::wireguard::conn
