// Run as root for the real-engine cases (they unshare a network namespace;
// without the privilege they are skipped):
//   build/bench/engine/engine_apply_bench --benchmark_counters_tabular=true
#include <sched.h>

#include <cstdio>

#include <benchmark/benchmark.h>

#include "bench/big_map.h"
#include "engine/apply.h"
#include "engine/engine.h"
#include "engine/engine_fakes_test.h"
#include "wgkey/wgkey.h"

using namespace vintrel;
using namespace vintrel::client;
using namespace vintrel::engine;

namespace {

bool inOwnNetns = false;

using bench::bigMap;

void BM_BuildPeerSetup(benchmark::State& state) {
  auto m = bigMap(static_cast<int>(state.range(0)));
  routePlan plan;
  for (auto _ : state) {
    auto s = buildPeerSetup(m, serviceRoutes(m), {}, plan, {});
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildPeerSetup)->Arg(50)->Arg(500);

// The engine over an in-memory system: the cost of apply itself.
void BM_ApplyInMemory(benchmark::State& state) {
  engine::testing::EngineFixture fx;
  auto a = bigMap(static_cast<int>(state.range(0)));
  auto b = bigMap(static_cast<int>(state.range(0)), 1);
  bool flip = false;
  for (auto _ : state) {
    auto r = fx.e->apply(State{}, flip ? a : b);
    if (!r) state.SkipWithError(r.error().message().c_str());
    flip = !flip;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ApplyInMemory)->Arg(500)->Unit(benchmark::kMillisecond);

std::shared_ptr<engine::engine> realEngine(benchmark::State& state) {
  auto kp = wgkey::Generate();
  auto dk = disco::GenerateKey();
  State st;
  st.privateKey = kp->privateKey;
  st.publicKey = kp->publicKey;
  st.interface = "velmora0";
  auto e = newEngine("", *dk, {}, st);
  if (!e) {
    state.SkipWithError(e.error().message().c_str());
    return nullptr;
  }
  return *e;
}

// The first map on a fresh engine: address, 500 WireGuard peers and 550
// routes through rtnetlink.
void BM_ApplyRealFirst(benchmark::State& state) {
  if (!inOwnNetns) return state.SkipWithError("needs root (a network namespace of its own)");
  auto m = bigMap(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto e = realEngine(state);
    if (!e) return;
    state.ResumeTiming();
    auto r = e->apply(State{}, m);
    state.PauseTiming();
    if (!r) state.SkipWithError(r.error().message().c_str());
    e->close(false);
    e.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ApplyRealFirst)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(10);

// A map that differs only in endpoints: WireGuard gets the whole text, the
// system nothing.
void BM_ApplyRealSteady(benchmark::State& state) {
  if (!inOwnNetns) return state.SkipWithError("needs root (a network namespace of its own)");
  auto e = realEngine(state);
  if (!e) return;
  auto a = bigMap(static_cast<int>(state.range(0)));
  auto b = bigMap(static_cast<int>(state.range(0)), 1);
  // The peers come in before the clock runs.
  if (auto r = e->apply(State{}, a); !r) return state.SkipWithError(r.error().message().c_str());
  bool flip = false;
  for (auto _ : state) {
    auto r = e->apply(State{}, flip ? a : b);
    if (!r) state.SkipWithError(r.error().message().c_str());
    flip = !flip;
  }
  e->close(false);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ApplyRealSteady)->Arg(500)->Unit(benchmark::kMillisecond);

// Half the peers leave, then come back: removals, route deletions and adds.
void BM_ApplyRealChurn(benchmark::State& state) {
  if (!inOwnNetns) return state.SkipWithError("needs root (a network namespace of its own)");
  auto e = realEngine(state);
  if (!e) return;
  int n = static_cast<int>(state.range(0));
  auto full = bigMap(n);
  auto half = full;
  half.peers.resize(n / 2);
  if (auto r = e->apply(State{}, full); !r) return state.SkipWithError(r.error().message().c_str());
  bool flip = false;
  for (auto _ : state) {
    auto r = e->apply(State{}, flip ? full : half);
    if (!r) state.SkipWithError(r.error().message().c_str());
    flip = !flip;
  }
  e->close(false);
  state.SetItemsProcessed(state.iterations() * n / 2);
}
BENCHMARK(BM_ApplyRealChurn)->Arg(500)->Unit(benchmark::kMillisecond);

// The OS side alone: 550 routes onto the adapter through rtnetlink and
// off again (one sync each way).
void BM_RouteSyncReal(benchmark::State& state) {
  if (!inOwnNetns) return state.SkipWithError("needs root (a network namespace of its own)");
  auto e = realEngine(state);
  if (!e) return;
  auto m = bigMap(static_cast<int>(state.range(0)));
  std::vector<netip::Prefix> want;
  for (const auto& p : m.peers) want.push_back({*netip::Addr::parse(p.ipv4), 32});
  for (const auto& p : m.peers)
    if (!p.routes.empty()) want.push_back(*netip::Prefix::parse(p.routes[0]));
  sortPrefixes(want);
  for (auto _ : state) {
    if (auto r = syncRoutes(e->iface, want, {}); !r) return state.SkipWithError(r.error().message().c_str());
    if (auto r = syncRoutes(e->iface, {}, want); !r) return state.SkipWithError(r.error().message().c_str());
  }
  e->close(false);
  state.SetItemsProcessed(state.iterations() * want.size() * 2);
}
BENCHMARK(BM_RouteSyncReal)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every task of the engine shares it.
  inOwnNetns = ::unshare(CLONE_NEWNET) == 0;
  if (!inOwnNetns) std::fprintf(stderr, "not root: the real-engine benchmarks are skipped\n");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
