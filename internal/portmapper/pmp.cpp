// NAT-PMP (RFC 6886) and PCP (RFC 6887): the messages, the exchange with
// the router on UDP 5351, and the lease that switches to PCP for good once
// the router shows that it speaks it.
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "portmapper/lease.h"

namespace vintrel::portmapper {

using base::be16, base::be32, base::putBe16, base::putBe32;

namespace {

constexpr uint8_t kPmpVersion = 0;
constexpr uint8_t kPcpVersion = 2;
constexpr uint8_t kOpExternal = 0;
constexpr uint8_t kOpMapUDP = 1;
constexpr uint8_t kPcpOpMap = 1;
constexpr uint8_t kProtoUDP = 17;

// An IPv4 address in its IPv4-mapped 16-byte form; none gives ::ffff:0.0.0.0.
void putMapped(uint8_t* p, const netip::Addr& a) {
  std::memset(p, 0, 16);
  p[10] = p[11] = 0xff;
  if (a.valid()) {
    auto v4 = a.unmap().as4();
    std::memcpy(p + 12, v4.data(), 4);
  }
}

const netip::AddrPort kNone{netip::Addr::v4(0, 0, 0, 0), 0};

}  // namespace

base::Error pmpError(uint16_t code) {
  switch (code) {
    case 1: return base::Error("unsupported version");
    case 2: return base::Error("refused: port mapping is turned off on the router");
    case 3: return base::Error("the router has no internet connection");
    case 4: return base::Error("the router is out of mappings");
    case 5: return base::Error("unsupported request");
    default: return base::errorf("error {}", code);
  }
}

base::Error pcpError(uint8_t code) {
  switch (code) {
    case 1: return base::Error("unsupported version");
    case 2: return base::Error("refused: port mapping is turned off on the router");
    case 8: return base::Error("the router is out of mappings");
    case 11: return base::Error("the router won't give that port");
    default: return base::errorf("error {}", code);
  }
}

// ---- messages ----

std::array<uint8_t, 2> pmpExternalRequest() { return {kPmpVersion, kOpExternal}; }

std::array<uint8_t, 12> pmpMapRequest(uint16_t internal, uint16_t suggested, uint32_t lifetime) {
  std::array<uint8_t, 12> b{};
  b[0] = kPmpVersion;
  b[1] = kOpMapUDP;
  putBe16(&b[4], internal);
  putBe16(&b[6], suggested == 0 && lifetime != 0 ? internal : suggested);
  putBe32(&b[8], lifetime);
  return b;
}

std::array<uint8_t, 60> pcpMapRequest(uint32_t lifetime, const netip::Addr& client, const Nonce& nonce,
                                      uint16_t internal, const netip::AddrPort& suggested) {
  std::array<uint8_t, 60> b{};
  b[0] = kPcpVersion;
  b[1] = kPcpOpMap;
  putBe32(&b[4], lifetime);
  putMapped(&b[8], client);
  std::memcpy(&b[24], nonce.data(), nonce.size());
  b[36] = kProtoUDP;
  putBe16(&b[40], internal);
  putBe16(&b[42], suggested.port);
  putMapped(&b[44], suggested.addr);
  return b;
}

bool acceptExternal(std::span<const uint8_t> b) { return b.size() >= 4 && (b[0] != 0 || b[1] == 128); }

bool acceptPmpMap(std::span<const uint8_t> b, uint16_t internal) {
  if (b.size() < 4 || b[0] != 0 || b[1] != 129) return false;
  return b.size() < 16 || be16(&b[8]) == internal;
}

bool acceptPcpMap(std::span<const uint8_t> b, const Nonce& nonce) {
  if (b.size() < 24 || b[1] != 0x81) return false;
  return b.size() < 36 || std::equal(nonce.begin(), nonce.end(), b.begin() + 24);
}

base::Result<externalAnswer> parseExternal(std::span<const uint8_t> b) {
  if (b.size() < 4) return base::failf("short reply");
  if (b[0] != 0) return externalAnswer{b[0], {}};
  if (uint16_t code = be16(&b[2])) return base::fail(pmpError(code));
  if (b.size() < 12) return base::failf("short reply");
  return externalAnswer{0, netip::Addr::from4(&b[8])};
}

base::Result<grant> parsePmpMap(std::span<const uint8_t> b, bool asked) {
  if (b.size() < 4) return base::failf("short reply");
  if (uint16_t code = be16(&b[2])) return base::fail(pmpError(code));
  if (b.size() < 16) return base::failf("short reply");
  grant g;
  g.ext.port = be16(&b[10]);
  g.lifetime = be32(&b[12]);
  if (asked && (g.ext.port == 0 || g.lifetime == 0)) return base::failf("the router granted nothing");
  return g;
}

base::Result<grant> parsePcpMap(std::span<const uint8_t> b, bool asked) {
  if (b.size() < 4) return base::failf("malformed reply");
  if (b[3] != 0) return base::fail(pcpError(b[3]));
  if (b[0] != kPcpVersion || b.size() < 60) return base::failf("malformed reply");
  grant g;
  g.lifetime = be32(&b[4]);
  g.ext.port = be16(&b[42]);
  g.ext.addr = netip::Addr::from16(&b[44]).unmap();
  if (asked && (!g.ext.addr.is4() || g.ext.port == 0 || g.lifetime == 0))
    return base::failf("the router granted nothing usable");
  return g;
}

// ---- the exchange ----

cancelWake::cancelWake(const base::Context& ctx) {
  if (w_->fd >= 0) reg_ = ctx.onCancel([w = w_] { w->wake(); });
}

cancelWake::~cancelWake() {
  reg_.reset();
  w_->close();
}

bool waitReadable(int fd, const cancelWake& wake, std::chrono::steady_clock::time_point until) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    int r = ::poll(p, wake.fd() >= 0 ? 2 : 1, int(left.count()) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || (p[1].revents & POLLIN)) return false;
    return true;
  }
}

base::Result<std::vector<uint8_t>> exchange(const base::Context& ctx, const netip::AddrPort& gw,
                                            std::span<const uint8_t> req,
                                            const std::function<bool(std::span<const uint8_t>)>& accept,
                                            const std::vector<base::Duration>& waits) {
  udpSocket sock;
  int fd = sock.fd;
  if (fd < 0) return base::fail(base::sysError("socket", errno));
  sockaddr_storage ss;
  socklen_t sl = netip::AddrPort{gw.addr.unmap(), gw.port}.toSockaddr(&ss);
  // Connected: only datagrams from the router's address and port arrive.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0)
    return base::fail(base::sysError(fmt::format("dial udp {}", gw), errno));
  cancelWake wake(ctx);
  std::vector<uint8_t> buf(kPmpReadBuffer);
  for (auto wait : waits) {
    if (ctx.done()) return base::fail(ctx.err());
    if (::send(fd, req.data(), req.size(), 0) < 0) return base::failf("no reply");
    auto until = std::chrono::steady_clock::now() + wait;
    if (auto dl = ctx.deadline()) until = std::min(until, *dl);
    while (!ctx.done() && waitReadable(fd, wake, until)) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return base::failf("no reply");  // the router refused (ICMP) or the socket failed
      }
      std::span<const uint8_t> got(buf.data(), size_t(n));
      if (accept(got)) return std::vector<uint8_t>(got.begin(), got.end());
    }
  }
  if (ctx.done()) return base::fail(ctx.err());
  return base::failf("no reply");
}

// ---- the lease ----

pmpLease::pmpLease(Mapper* m, netip::AddrPort gw) : m_(m), gw_(gw) { RAND_bytes(nonce_.data(), int(nonce_.size())); }

base::Result<externalAnswer> pmpLease::pmpExternal(const base::Context& ctx) {
  auto req = pmpExternalRequest();
  VASSIGN(auto b, exchange(ctx, gw_, req, acceptExternal, m_->tune().pmpTries));
  return parseExternal(b);
}

base::Result<grant> pmpLease::pmpMap(const base::Context& ctx, uint16_t suggested, uint32_t life,
                                     const std::vector<base::Duration>& waits) {
  uint16_t port = m_->options().Port;
  auto req = pmpMapRequest(port, suggested, life);
  VASSIGN(auto b, exchange(ctx, gw_, req, [port](std::span<const uint8_t> d) { return acceptPmpMap(d, port); }, waits));
  return parsePmpMap(b, life != 0);
}

base::Result<grant> pmpLease::pcpMap(const base::Context& ctx, uint32_t life, const netip::AddrPort& suggested,
                                     const std::vector<base::Duration>& waits) {
  VASSIGN(auto client, localAddrFor(gw_.addr));
  auto req = pcpMapRequest(life, client, nonce_, m_->options().Port, suggested);
  Nonce n = nonce_;
  VASSIGN(auto b, exchange(ctx, gw_, req, [n](std::span<const uint8_t> d) { return acceptPcpMap(d, n); }, waits));
  return parsePcpMap(b, life != 0);
}

base::Status pmpLease::renew(const base::Context& ctx) {
  if (!pcp_) {
    VASSIGN(auto ext, pmpExternal(ctx));
    if (ext.version != 0) {
      pcp_ = true;
    } else {
      if (!Public(ext.addr)) return base::fail(notPublicError(ext.addr));
      uint16_t want = ext_.valid() ? ext_.port : m_->options().Port;
      VASSIGN(auto g, pmpMap(ctx, want, kAskLifetime, m_->tune().pmpTries));
      ext_ = {ext.addr, g.ext.port};
      life_ = std::chrono::seconds(g.lifetime);
      return {};
    }
  }
  netip::AddrPort suggest = ext_.valid() ? ext_ : netip::AddrPort{kNone.addr, m_->options().Port};
  VASSIGN(auto g, pcpMap(ctx, kAskLifetime, suggest, m_->tune().pmpTries));
  ext_ = g.ext;
  life_ = std::chrono::seconds(g.lifetime);
  if (!Public(ext_.addr)) return base::fail(notPublicError(ext_.addr));
  return {};
}

void pmpLease::release() {
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), kPmpReleaseLimit);
  base::ScopedCancel sc(cancel);
  std::vector<base::Duration> waits{kPmpReleaseWait, kPmpReleaseWait};
  if (pcp_)
    (void)pcpMap(ctx, 0, kNone, waits);
  else
    (void)pmpMap(ctx, 0, 0, waits);
}

base::Result<std::unique_ptr<lease>> Mapper::pmpAcquire(netip::Addr gw) {
  auto l = std::make_unique<pmpLease>(this, netip::AddrPort{gw, set_.pmpPort});
  if (auto r = l->renew(ctx_); !r) {
    // A PCP mapping was granted on an outside address that is not public.
    if (l->external().valid()) l->release();
    return base::fail(r.error());
  }
  return std::unique_ptr<lease>(std::move(l));
}

}  // namespace vintrel::portmapper
