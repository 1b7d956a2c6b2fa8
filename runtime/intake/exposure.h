#pragma once

// Exposures: the observations of one trigger, at most one per calibrated camera, assembled into
// the reconstruction input together with the metadata of the group they came from.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kavor_runtime.h"
#include "runtime/encoding/observation_format.h"
#include "runtime/intake/calibration.h"
#include "runtime/intake/group_metadata.h"
#include "runtime/intake/observation.h"

namespace kavor {

// An exposure is filled by its creator (create, then the coordinator's move of the group
// metadata) and read-only afterwards. Nothing in the runtime keeps a reference to one; it keeps
// its observations and its calibration alive for as long as it lives.
struct Exposure {
  explicit Exposure(SharedCalibration shared);

  SharedCalibration calibration;
  std::vector<SharedObservation> observations;  // 1 to 16, in the order given to create
  // The calibration's input; each camera that delivered an observation carries its completeness
  // and, when complete without overflow, its points as detections (slot k is point k).
  KavorInput input;

  // Zero, empty and absent unless a pop moves its group's metadata in.
  GroupMetadata group;
};

}  // namespace kavor

// The handle the host holds: the exposure itself, which the handle owns.
struct KavorExposure {
  kavor::Exposure rep;
};

namespace kavor {

// Whether two stamps agree: presence and, when present, value, domain, source, the uncertainty's
// presence and its value when present.
bool same_stamp(const kavor_wire::Stamp& a, const kavor_wire::Stamp& b) noexcept;

// Assembles an exposure from `count` observations of the runtime's cameras, straight into a new
// handle, so that its input is filled in place and never copied. Refusals are
// std::invalid_argument, checked observation by observation in argument order: "invalid exposure
// observations" (null runtime or list, count outside 1..16), "null observation", "unknown or
// duplicate exposure camera", "mixed exposure context" (against the previous observation) and
// "point limit exceeded (64)".
std::unique_ptr<KavorExposure> create_exposure(const KavorRuntime* runtime,
                                               const KavorOwnedObservation* const* observations,
                                               std::size_t count);

// Writes the group record and one view per observation: KAVOR_EXPOSURE_OK. KAVOR_EXPOSURE_REFUSED
// with nothing written for a null pointer or a view capacity below the observation count.
int group_info(const Exposure* exposure, KavorGroupInfo* info, KavorObservationView* views,
               std::size_t view_capacity) noexcept;

// Hands the exposure's input, with the caller's buffer, to the guided reconstruction (guidance and
// stats given), the pooled one (executor given) or the plain one, and returns its status; the
// message in the buffer is the reconstruction's own.
int reconstruct(const Exposure& exposure, KavorExecutor* executor, const KavorGuidance* guidance,
                KavorOutput& output, KavorSearchStats* stats, char* error, std::size_t error_size) noexcept;

}  // namespace kavor
