// Decoding of observations: the smallest one, and realistic frames with 64 and 512 points.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "runtime/wire_decode.h"
#include "support/observation_builder.h"

namespace {

using kavor_test::ObservationBuilder;

// A hardware-synchronised frame as a capture node sends it, with `points` detections.
kavor_test::Bytes frame(std::size_t points) {
  ObservationBuilder b;
  b.source_id = "live";
  b.node_id = "node-03";
  b.node_run_id = "run-2f9c41";
  b.camera_serial = "24117293";
  b.camera_stream_id = "mono8-0";
  b.frame_seq = 918273;
  b.camera_frame_id = 918301;
  b.received = kavor_test::StampItem{1712345678901234567u, "host-monotonic", 0, 1500};
  b.exposure_timestamp = kavor_test::StampItem{88123456789u, "trigger-controller", 2, std::nullopt};
  b.sync_state = 1;
  b.epoch_id = "epoch-42";
  b.trigger_id = 77001;
  b.config_revision = 7;
  b.detector_revision = "threshold-blob-v1";
  b.capture_loss = 0;
  b.processing_loss = 0;
  b.transport_loss = 0;
  for (std::size_t i = 0; i < points; ++i) {
    const double t = static_cast<double>(i);
    b.points.push_back({std::fmod(t * 37.13 + 11.7, 1440.0), std::fmod(t * 91.37 + 5.3, 1080.0), 20 + i % 40,
                        180 + i % 76, 3100.5 + t * 17.25, i % 3 == 0 ? 2u : 0u});
  }
  return b.encode();
}

void decode(benchmark::State& state, const kavor_test::Bytes& bytes) {
  for (auto _ : state) benchmark::DoNotOptimize(kavor_wire::decode(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["bytes"] = static_cast<double>(bytes.size());
}

void BM_DecodeSmallest(benchmark::State& state) { decode(state, ObservationBuilder{}.encode()); }
void BM_Decode64Points(benchmark::State& state) { decode(state, frame(64)); }
void BM_Decode512Points(benchmark::State& state) { decode(state, frame(512)); }

BENCHMARK(BM_DecodeSmallest)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode64Points)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode512Points)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
