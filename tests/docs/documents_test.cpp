// The examples of docs/documents.md against what the library writes through its exports, and its
// member tables against the members the library writes. Every example comes from one exposure: a
// ring of three cameras around one marker, "cam-a" and "cam-b" delivering and "cam-c" missing,
// recorded as a take and finished by a guided owner with a tracker, once into each document.

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kavor_runtime.h"
#include "support/doc_blocks.h"
#include "support/doc_text.h"
#include "support/handles.h"
#include "support/observation_builder.h"
#include "support/rig.h"
#include "support/tracking_options.h"

namespace {

using kavor_test::blob_text;
using kavor_test::BlobPtr;
using kavor_test::Bytes;
using kavor_test::CoordinatorPtr;
using kavor_test::ExposurePtr;
using kavor_test::ObservationBuilder;
using kavor_test::ObservationPtr;
using kavor_test::OwnerPtr;
using kavor_test::PlanPtr;
using kavor_test::RuntimePtr;
using kavor_test::sv;
using kavor_test::TrackerPtr;

constexpr const char* kFile = "documents.md";

// The member names of table `name`: the first cells, backticks and quotes taken away.
std::vector<std::string> table_names(const std::string& name) {
  std::vector<std::string> names;
  for (const std::vector<std::string>& row : kavor_test::doc_table(kFile, name)) {
    std::string bare;
    for (const char c : row.at(0)) {
      if (c != '`' && c != '"' && c != ' ') bare += c;
    }
    names.push_back(bare);
  }
  return names;
}

// The row of table `name` whose first cell is the member `member` in backticks; empty when none.
std::vector<std::string> member_row(const std::string& name, const std::string& member) {
  for (std::vector<std::string>& row : kavor_test::doc_table(kFile, name)) {
    if (row.at(0) == "`" + member + "`") return std::move(row);
  }
  return {};
}

// The JSON text with the number after `"processing_ms":` replaced by 0: that member counts the
// time spent inside finishing on the library's own clock, so it differs from run to run.
std::string processing_masked(std::string text) {
  const std::string key = "\"processing_ms\":";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) throw std::runtime_error("no processing_ms");
  const std::size_t begin = at + key.size();
  const std::size_t end = text.find_first_of(",}", begin);
  return text.replace(begin, end - begin, "0");
}

class DocumentExamples : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kTrigger = 7;
  // The host's clock values: pushes at 1.002 s and 1.0024 s, the group forced out at 1.003 s,
  // processing from 1.0035 s to 1.0055 s.
  static constexpr std::uint64_t kPushA = 1'002'000'000;
  static constexpr std::uint64_t kPushB = 1'002'400'000;
  static constexpr std::uint64_t kRelease = 1'003'000'000;
  static constexpr std::uint64_t kProcessingStart = 1'003'500'000;
  static constexpr std::uint64_t kProcessingEnd = 1'005'500'000;

  void SetUp() override {
    unsetenv("KAVOR_STAGE_TIMINGS");
    calibration_ = kavor_test::calibration(rig_);
    std::vector<KavorStringView> names;
    for (const std::string& name : names_) names.push_back(sv(name));
    char error[256] = "";
    runtime_.reset(kavor_runtime_create(calibration_.get(), names.data(), error, sizeof error));
    ASSERT_NE(runtime_, nullptr) << error;
    coordinator_.reset(kavor_coordinator_create(runtime_.get(), 20'000'000, error, sizeof error));
    ASSERT_NE(coordinator_, nullptr) << error;
    ASSERT_EQ(kavor_coordinator_context(coordinator_.get(), 1, sv(source_), 0, sv(""), error, sizeof error), 0)
        << error;
    KavorRecordingWindow window;
    ASSERT_EQ(kavor_coordinator_record_start(coordinator_.get(), 0, sv(take_), &window, error, sizeof error), 0)
        << error;

    cam_a_ = decode(frame(0, 5001, 1'001'900'000));
    cam_b_ = decode(frame(1, 6001, 1'002'300'000));
    ASSERT_EQ(kavor_coordinator_push(coordinator_.get(), cam_a_.get(), kPushA, kPushA, 0, error, sizeof error), 0);
    ASSERT_EQ(kavor_coordinator_push(coordinator_.get(), cam_b_.get(), kPushB, kPushB, 0, error, sizeof error), 0);
    ASSERT_EQ(kavor_coordinator_flush(coordinator_.get(), kRelease, kRelease, 1, 0, error, sizeof error), 0);
    exposure_.reset(kavor_coordinator_pop(coordinator_.get(), error, sizeof error));
    ASSERT_NE(exposure_, nullptr) << error;
  }

  // Camera `camera`'s frame of the trigger: hardware-synchronised, its exposure stamped by the
  // trigger controller in the epoch's domain, the marker's projection as its one detection,
  // rounded to 1/64 pixel so that the example's coordinates stay short.
  ObservationBuilder frame(std::size_t camera, std::uint64_t frame_seq, std::uint64_t received_ns) const {
    return frame(camera, frame_seq, received_ns, kTrigger, marker_);
  }
  ObservationBuilder frame(std::size_t camera, std::uint64_t frame_seq, std::uint64_t received_ns,
                           std::uint64_t trigger, const kavor_test::Vec3& marker) const {
    ObservationBuilder b;
    b.source_id = source_;
    b.node_id = names_[camera];
    b.node_run_id = "run-1";
    b.camera_serial = "SN-100" + std::to_string(camera + 1);
    b.camera_stream_id = "mono8-0";
    b.frame_seq = frame_seq;
    b.camera_frame_id = frame_seq + 6;
    b.received = kavor_test::StampItem{received_ns, "host", 0, std::nullopt};
    // 10 ms a trigger, trigger 7 at 1 s.
    b.exposure_timestamp = kavor_test::StampItem{1'000'000'000 + (trigger - kTrigger) * 10'000'000, epoch_, 2, 40};
    b.sync_state = 1;
    b.epoch_id = epoch_;
    b.trigger_id = trigger;
    b.config_revision = 3;
    b.detector_revision = "blob-1";
    b.capture_loss = 0;
    b.processing_loss = 0;
    double uv[2];
    EXPECT_TRUE(kavor_test::project(rig_.cameras[camera], marker, uv));
    b.points.push_back({std::round(uv[0] * 64) / 64, std::round(uv[1] * 64) / 64, 24, 255, 5100.0, 2});
    return b;
  }

  static ObservationPtr decode(const ObservationBuilder& b) {
    const Bytes bytes = b.encode();
    char error[256] = "";
    ObservationPtr out(kavor_runtime_decode(bytes.data(), bytes.size(), error, sizeof error));
    EXPECT_NE(out, nullptr) << error;
    return out;
  }

  // A guided owner with a tracker of its own, prepared and computed for the exposure.
  struct Stream {
    TrackerPtr tracker;
    OwnerPtr owner;
    PlanPtr plan;
  };
  Stream computed_stream() {
    Stream s = guided_stream();
    char error[256] = "";
    s.plan.reset(kavor_output_prepare(s.owner.get(), exposure_.get(), sv(prefix_), error, sizeof error));
    EXPECT_NE(s.plan, nullptr) << error;
    EXPECT_EQ(kavor_output_compute(s.plan.get(), exposure_.get(), nullptr, error, sizeof error), 0) << error;
    return s;
  }
  // A guided owner with a tracker of its own.
  Stream guided_stream() {
    Stream s;
    const KavorTrackingOptions options = kavor_test::capture_tracking_options();
    char error[256] = "";
    s.tracker.reset(kavor_tracker_create(&options, error, sizeof error));
    EXPECT_NE(s.tracker, nullptr) << error;
    KavorOutputSettings settings{};
    settings.abi_version = 2;
    settings.guided = 1;
    settings.full_search_interval = 100;
    settings.prediction_max_age_s = 0.1;
    settings.guidance_template.prior_min_views = 4;
    settings.guidance_template.prior_radius_px = 6.0;
    settings.guidance_template.prior_rms_ratio = 0.5;
    settings.calibration_id = sv(calibration_id_);
    settings.solver_revision = sv(solver_revision_);
    settings.solver_profile = sv(solver_profile_);
    s.owner.reset(kavor_output_owner_create(&settings, s.tracker.get(), error, sizeof error));
    EXPECT_NE(s.owner, nullptr) << error;
    return s;
  }

  // The JSON document of `exposure` prepared with `prefix`, computed and finished by `owner`.
  static std::string finished_json(KavorOutputOwner* owner, const KavorExposure* exposure, const std::string& prefix) {
    char error[256] = "";
    PlanPtr plan(kavor_output_prepare(owner, exposure, sv(prefix), error, sizeof error));
    EXPECT_NE(plan, nullptr) << error;
    if (plan == nullptr) return "";
    EXPECT_EQ(kavor_output_compute(plan.get(), exposure, nullptr, error, sizeof error), 0) << error;
    KavorJsonBlob* out = nullptr;
    EXPECT_EQ(kavor_output_finish(owner, plan.get(), 0, kProcessingStart, kProcessingEnd, &out, error, sizeof error),
              0)
        << error;
    BlobPtr blob(out);
    return blob == nullptr ? "" : blob_text(blob.get());
  }

  std::string json_document() {
    Stream s = guided_stream();
    return finished_json(s.owner.get(), exposure_.get(), prefix_);
  }

  Bytes cbor_document() {
    Stream s = computed_stream();
    KavorJsonBlob* out = nullptr;
    char error[256] = "";
    EXPECT_EQ(kavor_output_finish_cbor(s.owner.get(), s.plan.get(), 0, kProcessingStart, kProcessingEnd,
                                       kavor_test::bytes_view(cbor_profile_), &out, error, sizeof error),
              0)
        << error;
    BlobPtr blob(out);
    return kavor_test::blob_bytes(blob.get());
  }

  const kavor_test::Rig rig_ = kavor_test::ring_rig(3);
  const kavor_test::Vec3 marker_ = {0.1, -0.2, 1.1};
  const std::vector<std::string> names_ = {"cam-a", "cam-b", "cam-c"};
  const std::string source_ = "studio";
  const std::string epoch_ = "e1";
  const std::string take_ = "take-1";
  const std::string calibration_id_ = "cal-3";
  const std::string solver_revision_ = "rev-1";
  const std::string solver_profile_ = R"({"min_views":2})";
  const Bytes cbor_profile_ = {0xa1, 0x69, 'm', 'i', 'n', '_', 'v', 'i', 'e', 'w', 's', 0x02};  // {"min_views": 2}
  const std::string prefix_ = "t";

  std::unique_ptr<KavorInput> calibration_;
  RuntimePtr runtime_;
  CoordinatorPtr coordinator_;
  ObservationPtr cam_a_;
  ObservationPtr cam_b_;
  ExposurePtr exposure_;
};

TEST_F(DocumentExamples, ObservationJsonDocument) {
  char error[256] = "";
  BlobPtr blob(kavor_output_observation(cam_a_.get(), error, sizeof error));
  ASSERT_NE(blob, nullptr) << error;
  const std::string text = blob_text(blob.get());
  EXPECT_EQ(kavor_test::json_without_layout(kavor_test::doc_example(kFile, "observation-json")), text)
      << "the library writes:\n"
      << kavor_test::json_laid_out(text);
}

TEST_F(DocumentExamples, OutputJsonDocumentWithProcessingTimeMasked) {
  const std::string text = json_document();
  EXPECT_EQ(processing_masked(kavor_test::json_without_layout(kavor_test::doc_example(kFile, "output-json"))),
            processing_masked(text))
      << "the library writes:\n"
      << kavor_test::json_laid_out(text);
}

TEST_F(DocumentExamples, BinaryOutputDocumentWithProcessingTimeMasked) {
  Bytes document = cbor_document();
  // Item 20, the processing time, is the document's last real: 0xfb and eight bytes.
  ASSERT_GT(document.size(), 9u);
  ASSERT_EQ(document[document.size() - 9], 0xfb);
  auto masked = [](Bytes bytes) {
    if (bytes.size() >= 8) bytes.resize(bytes.size() - 8);
    return bytes;
  };
  const Bytes annotated = kavor_test::hex_bytes(kavor_test::doc_example(kFile, "output-cbor"));
  const Bytes line = kavor_test::hex_bytes(kavor_test::doc_example(kFile, "output-cbor-line"));
  EXPECT_EQ(kavor_test::hex_line(masked(annotated)), kavor_test::hex_line(masked(document)));
  EXPECT_EQ(kavor_test::hex_line(masked(line)), kavor_test::hex_line(masked(document)));
  EXPECT_EQ(annotated.size(), document.size());
  EXPECT_EQ(line.size(), document.size());
}

// The member tables list the members the library writes, in its order. The example owner holds
// a tracker and guides its plans, so every optional member is present.
TEST_F(DocumentExamples, MemberTablesListWhatTheLibraryWrites) {
  char error[256] = "";
  BlobPtr observation(kavor_output_observation(cam_a_.get(), error, sizeof error));
  ASSERT_NE(observation, nullptr) << error;
  const std::string output = json_document();
  const struct {
    const char* table;
    std::string document;
    std::vector<std::string> path;
  } cases[] = {
      {"observation", blob_text(observation.get()), {}},
      {"observation-point", blob_text(observation.get()), {"points", "0"}},
      {"timestamp", blob_text(observation.get()), {"received"}},
      {"frame-key", blob_text(observation.get()), {"frame_key"}},
      {"output", output, {}},
      {"output-point", output, {"points", "0"}},
      {"tracking", output, {"tracking"}},
      {"association-search", output, {"association_search"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    EXPECT_EQ(table_names(c.table), kavor_test::json_keys(c.document, c.path));
  }
}

// Every member the library writes as null says so where the page gives its form: a form that says
// "null" or is "optional", or, for the members of `sync` and `losses`, their row's description.
// Documents with every optional value absent: an unsynchronised observation, and an output document
// of an exposure outside any take, finished by an owner without a tracker.
TEST_F(DocumentExamples, EveryMemberThatCanBeNullSaysSo) {
  char error[256] = "";
  ObservationPtr bare = decode(ObservationBuilder{});
  BlobPtr observation(kavor_output_observation(bare.get(), error, sizeof error));
  ASSERT_NE(observation, nullptr) << error;

  CoordinatorPtr coordinator(kavor_coordinator_create(runtime_.get(), 20'000'000, error, sizeof error));
  ASSERT_NE(coordinator, nullptr) << error;
  ASSERT_EQ(kavor_coordinator_context(coordinator.get(), 1, sv(source_), 0, sv(""), error, sizeof error), 0) << error;
  for (std::size_t camera = 0; camera < 2; ++camera) {
    ObservationBuilder b = frame(camera, 5001 + camera, kPushA);
    b.exposure_timestamp->uncertainty_ns.reset();
    ASSERT_EQ(kavor_coordinator_push(coordinator.get(), decode(b).get(), kPushA, kPushA, 0, error, sizeof error), 0);
  }
  ASSERT_EQ(kavor_coordinator_flush(coordinator.get(), kRelease, kRelease, 1, 0, error, sizeof error), 0);
  ExposurePtr exposure(kavor_coordinator_pop(coordinator.get(), error, sizeof error));
  ASSERT_NE(exposure, nullptr) << error;
  KavorOutputSettings settings{};
  settings.abi_version = 2;
  settings.full_search_interval = 1;
  settings.prediction_max_age_s = 0.1;
  settings.solver_profile = sv(solver_profile_);
  OwnerPtr owner(kavor_output_owner_create(&settings, nullptr, error, sizeof error));
  ASSERT_NE(owner, nullptr) << error;
  const std::string output = finished_json(owner.get(), exposure.get(), "");

  // Where the page gives the form of a member: its table, by the path of the object holding it
  // ("*" for any array index); "sync" and "losses" describe their members in their own row.
  const std::map<std::string, std::string> observation_tables = {
      {"", "observation"}, {"received", "timestamp"}, {"exposure_timestamp", "timestamp"},
      {"frame_key", "frame-key"}, {"points/*", "observation-point"}};
  const std::map<std::string, std::string> output_tables = {
      {"", "output"}, {"exposure_timestamp", "timestamp"}, {"points/*", "output-point"},
      {"input_frames/*", "frame-key"}, {"tracking", "tracking"}, {"association_search", "association-search"}};
  auto says_null = [](const std::string& text) {
    return text.find("null") != std::string::npos || text.find("optional") != std::string::npos;
  };
  std::vector<std::string> nulls;
  for (const auto& [document, tables] : {std::pair(blob_text(observation.get()), observation_tables),
                                         std::pair(output, output_tables)}) {
    for (const std::vector<std::string>& path : kavor_test::json_null_members(document)) {
      std::string holder;
      std::string written;
      for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        const bool index = std::isdigit(static_cast<unsigned char>(path[i][0])) != 0;
        holder += (i == 0 ? "" : "/") + (index ? std::string("*") : path[i]);
      }
      for (const std::string& step : path) written += (written.empty() ? "" : "/") + step;
      nulls.push_back(written);
      SCOPED_TRACE(written);
      const std::string& member = path.back();
      if (holder == "sync" || holder == "losses") {
        const std::vector<std::string> row = member_row("observation", holder);
        ASSERT_FALSE(row.empty());
        const std::string& meaning = row.back();
        const std::size_t at = meaning.find("`\"" + member + "\"`");
        ASSERT_NE(at, std::string::npos);
        EXPECT_TRUE(says_null(meaning.substr(at, meaning.find(';', at) - at))) << meaning;
        continue;
      }
      ASSERT_EQ(tables.count(holder), 1u);
      const std::vector<std::string> row = member_row(tables.at(holder), member);
      ASSERT_FALSE(row.empty());
      EXPECT_TRUE(says_null(row.at(1))) << "form: " << row.at(1);
    }
  }
  // The documents hold every null the library writes.
  EXPECT_EQ(nulls, (std::vector<std::string>{
                       "camera_frame_id", "received/uncertainty_ns", "exposure_timestamp", "sync/epoch_id",
                       "sync/trigger_id", "losses/capture", "losses/transport", "recording_take_id",
                       "exposure_timestamp/uncertainty_ns", "points/0/track_id"}));
}

// Priming drops every track and numbers tracks from 1 again: after a new take, a track id text
// of the old prefix names another marker; a prefix per take keeps them apart.
TEST_F(DocumentExamples, PrimingNumbersTracksFromOneAgain) {
  char error[256] = "";
  KavorRecordingWindow window{};
  ASSERT_EQ(kavor_coordinator_record_start(coordinator_.get(), kRelease + 1, sv("take-2"), &window, error,
                                           sizeof error),
            0)
      << error;
  const kavor_test::Vec3 other_marker = {-0.2, 0.1, 0.9};
  constexpr std::uint64_t kLater = kRelease + 20'000'000;
  for (std::size_t camera = 0; camera < 2; ++camera) {
    const ObservationPtr o = decode(frame(camera, 5002 + camera, kLater, kTrigger + 1, other_marker));
    ASSERT_EQ(kavor_coordinator_push(coordinator_.get(), o.get(), kLater, kLater, 0, error, sizeof error), 0);
  }
  ASSERT_EQ(kavor_coordinator_flush(coordinator_.get(), kLater, kLater, 1, 0, error, sizeof error), 0);
  ExposurePtr second(kavor_coordinator_pop(coordinator_.get(), error, sizeof error));
  ASSERT_NE(second, nullptr) << error;

  for (const std::string prefix : {"t", "take-2/"}) {
    SCOPED_TRACE(prefix);
    Stream s = guided_stream();
    const std::string first = finished_json(s.owner.get(), exposure_.get(), prefix_);
    EXPECT_NE(first.find(R"("recording_take_id":"take-1")"), std::string::npos);
    EXPECT_NE(first.find(R"("xyz_m":[0.0999)"), std::string::npos) << first;
    EXPECT_NE(first.find(R"("track_id":"t1")"), std::string::npos) << first;
    const std::string next = finished_json(s.owner.get(), second.get(), prefix);
    EXPECT_NE(next.find(R"("recording_take_id":"take-2")"), std::string::npos) << next;
    EXPECT_NE(next.find(R"("xyz_m":[-0.1999)"), std::string::npos) << next;
    EXPECT_NE(next.find(R"("track_id":")" + prefix + R"(1")"), std::string::npos) << next;
  }
}

}  // namespace
