// The geometry exports when memory runs out: every failure ends in a status or a null handle with
// its message, and a failed update leaves the tracker as it was.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "geometry/tracking_support.h"

// Every allocation of the program, the library's included, goes through here, so that a test can
// make the next one fail.
namespace {
std::atomic<bool> g_fail_next{false};
}  // namespace

void* operator new(std::size_t size) {
  if (g_fail_next.exchange(false)) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return operator new(size, std::nothrow); }
// Kept out of line: inlined next to an allocation, free() would draw GCC's mismatched new/delete
// warning although every pointer here came from malloc().
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace kavor_test {
namespace {

TEST(Allocation, TrackerCreationHasItsFixedText) {
  const KavorTrackingOptions options = tracking_options();
  char error[128] = "junk";
  g_fail_next = true;
  KavorTracker* tracker = kavor_tracker_create(&options, error, sizeof error);
  g_fail_next = false;
  EXPECT_EQ(tracker, nullptr);
  EXPECT_STREQ(error, "Tracker allocation failed");
  kavor_tracker_destroy(tracker);
}

TEST(Allocation, PoolCreationReportsTheFailure) {
  char error[128] = "junk";
  g_fail_next = true;
  KavorExecutor* pool = kavor_executor_create(4, 1, error, sizeof error);
  g_fail_next = false;
  EXPECT_EQ(pool, nullptr);
  EXPECT_STREQ(error, std::bad_alloc().what());
  kavor_executor_destroy(pool);
}

TEST(Allocation, FailedUpdateLeavesTheTrackerAsItWas) {
  TrackerHandle tracker = make_tracker(tracking_options());
  ASSERT_EQ(update(tracker.get(), 1.0, {{0, 0, 0}, {1, 0, 0}}).status, KAVOR_TRACKER_OK);
  const TrackerState before(*tracker);
  const auto input = tracking_input(1.25, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}});
  auto out = std::make_unique<KavorTrackingOutput>();
  char error[128] = "junk";
  g_fail_next = true;
  const int status = kavor_tracker_update(tracker.get(), input.get(), out.get(), error, sizeof error);
  g_fail_next = false;
  EXPECT_EQ(status, KAVOR_TRACKER_FAILURE);
  EXPECT_STREQ(error, std::bad_alloc().what());
  EXPECT_EQ(out->point_count, 0u);
  EXPECT_EQ(out->active_tracks, 0u);
  EXPECT_TRUE(TrackerState(*tracker) == before);
}

}  // namespace
}  // namespace kavor_test
