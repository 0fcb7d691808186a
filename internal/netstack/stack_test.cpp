#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/clock.h"
#include "netstack/limits.h"
#include "netstack/packets.h"
#include "netstack/relays.h"
#include "netstack/router.h"

namespace vintrel::netstack {

using base::putBe16, base::putBe32;
namespace {

using namespace std::chrono_literals;

// Collects what the stack sends towards the peers.
class collector final : public outlet {
 public:
  void emit(std::span<const uint8_t> pkt) override {
    std::lock_guard l(mu_);
    got_.emplace_back(pkt.begin(), pkt.end());
    cv_.notify_all();
  }
  base::Result<bool> readFrom(wireguard::tun::Device& dev, const std::atomic<bool>& stop) override {
    std::vector<uint8_t> buf(wireguard::tun::kMinOffset + 65535);
    std::span<uint8_t> bufs[1] = {buf};
    size_t size = 0;
    auto n = dev.read(bufs, std::span(&size, 1), wireguard::tun::kMinOffset);
    if (!n) return base::fail(n.error());
    if (stop) return false;
    if (*n) emit({buf.data() + wireguard::tun::kMinOffset, size});
    return true;
  }
  void wake() override {}

  // The first TCP segment from dst:dport to the peer, within the wait.
  std::optional<tcpHead> tcpFrom(uint32_t dst, uint16_t dport, std::chrono::milliseconds wait) {
    std::optional<tcpHead> out;
    (void)waitFor(
        [&](const std::vector<uint8_t>& p) {
          auto h = parseTCP(p);
          if (h && h->key.src == dst && h->key.sport == dport) out = h;
          return out.has_value();
        },
        wait);
    return out;
  }
  // Whether a packet for which match holds came within the wait.
  template <typename M>
  bool waitFor(M match, std::chrono::milliseconds wait) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, wait, [&] {
      for (const auto& p : got_)
        if (match(p)) return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> got_;
};

// An IPv4 packet around the transport bytes l4, with the head room the
// forwarder takes and valid checksums (the namespace's kernel checks
// them); the transport checksum sits at csum, over a pseudo header unless
// the protocol is ICMP.
std::vector<uint8_t> ipPacket(uint8_t proto, uint32_t src, uint32_t dst, std::vector<uint8_t> l4, size_t csum) {
  std::vector<uint8_t> p(wireguard::tun::kMinOffset + 20, 0);
  uint8_t* ip = p.data() + wireguard::tun::kMinOffset;
  ip[0] = 0x45;
  putBe16(ip + 2, uint16_t(20 + l4.size()));
  ip[8] = 64;
  ip[9] = proto;
  putBe32(ip + 12, src);
  putBe32(ip + 16, dst);
  putBe16(ip + 10, internetChecksum({ip, 20}));
  uint32_t pseudo = 0;
  if (proto != 1) pseudo = (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + proto + uint32_t(l4.size());
  putBe16(l4.data() + csum, internetChecksum(l4, pseudo));
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

std::vector<uint8_t> udpPacket(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, std::string_view data) {
  std::vector<uint8_t> u(8 + data.size(), 0);
  putBe16(u.data(), sport);
  putBe16(u.data() + 2, dport);
  putBe16(u.data() + 4, uint16_t(u.size()));
  std::copy(data.begin(), data.end(), u.begin() + 8);
  return ipPacket(17, src, dst, std::move(u), 6);
}

std::vector<uint8_t> echoPacket(uint32_t src, uint32_t dst, uint16_t id, uint16_t seq) {
  std::vector<uint8_t> m(8 + 4, 0);
  m[0] = 8;
  putBe16(m.data() + 4, id);
  putBe16(m.data() + 6, seq);
  return ipPacket(1, src, dst, std::move(m), 2);
}

// The IPv4 packet of an emitted buffer: its protocol, source, destination
// and the transport bytes.
struct seen {
  uint8_t proto;
  uint32_t src, dst;
  std::span<const uint8_t> l4;
};
std::optional<seen> look(const std::vector<uint8_t>& p) {
  if (p.size() < 20 || p[0] != 0x45) return std::nullopt;
  return seen{p[9], base::be32(p.data() + 12), base::be32(p.data() + 16), std::span(p).subspan(20)};
}

void inject(forwarder& f, std::vector<uint8_t> pkt) {
  std::span<uint8_t> b[1] = {pkt};
  f.inject(b, wireguard::tun::kMinOffset);
}

// A UDP socket of the host on addr with a port the system picks.
struct udpServer {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  explicit udpServer(uint32_t addr) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~udpServer() { ::close(fd); }
  // The next datagram and the port it came from; empty after 5 s.
  std::pair<std::string, uint16_t> recv() {
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return {};
    return {std::string(buf, size_t(n)), ntohs(from.sin_port)};
  }
};

// A SYN from a peer, with valid checksums (the namespace's kernel checks).
std::vector<uint8_t> synPacket(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport) {
  std::vector<uint8_t> p(wireguard::tun::kMinOffset + 40, 0);
  uint8_t* ip = p.data() + wireguard::tun::kMinOffset;
  ip[0] = 0x45;
  putBe16(ip + 2, 40);
  ip[8] = 64;
  ip[9] = 6;
  putBe32(ip + 12, src);
  putBe32(ip + 16, dst);
  putBe16(ip + 10, internetChecksum({ip, 20}));
  uint8_t* t = ip + 20;
  putBe16(t, sport);
  putBe16(t + 2, dport);
  putBe32(t + 4, 1000);
  t[12] = 5 << 4;
  t[13] = kSYN;
  putBe16(t + 14, 65535);
  uint8_t pseudo[12] = {};
  std::copy(ip + 12, ip + 20, pseudo);
  pseudo[9] = 6;
  pseudo[11] = 20;
  uint32_t s = 0;
  for (int i = 0; i < 12; i += 2) s += uint32_t(pseudo[i] << 8 | pseudo[i + 1]);
  putBe16(t + 16, internetChecksum({t, 20}, s));
  return p;
}

// An address of this host other than loopback: the host dials it, and the
// stack's namespace takes it as any destination.
std::optional<uint32_t> hostAddress() {
  for (uint32_t a : hostAddrs())
    if ((a >> 24) != 127) return a;
  return std::nullopt;
}

// The stack holds a peer's SYN until the host's connection stands: a
// listening port gets the handshake's SYN-ACK from the addressed
// destination, a closed one a reset at once.
TEST(KernelStack, HoldsTheSYNUntilTheHostDialAnswers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  auto dst = hostAddress();
  if (!dst) GTEST_SKIP() << "no non-loopback IPv4 address on this host";

  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(l, 8), 0);
  socklen_t len = sizeof sa;
  getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
  uint16_t open = ntohs(sa.sin_port);
  // A port that was just free: nothing listens there.
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in ca{};
  ca.sin_family = AF_INET;
  bind(c, reinterpret_cast<sockaddr*>(&ca), sizeof ca);
  len = sizeof ca;
  getsockname(c, reinterpret_cast<sockaddr*>(&ca), &len);
  uint16_t closed = ntohs(ca.sin_port);
  ::close(c);

  collector out;
  auto fwd = newForwarder(out);
  ASSERT_TRUE(fwd) << fwd.error().message();
  const uint32_t peer = 0x64400009;  // 100.64.0.9

  auto refused = synPacket(peer, 40001, *dst, closed);
  std::span<uint8_t> b1[1] = {refused};
  (*fwd)->inject(b1, wireguard::tun::kMinOffset);
  auto rst = out.tcpFrom(*dst, closed, 2s);
  ASSERT_TRUE(rst) << "no answer for a closed port";
  EXPECT_EQ(rst->flags, kRST | kACK);

  auto accepted = synPacket(peer, 40002, *dst, open);
  std::span<uint8_t> b2[1] = {accepted};
  (*fwd)->inject(b2, wireguard::tun::kMinOffset);
  auto synack = out.tcpFrom(*dst, open, 5s);
  ASSERT_TRUE(synack) << "no handshake for a listening port";
  EXPECT_EQ(synack->flags & (kSYN | kACK | kRST), kSYN | kACK);
  EXPECT_EQ(synack->key.dst, peer);
  EXPECT_EQ(synack->key.dport, 40002);
  fwd->reset();  // the namespace and every connection go with it
  ::close(l);
}

// Where the system gives no thread, the stack can't be made (an error, not
// the end of the process), and an echo request that needs one is refused
// without keeping its slot, while the stack goes on.
TEST(KernelStack, NoThreadToGiveRefusesOnlyWhatNeededOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  auto dst = hostAddress();
  if (!dst) GTEST_SKIP() << "no non-loopback IPv4 address on this host";
  auto saved = newThread;
  auto noThread = [](std::function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category(), "thread");
  };
  collector out;
  newThread = noThread;
  auto none = newForwarder(out);
  newThread = saved;
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message().rfind("forwarding stack: ", 0), 0u) << none.error().message();

  auto fwd = newForwarder(out);
  ASSERT_TRUE(fwd) << fwd.error().message();
  const uint32_t peer = 0x64400009;  // 100.64.0.9
  newThread = noThread;
  for (int i = 0; i <= kMaxPings; i++) inject(**fwd, echoPacket(peer, *dst, 7, uint16_t(i)));
  newThread = saved;
  inject(**fwd, echoPacket(peer, *dst, 7, 1000));
  EXPECT_TRUE(out.waitFor(
      [&](const std::vector<uint8_t>& p) {
        auto s = look(p);
        return s && s->proto == 1 && s->src == *dst && s->dst == peer && s->l4.size() >= 8 && s->l4[0] == 0 &&
               base::be16(s->l4.data() + 6) == 1000;
      },
      5s))
      << "no reply once threads could be started again";
  fwd->reset();
}

// The UDP flows' idle ends run on the stack's clock: once a flow's idle
// time has passed on it, the flow ends (its host socket closes) without
// waiting that long.
TEST(KernelStack, AUDPFlowEndsOnceItsIdleTimePassedOnTheClock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  auto dst = hostAddress();
  if (!dst) GTEST_SKIP() << "no non-loopback IPv4 address on this host";
  base::FakeClock clock;
  collector out;
  auto fwd = newForwarder(out, clock);
  ASSERT_TRUE(fwd) << fwd.error().message();
  udpServer srv(*dst);
  const uint32_t peer = 0x64400009;
  inject(**fwd, udpPacket(peer, 40001, *dst, srv.port, "open"));
  auto [got, hostPort] = srv.recv();
  ASSERT_EQ(got, "open");

  // The answer to the flow's host socket reaches the peer.
  sockaddr_in back{};
  back.sin_family = AF_INET;
  back.sin_addr.s_addr = htonl(*dst);
  back.sin_port = htons(hostPort);
  ASSERT_EQ(::connect(srv.fd, reinterpret_cast<sockaddr*>(&back), sizeof back), 0);
  ASSERT_EQ(::send(srv.fd, "reply", 5, 0), 5);
  EXPECT_TRUE(out.waitFor(
      [&](const std::vector<uint8_t>& p) {
        auto s = look(p);
        return s && s->proto == 17 && s->src == *dst && s->dst == peer && s->l4.size() == 8 + 5 &&
               base::be16(s->l4.data()) == srv.port && base::be16(s->l4.data() + 2) == 40001;
      },
      5s));

  // Past the idle time of the peer's silent direction: the host socket is
  // gone, and the server's next datagram is refused.
  clock.advance(kUDPIdle);
  auto refusedNow = [&] {
    if (::send(srv.fd, "probe", 5, 0) < 0) return errno == ECONNREFUSED;
    std::this_thread::sleep_for(20ms);
    char b[16];
    return ::recv(srv.fd, b, sizeof b, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED;
  };
  bool refused = false;
  for (auto end = std::chrono::steady_clock::now() + 10s; !refused && std::chrono::steady_clock::now() < end;)
    refused = refusedNow();
  EXPECT_TRUE(refused) << "the flow outlived its idle time";
  fwd->reset();
}

}  // namespace
}  // namespace vintrel::netstack
