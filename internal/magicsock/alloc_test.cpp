// The magic socket's steady-state datagram path allocates nothing per
// datagram: once warmed up, the engine's receive function and send to a
// peer are counted allocation by allocation on the calling thread while
// datagrams flow both ways over loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/count_allocs_test.h"
#include "base/testing/loopback.h"
#include "magicsock/magicsock.h"

namespace {
thread_local bool tCounting = false;
}  // namespace

bool vintrel::testing::countThisAllocation() { return tCounting; }
using vintrel::testing::gAllocs;

namespace vintrel::magicsock {
namespace {

using namespace std::chrono_literals;

// A plain socket on loopback standing in for the peer.
struct far {
  int fd = base::testing::bindLoopback(SOCK_DGRAM);
  ~far() { ::close(fd); }
  netip::AddrPort addr() const { return {netip::Addr::v4(127, 0, 0, 1), base::testing::portOf(fd)}; }
  void sendTo(const netip::AddrPort& to, std::span<const uint8_t> d, int times) {
    sockaddr_storage ss;
    socklen_t sl = to.toSockaddr(&ss);
    for (int i = 0; i < times; i++) ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), sl);
  }
  // Reads whatever arrived; how many datagrams.
  size_t drain() {
    size_t n = 0;
    uint8_t b[2048];
    while (::recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) n++;
    return n;
  }
};

TEST(SteadyState, DatagramsBothWaysAllocateNothing) {
  Options o;
  o.NodeKey.b.fill(1);
  o.DiscoKey = *disco::GenerateKey();
  o.localNetworks = [] { return std::vector<netip::Prefix>{}; };
  o.localAddrs6 = [] { return std::vector<netip::Addr>{}; };
  auto conn = std::move(*Conn::New(std::move(o)));
  auto opened = conn->open(0);
  ASSERT_TRUE(opened.has_value());
  auto& rf = opened->receivers[0];
  far peer;
  Key pk;
  pk.b.fill(2);
  conn->SetPeers({PeerConfig{pk, disco::GenerateKey()->Public(), {peer.addr()}}});
  auto ep = conn->parseEndpoint(pk.hex());
  ASSERT_TRUE(ep.has_value());

  // Transport-data-shaped datagrams (type 4), as a tunnel carries them.
  std::vector<uint8_t> dgram(1200, 0x5a);
  dgram[0] = 4, dgram[1] = dgram[2] = dgram[3] = 0;
  std::vector<std::vector<uint8_t>> store(Conn::kEngineBatch, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(Conn::kEngineBatch);
  std::vector<wireguard::conn::EndpointPtr> eps(Conn::kEngineBatch);
  std::vector<std::span<const uint8_t>> out(64, std::span<const uint8_t>(dgram));
  netip::AddrPort self{netip::Addr::v4(127, 0, 0, 1), conn->Port()};

  auto round = [&](bool count) {
    peer.sendTo(self, dgram, 64);
    size_t got = 0;
    while (got < 64) {
      tCounting = count;
      auto n = rf(bufs, sizes, eps);
      tCounting = false;
      ASSERT_TRUE(n.has_value());
      got += *n;
    }
    tCounting = count;
    auto s = conn->send(out, **ep);
    tCounting = false;
    ASSERT_TRUE(s.has_value());
  };
  for (int i = 0; i < 5; i++) round(false);
  gAllocs = 0;
  for (int i = 0; i < 50; i++) round(true);
  EXPECT_EQ(gAllocs.load(), 0u) << "allocations while 3200 datagrams came in and 3200 went out";
  EXPECT_GT(peer.drain(), 0u);
  for (auto& e : eps) e.reset();
  conn->close();
  conn->Close();
}

}  // namespace
}  // namespace vintrel::magicsock
