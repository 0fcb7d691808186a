// Batches of 128 inbound packets (1240 bytes, as through a 1280-byte
// tunnel) written down through the filter's layer to a device that drops
// them, and outbound batches read up through it: with no filter, and with
// 100 rules and flow logging on. Inbound packets either answer a connection
// this side opened (reply tracking) or are judged by the rules, the last of
// which allows them; refused ones show the cost of a flood.
#include <benchmark/benchmark.h>

#include <cstring>

#include "filter/filter_tun.h"
#include "filter/testpackets_test.h"

namespace vintrel::filter {
namespace {

using testing::pkt;

constexpr size_t kBatch = 128;
constexpr size_t kOffset = 16;
constexpr size_t kPayload = 1240 - 40;

// The device below: takes every batch, keeps nothing.
class sinkTUN final : public wireguard::tun::Device {
 public:
  std::vector<std::vector<uint8_t>> toRead;
  base::Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    for (size_t i = 0; i < bufs.size(); i++) {
      const auto& p = toRead[i % toRead.size()];
      std::memcpy(bufs[i].data() + offset, p.data(), p.size());
      sizes[i] = p.size();
    }
    return bufs.size();
  }
  base::Result<size_t> write(std::span<const std::span<uint8_t>> bufs, size_t) override { return bufs.size(); }
  size_t batchSize() const override { return kBatch; }
  base::Result<int> mtu() override { return 1280; }
  base::Result<std::string> name() override { return std::string("bench0"); }
  base::Queue<uint32_t>& events() override { return events_; }
  base::Status close() override { return {}; }

 private:
  base::Queue<uint32_t> events_{1};
};

// 99 rules that miss (other ports, other networks), then the one that
// lets TCP 5201 in from the mesh.
std::vector<compiledRule> hundredRules() {
  std::vector<compiledRule> rules;
  for (int i = 0; i < 99; i++) {
    compiledRule r;
    r.src = {*netip::Prefix::parse(fmt::format("10.{}.0.0/16", i))};
    r.dst = {*netip::Prefix::parse(fmt::format("100.64.{}.0/24", 100 + i))};
    r.proto = i % 3 == 0 ? kProtoUDP : kProtoTCP;
    r.ports = {{uint16_t(1000 + i), uint16_t(1000 + i)}, {uint16_t(20000 + i), uint16_t(20100 + i)}};
    rules.push_back(r);
  }
  compiledRule last;
  last.src = {*netip::Prefix::parse("100.64.0.0/10")};
  last.dst = {*netip::Prefix::parse("100.64.0.0/10")};
  last.proto = kProtoTCP;
  last.ports = {{5201, 5201}};
  rules.push_back(last);
  return rules;
}

enum mode { none, replies, rules, refused };

struct rig {
  std::shared_ptr<sinkTUN> dev = std::make_shared<sinkTUN>();
  filterTUN f{dev};
  std::vector<std::vector<uint8_t>> storage;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes = std::vector<size_t>(kBatch);

  explicit rig(mode m) {
    if (m != none) {
      f.set(hundredRules());
      f.setFlowLogging(true);
    }
    // Inbound: 8 connections of a peer; to 5201 (allowed) or 5301 (not).
    uint16_t port = m == refused ? 5301 : 5201;
    for (size_t i = 0; i < kBatch; i++) {
      auto p = pkt{.src = "100.64.0.9", .dst = "100.64.0.5", .sport = uint16_t(40000 + i % 8), .dport = port,
                   .payload = kPayload, .tcpFlags = 0x10}
                   .build();
      std::vector<uint8_t> b(kOffset);
      b.insert(b.end(), p.begin(), p.end());
      storage.push_back(std::move(b));
    }
    for (auto& s : storage) bufs.emplace_back(s);
    // Outbound: this side's half of the same connections.
    for (size_t i = 0; i < 8; i++)
      dev->toRead.push_back(pkt{.src = "100.64.0.5", .dst = "100.64.0.9", .sport = port,
                                .dport = uint16_t(40000 + i), .payload = 0, .tcpFlags = 0x10}
                                .build());
    if (m == replies) readBatch();  // this side answered: the connections are noted
  }
  void readBatch() {
    std::vector<std::vector<uint8_t>> out(kBatch, std::vector<uint8_t>(kOffset + 1300));
    std::vector<std::span<uint8_t>> spans(out.begin(), out.end());
    (void)f.read(spans, sizes, kOffset);
  }
};

void BM_Inbound(benchmark::State& state) {
  rig r(static_cast<mode>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(r.f.write(r.bufs, kOffset));
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * (kPayload + 40));
}
BENCHMARK(BM_Inbound)->ArgName("mode")->Arg(none)->Arg(replies)->Arg(rules)->Arg(refused);

void BM_Outbound(benchmark::State& state) {
  rig r(static_cast<mode>(state.range(0)));
  std::vector<std::vector<uint8_t>> out(kBatch, std::vector<uint8_t>(kOffset + 1300));
  std::vector<std::span<uint8_t>> spans(out.begin(), out.end());
  for (auto _ : state) benchmark::DoNotOptimize(r.f.read(spans, r.sizes, kOffset));
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Outbound)->ArgName("mode")->Arg(none)->Arg(rules);

}  // namespace
}  // namespace vintrel::filter

BENCHMARK_MAIN();
