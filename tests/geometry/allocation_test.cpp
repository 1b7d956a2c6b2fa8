// The geometry exports when memory runs out: every failure ends in a status or a null handle with
// its message, and a failed update leaves the tracker as it was.

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "geometry/tracking_fixture.h"
#include "support/allocation.h"

namespace kavor_test {
namespace {

TEST(Allocation, TrackerCreationHasItsFixedText) {
  const KavorTrackingOptions options = tracking_options();
  char error[128] = "junk";
  fail_allocation_after(0);
  KavorTracker* tracker = kavor_tracker_create(&options, error, sizeof error);
  allow_allocations();
  EXPECT_EQ(tracker, nullptr);
  EXPECT_STREQ(error, "Tracker allocation failed");
  kavor_tracker_destroy(tracker);
}

TEST(Allocation, PoolCreationReportsTheFailure) {
  char error[128] = "junk";
  fail_allocation_after(0);
  KavorExecutor* pool = kavor_executor_create(4, 1, error, sizeof error);
  allow_allocations();
  EXPECT_EQ(pool, nullptr);
  EXPECT_STREQ(error, std::bad_alloc().what());
  kavor_executor_destroy(pool);
}

TEST(Allocation, FailedUpdateLeavesTheTrackerAsItWas) {
  TrackerPtr tracker = make_tracker(tracking_options());
  ASSERT_EQ(update(tracker.get(), 1.0, {{0, 0, 0}, {1, 0, 0}}).status, KAVOR_TRACKER_OK);
  const TrackerState before(*tracker);
  const auto input = tracking_input(1.25, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
  auto out = std::make_unique<KavorTrackingOutput>();
  char error[128] = "junk";
  fail_allocation_after(0);
  const int status = kavor_tracker_update(tracker.get(), input.get(), out.get(), error, sizeof error);
  allow_allocations();
  EXPECT_EQ(status, KAVOR_TRACKER_FAILURE);
  EXPECT_STREQ(error, std::bad_alloc().what());
  EXPECT_EQ(out->point_count, 0u);
  EXPECT_EQ(out->active_tracks, 0u);
  EXPECT_TRUE(TrackerState(*tracker) == before);
}

}  // namespace
}  // namespace kavor_test
