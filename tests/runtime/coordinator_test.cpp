// The coordinator through its exports: creation, what is admitted, grouped and dropped (and in
// which counter), release in strict trigger order (complete, timed out, forced, single), the
// exposures a pop hands out, the live stall and the replay back-pressure, resets and source
// contexts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "coordinator_fixture.h"
#include "kavor_runtime.h"

namespace {

using kavor_test::camera_frame;
using kavor_test::CoordinatorPtr;
using kavor_test::CoordinatorTest;
using kavor_test::kEpoch;
using kavor_test::kSource;
using kavor_test::ObservationPtr;
using kavor_test::ObservationBuilder;
using kavor_test::PointItem;
using kavor_test::Popped;
using kavor_test::str;
using kavor_test::sv;

using Triggers = std::vector<std::uint64_t>;

std::vector<PointItem> points(int count) {
  std::vector<PointItem> out;
  for (int k = 0; k < count; ++k) out.push_back({10.0 + 20.0 * k, 5.0 + 15.0 * k, 3, 200, 900.5, 0});
  return out;
}

// The six counters, in record order.
std::vector<std::uint64_t> counters(const KavorCoordinatorStats& s) {
  return {s.late, s.rejected, s.filtered, s.overflows, s.dropped_pending, s.dropped_ready};
}

TEST(CoordinatorCreate, SettingsAndAFreshState) {
  EXPECT_EQ(kavor_coordinator_abi(), 1);
  EXPECT_EQ(kavor_coordinator_stats_size(), 104u);
  const auto runtime = kavor_test::make_runtime(*kavor_test::calibration(kavor_test::ring_rig(2)),
                                                kavor_test::camera_names(2));
  struct Case {
    const KavorRuntime* runtime;
    std::uint64_t timeout_ns;
    bool made;
  };
  const Case cases[] = {{runtime.get(), 999'999, false},      {runtime.get(), 1'000'000, true},
                        {runtime.get(), 1'000'000'000, true}, {runtime.get(), 1'000'000'001, false},
                        {runtime.get(), 0, false},            {nullptr, 5'000'000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout_ns);
    char error[64] = "stale";
    CoordinatorPtr made(kavor_coordinator_create(c.runtime, c.timeout_ns, error, sizeof error));
    EXPECT_EQ(made != nullptr, c.made);
    // Only a failure writes the buffer.
    EXPECT_STREQ(error, c.made ? "stale" : "invalid coordinator settings");
  }

  CoordinatorPtr fresh(kavor_coordinator_create(runtime.get(), 1'000'000, nullptr, 0));
  KavorCoordinatorStats s;
  std::memset(&s, 0xAB, sizeof s);
  kavor_coordinator_stats(fresh.get(), &s);
  EXPECT_EQ(s.generation, 0u);
  EXPECT_EQ(counters(s), std::vector<std::uint64_t>(6, 0));
  EXPECT_EQ(s.pending_count, 0u);
  EXPECT_EQ(s.ready_count, 0u);
  EXPECT_EQ(s.stalled, 0u);
  EXPECT_EQ(s.last_trigger_id.value, 0u);
  EXPECT_EQ(s.last_trigger_id.present, 0u);
  EXPECT_EQ(s.epoch_id.size, 0u);
  EXPECT_EQ(s.reserved, 0xABABABABu);  // reserved words are not written
  EXPECT_EQ(s.last_trigger_id.reserved, 0xABABABABu);
}

TEST_F(CoordinatorTest, NullArgumentsAndEmptyQueries) {
  ObservationPtr observation = kavor_test::decode(camera_frame(0, 1).encode());
  struct Case {
    const char* name;
    std::function<int(char*, size_t)> call;
    const char* message;
  };
  const Case cases[] = {
      {"push, null coordinator",
       [&](char* e, size_t n) { return kavor_coordinator_push(nullptr, observation.get(), 0, 0, 0, e, n); },
       "null coordinator observation"},
      {"push, null observation",
       [&](char* e, size_t n) { return kavor_coordinator_push(coordinator.get(), nullptr, 0, 0, 0, e, n); },
       "null coordinator observation"},
      {"flush", [](char* e, size_t n) { return kavor_coordinator_flush(nullptr, 0, 0, 0, 0, e, n); },
       "null coordinator"},
      {"context", [](char* e, size_t n) { return kavor_coordinator_context(nullptr, 1, {}, 0, {}, e, n); },
       "null coordinator"},
      {"pop", [](char* e, size_t n) { return kavor_coordinator_pop(nullptr, e, n) == nullptr ? -1 : 0; },
       "null coordinator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char error[64] = "stale";
    EXPECT_EQ(c.call(error, sizeof error), -1);
    EXPECT_STREQ(error, c.message);
    EXPECT_EQ(c.call(nullptr, 0), -1);  // no buffer, same answer
  }

  // Pop of an empty queue: null with an empty text; pending at pending_count: 1.
  char error[64] = "stale";
  EXPECT_EQ(kavor_coordinator_pop(coordinator.get(), error, sizeof error), nullptr);
  EXPECT_STREQ(error, "");
  ASSERT_EQ(push_frame(0, 1), 0);
  KavorGroupInfo info;
  std::memset(&info, 0xAB, sizeof info);
  EXPECT_EQ(kavor_coordinator_pending(coordinator.get(), 1, &info), 1);
  EXPECT_EQ(kavor_coordinator_pending(nullptr, 0, &info), 1);
  EXPECT_EQ(kavor_coordinator_pending(coordinator.get(), 0, nullptr), 1);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&info);
  for (std::size_t i = 0; i < sizeof info; ++i) ASSERT_EQ(bytes[i], 0xAB) << i;
  kavor_coordinator_stats(coordinator.get(), nullptr);
  kavor_coordinator_stats(nullptr, nullptr);
  kavor_coordinator_reset(nullptr);
  kavor_coordinator_destroy(nullptr);
  EXPECT_EQ(stats().pending_count, 1u);
}

// Observations that do not belong are dropped, answered 0 and counted in exactly one counter.
TEST_F(CoordinatorTest, DropsWhatDoesNotBelongIntoOneCounter) {
  enum Counter { kLate, kRejected };
  struct Case {
    const char* name;
    std::function<void(ObservationBuilder&)> edit;  // of camera 1's frame of trigger 8
    Counter counter;
  };
  const Case cases[] = {
      // Admission.
      {"unsynchronised",
       [](auto& b) {
         b.sync_state = 0;
         b.epoch_id.reset();
         b.trigger_id.reset();
       },
       kRejected},
      {"synthetic, trigger-controller stamp",
       [](auto& b) {
         b.synthetic = true;
         b.sync_state = 2;
       },
       kRejected},
      {"synthetic, hardware sync state", [](auto& b) { b.synthetic = true; b.exposure_timestamp->source = 3; },
       kRejected},
      {"hardware, simulation stamp", [](auto& b) { b.exposure_timestamp->source = 3; }, kRejected},
      {"node id no camera name", [](auto& b) { b.node_id = "cam-7"; }, kRejected},
      {"65 points", [](auto& b) { b.points = points(65); }, kRejected},
      {"65 points, incomplete", [](auto& b) { b.points = points(65); b.complete = false; }, kRejected},
      {"no exposure timestamp", [](auto& b) { b.exposure_timestamp.reset(); }, kRejected},
      {"stamp domain is not the epoch", [](auto& b) { b.exposure_timestamp->domain = "trigger-controller"; },
       kRejected},
      // Group checks against camera 0's observation of trigger 8.
      {"camera already in the group", [](auto& b) { b.node_id = "cam-0"; }, kRejected},
      {"synthetic in a hardware group",
       [](auto& b) {
         b.synthetic = true;
         b.sync_state = 2;
         b.exposure_timestamp->source = 3;
       },
       kRejected},
      {"another source id", [](auto& b) { b.source_id = "bench"; }, kRejected},
      {"stamp value", [](auto& b) { b.exposure_timestamp->value += 1; }, kRejected},
      {"stamp uncertainty absent", [](auto& b) { b.exposure_timestamp->uncertainty_ns.reset(); }, kRejected},
      {"stamp uncertainty value", [](auto& b) { b.exposure_timestamp->uncertainty_ns = 41; }, kRejected},
      // Epoch and release.
      {"another epoch",
       [](auto& b) {
         b.epoch_id = "epoch-43";
         b.exposure_timestamp->domain = "epoch-43";
       },
       kLate},
      {"released trigger", [](auto& b) { b.trigger_id = 5; }, kLate},
      {"below the released trigger", [](auto& b) { b.trigger_id = 2; }, kLate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    gather(5);  // released: the last released trigger is 5
    ASSERT_EQ(pop().info.trigger_id, 5u);
    ASSERT_EQ(push_frame(0, 8), 0);
    const KavorCoordinatorStats before = stats();
    ObservationBuilder b = camera_frame(1, 8);
    c.edit(b);
    EXPECT_EQ(push(b), 0);
    const KavorCoordinatorStats after = stats();
    EXPECT_EQ(after.late - before.late, c.counter == kLate ? 1u : 0u);
    EXPECT_EQ(after.rejected - before.rejected, c.counter == kRejected ? 1u : 0u);
    EXPECT_EQ(after.filtered, 0u);
    EXPECT_EQ(after.generation, before.generation);
    EXPECT_EQ(pending_triggers(), Triggers{8});
    EXPECT_EQ(pending(0).observation_count, 1u);
  }
}

TEST_F(CoordinatorTest, AdmitsSyntheticAndFullFrames) {
  ObservationBuilder synthetic = camera_frame(0, 3);
  synthetic.synthetic = true;
  synthetic.sync_state = 2;
  synthetic.exposure_timestamp->source = 3;
  EXPECT_EQ(push(synthetic), 0);
  ObservationBuilder full = camera_frame(0, 4);
  full.points = points(64);
  EXPECT_EQ(push(full), 0);
  ObservationBuilder overflowed = camera_frame(1, 4);
  overflowed.points = points(64);
  overflowed.complete = false;
  overflowed.overflow = true;
  EXPECT_EQ(push(overflowed), 0);
  EXPECT_EQ(stats().rejected, 0u);
  EXPECT_EQ(pending_triggers(), (Triggers{3, 4}));
  EXPECT_EQ(pending(1).observation_count, 2u);
}

// An observation whose source id differs from its group's is refused at push, so exposure
// creation never meets a group of mixed sources: such a group could never be popped and would
// stall a live coordinator for good.
TEST_F(CoordinatorTest, AStraySourceNeverBlocksTheQueue) {
  ObservationBuilder stray = camera_frame(1, 10);
  stray.source_id = "bench-replay";

  // A stray after the group's first observation is the one rejected; the group completes.
  ASSERT_EQ(push_frame(0, 10), 0);
  ASSERT_EQ(push(stray), 0);
  EXPECT_EQ(stats().rejected, 1u);
  ASSERT_EQ(push_frame(1, 10), 0);
  ASSERT_EQ(push_frame(2, 10), 0);
  Popped complete = pop();
  ASSERT_NE(complete.exposure, nullptr) << complete.error;
  EXPECT_EQ(complete.error, "");
  EXPECT_EQ(complete.info.observation_count, 3u);
  for (const KavorObservationView& v : complete.views) EXPECT_EQ(str(v.source_id), "live");

  // A stray that opens the group makes the good observations the rejected ones; the group times
  // out holding only the stray, and still pops.
  stray.trigger_id = 11;
  stray.exposure_timestamp = camera_frame(1, 11).exposure_timestamp;
  ASSERT_EQ(push(stray, 100, 100), 0);
  ASSERT_EQ(push_frame(0, 11, 200), 0);
  ASSERT_EQ(push_frame(2, 11, 300), 0);
  EXPECT_EQ(stats().rejected, 3u);
  EXPECT_EQ(flush(100 + kTimeout, 100 + kTimeout), 0);
  Popped lone = pop();
  ASSERT_NE(lone.exposure, nullptr) << lone.error;
  EXPECT_EQ(lone.info.trigger_id, 11u);
  ASSERT_EQ(lone.info.observation_count, 1u);
  EXPECT_EQ(str(lone.views[0].source_id), "bench-replay");
  EXPECT_EQ(str(lone.info.source_id), kSource);  // the group carries the coordinator's source

  // The coordinator goes on.
  gather(12, kCameras, 2 * kTimeout);
  EXPECT_EQ(pop_all(), Triggers{12});
  EXPECT_EQ(stats().stalled, 0u);
}

TEST_F(CoordinatorTest, APopStampsTheGroupMetadata) {
  ASSERT_EQ(context(true, "rig-a", 7, ""), "");
  ASSERT_EQ(push(camera_frame(2, 40), 1000, 50'000), 0);            // opens: assembly start = now
  ASSERT_EQ(push(camera_frame(0, 40), 2000, 60'000), 0);
  ASSERT_EQ(push(camera_frame(1, 40, kEpoch), 3000, 70'000), 0);   // completes: assembly end = now
  // With start-at-clock, a live group starts at clock_ns.
  ASSERT_EQ(push(camera_frame(1, 41), 4000, 80'000, 1), 0);

  Popped p = pop();
  ASSERT_NE(p.exposure, nullptr) << p.error;
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.info.generation, 0u);
  EXPECT_EQ(p.info.playback_generation, 7u);
  EXPECT_EQ(p.info.trigger_id, 40u);
  EXPECT_EQ(p.info.assembly_start_ns, 1000u);
  EXPECT_EQ(p.info.assembly_end_ns, 3000u);
  EXPECT_EQ(str(p.info.source_id), "rig-a");
  EXPECT_EQ(str(p.info.recording_take_id), "");
  EXPECT_EQ(str(p.info.epoch_id), kEpoch);
  const kavor_test::StampItem stamp = *camera_frame(0, 40).exposure_timestamp;
  EXPECT_EQ(p.info.exposure_timestamp.present, 1u);
  EXPECT_EQ(p.info.exposure_timestamp.value, stamp.value);
  EXPECT_EQ(str(p.info.exposure_timestamp.domain), kEpoch);
  EXPECT_EQ(p.info.exposure_timestamp.source, 2u);
  EXPECT_EQ(p.info.exposure_timestamp.uncertainty_ns.present, 1u);
  EXPECT_EQ(p.info.exposure_timestamp.uncertainty_ns.value, 40u);
  // Observations in ascending camera order, whatever the arrival order.
  ASSERT_EQ(p.info.observation_count, 3u);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(str(p.views[c].node_id), "cam-" + std::to_string(c));

  const KavorGroupInfo waiting = pending(0);
  EXPECT_EQ(waiting.trigger_id, 41u);
  EXPECT_EQ(waiting.assembly_start_ns, 80'000u);
  EXPECT_EQ(waiting.assembly_end_ns, 0u);
  EXPECT_EQ(waiting.generation, 0u);
  EXPECT_EQ(waiting.playback_generation, 0u);
  EXPECT_EQ(str(waiting.source_id), "");  // a pending group has no source yet
  EXPECT_EQ(str(waiting.epoch_id), kEpoch);
  EXPECT_EQ(waiting.exposure_timestamp.value, camera_frame(1, 41).exposure_timestamp->value);
  EXPECT_EQ(waiting.observation_count, 1u);

  const KavorCoordinatorStats s = stats();
  EXPECT_EQ(s.last_trigger_id.value, 40u);
  EXPECT_EQ(s.last_trigger_id.present, 1u);
  EXPECT_EQ(str(s.epoch_id), kEpoch);
  EXPECT_EQ(s.pending_count, 1u);
  EXPECT_EQ(s.ready_count, 0u);
}

TEST_F(CoordinatorTest, TimesOutAtTheExactBoundary) {
  ASSERT_EQ(push_frame(0, 1, 5'000'000), 0);
  EXPECT_EQ(flush(0, 4'000'000), 0);  // a clock before the creation never times out
  EXPECT_EQ(flush(0, 5'999'999), 0);
  EXPECT_EQ(stats().ready_count, 0u);
  EXPECT_EQ(flush(77, 6'000'000), 0);
  EXPECT_EQ(stats().ready_count, 1u);
  const Popped p = pop();
  EXPECT_EQ(p.info.observation_count, 1u);
  EXPECT_EQ(p.info.assembly_end_ns, 77u);

  // A push releases what has timed out before it stores its own observation.
  ASSERT_EQ(push_frame(0, 2, 10'000'000), 0);
  ASSERT_EQ(push_frame(0, 3, 11'000'000), 0);
  EXPECT_EQ(pop_all(), Triggers{2});
  EXPECT_EQ(pending_triggers(), Triggers{3});
}

TEST_F(CoordinatorTest, ReleasesStrictlyInTriggerOrder) {
  gather(10, 2);  // incomplete
  gather(11);     // complete, but waits behind 10
  gather(12);
  EXPECT_EQ(pending_triggers(), (Triggers{10, 11, 12}));
  EXPECT_EQ(stats().ready_count, 0u);

  EXPECT_EQ(flush(0, 0, 1, 1), 0);  // forced, single: exactly the lowest
  EXPECT_EQ(pending_triggers(), (Triggers{11, 12}));
  EXPECT_EQ(flush(0, 0), 0);  // now the complete ones follow
  EXPECT_EQ(pop_all(), (Triggers{10, 11, 12}));

  // Forced without single: every pending group, complete or not, in trigger order.
  gather(21, 1);
  gather(20, 2);
  gather(22, 1);
  EXPECT_EQ(flush(0, 0, 1, 0), 0);
  EXPECT_EQ(pop_all(), (Triggers{20, 21, 22}));
}

TEST_F(CoordinatorTest, ASeventeenthTriggerForcesTheLowestOut) {
  for (std::uint64_t t = 100; t < 260; t += 10) ASSERT_EQ(push_frame(0, t), 0);
  EXPECT_EQ(stats().pending_count, 16u);
  // A new trigger with sixteen pending: the lowest group leaves first, incomplete as it is.
  ASSERT_EQ(push_frame(1, 260), 0);
  EXPECT_EQ(stats().pending_count, 16u);
  EXPECT_EQ(stats().ready_count, 1u);
  EXPECT_EQ(pending(0).trigger_id, 110u);
  EXPECT_EQ(pending(15).trigger_id, 260u);

  // Trigger 105 lies above the last released one (100), but the group forced out for it (110)
  // lies above it: the newcomer is late.
  ASSERT_EQ(push_frame(1, 105), 0);
  const KavorCoordinatorStats s = stats();
  EXPECT_EQ(s.late, 1u);
  EXPECT_EQ(s.last_trigger_id.value, 110u);
  EXPECT_EQ(s.pending_count, 15u);
  EXPECT_EQ(pop_all(), (Triggers{100, 110}));
}

TEST_F(CoordinatorTest, ALiveOverflowStallsForGood) {
  for (std::uint64_t t = 1; t <= 8; ++t) gather(t);
  EXPECT_EQ(stats().ready_count, 8u);
  gather(9, 2);
  // The last camera completes trigger 9: stored, but its release finds eight ready.
  EXPECT_EQ(push_frame(2, 9), 2);
  KavorCoordinatorStats s = stats();
  EXPECT_EQ(s.stalled, 1u);
  EXPECT_EQ(s.overflows, 1u);
  EXPECT_EQ(pending(0).observation_count, 3u);

  // From now on push and flush answer 2 at once, counting nothing.
  EXPECT_EQ(push_frame(0, 10), 2);
  EXPECT_EQ(push_frame(0, 3), 2);  // even what would be late
  EXPECT_EQ(flush(0, 0, 1, 0), 2);
  s = stats();
  EXPECT_EQ(counters(s), (std::vector<std::uint64_t>{0, 0, 0, 1, 0, 0}));
  EXPECT_EQ(s.pending_count, 1u);

  // Pop, pending, stats and the windows still work, so the host takes out what is ready.
  EXPECT_EQ(pop_all(), (Triggers{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(pending(0).trigger_id, 9u);
  KavorRecordingWindow window;
  char error[64] = "";
  EXPECT_EQ(kavor_coordinator_record_start(coordinator.get(), 0, sv("take"), &window, error, sizeof error), 0);
  EXPECT_EQ(kavor_coordinator_record_end(coordinator.get(), &window), 0);

  // Neither a reset nor a context change ends the stall.
  kavor_coordinator_reset(coordinator.get());
  EXPECT_EQ(context(false, "replay", 1, "t"), "");
  EXPECT_EQ(context(true, kSource, 0, ""), "");
  EXPECT_EQ(push_frame(0, 1), 2);
  EXPECT_EQ(flush(0, 0), 2);
  s = stats();
  EXPECT_EQ(s.stalled, 1u);
  EXPECT_EQ(s.generation, 1u);
  EXPECT_EQ(s.dropped_pending, 1u);
  EXPECT_EQ(s.pending_count, 0u);
}

TEST_F(CoordinatorTest, AStallWhereverAPushOrFlushReleases) {
  // A push's release of timed-out groups, before its observation is looked at.
  for (std::uint64_t t = 1; t <= 8; ++t) gather(t);
  gather(9, 1);
  EXPECT_EQ(push_frame(1, 10, kTimeout), 2);  // 9 has timed out, eight are ready
  EXPECT_EQ(pending_triggers(), Triggers{9});  // 10 was not stored
  EXPECT_EQ(stats().overflows, 1u);

  // A push of a seventeenth pending trigger, whose forced release of the oldest finds eight ready.
  SetUp();
  for (std::uint64_t t = 1; t <= 8; ++t) gather(t);
  for (std::uint64_t t = 100; t < 116; ++t) ASSERT_EQ(push_frame(0, t), 0);
  EXPECT_EQ(push_frame(0, 116), 2);
  EXPECT_EQ(stats().pending_count, 16u);
  EXPECT_EQ(stats().stalled, 1u);

  // The host's flush.
  SetUp();
  for (std::uint64_t t = 1; t <= 8; ++t) gather(t);
  gather(9, 1);
  EXPECT_EQ(flush(0, 0, 1, 1), 2);
  EXPECT_EQ(stats().overflows, 1u);
}

// A live take at 500 Hz whose time-out spans ten trigger periods, with one dropped frame: when the
// incomplete group times out, one call finds it and the nine complete groups behind it due, more
// than the ready queue holds. The call pauses instead of stalling, and a host that pops until null
// after every push and every flush gets every exposure, in trigger order.
class LiveTake : public CoordinatorTest {
 protected:
  static constexpr int kRig = 4;
  static constexpr std::uint64_t kPeriod = 2'000'000;
  static constexpr std::uint64_t kGroupTimeout = 20'000'000;
  static constexpr std::uint64_t kTriggers = 40;

  void SetUp() override { start(kRig, kGroupTimeout); }

  // Every camera's frame of every trigger, but camera 3's of trigger 1; a flush at every
  // trigger. With `pops`, the host pops until null after every push and flush. The answers of
  // all calls, in call order.
  std::vector<int> run(bool pops) {
    std::vector<int> answers;
    for (std::uint64_t t = 1; t <= kTriggers; ++t) {
      const std::uint64_t clock = t * kPeriod;
      for (int c = 0; c < kRig; ++c) {
        if (t == 1 && c == 3) continue;
        answers.push_back(push_frame(c, t, clock));
        if (pops) take_out();
      }
      answers.push_back(flush(clock, clock));
      if (pops) take_out();
    }
    return answers;
  }

  void take_out() {
    for (Popped p = pop(); p.exposure != nullptr; p = pop()) {
      exposures.push_back(p.info.trigger_id);
      observations.push_back(p.info.observation_count);
    }
  }

  Triggers exposures;
  std::vector<std::uint32_t> observations;
};

TEST_F(LiveTake, AHostThatPopsAfterEveryCallGetsEveryExposure) {
  const std::vector<int> answers = run(true);
  // Only the flush of the call that met the burst says it paused; every push stored its frame.
  EXPECT_EQ(std::count(answers.begin(), answers.end(), 2), 0);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), 3), 0);
  KavorCoordinatorStats s = stats();
  EXPECT_EQ(s.stalled, 0u);
  EXPECT_EQ(counters(s), (std::vector<std::uint64_t>{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(s.pending_count, 0u);

  Triggers all(kTriggers);
  std::iota(all.begin(), all.end(), 1);
  EXPECT_EQ(exposures, all);
  EXPECT_EQ(observations.front(), 3u);  // the group that timed out
  EXPECT_TRUE(std::all_of(observations.begin() + 1, observations.end(), [](std::uint32_t n) { return n == 4; }));
}

TEST_F(LiveTake, AHostThatNeverPopsStillStalls) {
  const std::vector<int> answers = run(false);
  // The call that filled the queue paused; the next one found it still full.
  const auto stall = std::find(answers.begin(), answers.end(), 2);
  ASSERT_NE(stall, answers.end());
  EXPECT_TRUE(std::all_of(answers.begin(), stall, [](int a) { return a == 0 || a == 1; }));
  EXPECT_TRUE(std::all_of(stall, answers.end(), [](int a) { return a == 2; }));
  const KavorCoordinatorStats s = stats();
  EXPECT_EQ(s.stalled, 1u);
  EXPECT_EQ(s.overflows, 1u);
  take_out();
  EXPECT_EQ(exposures, (Triggers{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(pending(0).trigger_id, 9u);
}

TEST_F(CoordinatorTest, OnePushThatMakesNineGroupsDueOnlyPauses) {
  start(2, kTimeout);
  ASSERT_EQ(push_frame(0, 1), 0);
  for (std::uint64_t t = 2; t <= 9; ++t) gather(t, 2);
  EXPECT_EQ(stats().ready_count, 0u);  // all wait behind trigger 1

  // Completing trigger 1 makes nine groups due: eight leave, the ninth stays pending.
  EXPECT_EQ(push_frame(1, 1), 0);
  KavorCoordinatorStats s = stats();
  EXPECT_EQ(s.stalled, 0u);
  EXPECT_EQ(s.overflows, 0u);
  EXPECT_EQ(s.ready_count, 8u);
  EXPECT_EQ(pending_triggers(), Triggers{9});
  EXPECT_EQ(pending(0).assembly_end_ns, 0u);
  EXPECT_EQ(pop_all(), (Triggers{1, 2, 3, 4, 5, 6, 7, 8}));

  // The next push releases the rest, before its own observation, which opens a new group.
  EXPECT_EQ(push_frame(0, 10), 0);
  EXPECT_EQ(pop_all(), Triggers{9});
  EXPECT_EQ(pending_triggers(), Triggers{10});
}

TEST_F(CoordinatorTest, ALiveFlushThatFillsTheQueueAnswersOne) {
  ASSERT_EQ(push_frame(0, 1), 0);
  for (std::uint64_t t = 2; t <= 9; ++t) gather(t);

  // Trigger 1 times out; it and seven complete groups leave, and trigger 9 stays pending as it
  // was, with nothing counted.
  EXPECT_EQ(flush(7, kTimeout), 1);
  KavorCoordinatorStats s = stats();
  EXPECT_EQ(s.stalled, 0u);
  EXPECT_EQ(counters(s), (std::vector<std::uint64_t>{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(s.ready_count, 8u);
  EXPECT_EQ(s.last_trigger_id.value, 8u);
  EXPECT_EQ(pending_triggers(), Triggers{9});
  const KavorGroupInfo waiting = pending(0);
  EXPECT_EQ(waiting.assembly_end_ns, 0u);
  EXPECT_EQ(waiting.generation, 0u);

  EXPECT_EQ(pop_all(), (Triggers{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(flush(8, kTimeout), 0);
  const Popped ninth = pop();
  ASSERT_NE(ninth.exposure, nullptr);
  EXPECT_EQ(ninth.info.trigger_id, 9u);
  EXPECT_EQ(ninth.info.assembly_end_ns, 8u);

  // The same burst again, but the host flushes a second time without popping: a stall.
  SetUp();
  ASSERT_EQ(push_frame(0, 1), 0);
  for (std::uint64_t t = 2; t <= 9; ++t) gather(t);
  EXPECT_EQ(flush(7, kTimeout), 1);
  EXPECT_EQ(flush(8, kTimeout), 2);
  s = stats();
  EXPECT_EQ(s.stalled, 1u);
  EXPECT_EQ(s.overflows, 1u);
  kavor_coordinator_reset(coordinator.get());
  s = stats();
  EXPECT_EQ(s.dropped_pending, 1u);
  EXPECT_EQ(s.dropped_ready, 8u);
}

TEST_F(CoordinatorTest, ReplayWaitsForPopsInsteadOfStalling) {
  ASSERT_EQ(context(false, "replay", 3, "take-7"), "");
  for (std::uint64_t t = 1; t <= 8; ++t) gather(t);
  for (std::uint64_t t = 100; t < 116; ++t) ASSERT_EQ(push_frame(0, t), 0);
  const KavorCoordinatorStats before = stats();
  EXPECT_EQ(before.ready_count, 8u);
  EXPECT_EQ(before.pending_count, 16u);

  // A due group with eight ready: flush answers 1 and counts nothing.
  EXPECT_EQ(flush(0, 0, 1, 0), 1);
  // A new trigger with sixteen pending: push again after a pop; nothing stored or counted.
  const ObservationBuilder newcomer = camera_frame(2, 116);
  EXPECT_EQ(push(newcomer), 3);
  KavorCoordinatorStats s = stats();
  EXPECT_EQ(counters(s), counters(before));
  EXPECT_EQ(s.stalled, 0u);
  EXPECT_EQ(pending_triggers().back(), 115u);

  const Popped first = pop();
  EXPECT_EQ(first.info.trigger_id, 1u);
  EXPECT_EQ(str(first.info.source_id), "replay");
  EXPECT_EQ(str(first.info.recording_take_id), "take-7");
  EXPECT_EQ(first.info.playback_generation, 3u);
  EXPECT_EQ(push(newcomer), 0);
  s = stats();
  EXPECT_EQ(s.ready_count, 8u);  // 100 was forced out to make room
  EXPECT_EQ(pending_triggers().front(), 101u);
  EXPECT_EQ(pending_triggers().back(), 116u);
  EXPECT_EQ(counters(s), counters(before));

  // A replay group starts at now_ns even with start-at-clock.
  EXPECT_EQ(pending(15).assembly_start_ns, 0u);
  kavor_coordinator_reset(coordinator.get());
  ASSERT_EQ(push(camera_frame(0, 1), 5, 9, 1), 0);
  EXPECT_EQ(pending(0).assembly_start_ns, 5u);
}

TEST_F(CoordinatorTest, AResetStartsANewGeneration) {
  ASSERT_EQ(context(true, kSource, 4, ""), "");
  gather(1);
  gather(2);
  gather(3, 1);
  gather(4, 2);
  gather(5, 1);
  ASSERT_EQ(push_frame(0, 1), 0);  // late
  KavorCoordinatorStats s = stats();
  ASSERT_EQ(s.ready_count, 2u);
  ASSERT_EQ(s.pending_count, 3u);

  kavor_coordinator_reset(coordinator.get());
  s = stats();
  EXPECT_EQ(s.generation, 1u);
  EXPECT_EQ(counters(s), (std::vector<std::uint64_t>{1, 0, 0, 0, 3, 2}));
  EXPECT_EQ(s.pending_count, 0u);
  EXPECT_EQ(s.ready_count, 0u);
  EXPECT_EQ(s.last_trigger_id.present, 0u);
  EXPECT_EQ(s.epoch_id.size, 0u);
  EXPECT_EQ(pop().exposure, nullptr);

  // No released trigger and no epoch any more: trigger 1 of another epoch is welcome, and the
  // context is kept.
  for (int c = 0; c < kCameras; ++c) ASSERT_EQ(push(camera_frame(c, 1, "epoch-43")), 0);
  const Popped p = pop();
  EXPECT_EQ(p.info.generation, 1u);
  EXPECT_EQ(p.info.playback_generation, 4u);
  EXPECT_EQ(str(p.info.source_id), kSource);
  EXPECT_EQ(str(p.info.epoch_id), "epoch-43");
  EXPECT_EQ(stats().late, 1u);
}

TEST_F(CoordinatorTest, ANodeThatChangesResetsTheCoordinator) {
  const std::pair<const char*, std::function<void(ObservationBuilder&)>> changes[] = {
      {"node_run_id", [](auto& b) { b.node_run_id = "run-77aa01"; }},
      {"camera_serial", [](auto& b) { b.camera_serial = "24117999"; }},
      {"camera_stream_id", [](auto& b) { b.camera_stream_id = "mono8-1"; }},
      {"config_revision", [](auto& b) { b.config_revision = 8; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    SetUp();
    gather(1);
    gather(2, 2);
    // What does not change the identity keeps the generation.
    ObservationBuilder same = camera_frame(1, 3);
    same.frame_seq = 5;
    same.detector_revision = "threshold-blob-v2";
    ASSERT_EQ(push(same), 0);
    ASSERT_EQ(stats().generation, 0u);

    ObservationBuilder changed = camera_frame(1, 1, "epoch-43");
    change(changed);
    ASSERT_EQ(push(changed), 0);
    const KavorCoordinatorStats s = stats();
    EXPECT_EQ(s.generation, 1u);
    EXPECT_EQ(s.dropped_pending, 2u);
    EXPECT_EQ(s.dropped_ready, 1u);
    // The observation itself opens a group and locks its epoch.
    EXPECT_EQ(str(s.epoch_id), "epoch-43");
    EXPECT_EQ(pending_triggers(), Triggers{1});
    EXPECT_EQ(s.late + s.rejected, 0u);
    // The registry now holds the new identity: the node's next frame changes nothing.
    ObservationBuilder next = camera_frame(1, 2, "epoch-43");
    change(next);
    ASSERT_EQ(push(next), 0);
    EXPECT_EQ(stats().generation, 1u);
  }
}

TEST_F(CoordinatorTest, TheContextChangesOnlyWithAnEmptyQueue) {
  ASSERT_EQ(context(true, kSource, 2, "x"), "");
  ASSERT_EQ(context(true, kSource, 2, "x"), "");
  gather(1, 1);
  EXPECT_EQ(context(true, kSource, 2, "x"), "");  // identical while queued
  const struct {
    bool live;
    const char* source;
    std::uint64_t playback_generation;
    const char* take;
  } changes[] = {{false, "live", 2, "x"}, {true, "livE", 2, "x"}, {true, "live", 3, "x"}, {true, "live", 2, "y"}};
  for (const auto& c : changes) {
    EXPECT_EQ(context(c.live, c.source, c.playback_generation, c.take),
              "reset required before source context change");
  }
  // Still queued once released, until popped.
  ASSERT_EQ(flush(0, 0, 1, 0), 0);
  EXPECT_EQ(context(true, "other", 2, "x"), "reset required before source context change");
  const Popped p = pop();
  EXPECT_EQ(str(p.info.source_id), kSource);  // the refused contexts changed nothing
  EXPECT_EQ(p.info.playback_generation, 2u);
  EXPECT_EQ(context(true, "other", 2, "x"), "");

  gather(2, 1);
  kavor_coordinator_reset(coordinator.get());
  EXPECT_EQ(context(false, "replay", 9, "take"), "");

  // Texts are copied with the host-string rules.
  const std::string long_text(513, 'a');
  EXPECT_EQ(context(false, long_text, 9, "take"), "invalid string view");
  EXPECT_EQ(context(false, "replay", 9, long_text), "invalid string view");
  char error[64] = "";
  EXPECT_EQ(kavor_coordinator_context(coordinator.get(), 0, KavorStringView{nullptr, 1}, 0, {}, error, sizeof error), -1);
  EXPECT_STREQ(error, "invalid string view");
  EXPECT_EQ(context(false, std::string(512, 'a'), 9, ""), "");
}

}  // namespace
