#pragma once

// The output documents of one exposure: the JSON document ("schema_version" "0.2") and the binary
// document, a CBOR array of 21 positional items with the same content. One builder walks the
// content in document order and hands every value to a format, so the two documents cannot
// drift apart; the JSON format adds the members only it has (schema version, unit and axis texts,
// per-point status and synthetic flag) and leaves out what is absent, the CBOR format writes
// null there and carries identifiers as unsigned integers.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavor_runtime.h"
#include "runtime/encoding/observation_format.h"
#include "runtime/intake/calibration.h"
#include "runtime/intake/group_metadata.h"
#include "runtime/intake/observation.h"

namespace kavor {

// A document is at most this many bytes ("native output capacity exceeded").
inline constexpr std::size_t kMaxDocumentBytes = 16777216;

// Everything a document is written from, borrowed from the owner and the plan for one call.
struct DocumentContent {
  const Calibration& calibration;
  std::span<const SharedObservation> observations;  // the plan's, in the exposure's order; not empty
  // The exposure's: an empty take id is written as null; assembly start is at most its end.
  const GroupMetadata& group;
  std::string_view calibration_id;
  std::string_view solver_revision;
  const KavorOutput& output;  // validated by compute: finite values, provenance within the input
  // The tracker's result for the output points; null when the owner holds no tracker.
  const KavorTrackingOutput* tracking = nullptr;
  std::string_view track_id_prefix;  // the owner's; prefixes every track id text
  // The plan's association search; null when the plan is not guided.
  const KavorSearchStats* search = nullptr;
  std::uint64_t processing_start_ns = 0;  // at most processing_end_ns
  std::uint64_t processing_end_ns = 0;
  std::uint64_t finish_start_ns = 0;  // the monotonic clock when finishing consumed the plan
};

// The name of a KavorSearchMode: "full_cold", "full_periodic", "full_no_match",
// "guided_residual", "full_conflict"; any other value is refused with
// std::invalid_argument("invalid native search mode").
std::string_view search_mode(std::uint32_t mode);

// The JSON document, with `solver_profile` (one JSON object) inserted raw. Throws
// std::out_of_range for an observation that names no calibration camera, std::runtime_error for
// a tracking status outside 1..4 ("invalid native tracking status"), a provenance camera without
// an observation ("missing native provenance frame") or a document above kMaxDocumentBytes
// ("native output capacity exceeded"), and the failures of the JSON writer and its helpers.
std::string json_document(const DocumentContent& content, std::string_view solver_profile);

// The binary document, with `cbor_profile` (one CBOR map) copied raw as item 4. Refuses as
// json_document does, and a real that is not finite with kavor_wire::Malformed ("nonfinite real").
std::vector<std::uint8_t> cbor_document(const DocumentContent& content, std::span<const std::uint8_t> cbor_profile);

}  // namespace kavor
