#pragma once

// Test-side encoder of the binary observation encoding, written independently of the library's
// CBOR writer. Every item has a knob; raw byte overrides replace whole items, and the primitives
// in `cbor` build any sub-item, including forms the decoder must refuse (long heads, other real
// widths, indefinite lengths).

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavor_test {

using Bytes = std::vector<std::uint8_t>;

namespace cbor {

// A head of major type `major` whose argument takes `extra` following bytes (0, 1, 2, 4 or 8),
// whether or not that is the shortest form; with 0 the value must be at most 23.
Bytes head_in_form(unsigned major, std::uint64_t value, unsigned extra);
// The shortest head.
Bytes head(unsigned major, std::uint64_t value);
Bytes uint(std::uint64_t value);
Bytes array(std::uint64_t count);
// A text item over arbitrary bytes (no UTF-8 check).
Bytes text(std::string_view bytes);
Bytes f64(double value);
Bytes f64_bits(std::uint64_t bits);
Bytes boolean(bool value);
Bytes null();
Bytes cat(std::initializer_list<Bytes> parts);

}  // namespace cbor

struct StampItem {
  std::uint64_t value = 0;
  std::string domain = "d";
  std::uint64_t source = 0;
  std::optional<std::uint64_t> uncertainty_ns;
};

// A point's values in the encoding's order: x, y, area, peak, intensity_sum, flags.
struct PointItem {
  double x = 0;
  double y = 0;
  std::uint64_t area = 1;
  std::uint64_t peak = 0;
  double intensity_sum = 0;
  std::uint64_t flags = 0;
};

// Defaults give the smallest accepted observation (52 bytes): one-letter texts, no optional
// item, unsynchronised, no points.
struct ObservationBuilder {
  static constexpr std::size_t kItems = 18;

  std::uint64_t version = 1;                                   // item 0
  std::string source_id = "s";                                 // item 1
  std::string node_id = "n";                                   // item 2 ...
  std::string node_run_id = "r";
  std::string camera_serial = "c";
  std::string camera_stream_id = "t";
  std::uint64_t frame_seq = 0;                                 // ... item 2
  bool synthetic = false;                                      // item 3
  std::optional<std::uint64_t> camera_frame_id;                // item 4
  std::optional<StampItem> received = StampItem{};             // item 5
  std::optional<StampItem> exposure_timestamp;                 // item 6
  std::uint64_t sync_state = 0;                                // item 7 ...
  std::optional<std::string> epoch_id;
  std::optional<std::uint64_t> trigger_id;                     // ... item 7
  std::array<std::uint64_t, 6> geometry = {1440, 1080, 0, 0, 1440, 1080};  // item 8
  std::uint64_t config_revision = 0;                           // item 9
  std::string detector_revision = "v";                         // item 10
  bool complete = true;                                        // item 11
  bool overflow = false;                                       // item 12
  std::optional<std::uint64_t> capture_loss;                   // item 13
  std::optional<std::uint64_t> processing_loss = 0;            // item 14
  std::optional<std::uint64_t> transport_loss;                 // item 15
  std::vector<PointItem> points;                               // item 16
  std::optional<std::uint64_t> announced_points;               // item 16's count, when not points.size()
  std::uint64_t extension_count = 0;                           // item 17

  std::optional<Bytes> raw_head;          // replaces the head of the outer array
  std::array<std::optional<Bytes>, kItems> raw;  // replaces the whole encoding of an item
  std::size_t item_count = kItems;        // only the first item_count items are written
  Bytes trailing;                         // appended after the last item written

  // The encoding of one item (its raw override when set).
  Bytes item(std::size_t index) const;
  Bytes encode() const;
};

Bytes encode_stamp(const std::optional<StampItem>& stamp);
Bytes encode_point(const PointItem& point);

// A hardware-synchronised frame of trigger 77001 as a capture node sends it, every optional item
// present, with `points` detections spread over the sensor (every third saturated).
ObservationBuilder capture_frame(std::string_view node_id, std::size_t points);

// `unit` repeated `count` times.
std::string repeat(std::string_view unit, std::size_t count);

// Every refusal message of the encoding.
extern const std::array<std::string_view, 26> kWireMessages;
bool is_wire_message(std::string_view message);

}  // namespace kavor_test
