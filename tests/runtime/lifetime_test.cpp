// Ownership: runtimes, observations and exposures each hold their own references, so handles may
// be destroyed in any order and on any thread, and what a live handle views stays readable. Run
// under AddressSanitizer (use after free, leaks) and ThreadSanitizer (the reference counts).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kavor_runtime.h"
#include "runtime_fixture.h"

namespace {

using kavor_test::frame;
using kavor_test::PointItem;
using kavor_test::str;

// The four handles a lifetime test destroys by hand. Each field is set to nullptr once its handle
// is destroyed, so read_all skips it.
struct Handles {
  KavorRuntime* runtime = nullptr;
  KavorOwnedObservation* first = nullptr;
  KavorOwnedObservation* second = nullptr;
  KavorExposure* exposure = nullptr;
};

// The local calibration is destroyed when this function returns, so the runtime must keep whatever
// it needs from it. release() passes raw handles to the caller, which destroys each one itself.
Handles make_handles() {
  Handles h;
  const auto calibration = kavor_test::calibration(kavor_test::ring_rig(3));
  h.runtime = kavor_test::make_runtime(*calibration, kavor_test::camera_names(3)).release();
  h.first = kavor_test::decode(frame("cam-0", 9, {{1.0, 2.0, 1, 1, 1.0, 0}}).encode()).release();
  // Possibly merged, so excluded: one view only, and every reconstruction answers 0 at once.
  h.second = kavor_test::decode(frame("cam-2", 9, {{3.0, 4.0, 1, 1, 1.0, 4}}).encode()).release();
  const KavorOwnedObservation* list[2] = {h.first, h.second};
  // The exposure is built over both observations in list order, so the group views report cam-0
  // first and cam-2 second.
  h.exposure = kavor_runtime_exposure_create(h.runtime, list, 2, nullptr, 0);
  return h;
}

// Reads everything still reachable through the live handles.
void read_all(const Handles& h) {
  KavorObservationView view{};
  if (h.first != nullptr) {
    ASSERT_EQ(kavor_runtime_observation_view(h.first, &view), 0);
    EXPECT_EQ(str(view.node_id), "cam-0");
  }
  if (h.exposure != nullptr) {
    KavorGroupInfo info{};
    KavorObservationView views[2]{};
    // Views come back in the exposure's list order, so views[1] is the cam-2 observation.
    ASSERT_EQ(kavor_exposure_group_info(h.exposure, &info, views, 2), 0);
    EXPECT_EQ(str(views[1].node_id), "cam-2");
    EXPECT_EQ(views[1].points[0].y, 4.0);
    auto output = std::make_unique<KavorOutput>();
    EXPECT_EQ(kavor_runtime_reconstruct(h.exposure, nullptr, nullptr, output.get(), nullptr, nullptr, 0), 0);
  }
}

// Starting from the sorted order, next_permutation visits all 24 orders of destroying the four
// handles. After every single destroy, the handles still live must read correctly.
TEST(Lifetime, HandlesDestroyedInEveryOrder) {
  std::array<int, 4> order = {0, 1, 2, 3};
  do {
    Handles h = make_handles();
    ASSERT_NE(h.exposure, nullptr);
    for (int which : order) {
      switch (which) {
        // std::exchange destroys the handle and nulls its field in one step, so read_all no longer
        // touches it.
        case 0: kavor_runtime_destroy(std::exchange(h.runtime, nullptr)); break;
        case 1: kavor_runtime_observation_destroy(std::exchange(h.first, nullptr)); break;
        case 2: kavor_runtime_observation_destroy(std::exchange(h.second, nullptr)); break;
        case 3: kavor_runtime_exposure_destroy(std::exchange(h.exposure, nullptr)); break;
      }
      read_all(h);
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

// Views taken from the exposure must stay readable after the runtime and both observation handles
// are destroyed. This can only hold if the exposure keeps its own references, so the data ends
// only with the exposure.
TEST(Lifetime, ViewsOutliveTheHandlesTheExposureKeeps) {
  Handles h = make_handles();
  KavorGroupInfo info{};
  KavorObservationView views[2]{};
  ASSERT_EQ(kavor_exposure_group_info(h.exposure, &info, views, 2), 0);
  kavor_runtime_observation_destroy(h.first);
  kavor_runtime_observation_destroy(h.second);
  kavor_runtime_destroy(h.runtime);
  EXPECT_EQ(str(views[0].node_id), "cam-0");
  EXPECT_EQ(views[0].points[0].x, 1.0);
  EXPECT_EQ(str(views[1].received.domain), "host-monotonic");
  kavor_runtime_exposure_destroy(h.exposure);
}

// Many exposures share one observation and one calibration; the last release, on whichever
// thread, frees them.
TEST(Lifetime, ReferencesReleasedConcurrently) {
  Handles h = make_handles();
  constexpr int kThreads = 4;
  constexpr int kExposures = 50;
  // Four threads each get 50 exposures, 200 in all, every one sharing the same two observations
  // and runtime.
  std::vector<std::vector<KavorExposure*>> per_thread(kThreads);
  const KavorOwnedObservation* list[2] = {h.first, h.second};
  for (auto& exposures : per_thread) {
    for (int i = 0; i < kExposures; ++i) {
      exposures.push_back(kavor_runtime_exposure_create(h.runtime, list, 2, nullptr, 0));
    }
  }
  // Once these four destroys run, the exposures in per_thread hold the only remaining references.
  kavor_runtime_destroy(h.runtime);
  kavor_runtime_observation_destroy(h.first);
  kavor_runtime_observation_destroy(h.second);
  kavor_runtime_exposure_destroy(h.exposure);
  std::vector<std::thread> threads;
  for (auto& exposures : per_thread) {
    // Each thread takes its own vector by reference, so no two threads touch the same exposure.
    // Only the shared reference counts are contended.
    threads.emplace_back([&exposures] {
      for (KavorExposure* e : exposures) {
        KavorGroupInfo info{};
        KavorObservationView views[2]{};
        // A failed read aborts the whole run. The node id "cam-0" is 5 bytes long, so any other
        // size means the view is broken.
        if (kavor_exposure_group_info(e, &info, views, 2) != 0 || views[0].node_id.size != 5) std::abort();
        kavor_runtime_exposure_destroy(e);
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace
