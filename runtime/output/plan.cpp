#include "runtime/output/plan.h"

#include <cmath>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "runtime/encoding/json_writer.h"
#include "runtime/encoding/utf8.h"
#include "runtime/intake/exposure.h"
#include "runtime/output/output_document.h"
#include "runtime/output/profile.h"
#include "runtime/timing/stage_clock.h"

namespace kavor {
namespace {

constexpr double kNsPerSecond = 1e9;
// Versions of the geometry records the runtime fills: KavorGuidance and KavorTrackingInput.
constexpr std::uint32_t kGuidanceAbi = 1;
constexpr std::uint32_t kTrackingInputAbi = 1;

// Seconds from `origin_ns` to `value_ns` on the tracker's axis, negative when the value lies
// before the origin. The difference is taken in whole nanoseconds before it becomes a double.
double tracker_seconds(std::uint64_t value_ns, std::uint64_t origin_ns) {
  if (value_ns >= origin_ns) return static_cast<double>(value_ns - origin_ns) / kNsPerSecond;
  return -(static_cast<double>(origin_ns - value_ns) / kNsPerSecond);
}

bool valid_settings(const KavorOutputSettings* settings, const KavorTracker* tracker) {
  if (settings == nullptr || settings->abi_version != kOutputSettingsAbi || settings->guided > 1) return false;
  if (settings->guided == 0) return true;
  // Written so that a NaN age fails too.
  return tracker != nullptr && settings->full_search_interval != 0 && std::isfinite(settings->prediction_max_age_s) &&
         settings->prediction_max_age_s > 0;
}

// Fills the guided plan's guidance from the owner's template and, once the tracker is primed for
// the plan's epoch and take, its priors from the tracker's predictions at the plan's time. False
// when the prediction fails; its message is then in the caller's buffer.
bool guide(const OutputOwner& owner, OutputPlan& plan, char* error, std::size_t error_size) {
  KavorGuidance& guidance = plan.guidance;
  guidance = owner.settings.guidance_template;
  guidance.abi_version = kGuidanceAbi;
  guidance.prior_count = 0;
  guidance.force_full = 0;
  if (!owner.primed) return true;
  const bool same_stream = owner.primed_epoch_id == plan.group.epoch_id && owner.primed_take_id == plan.group.recording_take_id;
  // A periodic full search is due once a full search has been seen since the priming and the
  // interval has passed since the last one; an older trigger never forces one.
  const bool full_due = same_stream && owner.full_search_seen && plan.group.trigger_id >= owner.last_full_trigger_id &&
                        plan.group.trigger_id - owner.last_full_trigger_id >= owner.settings.full_search_interval;
  guidance.force_full = full_due ? 1u : 0u;
  if (!same_stream) return true;
  // Taken also when a full search is forced: the reconstruction then ignores them.
  KavorPredictions predictions{};
  const double time_s = tracker_seconds(plan.group.exposure_timestamp.value, owner.time_origin_ns);
  if (kavor_tracker_predict(owner.tracker, time_s, owner.settings.prediction_max_age_s, &predictions, error,
                            error_size) != KAVOR_TRACKER_OK) {
    return false;
  }
  guidance.prior_count = predictions.prediction_count;
  for (std::uint32_t k = 0; k < predictions.prediction_count; ++k) {
    std::memcpy(guidance.priors[k], predictions.predictions[k].xyz_m, sizeof guidance.priors[k]);
  }
  return true;
}

// The reconstruction's output must be something the documents can carry: at most 1024 points,
// finite values, at most 16 observations each, every one naming a detection of the input.
void validate(const KavorOutput& output, const KavorInput& input) {
  if (output.point_count > KAVOR_MAX_OUTPUT_POINTS) throw std::runtime_error("invalid native output count");
  for (std::uint32_t i = 0; i < output.point_count; ++i) {
    const KavorOutputPoint& point = output.points[i];
    if (!std::isfinite(point.xyz_m[0]) || !std::isfinite(point.xyz_m[1]) || !std::isfinite(point.xyz_m[2])) {
      throw std::runtime_error("non-finite geometry output");
    }
    if (!std::isfinite(point.reprojection_rms_px) || !std::isfinite(point.max_ray_angle_deg) ||
        point.support_count > KAVOR_MAX_POINT_OBSERVATIONS) {
      throw std::runtime_error("invalid geometry quality/support count");
    }
    for (std::uint32_t k = 0; k < point.support_count; ++k) {
      const KavorProvenance& seen = point.observations[k];
      if (seen.camera >= input.calibrated_camera_count ||
          seen.point_index >= input.cameras[seen.camera].detection_count) {
        throw std::runtime_error("invalid geometry provenance");
      }
    }
  }
}

bool same_observations(const OutputPlan& plan, const Exposure& exposure) {
  if (plan.observations.size() != exposure.observations.size()) return false;
  for (std::size_t i = 0; i < plan.observations.size(); ++i) {
    // The same decoded object, not equal content.
    if (plan.observations[i] != exposure.observations[i]) return false;
  }
  return true;
}

// Resets the tracker for the plan's epoch and take, whose time becomes the origin and whose
// prefix names every track from now on. The texts are copied before anything changes.
void prime(OutputOwner& owner, const OutputPlan& plan) {
  std::string epoch = plan.group.epoch_id;
  std::string take = plan.group.recording_take_id;
  std::string prefix = plan.track_id_prefix;
  kavor_tracker_reset(owner.tracker);
  owner.primed_epoch_id = std::move(epoch);
  owner.primed_take_id = std::move(take);
  owner.track_id_prefix = std::move(prefix);
  owner.time_origin_ns = plan.group.exposure_timestamp.value;
  owner.primed = true;
  owner.full_search_seen = false;
}

// The tracker step of finishing: primes when due, then updates the tracker with the plan's
// points into `result`. False when the update fails; its message is then in the caller's buffer.
bool track(OutputOwner& owner, const OutputPlan& plan, KavorTrackingOutput& result, char* error,
           std::size_t error_size) {
  if (!owner.primed || owner.primed_epoch_id != plan.group.epoch_id ||
      owner.primed_take_id != plan.group.recording_take_id) {
    prime(owner, plan);
  }
  auto input = std::make_unique<KavorTrackingInput>();  // 24 KiB: kept off the stack, all zero
  input->abi_version = kTrackingInputAbi;
  input->point_count = plan.output.point_count;
  input->exposure_time_s = tracker_seconds(plan.group.exposure_timestamp.value, owner.time_origin_ns);
  for (std::uint32_t i = 0; i < plan.output.point_count; ++i) {
    std::memcpy(input->points[i], plan.output.points[i].xyz_m, sizeof input->points[i]);
  }
  return kavor_tracker_update(owner.tracker, input.get(), &result, error, error_size) == KAVOR_TRACKER_OK;
}

}  // namespace

std::string output_string(KavorStringView text, std::uint64_t limit) {
  if (text.size > limit || (text.data == nullptr && text.size != 0)) {
    throw std::invalid_argument("invalid output string");
  }
  if (text.size == 0) return {};
  const std::string_view bytes(text.data, text.size);
  kavor_wire::check_text(bytes, limit);
  return std::string(bytes);
}

std::unique_ptr<KavorOutputOwner> create_output_owner(const KavorOutputSettings* settings, KavorTracker* tracker) {
  if (!valid_settings(settings, tracker)) throw std::invalid_argument("invalid native output settings");
  auto handle = std::make_unique<KavorOutputOwner>();
  OutputOwner* const owner = &handle->rep;
  owner->settings = *settings;
  owner->tracker = tracker;
  owner->calibration_id = output_string(settings->calibration_id, kMaxOutputTextBytes);
  owner->solver_revision = output_string(settings->solver_revision, kMaxOutputTextBytes);
  owner->solver_profile = output_string(settings->solver_profile, kMaxProfileBytes);
  if (!json_object_profile(owner->solver_profile)) throw std::invalid_argument("profile JSON object required");
  owner->settings.calibration_id = {};
  owner->settings.solver_revision = {};
  owner->settings.solver_profile = {};
  owner->owner_token = std::make_shared<const std::uint8_t>(0);
  return handle;
}

void reset_output(OutputOwner& owner, std::uint64_t generation) noexcept {
  ++owner.reset_count;
  owner.generation = generation;
  owner.primed = false;
  owner.full_search_seen = false;
  if (owner.tracker != nullptr) kavor_tracker_reset(owner.tracker);
}

std::unique_ptr<KavorOutputPlan> prepare_output(OutputOwner* owner, const Exposure* exposure,
                                                KavorStringView track_id_prefix, char* error, std::size_t error_size) {
  // Read once, so that the variable changing meanwhile cannot pair a start of 0 with timings on.
  const bool timings_enabled = stage_timings_enabled();
  const std::uint64_t start = timings_enabled ? monotonic_ns() : 0;
  if (owner == nullptr || exposure == nullptr || exposure->group.generation != owner->generation ||
      exposure->observations.empty() || !exposure->group.exposure_timestamp.present) {
    throw std::invalid_argument("invalid/stale output preparation");
  }
  auto handle = std::make_unique<KavorOutputPlan>();
  OutputPlan* const plan = &handle->rep;
  plan->timings_enabled = timings_enabled;
  plan->owner_token = owner->owner_token;
  plan->calibration = exposure->calibration;
  plan->observations = exposure->observations;
  plan->group = exposure->group;
  plan->reset_count = owner->reset_count;
  plan->track_id_prefix = output_string(track_id_prefix, kMaxOutputTextBytes);
  plan->guided = owner->settings.guided == 1;
  if (plan->guided && !guide(*owner, *plan, error, error_size)) return nullptr;
  if (timings_enabled) plan->timings.prepare_ns = monotonic_ns() - start;
  return handle;
}

int compute_output(OutputPlan* plan, const Exposure* exposure, KavorExecutor* executor, char* error,
                   std::size_t error_size) {
  if (plan == nullptr || exposure == nullptr || plan->state != PlanState::prepared ||
      !same_observations(*plan, *exposure) || exposure->calibration != plan->calibration) {
    throw std::invalid_argument("invalid output compute context");
  }
  const bool timings_enabled = plan->timings_enabled;
  std::uint64_t start = timings_enabled ? monotonic_ns() : 0;
  // The buffer passes straight to the reconstruction, which empties it first and writes its own
  // message on failure.
  const int status = reconstruct(*exposure, executor, plan->guided ? &plan->guidance : nullptr, plan->output,
                                 plan->guided ? &plan->search_stats : nullptr, error, error_size);
  if (status != KAVOR_GEOMETRY_OK) return status;
  if (timings_enabled) {
    plan->timings.reconstruct_ns = monotonic_ns() - start;
    if (kavor_geometry_last_timings(plan->timings.geometry, KAVOR_GEOMETRY_TIMING_COUNT) != KAVOR_GEOMETRY_OK) {
      // The variable was switched off after preparation: the reconstruction kept no timings.
      throw std::runtime_error("geometry timing unavailable");
    }
    start = monotonic_ns();
  }
  validate(plan->output, exposure->input);
  if (timings_enabled) plan->timings.validate_ns = monotonic_ns() - start;
  plan->state = PlanState::computed;
  return KAVOR_OUTPUT_OK;
}

std::uint32_t plan_force_full(const OutputPlan& plan) noexcept { return plan.guidance.force_full; }

bool plan_search_stats(const OutputPlan& plan, KavorSearchStats& out) noexcept {
  if (!plan.guided || plan.state == PlanState::prepared) return false;
  out = plan.search_stats;
  return true;
}

bool plan_timings(const OutputPlan& plan, KavorOutputTimings& out) noexcept {
  if (plan.state != PlanState::finished || !plan.timings_enabled) return false;
  out = plan.timings;
  return true;
}

int output_finish_impl(OutputOwner* owner, OutputPlan* plan, std::uint64_t generation,
                       std::uint64_t processing_start_ns, std::uint64_t processing_end_ns, KavorStringView profile,
                       KavorJsonBlob** out, char* error, std::size_t error_size) {
  if (out == nullptr) throw std::invalid_argument("invalid output finalisation");
  *out = nullptr;
  if (owner == nullptr || plan == nullptr || plan->state != PlanState::computed) {
    throw std::invalid_argument("invalid output finalisation");
  }
  if (plan->owner_token != owner->owner_token) throw std::invalid_argument("output plan belongs to another owner");
  if (plan->group.generation != owner->generation || owner->generation != generation ||
      plan->reset_count != owner->reset_count) {
    return KAVOR_OUTPUT_STALE;
  }
  if (processing_end_ns < processing_start_ns || plan->group.assembly_end_ns < plan->group.assembly_start_ns) {
    throw std::invalid_argument("invalid output timing");
  }
  const bool binary = profile.size != 0;
  const std::span<const std::uint8_t> cbor_profile =
      binary && profile.data != nullptr
          ? std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(profile.data), profile.size)
          : std::span<const std::uint8_t>();
  if (binary && (profile.data == nullptr || profile.size > kMaxProfileBytes || !cbor_map_profile(cbor_profile))) {
    throw std::invalid_argument("invalid trusted CBOR profile");
  }

  // Consumed from here on: every failure below leaves the plan finished.
  plan->state = PlanState::finished;
  const std::uint64_t t0 = monotonic_ns();
  KavorTrackingOutput tracking{};
  if (owner->tracker != nullptr && !track(*owner, *plan, tracking, error, error_size)) return KAVOR_OUTPUT_FAILURE;
  std::uint64_t encode_start = 0;
  if (plan->timings_enabled) {
    encode_start = monotonic_ns();
    plan->timings.track_ns = encode_start - t0;
  }

  const DocumentContent content{
      .calibration = *plan->calibration,
      .observations = plan->observations,
      .group = plan->group,
      .calibration_id = owner->calibration_id,
      .solver_revision = owner->solver_revision,
      .output = plan->output,
      .tracking = owner->tracker != nullptr ? &tracking : nullptr,
      .track_id_prefix = owner->track_id_prefix,
      .search = plan->guided ? &plan->search_stats : nullptr,
      .processing_start_ns = processing_start_ns,
      .processing_end_ns = processing_end_ns,
      .finish_start_ns = t0,
  };
  // The JSON text moves into the blob; the binary bytes are copied into it once.
  std::unique_ptr<KavorJsonBlob> blob;
  if (binary) {
    const std::vector<std::uint8_t> document = cbor_document(content, cbor_profile);
    blob = std::make_unique<KavorJsonBlob>(std::span<const std::uint8_t>(document));
  } else {
    blob = std::make_unique<KavorJsonBlob>(json_document(content, owner->solver_profile));
  }

  // The full-search bookkeeping moves on only once the document exists.
  if (plan->guided && plan->search_stats.mode != KAVOR_SEARCH_GUIDED_RESIDUAL) {
    owner->last_full_trigger_id = plan->group.trigger_id;
    owner->full_search_seen = true;
  }
  *out = blob.release();
  if (plan->timings_enabled) plan->timings.encode_ns = monotonic_ns() - encode_start;
  return KAVOR_OUTPUT_OK;
}

}  // namespace kavor
