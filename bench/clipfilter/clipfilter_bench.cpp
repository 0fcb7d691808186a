// The clipboard filter's cost per copy.
//   build/bench/clipfilter/clipfilter_bench
#include <benchmark/benchmark.h>

#include <string>

#include "clipfilter/clipfilter.h"
#include "clipfilter/leak_rules.h"

using namespace vintrel;

namespace {

const std::string kMessage = "Lunch at noon? The usual place works for me, see you there.";

std::string codePage() {
  std::string out;
  for (int i = 0; i < 40; i++)
    out += "  for (int i = 0; i < n; ++i) {\n    total += values[i] * weight; // running sum " + std::to_string(i) +
           "\n  }\n";
  return out;
}

std::string fullCopy() {
  std::string out;
  while (out.size() < clipfilter::kDefaultMaxBytes - 100) out += kMessage + "\n";
  return out;
}

void verdict(benchmark::State& state, const std::string& text) {
  clipfilter::Rules rules;
  (void)rules.Allows(text);  // the table is compiled on first use
  for (auto _ : state) benchmark::DoNotOptimize(rules.Allows(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// The yardstick: every leak rule's pattern run on the copy, as without the
// keyword gate.
void everyPattern(benchmark::State& state, const std::string& text) {
  const auto& t = clipfilter::leakRules();
  for (auto _ : state)
    for (const auto& r : t.rules) benchmark::DoNotOptimize(RE2::PartialMatch(text, *r.re));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_AllowsMessage(benchmark::State& s) { verdict(s, kMessage); }
void BM_EveryPatternMessage(benchmark::State& s) { everyPattern(s, kMessage); }
void BM_AllowsCodePage(benchmark::State& s) { verdict(s, codePage()); }
void BM_EveryPatternCodePage(benchmark::State& s) { everyPattern(s, codePage()); }
void BM_Allows64KB(benchmark::State& s) { verdict(s, fullCopy()); }
void BM_EveryPattern64KB(benchmark::State& s) { everyPattern(s, fullCopy()); }

void BM_CompileTable(benchmark::State& state) {
  auto data = *clipfilter::parseLeakData(clipfilter::kLeakRulesJSON);
  for (auto _ : state) benchmark::DoNotOptimize(clipfilter::compileLeakTable(data));
}

}  // namespace

BENCHMARK(BM_AllowsMessage);
BENCHMARK(BM_EveryPatternMessage);
BENCHMARK(BM_AllowsCodePage);
BENCHMARK(BM_EveryPatternCodePage);
BENCHMARK(BM_Allows64KB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EveryPattern64KB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileTable)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
