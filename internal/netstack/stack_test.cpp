#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "netstack/packets.h"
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
    std::unique_lock l(mu_);
    std::optional<tcpHead> out;
    cv_.wait_for(l, wait, [&] {
      for (const auto& p : got_)
        if (auto h = parseTCP(p); h && h->key.src == dst && h->key.sport == dport) {
          out = h;
          return true;
        }
      return false;
    });
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> got_;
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

}  // namespace
}  // namespace vintrel::netstack
