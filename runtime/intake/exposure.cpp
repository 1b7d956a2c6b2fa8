/*
 * Turns a set of decoded observations into an exposure. create_exposure copies the calibration's
 * KavorInput template, checks each observation's camera and its shared context, and fills that
 * camera's slot with its points. group_info exports the exposure's group metadata and one view per
 * observation. reconstruct hands the filled input to one of three reconstruction entry points. The
 * coordinator also uses same_stamp to decide whether an observation fits a group.
 */
#include "runtime/intake/exposure.h"

#include <stdexcept>
#include <utility>

namespace kavor {

// The input starts as the calibration's template, so a camera that gets no observation keeps its
// template slot, which make_calibration requires to have no detections.
Exposure::Exposure(SharedCalibration shared) : calibration(std::move(shared)), input(calibration->input) {}

namespace {

// Two absent values are equal whatever their value fields hold.
bool same_optional(const kavor_wire::OptionalU64& a, const kavor_wire::OptionalU64& b) {
  return a.present == b.present && (!a.present || a.value == b.value);
}

}  // namespace

// Two absent stamps are equal whatever their other fields hold; present stamps must agree in
// value, domain, source and uncertainty.
bool same_stamp(const kavor_wire::Stamp& a, const kavor_wire::Stamp& b) noexcept {
  if (a.present != b.present) return false;
  return !a.present || (a.value == b.value && a.domain == b.domain && a.source == b.source &&
                        same_optional(a.uncertainty_ns, b.uncertainty_ns));
}

namespace {

// Observations of one exposure share what names the trigger and the moment; their received
// stamps, frame keys, revisions, losses and points are their own.
bool same_context(const kavor_wire::Observation& a, const kavor_wire::Observation& b) {
  return a.source_id == b.source_id && a.synthetic == b.synthetic && a.sync_state == b.sync_state &&
         a.epoch_id == b.epoch_id && same_optional(a.trigger_id, b.trigger_id) &&
         same_stamp(a.exposure_timestamp, b.exposure_timestamp);
}

// The camera takes the observation's completeness; only a complete observation without overflow
// brings its points, detection k being point k so that provenance refers back to the points.
void fill_camera(const Owned& owned, KavorCamera& camera) {
  const kavor_wire::Observation& o = owned.observation;
  camera.complete = o.complete ? 1u : 0u;
  camera.overflow = o.overflow ? 1u : 0u;
  // An incomplete or overflowed observation only sets the two flags: the camera keeps the
  // template's detection count of 0 and brings no points.
  if (!o.complete || o.overflow) return;
  // Guards the fixed detections array when the caller did not go through the coordinator's
  // admission, which caps points at the same limit.
  if (owned.points.size() > KAVOR_MAX_CAMERA_DETECTIONS) throw std::invalid_argument("point limit exceeded (64)");
  camera.detection_count = static_cast<std::uint32_t>(owned.points.size());
  for (std::size_t k = 0; k < owned.points.size(); ++k) {
    const KavorObservationPoint& point = owned.points[k];
    KavorInputDetection& detection = camera.detections[k];
    detection.x = point.x;
    detection.y = point.y;
    // A possibly merged point still becomes detection k, so indices keep matching the points, but
    // it is marked excluded.
    detection.excluded = (point.flags & kavor_wire::kFlagPossiblyMerged) != 0 ? 1u : 0u;
  }
}

}  // namespace

std::unique_ptr<KavorExposure> create_exposure(const KavorRuntime* runtime,
                                               const KavorOwnedObservation* const* observations,
                                               std::size_t count) {
  if (runtime == nullptr || observations == nullptr || count < 1 || count > KAVOR_MAX_CAMERAS) {
    throw std::invalid_argument("invalid exposure observations");
  }
  // Any throw below destroys this handle with the partly filled exposure, so the caller never
  // receives a half-built one.
  std::unique_ptr<KavorExposure> handle(new KavorExposure{Exposure(runtime->calibration)});
  Exposure* const exposure = &handle->rep;
  exposure->observations.reserve(count);
  const Calibration& calibration = *exposure->calibration;
  // Camera indices stay below KAVOR_MAX_CAMERAS, so they fit these 32 bits.
  std::uint32_t taken = 0;  // bit c: camera c already has an observation in this call
  for (std::size_t i = 0; i < count; ++i) {
    if (observations[i] == nullptr) throw std::invalid_argument("null observation");
    const SharedObservation& owned = observations[i]->owned;
    const kavor_wire::Observation& o = owned->observation;
    const auto camera = calibration.cameras_by_name.find(o.node_id);
    if (camera == calibration.cameras_by_name.end() || (taken >> camera->second & 1u) != 0) {
      throw std::invalid_argument("unknown or duplicate exposure camera");
    }
    taken |= 1u << camera->second;
    // Each observation is compared only with the one before it, and that is enough because the
    // comparison is transitive. For example, if A matches B and B matches C, then C also matches
    // A.
    if (i > 0 && !same_context(exposure->observations.back()->observation, o)) {
      throw std::invalid_argument("mixed exposure context");
    }
    exposure->observations.push_back(owned);
    fill_camera(*owned, exposure->input.cameras[camera->second]);
  }
  return handle;
}

int group_info(const Exposure* exposure, KavorGroupInfo* info, KavorObservationView* views,
               std::size_t view_capacity) noexcept {
  if (exposure == nullptr || info == nullptr || views == nullptr) return KAVOR_EXPOSURE_REFUSED;
  // With 3 observations and a view capacity of 2, the call is refused and neither info nor views
  // is written.
  if (view_capacity < exposure->observations.size()) return KAVOR_EXPOSURE_REFUSED;
  fill_group_info(exposure->group, static_cast<std::uint32_t>(exposure->observations.size()), *info);
  for (std::size_t j = 0; j < exposure->observations.size(); ++j) fill_view(*exposure->observations[j], views[j]);
  return KAVOR_EXPOSURE_OK;
}

int reconstruct(const Exposure& exposure, KavorExecutor* executor, const KavorGuidance* guidance,
                KavorOutput& output, KavorSearchStats* stats, char* error, std::size_t error_size) noexcept {
  // Guidance takes precedence over the executor and is passed the executor even when it is null;
  // only without either does the plain call run.
  if (guidance != nullptr) {
    return kavor_reconstruct_guided(executor, &exposure.input, guidance, &output, stats, error, error_size);
  }
  if (executor != nullptr) {
    return kavor_reconstruct_with_executor(executor, &exposure.input, &output, error, error_size);
  }
  return kavor_reconstruct(&exposure.input, &output, error, error_size);
}

}  // namespace kavor
