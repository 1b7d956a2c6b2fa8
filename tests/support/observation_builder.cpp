/*
 * Encodes observations with CBOR primitives built by hand. `ObservationBuilder::item` maps each of
 * the 18 indexes to the encoding of its fields, unless a raw override stands in its place.
 * `encode` concatenates the outer head (or `raw_head`), the first `item_count` items and the
 * trailing bytes. The `put_*` helpers write the same bytes as `head` and `f64`, but append points
 * in place.
 */
#include "support/observation_builder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace kavor_test {
namespace cbor {

// The initial byte is major * 32 plus the additional information. The argument follows big-endian,
// so `head_in_form(0, 5, 1)` gives 0x18 0x05, a longer form than needed.
Bytes head_in_form(unsigned major, std::uint64_t value, unsigned extra) {
  unsigned info;
  switch (extra) {
    case 0:
      if (value > 23) throw std::logic_error("head_in_form: value needs following bytes");
      return {static_cast<std::uint8_t>(major * 32 + value)};
    case 1: info = 24; break;
    case 2: info = 25; break;
    case 4: info = 26; break;
    case 8: info = 27; break;
    default: throw std::logic_error("head_in_form: width");
  }
  // Width 8 is not tested, since shifting a 64-bit value by 64 is undefined and any value fits.
  if (extra < 8 && value >> (8 * extra) != 0) throw std::logic_error("head_in_form: value too wide");
  Bytes out{static_cast<std::uint8_t>(major * 32 + info)};
  for (unsigned shift = 8 * extra; shift != 0;) {
    shift -= 8;
    out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xff));
  }
  return out;
}

// Picks the narrowest width: 500 gives 0x19 0x01 0xF4.
Bytes head(unsigned major, std::uint64_t value) {
  unsigned extra = 8;
  if (value <= 23) extra = 0;
  else if (value <= 0xff) extra = 1;
  else if (value <= 0xffff) extra = 2;
  else if (value <= 0xffffffffu) extra = 4;
  return head_in_form(major, value, extra);
}

Bytes uint(std::uint64_t value) { return head(0, value); }
Bytes array(std::uint64_t count) { return head(4, count); }

Bytes text(std::string_view bytes) {
  // The length in the head counts bytes, not characters.
  Bytes out = head(3, bytes.size());
  for (char c : bytes) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

// Takes the raw bits, so tests can write NaN, infinities or any other pattern as a binary64 item.
Bytes f64_bits(std::uint64_t bits) {
  Bytes out{0xfb};
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  return out;
}

Bytes f64(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return f64_bits(bits);
}

Bytes boolean(bool value) { return {static_cast<std::uint8_t>(value ? 0xf5 : 0xf4)}; }
Bytes null() { return {0xf6}; }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace cbor

namespace {

Bytes optional_uint(const std::optional<std::uint64_t>& value) {
  return value ? cbor::uint(*value) : cbor::null();
}

// Appends in place: a capture host encodes every frame's points, so the points item is written
// without a buffer per value. Same bytes as cbor::head and cbor::f64.
void put_head(Bytes& out, unsigned major, std::uint64_t value) {
  const auto type = static_cast<std::uint8_t>(major * 32);
  if (value <= 23) {
    out.push_back(static_cast<std::uint8_t>(type + value));
    return;
  }
  // Same choice of width as `head`, for values above 23.
  const unsigned extra = value <= 0xff ? 1 : value <= 0xffff ? 2 : value <= 0xffffffffu ? 4 : 8;
  out.push_back(static_cast<std::uint8_t>(type + (extra == 1 ? 24 : extra == 2 ? 25 : extra == 4 ? 26 : 27)));
  for (unsigned shift = 8 * extra; shift != 0;) {
    shift -= 8;
    out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xff));
  }
}

void put_f64(Bytes& out, double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  out.push_back(0xfb);
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void put_point(Bytes& out, const PointItem& point) {
  put_head(out, 4, 6);
  put_f64(out, point.x);
  put_f64(out, point.y);
  put_head(out, 0, point.area);
  put_head(out, 0, point.peak);
  put_f64(out, point.intensity_sum);
  put_head(out, 0, point.flags);
}

// The largest encoding of one point: a head, three float64 and three 8-byte integers.
constexpr std::size_t kMaxPointBytes = 1 + 3 * 9 + 3 * 9;

}  // namespace

Bytes encode_stamp(const std::optional<StampItem>& stamp) {
  if (!stamp) return cbor::null();
  return cbor::cat({cbor::array(4), cbor::uint(stamp->value), cbor::text(stamp->domain), cbor::uint(stamp->source),
                    optional_uint(stamp->uncertainty_ns)});
}

Bytes encode_point(const PointItem& point) {
  Bytes out;
  put_point(out, point);
  return out;
}

Bytes ObservationBuilder::item(std::size_t index) const {
  // `at` throws `std::out_of_range` for an index of 18 or more.
  if (raw.at(index)) return *raw[index];
  switch (index) {
    case 0: return cbor::uint(version);
    case 1: return cbor::text(source_id);
    case 2:
      return cbor::cat({cbor::array(5), cbor::text(node_id), cbor::text(node_run_id), cbor::text(camera_serial),
                        cbor::text(camera_stream_id), cbor::uint(frame_seq)});
    case 3: return cbor::boolean(synthetic);
    case 4: return optional_uint(camera_frame_id);
    case 5: return encode_stamp(received);
    case 6: return encode_stamp(exposure_timestamp);
    case 7:
      return cbor::cat({cbor::array(3), cbor::uint(sync_state), epoch_id ? cbor::text(*epoch_id) : cbor::null(),
                        optional_uint(trigger_id)});
    case 8: {
      Bytes out = cbor::array(6);
      // The six geometry values follow a fixed array(6) head, in the array's order.
      for (std::uint64_t value : geometry) out = cbor::cat({out, cbor::uint(value)});
      return out;
    }
    case 9: return cbor::uint(config_revision);
    case 10: return cbor::text(detector_revision);
    case 11: return cbor::boolean(complete);
    case 12: return cbor::boolean(overflow);
    case 13: return optional_uint(capture_loss);
    case 14: return optional_uint(processing_loss);
    case 15: return optional_uint(transport_loss);
    case 16: {
      // `announced_points` lets the head's count differ from the points written: announced 3 with
      // 2 points gives a short array.
      Bytes out = cbor::array(announced_points.value_or(points.size()));
      out.reserve(out.size() + points.size() * kMaxPointBytes);
      for (const PointItem& point : points) put_point(out, point);
      return out;
    }
    case 17: return cbor::uint(extension_count);
    default: throw std::logic_error("item index");
  }
}

Bytes ObservationBuilder::encode() const {
  // `raw_head` does not change what follows, so the head's count and the items written can
  // disagree. With the default head and `item_count` 17, the head says 18 but only 17 items
  // follow.
  Bytes out = raw_head ? *raw_head : cbor::array(kItems);
  // An `item_count` above 18 writes all 18 items.
  for (std::size_t i = 0; i < std::min(item_count, kItems); ++i) {
    const Bytes encoded = item(i);
    out.insert(out.end(), encoded.begin(), encoded.end());
  }
  out.insert(out.end(), trailing.begin(), trailing.end());
  return out;
}

ObservationBuilder capture_frame(std::string_view node_id, std::size_t points) {
  ObservationBuilder b;
  b.source_id = "live";
  b.node_id = std::string(node_id);
  b.node_run_id = "run-2f9c41";
  b.camera_serial = "24117293";
  b.camera_stream_id = "mono8-0";
  b.frame_seq = 918273;
  b.camera_frame_id = 918301;
  b.received = StampItem{1712345678901234567u, "host-monotonic", 0, 1500};
  b.exposure_timestamp = StampItem{88123456789u, "trigger-controller", 2, std::nullopt};
  b.sync_state = 1;
  b.epoch_id = "epoch-42";
  b.trigger_id = 77001;
  b.config_revision = 7;
  b.detector_revision = "threshold-blob-v1";
  b.capture_loss = 0;
  b.processing_loss = 0;
  b.transport_loss = 0;
  // Points are spread by `fmod` over 1440 x 1080. For i = 1: x = 48.83, y = 96.67, area 21, peak
  // 181, sum 3117.75, flags 0. Areas run 20 to 59, peaks 180 to 255, and flags are 2 where i % 3
  // == 0.
  for (std::size_t i = 0; i < points; ++i) {
    const double t = static_cast<double>(i);
    b.points.push_back({std::fmod(t * 37.13 + 11.7, 1440.0), std::fmod(t * 91.37 + 5.3, 1080.0), 20 + i % 40,
                        180 + i % 76, 3100.5 + t * 17.25, i % 3 == 0 ? 2u : 0u});
  }
  return b;
}

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  // Reserves the whole length once.
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out.append(unit);
  return out;
}

const std::array<std::string_view, 26> kWireMessages = {
    "truncated CBOR",     "CBOR type",         "CBOR length",          "noncanonical integer",
    "text length",        "UTF-8 lead",        "UTF-8 truncation",     "UTF-8 continuation",
    "UTF-8 codepoint",    "text characters",   "CBOR array length",    "clock source",
    "wire version",       "CBOR bool",         "received timestamp required",
    "sync state",         "unsynchronised epoch", "sync envelope",     "unsupported geometry",
    "overflow must be incomplete", "processing loss required", "point count", "expected binary64",
    "nonfinite real",     "point range",       "trailing data or extension"};

// Exact, case-sensitive match by linear search over the 26 messages.
bool is_wire_message(std::string_view message) {
  return std::find(kWireMessages.begin(), kWireMessages.end(), message) != kWireMessages.end();
}

}  // namespace kavor_test
