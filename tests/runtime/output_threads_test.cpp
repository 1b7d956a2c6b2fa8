// Plans computed on other threads: compute touches only its plan and exposure, so a host may
// compute several plans at once, on threads of its own sharing one pool, while the owner's thread
// prepares and finishes others in release order. The documents must be those of the same
// pipeline computed on one thread, and plans may be destroyed, and owners go, on any thread.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kavor_runtime.h"
#include "output_fixture.h"

namespace {

using kavor_test::BlobPtr;
using kavor_test::ExposurePtr;
using kavor_test::make_tracker;
using kavor_test::OutputSettings;
using kavor_test::OwnerPtr;
using kavor_test::PlanPtr;
using kavor_test::TrackerPtr;
using kavor_test::Vec3;

constexpr int kCameras = 6;
constexpr int kMarkers = 10;
constexpr std::uint64_t kTriggers = 24;
constexpr std::size_t kInFlight = 4;  // plans prepared ahead of the one being finished

// A document without its processing time, which is the only member that depends on the clock.
std::string without_processing_time(const std::string& document) {
  return document.substr(0, document.rfind(R"("processing_ms":)"));
}

class OutputThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KAVOR_STAGE_TIMINGS");
    const kavor_test::Rig rig = kavor_test::ring_rig(kCameras);
    std::unique_ptr<KavorInput> calibration = kavor_test::calibration(rig);
    calibration->min_views = 3;
    const std::vector<std::string> names = kavor_test::camera_names(kCameras);
    stream = std::make_unique<kavor_test::ExposureStream>(*calibration, names);
    std::mt19937_64 rng(23);
    const std::vector<Vec3> centres = kavor_test::separated_markers(rig, kMarkers, rng, 8.0);
    for (std::uint64_t trigger = 1; trigger <= kTriggers; ++trigger) {
      std::vector<Vec3> markers = centres;
      for (Vec3& m : markers) m[0] += 0.002 * static_cast<double>(trigger);
      exposures.push_back(stream->exposure(kavor_test::rig_frames(rig, markers, trigger, names), trigger * 10'000'000,
                                           trigger * 10'000'000 + 100'000));
    }
  }

  // Runs the pipeline: each plan is prepared kInFlight plans ahead of the one finished, and
  // computed on a thread of its own (on the shared pool) when `threaded`, else right away on this
  // thread. Finished plans are destroyed on other threads. Returns the documents in order.
  std::vector<std::string> pipeline(KavorOutputOwner* owner, KavorExecutor* pool, bool threaded) {
    struct InFlight {
      PlanPtr plan;
      std::future<int> computed;
    };
    std::deque<InFlight> in_flight;
    std::vector<std::future<void>> released;
    std::vector<std::string> documents;
    for (std::size_t k = 0; k < exposures.size() + kInFlight; ++k) {
      if (k < exposures.size()) {
        InFlight next{kavor_test::prepare(owner, exposures[k].get(), "t/"), {}};
        KavorOutputPlan* plan = next.plan.get();
        const KavorExposure* exposure = exposures[k].get();
        auto compute = [plan, exposure, pool] {
          char error[256] = "";
          const int status = kavor_output_compute(plan, exposure, pool, error, sizeof error);
          EXPECT_EQ(status, 0) << error;
          return status;
        };
        next.computed = std::async(threaded ? std::launch::async : std::launch::deferred, compute);
        if (!threaded) next.computed.wait();
        in_flight.push_back(std::move(next));
      }
      if (k < kInFlight) continue;
      InFlight done = std::move(in_flight.front());
      in_flight.pop_front();
      EXPECT_EQ(done.computed.get(), 0);
      KavorJsonBlob* out = nullptr;
      char error[256] = "";
      EXPECT_EQ(kavor_output_finish(owner, done.plan.get(), 0, 0, 0, &out, error, sizeof error), 0) << error;
      BlobPtr blob(out);
      documents.push_back(without_processing_time(kavor_test::blob_text(blob.get())));
      released.push_back(std::async(std::launch::async, [plan = std::move(done.plan)]() mutable { plan.reset(); }));
    }
    for (std::future<void>& r : released) r.get();
    return documents;
  }

  std::unique_ptr<kavor_test::ExposureStream> stream;
  std::vector<ExposurePtr> exposures;
};

TEST_F(OutputThreads, PlansComputedOnOtherThreadsGiveTheSameDocuments) {
  char error[256] = "";
  KavorExecutor* pool = kavor_executor_create(3, 1, error, sizeof error);
  ASSERT_NE(pool, nullptr) << error;
  // The interval exceeds the plans in flight, or every search would be a periodic full one: each
  // would be forced because the last full search finished is always that many triggers back.
  OutputSettings settings(true, 10, 0.1);
  TrackerPtr serial_tracker = make_tracker();
  TrackerPtr threaded_tracker = make_tracker();
  OwnerPtr serial = kavor_test::make_owner(settings, serial_tracker.get());
  OwnerPtr threaded = kavor_test::make_owner(settings, threaded_tracker.get());
  const std::vector<std::string> expected = pipeline(serial.get(), nullptr, false);
  const std::vector<std::string> documents = pipeline(threaded.get(), pool, true);
  kavor_executor_destroy(pool);
  ASSERT_EQ(documents.size(), kTriggers);
  for (std::size_t k = 0; k < documents.size(); ++k) EXPECT_EQ(documents[k], expected[k]) << "trigger " << k + 1;
  EXPECT_NE(expected.back().find(R"("mode":"guided_residual")"), std::string::npos);
}

TEST_F(OutputThreads, TheOwnerMayGoWhileItsPlanIsComputedElsewhere) {
  OutputSettings settings(false);
  OwnerPtr owner = kavor_test::make_owner(settings, nullptr);
  PlanPtr plan = kavor_test::prepare(owner.get(), exposures[0].get());
  std::thread compute([&] {
    char error[256] = "";
    EXPECT_EQ(kavor_output_compute(plan.get(), exposures[0].get(), nullptr, error, sizeof error), 0) << error;
  });
  owner.reset();
  compute.join();
  // The exposure was needed until compute returned; the plan holds what it uses.
  exposures.clear();
  stream.reset();
  std::thread([p = std::move(plan)]() mutable { p.reset(); }).join();
}

}  // namespace
