// rtnetlink in the small: address values, a request/dump socket, a message
// builder and an attribute reader. The link, address and route operations
// (link_linux.h, route_linux.h) and the change monitor (link_events_linux.h)
// are built on these.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vintrel::sys {

// An IPv4 or IPv6 address in network byte order; family 0 is no address.
struct IP {
  int family = 0;
  std::array<uint8_t, 16> b{};

  static IP v4(uint8_t a, uint8_t b1, uint8_t c, uint8_t d);
  // From family and the raw bytes (4 or 16 of them).
  static IP from(int family, const void* bytes);
  // Dotted IPv4 or IPv6 text.
  static std::optional<IP> parse(std::string_view text);

  bool valid() const { return family != 0; }
  size_t size() const { return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0; }
  bool isUnspecified() const;
  std::string string() const;

  auto operator<=>(const IP&) const = default;
};

struct IPPrefix {
  IP addr;
  int bits = 0;

  static IPPrefix host(const IP& a) { return {a, static_cast<int>(a.size() * 8)}; }
  // "address/bits"; a bare address is a host prefix.
  static std::optional<IPPrefix> parse(std::string_view text);
  std::string string() const;

  auto operator<=>(const IPPrefix&) const = default;
};

// One netlink request being built: header, family header, attributes.
class NetlinkMessage {
 public:
  NetlinkMessage(uint16_t type, uint16_t flags);

  // The family header (ifinfomsg, ifaddrmsg, rtmsg) right after the netlink
  // header; call before adding attributes.
  template <class T>
  T& body() {
    if (buf_.size() == NLMSG_HDRLEN) grow(NLMSG_ALIGN(sizeof(T)));
    return *reinterpret_cast<T*>(buf_.data() + NLMSG_HDRLEN);
  }

  void attr(uint16_t type, const void* data, size_t len);
  void attrU32(uint16_t type, uint32_t v) { attr(type, &v, sizeof v); }
  void attrString(uint16_t type, std::string_view s);  // NUL-terminated
  void attrIP(uint16_t type, const IP& ip) { attr(type, ip.b.data(), ip.size()); }
  // Nested attributes: begin returns a mark that end closes.
  size_t beginNest(uint16_t type);
  void endNest(size_t mark);

  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  std::span<const uint8_t> bytes() const { return buf_; }

 private:
  void grow(size_t n);
  std::vector<uint8_t> buf_;
};

// The attributes that follow a family header, looked up by type.
class NetlinkAttrs {
 public:
  NetlinkAttrs(const void* first, size_t len);
  // The attributes of a message whose family header is T.
  template <class T>
  static NetlinkAttrs of(const nlmsghdr& h) {
    const auto* start = reinterpret_cast<const uint8_t*>(NLMSG_DATA(&h)) + NLMSG_ALIGN(sizeof(T));
    size_t total = h.nlmsg_len > NLMSG_LENGTH(sizeof(T)) ? h.nlmsg_len - NLMSG_LENGTH(sizeof(T)) : 0;
    return NetlinkAttrs(start, total);
  }

  const rtattr* get(uint16_t type) const;
  std::optional<uint32_t> u32(uint16_t type) const;
  std::optional<std::string> string(uint16_t type) const;
  // An address of the given family (the attribute must hold its bytes).
  std::optional<IP> ip(uint16_t type, int family) const;
  // The attributes nested inside one attribute.
  static NetlinkAttrs nested(const rtattr* a);

 private:
  std::vector<const rtattr*> all_;
};

// A netlink socket, NETLINK_ROUTE unless another protocol is asked for.
// Requests are answered one at a time; the socket is not shared between
// threads.
class NetlinkSocket {
 public:
  // groups: the protocol's group bits for a monitoring socket (0 for
  // requests).
  static base::Result<NetlinkSocket> open(uint32_t groups = 0, int protocol = NETLINK_ROUTE);
  NetlinkSocket(NetlinkSocket&& o) noexcept : fd_(o.fd_), seq_(o.seq_) { o.fd_ = -1; }
  NetlinkSocket& operator=(NetlinkSocket&& o) noexcept;
  ~NetlinkSocket();
  int fd() const { return fd_; }

  // Sends the request with an acknowledgement asked for and waits for it;
  // the kernel's refusal comes back as a system error (errno attached).
  base::Status request(NetlinkMessage& m);
  // The same for many requests, several to a datagram (one round trip per
  // batch rather than per request): one status per request, in order. The
  // kernel goes on after a refused request, so the rest still apply.
  std::vector<base::Status> requestAll(std::span<NetlinkMessage> ms);
  // Sends a dump request and calls each for every message of the answer.
  base::Status dump(NetlinkMessage& m, const std::function<void(const nlmsghdr&)>& each);
  // Reads what is waiting (blocking for the first datagram unless the
  // socket is non-blocking) and calls each for every message. For monitors.
  base::Status receive(const std::function<void(const nlmsghdr&)>& each);

 private:
  explicit NetlinkSocket(int fd) : fd_(fd) {}
  base::Status send(NetlinkMessage& m);
  int fd_ = -1;
  uint32_t seq_ = 0;
};

}  // namespace vintrel::sys
