// The output family against a stand-in of the geometry exports it calls: the documents of a small
// exposure written out by hand, byte for byte, in every configuration (no tracker, tracker
// unguided, guided in each search mode, no points, missing nodes); the binary document decoded and
// compared item by item with the JSON one; the validation of results the real solver and tracker
// never produce; and the exact times, priors and resets the runtime hands the tracker.

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "geometry_stand_in_fixture.h"
#include "kavor_runtime.h"
#include "output_document_fixture.h"
#include "output_fixture.h"
#include "support/json_check.h"

namespace {

namespace cbor = kavor_test::cbor;
namespace stand_in = kavor_test::stand_in;
using kavor_test::BlobPtr;
using kavor_test::Bytes;
using kavor_test::computed;
using kavor_test::ExposurePtr;
using kavor_test::Finished;
using kavor_test::ObservationBuilder;
using kavor_test::OutputSettings;
using kavor_test::OwnerPtr;
using kavor_test::PlanPtr;
using kavor_test::sv;

// Infinite and NaN values for the validation table of ComputeRefusesOutputTheDocumentsCannotCarry.
// The rms case negates kInf, so negative infinity is refused as well as positive.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- The small exposure ----------------------------------------------------------------------

// Cameras "b", "a", "ab", in that order: the documents list missing nodes by name, "a" first.
const std::vector<std::string> kNames = {"b", "a", "ab"};
// The documents show this as the string "23" in JSON, as head() writes it, and as the integer 23
// in the binary document.
constexpr std::uint64_t kPlaybackGeneration = 23;
// Passed only to kavor_output_finish_cbor. The binary document embeds these bytes as its solver
// profile item, while the JSON document embeds the settings' profile text.
const Bytes kProfile = {0xa1, 0x61, 'k', 0x01};  // {"k": 1}

// Assembly from start to start + 0.5 ms; the host starts processing 0.25 ms after the release and
// spends 2 ms on it.
std::uint64_t assembly_start(std::uint64_t trigger) { return trigger * 10'000'000 + 1'000'000; }
// For trigger 24, assembly runs from 241,000,000 to 241,500,000 ns, which the documents report as
// "assembly_ms":0.5.
std::uint64_t assembly_end(std::uint64_t trigger) { return assembly_start(trigger) + 500'000; }
// Processing starts 250,000 ns after assembly ends, at 241,750,000 ns for trigger 24. The gap is
// what the documents report as "queue_wait_ms":0.25.
std::uint64_t processing_start(std::uint64_t trigger) { return assembly_end(trigger) + 250'000; }
// For trigger 24 this ends at 243,750,000 ns, 2 ms after the start. kHostMs below is this
// difference.
std::uint64_t processing_end(std::uint64_t trigger) { return processing_start(trigger) + 2'000'000; }
// The lower bound for processing_ms in both documents. The reported time covers at least the span
// between the processing start and end handed to finish.
constexpr double kHostMs = 2.0;

// The texts exercise the encoders. The quote in the calibration id must come out escaped as \" in
// JSON. The UTF-8 revision is written as it is. The profile is embedded as a JSON value with its
// own spacing kept. Guidance forces a full search every 10 triggers and allows predictions up to
// 0.5 s old.
OutputSettings document_settings(bool guided) {
  OutputSettings s(guided, 10, 0.5);
  s.calibration_id = "cal\"7";
  s.solver_revision = "r\xc3\xa9v-3";
  s.solver_profile = R"({"k": [1, 2]})";
  return s;
}

// Two reconstructed points: the first seen by cameras 0 and 2, the second by all three.
void script_two_points() {
  // The result the scripted reconstruction hands back to compute. It is cleared first, so no field
  // from an earlier script survives.
  KavorOutput& out = *stand_in::script().output;
  out = KavorOutput{};
  out.point_count = 2;
  out.ambiguous_candidates = 1;
  // Fields in order: position, reprojection rms, maximum ray angle, support count, then {camera,
  // detection index} pairs read up to the support count. Here those are camera 0's detection 1 and
  // camera 2's detection 0.
  out.points[0] = {{-0.25, 0.5, 1.125}, 0.375, 12.5, 2, {{0, 1}, {2, 0}}, 0};
  // 0.1 has no exact binary form, so the JSON shows it as 0.10000000000000001 for both the
  // coordinate and the rms. Whole values such as 2.0 keep their ".0".
  out.points[1] = {{0.1, 2.0, 0.0625}, 0.1, 30.0, 3, {{0, 0}, {1, 1}, {2, 1}}, 0};
}

// The tracker's answer for them: the first point starts track 17, the second is ambiguous.
void script_tracking() {
  // The tracker's per-point answers line up with the reconstructed points by index. Track id 0
  // paired with the ambiguous status is written as a null track id.
  KavorTrackingOutput& t = *stand_in::script().tracking;
  t = KavorTrackingOutput{};
  // These counts land in the document's "tracking" member. ambiguous_points there is not one of
  // the fields set here.
  t.point_count = 2;
  t.active_tracks = 3;
  t.missing_tracks = 1;
  t.retired_tracks = 2;
  // Track 17 appears in the documents with the priming plan's prefix, as "run7/17".
  t.points[0] = {17, KAVOR_TRACKING_NEW, 0};
  t.points[1] = {0, KAVOR_TRACKING_AMBIGUOUS, 0};
}

// Scripts the association search statistics: the mode under test, 2 priors with 1 accepted, 5
// residual detections, 7 seeds and 5,000,000,000 pair tests. That last count does not fit in 32
// bits. The documents carry these under "association_search".
void script_search(std::uint32_t mode) { stand_in::script().stats = {mode, 2, 1, 5, 7, 0, 5'000'000'000}; }

// `document` is `head` followed by the processing time, at least the host's span, and '}'; and
// it is one valid JSON text.
void expect_json(const std::string& document, const std::string& head) {
  // An empty problem string means the whole document parsed as one JSON text.
  EXPECT_EQ(kavor_test::json_problem(document), "") << document;
  // Leaves room for at least one digit of the processing time plus the closing brace, so the
  // substring and from_chars below stay in range.
  ASSERT_GT(document.size(), head.size() + 1) << document;
  EXPECT_EQ(document.substr(0, head.size()), head);
  ASSERT_EQ(document.back(), '}');
  // The number runs from the end of the head up to, but not including, the final '}'.
  const char* first = document.data() + head.size();
  const char* last = document.data() + document.size() - 1;
  double processing = 0;
  // Requiring end == last rejects anything between the number and the brace, such as an extra
  // member written after processing_ms.
  const auto [end, ec] = std::from_chars(first, last, processing);
  ASSERT_TRUE(ec == std::errc{} && end == last) << std::string(first, last);
  EXPECT_GE(processing, kHostMs);
  // Caps the time added to the host span at 60 s. For example, 2.0 ms of host work reported as
  // 2000 would fail only if the unit were off by far more than that.
  EXPECT_LT(processing, kHostMs + 60'000.0);
}

// `document` is `head` followed by the processing time as a float64 of at least the host's span.
void expect_binary(const Bytes& document, const Bytes& head) {
  // The processing time is the last item: the byte 0xfb, which is the CBOR head of a float64,
  // followed by its eight bytes.
  ASSERT_EQ(document.size(), head.size() + 9);
  EXPECT_EQ(Bytes(document.begin(), document.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  ASSERT_EQ(document[head.size()], 0xfb);
  std::uint64_t bits = 0;
  // CBOR stores the float big-endian, so each later byte is shifted in below the earlier ones
  // before bit_cast turns the bits into the double.
  for (std::size_t i = head.size() + 1; i < document.size(); ++i) bits = bits << 8 | document[i];
  EXPECT_GE(std::bit_cast<double>(bits), kHostMs);
}

// Each test starts from a freshly reset script, script_two_points and script_tracking in place,
// and a live stream. That stream runs over a three-camera ring rig calibration at playback
// generation 23, with cameras named b, a, ab.
class StandInOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stage timings are read when a plan is prepared. Clearing the variable before and after each
    // test keeps one test's setting out of the next.
    unsetenv("KAVOR_STAGE_TIMINGS");
    stand_in::reset();
    stream = std::make_unique<kavor_test::ExposureStream>(*kavor_test::calibration(kavor_test::ring_rig(3)), kNames,
                                                          kPlaybackGeneration);
    script_two_points();
    script_tracking();
  }
  void TearDown() override { unsetenv("KAVOR_STAGE_TIMINGS"); }

  // The frames of `trigger` from `nodes`, each with two points.
  static std::vector<ObservationBuilder> frames(std::uint64_t trigger, const std::vector<std::string>& nodes = kNames,
                                                const std::string& epoch = kavor_test::kOutputEpoch) {
    // Every frame carries the same two detections, so each camera offers detection indices 0 and 1
    // only. The provenance checks below rely on this.
    std::vector<ObservationBuilder> out;
    for (const std::string& node : nodes) {
      out.push_back(kavor_test::synced_frame(
          node, trigger, {{10.5, 20.25, 4, 200, 800.0, 0}, {700.0, 500.0, 9, 255, 2000.0, 2}}, epoch));
    }
    return out;
  }

  // The exposure of `trigger` from `nodes` through the fixture's stream.
  ExposurePtr exposure(std::uint64_t trigger, const std::vector<std::string>& nodes = kNames,
                       bool uncertainty = true) {
    std::vector<ObservationBuilder> list = frames(trigger, nodes);
    // Without the uncertainty, the exposure timestamp's uncertainty_ns comes out as null in both
    // documents, as DocumentWithMissingNodes expects.
    if (!uncertainty) {
      for (ObservationBuilder& b : list) b.exposure_timestamp->uncertainty_ns.reset();
    }
    // Assembly spans assembly_start to assembly_end, so every exposure made here reports 0.5 ms of
    // assembly.
    return stream->exposure(list, assembly_start(trigger), assembly_end(trigger));
  }

  // Finishes the plan of `trigger` with the host's times: the JSON document without a profile,
  // the binary one with it.
  Finished finish(KavorOutputOwner* owner, KavorOutputPlan* plan, std::uint64_t trigger, const Bytes* profile = nullptr,
                  std::uint64_t generation = 0) {
    Finished f;
    char error[256] = "";
    KavorJsonBlob* out = nullptr;
    // The profile argument picks the encoder. kavor_output_finish writes JSON;
    // kavor_output_finish_cbor writes the binary document with the given profile bytes. Both take
    // the same generation and host processing times.
    f.status = profile == nullptr
                   ? kavor_output_finish(owner, plan, generation, processing_start(trigger), processing_end(trigger),
                                         &out, error, sizeof error)
                   : kavor_output_finish_cbor(owner, plan, generation, processing_start(trigger),
                                              processing_end(trigger), kavor_test::bytes_view(*profile), &out, error,
                                              sizeof error);
    // The blob is taken into f whatever the status. The check below then requires a blob exactly
    // when the status is 0.
    f.blob.reset(out);
    f.error = error;
    EXPECT_EQ(f.blob != nullptr, f.status == 0) << f.error;
    return f;
  }

  // Both documents of the exposure from two plans of one owner: JSON first, then binary; each is
  // checked against its hand-written head, and the two against each other.
  void expect_documents(KavorOutputOwner* owner, const KavorExposure* e, std::uint64_t trigger,
                        const std::string& json_head, const Bytes* binary_head = nullptr) {
    // Both plans are computed before either is finished, with different prefixes. The binary
    // document from the "other/" plan must still match the JSON that expects "run7/", so the plan
    // finished first names the tracks.
    PlanPtr first = computed(owner, e, "run7/");
    PlanPtr second = computed(owner, e, "other/");
    const Finished json = finish(owner, first.get(), trigger);
    const Finished binary = finish(owner, second.get(), trigger, &kProfile);
    ASSERT_EQ(json.status, 0) << json.error;
    ASSERT_EQ(binary.status, 0) << binary.error;
    // expect_same_content compares the JSON and binary documents item by item. Without a
    // hand-written binary head, the binary content is checked against the JSON alone.
    expect_json(kavor_test::blob_text(json.blob.get()), json_head);
    if (binary_head != nullptr) expect_binary(kavor_test::blob_bytes(binary.blob.get()), *binary_head);
    kavor_test::expect_same_content(kavor_test::blob_text(json.blob.get()), kavor_test::blob_bytes(binary.blob.get()),
                                    kProfile);
  }

  // Recreated in SetUp, so each test starts with no recording take open and with an empty list of
  // pushed observations.
  std::unique_ptr<kavor_test::ExposureStream> stream;
};

// ---- The hand-written documents --------------------------------------------------------------

// The members before "points" of the documents of trigger 24, 25 or 26.
std::string head(std::uint64_t trigger, const std::string& take, const std::string& uncertainty) {
  // JSON carries the playback generation, trigger id and timestamp value as strings; the binary
  // document carries them as integers. For trigger 24 the value is 1,000,000,000 + 24 × 10,000,000
  // = 1,240,000,000.
  const std::string id = std::to_string(trigger);
  return R"({"schema_version":"0.2","source_id":"live","playback_generation":"23","calibration_id":"cal\"7",)"
         R"("solver_revision":"rév-3","solver_profile":{"k": [1, 2]},"recording_take_id":)" +
         take + R"(,"synthetic":false,"epoch_id":"epoch-42","trigger_id":")" + id +
         R"(","exposure_timestamp":{"value":")" + std::to_string(1'000'000'000 + trigger * 10'000'000) +
         R"(","unit":"ns","domain":"epoch-42","source":"trigger_controller","uncertainty_ns":)" + uncertainty +
         R"(},"units":"m","world_axes":"right_handed_z_up",)";
}

// Node run id, camera serial and stream id are the same for every camera. frame_seq is 1000 plus
// the trigger, so 1024 for trigger 24.
std::string input_frame(const std::string& node, std::uint64_t trigger) {
  return R"({"node_id":")" + node +
         R"(","node_run_id":"run-2f9c41","camera_serial":"24117293","camera_stream_id":"mono8-0","frame_seq":")" +
         std::to_string(1000 + trigger) + R"("})";
}

// The two points; with `tracked`, their track ids and statuses.
std::string two_points(bool tracked) {
  // Without a tracker, each point carries "track_id":null but no tracking_status member at all.
  const std::string first = tracked ? R"("track_id":"run7/17","tracking_status":"new",)" : R"("track_id":null,)";
  // The ambiguous point gets a tracking status but no track id.
  const std::string second = tracked ? R"("track_id":null,"tracking_status":"ambiguous",)" : R"("track_id":null,)";
  return R"("points":[{"xyz_m":[-0.25,0.5,1.125],"reprojection_rms_px":0.375,"max_ray_angle_deg":12.5,)"
         R"("status":"measured","synthetic":false,)" +
         first +
         R"("observations":[{"frame_index":0,"point_index":1},{"frame_index":2,"point_index":0}]},)"
         R"({"xyz_m":[0.10000000000000001,2.0,0.0625],"reprojection_rms_px":0.10000000000000001,)"
         R"("max_ray_angle_deg":30.0,"status":"measured","synthetic":false,)" +
         second +
         R"("observations":[{"frame_index":0,"point_index":0},{"frame_index":1,"point_index":1},)"
         R"({"frame_index":2,"point_index":1}]}],)";
}

// camera_count is 3 when all frames arrive and 1 when only "b" delivers. The input frames follow
// the cameras' order b, a, ab.
std::string all_frames(std::uint64_t trigger) {
  return R"("ambiguous_candidates":1,"camera_count":3,"min_views":2,"missing_nodes":[],"input_frames":[)" +
         input_frame("b", trigger) + "," + input_frame("a", trigger) + "," + input_frame("ab", trigger) + "],";
}

// Present only when the owner has a tracker. The document without one goes from input_frames
// straight to the times.
const std::string kTracking =
    R"("tracking":{"active_tracks":3,"missing_tracks":1,"retired_tracks":2,"ambiguous_points":1},)";
// Ends just before the processing value, which expect_json then reads as the number between this
// head and the final brace.
const std::string kTimes = R"("assembly_ms":0.5,"queue_wait_ms":0.25,"processing_ms":)";

TEST_F(StandInOutput, DocumentWithoutTracker) {
  ExposurePtr e = exposure(24);
  OutputSettings settings = document_settings(false);
  OwnerPtr owner = kavor_test::make_owner(settings, nullptr);
  // With no recording take, recording_take_id is null. The timestamp uncertainty from the frame
  // builder is written as the string "40".
  const std::string expected = head(24, "null", R"("40")") + two_points(false) + all_frames(24) + kTimes;
  expect_documents(owner.get(), e.get(), 24, expected);
  // The plain reconstruction ran: neither guidance nor an executor.
  EXPECT_EQ(stand_in::script().called, stand_in::Called::kPlain);
  EXPECT_TRUE(stand_in::script().update_times.empty()) << "no tracker, no update";
}

TEST_F(StandInOutput, DocumentWithUnguidedTracker) {
  ExposurePtr e = exposure(24);
  OutputSettings settings = document_settings(false);
  OwnerPtr owner = kavor_test::make_owner(settings, stand_in::tracker());
  const std::string expected = head(24, "null", R"("40")") + two_points(true) + all_frames(24) + kTracking + kTimes;
  expect_documents(owner.get(), e.get(), 24, expected);
  // The first plan primed the tracker: one reset, tracked at 0 s from its own exposure, as was
  // the second plan of the same exposure. Its prefix, not the second's, names the tracks.
  EXPECT_EQ(stand_in::script().resets, 1);
  // Both updates are at 0 s. The tracker's clock starts at the priming exposure, and both plans
  // share that exposure.
  EXPECT_EQ(stand_in::script().update_times, (std::vector<double>{0.0, 0.0}));
  // The reconstructed points reach the tracker unchanged: 0.0625 is the second point's z.
  EXPECT_EQ(stand_in::script().tracking_input->point_count, 2u);
  EXPECT_EQ(stand_in::script().tracking_input->points[1][2], 0.0625);
}

TEST_F(StandInOutput, DocumentGuidedInEachSearchMode) {
  // The take opens at clock 0, before trigger 26's group is made, so that exposure carries
  // "take-1" in both documents.
  stream->record("take-1", 0);
  ExposurePtr e = exposure(26);
  // Mode numbers 1 to 5 paired with their document names. Modes 0 and 6 are refused at finish in
  // FailuresAfterConsumingLeaveThePlanConsumedAndTheBookkeepingAlone.
  const struct {
    std::uint32_t mode;
    const char* name;
  } modes[] = {{1, "full_cold"}, {2, "full_periodic"}, {3, "full_no_match"}, {4, "guided_residual"},
               {5, "full_conflict"}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    script_search(m.mode);
    OutputSettings settings = document_settings(true);
    // A new owner for each mode, so each mode's documents start from an unprimed tracker and again
    // name the tracks "run7/".
    OwnerPtr owner = kavor_test::make_owner(settings, stand_in::tracker());
    const std::string search = R"("association_search":{"mode":")" + std::string(m.name) +
                               R"(","prior_count":2,"accepted_priors":1,"residual_detections":5,"seed_count":7,)"
                               R"("pair_tests":5000000000},)";
    const std::string expected =
        head(26, R"("take-1")", R"("40")") + two_points(true) + all_frames(26) + kTracking + search + kTimes;
    // Only the guided residual mode has its binary document written out. For the other modes, the
    // binary is checked against the JSON alone.
    if (m.mode != KAVOR_SEARCH_GUIDED_RESIDUAL) {
      expect_documents(owner.get(), e.get(), 26, expected);
      continue;
    }
    // The binary document of this mode, written out whole.
    const Bytes frame_keys = cbor::cat({
        cbor::array(3),
        cbor::array(5), cbor::text("b"), cbor::text("run-2f9c41"), cbor::text("24117293"), cbor::text("mono8-0"),
        cbor::uint(1026),
        cbor::array(5), cbor::text("a"), cbor::text("run-2f9c41"), cbor::text("24117293"), cbor::text("mono8-0"),
        cbor::uint(1026),
        cbor::array(5), cbor::text("ab"), cbor::text("run-2f9c41"), cbor::text("24117293"), cbor::text("mono8-0"),
        cbor::uint(1026),
    });
    // Items go by position without keys. There are 20 before the processing time, and array(21)
    // counts that last one too. Each input frame is a five-item array with frame_seq 1026. Points
    // drop the status and synthetic members the JSON has. Only the tracking and association_search
    // items are maps, with their keys kept.
    const Bytes binary = cbor::cat({
        cbor::array(21), cbor::text("live"), cbor::uint(23), cbor::text("cal\"7"), cbor::text("r\xc3\xa9v-3"),
        kProfile, cbor::text("take-1"), cbor::boolean(false), cbor::text("epoch-42"), cbor::uint(26),
        cbor::array(4), cbor::uint(1'260'000'000), cbor::text("epoch-42"), cbor::uint(2), cbor::uint(40),
        cbor::array(2),
        cbor::array(6), cbor::array(3), cbor::f64(-0.25), cbor::f64(0.5), cbor::f64(1.125), cbor::f64(0.375),
        cbor::f64(12.5), cbor::text("run7/17"), cbor::text("new"),
        cbor::array(2), cbor::array(2), cbor::uint(0), cbor::uint(1), cbor::array(2), cbor::uint(2), cbor::uint(0),
        cbor::array(6), cbor::array(3), cbor::f64(0.1), cbor::f64(2.0), cbor::f64(0.0625), cbor::f64(0.1),
        cbor::f64(30.0), cbor::null(), cbor::text("ambiguous"),
        cbor::array(3), cbor::array(2), cbor::uint(0), cbor::uint(0), cbor::array(2), cbor::uint(1), cbor::uint(1),
        cbor::array(2), cbor::uint(2), cbor::uint(1),
        cbor::uint(1), cbor::uint(3), cbor::uint(2), cbor::array(0), frame_keys,
        cbor::head(5, 4), cbor::text("active_tracks"), cbor::uint(3), cbor::text("missing_tracks"), cbor::uint(1),
        cbor::text("retired_tracks"), cbor::uint(2), cbor::text("ambiguous_points"), cbor::uint(1),
        cbor::head(5, 6), cbor::text("mode"), cbor::text("guided_residual"), cbor::text("prior_count"),
        cbor::uint(2), cbor::text("accepted_priors"), cbor::uint(1), cbor::text("residual_detections"),
        cbor::uint(5), cbor::text("seed_count"), cbor::uint(7), cbor::text("pair_tests"),
        cbor::uint(5'000'000'000),
        cbor::f64(0.5), cbor::f64(0.25),
    });
    expect_documents(owner.get(), e.get(), 26, expected, &binary);
  }
}

TEST_F(StandInOutput, DocumentWithoutPoints) {
  *stand_in::script().output = KavorOutput{};
  // An empty reconstruction, and a tracker answer that is empty apart from two track counts.
  KavorTrackingOutput& t = *stand_in::script().tracking;
  t = KavorTrackingOutput{};
  t.active_tracks = 3;
  t.missing_tracks = 3;
  ExposurePtr e = exposure(24);
  OutputSettings settings = document_settings(false);
  OwnerPtr owner = kavor_test::make_owner(settings, stand_in::tracker());
  // An empty point list still gives a tracking member. Its retired and ambiguous counts are 0
  // because the answer was cleared.
  const std::string expected =
      head(24, "null", R"("40")") +
      R"("points":[],"ambiguous_candidates":0,"camera_count":3,"min_views":2,"missing_nodes":[],"input_frames":[)" +
      input_frame("b", 24) + "," + input_frame("a", 24) + "," + input_frame("ab", 24) + "]," +
      R"("tracking":{"active_tracks":3,"missing_tracks":3,"retired_tracks":0,"ambiguous_points":0},)" + kTimes;
  expect_documents(owner.get(), e.get(), 24, expected);
  // The tracker is still updated, with zero points.
  EXPECT_EQ(stand_in::script().tracking_input->point_count, 0u);
}

TEST_F(StandInOutput, DocumentWithMissingNodes) {
  // Only "b" delivers, without an uncertainty on its exposure stamp; its group is forced out.
  KavorOutput& out = *stand_in::script().output;
  // One point, seen only by camera 0 ("b") through its detection 1, with support count 1.
  out = KavorOutput{};
  out.point_count = 1;
  out.points[0] = {{1.5, -2.0, 0.75}, 0.25, 45.0, 1, {{0, 1}}, 0};
  // Only "b" delivers, and its timestamp has no uncertainty, so uncertainty_ns is null.
  ExposurePtr e = exposure(25, {"b"}, false);
  OutputSettings settings = document_settings(false);
  // No tracker, so the JSON has no tracking member and no search member.
  OwnerPtr owner = kavor_test::make_owner(settings, nullptr);
  const std::string expected =
      head(25, "null", "null") +
      R"("points":[{"xyz_m":[1.5,-2.0,0.75],"reprojection_rms_px":0.25,"max_ray_angle_deg":45.0,)"
      R"("status":"measured","synthetic":false,"track_id":null,)"
      R"("observations":[{"frame_index":0,"point_index":1}]}],)"
      R"("ambiguous_candidates":0,"camera_count":1,"min_views":2,"missing_nodes":["a","ab"],"input_frames":[)" +
      input_frame("b", 25) + "]," + kTimes;
  // With no tracker, the point's track id and tracking status are null. The tracking and search
  // items near the end are null as well, rather than left out.
  const Bytes binary = cbor::cat({
      cbor::array(21), cbor::text("live"), cbor::uint(23), cbor::text("cal\"7"), cbor::text("r\xc3\xa9v-3"), kProfile,
      cbor::null(), cbor::boolean(false), cbor::text("epoch-42"), cbor::uint(25),
      cbor::array(4), cbor::uint(1'250'000'000), cbor::text("epoch-42"), cbor::uint(2), cbor::null(),
      cbor::array(1), cbor::array(6), cbor::array(3), cbor::f64(1.5), cbor::f64(-2.0), cbor::f64(0.75),
      cbor::f64(0.25), cbor::f64(45.0), cbor::null(), cbor::null(),
      cbor::array(1), cbor::array(2), cbor::uint(0), cbor::uint(1),
      cbor::uint(0), cbor::uint(1), cbor::uint(2),
      cbor::array(2), cbor::text("a"), cbor::text("ab"),
      cbor::array(1), cbor::array(5), cbor::text("b"), cbor::text("run-2f9c41"), cbor::text("24117293"),
      cbor::text("mono8-0"), cbor::uint(1025),
      cbor::null(), cbor::null(), cbor::f64(0.5), cbor::f64(0.25),
  });
  expect_documents(owner.get(), e.get(), 25, expected, &binary);
}

// ---- Compute ---------------------------------------------------------------------------------

TEST_F(StandInOutput, ComputeRunsTheReconstructionThePlanNeeds) {
  ExposurePtr e = exposure(24);
  char error[256] = "";

  OutputSettings unguided_settings(false);
  OwnerPtr unguided = kavor_test::make_owner(unguided_settings, stand_in::tracker());
  // Unguided with no executor: compute calls the plain reconstruction.
  PlanPtr plain = kavor_test::prepare(unguided.get(), e.get());
  ASSERT_EQ(kavor_output_compute(plain.get(), e.get(), nullptr, error, sizeof error), 0) << error;
  EXPECT_EQ(stand_in::script().called, stand_in::Called::kPlain);
  PlanPtr pooled = kavor_test::prepare(unguided.get(), e.get());
  // With an executor, compute calls the executor variant and hands that executor through as given.
  ASSERT_EQ(kavor_output_compute(pooled.get(), e.get(), stand_in::executor(), error, sizeof error), 0) << error;
  EXPECT_EQ(stand_in::script().called, stand_in::Called::kWithExecutor);
  EXPECT_EQ(stand_in::script().executor, stand_in::executor());
  KavorSearchStats stats{};
  // kavor_output_search_stats fills stats and returns 0 only for a computed guided plan. Otherwise
  // it returns 1.
  EXPECT_EQ(kavor_output_search_stats(plain.get(), &stats), 1) << "unguided, even when computed";
  // This unguided plan never asks for a forced full search.
  EXPECT_EQ(kavor_output_force_full(plain.get()), 0u);

  // The template's settings take effect; its version, count, flag and priors are the plan's own.
  OutputSettings guided_settings(true, 10, 0.5);
  KavorGuidance& templ = guided_settings.fields.guidance_template;
  // The version, prior count and force flag are replaced at preparation. The reconstruction sees
  // version 1, no priors and no forced search, since this owner has no predictions and is not yet
  // primed.
  templ.abi_version = 77;
  templ.prior_count = 9;
  templ.force_full = 1;
  // These three settings reach the reconstruction exactly as set.
  templ.prior_min_views = 5;
  templ.prior_radius_px = 7.5;
  templ.prior_rms_ratio = 0.25;
  OwnerPtr guided = kavor_test::make_owner(guided_settings, stand_in::tracker());
  script_search(KAVOR_SEARCH_FULL_COLD);
  PlanPtr plan = kavor_test::prepare(guided.get(), e.get());
  EXPECT_EQ(kavor_output_search_stats(plan.get(), &stats), 1) << "not computed yet";
  ASSERT_EQ(kavor_output_compute(plan.get(), e.get(), stand_in::executor(), error, sizeof error), 0) << error;
  EXPECT_EQ(stand_in::script().called, stand_in::Called::kGuided);
  EXPECT_EQ(stand_in::script().executor, stand_in::executor());
  const KavorGuidance& passed = *stand_in::script().guidance;
  EXPECT_EQ(passed.abi_version, 1u);
  EXPECT_EQ(passed.prior_count, 0u);
  EXPECT_EQ(passed.force_full, 0u);
  EXPECT_EQ(passed.prior_min_views, 5u);
  EXPECT_EQ(passed.prior_radius_px, 7.5);
  EXPECT_EQ(passed.prior_rms_ratio, 0.25);
  // After compute, the stats are those of the scripted search, including the 64-bit pair test
  // count.
  ASSERT_EQ(kavor_output_search_stats(plan.get(), &stats), 0);
  EXPECT_EQ(stats.mode, static_cast<std::uint32_t>(KAVOR_SEARCH_FULL_COLD));
  EXPECT_EQ(stats.pair_tests, 5'000'000'000u);
  // A null stats pointer or a null plan is refused with 1.
  EXPECT_EQ(kavor_output_search_stats(plan.get(), nullptr), 1);
  EXPECT_EQ(kavor_output_search_stats(nullptr, &stats), 1);
}

TEST_F(StandInOutput, ComputePassesAFailedReconstructionOn) {
  ExposurePtr e = exposure(24);
  OutputSettings settings(false);
  OwnerPtr owner = kavor_test::make_owner(settings, nullptr);
  PlanPtr plan = kavor_test::prepare(owner.get(), e.get());
  const struct {
    int status;
    const char* message;
  } failures[] = {{KAVOR_GEOMETRY_INVALID_ARGUMENT, "invalid camera calibration"},
                  {KAVOR_GEOMETRY_LIMIT_EXCEEDED, "association seed limit exceeded (16384)"},
                  {KAVOR_GEOMETRY_FAILURE, "std::bad_alloc"},
                  {KAVOR_GEOMETRY_UNDISTORTION_FAILED, "undistortion failed: iteration limit"}};
  // Each geometry status and message is passed on exactly as the reconstruction gave them.
  for (const auto& f : failures) {
    SCOPED_TRACE(f.message);
    stand_in::script().status = f.status;
    stand_in::script().message = f.message;
    // Pre-filled, so the check shows that compute overwrites the buffer.
    char error[256] = "stale";
    EXPECT_EQ(kavor_output_compute(plan.get(), e.get(), nullptr, error, sizeof error), f.status);
    EXPECT_STREQ(error, f.message);
    // Still uncomputed: it cannot be finished, and compute may be called again.
    KavorJsonBlob* out = nullptr;
    // Finishing an uncomputed plan fails with KAVOR_OUTPUT_FAILURE and a fixed message, whatever
    // the reconstruction reported.
    EXPECT_EQ(kavor_output_finish(owner.get(), plan.get(), 0, 0, 0, &out, error, sizeof error), KAVOR_OUTPUT_FAILURE);
    EXPECT_STREQ(error, "invalid output finalisation");
  }
  // Once the reconstruction succeeds, the same plan computes.
  stand_in::script().status = 0;
  char error[256] = "stale";
  EXPECT_EQ(kavor_output_compute(plan.get(), e.get(), nullptr, error, sizeof error), 0);
  EXPECT_STREQ(error, "") << "the reconstruction empties the buffer";
}

TEST_F(StandInOutput, ComputeRefusesOutputTheDocumentsCannotCarry) {
  ExposurePtr full = exposure(24);
  ExposurePtr only_b = exposure(25, {"b"});  // cameras "a" and "ab" have no detections
  OutputSettings settings(false);
  OwnerPtr owner = kavor_test::make_owner(settings, nullptr);
  const struct {
    const char* name;
    const KavorExposure* exposure;
    std::function<void(KavorOutput&)> edit;
    const char* message;  // null: accepted
  } cases[] = {
      {"1025 points", full.get(), [](KavorOutput& o) { o.point_count = 1025; }, "invalid native output count"},
      {"infinite x", full.get(), [](KavorOutput& o) { o.points[1].xyz_m[0] = kInf; }, "non-finite geometry output"},
      {"NaN z", full.get(), [](KavorOutput& o) { o.points[0].xyz_m[2] = kNaN; }, "non-finite geometry output"},
      {"infinite rms", full.get(), [](KavorOutput& o) { o.points[1].reprojection_rms_px = -kInf; },
       "invalid geometry quality/support count"},
      {"NaN angle", full.get(), [](KavorOutput& o) { o.points[0].max_ray_angle_deg = kNaN; },
       "invalid geometry quality/support count"},
      {"17 observations", full.get(), [](KavorOutput& o) { o.points[0].support_count = 17; },
       "invalid geometry quality/support count"},
      {"camera beyond the calibration", full.get(), [](KavorOutput& o) { o.points[1].observations[2].camera = 3; },
       "invalid geometry provenance"},
      {"detection beyond its camera's", full.get(),
       [](KavorOutput& o) { o.points[0].observations[0].point_index = 2; }, "invalid geometry provenance"},
      {"camera without an observation", only_b.get(),
       [](KavorOutput& o) { o.points[0].observations[1] = {1, 0}; }, "invalid geometry provenance"},
      {"entries past support_count are not read", full.get(),
       [](KavorOutput& o) { o.points[0].observations[2] = {99, 99}; }, nullptr},
      {"16 observations", full.get(),
       [](KavorOutput& o) {
         // Sixteen observations are the most accepted; 17 is refused above. Entries 3 to 15 repeat
         // camera 2, detection 1, which exist.
         o.points[1].support_count = 16;
         for (int k = 3; k < 16; ++k) o.points[1].observations[k] = {2, 1};
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the two scripted points, which pass every check unedited.
    script_two_points();
    // Against the "b"-only exposure, the result is first cut to one point from camera 0, detection
    // 1. The case then adds an observation from camera 1, which delivered no frame.
    if (c.exposure == only_b.get()) {
      KavorOutput& o = *stand_in::script().output;
      o.point_count = 1;
      o.points[0].support_count = 2;
      o.points[0].observations[0] = {0, 1};
    }
    // The edit changes the scripted result that the next compute returns.
    c.edit(*stand_in::script().output);
    PlanPtr plan = kavor_test::prepare(owner.get(), c.exposure);
    char error[256] = "";
    const int status = kavor_output_compute(plan.get(), c.exposure, nullptr, error, sizeof error);
    if (c.message == nullptr) {
      EXPECT_EQ(status, 0) << error;
      continue;
    }
    // Every refusal here is the runtime's own KAVOR_OUTPUT_FAILURE, not a geometry status.
    EXPECT_EQ(status, KAVOR_OUTPUT_FAILURE);
    EXPECT_STREQ(error, c.message);
    // The plan stays uncomputed; with a sound result compute succeeds.
    script_two_points();
    if (c.exposure == only_b.get()) stand_in::script().output->point_count = 0;
    EXPECT_EQ(kavor_output_compute(plan.get(), c.exposure, nullptr, error, sizeof error), 0) << error;
  }
}

TEST_F(StandInOutput, StageTimingsOfAPlan) {
  ExposurePtr e = exposure(24);
  OutputSettings settings(false);
  OwnerPtr owner = kavor_test::make_owner(settings, stand_in::tracker());
  // Set only around prepare; the plan keeps whatever it read then.
  setenv("KAVOR_STAGE_TIMINGS", "1", 1);
  PlanPtr plan = kavor_test::prepare(owner.get(), e.get());
  unsetenv("KAVOR_STAGE_TIMINGS");  // read once, at preparation

  // The reconstruction kept no timings (as when the variable went off before compute).
  stand_in::script().timings_available = false;
  char error[256] = "";
  EXPECT_EQ(kavor_output_compute(plan.get(), e.get(), nullptr, error, sizeof error), KAVOR_OUTPUT_FAILURE);
  EXPECT_STREQ(error, "geometry timing unavailable");
  stand_in::script().timings_available = true;
  ASSERT_EQ(kavor_output_compute(plan.get(), e.get(), nullptr, error, sizeof error), 0) << error;

  // One zeroed slot past the count, to see whether anything is written beyond it.
  std::uint64_t t[KAVOR_OUTPUT_TIMING_COUNT + 1] = {};
  EXPECT_EQ(kavor_output_timings(plan.get(), t, KAVOR_OUTPUT_TIMING_COUNT), 1) << "not finished";
  KavorJsonBlob* out = nullptr;
  ASSERT_EQ(kavor_output_finish(owner.get(), plan.get(), 0, 0, 0, &out, error, sizeof error), 0) << error;
  BlobPtr blob(out);
  // The count must equal KAVOR_OUTPUT_TIMING_COUNT exactly; one less or one more is refused, as
  // are null pointers.
  EXPECT_EQ(kavor_output_timings(plan.get(), t, KAVOR_OUTPUT_TIMING_COUNT - 1), 1);
  EXPECT_EQ(kavor_output_timings(plan.get(), t, KAVOR_OUTPUT_TIMING_COUNT + 1), 1);
  EXPECT_EQ(kavor_output_timings(plan.get(), nullptr, KAVOR_OUTPUT_TIMING_COUNT), 1);
  EXPECT_EQ(kavor_output_timings(nullptr, t, KAVOR_OUTPUT_TIMING_COUNT), 1);
  ASSERT_EQ(kavor_output_timings(plan.get(), t, KAVOR_OUTPUT_TIMING_COUNT), 0);
  EXPECT_GT(t[0], 0u) << "prepare";
  EXPECT_GT(t[4], 0u) << "encode";
  // Slots from 5 onwards hold the reconstruction's own timings as it reported them. Slots 0 and 4
  // come from the runtime and must be non-zero.
  for (int k = 0; k < KAVOR_GEOMETRY_TIMING_COUNT; ++k) EXPECT_EQ(t[5 + k], stand_in::script().timings[k]) << k;
  EXPECT_EQ(t[KAVOR_OUTPUT_TIMING_COUNT], 0u) << "nothing written past the count";

  // Only exactly "1" switches them on.
  for (const char* value : {"true", " 1", "10", ""}) {
    // Any of these values leaves the plan without timings, so kavor_output_timings returns 1 even
    // after a successful finish.
    SCOPED_TRACE(value);
    setenv("KAVOR_STAGE_TIMINGS", value, 1);
    PlanPtr off = kavor_test::prepare(owner.get(), e.get());
    ASSERT_EQ(kavor_output_compute(off.get(), e.get(), nullptr, error, sizeof error), 0) << error;
    ASSERT_EQ(kavor_output_finish(owner.get(), off.get(), 0, 0, 0, &out, error, sizeof error), 0) << error;
    blob.reset(out);
    EXPECT_EQ(kavor_output_timings(off.get(), t, KAVOR_OUTPUT_TIMING_COUNT), 1);
  }
}

// ---- Finishing and the tracker ---------------------------------------------------------------

TEST_F(StandInOutput, FailuresAfterConsumingLeaveThePlanConsumedAndTheBookkeepingAlone) {
  const struct {
    const char* name;
    std::function<void()> script;
    const char* message;
  } cases[] = {
      {"tracker capacity",
       [] {
         // The tracker refuses the update; finish passes its message on as given.
         stand_in::script().update_status = KAVOR_TRACKER_CAPACITY_EXCEEDED;
         stand_in::script().update_message = "Active tracking capacity exceeded (256)";
       },
       "Active tracking capacity exceeded (256)"},
      {"tracking status 0", [] { stand_in::script().tracking->points[1].tracking_status = 0; },
       "invalid native tracking status"},
      {"tracking status 5", [] { stand_in::script().tracking->points[0].tracking_status = 5; },
       "invalid native tracking status"},
      {"search mode 0", [] { script_search(0); }, "invalid native search mode"},
      {"search mode 6", [] { script_search(6); }, "invalid native search mode"},
  };
  // Exposures are made once, before the loop, so every case reuses the same three groups with a
  // new owner.
  ExposurePtr e10 = exposure(10);
  ExposurePtr e11 = exposure(11);
  ExposurePtr e12 = exposure(12);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh script and owner for each case, so the full-search bookkeeping starts unprimed.
    stand_in::reset();
    script_two_points();
    script_tracking();
    // A full search every 2 triggers. With the last full search at 10, trigger 12 is due but
    // trigger 11 is not.
    OutputSettings settings(true, 2, 0.5);
    OwnerPtr owner = kavor_test::make_owner(settings, stand_in::tracker());
    // A full search finished at trigger 10 is the last one seen.
    script_search(KAVOR_SEARCH_FULL_COLD);
    PlanPtr first = computed(owner.get(), e10.get());
    ASSERT_EQ(finish(owner.get(), first.get(), 10).status, 0);

    // Trigger 11, a full search too, fails once consumed.
    c.script();
    PlanPtr failing = computed(owner.get(), e11.get());
    // The tracker is updated before its answer and the search mode are checked. So the update
    // count grows by one even though finish fails.
    const std::size_t updates = stand_in::script().update_times.size();
    Finished failed = finish(owner.get(), failing.get(), 11);
    EXPECT_EQ(failed.status, KAVOR_OUTPUT_FAILURE);
    EXPECT_EQ(failed.error, c.message);
    EXPECT_EQ(failed.blob, nullptr);
    EXPECT_EQ(stand_in::script().update_times.size(), updates + 1) << "the tracker was updated first";
    // A plan is consumed by its first finish, even a failed one; a second finish is refused.
    Finished again = finish(owner.get(), failing.get(), 11);
    EXPECT_EQ(again.status, KAVOR_OUTPUT_FAILURE);
    EXPECT_EQ(again.error, "invalid output finalisation") << "consumed";

    // Had trigger 11 counted, trigger 12 would be only 1 past the last full search.
    PlanPtr next = kavor_test::prepare(owner.get(), e12.get());
    // 12 is 2 past trigger 10, so a forced full search here shows the failed trigger 11 did not
    // replace 10 as the last full search.
    EXPECT_EQ(kavor_output_force_full(next.get()), 1u);
  }
}

TEST_F(StandInOutput, AFailedUpdateLeavesThePrimingDone) {
  ExposurePtr e20 = exposure(20);
  ExposurePtr e21 = exposure(21);
  OutputSettings settings(false);
  OwnerPtr owner = kavor_test::make_owner(settings, stand_in::tracker());
  // The first update is refused; the owner has already reset the tracker for this plan.
  stand_in::script().update_status = KAVOR_TRACKER_INVALID_ARGUMENT;
  stand_in::script().update_message = "Invalid or non-increasing exposure time";
  PlanPtr first = computed(owner.get(), e20.get(), "first/");
  EXPECT_EQ(finish(owner.get(), first.get(), 20).error, "Invalid or non-increasing exposure time");
  EXPECT_EQ(stand_in::script().resets, 1);

  stand_in::script().update_status = 0;
  // The second plan uses another prefix, yet its tracks keep "first/", the prefix of the plan that
  // primed.
  PlanPtr second = computed(owner.get(), e21.get(), "second/");
  const Finished done = finish(owner.get(), second.get(), 21);
  ASSERT_EQ(done.status, 0) << done.error;
  EXPECT_EQ(stand_in::script().resets, 1) << "primed by the failed plan already";
  // Times run from trigger 20's stamp, 1,200,000,000 ns. Trigger 21's stamp, 1,210,000,000 ns, is
  // 0.01 s later.
  EXPECT_EQ(stand_in::script().update_times, (std::vector<double>{0.0, 0.01}));
  EXPECT_NE(kavor_test::blob_text(done.blob.get()).find(R"("track_id":"first/17")"), std::string::npos);
}

TEST_F(StandInOutput, TrackerTimeRunsFromThePrimingExposureOfEachEpochAndTake) {
  // Stamps of 1,300,000,000, 1,310,000,000 and 1,350,000,000 ns.
  ExposurePtr e30 = exposure(30);
  ExposurePtr e31 = exposure(31);
  ExposurePtr e35 = exposure(35);
  // Another coordinator, still at generation 0, in another epoch, later recording a take.
  kavor_test::ExposureStream other(*kavor_test::calibration(kavor_test::ring_rig(3)), kNames, kPlaybackGeneration);
  // Trigger 36 in epoch-43 is grouped before the take opens, so it carries no take.
  ExposurePtr e36 = other.exposure(frames(36, kNames, "epoch-43"), assembly_start(36), assembly_end(36));
  // The take opens at trigger 36's assembly end, so trigger 37's group carries take-9.
  other.record("take-9", assembly_end(36));
  ExposurePtr e37 = other.exposure(frames(37, kNames, "epoch-43"), assembly_start(37), assembly_end(37));
  std::vector<ObservationBuilder> early = frames(38, kNames, "epoch-43");
  for (ObservationBuilder& b : early) b.exposure_timestamp->value = 1'000'000'000;  // before trigger 37's
  // Trigger 38 shares epoch and take with 37, so 37's stamp stays its origin with no new reset.
  ExposurePtr e38 = other.exposure(early, assembly_start(38), assembly_end(38));

  // Guided, with a 0.5 s age limit that reaches the tracker as each prediction's maximum age.
  OutputSettings settings(true, 10, 0.5);
  OwnerPtr owner = kavor_test::make_owner(settings, stand_in::tracker());
  script_search(KAVOR_SEARCH_GUIDED_RESIDUAL);
  const auto run = [&](const KavorExposure* e, std::uint64_t trigger, const std::string& prefix) {
    PlanPtr plan = computed(owner.get(), e, prefix);
    Finished f = finish(owner.get(), plan.get(), trigger);
    EXPECT_EQ(f.status, 0) << f.error;
    return kavor_test::blob_text(f.blob.get());
  };
  auto& s = stand_in::script();

  // The first plan primes the tracker at finish, so its own prefix names track 17.
  EXPECT_NE(run(e30.get(), 30, "p30/").find(R"("track_id":"p30/17")"), std::string::npos);
  EXPECT_TRUE(s.predict_times.empty()) << "not primed at preparation";
  EXPECT_EQ(s.resets, 1);
  run(e31.get(), 31, "p31/");
  EXPECT_NE(run(e35.get(), 35, "p35/").find(R"("track_id":"p30/17")"), std::string::npos)
      << "the priming plan's prefix holds";
  // Triggers 31 and 35 are predicted at preparation, 0.01 s and 0.05 s after trigger 30's stamp.
  EXPECT_EQ(s.predict_times, (std::vector<double>{0.01, 0.05}));
  EXPECT_EQ(s.predict_ages, (std::vector<double>{0.5, 0.5}));
  // Updates happen at finish: 0 s for the priming trigger 30, then 0.01 s and 0.05 s.
  EXPECT_EQ(s.update_times, (std::vector<double>{0.0, 0.01, 0.05}));
  EXPECT_EQ(s.resets, 1);

  // Another epoch primes anew, with no prediction for its first plan; so does another take.
  EXPECT_NE(run(e36.get(), 36, "p36/").find(R"("track_id":"p36/17")"), std::string::npos);
  // A new epoch resets and primes without a prediction, so the prediction count stays at 2.
  EXPECT_EQ(s.predict_times.size(), 2u);
  EXPECT_EQ(s.resets, 2);
  EXPECT_NE(run(e37.get(), 37, "p37/").find(R"("track_id":"p37/17")"), std::string::npos);
  EXPECT_EQ(s.predict_times.size(), 2u);
  // take-9 causes a third reset, and its priming update is at 0 s again.
  EXPECT_EQ(s.resets, 3);
  EXPECT_EQ(s.update_times.back(), 0.0);

  // A timestamp before the origin is a negative time, with its sign.
  PlanPtr early_plan = kavor_test::prepare(owner.get(), e38.get());
  // Preparing trigger 38 alone is enough: the prediction happens at preparation.
  ASSERT_EQ(s.predict_times.size(), 3u);
  // 1,000,000,000 − 1,370,000,000 = −370,000,000 ns, which is −0.37 s.
  EXPECT_EQ(s.predict_times.back(), -(370'000'000.0 / 1e9));
}

TEST_F(StandInOutput, PredictionsBecomePriors) {
  ExposurePtr e40 = exposure(40);
  ExposurePtr e41 = exposure(41);
  OutputSettings settings(true, 10, 0.5);
  OwnerPtr owner = kavor_test::make_owner(settings, stand_in::tracker());
  // A full cold search finished at trigger 40 primes the tracker and becomes the last full search.
  script_search(KAVOR_SEARCH_FULL_COLD);
  PlanPtr first = computed(owner.get(), e40.get());
  ASSERT_EQ(finish(owner.get(), first.get(), 40).status, 0);

  KavorPredictions& predictions = *stand_in::script().predictions;
  // Three predictions with ids 4, 9 and 2. The second's large coordinates are copied like the
  // others.
  predictions.prediction_count = 3;
  predictions.predictions[0] = {4, {0.5, -0.5, 1.0}};
  predictions.predictions[1] = {9, {1e6, -1e6, 0.25}};
  predictions.predictions[2] = {2, {0.0, 0.0, 2.0}};
  // Preparing trigger 41 turns the predictions into priors, in order and unchanged.
  PlanPtr guided = computed(owner.get(), e41.get());
  const KavorGuidance& passed = *stand_in::script().guidance;
  ASSERT_EQ(passed.prior_count, 3u);
  // Trigger 41 is one past the full search at 40 with an interval of 10, so no full search is
  // forced.
  EXPECT_EQ(passed.force_full, 0u);
  for (int k = 0; k < 3; ++k) {
    for (int d = 0; d < 3; ++d) EXPECT_EQ(passed.priors[k][d], predictions.predictions[k].xyz_m[d]) << k << d;
  }

  // A refused prediction fails preparation with the tracker's message.
  stand_in::script().predict_status = KAVOR_TRACKER_INVALID_ARGUMENT;
  stand_in::script().predict_message = "Invalid prediction time or age limit";
  char error[256] = "";
  // A refused prediction leaves no plan, and preparation copies the tracker's message.
  EXPECT_EQ(kavor_output_prepare(owner.get(), e41.get(), sv(""), error, sizeof error), nullptr);
  EXPECT_STREQ(error, "Invalid prediction time or age limit");
}

TEST_F(StandInOutput, PeriodicFullSearchAtItsInterval) {
  std::map<std::uint64_t, ExposurePtr> exposures;
  // Exposures for every trigger asked about, made up front in increasing trigger order.
  for (std::uint64_t trigger : {90, 99, 100, 109, 110, 119, 120}) exposures[trigger] = exposure(trigger);
  OutputSettings settings(true, 10, 0.5);
  OwnerPtr owner = kavor_test::make_owner(settings, stand_in::tracker());
  const auto finish_in_mode = [&](std::uint64_t trigger, std::uint32_t mode) {
    script_search(mode);
    PlanPtr plan = computed(owner.get(), exposures[trigger].get());
    EXPECT_EQ(finish(owner.get(), plan.get(), trigger).status, 0);
  };
  // Preparation alone decides force_full; the plan is dropped unfinished.
  const auto force_full = [&](std::uint64_t trigger) {
    PlanPtr plan = kavor_test::prepare(owner.get(), exposures[trigger].get());
    return kavor_output_force_full(plan.get());
  };

  EXPECT_EQ(force_full(120), 0u) << "not primed";
  finish_in_mode(90, KAVOR_SEARCH_GUIDED_RESIDUAL);  // primes; no full search seen since
  // A guided residual search is not full, so there is still no last full search and nothing is
  // forced.
  EXPECT_EQ(force_full(120), 0u);
  finish_in_mode(100, KAVOR_SEARCH_FULL_COLD);
  EXPECT_EQ(force_full(99), 0u) << "before the last full search";
  EXPECT_EQ(force_full(109), 0u);
  // A full search is forced once the trigger is at least the interval past the last full search:
  // 109 is 9 past 100, 110 is 10 past.
  EXPECT_EQ(force_full(110), 1u);
  finish_in_mode(109, KAVOR_SEARCH_GUIDED_RESIDUAL);  // leaves the bookkeeping alone
  EXPECT_EQ(force_full(110), 1u);
  // Every full mode counts.
  finish_in_mode(110, KAVOR_SEARCH_FULL_PERIODIC);
  // After the periodic search at 110, trigger 119 is 9 past and 120 is 10 past.
  EXPECT_EQ(force_full(119), 0u);
  EXPECT_EQ(force_full(120), 1u);
  // Finishing an older trigger in a full mode moves the last full search back to 100, so 110 is
  // forced again.
  finish_in_mode(100, KAVOR_SEARCH_FULL_CONFLICT);
  EXPECT_EQ(force_full(109), 0u);
  EXPECT_EQ(force_full(110), 1u);
  finish_in_mode(119, KAVOR_SEARCH_FULL_NO_MATCH);
  // After the no-match search at 119, trigger 120 is only 1 past.
  EXPECT_EQ(force_full(120), 0u);

  kavor_output_reset(owner.get(), 0);  // unprimes
  // Trigger 120, forced before, is not forced once the owner is unprimed.
  EXPECT_EQ(force_full(120), 0u);
}

}  // namespace
