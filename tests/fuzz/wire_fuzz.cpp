// libFuzzer target for the observation decoder. Every input must either be refused with one of
// the encoding's messages or be accepted as the one encoding of what it decodes to: written again
// by the independent test-side encoder, an accepted observation gives back the very same bytes.
// Any other exception, a crash or a leak fails the run.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "runtime/wire_decode.h"
#include "support/observation_builder.h"

namespace {

std::optional<std::uint64_t> optional(const kavor_wire::OptionalU64& value) {
  return value.present ? std::optional<std::uint64_t>(value.value) : std::nullopt;
}

std::optional<kavor_test::StampItem> stamp(const kavor_wire::Stamp& s) {
  if (!s.present) return std::nullopt;
  return kavor_test::StampItem{s.value, s.domain, s.source, optional(s.uncertainty_ns)};
}

kavor_test::Bytes encode(const kavor_wire::Observation& o) {
  kavor_test::ObservationBuilder b;
  b.source_id = o.source_id;
  b.node_id = o.node_id;
  b.node_run_id = o.node_run_id;
  b.camera_serial = o.camera_serial;
  b.camera_stream_id = o.camera_stream_id;
  b.frame_seq = o.frame_seq;
  b.synthetic = o.synthetic;
  b.camera_frame_id = optional(o.camera_frame_id);
  b.received = stamp(o.received);
  b.exposure_timestamp = stamp(o.exposure_timestamp);
  b.sync_state = o.sync_state;
  if (o.sync_state != kavor_wire::kUnsynchronised) b.epoch_id = o.epoch_id;
  b.trigger_id = optional(o.trigger_id);
  b.config_revision = o.config_revision;
  b.detector_revision = o.detector_revision;
  b.complete = o.complete;
  b.overflow = o.overflow;
  b.capture_loss = optional(o.capture_loss);
  b.processing_loss = optional(o.processing_loss);
  b.transport_loss = optional(o.transport_loss);
  for (const kavor_wire::Point& p : o.points) b.points.push_back({p.x, p.y, p.area, p.peak, p.intensity_sum, p.flags});
  return b.encode();
}

[[noreturn]] void die(const char* what, const char* detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  kavor_wire::Observation observation;
  try {
    observation = kavor_wire::decode(bytes);
  } catch (const kavor_wire::Malformed& e) {
    if (!kavor_test::is_wire_message(e.what())) die("refused with a message outside the list", e.what());
    return 0;
  }
  if (encode(observation) != bytes) die("accepted an encoding that is not the shortest one", "re-encoding differs");
  return 0;
}
