/*
 * Builds shared owned observations from host bytes and writes host views over them. decode_owned
 * copies and decodes the buffer, and Owned's constructor converts the points and drops the decoded
 * sequence. fill_view and fill_stamp only read the result and point into it, and
 * kavor_observation_wire shares its bytes under the same count.
 */
#include "runtime/intake/observation.h"

#include <stdexcept>
#include <utility>

#include "runtime/encoding/observation_decoder.h"

namespace kavor {
namespace {

// `present` becomes 1 or 0; `value` is copied even when absent.
void fill_optional(const kavor_wire::OptionalU64& value, KavorOptionalView& out) noexcept {
  out.value = value.value;
  out.present = value.present ? 1u : 0u;
}

}  // namespace

Owned::Owned(kavor_wire::Observation&& decoded, std::vector<std::uint8_t>&& encoding)
    : observation(std::move(decoded)), bytes(std::move(encoding)) {
  const std::vector<kavor_wire::Point>& decoded_points = observation.points;
  // Skipping resize for the empty case means an observation without points allocates no point
  // storage.
  if (!decoded_points.empty()) {
    points.resize(decoded_points.size());
    for (std::size_t k = 0; k < decoded_points.size(); ++k) {
      const kavor_wire::Point& p = decoded_points[k];
      // Aggregate order follows KavorObservationPoint's declaration, whose size and flags offset
      // the header's static_assert ties to the decoded point.
      points[k] = KavorObservationPoint{p.x, p.y, p.intensity_sum, p.area, p.peak, p.flags};
    }
  }
  // Swapping with an empty temporary frees the capacity as well, which clear would keep.
  std::vector<kavor_wire::Point>().swap(observation.points);
}

SharedObservation decode_owned(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size == 0 || size > kavor_wire::kMaxEncodingBytes) {
    throw std::invalid_argument("invalid observation buffer");
  }
  // The copy is decoded and then kept as the observation's bytes, so the decoded record and the
  // stored encoding come from the same buffer.
  std::vector<std::uint8_t> copy(data, data + size);
  kavor_wire::Observation decoded = kavor_wire::decode(copy);
  return std::make_shared<Owned>(std::move(decoded), std::move(copy));
}

void fill_stamp(const kavor_wire::Stamp& stamp, KavorStampView& out) noexcept {
  out.value = stamp.value;
  out.domain = view_of(stamp.domain);
  fill_optional(stamp.uncertainty_ns, out.uncertainty_ns);
  out.present = stamp.present ? 1u : 0u;
  out.source = stamp.source;
}

void fill_view(const Owned& owned, KavorObservationView& out) noexcept {
  const kavor_wire::Observation& o = owned.observation;
  out.source_id = view_of(o.source_id);
  out.node_id = view_of(o.node_id);
  out.node_run_id = view_of(o.node_run_id);
  out.camera_serial = view_of(o.camera_serial);
  out.camera_stream_id = view_of(o.camera_stream_id);
  out.detector_revision = view_of(o.detector_revision);
  out.epoch_id = view_of(o.epoch_id);
  out.frame_seq = o.frame_seq;
  out.config_revision = o.config_revision;
  fill_optional(o.camera_frame_id, out.camera_frame_id);
  fill_optional(o.capture_loss, out.capture_loss);
  fill_optional(o.processing_loss, out.processing_loss);
  fill_optional(o.transport_loss, out.transport_loss);
  fill_optional(o.trigger_id, out.trigger_id);
  fill_stamp(o.received, out.received);
  fill_stamp(o.exposure_timestamp, out.exposure_timestamp);
  out.synthetic = o.synthetic ? 1u : 0u;
  out.complete = o.complete ? 1u : 0u;
  out.overflow = o.overflow ? 1u : 0u;
  out.sync_state = o.sync_state;
  out.point_count = static_cast<std::uint32_t>(owned.points.size());
  // An observation with no points gives a null pointer rather than whatever data() returns for an
  // empty vector.
  out.points = owned.points.empty() ? nullptr : owned.points.data();
}

std::shared_ptr<const std::vector<std::uint8_t>> kavor_observation_wire(const KavorOwnedObservation* observation) {
  if (observation == nullptr) throw std::invalid_argument("null journal observation");
  // The aliasing constructor: the result shares the observation's control block but points at its
  // bytes member.
  return {observation->owned, &observation->owned->bytes};
}

}  // namespace kavor
