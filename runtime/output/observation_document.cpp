#include "runtime/output/observation_document.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace kavor {
namespace {

// Room for a frame of about 256 points before the text has to grow.
constexpr std::size_t kObservationReserve = 32768;

// Names of the clock source codes, indexed by code.
constexpr std::string_view kClockSourceNames[] = {"host_receive", "camera_exposure", "trigger_controller",
                                                  "simulation_exposure", "simulation_receive"};
static_assert(std::size(kClockSourceNames) == kavor_wire::kMaxClockSource + 1, "one name per clock source");

// Names of the point flags, indexed by bit; higher bits are ignored.
constexpr std::string_view kFlagNames[] = {"edge", "saturated", "possibly_merged"};
static_assert(kavor_wire::kMaxFlags == (1u << std::size(kFlagNames)) - 1, "one name per flag bit");

// Sync states 0 and 1 have their names; every other value is written as synthetic.
std::string_view sync_state_name(std::uint32_t state) {
  if (state == kavor_wire::kUnsynchronised) return "unsynchronised";
  if (state == kavor_wire::kHardwareSync) return "hardware";
  return "synthetic";
}

// Only the full sensor exists, so every observation carries the same geometry object.
constexpr std::string_view kGeometry =
    R"({"sensor_width":1440,"sensor_height":1080,"roi_x":0,"roi_y":0,"width":1440,"height":1080,)"
    R"("coordinates":"sensor_pixels_integer_centres_x_right_y_down"})";
static_assert(kavor_wire::kSensorWidth == 1440 && kavor_wire::kSensorHeight == 1080,
              "the geometry object names the supported sensor");

// The end of a point object, `,"flags":[` the names of the set bits `]}`, for each of the eight
// combinations of the named bits, padded so that every entry is copied with one fixed-size copy.
struct FlagList {
  std::array<char, 48> text{};
  std::size_t size = 0;
};
constexpr std::array<FlagList, 8> kFlagLists = [] {
  std::array<FlagList, 8> lists{};
  for (std::size_t flags = 0; flags < lists.size(); ++flags) {
    FlagList& list = lists[flags];
    auto put = [&list](std::string_view fragment) {
      for (const char c : fragment) list.text[list.size++] = c;
    };
    put(R"(,"flags":[)");
    bool first = true;
    for (std::size_t bit = 0; bit < std::size(kFlagNames); ++bit) {
      if ((flags >> bit & 1u) == 0) continue;
      if (!first) put(",");
      put("\"");
      put(kFlagNames[bit]);
      put("\"");
      first = false;
    }
    put("]}");
  }
  return lists;
}();
static_assert(kFlagLists.size() == std::size_t{kavor_wire::kMaxFlags} + 1, "one list per combination of the named bits");

// The room of one point object: its fragments, three reals, two integers and the longest flag list.
constexpr std::size_t kPointRoom = 64 + 3 * kavor_json::kNumberRoom + 2 * kavor_json::kIntegerRoom + 48;

// One point object, written into one piece of room.
char* put_point(char* out, const KavorObservationPoint& point) {
  using kavor_json::put;
  char* p = put(out, R"({"x":)");
  p = kavor_json::put_number(p, point.x);
  p = put(p, R"(,"y":)");
  p = kavor_json::put_number(p, point.y);
  p = put(p, R"(,"area":)");
  p = kavor_json::put_integer(p, point.area);
  p = put(p, R"(,"peak":)");
  p = kavor_json::put_integer(p, point.peak);
  p = put(p, R"(,"intensity_sum":)");
  p = kavor_json::put_number(p, point.intensity_sum);
  // Higher bits are ignored.
  const FlagList& flags = kFlagLists[point.flags & kavor_wire::kMaxFlags];
  std::memcpy(p, flags.text.data(), flags.text.size());
  return p + flags.size;
}

}  // namespace

kavor_json::Writer& json_optional(kavor_json::Writer& out, const kavor_wire::OptionalU64& value) {
  return value.present ? out.decimal_text(value.value) : out.null();
}

kavor_json::Writer& json_stamp(kavor_json::Writer& out, const kavor_wire::Stamp& stamp) {
  if (!stamp.present) return out.null();
  if (stamp.source > kavor_wire::kMaxClockSource) throw std::invalid_argument("invalid output timestamp source");
  out.literal(R"({"value":)").decimal_text(stamp.value);
  out.literal(R"(,"unit":"ns","domain":)").quoted(stamp.domain);
  out.literal(R"(,"source":)").quoted(kClockSourceNames[stamp.source]);
  out.literal(R"(,"uncertainty_ns":)");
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
  if (o.sync_state == kavor_wire::kUnsynchronised) {
    out.null();
  } else {
    out.quoted(o.epoch_id);
  }
  json_optional(out.literal(R"(,"trigger_id":)"), o.trigger_id).literal("}");

  out.literal(R"(,"geometry":)").literal(kGeometry);
  out.literal(R"(,"config_revision":)").decimal_text(o.config_revision);
  out.literal(R"(,"detector_revision":)").quoted(o.detector_revision);

  out.literal(R"(,"points":[)");
  for (std::size_t k = 0; k < owned.points.size(); ++k) {
    out.compose(1 + kPointRoom, [&](char* p) {
      if (k != 0) *p++ = ',';
      return put_point(p, owned.points[k]);
    });
  }
  out.literal(R"(],"complete":)").boolean(o.complete);
  out.literal(R"(,"overflow":)").boolean(o.overflow);

  json_optional(out.literal(R"(,"losses":{"capture":)"), o.capture_loss);
  json_optional(out.literal(R"(,"processing":)"), o.processing_loss);
  json_optional(out.literal(R"(,"transport":)"), o.transport_loss);
  return out.literal("}}");
}

std::string observation_document(const Owned& owned) {
  kavor_json::Writer out(kObservationReserve);
  json_observation(out, owned);
  return out.release();
}

}  // namespace kavor
