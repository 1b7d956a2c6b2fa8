// Detectors share nothing: one per thread, run at the same time, each gives what a lone detector
// gives.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "kavor_detector.h"
#include "support/frames.h"

namespace {

// Four threads, each owning its own detector, run the shared frames for three rounds each and
// count, per thread, any failed run or any record that differs from a lone detector's.
TEST(DetectorThreads, DetectorsRunInParallel) {
  std::vector<kavor_test::Frame> frames;
  for (int k = 0; k < 4; ++k) frames.push_back(kavor_test::marker_frame(50 + 100 * k, 40 + k));
  std::vector<std::unique_ptr<KavorDetections>> expected;
  KavorDetector* lone = kavor_detector_create(nullptr, 0);
  for (const auto& frame : frames) {
    expected.push_back(std::make_unique<KavorDetections>());
    // Expected records come from one detector run sequentially, before any thread starts.
    ASSERT_EQ(kavor_detector_run(lone, frame.data(), frame.size(), expected.back().get(), nullptr, 0), 0);
  }
  kavor_detector_destroy(lone);

  constexpr int kThreads = 4;
  // Each counter is written only by its own thread and read after every join, so no lock is
  // needed.
  std::vector<int> mismatches(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      KavorDetector* detector = kavor_detector_create(nullptr, 0);
      auto out = std::make_unique<KavorDetections>();
      char error[128];
      for (int round = 0; round < 3; ++round) {
        for (std::size_t k = 0; k < frames.size(); ++k) {
          // Thread t starts at frame t, so thread 2, for example, takes frames 2, 3, 0, 1.
          const std::size_t f = (k + t) % frames.size();  // threads on different frames at once
          const int status =
              kavor_detector_run(detector, frames[f].data(), frames[f].size(), out.get(), error, sizeof(error));
          // The status must be 0 and the whole record must match byte for byte.
          if (status != 0 || std::memcmp(out.get(), expected[f].get(), sizeof(KavorDetections)) != 0) {
            ++mismatches[t];
          }
        }
      }
      kavor_detector_destroy(detector);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
