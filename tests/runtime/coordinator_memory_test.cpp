// Memory failures in the coordinator's exports change nothing: every allocation a call may make
// is made before the call changes its state. The global allocator of this program fails on
// demand, from the n-th allocation of one call on, for every n until the call succeeds.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "coordinator_fixture.h"
#include "kavor_runtime.h"
#include "support/allocation.h"

namespace {

using kavor_test::camera_frame;
using kavor_test::CoordinatorTest;
using kavor_test::str;
using kavor_test::sv;

// Long enough that every copy of them allocates.
const std::string kLongEpoch = "epoch-2024-06-11-hall-b-rig-2";
const std::string kLongTake = "take-2024-06-11-hall-b-0042";

class CoordinatorMemory : public CoordinatorTest {
 protected:
  // Runs `call` with allocations failing from the n-th on, n = 0, 1, ..., until it answers
  // something other than `failure`; after every failure `unchanged` must hold. Returns the
  // number of failed attempts.
  int until_it_succeeds(const std::function<int(std::string&)>& call, int failure,
                        const std::function<void()>& unchanged) {
    for (int n = 0;; ++n) {
      std::string message;
      kavor_test::fail_allocation_after(n, true);
      const int answer = call(message);
      kavor_test::allow_allocations();
      if (answer != failure) return n;
      SCOPED_TRACE(n);
      EXPECT_TRUE(message.empty() || message == "std::bad_alloc") << message;
      unchanged();
      if (n > 1000) {
        ADD_FAILURE() << "never succeeds";
        return n;
      }
    }
  }

  void gather_long(std::uint64_t trigger, int cameras, std::uint64_t clock_ns) {
    for (int c = 0; c < cameras; ++c) ASSERT_EQ(push(camera_frame(c, trigger, kLongEpoch), clock_ns, clock_ns), 0);
  }

  std::vector<std::string> pending_takes() const {
    std::vector<std::string> takes;
    KavorGroupInfo info{};
    for (std::uint64_t i = 0; kavor_coordinator_pending(coordinator.get(), i, &info) == 0; ++i) {
      takes.push_back(str(info.recording_take_id));
    }
    return takes;
  }

  std::vector<unsigned char> window_bytes() const {
    KavorRecordingWindow w;
    kavor_coordinator_record_window(coordinator.get(), &w);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&w);
    return {bytes, bytes + sizeof w};
  }
};

TEST_F(CoordinatorMemory, RecordEndReservesBeforeItTouchesAGroup) {
  gather_long(1, 1, 0);
  KavorRecordingWindow out;
  char error[64] = "";
  ASSERT_EQ(kavor_coordinator_record_start(coordinator.get(), 10, sv(kLongTake), &out, error, sizeof error), 0);
  for (std::uint64_t t : {2, 3, 4}) gather_long(t, 1, 10);
  const std::vector<std::string> takes = pending_takes();
  ASSERT_EQ(takes, (std::vector<std::string>{"", kLongTake, kLongTake, kLongTake}));
  const std::vector<unsigned char> before = window_bytes();

  const int failures = until_it_succeeds(
      [&](std::string&) { return kavor_coordinator_record_end(coordinator.get(), &out); }, -1,
      [&] {
        EXPECT_EQ(pending_takes(), takes);
        EXPECT_EQ(window_bytes(), before);
      });
  EXPECT_GE(failures, 2);  // the list and at least one epoch copy
  EXPECT_EQ(out.exclusion_count, 3u);
  EXPECT_EQ(str(out.exclusions[2].epoch_id), kLongEpoch);
  EXPECT_EQ(pending_takes(), (std::vector<std::string>(4, "")));
}

TEST_F(CoordinatorMemory, AFailedPopKeepsTheGroupFirst) {
  gather_long(7, kCameras, 0);
  gather_long(8, kCameras, 0);
  KavorExposure* exposure = nullptr;
  const int failures = until_it_succeeds(
      [&](std::string& message) {
        char error[64] = "stale";
        exposure = kavor_coordinator_pop(coordinator.get(), error, sizeof error);
        message = error;
        return exposure == nullptr ? -1 : 0;
      },
      -1, [&] { EXPECT_EQ(stats().ready_count, 2u); });
  EXPECT_GE(failures, 1);
  kavor_test::ExposurePtr first(exposure);
  KavorGroupInfo info{};
  KavorObservationView views[kCameras];
  ASSERT_EQ(kavor_exposure_group_info(first.get(), &info, views, kCameras), 0);
  EXPECT_EQ(info.trigger_id, 7u);
  EXPECT_EQ(info.observation_count, 3u);
  EXPECT_EQ(str(info.epoch_id), kLongEpoch);
  EXPECT_EQ(pop().info.trigger_id, 8u);
}

TEST_F(CoordinatorMemory, WindowsAndContextStayAsTheyWere) {
  gather_long(1, 1, 0);
  KavorRecordingWindow out;
  char error[64] = "";
  ASSERT_EQ(kavor_coordinator_record_start(coordinator.get(), 10, sv("first"), &out, error, sizeof error), 0);
  const std::vector<unsigned char> recording = window_bytes();
  EXPECT_GE(until_it_succeeds(
                [&](std::string& message) {
                  char e[64] = "";
                  const int answer =
                      kavor_coordinator_record_start(coordinator.get(), 20, sv(kLongTake), &out, e, sizeof e);
                  message = e;
                  return answer;
                },
                -1, [&] { EXPECT_EQ(window_bytes(), recording); }),
            1);

  // Replay: the window installed first stays in force until a whole new one is made.
  kavor_coordinator_reset(coordinator.get());
  ASSERT_EQ(context(false, "replay", 1, "r"), "");
  const std::vector<std::string> epochs(KAVOR_MAX_WINDOW_EXCLUSIONS, kLongEpoch);
  KavorRecordingWindow take{};
  take.epoch_id = sv(kLongEpoch);
  take.bound_trigger_id = {100, 1, 0};
  ASSERT_EQ(kavor_coordinator_replay_window(coordinator.get(), &take, error, sizeof error), 0);
  KavorRecordingWindow wider{};
  wider.exclusion_count = KAVOR_MAX_WINDOW_EXCLUSIONS;
  for (std::size_t i = 0; i < epochs.size(); ++i) wider.exclusions[i] = {sv(epochs[i]), 200 + i};
  std::uint64_t probe = 50;
  EXPECT_GE(until_it_succeeds(
                [&](std::string& message) {
                  char e[64] = "";
                  const int answer = kavor_coordinator_replay_window(coordinator.get(), &wider, e, sizeof e);
                  message = e;
                  return answer;
                },
                -1,
                [&] {
                  // Trigger 50 lies below the installed bound: still filtered.
                  const std::uint64_t filtered = stats().filtered;
                  ASSERT_EQ(push(camera_frame(0, probe++, kLongEpoch)), 0);
                  EXPECT_EQ(stats().filtered, filtered + 1);
                }),
            2);

  // Context: both texts are copied before anything changes.
  ASSERT_EQ(context(false, "replay", 1, "r"), "");
  EXPECT_GE(until_it_succeeds(
                [&](std::string& message) {
                  char e[64] = "";
                  const int answer =
                      kavor_coordinator_context(coordinator.get(), 1, sv(kLongTake), 3, sv(kLongTake), e, sizeof e);
                  message = e;
                  return answer;
                },
                -1,
                [&] {
                  // Still in replay: the window filters.
                  const std::uint64_t filtered = stats().filtered;
                  ASSERT_EQ(push(camera_frame(0, 201, kLongEpoch)), 0);
                  EXPECT_EQ(stats().filtered, filtered + 1);
                }),
            1);
}

}  // namespace
