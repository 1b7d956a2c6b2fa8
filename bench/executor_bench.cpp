// Fixed cost of one parallel run: an empty 1024-index loop at grain 32 on 4 workers, against the
// same loop run inline.
#include <benchmark/benchmark.h>

#include "geometry/executor.h"

namespace {

void empty_loop(benchmark::State& state, std::uint32_t workers) {
  kavor::Executor pool(workers, 1);
  std::atomic<std::uint64_t> sink{0};
  const std::function<void(std::uint64_t)> job = [&](std::uint64_t i) {
    benchmark::DoNotOptimize(i);
  };
  for (auto _ : state) pool.parallel_for(1024, job, 32);
  benchmark::DoNotOptimize(sink.load());
}

BENCHMARK_CAPTURE(empty_loop, inline_1_worker, 1u)->UseRealTime();
BENCHMARK_CAPTURE(empty_loop, parallel_4_workers, 4u)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
