/*
 * Decodes one observation's bytes into an Observation by walking a single Reader through the
 * encoding's positional items in their fixed order. The Reader's position is the only state
 * shared: stamp and point each consume one nested array from it, so decode must call them exactly
 * where their items sit. Every check runs as soon as its item has been read and throws Malformed
 * at once, so the first bad item decides the message. Cross-item rules (received stamp, sync
 * envelope, overflow) wait until every item they depend on is read.
 */
#include "runtime/encoding/observation_decoder.h"

namespace kavor_wire {
namespace {

// Reads the six items in encoding order (x, y, area, peak, intensity_sum, flags) and returns them
// in Point's field order.
Point point(Reader& in) {
  in.array(kPointItems);
  const double x = in.real();
  const double y = in.real();
  const std::uint64_t area = in.head(kUnsigned);
  const std::uint64_t peak = in.head(kUnsigned);
  const double intensity_sum = in.real();
  const std::uint64_t flags = in.head(kUnsigned);
  // Ranges are checked together once the whole point is read, on the full 64-bit integers
  // before any narrowing.
  const bool in_range = x >= 0.0 && x < static_cast<double>(kSensorWidth) && y >= 0.0 &&
                        y < static_cast<double>(kSensorHeight) && intensity_sum >= 0.0 && area >= 1 &&
                        area <= kMaxArea && peak <= kMaxPeak && flags <= kMaxFlags;
  if (!in_range) fail("point range");
  // The narrowing is lossless: the range check has bounded peak to 255 and flags to 7. Example: x
  // = 1440.0 fails, since x must be below 1440.
  return Point{x, y, intensity_sum, area, static_cast<std::uint32_t>(peak), static_cast<std::uint32_t>(flags)};
}

}  // namespace

Stamp stamp(Reader& in) {
  Stamp out;
  // A null in place of the array is an absent stamp: present stays false and every other field
  // keeps its zero or empty default.
  if (in.null()) return out;
  in.array(kStampItems);
  out.present = true;
  out.value = in.head(kUnsigned);
  out.domain = in.text(kMaxTextCharacters);
  const std::uint64_t source = in.head(kUnsigned);
  // Codes above 4 fail before the cast to 32 bits.
  if (source > kMaxClockSource) fail("clock source");
  out.source = static_cast<std::uint32_t>(source);
  out.uncertainty_ns = in.optional_unsigned();
  return out;
}

Observation decode(const std::vector<std::uint8_t>& bytes) {
  Reader in(bytes.data(), bytes.data() + bytes.size());
  Observation out;

  in.array(kObservationItems);
  // Only version 1 is accepted.
  if (in.head(kUnsigned) != kVersion) fail("wire version");  // item 0
  out.source_id = in.text(kMaxTextCharacters);               // item 1

  in.array(kFrameKeyItems);  // item 2
  out.node_id = in.text(kMaxTextCharacters);
  out.node_run_id = in.text(kMaxTextCharacters);
  out.camera_serial = in.text(kMaxTextCharacters);
  out.camera_stream_id = in.text(kMaxTextCharacters);
  out.frame_seq = in.head(kUnsigned);

  out.synthetic = in.boolean();                // item 3
  out.camera_frame_id = in.optional_unsigned();  // item 4
  out.received = stamp(in);                    // item 5
  out.exposure_timestamp = stamp(in);          // item 6
  // Checked only once item 6 is read, so a malformed exposure stamp reports its own error.
  if (!out.received.present) fail("received timestamp required");

  in.array(kSyncItems);  // item 7
  const std::uint64_t sync_state = in.head(kUnsigned);
  if (sync_state > kMaxSyncState) fail("sync state");
  out.sync_state = static_cast<std::uint32_t>(sync_state);
  // The epoch text is required exactly when synchronised, and a null is required otherwise, so
  // epoch_id stays empty only for the unsynchronised state.
  if (sync_state != kUnsynchronised) {
    out.epoch_id = in.text(kMaxTextCharacters);
  } else if (!in.null()) {
    fail("unsynchronised epoch");
  }
  out.trigger_id = in.optional_unsigned();
  const bool synchronised = sync_state != kUnsynchronised;
  // Example: state 1 with no trigger fails, as does state 0 with a trigger; state 2 also needs
  // item 3 to be true.
  if (out.trigger_id.present != synchronised || (sync_state == kSyntheticSync && !out.synthetic)) {
    fail("sync envelope");
  }

  in.array(kGeometryItems);  // item 8
  // The six values must equal 1440, 1080, 0, 0, 1440, 1080 in that order.
  for (const std::uint64_t expected : kGeometry) {
    if (in.head(kUnsigned) != expected) fail("unsupported geometry");
  }

  out.config_revision = in.head(kUnsigned);             // item 9
  out.detector_revision = in.text(kMaxTextCharacters);  // item 10

  out.complete = in.boolean();  // item 11
  out.overflow = in.boolean();  // item 12
  // An overflowed frame may not also claim to be complete.
  if (out.complete && out.overflow) fail("overflow must be incomplete");

  out.capture_loss = in.optional_unsigned();     // item 13
  out.processing_loss = in.optional_unsigned();  // item 14
  if (!out.processing_loss.present) fail("processing loss required");
  out.transport_loss = in.optional_unsigned();  // item 15

  // The count is checked against 512 before reserve, so reserve never asks for more than 512
  // points whatever the header claims.
  const std::uint64_t point_count = in.head(kArray);  // item 16
  if (point_count > kMaxPoints) fail("point count");
  out.points.reserve(static_cast<std::size_t>(point_count));
  for (std::uint64_t i = 0; i < point_count; ++i) out.points.push_back(point(in));

  // Item 17: no extension is defined, and nothing may follow the array.
  if (in.head(kUnsigned) != 0 || !in.at_end()) fail("trailing data or extension");
  return out;
}

}  // namespace kavor_wire
