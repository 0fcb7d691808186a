#include "netip/netip.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <charconv>

namespace vintrel::netip {

namespace {
constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
// The largest zone the tag word holds; interface indexes stay far below.
constexpr uint32_t kMaxZone = UINT32_MAX - 2;

bool parsePort(std::string_view s, uint16_t* out) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}
}  // namespace

Addr Addr::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t p[4] = {a, b, c, d};
  return from4(p);
}

Addr Addr::from4(const uint8_t* p) {
  Addr a;
  std::memcpy(a.b_.data(), kMapped, 12);
  std::memcpy(a.b_.data() + 12, p, 4);
  a.tag_ = kV4;
  return a;
}

Addr Addr::from16(const uint8_t* p, uint32_t zone) {
  Addr a;
  std::memcpy(a.b_.data(), p, 16);
  a.tag_ = kV6 + std::min(zone, kMaxZone);
  return a;
}

base::Result<Addr> Addr::parse(std::string_view s) {
  // inet_pton wants a terminated string: copy into a buffer on the stack.
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 1];
  if (s.empty() || s.size() >= sizeof text || s.find('\0') != std::string_view::npos)
    return base::failf("ParseAddr({:?}): not an IP address", s);
  std::memcpy(text, s.data(), s.size());
  text[s.size()] = 0;
  uint32_t zone = 0;
  if (char* pct = std::strchr(text, '%')) {
    *pct = 0;
    std::string_view z(pct + 1);
    if (z.empty()) return base::failf("ParseAddr({:?}): missing zone", s);
    unsigned idx = 0;
    auto [p, ec] = std::from_chars(z.data(), z.data() + z.size(), idx);
    if (ec == std::errc() && p == z.data() + z.size() && idx <= kMaxZone) {
      zone = idx;
    } else {
      zone = if_nametoindex(pct + 1);
      if (zone == 0) return base::failf("ParseAddr({:?}): unknown zone {:?}", s, z);
    }
  }
  uint8_t buf[16];
  if (std::strchr(text, ':') == nullptr) {
    if (zone != 0) return base::failf("ParseAddr({:?}): IPv4 addresses can't have a zone", s);
    if (inet_pton(AF_INET, text, buf) == 1) return from4(buf);
  } else if (inet_pton(AF_INET6, text, buf) == 1) {
    return from16(buf, zone);
  }
  return base::failf("ParseAddr({:?}): not an IP address", s);
}

bool Addr::is4in6() const { return is6() && std::memcmp(b_.data(), kMapped, 12) == 0; }

Addr Addr::unmap() const {
  if (!is4in6()) return *this;
  return from4(b_.data() + 12);
}

bool Addr::isLoopback() const {
  if (is4()) return b_[12] == 127;
  if (is6()) {
    static constexpr uint8_t lo[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(b_.data(), lo, 16) == 0;
  }
  return false;
}

bool Addr::isLinkLocal() const {
  if (is4()) return b_[12] == 169 && b_[13] == 254;
  if (is6()) return b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
  return false;
}

bool Addr::isUnspecified() const {
  if (is4()) return b_[12] == 0 && b_[13] == 0 && b_[14] == 0 && b_[15] == 0;
  if (is6()) {
    for (auto c : b_)
      if (c) return false;
    return true;
  }
  return false;
}

std::string Addr::string() const {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2];
  if (is4()) {
    inet_ntop(AF_INET, b_.data() + 12, buf, sizeof buf);
    return buf;
  }
  if (is6()) {
    inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
    std::string s = buf;
    if (uint32_t z = zone()) {
      char name[IF_NAMESIZE];
      s += '%';
      s += if_indextoname(z, name) ? std::string(name) : std::to_string(z);
    }
    return s;
  }
  return "invalid IP";
}

std::strong_ordering Addr::operator<=>(const Addr& o) const {
  if (auto c = kind() <=> o.kind(); c != 0) return c;
  if (int c = std::memcmp(b_.data(), o.b_.data(), 16); c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return tag_ <=> o.tag_;  // the zone
}

size_t Addr::hash() const {
  uint64_t a, b;
  std::memcpy(&a, b_.data(), 8);
  std::memcpy(&b, b_.data() + 8, 8);
  uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull + (a << 6) + (a >> 2));
  h ^= tag_;
  h *= 0xff51afd7ed558ccdull;
  return static_cast<size_t>(h ^ (h >> 33));
}

base::Result<AddrPort> AddrPort::parse(std::string_view s) {
  std::string_view host, port;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
      return base::failf("invalid ip:port {:?}", std::string(s));
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
  } else {
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return base::failf("invalid ip:port {:?}, not ip:port", std::string(s));
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      return base::failf("invalid ip:port {:?}, square brackets are required around IPv6 addresses", std::string(s));
  }
  VASSIGN(Addr a, Addr::parse(host));
  if (s.front() == '[' && a.is4()) return base::failf("invalid ip:port {:?}, brackets can't contain an IPv4 address", std::string(s));
  uint16_t p;
  if (!parsePort(port, &p)) return base::failf("invalid port {:?} parsing {:?}", std::string(port), std::string(s));
  return AddrPort{a, p};
}

AddrPort AddrPort::fromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return {Addr::from4(reinterpret_cast<const uint8_t*>(&in->sin_addr)), ntohs(in->sin_port)};
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return {Addr::from16(in6->sin6_addr.s6_addr, in6->sin6_scope_id), ntohs(in6->sin6_port)};
  }
  return {};
}

socklen_t AddrPort::toSockaddr(sockaddr_storage* ss, bool v6) const {
  std::memset(ss, 0, sizeof *ss);
  if (!addr.valid()) return 0;
  if (addr.is4() && !v6) {
    auto* in = reinterpret_cast<sockaddr_in*>(ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, addr.data(), 4);
    return sizeof *in;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(ss);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  auto b = addr.as16();
  std::memcpy(&in6->sin6_addr, b.data(), 16);
  in6->sin6_scope_id = addr.zone();
  return sizeof *in6;
}

std::string AddrPort::string() const {
  if (addr.is6()) return fmt::format("[{}]:{}", addr.string(), port);
  return fmt::format("{}:{}", addr.string(), port);
}

base::Result<Prefix> Prefix::parse(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return base::failf("netip.ParsePrefix({:?}): no '/'", s);
  VASSIGN(Addr a, Addr::parse(s.substr(0, slash)));
  if (a.zone()) return base::failf("netip.ParsePrefix({:?}): IPv6 zones cannot be present in a prefix", s);
  unsigned bits = 0;
  auto rest = s.substr(slash + 1);
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), bits);
  if (rest.empty() || ec != std::errc() || p != rest.data() + rest.size() || bits > (a.is4() ? 32u : 128u))
    return base::failf("netip.ParsePrefix({:?}): bad bits after slash", s);
  return Prefix{a, static_cast<int>(bits)};
}

bool Prefix::contains(const Addr& a) const {
  if (!addr.valid() || a.is4() != addr.is4() || a.is6() != addr.is6()) return false;
  auto x = addr.as16(), y = a.as16();
  int off = addr.is4() ? 96 : 0;
  int n = bits + off;
  int i = 0;
  for (; n >= 8; n -= 8, ++i)
    if (x[i] != y[i]) return false;
  if (n > 0) {
    uint8_t m = static_cast<uint8_t>(0xff << (8 - n));
    if ((x[i] & m) != (y[i] & m)) return false;
  }
  return true;
}

Prefix Prefix::masked() const {
  auto x = addr.as16();
  int n = bits + (addr.is4() ? 96 : 0);
  for (int i = 0; i < 16; ++i) {
    int keep = std::min(8, std::max(0, n - i * 8));
    x[i] &= static_cast<uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  Addr a = addr.is4() ? Addr::from4(x.data() + 12) : Addr::from16(x.data());
  return Prefix{a, bits};
}

std::string Prefix::string() const { return fmt::format("{}/{}", addr.string(), bits); }

}  // namespace vintrel::netip
