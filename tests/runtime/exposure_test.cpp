// Exposure assembly: every refusal in the order the checks run, which detections reach the
// reconstruction input, the group record and its views, and the reconstruct export's argument
// refusals and pass-through of the geometry's status and message.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavor_runtime.h"
#include "runtime/intake/calibration.h"
#include "runtime/intake/exposure.h"
#include "runtime_fixture.h"

namespace {

using kavor_test::ExposurePtr;
using kavor_test::frame;
using kavor_test::ObservationBuilder;
using kavor_test::ObservationPtr;
using kavor_test::PointItem;
using kavor_test::RuntimePtr;
using kavor_test::StampItem;
using kavor_test::str;

// Every frame carries this trigger id so that the trigger context matches across cameras; the
// tests that need a mismatch use kTrigger + 1.
constexpr std::uint64_t kTrigger = 42;

// Builds count distinct points on a line, e.g. k = 2 gives (50.5, 35.5); flags is applied to every
// point and the other fields are the same for each.
std::vector<PointItem> points(int count, std::uint64_t flags = 0) {
  std::vector<PointItem> out;
  for (int k = 0; k < count; ++k) out.push_back({10.0 + 20.25 * k, 5.5 + 15.0 * k, 3, 200, 900.5, flags});
  return out;
}

// Pairs the created handle, null on refusal, with the text left in the error buffer; the buffer
// starts as "stale", so an empty message proves that the export cleared it.
struct Attempt {
  ExposurePtr exposure;
  std::string message;
};

// Fixture with a four-camera ring rig whose runtime knows the cameras by the names camera_names(4)
// gives, so frames for cam-0 to cam-3 are accepted.
class Exposures : public ::testing::Test {
 protected:
  void SetUp() override {
    calibration = kavor_test::calibration(kavor_test::ring_rig(4));
    // A camera without an observation keeps its record as the calibration holds it.
    calibration->cameras[0].complete = 1;
    // Five is neither 0 nor 1, so a later comparison can tell that the calibration's value was
    // kept rather than reset.
    calibration->cameras[0].overflow = 5;
    // The runtime is built from the edited calibration, so camera 0 carries these flags into every
    // exposure.
    runtime = kavor_test::make_runtime(*calibration, kavor_test::camera_names(4));
    ASSERT_NE(runtime, nullptr);
  }

  // Decodes the builders and keeps the handles for the rest of the test.
  std::vector<const KavorOwnedObservation*> decode(const std::vector<ObservationBuilder>& builders) {
    // held grows across calls, so its order is the order of decoding over the whole test;
    // GroupInfoOfACreatedExposure relies on that order.
    std::vector<const KavorOwnedObservation*> out;
    for (const ObservationBuilder& b : builders) {
      held.push_back(kavor_test::decode(b.encode()));
      out.push_back(held.back().get());
    }
    return out;
  }

  // Uses the fixture's runtime, a list in the given order and the list's full length.
  Attempt create(const std::vector<const KavorOwnedObservation*>& list) {
    return create(runtime.get(), list.data(), list.size());
  }

  Attempt create(const KavorRuntime* r, const KavorOwnedObservation* const* list, std::size_t count) {
    // The error buffer is pre-filled so that a call which never writes it leaves "stale" in the
    // message.
    char error[256] = "stale";
    ExposurePtr exposure(kavor_runtime_exposure_create(r, list, count, error, sizeof error));
    return {std::move(exposure), error};
  }

  // The fixture's own copy of the calibration; the comparisons later in this file read the
  // runtime's copy instead.
  std::unique_ptr<KavorInput> calibration;
  RuntimePtr runtime;
  std::vector<ObservationPtr> held;
};

// The list-level checks cover a null runtime, a null list, zero entries and more than sixteen
// entries, and share one message.
TEST_F(Exposures, RefusesBadArgumentLists) {
  const auto list = decode({frame("cam-0", kTrigger)});
  // Seventeen copies of one observation would also be duplicates, yet the count refusal is
  // reported, so the length is checked before any entry.
  std::vector<const KavorOwnedObservation*> seventeen(17, list[0]);
  EXPECT_EQ(create(nullptr, list.data(), 1).message, "invalid exposure observations");
  EXPECT_EQ(create(runtime.get(), nullptr, 1).message, "invalid exposure observations");
  EXPECT_EQ(create(runtime.get(), list.data(), 0).message, "invalid exposure observations");
  EXPECT_EQ(create(runtime.get(), seventeen.data(), 17).message, "invalid exposure observations");
  // The null comes after a valid entry, so entries are checked one by one and a null entry has its
  // own message.
  const KavorOwnedObservation* with_null[2] = {list[0], nullptr};
  EXPECT_EQ(create(runtime.get(), with_null, 2).message, "null observation");
}

// One row of the ordering table: a name for the trace, an edit to the two frames, and the message
// that must result.
struct Refusal {
  const char* name;
  std::function<void(std::vector<ObservationBuilder>&)> edit;  // on frames of cam-0 and cam-1
  const char* message;
};

// When two faults meet, the expected message shows which check runs first: camera lookup before
// context, context before the point limit, and earlier observations before later ones.
TEST_F(Exposures, RefusesEachObservationInOrder) {
  const Refusal refusals[] = {
      {"unknown camera", [](auto& b) { b[1].node_id = "cam-9"; }, "unknown or duplicate exposure camera"},
      {"names compare bytewise", [](auto& b) { b[1].node_id = "CAM-1"; }, "unknown or duplicate exposure camera"},
      {"byte-identical duplicate", [](auto& b) { b[1] = b[0]; }, "unknown or duplicate exposure camera"},
      {"duplicate before context",
       [](auto& b) {
         // Copying the whole builder also copies node_id, so both frames name cam-0.
         b[1] = b[0];
         // The differing source would be a context mismatch on its own, yet the duplicate camera
         // is what gets reported.
         b[1].source_id = "replay";
       },
       "unknown or duplicate exposure camera"},
      {"65 points on a complete camera", [](auto& b) { b[1].points = points(65); }, "point limit exceeded (64)"},
      {"context before points",
       [](auto& b) {
         // Sixty-five points exceed the limit of a complete camera; the epoch change on the same
         // frame is what gets reported.
         b[1].points = points(65);
         b[1].epoch_id = "epoch-8";
       },
       "mixed exposure context"},
      {"earlier observation first",
       [](auto& b) {
         // The first frame breaks the point limit and the second names an unknown camera; the
         // first frame's fault wins.
         b[0].points = points(65);
         b[1].node_id = "cam-9";
       },
       "point limit exceeded (64)"},
  };
  // Each row starts from fresh frames, so one row's edits never reach the next.
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    std::vector<ObservationBuilder> builders = {frame("cam-0", kTrigger), frame("cam-1", kTrigger)};
    r.edit(builders);
    const Attempt a = create(decode(builders));
    EXPECT_EQ(a.exposure, nullptr);
    EXPECT_EQ(a.message, r.message);
  }
}

// Each field of the context, changed alone on the third observation, mixes the exposure.
TEST_F(Exposures, ComparesTheContextFieldByField) {
  // builders[0] and builders[1] agree, so each row's single change on builders[2] is the only
  // difference in the list.
  const std::pair<const char*, std::function<void(ObservationBuilder&)>> differences[] = {
      {"source_id", [](auto& b) { b.source_id = "replay"; }},
      {"synthetic", [](auto& b) { b.synthetic = false; }},
      {"sync_state", [](auto& b) { b.sync_state = 2; }},
      {"epoch_id", [](auto& b) { b.epoch_id = "epoch-8"; }},
      {"trigger_id", [](auto& b) { b.trigger_id = kTrigger + 1; }},
      {"trigger presence",
       [](auto& b) {
         // Sync state, epoch and trigger id are cleared together; what differs from the other two
         // frames is then whether a trigger is present at all.
         b.sync_state = 0;
         b.epoch_id.reset();
         b.trigger_id.reset();
       }},
      {"exposure presence", [](auto& b) { b.exposure_timestamp.reset(); }},
      {"exposure value", [](auto& b) { b.exposure_timestamp->value += 1; }},
      {"exposure domain", [](auto& b) { b.exposure_timestamp->domain = "camera"; }},
      {"exposure source", [](auto& b) { b.exposure_timestamp->source = 1; }},
      {"uncertainty presence", [](auto& b) { b.exposure_timestamp->uncertainty_ns.reset(); }},
      {"uncertainty value", [](auto& b) { b.exposure_timestamp->uncertainty_ns = 41; }},
  };
  // Decoding appends to held on every row, so the handles stay valid until the fixture ends.
  for (const auto& [name, edit] : differences) {
    SCOPED_TRACE(name);
    std::vector<ObservationBuilder> builders = {frame("cam-0", kTrigger), frame("cam-1", kTrigger),
                                                frame("cam-2", kTrigger)};
    for (ObservationBuilder& b : builders) b.synthetic = true;  // lets sync_state 2 differ alone
    // The edit reaches only the third frame.
    edit(builders[2]);
    const Attempt a = create(decode(builders));
    EXPECT_EQ(a.exposure, nullptr);
    EXPECT_EQ(a.message, "mixed exposure context");
  }
}

// The list is out of calibration order, and the middle frame differs in every field set below,
// none of which takes part in the context comparison.
TEST_F(Exposures, AcceptsWhatIsNotContext) {
  std::vector<ObservationBuilder> builders = {frame("cam-3", kTrigger), frame("cam-1", kTrigger),
                                              frame("cam-2", kTrigger)};
  ObservationBuilder& b = builders[1];
  // A received stamp with other values, unlike the exposure stamp, does not mix the context.
  b.received = StampItem{1, "other-host", 4, std::nullopt};
  b.frame_seq = 99;
  b.node_run_id = "another-run";
  b.camera_serial = "other";
  b.camera_stream_id = "other";
  b.camera_frame_id = 5;
  b.config_revision = 3;
  b.detector_revision = "other";
  b.capture_loss = 1;
  b.processing_loss = 2;
  // The number of points may differ between cameras.
  b.points = points(3);
  // Completeness and overflow belong to each camera, not to the shared context.
  builders[2].complete = false;
  builders[2].overflow = true;
  const Attempt a = create(decode(builders));
  EXPECT_NE(a.exposure, nullptr);
  // A success overwrites the pre-filled "stale" with an empty message.
  EXPECT_EQ(a.message, "");

  // Unsynchronised observations without exposure stamps share a context too.
  std::vector<ObservationBuilder> plain(2);
  // Only the camera names are set, so the two frames differ in camera and in nothing else.
  plain[0].node_id = "cam-0";
  plain[1].node_id = "cam-2";
  EXPECT_NE(create(decode(plain)).exposure, nullptr);
}

TEST_F(Exposures, CopiesDetectionsOnlyForCompleteCamerasWithoutOverflow) {
  // Sixty-four points sit exactly at the limit of a complete camera and are accepted.
  std::vector<PointItem> full = points(64);
  const std::uint64_t flags[] = {0, 1, 2, 3, 4, 5, 6, 7};
  // Cycling through 0 to 7 gives each combination of the three low bits eight times; e.g. k = 13
  // gets flags 5, bits 0 and 2, and so is excluded.
  for (std::size_t k = 0; k < full.size(); ++k) full[k].flags = flags[k % 8];
  std::vector<ObservationBuilder> builders = {frame("cam-1", kTrigger, full), frame("cam-2", kTrigger, points(65)),
                                              frame("cam-3", kTrigger, points(3))};
  builders[1].complete = false;  // 65 points are no refusal on an incomplete camera
  builders[2].complete = false;
  // An incomplete camera that overflows keeps both flags but, as checked below, gets no
  // detections.
  builders[2].overflow = true;
  const Attempt a = create(decode(builders));
  ASSERT_NE(a.exposure, nullptr) << a.message;
  // Reads the exposure's internal reconstruction input through the intake header, not through an
  // export.
  const KavorInput& input = a.exposure->rep.input;
  // The runtime's own calibration copy is the reference for what was left untouched.
  const KavorInput& kept = runtime->calibration->input;

  // The header and the camera without an observation are the calibration's.
  EXPECT_EQ(std::memcmp(&input, &kept, offsetof(KavorInput, cameras)), 0);
  // The whole record of camera 0, including its detection array, is byte-identical to the
  // calibration's.
  EXPECT_EQ(std::memcmp(&input.cameras[0], &kept.cameras[0], sizeof(KavorCamera)), 0);
  EXPECT_EQ(input.cameras[0].complete, 1u);
  EXPECT_EQ(input.cameras[0].overflow, 5u);

  const KavorCamera& complete = input.cameras[1];
  EXPECT_EQ(complete.complete, 1u);
  EXPECT_EQ(complete.overflow, 0u);
  ASSERT_EQ(complete.detection_count, 64u);
  // EXPECT_EQ on doubles demands an exact copy; the generated coordinates are exact binary
  // fractions.
  for (std::size_t k = 0; k < 64; ++k) {
    EXPECT_EQ(complete.detections[k].x, full[k].x) << k;
    EXPECT_EQ(complete.detections[k].y, full[k].y) << k;
    // Only "possibly merged" (bit 2) excludes; edge and saturated do not.
    EXPECT_EQ(complete.detections[k].excluded, (full[k].flags & 4) != 0 ? 1u : 0u) << "flags " << full[k].flags;
  }

  // Both incomplete cameras get their flags but a zero count, and their detection arrays keep the
  // calibration's bytes.
  for (int c : {2, 3}) {
    const KavorCamera& camera = input.cameras[c];
    EXPECT_EQ(camera.complete, 0u) << c;
    // Only cam-3 was marked as overflowing; cam-2's 65 points do not set the flag.
    EXPECT_EQ(camera.overflow, c == 3 ? 1u : 0u) << c;
    EXPECT_EQ(camera.detection_count, 0u) << c;
    EXPECT_EQ(std::memcmp(camera.detections, kept.cameras[c].detections, sizeof camera.detections), 0) << c;
  }
}

// Sixteen observations, the largest count accepted, given in reverse order to a separate
// sixteen-camera runtime.
TEST_F(Exposures, SixteenCamerasOfSixteen) {
  const auto rig16 = kavor_test::calibration(kavor_test::ring_rig(16));
  const RuntimePtr runtime16 = kavor_test::make_runtime(*rig16, kavor_test::camera_names(16));
  std::vector<ObservationBuilder> builders;
  // cam-c gets c % 5 points, e.g. cam-7 gets two.
  for (int c = 15; c >= 0; --c) builders.push_back(frame("cam-" + std::to_string(c), kTrigger, points(c % 5)));
  const auto list = decode(builders);
  const Attempt a = create(runtime16.get(), list.data(), list.size());
  ASSERT_NE(a.exposure, nullptr) << a.message;
  // The counts match by calibration slot although the list was reversed, so detections are placed
  // by camera name, not by list position.
  for (int c = 0; c < 16; ++c) EXPECT_EQ(a.exposure->rep.input.cameras[c].detection_count, c % 5u) << c;
}

TEST_F(Exposures, GroupInfoOfACreatedExposure) {
  // cam-2 comes first and is the only frame with points, so the view order can be told apart from
  // the calibration order.
  std::vector<ObservationBuilder> builders = {frame("cam-2", kTrigger, points(2)), frame("cam-0", kTrigger)};
  const Attempt a = create(decode(builders));
  ASSERT_NE(a.exposure, nullptr) << a.message;

  KavorGroupInfo info;
  // Filling with 0xAB lets the test find bytes that the export did not write.
  std::memset(&info, 0xAB, sizeof info);
  KavorObservationView views[3];
  std::memset(views, 0xAB, sizeof views);
  // The capacity of three is one more than the exposure needs, which is accepted.
  ASSERT_EQ(kavor_exposure_group_info(a.exposure.get(), &info, views, 3), 0);
  // Metadata defaults: only the coordinator stamps groups.
  EXPECT_EQ(info.generation, 0u);
  EXPECT_EQ(info.playback_generation, 0u);
  // The observations all carry trigger 42, yet the group record's trigger stays zero.
  EXPECT_EQ(info.trigger_id, 0u);
  EXPECT_EQ(info.assembly_start_ns, 0u);
  EXPECT_EQ(info.assembly_end_ns, 0u);
  // Each text field comes back as a non-null, empty, zero-terminated view.
  for (const KavorStringView text : {info.source_id, info.recording_take_id, info.epoch_id, info.exposure_timestamp.domain}) {
    ASSERT_NE(text.data, nullptr);
    EXPECT_EQ(text.size, 0u);
    EXPECT_EQ(text.data[0], '\0');
  }
  EXPECT_EQ(info.exposure_timestamp.present, 0u);  // whatever the observations carry
  EXPECT_EQ(info.exposure_timestamp.value, 0u);
  EXPECT_EQ(info.exposure_timestamp.source, 0u);
  EXPECT_EQ(info.exposure_timestamp.uncertainty_ns.present, 0u);
  EXPECT_EQ(info.exposure_timestamp.uncertainty_ns.value, 0u);
  EXPECT_EQ(info.observation_count, 2u);
  // The fill pattern survives here, so the reserved field is never written.
  EXPECT_EQ(info.reserved, 0xABABABABu);

  // One view per observation, in the order given, as the observation's own view.
  for (std::size_t j = 0; j < 2; ++j) {
    KavorObservationView own;
    std::memset(&own, 0xAB, sizeof own);
    // Each view must equal, byte for byte, the one the observation gives of itself.
    ASSERT_EQ(kavor_runtime_observation_view(held[j].get(), &own), 0);
    EXPECT_EQ(std::memcmp(&views[j], &own, sizeof own), 0) << j;
  }
  EXPECT_EQ(str(views[0].node_id), "cam-2");
  EXPECT_EQ(views[0].point_count, 2u);
  // The slot beyond the observations is not written.
  const auto* spare = reinterpret_cast<const unsigned char*>(&views[2]);
  for (std::size_t i = 0; i < sizeof views[2]; ++i) ASSERT_EQ(spare[i], 0xAB);
}

TEST_F(Exposures, GroupInfoRefusalsWriteNothing) {
  const Attempt a = create(decode({frame("cam-0", kTrigger), frame("cam-1", kTrigger)}));
  ASSERT_NE(a.exposure, nullptr);
  KavorGroupInfo info;
  std::memset(&info, 0xAB, sizeof info);
  KavorObservationView views[2];
  std::memset(views, 0xAB, sizeof views);
  // The call fails without writing anything; the byte scans below check both buffers after all
  // four calls.
  EXPECT_EQ(kavor_exposure_group_info(a.exposure.get(), &info, views, 1), 1);  // one below the count
  // A null view buffer is refused even with enough capacity.
  EXPECT_EQ(kavor_exposure_group_info(a.exposure.get(), &info, nullptr, 2), 1);
  EXPECT_EQ(kavor_exposure_group_info(a.exposure.get(), nullptr, views, 2), 1);
  EXPECT_EQ(kavor_exposure_group_info(nullptr, &info, views, 2), 1);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&info);
  for (std::size_t i = 0; i < sizeof info; ++i) ASSERT_EQ(bytes[i], 0xAB) << "info byte " << i;
  const auto* view_bytes = reinterpret_cast<const unsigned char*>(views);
  for (std::size_t i = 0; i < sizeof views; ++i) ASSERT_EQ(view_bytes[i], 0xAB) << "view byte " << i;
  // A null handle is passed to destroy, and the call must return without effect.
  kavor_runtime_exposure_destroy(nullptr);
}

// Adds a ready exposure, an output buffer and cold guidance to the exposure fixture.
class Reconstruct : public Exposures {
 protected:
  void SetUp() override {
    Exposures::SetUp();
    // One camera with detections: fewer views than min_views, so every reconstruction succeeds
    // with no points whether or not the association search is built in.
    Attempt a = create(decode({frame("cam-1", kTrigger, points(4)), frame("cam-2", kTrigger)}));
    ASSERT_NE(a.exposure, nullptr) << a.message;
    // The fixture takes ownership from the attempt so that the exposure lives for the whole test.
    exposure = std::move(a.exposure);
    output = std::make_unique<KavorOutput>();
    guidance = kavor_test::cold_guidance();
  }

  // pool stays null unless make_pool ran, so destroy may receive null here.
  void TearDown() override { kavor_executor_destroy(pool); }

  struct Call {
    int status;
    std::string message;
  };

  // Output counts are preset to 77 and 78 and stats to 0xCD bytes, so the tests can see whether
  // the export reset them.
  Call run(const KavorExposure* e, KavorExecutor* executor, const KavorGuidance* g, KavorOutput* out,
           KavorSearchStats* s) {
    if (out != nullptr) {
      out->point_count = 77;
      out->ambiguous_candidates = 78;
    }
    if (s != nullptr) std::memset(s, 0xCD, sizeof *s);
    char error[256] = "stale";
    const int status = kavor_runtime_reconstruct(e, executor, g, out, s, error, sizeof error);
    return {status, error};
  }

  // Stores the executor in the fixture so TearDown frees it; EXPECT rather than ASSERT because the
  // helper returns a value.
  KavorExecutor* make_pool() {
    char error[128] = "";
    pool = kavor_executor_create(3, 1, error, sizeof error);
    EXPECT_NE(pool, nullptr) << error;
    return pool;
  }

  ExposurePtr exposure;
  std::unique_ptr<KavorOutput> output;
  std::unique_ptr<KavorGuidance> guidance;
  // Zero-initialised, so the refusal test can compare it with an all-zero record.
  KavorSearchStats stats{};
  KavorExecutor* pool = nullptr;
};

TEST_F(Reconstruct, RefusesBadArguments) {
  // Every refusal must leave the statistics equal to this all-zero record, not to the 0xCD fill.
  const KavorSearchStats zero{};
  struct Case {
    const char* name;
    bool exposure, guidance, output, stats;
  };
  // Guidance and stats are accepted only together; either one alone is refused, as are a null
  // exposure and a null output.
  const Case cases[] = {
      {"null exposure", false, false, true, false},
      {"null exposure, guided", false, true, true, true},
      {"null output", true, false, false, false},
      {"guidance without stats", true, true, true, false},
      {"stats without guidance", true, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Call call = run(c.exposure ? exposure.get() : nullptr, nullptr, c.guidance ? guidance.get() : nullptr,
                          c.output ? output.get() : nullptr, c.stats ? &stats : nullptr);
    EXPECT_EQ(call.status, 1);
    EXPECT_EQ(call.message, "invalid runtime reconstruct arguments");
    // Even a refused call zeroes both counts of the output it was given.
    if (c.output) {
      EXPECT_EQ(output->point_count, 0u);
      EXPECT_EQ(output->ambiguous_candidates, 0u);
    }
    if (c.stats) {
      EXPECT_EQ(std::memcmp(&stats, &zero, sizeof stats), 0);
    }
  }
}

TEST_F(Reconstruct, DispatchesAndPassesTheGeometryThrough) {
  // Reconstructs on the calling thread; with one camera holding detections, no points come back.
  Call call = run(exposure.get(), nullptr, nullptr, output.get(), nullptr);
  EXPECT_EQ(call.status, 0);
  EXPECT_EQ(call.message, "");
  EXPECT_EQ(output->point_count, 0u);

  // The same exposure on a pool gives the same empty result.
  call = run(exposure.get(), make_pool(), nullptr, output.get(), nullptr);
  EXPECT_EQ(call.status, 0);
  EXPECT_EQ(call.message, "");
  EXPECT_EQ(output->point_count, 0u);

  // Only the guided export writes statistics: a cold search without priors.
  for (KavorExecutor* executor : {static_cast<KavorExecutor*>(nullptr), pool}) {
    // Runs with guidance both without an executor and on the pool; each gives a cold search with
    // no seeds.
    call = run(exposure.get(), executor, guidance.get(), output.get(), &stats);
    EXPECT_EQ(call.status, 0);
    EXPECT_EQ(call.message, "");
    EXPECT_EQ(stats.mode, static_cast<std::uint32_t>(KAVOR_SEARCH_FULL_COLD));
    EXPECT_EQ(stats.seed_count, 0u);
  }

  // The geometry's refusals arrive unchanged.
  guidance->abi_version = 2;
  call = run(exposure.get(), nullptr, guidance.get(), output.get(), &stats);
  EXPECT_EQ(call.status, 1);
  EXPECT_EQ(call.message, "invalid guidance settings");
  // The refusal also clears the 0xCD-filled stats.
  EXPECT_EQ(stats.mode, 0u);
}

}  // namespace
