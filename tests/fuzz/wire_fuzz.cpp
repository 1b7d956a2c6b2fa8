// libFuzzer target for observation decoding as a host meets it: bytes go through
// kavor_runtime_decode and the accepted observation is read through its view. Every input must
// either be refused with one of the encoding's messages (or the buffer refusal for an empty one) or
// be accepted as the one encoding of what the view shows: written again by the independent
// test-side encoder from the view, an accepted observation gives back the very same bytes. Inputs
// run up to the encoding's 65536 bytes (-max_len), so observations with 512 points are reached.
// Any other message, a crash or a leak fails the run.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kavor_runtime.h"
#include "support/observation_builder.h"

namespace {

std::string text(KavorStringView view) { return std::string(view.data, view.size); }

std::optional<std::uint64_t> optional(const KavorOptionalView& value) {
  return value.present != 0 ? std::optional<std::uint64_t>(value.value) : std::nullopt;
}

std::optional<kavor_test::StampItem> stamp(const KavorStampView& s) {
  if (s.present == 0) return std::nullopt;
  return kavor_test::StampItem{s.value, text(s.domain), s.source, optional(s.uncertainty_ns)};
}

kavor_test::Bytes encode(const KavorObservationView& v) {
  kavor_test::ObservationBuilder b;
  b.source_id = text(v.source_id);
  b.node_id = text(v.node_id);
  b.node_run_id = text(v.node_run_id);
  b.camera_serial = text(v.camera_serial);
  b.camera_stream_id = text(v.camera_stream_id);
  b.frame_seq = v.frame_seq;
  b.synthetic = v.synthetic != 0;
  b.camera_frame_id = optional(v.camera_frame_id);
  b.received = stamp(v.received);
  b.exposure_timestamp = stamp(v.exposure_timestamp);
  b.sync_state = v.sync_state;
  if (v.sync_state != 0) b.epoch_id = text(v.epoch_id);
  b.trigger_id = optional(v.trigger_id);
  b.config_revision = v.config_revision;
  b.detector_revision = text(v.detector_revision);
  b.complete = v.complete != 0;
  b.overflow = v.overflow != 0;
  b.capture_loss = optional(v.capture_loss);
  b.processing_loss = optional(v.processing_loss);
  b.transport_loss = optional(v.transport_loss);
  for (std::uint32_t k = 0; k < v.point_count; ++k) {
    const KavorObservationPoint& p = v.points[k];
    b.points.push_back({p.x, p.y, p.area, p.peak, p.intensity_sum, p.flags});
  }
  return b.encode();
}

[[noreturn]] void die(const char* what, const char* detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  char error[256] = "";
  KavorOwnedObservation* observation = kavor_runtime_decode(data, size, error, sizeof error);
  if (observation == nullptr) {
    const bool buffer_refused = size == 0 || size > 65536;
    if (buffer_refused ? std::string(error) != "invalid observation buffer" : !kavor_test::is_wire_message(error)) {
      die("refused with a message outside the list", error);
    }
    return 0;
  }
  if (error[0] != '\0') die("an accepted observation left a message", error);
  KavorObservationView view;
  if (kavor_runtime_observation_view(observation, &view) != 0) die("no view of an accepted observation", "");
  const std::vector<std::uint8_t> bytes(data, data + size);
  if (encode(view) != bytes) die("accepted an encoding that is not the shortest one", "re-encoding differs");
  kavor_runtime_observation_destroy(observation);
  return 0;
}
