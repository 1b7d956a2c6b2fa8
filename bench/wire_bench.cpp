// Decoding of observations: the smallest one, and realistic frames with 64 and 512 points.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "runtime/encoding/observation_decoder.h"
#include "support/observation_builder.h"

namespace {

using kavor_test::ObservationBuilder;

kavor_test::Bytes frame(std::size_t points) { return kavor_test::capture_frame("node-03", points).encode(); }

// The same bytes are decoded in every iteration. The result goes to DoNotOptimize, so the decode
// is not elided.
void decode(benchmark::State& state, const kavor_test::Bytes& bytes) {
  for (auto _ : state) benchmark::DoNotOptimize(kavor_wire::decode(bytes));
  // Total bytes over all iterations, so the report shows decode throughput. For example, 1000
  // iterations of a 2 KB frame count 2 MB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

// A default ObservationBuilder gives the smallest encoding, the floor for per-decode cost.
void BM_DecodeSmallest(benchmark::State& state) { decode(state, ObservationBuilder{}.encode()); }
void BM_Decode64Points(benchmark::State& state) { decode(state, frame(64)); }
void BM_Decode512Points(benchmark::State& state) { decode(state, frame(512)); }

BENCHMARK(BM_DecodeSmallest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode64Points)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode512Points)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
