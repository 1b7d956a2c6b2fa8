#pragma once

// What the output suites share: settings whose texts live with them; a tracker, owner and plan
// made or refused through the exports, a computed plan and what finishing one gave; and a live
// coordinator that turns frames into exposures stamped as the output stages need them
// (generation, trigger, epoch, take, assembly times, exposure timestamp).

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kavor_runtime.h"
#include "runtime_fixture.h"
#include "support/tracking_options.h"

namespace kavor_test {

// A tracker with the options a capture host would use; fails the test when it is refused.
inline TrackerPtr make_tracker() {
  const KavorTrackingOptions options = capture_tracking_options();
  char error[256] = "";
  TrackerPtr tracker(kavor_tracker_create(&options, error, sizeof error));
  EXPECT_NE(tracker, nullptr) << error;
  return tracker;
}

// Output settings with their texts; record() points the views at them.
struct OutputSettings {
  std::string calibration_id = "cal-7";
  std::string solver_revision = "rev-3";
  std::string solver_profile = R"({"min_views":2})";
  KavorOutputSettings fields{};

  // Unguided, or guided with the guidance a capture host would use: prior_min_views 4,
  // prior_radius_px 6, prior_rms_ratio 0.5, a full search every `interval` triggers and
  // predictions up to `max_age_s` old.
  explicit OutputSettings(bool guided = false, std::uint32_t interval = 10, double max_age_s = 0.1) {
    fields.abi_version = 2;
    fields.guided = guided ? 1 : 0;
    fields.full_search_interval = interval;
    fields.prediction_max_age_s = max_age_s;
    fields.guidance_template.prior_min_views = 4;
    fields.guidance_template.prior_radius_px = 6.0;
    fields.guidance_template.prior_rms_ratio = 0.5;
  }

  const KavorOutputSettings* record() {
    fields.calibration_id = sv(calibration_id);
    fields.solver_revision = sv(solver_revision);
    fields.solver_profile = sv(solver_profile);
    return &fields;
  }
};

// A new owner; fails the test with the message when refused.
inline OwnerPtr make_owner(OutputSettings& settings, KavorTracker* tracker) {
  char error[256] = "";
  OwnerPtr owner(kavor_output_owner_create(settings.record(), tracker, error, sizeof error));
  EXPECT_NE(owner, nullptr) << error;
  return owner;
}

// The owner's refusal message, "" when it was created.
inline std::string owner_refusal(OutputSettings& settings, KavorTracker* tracker) {
  char error[256] = "";
  OwnerPtr owner(kavor_output_owner_create(settings.record(), tracker, error, sizeof error));
  EXPECT_EQ(owner == nullptr, std::string(error) != "") << error;
  return error;
}

// A new plan; fails the test with the message when refused.
inline PlanPtr prepare(KavorOutputOwner* owner, const KavorExposure* exposure, const std::string& prefix = "") {
  char error[256] = "";
  PlanPtr plan(kavor_output_prepare(owner, exposure, sv(prefix), error, sizeof error));
  EXPECT_NE(plan, nullptr) << error;
  return plan;
}

// Prepares and computes a plan; fails the test when either is refused.
inline PlanPtr computed(KavorOutputOwner* owner, const KavorExposure* exposure, const std::string& prefix = "") {
  PlanPtr plan = prepare(owner, exposure, prefix);
  char error[256] = "";
  EXPECT_EQ(kavor_output_compute(plan.get(), exposure, nullptr, error, sizeof error), 0) << error;
  return plan;
}

// What finishing a plan gave: its status and message, and the document on success.
struct Finished {
  int status = -1;
  std::string error;
  BlobPtr blob;
};

inline const std::string kOutputEpoch = "epoch-42";

// Camera `node`'s frame of `trigger` in `epoch`, hardware-synchronised as the coordinator admits
// it: its exposure stamp comes from the trigger controller in the epoch's domain, with the value
// 1 s + 10 ms per trigger.
inline ObservationBuilder synced_frame(const std::string& node, std::uint64_t trigger,
                                       const std::vector<PointItem>& points, const std::string& epoch = kOutputEpoch) {
  ObservationBuilder b = frame(node, trigger, points);
  b.epoch_id = epoch;
  b.exposure_timestamp->domain = epoch;
  b.exposure_timestamp->value = 1'000'000'000 + trigger * 10'000'000;
  return b;
}

// The frames of `trigger` from every camera of `rig`: the projections of `markers` as its
// detections (shuffled, at most 64 a camera), camera c named names[c].
inline std::vector<ObservationBuilder> rig_frames(const Rig& rig, const std::vector<Vec3>& markers,
                                                  std::uint64_t trigger, const std::vector<std::string>& names) {
  ObserveOptions options;
  options.seed = trigger;
  const Exposure truth = observe(rig, markers, options);
  std::vector<ObservationBuilder> frames;
  for (std::size_t c = 0; c < names.size(); ++c) {
    const KavorCamera& camera = truth.input->cameras[c];
    std::vector<PointItem> points;
    for (std::uint32_t k = 0; k < camera.detection_count; ++k) {
      points.push_back({camera.detections[k].x, camera.detections[k].y, 12, 230, 2400.0 + k, 0});
    }
    frames.push_back(synced_frame(names[c], trigger, points));
  }
  return frames;
}

// A live coordinator over its own runtime that turns the frames of one trigger into an exposure.
class ExposureStream {
 public:
  ExposureStream(const KavorInput& calibration, const std::vector<std::string>& names,
                 std::uint64_t playback_generation = 0, const std::string& source = "live")
      : runtime_(make_runtime(calibration, names)) {
    char error[256] = "";
    coordinator_.reset(kavor_coordinator_create(runtime_.get(), kTimeoutNs, error, sizeof error));
    EXPECT_NE(coordinator_, nullptr) << error;
    EXPECT_EQ(kavor_coordinator_context(coordinator_.get(), 1, sv(source), playback_generation, sv(""), error,
                                        sizeof error),
              0)
        << error;
  }

  // Pushes the frames (the first at start_ns, the others at end_ns), releases the group at end_ns
  // whether it is complete or not, and pops its exposure. The decoded observations are kept, so
  // a test can assemble the same observations into another exposure.
  ExposurePtr exposure(const std::vector<ObservationBuilder>& frames, std::uint64_t start_ns, std::uint64_t end_ns) {
    char error[256] = "";
    for (std::size_t i = 0; i < frames.size(); ++i) {
      observations.push_back(decode(frames[i].encode()));
      const std::uint64_t now = i == 0 ? start_ns : end_ns;
      EXPECT_EQ(kavor_coordinator_push(coordinator_.get(), observations.back().get(), now, now, 0, error,
                                       sizeof error),
                0)
          << error;
    }
    EXPECT_EQ(kavor_coordinator_flush(coordinator_.get(), end_ns, end_ns, 1, 0, error, sizeof error), 0) << error;
    ExposurePtr exposure(kavor_coordinator_pop(coordinator_.get(), error, sizeof error));
    EXPECT_NE(exposure, nullptr) << error;
    return exposure;
  }

  // Opens a recording window: groups created from now on carry `take`.
  void record(const std::string& take, std::uint64_t clock_ns) {
    KavorRecordingWindow window;
    char error[256] = "";
    EXPECT_EQ(kavor_coordinator_record_start(coordinator_.get(), clock_ns, sv(take), &window, error, sizeof error), 0)
        << error;
  }

  std::uint64_t generation() const {
    KavorCoordinatorStats stats{};
    kavor_coordinator_stats(coordinator_.get(), &stats);
    return stats.generation;
  }

  KavorCoordinator* coordinator() const { return coordinator_.get(); }
  const KavorRuntime* runtime() const { return runtime_.get(); }

  std::vector<ObservationPtr> observations;  // every frame pushed, in push order

 private:
  static constexpr std::uint64_t kTimeoutNs = 1'000'000'000;
  RuntimePtr runtime_;
  CoordinatorPtr coordinator_;
};

}  // namespace kavor_test
