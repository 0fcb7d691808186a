//   build/bench/lock/lock_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include "base/codec.h"
#include "client/lock_node.h"
#include "lock/lock.h"

using namespace vintrel;

namespace {

lock::PrivateKey keyN(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  return *lock::KeyFromSeed(seed);
}

std::vector<client::Peer> signedPeers(int n, const lock::PrivateKey& k) {
  std::vector<client::Peer> ps;
  for (int i = 0; i < n; ++i) {
    client::Peer p;
    std::string key(32, '\0');
    key[0] = char(i);
    key[1] = char(i >> 8);
    p.nodeKey = base::base64Encode(key);
    p.id = "n" + std::to_string(i);
    p.name = "peer" + std::to_string(i);
    p.lockSig = lock::SignNode(k, p.nodeKey, p.id)->toJSON();
    ps.push_back(std::move(p));
  }
  return ps;
}

// The yardstick: one bare Ed25519 verification per peer.
void BM_Ed25519Verify(benchmark::State& state) {
  auto k = keyN(1);
  lock::PublicKey pub;
  std::copy(k.pub().begin(), k.pub().end(), pub.begin());
  auto sig = *lock::ed25519Sign(k, "velmora-lock-node:v1:AAAA");
  for (auto _ : state)
    for (int i = 0; i < state.range(0); ++i)
      benchmark::DoNotOptimize(lock::ed25519Verify(pub, "velmora-lock-node:v1:AAAA", sig));
  state.counters["peers"] = double(state.range(0));
}
BENCHMARK(BM_Ed25519Verify)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_LockFilter(benchmark::State& state) {
  auto k = keyN(1);
  lock::Update g = lock::Genesis({lock::KeyOf(k)}, {"S"});
  (void)g.Sign(k);
  lock::State st = *lock::Verify({g});
  auto peers = signedPeers(int(state.range(0)), k);
  for (auto _ : state) {
    auto f = client::lockFilter(st, peers);
    benchmark::DoNotOptimize(f);
  }
  state.counters["peers"] = double(state.range(0));
}
BENCHMARK(BM_LockFilter)->Arg(500)->Unit(benchmark::kMillisecond);

// The loop's case: the next map holds the same signatures.
void BM_LockFilterNextMap(benchmark::State& state) {
  auto k = keyN(1);
  lock::Update g = lock::Genesis({lock::KeyOf(k)}, {"S"});
  (void)g.Sign(k);
  lock::State st = *lock::Verify({g});
  auto peers = signedPeers(int(state.range(0)), k);
  client::nodeSigCache cache;
  client::lockFilter(st, peers, &cache);
  for (auto _ : state) {
    auto f = client::lockFilter(st, peers, &cache);
    benchmark::DoNotOptimize(f);
  }
  state.counters["peers"] = double(state.range(0));
}
BENCHMARK(BM_LockFilterNextMap)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_VerifyWholeChain(benchmark::State& state) {
  auto k1 = keyN(1), k2 = keyN(2);
  std::vector<lock::Update> chain;
  lock::Update g = lock::Genesis({lock::KeyOf(k1)}, {"S"});
  (void)g.Sign(k1);
  chain.push_back(g);
  while (chain.size() < size_t(state.range(0))) {
    lock::Update u;
    u.kind = chain.size() % 2 ? lock::kAddKey : lock::kRemoveKey;
    u.prev = chain.back().ID();
    u.keys = {lock::KeyOf(k2)};
    (void)u.Sign(k1);
    chain.push_back(u);
  }
  for (auto _ : state) benchmark::DoNotOptimize(lock::Verify(chain));
  state.counters["updates"] = double(state.range(0));
}
BENCHMARK(BM_VerifyWholeChain)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
