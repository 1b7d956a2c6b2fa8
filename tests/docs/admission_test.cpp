// docs/admission.md against the acceptor and the coordinator, through the exports: the encoding's
// example is accepted, admitted and grouped, and every reason the page gives for dropping an
// observation is counted in the counter it names.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "docs/example_observation_fixture.h"
#include "kavor_runtime.h"
#include "support/doc_blocks.h"
#include "support/handles.h"
#include "support/observation_builder.h"
#include "support/rig.h"

namespace kavor_test {
namespace {

constexpr std::uint64_t kTimeoutNs = 1'000'000;

// Encodes the builder and decodes the bytes through the runtime export. The failure is an EXPECT
// and not an ASSERT, so a bad encoding is reported with the decoder's message while the caller
// still gets the null pointer.
ObservationPtr decode(const ObservationBuilder& b) {
  const Bytes bytes = b.encode();
  char error[128] = "";
  ObservationPtr out(kavor_runtime_decode(bytes.data(), bytes.size(), error, sizeof error));
  EXPECT_NE(out, nullptr) << error;
  return out;
}

// The example as camera `node` sends it: same trigger, same exposure stamp.
ObservationBuilder example_from(const std::string& node) {
  // Only the node id changes, so the copy keeps the example's trigger id and exposure stamp, and
  // the coordinator can put both frames into one group.
  ObservationBuilder b = example_observation();
  b.node_id = node;
  return b;
}

// A live coordinator over two calibrated cameras, "cam-0" and "cam-1", whose source is the
// example's epoch.
struct TwoCameras {
  // The runtime is created from the two-camera calibration and the names, and the coordinator from
  // that runtime. The context is set last, so it needs both handles to exist.
  TwoCameras() {
    const std::unique_ptr<KavorInput> calibration = kavor_test::calibration(ring_rig(2));
    const std::string names[] = {"cam-0", "cam-1"};
    const KavorStringView views[] = {sv(names[0]), sv(names[1])};
    char error[256] = "";
    runtime.reset(kavor_runtime_create(calibration.get(), views, error, sizeof error));
    EXPECT_NE(runtime, nullptr) << error;
    coordinator.reset(kavor_coordinator_create(runtime.get(), kTimeoutNs, error, sizeof error));
    EXPECT_NE(coordinator, nullptr) << error;
    // The call takes the same shape as the live context of the replay test below: first flag 1,
    // then a source id, then take flag 0 with an empty take.
    EXPECT_EQ(kavor_coordinator_context(coordinator.get(), 1, sv("epoch-7"), 0, sv(""), error, sizeof error), 0)
        << error;
  }

  // The three numeric arguments are all zero. A dropped observation still returns 0 here, so drops
  // show only in the counters that stats() reads.
  int push(const ObservationBuilder& b) {
    const ObservationPtr observation = decode(b);
    char error[128] = "";
    return kavor_coordinator_push(coordinator.get(), observation.get(), 0, 0, 0, error, sizeof error);
  }

  // Zero-initialised, so a counter the export leaves unset reads as 0. The export's return value
  // is ignored.
  KavorCoordinatorStats stats() const {
    KavorCoordinatorStats out{};
    kavor_coordinator_stats(coordinator.get(), &out);
    return out;
  }

  // Observations held by the pending groups.
  std::uint32_t pending_observations() const {
    // Walks the pending groups by index from 0 until the export stops returning 0, adding up their
    // counts. For example, groups holding 1 and 2 observations give 3.
    std::uint32_t total = 0;
    KavorGroupInfo info{};
    for (std::uint64_t i = 0; kavor_coordinator_pending(coordinator.get(), i, &info) == 0; ++i) {
      total += info.observation_count;
    }
    return total;
  }

  // Declared before the coordinator, so the coordinator is destroyed first and the runtime it was
  // created from outlives it.
  RuntimePtr runtime;
  CoordinatorPtr coordinator;
};

TEST(AdmissionDoc, TheEncodingsExampleIsAcceptedAdmittedAndGrouped) {
  const ObservationBuilder example = example_observation();
  const ObservationPtr observation = decode(example);

  // The acceptor, with the node's hardware epoch confirmed as the example's epoch and source.
  const AcceptorPtr acceptor(kavor_acceptor_create());
  KavorSessionConfig session{sv(example.node_id), sv(example.node_run_id), sv(example.camera_serial),
                             sv(example.camera_stream_id), example.config_revision, 0, 1};
  char error[128] = "";
  // The session is opened and the hardware epoch confirmed before the observation is offered to
  // the acceptor, in that order.
  ASSERT_EQ(kavor_acceptor_session(acceptor.get(), &session, 0, error, sizeof error), 0) << error;
  ASSERT_EQ(kavor_acceptor_hardware_epoch(acceptor.get(), sv("cam-0"), sv("epoch-7"), error, sizeof error), 0)
      << error;
  KavorAcceptance acceptance{};
  EXPECT_EQ(kavor_acceptor_accept(acceptor.get(), observation.get(), sv("cam-0"), 1, sv("epoch-7"), &acceptance,
                                  error, sizeof error),
            KAVOR_ACCEPT_ACCEPTED);

  TwoCameras c;
  // The example alone makes one pending group, and no counter moves.
  ASSERT_EQ(kavor_coordinator_push(c.coordinator.get(), observation.get(), 0, 0, 0, error, sizeof error), 0);
  KavorCoordinatorStats stats = c.stats();
  EXPECT_EQ(stats.rejected + stats.late + stats.filtered, 0u);
  EXPECT_EQ(stats.pending_count, 1u);
  EXPECT_EQ(str(stats.epoch_id), "epoch-7");
  KavorGroupInfo pending{};
  ASSERT_EQ(kavor_coordinator_pending(c.coordinator.get(), 0, &pending), 0);
  // The group is keyed by the example's trigger, 4211.
  EXPECT_EQ(pending.trigger_id, 4211u);

  // The other camera's frame of the trigger completes the group, which is released at once.
  ASSERT_EQ(c.push(example_from("cam-1")), 0);
  // The second frame completed the group, so pop returns it without a flush. A null result carries
  // its message in `error`.
  const ExposurePtr exposure(kavor_coordinator_pop(c.coordinator.get(), error, sizeof error));
  ASSERT_NE(exposure, nullptr) << error;
  KavorGroupInfo info{};
  // Room for one view per camera, and the capacity 2 is passed along with it.
  KavorObservationView views[2];
  ASSERT_EQ(kavor_exposure_group_info(exposure.get(), &info, views, 2), 0);
  EXPECT_EQ(info.trigger_id, 4211u);
  EXPECT_EQ(info.observation_count, 2u);
  EXPECT_EQ(str(info.epoch_id), "epoch-7");
  // Both frames share the example's stamp, so the group's stamp is that value.
  EXPECT_EQ(info.exposure_timestamp.value, example.exposure_timestamp->value);
}

// The context's source id labels what the coordinator releases, whatever source the observations
// name; a live group takes its take id from the recording window, never from the context, and a
// replayed group takes the replay context's.
TEST(AdmissionDoc, TheContextNamesTheSourceAndTheReplayedTake) {
  char error[128] = "";
  // Pushes both cameras' frames of `trigger` and pops the group. It returns the group's source id
  // and take id. With no exposure, the pop error goes into the first element, so the comparison
  // prints it. The first view still names the observation's own source, "epoch-7".
  auto released = [&](TwoCameras& c, std::uint64_t trigger) {
    ObservationBuilder a = example_observation();
    a.trigger_id = trigger;
    ObservationBuilder b = example_from("cam-1");
    b.trigger_id = trigger;
    EXPECT_EQ(c.push(a), 0);
    EXPECT_EQ(c.push(b), 0);
    ExposurePtr exposure(kavor_coordinator_pop(c.coordinator.get(), error, sizeof error));
    if (exposure == nullptr) return std::pair("no exposure: " + std::string(error), std::string());
    KavorGroupInfo info{};
    KavorObservationView views[2];
    EXPECT_EQ(kavor_exposure_group_info(exposure.get(), &info, views, 2), 0);
    EXPECT_EQ(str(views[0].source_id), "epoch-7");
    return std::pair(str(info.source_id), str(info.recording_take_id));
  };

  TwoCameras live;
  ASSERT_EQ(kavor_coordinator_context(live.coordinator.get(), 1, sv("studio"), 0, sv("context-take"), error,
                                      sizeof error),
            0)
      << error;
  // The first group is released before any recording starts. Its take id is empty even though the
  // context names "context-take".
  EXPECT_EQ(released(live, 4211), std::pair(std::string("studio"), std::string()));
  KavorRecordingWindow window{};
  // The new trigger must lie above the 4211 already released, or the group would be counted late
  // instead of released.
  ASSERT_EQ(kavor_coordinator_record_start(live.coordinator.get(), 0, sv("take-1"), &window, error, sizeof error), 0)
      << error;
  EXPECT_EQ(released(live, 4212), std::pair(std::string("studio"), std::string("take-1")));
  // Closing the recording leaves `window` filled in. The replay coordinator below then receives
  // that same window.
  ASSERT_EQ(kavor_coordinator_record_end(live.coordinator.get(), &window), 0);

  TwoCameras replay;
  ASSERT_EQ(kavor_coordinator_context(replay.coordinator.get(), 0, sv("studio"), 1, sv("replay-1"), error,
                                      sizeof error),
            0)
      << error;
  // The replay window is the live take's, so trigger 4212 falls inside it and is released.
  ASSERT_EQ(kavor_coordinator_replay_window(replay.coordinator.get(), &window, error, sizeof error), 0) << error;
  EXPECT_EQ(released(replay, 4212), std::pair(std::string("studio"), std::string("replay-1")));
}

// One value for each drop counter in KavorCoordinatorStats.
enum class Counter { rejected, late, filtered };

// One drop case: the `before` observations are pushed without moving any counter, then `dropped`
// must move exactly `counter` by one.
struct Drop {
  const char* reason;  // the first cell of its row in the page's table
  std::vector<ObservationBuilder> before;  // pushed first, all kept
  ObservationBuilder dropped;
  Counter counter;
  bool replay_outside_window = false;  // pushed in replay, with a window that ends at the trigger
};

// Takes a function pointer, so only captureless lambdas can be passed in.
ObservationBuilder edited(void (*edit)(ObservationBuilder&)) {
  ObservationBuilder b = example_observation();
  edit(b);
  return b;
}

// Several rows share a reason. The test keys a map by reason, so rows that share a reason must
// name the same counter, or only the last one would be compared with the page.
std::vector<Drop> drops() {
  const ObservationBuilder example = example_observation();
  return {
      {"In replay, its epoch and trigger lie outside the replay window", {}, example, Counter::filtered, true},
      {"Not synchronised, or its exposure clock source does not match its kind",
       {},
       edited([](ObservationBuilder& b) {
         // Unsynchronised, so the epoch and trigger are removed along with it.
         b.sync_state = 0;
         b.epoch_id.reset();
         b.trigger_id.reset();
       }),
       Counter::rejected},
      {"Not synchronised, or its exposure clock source does not match its kind",
       {},
       edited([](ObservationBuilder& b) { b.exposure_timestamp->source = 1; }),  // camera_exposure
       Counter::rejected},
      {"Not synchronised, or its exposure clock source does not match its kind",
       {},
       edited([](ObservationBuilder& b) {  // synthetic, but timed by a trigger controller
         // Marked synthetic while its sync state is 2.
         b.synthetic = true;
         b.sync_state = 2;
       }),
       Counter::rejected},
      {"Its `node_id` is no camera name of the calibration", {}, example_from("cam-9"), Counter::rejected},
      {"More than 64 points",
       {},
       edited([](ObservationBuilder& b) { b.points.assign(65, PointItem{10.0, 20.0, 4, 200, 800.0, 0}); }),
       Counter::rejected},
      {"No exposure stamp, or its domain differs from the epoch id",
       {},
       edited([](ObservationBuilder& b) { b.exposure_timestamp.reset(); }),
       Counter::rejected},
      {"No exposure stamp, or its domain differs from the epoch id",
       {},
       edited([](ObservationBuilder& b) { b.exposure_timestamp->domain = "trigger-clock"; }),
       Counter::rejected},
      {"Another epoch than the locked one",
       {example},
       edited([](ObservationBuilder& b) {
         // The second camera, so the drop isn't a same-camera duplicate. The domain follows the
         // epoch, so the only fault is the epoch that differs from the locked one.
         b.node_id = "cam-1";
         b.epoch_id = "epoch-8";
         b.exposure_timestamp->domain = "epoch-8";
       }),
       Counter::late},
      {"A trigger at or below the last released one",
       {example, example_from("cam-1")},
       edited([](ObservationBuilder& b) { b.trigger_id = 4210; }),
       Counter::late},
      {"A second observation of the same camera for one trigger", {example}, example, Counter::rejected},
      {"Another source id, synthetic flag or sync state than its group's first observation",
       {example},
       edited([](ObservationBuilder& b) {
         // It would join the example's group; only the source id differs.
         b.node_id = "cam-1";
         b.source_id = "epoch-7b";
       }),
       Counter::rejected},
      {"Another exposure stamp than its group's",
       {example},
       edited([](ObservationBuilder& b) {
         // It would join the example's group; only the stamp's uncertainty differs.
         b.node_id = "cam-1";
         b.exposure_timestamp->uncertainty_ns = 2000;
       }),
       Counter::rejected},
  };
}

// Returns the counter's name in backticks, as the page's second cell writes it. The trailing ""
// covers values outside the enum.
const char* name(Counter counter) {
  switch (counter) {
    case Counter::rejected: return "`rejected`";
    case Counter::late: return "`late`";
    case Counter::filtered: return "`filtered`";
  }
  return "";
}

TEST(AdmissionDoc, EachDropReasonIsCountedWhereThePageSays) {
  std::map<std::string, std::string> documented;
  // Maps each documented reason to its counter cell.
  for (const std::vector<std::string>& row : doc_table("admission.md", "drop-reasons")) {
    documented[row.at(0)] = row.at(1);
  }
  std::map<std::string, std::string> tested;
  for (const Drop& d : drops()) {
    SCOPED_TRACE(d.reason);
    tested[d.reason] = name(d.counter);
    // A fresh coordinator for each case, so every counter starts at zero.
    TwoCameras c;
    if (d.replay_outside_window) {
      char error[128] = "";
      // Replay context with take flag 1. The window bound below is the dropped observation's own
      // trigger id.
      ASSERT_EQ(kavor_coordinator_context(c.coordinator.get(), 0, sv("epoch-7"), 1, sv("take"), error, sizeof error),
                0)
          << error;
      KavorRecordingWindow window{};
      window.epoch_id = sv("epoch-7");
      window.bound_trigger_id = {d.dropped.trigger_id.value(), 1, 0};
      ASSERT_EQ(kavor_coordinator_replay_window(c.coordinator.get(), &window, error, sizeof error), 0) << error;
    }
    for (const ObservationBuilder& b : d.before) ASSERT_EQ(c.push(b), 0);
    const KavorCoordinatorStats before = c.stats();
    // No `before` observation may be dropped, so after the push each counter shows only the
    // dropped one.
    ASSERT_EQ(before.rejected + before.late + before.filtered, 0u);
    // Counted before the dropped push, for the check that the groups stay unchanged.
    const std::uint32_t held = c.pending_observations();

    EXPECT_EQ(c.push(d.dropped), 0);
    const KavorCoordinatorStats after = c.stats();
    EXPECT_EQ(after.rejected, d.counter == Counter::rejected ? 1u : 0u);
    EXPECT_EQ(after.late, d.counter == Counter::late ? 1u : 0u);
    EXPECT_EQ(after.filtered, d.counter == Counter::filtered ? 1u : 0u);
    // Dropped, not stored: the groups are as before.
    EXPECT_EQ(after.pending_count, before.pending_count);
    EXPECT_EQ(after.ready_count, before.ready_count);
    EXPECT_EQ(c.pending_observations(), held);
  }
  // The page must list exactly the tested reasons, each with the same counter.
  EXPECT_EQ(tested, documented);
}

}  // namespace
}  // namespace kavor_test
