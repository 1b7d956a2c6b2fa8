#pragma once

// A coordinator over a three-camera runtime, driven through the exports only. Every push decodes
// its observation, pushes it and destroys the host's handle at once, so every test also checks
// that the groups hold observations of their own.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kavor_runtime.h"
#include "runtime_fixture.h"

namespace kavor_test {

inline const std::string kEpoch = "epoch-42";
inline const std::string kSource = "live";

// Camera `camera`'s frame of `trigger` in `epoch` as a hardware-synchronised node sends it, as
// the coordinator admits it: the exposure stamp comes from the trigger controller in the epoch's
// domain, with a value that only the trigger decides, so every camera of a trigger agrees.
inline ObservationBuilder camera_frame(int camera, std::uint64_t trigger, const std::string& epoch = kEpoch) {
  ObservationBuilder b = frame("cam-" + std::to_string(camera), trigger);
  b.epoch_id = epoch;
  b.exposure_timestamp->domain = epoch;
  b.exposure_timestamp->value = 1'000'000'000 + trigger * 10'000'000;
  return b;
}

// The group record and views of an exposure; the views live as long as `exposure`.
struct Popped {
  ExposurePtr exposure;
  std::string error;
  KavorGroupInfo info{};
  std::vector<KavorObservationView> views;
};

class CoordinatorTest : public ::testing::Test {
 protected:
  static constexpr int kCameras = 3;
  static constexpr std::uint64_t kTimeout = 1'000'000;

  void SetUp() override { start(kCameras, kTimeout); }

  // A new live coordinator over `cameras` calibrated cameras.
  void start(int cameras, std::uint64_t timeout_ns) {
    runtime = make_runtime(*calibration(ring_rig(cameras)), camera_names(cameras));
    ASSERT_NE(runtime, nullptr);
    char error[256] = "";
    coordinator.reset(kavor_coordinator_create(runtime.get(), timeout_ns, error, sizeof error));
    ASSERT_NE(coordinator, nullptr) << error;
    ASSERT_EQ(context(true, kSource, 0, ""), "");
  }

  // Pushes the observation and destroys the host's handle right away.
  int push(const ObservationBuilder& b, std::uint64_t now_ns = 0, std::uint64_t clock_ns = 0, int start_at_clock = 0) {
    ObservationPtr observation = decode(b.encode());
    char error[256] = "";
    const int answer =
        kavor_coordinator_push(coordinator.get(), observation.get(), now_ns, clock_ns, start_at_clock, error, sizeof error);
    EXPECT_NE(answer, -1) << error;
    return answer;
  }

  int push_frame(int camera, std::uint64_t trigger, std::uint64_t clock_ns = 0) {
    return push(camera_frame(camera, trigger), clock_ns, clock_ns);
  }

  // Pushes `cameras` cameras of `trigger`, from camera 0 up.
  void gather(std::uint64_t trigger, int cameras = kCameras, std::uint64_t clock_ns = 0) {
    for (int c = 0; c < cameras; ++c) ASSERT_EQ(push_frame(c, trigger, clock_ns), 0) << "camera " << c;
  }

  int flush(std::uint64_t now_ns, std::uint64_t clock_ns, int force = 0, int single = 0) {
    char error[256] = "";
    const int answer = kavor_coordinator_flush(coordinator.get(), now_ns, clock_ns, force, single, error, sizeof error);
    EXPECT_NE(answer, -1) << error;
    return answer;
  }

  // Sets the context; the message of a refusal, or "" on success.
  std::string context(bool live, const std::string& source, std::uint64_t playback_generation,
                      const std::string& take) {
    char error[256] = "";
    const int answer = kavor_coordinator_context(coordinator.get(), live ? 1 : 0, sv(source), playback_generation,
                                                 sv(take), error, sizeof error);
    EXPECT_EQ(answer == 0, std::string(error).empty()) << error;
    return error;
  }

  KavorCoordinatorStats stats() const {
    KavorCoordinatorStats out;
    std::memset(&out, 0xAB, sizeof out);
    kavor_coordinator_stats(coordinator.get(), &out);
    return out;
  }

  Popped pop() {
    Popped p;
    char error[256] = "stale";
    p.exposure.reset(kavor_coordinator_pop(coordinator.get(), error, sizeof error));
    p.error = error;
    if (p.exposure != nullptr) {
      p.views.resize(KAVOR_MAX_CAMERAS);
      EXPECT_EQ(kavor_exposure_group_info(p.exposure.get(), &p.info, p.views.data(), p.views.size()), 0);
      p.views.resize(p.info.observation_count);
    }
    return p;
  }

  // Trigger ids of the exposures popped until the queue is empty.
  std::vector<std::uint64_t> pop_all() {
    std::vector<std::uint64_t> triggers;
    for (Popped p = pop(); p.exposure != nullptr; p = pop()) triggers.push_back(p.info.trigger_id);
    return triggers;
  }

  KavorGroupInfo pending(std::uint64_t index) const {
    KavorGroupInfo info{};
    EXPECT_EQ(kavor_coordinator_pending(coordinator.get(), index, &info), 0) << index;
    return info;
  }

  std::vector<std::uint64_t> pending_triggers() const {
    std::vector<std::uint64_t> triggers;
    KavorGroupInfo info{};
    for (std::uint64_t i = 0; kavor_coordinator_pending(coordinator.get(), i, &info) == 0; ++i) {
      triggers.push_back(info.trigger_id);
    }
    return triggers;
  }

  RuntimePtr runtime;
  CoordinatorPtr coordinator;
};

}  // namespace kavor_test
