// Recording and replay windows through the coordinator's exports: the bound a recording takes
// from what is under way, the take id of live groups, the exclusions of record end, the replay
// filter, the refusals that leave a window as it was, and a recorded take replayed so that
// exactly its exposures come out again.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "coordinator_fixture.h"
#include "kavor_runtime.h"

namespace {

using kavor_test::camera_frame;
using kavor_test::CoordinatorTest;
using kavor_test::kEpoch;
using kavor_test::kSource;
using kavor_test::ObservationBuilder;
using kavor_test::Popped;
using kavor_test::str;
using kavor_test::sv;

using Pair = std::pair<std::string, std::uint64_t>;
using Pairs = std::vector<Pair>;

// A window as plain values, for comparisons.
struct Seen {
  std::string epoch;
  bool bound_present = false;
  std::uint64_t bound = 0;
  std::uint32_t active = 0;
  Pairs exclusions;
};

Seen seen(const KavorRecordingWindow& w) {
  Seen s{str(w.epoch_id), w.bound_trigger_id.present != 0, w.bound_trigger_id.value, w.active, {}};
  for (std::uint32_t i = 0; i < w.exclusion_count; ++i) {
    s.exclusions.emplace_back(str(w.exclusions[i].epoch_id), w.exclusions[i].trigger_id);
  }
  return s;
}

void expect_window(const KavorRecordingWindow& w, const Seen& expected) {
  const Seen s = seen(w);
  EXPECT_EQ(s.epoch, expected.epoch);
  EXPECT_EQ(s.bound_present, expected.bound_present);
  EXPECT_EQ(s.bound, expected.bound);
  EXPECT_EQ(s.active, expected.active);
  EXPECT_EQ(s.exclusions, expected.exclusions);
  // Everything beyond the written fields is zero: reserved words and unused exclusions.
  EXPECT_EQ(w.bound_trigger_id.reserved, 0u);
  const auto* rest = reinterpret_cast<const unsigned char*>(&w.exclusions[w.exclusion_count]);
  const auto* end = reinterpret_cast<const unsigned char*>(&w + 1);
  for (; rest < end; ++rest) ASSERT_EQ(*rest, 0u);
}

bool all_zero(const KavorRecordingWindow& w) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&w);
  for (std::size_t i = 0; i < sizeof w; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// Texts that a host keeps for a later replay, and the record that points into them.
struct HostWindow {
  std::string epoch;
  std::vector<std::string> epochs;
  KavorRecordingWindow record{};

  HostWindow(std::string e, bool bound_present, std::uint64_t bound, const Pairs& exclusions) : epoch(std::move(e)) {
    for (const Pair& p : exclusions) epochs.push_back(p.first);
    record.epoch_id = sv(epoch);
    record.bound_trigger_id.value = bound;
    record.bound_trigger_id.present = bound_present ? 1u : 0u;
    record.exclusion_count = static_cast<std::uint32_t>(exclusions.size());
    for (std::size_t i = 0; i < exclusions.size() && i < KAVOR_MAX_WINDOW_EXCLUSIONS; ++i) {
      record.exclusions[i] = {sv(epochs[i]), exclusions[i].second};
    }
  }
  explicit HostWindow(const KavorRecordingWindow& written) : HostWindow("", false, 0, {}) {
    const Seen s = seen(written);
    *this = HostWindow(s.epoch, s.bound_present, s.bound, s.exclusions);
  }
  HostWindow& operator=(const HostWindow& other) {
    epoch = other.epoch;
    epochs = other.epochs;
    record = other.record;
    record.epoch_id = sv(epoch);
    for (std::size_t i = 0; i < epochs.size(); ++i) record.exclusions[i].epoch_id = sv(epochs[i]);
    return *this;
  }
};

class Windows : public CoordinatorTest {
 protected:
  KavorRecordingWindow start(std::uint64_t clock_ns, const std::string& take) {
    KavorRecordingWindow out;
    std::memset(&out, 0xAB, sizeof out);
    char error[64] = "";
    EXPECT_EQ(kavor_coordinator_record_start(coordinator.get(), clock_ns, sv(take), &out, error, sizeof error), 0)
        << error;
    return out;
  }

  KavorRecordingWindow end(int expected = 0) {
    KavorRecordingWindow out;
    std::memset(&out, 0xAB, sizeof out);
    EXPECT_EQ(kavor_coordinator_record_end(coordinator.get(), &out), expected);
    return out;
  }

  KavorRecordingWindow current() const {
    KavorRecordingWindow out;
    std::memset(&out, 0xAB, sizeof out);
    kavor_coordinator_record_window(coordinator.get(), &out);
    return out;
  }

  std::string replay_window(const KavorRecordingWindow* record) {
    char error[64] = "";
    const int answer = kavor_coordinator_replay_window(coordinator.get(), record, error, sizeof error);
    EXPECT_EQ(answer == 0, std::string(error).empty()) << error;
    return error;
  }

  std::string take_of_pending(std::uint64_t index) const { return str(pending(index).recording_take_id); }
};

TEST_F(Windows, RecordStartBoundsWhatIsUnderWay) {
  gather(9);
  ASSERT_EQ(pop().info.trigger_id, 9u);
  for (std::uint64_t t : {10, 11, 12}) gather(t, 1);

  const KavorRecordingWindow w = start(1000, "take-1");
  expect_window(w, {kEpoch, true, 12, 1, {}});
  // Groups under way before the start stay out of the take.
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(take_of_pending(i), "");

  // Live groups created from the start clock on carry the take id.
  ASSERT_EQ(push_frame(0, 13, 1000), 0);
  EXPECT_EQ(take_of_pending(3), "take-1");

  // A push whose clock lies before the start was under way already: no take id, and it raises
  // the bound.
  ASSERT_EQ(push_frame(0, 14, 999), 0);
  EXPECT_EQ(take_of_pending(4), "");
  expect_window(current(), {kEpoch, true, 14, 1, {}});

  // Below the bound, a new group stays out of the take even after the start.
  SetUp();
  gather(9);
  for (std::uint64_t t : {10, 12}) gather(t, 1);
  expect_window(start(1000, "take-1"), {kEpoch, true, 12, 1, {}});
  ASSERT_EQ(push_frame(0, 11, 2000), 0);
  EXPECT_EQ(pending(1).trigger_id, 11u);
  EXPECT_EQ(take_of_pending(1), "");
  ASSERT_EQ(push_frame(0, 15, 2000), 0);
  EXPECT_EQ(take_of_pending(3), "take-1");
}

TEST_F(Windows, RecordStartOnAFreshCoordinator) {
  expect_window(start(5000, "take-2"), {"", false, 0, 1, {}});
  // The first group, from a push before the start, gives the window its epoch and bound.
  ASSERT_EQ(push_frame(0, 40, 4000), 0);
  expect_window(current(), {kEpoch, true, 40, 1, {}});
  ASSERT_EQ(push_frame(0, 41, 5000), 0);
  ASSERT_EQ(push_frame(0, 39, 6000), 0);  // after the start, but below the bound
  EXPECT_EQ(take_of_pending(0), "");
  EXPECT_EQ(take_of_pending(1), "");
  EXPECT_EQ(take_of_pending(2), "take-2");
  expect_window(current(), {kEpoch, true, 40, 1, {}});
}

TEST_F(Windows, RecordEndExcludesThePendingGroupsOfTheTake) {
  gather(5);
  start(1000, "take-3");
  gather(20, kCameras, 1000);  // released, in `ready`
  gather(21, 1, 1000);
  gather(22, 2, 1000);
  EXPECT_EQ(take_of_pending(0), "take-3");

  const KavorRecordingWindow w = end();
  expect_window(w, {kEpoch, true, 5, 1, {{kEpoch, 21}, {kEpoch, 22}}});
  // The pending groups of the take lose its id; the released one keeps it.
  EXPECT_EQ(pending_triggers(), (std::vector<std::uint64_t>{21, 22}));
  for (std::uint64_t i = 0; i < 2; ++i) EXPECT_EQ(take_of_pending(i), "");
  ASSERT_EQ(flush(0, 1000, 1, 0), 0);
  std::map<std::uint64_t, std::string> takes;
  for (Popped p = pop(); p.exposure != nullptr; p = pop()) takes[p.info.trigger_id] = str(p.info.recording_take_id);
  EXPECT_EQ(takes, (std::map<std::uint64_t, std::string>{{5, ""}, {20, "take-3"}, {21, ""}, {22, ""}}));

  // Closed but kept: the window still shows, inactive; groups get no take id any more.
  expect_window(current(), {kEpoch, true, 5, 0, {{kEpoch, 21}, {kEpoch, 22}}});
  ASSERT_EQ(push_frame(0, 30, 2000), 0);
  EXPECT_EQ(take_of_pending(0), "");
  // A second end: nothing open, an all-zero record.
  EXPECT_TRUE(all_zero(end(1)));
  expect_window(current(), {kEpoch, true, 5, 0, {{kEpoch, 21}, {kEpoch, 22}}});
}

TEST_F(Windows, AnEmptyTakeIdExcludesEveryPendingGroup) {
  gather(3, 1);
  start(1000, "");
  gather(4, 1, 1000);
  expect_window(end(), {kEpoch, true, 3, 1, {{kEpoch, 3}, {kEpoch, 4}}});
}

TEST_F(Windows, ASecondStartReplacesTheWindow) {
  start(100, "take-a");
  gather(30, 1, 100);
  EXPECT_EQ(take_of_pending(0), "take-a");
  // Replaced while open: the new bound covers the group of the first take, which keeps its id.
  expect_window(start(200, "take-b"), {kEpoch, true, 30, 1, {}});
  gather(31, 1, 200);
  EXPECT_EQ(take_of_pending(0), "take-a");
  EXPECT_EQ(take_of_pending(1), "take-b");
  expect_window(end(), {kEpoch, true, 30, 1, {{kEpoch, 31}}});
  EXPECT_EQ(take_of_pending(0), "take-a");

  // A start after an end forgets the old window's exclusions.
  expect_window(start(300, "take-c"), {kEpoch, true, 31, 1, {}});
}

TEST_F(Windows, ResetsLeaveBothWindowsAlone) {
  start(0, "take-4");
  gather(8, 1);
  HostWindow replay(kEpoch, true, 12, {});
  ASSERT_EQ(replay_window(&replay.record), "");
  kavor_coordinator_reset(coordinator.get());
  expect_window(current(), {"", false, 0, 1, {}});
  gather(2, 1);  // generation 1, still recording
  EXPECT_EQ(take_of_pending(0), "take-4");

  kavor_coordinator_reset(coordinator.get());
  ASSERT_EQ(context(false, "replay", 1, "r"), "");
  ASSERT_EQ(push_frame(0, 12), 0);
  EXPECT_EQ(stats().filtered, 1u);
}

TEST_F(Windows, TheReplayFilterLetsOnlyTheTakeThrough) {
  HostWindow take(kEpoch, true, 12, {{kEpoch, 21}, {kEpoch, 22}});
  take.record.active = 1;  // ignored
  ASSERT_EQ(replay_window(&take.record), "");

  // While live the replay window filters nothing.
  ASSERT_EQ(push_frame(0, 12), 0);
  EXPECT_EQ(stats().filtered, 0u);
  kavor_coordinator_reset(coordinator.get());

  ASSERT_EQ(context(false, "replay", 2, "replay-1"), "");
  for (std::uint64_t t : {12, 21, 22, 13, 20}) ASSERT_EQ(push_frame(1, t), 0);
  KavorCoordinatorStats s = stats();
  EXPECT_EQ(s.filtered, 3u);
  EXPECT_EQ(pending_triggers(), (std::vector<std::uint64_t>{13, 20}));
  EXPECT_EQ(take_of_pending(0), "replay-1");

  // Another epoch passes the filter (and is late, the epoch being locked).
  ASSERT_EQ(push(camera_frame(1, 5, "epoch-F")), 0);
  s = stats();
  EXPECT_EQ(s.filtered, 3u);
  EXPECT_EQ(s.late, 1u);

  // The filter runs before admission: a filtered observation is never also rejected. One
  // without a trigger id is not filtered, and admission rejects it.
  ObservationBuilder unknown = camera_frame(1, 21);
  unknown.node_id = "cam-9";
  ASSERT_EQ(push(unknown), 0);
  ObservationBuilder unsynchronised = camera_frame(1, 30);
  unsynchronised.sync_state = 0;
  unsynchronised.epoch_id.reset();
  unsynchronised.trigger_id.reset();
  ASSERT_EQ(push(unsynchronised), 0);
  s = stats();
  EXPECT_EQ(s.filtered, 4u);
  EXPECT_EQ(s.rejected, 1u);

  // Replay pushes ignore the recording window.
  start(0, "live-take");
  ASSERT_EQ(push_frame(1, 40), 0);
  EXPECT_EQ(take_of_pending(2), "replay-1");

  // An empty record contains everything again.
  const KavorRecordingWindow empty{};
  ASSERT_EQ(replay_window(&empty), "");
  ASSERT_EQ(push_frame(2, 21), 0);
  EXPECT_EQ(stats().filtered, 4u);
}

TEST_F(Windows, RefusalsLeaveTheWindowsAsTheyWere) {
  ASSERT_EQ(context(false, "replay", 1, "r"), "");
  HostWindow take(kEpoch, true, 12, {{kEpoch, 21}});
  ASSERT_EQ(replay_window(&take.record), "");

  HostWindow seventeen(kEpoch, false, 0, Pairs(KAVOR_MAX_WINDOW_EXCLUSIONS, {kEpoch, 1}));
  seventeen.record.exclusion_count = KAVOR_MAX_WINDOW_EXCLUSIONS + 1;
  HostWindow bad_exclusion(kEpoch, false, 0, {{kEpoch, 1}, {kEpoch, 2}, {kEpoch, 3}});
  bad_exclusion.record.exclusions[2].epoch_id = {nullptr, 5};
  const std::string long_epoch(513, 'e');
  HostWindow bad_epoch(long_epoch, false, 0, {});
  const struct {
    const char* name;
    KavorCoordinator* coordinator;
    const KavorRecordingWindow* record;
    const char* message;
  } refusals[] = {
      {"null window", coordinator.get(), nullptr, "invalid replay window"},
      {"null coordinator", nullptr, &take.record, "invalid replay window"},
      {"17 exclusions", coordinator.get(), &seventeen.record, "invalid replay window"},
      {"bad exclusion view", coordinator.get(), &bad_exclusion.record, "invalid string view"},
      {"epoch over 512 bytes", coordinator.get(), &bad_epoch.record, "invalid string view"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    char error[64] = "";
    EXPECT_EQ(kavor_coordinator_replay_window(r.coordinator, r.record, error, sizeof error), -1);
    EXPECT_STREQ(error, r.message);
  }
  // The first window is still in force: 12 and 21 are filtered, 13 and 30 pass.
  for (std::uint64_t t : {12, 21, 13, 30}) ASSERT_EQ(push_frame(0, t), 0);
  EXPECT_EQ(stats().filtered, 2u);
  EXPECT_EQ(pending_triggers(), (std::vector<std::uint64_t>{13, 30}));

  // Record start: null arguments and a bad take id change nothing.
  expect_window(start(7, "kept"), {kEpoch, true, 30, 1, {}});
  KavorRecordingWindow out;
  char error[64] = "";
  EXPECT_EQ(kavor_coordinator_record_start(nullptr, 0, sv("t"), &out, error, sizeof error), -1);
  EXPECT_STREQ(error, "null recording window");
  EXPECT_EQ(kavor_coordinator_record_start(coordinator.get(), 0, sv("t"), nullptr, error, sizeof error), -1);
  EXPECT_STREQ(error, "null recording window");
  EXPECT_EQ(kavor_coordinator_record_start(coordinator.get(), 0, {nullptr, 1}, &out, error, sizeof error), -1);
  EXPECT_STREQ(error, "invalid string view");
  const std::string long_take(513, 't');
  EXPECT_EQ(kavor_coordinator_record_start(coordinator.get(), 0, sv(long_take), &out, error, sizeof error), -1);
  EXPECT_STREQ(error, "invalid string view");
  expect_window(current(), {kEpoch, true, 30, 1, {}});

  // Record end and record window: null arguments answer -1 or write nothing.
  EXPECT_EQ(kavor_coordinator_record_end(nullptr, &out), -1);
  EXPECT_EQ(kavor_coordinator_record_end(coordinator.get(), nullptr), -1);
  std::memset(&out, 0xAB, sizeof out);
  kavor_coordinator_record_window(nullptr, &out);
  kavor_coordinator_record_window(coordinator.get(), nullptr);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&out)[0], 0xAB);
  EXPECT_EQ(current().active, 1u);
}

// A live take is recorded: the host journals what it pushes between record start and record end
// and keeps the window. Replaying that journal through a coordinator in replay, with the window
// installed, gives exactly the take's exposures, now carrying the replay's take id.
TEST_F(Windows, ARecordedTakeReplaysExactlyItsExposures) {
  struct Pushed {
    ObservationBuilder observation;
    std::uint64_t clock_ns;
  };
  // Camera 2 runs two triggers behind the others, so groups straddle the start and the end, and
  // camera 1 misses every seventh trigger, whose group then times out.
  std::vector<Pushed> stream;
  std::uint64_t clock = 0;
  for (std::uint64_t t = 1; t <= 40; ++t) {
    stream.push_back({camera_frame(0, t), clock += 100'000});
    if (t % 7 != 0) stream.push_back({camera_frame(1, t), clock += 100'000});
    if (t > 2) stream.push_back({camera_frame(2, t - 2), clock += 100'000});
  }
  const std::size_t start_at = 30;
  const std::size_t end_at = 80;

  std::map<std::uint64_t, std::uint32_t> recorded;  // trigger: observation count
  std::vector<Pushed> journal;
  HostWindow kept("", false, 0, {});
  for (std::size_t i = 0; i < stream.size(); ++i) {
    if (i == start_at) start(stream[i].clock_ns, "take-5");
    if (i == end_at) kept = HostWindow(end());
    if (i >= start_at && i < end_at) journal.push_back(stream[i]);
    ASSERT_EQ(push(stream[i].observation, stream[i].clock_ns, stream[i].clock_ns), 0);
    for (Popped p = pop(); p.exposure != nullptr; p = pop()) {
      if (str(p.info.recording_take_id) == "take-5") recorded[p.info.trigger_id] = p.info.observation_count;
    }
  }
  ASSERT_FALSE(seen(kept.record).exclusions.empty());
  ASSERT_GE(recorded.size(), 5u);

  kavor_coordinator_reset(coordinator.get());
  ASSERT_EQ(context(false, "replay", 1, "replay-5"), "");
  ASSERT_EQ(replay_window(&kept.record), "");
  std::map<std::uint64_t, std::uint32_t> replayed;
  auto take_out = [&] {
    for (Popped p = pop(); p.exposure != nullptr; p = pop()) {
      EXPECT_EQ(str(p.info.recording_take_id), "replay-5");
      replayed[p.info.trigger_id] = p.info.observation_count;
    }
  };
  for (const Pushed& p : journal) {
    ASSERT_EQ(push(p.observation, p.clock_ns, p.clock_ns), 0);
    take_out();
  }
  ASSERT_EQ(flush(0, clock, 1, 0), 0);
  take_out();
  EXPECT_EQ(replayed, recorded);
  EXPECT_GT(stats().filtered, 0u);  // the bound and the exclusions were both needed
  EXPECT_EQ(stats().late + stats().rejected, 0u);
}

}  // namespace
