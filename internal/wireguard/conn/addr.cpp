#include "wireguard/conn/addr.h"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

namespace vintrel::wireguard::conn {

base::Result<IPAddr> IPAddr::parse(std::string_view s) {
  char tmp[INET6_ADDRSTRLEN + 1];
  if (s.empty() || s.size() >= sizeof tmp) return base::failf("ParseAddr({:?}): not an IP address", s);
  std::memcpy(tmp, s.data(), s.size());
  tmp[s.size()] = 0;
  IPAddr a;
  if (s.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, tmp, a.b.data()) == 1) {
      a.len = 4;
      return a;
    }
  } else if (inet_pton(AF_INET6, tmp, a.b.data()) == 1) {
    a.len = 16;
    return a;
  }
  return base::failf("ParseAddr({:?}): not an IP address", s);
}

IPAddr IPAddr::unmap() const {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (len == 16 && std::memcmp(b.data(), kPrefix, 12) == 0) return v4(b.data() + 12);
  return *this;
}

std::string IPAddr::toString() const {
  char tmp[INET6_ADDRSTRLEN];
  if (len == 4) return inet_ntop(AF_INET, b.data(), tmp, sizeof tmp);
  if (len == 16) return inet_ntop(AF_INET6, b.data(), tmp, sizeof tmp);
  return "invalid IP";
}

base::Result<AddrPort> AddrPort::parse(std::string_view s) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return base::failf("{:?}: missing port in address", s);
  std::string_view host = s.substr(0, colon), port = s.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos)
    return base::failf("{:?}: IPv6 address must be in brackets", s);
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v > 65535)
    return base::failf("{:?}: invalid port {:?}", s, port);
  auto ip = IPAddr::parse(host);
  if (!ip) return base::fail(ip.error());
  if (bracketed && !ip->is6()) return base::failf("{:?}: IPv4 address in brackets", s);
  return AddrPort{*ip, static_cast<uint16_t>(v)};
}

AddrPort AddrPort::fromSockaddr(const sockaddr* sa) {
  AddrPort ap;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ap.ip = IPAddr::v4(reinterpret_cast<const uint8_t*>(&in->sin_addr));
    ap.port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    ap.ip = IPAddr::v6(reinterpret_cast<const uint8_t*>(&in->sin6_addr));
    ap.port = ntohs(in->sin6_port);
  }
  return ap;
}

socklen_t AddrPort::toSockaddr(sockaddr_storage* ss) const {
  std::memset(ss, 0, sizeof *ss);
  if (ip.is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.data(), 4);
    return sizeof *in;
  }
  if (ip.is6()) {
    auto* in = reinterpret_cast<sockaddr_in6*>(ss);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(port);
    std::memcpy(&in->sin6_addr, ip.data(), 16);
    return sizeof *in;
  }
  return 0;
}

std::string AddrPort::toString() const {
  if (ip.is6()) return fmt::format("[{}]:{}", ip.toString(), port);
  return fmt::format("{}:{}", ip.toString(), port);
}

base::Result<Prefix> Prefix::parse(std::string_view s) {
  auto slash = s.find('/');
  auto ip = IPAddr::parse(s.substr(0, slash));
  if (!ip) return base::failf("{:?}: not an IP address or prefix", s);
  unsigned max = ip->len * 8, bits = max;
  if (slash != std::string_view::npos) {
    std::string_view b = s.substr(slash + 1);
    auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
    if (b.empty() || ec != std::errc() || p != b.data() + b.size() || bits > max)
      return base::failf("{:?}: bad prefix length (0 to {})", s, max);
  }
  return Prefix{*ip, static_cast<uint8_t>(bits)};
}

Prefix Prefix::masked() const {
  Prefix p = *this;
  for (unsigned i = 0; i < p.addr.len; i++) {
    int keep = static_cast<int>(bits) - static_cast<int>(i * 8);
    if (keep >= 8) continue;
    p.addr.b[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
  return p;
}

std::string Prefix::toString() const { return fmt::format("{}/{}", addr.toString(), bits); }

}  // namespace vintrel::wireguard::conn
