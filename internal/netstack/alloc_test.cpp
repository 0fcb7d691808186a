// The full node's packet chain between the TUN and the WireGuard device
// (port mapping, forwarding router, packet filter) allocates nothing per
// packet while nothing is served and no filter is in force: reads and
// writes through the chain are counted allocation by allocation on the
// calling thread once warmed up.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/count_allocs_test.h"
#include "filter/filter_tun.h"
#include "filter/port_map.h"
#include "netstack/router.h"

namespace {
thread_local bool tCounting = false;
}  // namespace

bool vintrel::testing::countThisAllocation() { return tCounting; }
using vintrel::testing::gAllocs;

namespace vintrel::netstack {
namespace {

constexpr size_t kOffset = 16;

// A TUN that fills every buffer with one TCP packet and takes every write.
class loopTUN final : public wireguard::tun::Device {
 public:
  explicit loopTUN(std::vector<uint8_t> pkt) : pkt_(std::move(pkt)) {}
  base::Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    for (size_t i = 0; i < bufs.size(); i++) {
      std::memcpy(bufs[i].data() + offset, pkt_.data(), pkt_.size());
      sizes[i] = pkt_.size();
    }
    return bufs.size();
  }
  base::Result<size_t> write(std::span<const std::span<uint8_t>> bufs, size_t) override {
    written += bufs.size();
    return bufs.size();
  }
  size_t batchSize() const override { return 64; }
  base::Result<int> mtu() override { return 1280; }
  base::Result<std::string> name() override { return std::string("velmora0"); }
  base::Queue<uint32_t>& events() override { return events_; }
  base::Status close() override { return {}; }
  size_t written = 0;

 private:
  std::vector<uint8_t> pkt_;
  base::Queue<uint32_t> events_{4};
};

std::vector<uint8_t> tcpPacket() {
  std::vector<uint8_t> p(1240, 0);
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[9] = 6;
  const uint8_t src[4] = {100, 64, 0, 5}, dst[4] = {100, 64, 0, 9};
  std::memcpy(p.data() + 12, src, 4);
  std::memcpy(p.data() + 16, dst, 4);
  p[20] = 0x1f, p[21] = 0x90, p[22] = 0xc3, p[23] = 0x50;  // 8080 -> 50000
  p[32] = 0x50;
  return p;
}

TEST(SteadyState, ChainAllocatesNothingPerPacketWhileNothingIsServed) {
  auto tun = std::make_shared<loopTUN>(tcpPacket());
  auto portMap = std::make_shared<filter::portMapTUN>(tun);
  // A hosted service's mapping on another address: looked at, not matched.
  portMap->add(*netip::Addr::parse("100.64.0.5"), 80, 41000);
  auto router = std::make_shared<netstackRouter>(portMap);
  auto chain = std::make_shared<filter::filterTUN>(router);

  std::vector<std::vector<uint8_t>> store(64, std::vector<uint8_t>(kOffset + 2048));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(64);
  auto round = [&](bool count) {
    tCounting = count;
    auto n = chain->read(bufs, sizes, kOffset);
    auto w = chain->write(bufs, kOffset);
    tCounting = false;
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 64u);
    ASSERT_TRUE(w);
  };
  for (int i = 0; i < 5; i++) round(false);
  gAllocs = 0;
  for (int i = 0; i < 200; i++) round(true);
  EXPECT_EQ(gAllocs.load(), 0u) << "allocations while 12800 packets went each way";
  EXPECT_EQ(tun->written, 205u * 64);
  (void)chain->close();
}

}  // namespace
}  // namespace vintrel::netstack
