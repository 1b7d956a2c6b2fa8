#pragma once

// Owned observations: one decoded observation with its points and the exact bytes it was decoded
// from, immutable once made and shared by atomic reference counting. The host's handle, groups,
// exposures, plans and the journal queue each hold a reference; the last one frees it, on
// whatever thread lets go.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kavor_runtime.h"
#include "runtime/encoding/observation_format.h"

namespace kavor {

static_assert(sizeof(KavorObservationPoint) == sizeof(kavor_wire::Point) &&
                  offsetof(KavorObservationPoint, flags) == offsetof(kavor_wire::Point, flags),
              "decoded points convert one to one");

struct Owned {
  // Takes the decoded record and the bytes it came from. The points move into `points`; the
  // record's own point sequence is released, so an observation without points holds no point
  // storage at all.
  Owned(kavor_wire::Observation&& decoded, std::vector<std::uint8_t>&& encoding);

  kavor_wire::Observation observation;  // its `points` is always empty
  std::vector<KavorObservationPoint> points;  // in encoding order
  std::vector<std::uint8_t> bytes;            // the exact encoding
};

using SharedObservation = std::shared_ptr<const Owned>;

// Copies `size` bytes at `data` first and decodes the copy, so nothing the caller changes later
// reaches the observation. Refuses a null pointer or a size outside 1..65536 with
// std::invalid_argument("invalid observation buffer") without reading the bytes; a malformed
// encoding throws the decoder's kavor_wire::Malformed.
SharedObservation decode_owned(const std::uint8_t* data, std::size_t size);

// Writes every field of `out` but its reserved words from `observation`; texts and points point
// into the observation.
void fill_view(const Owned& observation, KavorObservationView& out) noexcept;

// Writes every field of `out` from `stamp`; the domain points into the stamp.
void fill_stamp(const kavor_wire::Stamp& stamp, KavorStampView& out) noexcept;

// A view of `text`, which must outlive it; an empty text still has a valid, terminated `data`.
inline KavorStringView view_of(const std::string& text) noexcept { return {text.c_str(), text.size()}; }

}  // namespace kavor

// The handle the host holds: exactly one shared reference.
struct KavorOwnedObservation {
  kavor::SharedObservation owned;
};

namespace kavor {

// The observation's exact bytes, sharing the observation's reference count, so that holding them
// keeps the whole observation alive. A null handle is refused with
// std::invalid_argument("null journal observation").
std::shared_ptr<const std::vector<std::uint8_t>> kavor_observation_wire(const KavorOwnedObservation* observation);

}  // namespace kavor
