// Ownership around the coordinator: groups hold observations of their own, so the host destroys
// its handles right after push; exposures hold the observations and the calibration, so they
// outlive the coordinator and the runtime and may be read and destroyed on another thread while
// the coordinator goes on. Run under AddressSanitizer (use after free, leaks) and
// ThreadSanitizer (the reference counts).

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coordinator_fixture.h"
#include "kavor_runtime.h"

namespace {

using kavor_test::camera_frame;
using kavor_test::CoordinatorPtr;
using kavor_test::ExposurePtr;
using kavor_test::ObservationPtr;
using kavor_test::PointItem;
using kavor_test::RuntimePtr;
using kavor_test::str;

constexpr int kCameras = 3;

RuntimePtr runtime_of(int cameras) {
  return kavor_test::make_runtime(*kavor_test::calibration(kavor_test::ring_rig(cameras)),
                                  kavor_test::camera_names(cameras));
}

// Pushes camera c's frame of `trigger` with one point at (trigger, c), destroying the handle
// at once.
int push(KavorCoordinator* coordinator, int camera, std::uint64_t trigger) {
  kavor_test::ObservationBuilder b = camera_frame(camera, trigger);
  b.points = {PointItem{static_cast<double>(trigger), static_cast<double>(camera), 3, 200, 900.0, 4}};
  ObservationPtr observation = kavor_test::decode(b.encode());
  return kavor_coordinator_push(coordinator, observation.get(), 0, 0, 0, nullptr, 0);
}

// Reads everything an exposure of `trigger` shows and reconstructs it.
bool readable(const KavorExposure* exposure, std::uint64_t trigger) {
  KavorGroupInfo info{};
  KavorObservationView views[kCameras]{};
  if (kavor_exposure_group_info(exposure, &info, views, kCameras) != 0) return false;
  if (info.trigger_id != trigger || str(info.epoch_id) != kavor_test::kEpoch) return false;
  for (std::uint32_t j = 0; j < info.observation_count; ++j) {
    if (str(views[j].node_id) != "cam-" + std::to_string(j)) return false;
    if (views[j].point_count != 1 || views[j].points[0].x != static_cast<double>(trigger)) return false;
  }
  // The point is possibly merged, so excluded: every reconstruction answers 0 at once.
  auto output = std::make_unique<KavorOutput>();
  return kavor_runtime_reconstruct(exposure, nullptr, nullptr, output.get(), nullptr, nullptr, 0) == 0;
}

TEST(CoordinatorLifetime, ExposuresOutliveTheCoordinatorAndTheRuntime) {
  RuntimePtr runtime = runtime_of(kCameras);
  CoordinatorPtr coordinator(kavor_coordinator_create(runtime.get(), 1'000'000, nullptr, 0));
  ASSERT_NE(coordinator, nullptr);
  runtime.reset();  // the coordinator shares the calibration

  std::vector<ExposurePtr> exposures;
  for (std::uint64_t t = 1; t <= 4; ++t) {
    for (int c = 0; c < kCameras; ++c) ASSERT_EQ(push(coordinator.get(), c, t), 0);
    exposures.emplace_back(kavor_coordinator_pop(coordinator.get(), nullptr, 0));
    ASSERT_NE(exposures.back(), nullptr);
  }
  // Groups still queued when the coordinator goes are freed with it.
  ASSERT_EQ(push(coordinator.get(), 0, 5), 0);
  for (int c = 0; c < kCameras; ++c) ASSERT_EQ(push(coordinator.get(), c, 6), 0);
  coordinator.reset();

  for (std::size_t i = 0; i < exposures.size(); ++i) EXPECT_TRUE(readable(exposures[i].get(), i + 1)) << i;
}

// The host's thread pushes and pops; a second thread reads and destroys each exposure, so the
// last references to observations and calibration are released there while the coordinator
// takes new ones.
TEST(CoordinatorLifetime, ExposuresReleasedOnAnotherThread) {
  RuntimePtr runtime = runtime_of(kCameras);
  CoordinatorPtr coordinator(kavor_coordinator_create(runtime.get(), 1'000'000, nullptr, 0));
  ASSERT_NE(coordinator, nullptr);
  constexpr std::uint64_t kTriggers = 200;

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<KavorExposure*> handed;
  bool done = false;
  bool all_readable = true;
  std::thread reader([&] {
    std::uint64_t expected = 1;
    for (;;) {
      std::unique_lock lock(mutex);
      ready.wait(lock, [&] { return !handed.empty() || done; });
      if (handed.empty()) return;
      KavorExposure* exposure = handed.front();
      handed.pop_front();
      lock.unlock();
      if (!readable(exposure, expected++)) all_readable = false;
      kavor_runtime_exposure_destroy(exposure);
    }
  });

  // Returns early on a failed assertion; the reader is stopped and joined either way.
  auto produce = [&] {
    for (std::uint64_t t = 1; t <= kTriggers; ++t) {
      for (int c = kCameras - 1; c >= 0; --c) ASSERT_EQ(push(coordinator.get(), c, t), 0);
      KavorExposure* exposure = kavor_coordinator_pop(coordinator.get(), nullptr, 0);
      ASSERT_NE(exposure, nullptr);
      {
        std::lock_guard lock(mutex);
        handed.push_back(exposure);
      }
      ready.notify_one();
      if (t == kTriggers / 2) runtime.reset();
    }
  };
  produce();
  coordinator.reset();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  ready.notify_one();
  reader.join();
  EXPECT_TRUE(all_readable);
}

}  // namespace
