/*
 * Builds the JSON text of one observation by appending fixed key fragments and formatted values to
 * a kavor_json::Writer, in one fixed member order and without whitespace. json_observation writes
 * the whole document and calls json_key, json_optional and json_stamp for nested values and
 * json_point for each stored point. Each helper appends exactly one JSON value and returns the
 * same writer, so calls chain. observation_document makes the writer and hands its text over; any
 * throw leaves that function, and the partial text is dropped with the writer.
 */
#include "runtime/observation_document.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace kavor {
namespace {

// Room for a frame of about 256 points before the text has to grow.
constexpr std::size_t kObservationReserve = 32768;

// Names of the clock source codes, indexed by code.
constexpr std::string_view kClockSourceNames[] = {"host_receive", "camera_exposure", "trigger_controller",
                                                  "simulation_exposure", "simulation_receive"};
// Ties the table to the largest code, so the bound check in json_stamp keeps every index inside
// it.
static_assert(std::size(kClockSourceNames) == kavor_wire::kMaxClockSource + 1, "one name per clock source");

// Names of the point flags, indexed by bit; higher bits are ignored.
constexpr std::string_view kFlagNames[] = {"edge", "saturated", "possibly_merged"};
// kMaxFlags must be all named bits set: three names give 0b111 = 7.
static_assert(kavor_wire::kMaxFlags == (1u << std::size(kFlagNames)) - 1, "one name per flag bit");

// Sync states 0 and 1 have their names; every other value is written as synthetic.
std::string_view sync_state_name(std::uint32_t state) {
  if (state == kavor_wire::kUnsynchronised) return "unsynchronised";
  if (state == kavor_wire::kHardwareSync) return "hardware";
  // Any other value, for example 7, is written as synthetic and, as not unsynchronised, also gets
  // a quoted epoch_id.
  return "synthetic";
}

// Only the full sensor exists, so every observation carries the same geometry object.
constexpr std::string_view kGeometry =
    R"({"sensor_width":1440,"sensor_height":1080,"roi_x":0,"roi_y":0,"width":1440,"height":1080,)"
    R"("coordinates":"sensor_pixels_integer_centres_x_right_y_down"})";
static_assert(kavor_wire::kSensorWidth == 1440 && kavor_wire::kSensorHeight == 1080,
              "the geometry object names the supported sensor");

// Writes one point object; its flags array names the set bits in bit order, so flags 0b101 give
// ["edge","possibly_merged"], flags 0 give [] and bits from 3 up are never read.
kavor_json::Writer& json_point(kavor_json::Writer& out, const KavorObservationPoint& point) {
  out.literal(R"({"x":)").number(point.x);
  out.literal(R"(,"y":)").number(point.y);
  out.literal(R"(,"area":)").integer(point.area);
  out.literal(R"(,"peak":)").integer(point.peak);
  out.literal(R"(,"intensity_sum":)").number(point.intensity_sum);
  out.literal(R"(,"flags":[)");
  bool first = true;
  for (std::size_t bit = 0; bit < std::size(kFlagNames); ++bit) {
    if ((point.flags >> bit & 1u) == 0) continue;
    if (!first) out.literal(",");
    out.quoted(kFlagNames[bit]);
    first = false;
  }
  return out.literal("]}");
}

}  // namespace

kavor_json::Writer& json_optional(kavor_json::Writer& out, const kavor_wire::OptionalU64& value) {
  return value.present ? out.decimal_text(value.value) : out.null();
}

kavor_json::Writer& json_stamp(kavor_json::Writer& out, const kavor_wire::Stamp& stamp) {
  if (!stamp.present) return out.null();
  // Checked before this function appends anything, though the caller's key fragment is already in
  // the writer.
  if (stamp.source > kavor_wire::kMaxClockSource) throw std::invalid_argument("invalid output timestamp source");
  out.literal(R"({"value":)").decimal_text(stamp.value);
  out.literal(R"(,"unit":"ns","domain":)").quoted(stamp.domain);
  out.literal(R"(,"source":)").quoted(kClockSourceNames[stamp.source]);
  out.literal(R"(,"uncertainty_ns":)");
  // The uncertainty is decimal text when present, else null; the literal closes the stamp object.
  return json_optional(out, stamp.uncertainty_ns).literal("}");
}

kavor_json::Writer& json_key(kavor_json::Writer& out, const kavor_wire::Observation& observation) {
  out.literal(R"({"node_id":)").quoted(observation.node_id);
  out.literal(R"(,"node_run_id":)").quoted(observation.node_run_id);
  out.literal(R"(,"camera_serial":)").quoted(observation.camera_serial);
  out.literal(R"(,"camera_stream_id":)").quoted(observation.camera_stream_id);
  out.literal(R"(,"frame_seq":)").decimal_text(observation.frame_seq);
  return out.literal("}");
}

kavor_json::Writer& json_observation(kavor_json::Writer& out, const Owned& owned) {
  const kavor_wire::Observation& o = owned.observation;
  out.literal(R"({"schema_version":"0.1","synthetic":)").boolean(o.synthetic);
  json_key(out.literal(R"(,"frame_key":)"), o);
  json_optional(out.literal(R"(,"camera_frame_id":)"), o.camera_frame_id);
  json_stamp(out.literal(R"(,"received":)"), o.received);
  json_stamp(out.literal(R"(,"exposure_timestamp":)"), o.exposure_timestamp);

  out.literal(R"(,"sync":{"state":)").quoted(sync_state_name(o.sync_state));
  out.literal(R"(,"epoch_id":)");
  // Only the unsynchronised state writes a null epoch; hardware and synthetic both write the
  // stored epoch text.
  if (o.sync_state == kavor_wire::kUnsynchronised) {
    out.null();
  } else {
    out.quoted(o.epoch_id);
  }
  // The trailing literal closes the sync object opened before state.
  json_optional(out.literal(R"(,"trigger_id":)"), o.trigger_id).literal("}");

  out.literal(R"(,"geometry":)").literal(kGeometry);
  out.literal(R"(,"config_revision":)").decimal_text(o.config_revision);
  out.literal(R"(,"detector_revision":)").quoted(o.detector_revision);

  out.literal(R"(,"points":[)");
  // A comma goes before every point but the first, so no points give an empty array.
  for (std::size_t k = 0; k < owned.points.size(); ++k) {
    if (k != 0) out.literal(",");
    json_point(out, owned.points[k]);
  }
  out.literal(R"(],"complete":)").boolean(o.complete);
  out.literal(R"(,"overflow":)").boolean(o.overflow);

  json_optional(out.literal(R"(,"losses":{"capture":)"), o.capture_loss);
  json_optional(out.literal(R"(,"processing":)"), o.processing_loss);
  json_optional(out.literal(R"(,"transport":)"), o.transport_loss);
  // Closes the losses object and then the document.
  return out.literal("}}");
}

std::string observation_document(const Owned& owned) {
  // The reserve is only a hint: frames with more points make the text grow.
  kavor_json::Writer out(kObservationReserve);
  json_observation(out, owned);
  return out.release();
}

}  // namespace kavor
