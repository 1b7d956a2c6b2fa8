/*
 * Runs each exposure through two output streams built over one calibration, each stream with its
 * own tracker and output owner, and appends each stream's document to a file created new. The
 * constructor builds both streams and the solver profile in JSON and CBOR forms. finish reads the
 * exposure's group, resets the owners when its generation differs, then prepares, computes and
 * finishes the exposure in the JSON stream and then the binary one, adding stage times as it goes.
 * flush pushes buffered bytes to both files.
 */
#include "output.h"

#include "support/observation_builder.h"
#include "support/tracking_options.h"

namespace kavor_road {
namespace {

constexpr std::string_view kTrackPrefix = "trk-";
// The periodic full search every 30 triggers (0.3 s): often enough to pick up a marker that the
// guided search let go, seldom enough to keep most searches guided.
constexpr std::uint32_t kFullSearchInterval = 30;

}  // namespace

Output::Output(const KavorInput& calibration, const std::string& json_path, const std::string& cbor_path) {
  // The calibration id and the solver profiles that every document carries.
  calibration_id_ = "ring-" + std::to_string(calibration.calibrated_camera_count);
  const unsigned min_views = calibration.min_views;
  // Both profiles hold the same two entries. With min_views 3 the JSON is
  // {"min_views":3,"max_reprojection_px":2.0}; it goes into the settings, and the CBOR form is
  // passed at each binary finish.
  json_profile_ = "{\"min_views\":" + std::to_string(min_views) + ",\"max_reprojection_px\":2.0}";
  namespace item = kavor_test::cbor;
  // A CBOR map head of two pairs, matching the four items that follow.
  cbor_profile_ = item::cat({item::head(5, 2), item::text("min_views"), item::uint(min_views),
                             item::text("max_reprojection_px"), item::f64(2.0)});

  for (std::size_t s = 0; s < streams_.size(); ++s) {
    Stream& stream = streams_[s];
    char error[512] = "";
    // Each stream fetches its own options and tracker; max_missing_s also caps the prediction age
    // below.
    const KavorTrackingOptions tracking = kavor_test::capture_tracking_options();
    stream.tracker.reset(kavor_tracker_create(&tracking, error, sizeof error));
    if (!stream.tracker) throw std::runtime_error(std::string("tracker: ") + error);
    KavorOutputSettings settings{};
    settings.abi_version = static_cast<std::uint32_t>(kavor_output_abi());
    settings.guided = 1;
    settings.full_search_interval = kFullSearchInterval;
    settings.prediction_max_age_s = tracking.max_missing_s;
    settings.guidance_template.prior_min_views = 4;
    settings.guidance_template.prior_radius_px = 6.0;
    settings.guidance_template.prior_rms_ratio = 0.5;
    settings.calibration_id = sv(calibration_id_);
    settings.solver_revision = sv(kavor_solver_revision());
    settings.solver_profile = sv(json_profile_);
    // The owner holds the tracker's pointer. Members are destroyed in reverse order, so the owner
    // goes before the tracker.
    stream.owner.reset(kavor_output_owner_create(&settings, stream.tracker.get(), error, sizeof error));
    if (!stream.owner) throw std::runtime_error(std::string("output owner: ") + error);
    // Index 1 is the binary stream, as streams_ documents. create_file throws if the file already
    // exists.
    stream.binary = s == 1;
    stream.file = create_file(stream.binary ? cbor_path : json_path);
  }
}

void Output::reset(std::uint64_t generation) {
  generation_ = generation;
  for (Stream& s : streams_) kavor_output_reset(s.owner.get(), generation);
}

std::optional<Finished> Output::finish(const KavorExposure* exposure, KavorExecutor* pool,
                                       std::array<std::uint64_t, kStageCount>& stage_ns, std::string& failure) {
  KavorGroupInfo info{};
  std::array<KavorObservationView, KAVOR_MAX_CAMERAS> views{};
  kavor_exposure_group_info(exposure, &info, views.data(), views.size());
  // A coordinator reset (a node back with another identity) starts a new generation: the owners
  // follow it before they prepare anything of it.
  if (info.generation != generation_) reset(info.generation);
  Finished out;
  out.trigger_id = info.trigger_id;
  out.take_id = str(info.recording_take_id);
  const std::string where = "trigger " + std::to_string(info.trigger_id) + ": ";
  // Taken once before both streams, so the binary stream's start also covers the JSON stream's
  // work.
  const std::uint64_t processing_start = now_ns();
  for (Stream& stream : streams_) {
    char error[512] = "";
    PlanPtr plan;
    int status;
    {
      // The scope ends before the status check, so a failed compute is still timed.
      Timed timed(stage_ns[kReconstruct]);
      plan.reset(kavor_output_prepare(stream.owner.get(), exposure, sv(kTrackPrefix), error, sizeof error));
      if (!plan) {
        failure = where + "prepare: " + error;
        // Returning here leaves any earlier stream's document already written to its file.
        return std::nullopt;
      }
      status = kavor_output_compute(plan.get(), exposure, pool, error, sizeof error);
    }
    if (status != KAVOR_OUTPUT_OK) {
      failure = where + "compute: status " + std::to_string(status) + " " + error;
      return std::nullopt;
    }
    KavorSearchStats search{};
    // Each stream overwrites this, so the binary stream's mode stands when both report one.
    if (kavor_output_search_stats(plan.get(), &search) == 0) out.search_mode = search.mode;

    // Lasts to the end of the iteration, so writing counts toward kDocuments as well.
    Timed timed(stage_ns[kDocuments]);
    KavorJsonBlob* raw = nullptr;
    // Taken before finishing, so the document's processing time excludes finishing.
    const std::uint64_t processing_end = now_ns();
    const KavorStringView profile{reinterpret_cast<const char*>(cbor_profile_.data()), cbor_profile_.size()};
    status = stream.binary ? kavor_output_finish_cbor(stream.owner.get(), plan.get(), generation_, processing_start,
                                                      processing_end, profile, &raw, error, sizeof error)
                           : kavor_output_finish(stream.owner.get(), plan.get(), generation_, processing_start,
                                                 processing_end, &raw, error, sizeof error);
    // Owned at once, so the blob is freed on every return, failed ones included.
    const BlobPtr blob(raw);
    if (status != KAVOR_OUTPUT_OK) {
      failure = where + "finish: status " + std::to_string(status) + " " + error;
      return std::nullopt;
    }
    const KavorStringView document = kavor_json_blob_view(blob.get());
    // The newline is written only after the whole document, and only for JSON.
    const bool written = std::fwrite(document.data, 1, document.size, stream.file.get()) == document.size &&
                         (stream.binary || std::fputc('\n', stream.file.get()) != EOF);
    if (!written) {
      failure = where + "writing the document: " + std::strerror(errno);
      return std::nullopt;
    }
    if (stream.binary) {
      out.cbor.assign(document.data, document.data + document.size);
    } else {
      out.json.assign(document.data, document.size);
    }
  }
  return out;
}

std::string Output::flush() {
  for (Stream& s : streams_) {
    // Stops at the first failure, leaving the binary file unflushed if the JSON one fails.
    if (std::fflush(s.file.get()) != 0) return std::string("writing the documents: ") + std::strerror(errno);
  }
  return {};
}

}  // namespace kavor_road
