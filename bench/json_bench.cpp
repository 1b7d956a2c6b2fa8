// JSON output: one number against snprintf("%.17g") on the same values, and the observation
// document of realistic 64- and 512-point frames against the number calls it makes and against
// decoding the same observation. Compare medians of one run: --benchmark_repetitions=10.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/encoding/json_writer.h"
#include "runtime/intake/observation.h"
#include "runtime/output/observation_document.h"
#include "support/observation_builder.h"

namespace {

// Room the observation document starts with; the number calls get the same.
constexpr std::size_t kReserve = 32768;

kavor_test::Bytes frame(std::size_t points) { return kavor_test::capture_frame("node-03", points).encode(); }

// The reals a document of `points` points writes: x, y and intensity_sum of each point.
std::vector<double> reals(std::size_t points) {
  const kavor::SharedObservation owned = [&] {
    const kavor_test::Bytes bytes = frame(points);
    return kavor::decode_owned(bytes.data(), bytes.size());
  }();
  std::vector<double> out;
  for (const KavorObservationPoint& p : owned->points) {
    out.push_back(p.x);
    out.push_back(p.y);
    out.push_back(p.intensity_sum);
  }
  return out;
}

void BM_Number(benchmark::State& state) {
  const std::vector<double> values = reals(512);
  for (auto _ : state) {
    kavor_json::Writer out(kReserve);
    for (const double v : values) out.number(v);
    benchmark::DoNotOptimize(out.text().data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

// The same values through the C library's formatting, appended the same way.
void BM_Snprintf17g(benchmark::State& state) {
  const std::vector<double> values = reals(512);
  for (auto _ : state) {
    std::string out;
    out.reserve(kReserve);
    for (const double v : values) {
      char buffer[64];
      const int n = std::snprintf(buffer, sizeof buffer, "%.17g", v);
      out.append(buffer, static_cast<std::size_t>(n));
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

// The number calls of one document alone: 3 per point.
void number_calls(benchmark::State& state, std::size_t points) {
  const std::vector<double> values = reals(points);
  for (auto _ : state) {
    kavor_json::Writer out(kReserve);
    for (const double v : values) out.number(v);
    benchmark::DoNotOptimize(out.text().data());
  }
  state.counters["calls"] = static_cast<double>(values.size());
}

void document(benchmark::State& state, std::size_t points) {
  const kavor_test::Bytes bytes = frame(points);
  const kavor::SharedObservation owned = kavor::decode_owned(bytes.data(), bytes.size());
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string text = kavor::observation_document(*owned);
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(size);
}

void decode(benchmark::State& state, std::size_t points) {
  const kavor_test::Bytes bytes = frame(points);
  for (auto _ : state) benchmark::DoNotOptimize(kavor::decode_owned(bytes.data(), bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_NumberCalls64Points(benchmark::State& state) { number_calls(state, 64); }
void BM_NumberCalls512Points(benchmark::State& state) { number_calls(state, 512); }
void BM_Document64Points(benchmark::State& state) { document(state, 64); }
void BM_Document512Points(benchmark::State& state) { document(state, 512); }
void BM_Decode64Points(benchmark::State& state) { decode(state, 64); }
void BM_Decode512Points(benchmark::State& state) { decode(state, 512); }

BENCHMARK(BM_Number)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Snprintf17g)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NumberCalls64Points)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Document64Points)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode64Points)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NumberCalls512Points)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Document512Points)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode512Points)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
