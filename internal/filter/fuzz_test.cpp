// Runs the fuzz body over mutations of well-formed packets, so that it
// keeps building and its checks hold on every build.
#include <random>

#include <gtest/gtest.h>

#include "filter/testpackets_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace vintrel::filter {
namespace {

using testing::pkt;

TEST(FuzzBody, MutatedPackets) {
  std::vector<std::vector<uint8_t>> seeds = {
      pkt{}.build(),
      pkt{.proto = kProtoUDP, .src = "10.1.2.3", .dst = "8.8.8.8", .dport = 53}.build(),
      pkt{.proto = kProtoICMP, .src = "100.64.0.9", .dst = "100.64.0.5"}.build(),
      pkt{.dst = "100.100.0.7", .dport = 80, .payload = 40}.build(),
      pkt{.fragOffset = 5}.build(),
      testing::ipv6Packet(),
  };
  std::mt19937 rng(1);
  for (int i = 0; i < 50000; i++) {
    auto b = seeds[rng() % seeds.size()];
    switch (rng() % 4) {
      case 0:
        b[rng() % b.size()] ^= static_cast<uint8_t>(1 << (rng() % 8));
        break;
      case 1:
        b.resize(rng() % (b.size() + 1));
        break;
      case 2:
        b[rng() % b.size()] = static_cast<uint8_t>(rng());
        break;
      default:
        b.push_back(static_cast<uint8_t>(rng()));
    }
    LLVMFuzzerTestOneInput(b.data(), b.size());
  }
}

}  // namespace
}  // namespace vintrel::filter
