#include "sys/netlink_linux.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <sys/uio.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace vintrel::sys {

// --- addresses ---

IP IP::v4(uint8_t a, uint8_t b1, uint8_t c, uint8_t d) {
  IP ip;
  ip.family = AF_INET;
  ip.b[0] = a;
  ip.b[1] = b1;
  ip.b[2] = c;
  ip.b[3] = d;
  return ip;
}

IP IP::from(int family, const void* bytes) {
  IP ip;
  if (family != AF_INET && family != AF_INET6) return ip;
  ip.family = family;
  std::memcpy(ip.b.data(), bytes, family == AF_INET ? 4 : 16);
  return ip;
}

std::optional<IP> IP::parse(std::string_view text) {
  std::string s(text);
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool IP::isUnspecified() const {
  for (size_t i = 0; i < size(); i++)
    if (b[i]) return false;
  return true;
}

std::string IP::string() const {
  if (!valid()) return "invalid IP";
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(family, b.data(), buf, sizeof buf);
  return buf;
}

std::optional<IPPrefix> IPPrefix::parse(std::string_view text) {
  auto slash = text.find('/');
  auto ip = IP::parse(text.substr(0, slash));
  if (!ip) return std::nullopt;
  if (slash == std::string_view::npos) return host(*ip);
  auto bitsText = text.substr(slash + 1);
  int bits = -1;
  auto [p, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (ec != std::errc() || p != bitsText.data() + bitsText.size() || bitsText.empty() || bits < 0 ||
      bits > static_cast<int>(ip->size() * 8))
    return std::nullopt;
  return IPPrefix{*ip, bits};
}

std::string IPPrefix::string() const { return fmt::format("{}/{}", addr.string(), bits); }

// --- messages ---

NetlinkMessage::NetlinkMessage(uint16_t type, uint16_t flags) : buf_(NLMSG_HDRLEN) {
  header()->nlmsg_type = type;
  header()->nlmsg_flags = flags;
  header()->nlmsg_len = NLMSG_HDRLEN;
}

void NetlinkMessage::grow(size_t n) {
  buf_.resize(buf_.size() + n);
  header()->nlmsg_len = static_cast<uint32_t>(buf_.size());
}

void NetlinkMessage::attr(uint16_t type, const void* data, size_t len) {
  size_t at = buf_.size();
  grow(RTA_SPACE(len));
  auto* a = reinterpret_cast<rtattr*>(buf_.data() + at);
  a->rta_type = type;
  a->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
  if (len) std::memcpy(RTA_DATA(a), data, len);
}

void NetlinkMessage::attrString(uint16_t type, std::string_view s) {
  std::string z(s);
  attr(type, z.c_str(), z.size() + 1);
}

size_t NetlinkMessage::beginNest(uint16_t type) {
  size_t at = buf_.size();
  attr(type, nullptr, 0);
  return at;
}

void NetlinkMessage::endNest(size_t mark) {
  auto* a = reinterpret_cast<rtattr*>(buf_.data() + mark);
  a->rta_len = static_cast<uint16_t>(buf_.size() - mark);
}

// --- attributes ---

NetlinkAttrs::NetlinkAttrs(const void* first, size_t len) {
  auto* a = static_cast<const rtattr*>(first);
  int left = static_cast<int>(len);
  for (; RTA_OK(a, left); a = RTA_NEXT(a, left)) all_.push_back(a);
}

const rtattr* NetlinkAttrs::get(uint16_t type) const {
  const rtattr* found = nullptr;
  for (auto* a : all_)
    if ((a->rta_type & NLA_TYPE_MASK) == type) found = a;
  return found;
}

std::optional<uint32_t> NetlinkAttrs::u32(uint16_t type) const {
  auto* a = get(type);
  if (!a || RTA_PAYLOAD(a) < sizeof(uint32_t)) return std::nullopt;
  uint32_t v;
  std::memcpy(&v, RTA_DATA(a), sizeof v);
  return v;
}

std::optional<std::string> NetlinkAttrs::string(uint16_t type) const {
  auto* a = get(type);
  if (!a) return std::nullopt;
  const char* p = static_cast<const char*>(RTA_DATA(a));
  size_t n = RTA_PAYLOAD(a);
  while (n && p[n - 1] == 0) --n;
  return std::string(p, n);
}

std::optional<IP> NetlinkAttrs::ip(uint16_t type, int family) const {
  auto* a = get(type);
  size_t want = family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0;
  if (!a || want == 0 || RTA_PAYLOAD(a) != want) return std::nullopt;
  return IP::from(family, RTA_DATA(a));
}

NetlinkAttrs NetlinkAttrs::nested(const rtattr* a) { return NetlinkAttrs(RTA_DATA(a), RTA_PAYLOAD(a)); }

// --- socket ---

namespace {

constexpr size_t kReceiveBuffer = 64 * 1024;

// The kernel's refusal: its own words when it gave some (extended ack),
// else the errno's text; the errno stays attached.
base::Error kernelError(int err, const nlmsghdr& h) {
  std::string text;
  if (h.nlmsg_flags & NLM_F_ACK_TLVS) {
    const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(&h));
    size_t off = sizeof(nlmsgerr);
    if (!(h.nlmsg_flags & NLM_F_CAPPED)) off += e->msg.nlmsg_len - NLMSG_HDRLEN;
    size_t total = h.nlmsg_len - NLMSG_HDRLEN;
    if (off < total) {
      NetlinkAttrs tlvs(reinterpret_cast<const uint8_t*>(e) + NLMSG_ALIGN(off), total - NLMSG_ALIGN(off));
      if (auto msg = tlvs.string(NLMSGERR_ATTR_MSG); msg && !msg->empty()) text = *msg;
    }
  }
  char buf[128];
  std::string errText = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) errText += " (" + text + ")";
  base::Error out = base::Error(errText).attach(base::SysErrno(err));
  return out;
}

}  // namespace

base::Result<NetlinkSocket> NetlinkSocket::open(uint32_t groups, int protocol) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) return base::fail(base::sysError("open netlink socket", errno));
  NetlinkSocket s(fd);
  int one = 1;
  ::setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
  ::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
  if (groups) {
    int size = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    return base::fail(base::sysError("bind netlink socket", errno));
  return s;
}

NetlinkSocket& NetlinkSocket::operator=(NetlinkSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    seq_ = o.seq_;
    o.fd_ = -1;
  }
  return *this;
}

NetlinkSocket::~NetlinkSocket() {
  if (fd_ >= 0) ::close(fd_);
}

base::Status NetlinkSocket::send(NetlinkMessage& m) {
  m.header()->nlmsg_seq = ++seq_;
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  auto b = m.bytes();
  for (;;) {
    ssize_t n = ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n >= 0) return {};
    if (errno != EINTR) return base::fail(base::sysError("send to rtnetlink", errno));
  }
}

namespace {

// Walks the messages of one answer to request seq. Returns true when the
// answer is complete (done, error or acknowledgement), with status set.
template <class F>
bool walk(const uint8_t* data, size_t n, uint32_t seq, F&& each, base::Status& status) {
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_seq != seq) continue;
    if (h->nlmsg_type == NLMSG_DONE) return true;
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (e->error != 0) status = base::fail(kernelError(-e->error, *h));
      return true;
    }
    each(*h);
    if (!(h->nlmsg_flags & NLM_F_MULTI)) return true;
  }
  return false;
}

}  // namespace

base::Status NetlinkSocket::request(NetlinkMessage& m) {
  m.header()->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  return dump(m, [](const nlmsghdr&) {});
}

// Requests per datagram: their refusals (several hundred bytes of buffer
// each) must fit the receive buffer, or the kernel drops them.
constexpr size_t kBatch = 64;

std::vector<base::Status> NetlinkSocket::requestAll(std::span<NetlinkMessage> ms) {
  std::vector<base::Status> out(ms.size());
  std::vector<uint8_t> buf(kReceiveBuffer);
  std::vector<iovec> iov;
  std::vector<bool> answered;
  for (size_t start = 0; start < ms.size(); start += kBatch) {
    size_t count = std::min(kBatch, ms.size() - start);
    auto failRest = [&](const base::Error& e) {
      for (size_t i = 0; i < count; ++i)
        if (!answered[i]) out[start + i] = base::fail(e);
    };
    uint32_t first = seq_ + 1;
    iov.clear();
    answered.assign(count, false);
    // Only the batch's last request asks for an answer when it succeeds:
    // the kernel handles a datagram's requests in order and answers each
    // refusal, so once the last one is answered every refusal before it is
    // in; the rest went in. Thousands of routes cost a read per batch, not
    // one per route.
    for (size_t i = 0; i < count; ++i) {
      auto& m = ms[start + i];
      m.header()->nlmsg_flags |= NLM_F_REQUEST;
      if (i + 1 < count)
        m.header()->nlmsg_flags &= static_cast<uint16_t>(~NLM_F_ACK);
      else
        m.header()->nlmsg_flags |= NLM_F_ACK;
      m.header()->nlmsg_seq = ++seq_;
      auto b = m.bytes();
      iov.push_back({const_cast<uint8_t*>(b.data()), b.size()});
    }
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    msghdr mh{};
    mh.msg_name = &to;
    mh.msg_namelen = sizeof to;
    mh.msg_iov = iov.data();
    mh.msg_iovlen = iov.size();
    ssize_t n;
    do n = ::sendmsg(fd_, &mh, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
      failRest(base::sysError("send to rtnetlink", errno));
      continue;
    }
    // The answers come in order, but only the sequence number says which
    // request each one is for.
    for (bool lastAnswered = false; !lastAnswered;) {
      n = ::recv(fd_, buf.data(), buf.size(), MSG_TRUNC);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failRest(base::sysError("read netlink", errno));
        break;
      }
      if (static_cast<size_t>(n) > buf.size()) {
        failRest(base::Error(fmt::format("read rtnetlink: answer of {} bytes cut short", n)));
        break;
      }
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        size_t i = h->nlmsg_seq - first;
        if (h->nlmsg_type != NLMSG_ERROR || h->nlmsg_seq < first || i >= count || answered[i]) continue;
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error != 0) out[start + i] = base::fail(kernelError(-e->error, *h));
        answered[i] = true;
        if (i + 1 == count) lastAnswered = true;
      }
    }
  }
  return out;
}

base::Status NetlinkSocket::dump(NetlinkMessage& m, const std::function<void(const nlmsghdr&)>& each) {
  m.header()->nlmsg_flags |= NLM_F_REQUEST;
  VTRY(send(m));
  uint32_t seq = m.header()->nlmsg_seq;
  std::vector<uint8_t> buf(kReceiveBuffer);
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError("read netlink", errno));
    }
    if (static_cast<size_t>(n) > buf.size()) return base::failf("read rtnetlink: answer of {} bytes cut short", n);
    base::Status st;
    if (walk(buf.data(), static_cast<size_t>(n), seq, each, st)) return st;
  }
}

base::Status NetlinkSocket::receive(const std::function<void(const nlmsghdr&)>& each) {
  std::vector<uint8_t> buf(kReceiveBuffer);
  ssize_t n;
  do n = ::recv(fd_, buf.data(), buf.size(), MSG_TRUNC);
  while (n < 0 && errno == EINTR);
  if (n < 0) return base::fail(base::sysError("read netlink", errno));
  // A cut message can't be read; the listener looks at everything again.
  if (static_cast<size_t>(n) > buf.size()) return base::fail(base::sysError("read netlink", ENOBUFS));
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_NOOP) continue;
    each(*h);
  }
  return {};
}

}  // namespace vintrel::sys
