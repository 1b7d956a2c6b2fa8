// The result of a reconstruction does not depend on the pool: no pool, pools of any size and
// threshold, and several threads sharing one pool give the same output bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "kavor_geometry.h"
#include "support/rig.h"

namespace {

// memset also zeroes padding, which value-initialisation alone need not do. memcmp over the whole
// struct then compares only what reconstruction wrote.
std::unique_ptr<KavorOutput> zeroed_output() {
  auto output = std::make_unique<KavorOutput>();
  std::memset(output.get(), 0, sizeof(KavorOutput));
  return output;
}

kavor_test::Exposure exposure(int cameras, int markers, std::uint64_t seed) {
  const kavor_test::Rig rig = kavor_test::ring_rig(cameras);
  std::mt19937_64 rng(seed);
  const std::vector<kavor_test::Vec3> points = kavor_test::random_markers(markers, rng);
  kavor_test::ObserveOptions options;
  options.noise_px = 0.2;
  options.clutter = 0.05;
  options.seed = seed;
  // The seed drives both the marker positions and the observation noise and clutter, so each
  // configuration is reproducible.
  kavor_test::Exposure e = kavor_test::observe(rig, points, options);
  // Two-view ghosts are plentiful beyond eight cameras; three views keep them under the
  // hypothesis limit.
  e.input->min_views = cameras > 8 ? 3 : 2;
  return e;
}

struct Pool {
  std::uint32_t workers;
  std::uint32_t threshold;
};

// Each case has its own camera count, marker count and seed (seed = camera count). The output of
// kavor_reconstruct without a pool is the reference.
TEST(Determinism, SameBytesWithAndWithoutPools) {
  for (const auto& [cameras, markers] : {std::pair{5, 25}, std::pair{8, 40}, std::pair{16, 45}}) {
    const kavor_test::Exposure e = exposure(cameras, markers, static_cast<std::uint64_t>(cameras));
    char error[256];
    const auto reference = zeroed_output();
    ASSERT_EQ(kavor_reconstruct(e.input.get(), reference.get(), error, sizeof error), 0) << error;
    ASSERT_GT(reference->point_count, 0u);
    // Ranges from one worker to the largest accepted pool. Threshold 1024 keeps most loops inline,
    // while threshold 1 sends every loop with at least one whole chunk to the workers.
    for (const Pool p : {Pool{1, 1}, Pool{2, 1}, Pool{8, 1}, Pool{8, 3}, Pool{16, 1024}}) {
      KavorExecutor* pool = kavor_executor_create(p.workers, p.threshold, error, sizeof error);
      ASSERT_NE(pool, nullptr) << error;
      const auto output = zeroed_output();
      EXPECT_EQ(kavor_reconstruct_with_executor(pool, e.input.get(), output.get(), error, sizeof error), 0) << error;
      EXPECT_EQ(std::memcmp(output.get(), reference.get(), sizeof(KavorOutput)), 0)
          << cameras << " cameras, " << p.workers << " workers, threshold " << p.threshold;
      kavor_executor_destroy(pool);
    }
  }
}

struct Failure {
  const char* name;
  void (*edit)(KavorInput&);
  int status;
  const char* message;
};

// A failure in a stage spread over the pool (preparation, seeding, hypotheses) ends every call
// alike: the same status and message, the header cleared and not one point byte written.
TEST(Determinism, FailuresAreTheSameOnEveryPool) {
  // The seed and hypothesis limits fail in association with status 2. The planted calibration
  // failure fails earlier with status 1, and camera 5's negative fy outranks camera 9's count and
  // camera 13's NaN.
  const Failure failures[] = {
      {"seed limit", [](KavorInput& in) { in.max_seeds = 700; }, 2, "association seed limit exceeded (700)"},
      {"hypothesis limit", [](KavorInput& in) { in.max_hypotheses = 9; }, 2,
       "association hypothesis limit exceeded (9)"},
      {"lowest failing camera",
       [](KavorInput& in) {
         in.cameras[13].detections[0].x = std::numeric_limits<double>::quiet_NaN();
         in.cameras[5].fy = -1.0;
         in.cameras[9].detection_count = 99;
       },
       1, "invalid camera calibration"},
  };
  for (const Failure& f : failures) {
    // A fresh exposure for each failure keeps edits from accumulating.
    kavor_test::Exposure e = exposure(16, 45, 16);
    f.edit(*e.input);
    // Zero workers stands for no pool: the call then goes through kavor_reconstruct.
    for (const Pool p : {Pool{0, 1}, Pool{1, 1}, Pool{2, 1}, Pool{8, 1}, Pool{16, 2}}) {
      char error[256];
      KavorExecutor* pool =
          p.workers == 0 ? nullptr : kavor_executor_create(p.workers, p.threshold, error, sizeof error);
      auto output = std::make_unique<KavorOutput>();
      // Filling with 0x5a exposes any write. The header counts must be cleared to zero, while
      // every point byte must keep the fill.
      std::memset(output.get(), 0x5a, sizeof(KavorOutput));
      const int status = pool != nullptr
                             ? kavor_reconstruct_with_executor(pool, e.input.get(), output.get(), error, sizeof error)
                             : kavor_reconstruct(e.input.get(), output.get(), error, sizeof error);
      EXPECT_EQ(status, f.status) << f.name << ", " << p.workers << " workers";
      EXPECT_STREQ(error, f.message) << f.name << ", " << p.workers << " workers";
      EXPECT_EQ(output->point_count, 0u);
      EXPECT_EQ(output->ambiguous_candidates, 0u);
      const auto* points = reinterpret_cast<const unsigned char*>(output->points);
      EXPECT_TRUE(std::all_of(points, points + sizeof(output->points), [](unsigned char b) { return b == 0x5a; }))
          << f.name << ", " << p.workers << " workers";
      // pool is null in the zero-worker case; destroying null is accepted, as the executor tests
      // show.
      kavor_executor_destroy(pool);
    }
  }
}

TEST(Determinism, ThreadsSharingOnePoolAgree) {
  const kavor_test::Exposure e = exposure(8, 40, 3);
  char error[256];
  const auto reference = zeroed_output();
  ASSERT_EQ(kavor_reconstruct(e.input.get(), reference.get(), error, sizeof error), 0) << error;
  KavorExecutor* pool = kavor_executor_create(4, 1, error, sizeof error);
  ASSERT_NE(pool, nullptr) << error;
  std::vector<std::unique_ptr<KavorOutput>> outputs;
  for (int t = 0; t < 3; ++t) outputs.push_back(zeroed_output());
  std::vector<int> status(3, -1);
  {
    // The jthreads join when the block ends, so every status and output is complete before the
    // checks. Each thread writes only its own slots.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 3; ++round) {
          // A null error buffer with size zero is accepted. Three rounds per thread make calls on
          // the shared pool overlap.
          status[t] = kavor_reconstruct_with_executor(pool, e.input.get(), outputs[t].get(), nullptr, 0);
        }
      });
    }
  }
  for (int t = 0; t < 3; ++t) {
    EXPECT_EQ(status[t], 0);
    EXPECT_EQ(std::memcmp(outputs[t].get(), reference.get(), sizeof(KavorOutput)), 0) << "thread " << t;
  }
  kavor_executor_destroy(pool);
}

}  // namespace
