// Decoding whole observations: accepted variants field by field, one refusal per rule with its
// exact message and in the order the checks run, and truncation at every length.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "runtime/encoding/observation_decoder.h"
#include "support/observation_builder.h"

namespace {

using kavor_test::Bytes;
using kavor_test::ObservationBuilder;
using kavor_test::PointItem;
using kavor_test::repeat;
using kavor_test::StampItem;
namespace cbor = kavor_test::cbor;

// Largest 64-bit value: it fills the widest integer head in the valid variants and pushes area far
// past its range in the refusals.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
const std::string kSmiley = "\xF0\x9F\x98\x80";  // U+1F600, four bytes

// Runs the decoder and reduces its outcome to one string: "accepted" when decode returns, else the
// Malformed message. Only Malformed is caught, so any other exception escapes and fails the test
// instead of reading as a refusal. The cases compare this string for exact equality, so they
// depend on what() returning the bare message.
std::string refusal(const Bytes& bytes) {
  try {
    kavor_wire::decode(bytes);
    return "accepted";
  } catch (const kavor_wire::Malformed& e) {
    return e.what();
  }
}

// Maps a builder optional onto the wire form: absent gives a default OptionalU64, present gives
// present=true with the number. expect_optional compares value even for absent fields, so this
// default must match what the decoder leaves in an absent field.
kavor_wire::OptionalU64 optional(const std::optional<std::uint64_t>& value) {
  return value ? kavor_wire::OptionalU64{true, *value} : kavor_wire::OptionalU64{};
}

// An absent item leaves a default Stamp with present false. A present one copies value and domain,
// narrows source to 32 bits, and converts uncertainty through optional. The valid variants use
// only sources 0 to 4, which the cast keeps unchanged.
kavor_wire::Stamp stamp(const std::optional<StampItem>& item) {
  kavor_wire::Stamp out;
  if (item) {
    out.present = true;
    out.value = item->value;
    out.domain = item->domain;
    out.source = static_cast<std::uint32_t>(item->source);
    out.uncertainty_ns = optional(item->uncertainty_ns);
  }
  return out;
}

// The observation a valid builder describes.
kavor_wire::Observation expected(const ObservationBuilder& b) {
  // Meant only for builders that decode successfully. Every field comes straight from the builder,
  // with no check of its own, so the comparison tests the decoder against the builder's intent.
  kavor_wire::Observation out;
  out.source_id = b.source_id;
  out.node_id = b.node_id;
  out.node_run_id = b.node_run_id;
  out.camera_serial = b.camera_serial;
  out.camera_stream_id = b.camera_stream_id;
  out.detector_revision = b.detector_revision;
  out.frame_seq = b.frame_seq;
  out.config_revision = b.config_revision;
  out.synthetic = b.synthetic;
  out.complete = b.complete;
  out.overflow = b.overflow;
  out.camera_frame_id = optional(b.camera_frame_id);
  out.capture_loss = optional(b.capture_loss);
  out.processing_loss = optional(b.processing_loss);
  out.transport_loss = optional(b.transport_loss);
  out.received = stamp(b.received);
  out.exposure_timestamp = stamp(b.exposure_timestamp);
  // Narrowed like the stamp source. The valid variants use only states 0 to 2.
  out.sync_state = static_cast<std::uint32_t>(b.sync_state);
  // An absent epoch becomes the empty string, which is also the default that
  // DefaultObservationIsCompleteAndEmpty checks.
  out.epoch_id = b.epoch_id.value_or("");
  out.trigger_id = optional(b.trigger_id);
  // Point lists intensity_sum before area. PointItem and the wire order are x, y, area, peak,
  // intensity, flags, so this initializer reorders the fields by name. Swapping them would
  // mismatch every point.
  for (const PointItem& p : b.points) {
    out.points.push_back({p.x, p.y, p.intensity_sum, p.area, static_cast<std::uint32_t>(p.peak),
                          static_cast<std::uint32_t>(p.flags)});
  }
  return out;
}

// Compares value even when both are absent, and labels any failure with the field name.
void expect_optional(const char* name, const kavor_wire::OptionalU64& want, const kavor_wire::OptionalU64& got) {
  EXPECT_EQ(got.present, want.present) << name;
  EXPECT_EQ(got.value, want.value) << name;
}

// A stamp matches only when all five parts match, including the nested optional uncertainty.
void expect_stamp(const char* name, const kavor_wire::Stamp& want, const kavor_wire::Stamp& got) {
  EXPECT_EQ(got.present, want.present) << name;
  EXPECT_EQ(got.value, want.value) << name;
  EXPECT_EQ(got.domain, want.domain) << name;
  EXPECT_EQ(got.source, want.source) << name;
  expect_optional(name, want.uncertainty_ns, got.uncertainty_ns);
}

// Reals compare by their bits, so -0.0 stays -0.0.
void expect_same(const kavor_wire::Observation& want, const kavor_wire::Observation& got) {
  EXPECT_EQ(got.source_id, want.source_id);
  EXPECT_EQ(got.node_id, want.node_id);
  EXPECT_EQ(got.node_run_id, want.node_run_id);
  EXPECT_EQ(got.camera_serial, want.camera_serial);
  EXPECT_EQ(got.camera_stream_id, want.camera_stream_id);
  EXPECT_EQ(got.detector_revision, want.detector_revision);
  EXPECT_EQ(got.frame_seq, want.frame_seq);
  EXPECT_EQ(got.config_revision, want.config_revision);
  EXPECT_EQ(got.synthetic, want.synthetic);
  EXPECT_EQ(got.complete, want.complete);
  EXPECT_EQ(got.overflow, want.overflow);
  expect_optional("camera_frame_id", want.camera_frame_id, got.camera_frame_id);
  expect_optional("capture_loss", want.capture_loss, got.capture_loss);
  expect_optional("processing_loss", want.processing_loss, got.processing_loss);
  expect_optional("transport_loss", want.transport_loss, got.transport_loss);
  expect_stamp("received", want.received, got.received);
  expect_stamp("exposure_timestamp", want.exposure_timestamp, got.exposure_timestamp);
  EXPECT_EQ(got.sync_state, want.sync_state);
  EXPECT_EQ(got.epoch_id, want.epoch_id);
  expect_optional("trigger_id", want.trigger_id, got.trigger_id);
  // ASSERT stops the test on a count mismatch, so the loop below never indexes past the shorter
  // list.
  ASSERT_EQ(got.points.size(), want.points.size());
  for (std::size_t i = 0; i < want.points.size(); ++i) {
    const kavor_wire::Point& w = want.points[i];
    const kavor_wire::Point& g = got.points[i];
    // Comparing through bit_cast tells -0.0 from 0.0, which == treats as equal. The "negative
    // zeros" variant relies on this.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(g.x), std::bit_cast<std::uint64_t>(w.x)) << "point " << i;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(g.y), std::bit_cast<std::uint64_t>(w.y)) << "point " << i;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(g.intensity_sum), std::bit_cast<std::uint64_t>(w.intensity_sum))
        << "point " << i;
    EXPECT_EQ(g.area, w.area) << "point " << i;
    EXPECT_EQ(g.peak, w.peak) << "point " << i;
    EXPECT_EQ(g.flags, w.flags) << "point " << i;
  }
}

// Deterministic points spread over the sensor and over every range.
std::vector<PointItem> points(std::size_t count) {
  // Example for i = 1: x = 37.375, y = 92.25, area = 1 + 3037 = 3038, peak 1, intensity 1021.0625,
  // flags 1. fmod wraps x into [0, 1440) and y into [0, 1080). Area is 1 plus a remainder, so it
  // stays in 1..1555200. peak = i % 256 and flags = i % 8 run through their whole ranges once 256
  // or more points are made.
  std::vector<PointItem> out;
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i);
    out.push_back({std::fmod(t * 37.25 + 0.125, 1440.0), std::fmod(t * 91.5 + 0.75, 1080.0), 1 + i * 3037 % 1555200,
                   i % 256, t * 1021.0625, i % 8});
  }
  return out;
}

// A named edit applied to a default builder. The name feeds SCOPED_TRACE, so failures say which
// variant broke.
struct Variant {
  const char* name;
  std::function<void(ObservationBuilder&)> edit;
};

// Every edit must leave the observation valid. The list is shared by the round-trip test and the
// truncation test, and the truncation test needs a whole encoding the decoder accepts.
std::vector<Variant> valid_variants() {
  return {
      {"smallest", [](ObservationBuilder&) {}},
      {"hardware sync",
       [](ObservationBuilder& b) {
         // Hardware sync carries both an epoch and a trigger. The refusal list rejects state 1
         // without a trigger, and it rejects an empty or null epoch.
         b.sync_state = 1;
         b.epoch_id = "epoch-7";
         b.trigger_id = 123456;
       }},
      {"synthetic sync",
       [](ObservationBuilder& b) {
         // State 2 is accepted only together with synthetic = true ("synthetic sync of a real
         // camera" is refused). A trigger of 0 is allowed here.
         b.synthetic = true;
         b.sync_state = 2;
         b.epoch_id = "sim";
         b.trigger_id = 0;
       }},
      {"synthetic but unsynchronised", [](ObservationBuilder& b) { b.synthetic = true; }},
      {"every optional item present, integers in every head form",
       [](ObservationBuilder& b) {
         // The values sit on both sides of each CBOR head-size boundary. 23 fits in the initial
         // byte and 24 needs one more byte. 255 and 256 straddle one and two bytes, 65535 and
         // 65536 two and four, and 0xffffffff and 2^32 four and eight. kU64Max fills eight bytes.
         b.frame_seq = kU64Max;
         b.camera_frame_id = 24;
         // StampItem order is value, domain, source, uncertainty. Here the value is 65536, the
         // source is 4 and the uncertainty is 255.
         b.received = StampItem{1u << 16, "host-monotonic", 4, 255};
         b.exposure_timestamp = StampItem{(std::uint64_t{1} << 32), "camera", 1, 256};
         b.sync_state = 1;
         b.epoch_id = "e";
         b.trigger_id = 0xffffffff;
         b.config_revision = 65535;
         b.capture_loss = 23;
         b.processing_loss = 65536;
         b.transport_loss = kU64Max;
       }},
      {"exposure stamp without uncertainty",
       [](ObservationBuilder& b) { b.exposure_timestamp = StampItem{5, "trigger", 2, std::nullopt}; }},
      {"incomplete with overflow",
       [](ObservationBuilder& b) {
         // Overflow is accepted only on an incomplete observation. Complete with overflow draws
         // "overflow must be incomplete".
         b.complete = false;
         b.overflow = true;
       }},
      {"incomplete without overflow", [](ObservationBuilder& b) { b.complete = false; }},
      {"one point at the upper limits",
       [](ObservationBuilder& b) {
         // nextafter gives the largest double strictly below each bound, because the refusals
         // reject x = 1440 and y = 1080 exactly. The other fields take their accepted maxima: area
         // 1555200, peak 255, intensity the largest finite double, flags 7.
         b.points = {{std::nextafter(1440.0, 0.0), std::nextafter(1080.0, 0.0), 1555200, 255,
                      std::numeric_limits<double>::max(), 7}};
       }},
      {"one point at the lower limits", [](ObservationBuilder& b) { b.points = {{0.0, 0.0, 1, 0, 0.0, 0}}; }},
      {"negative zeros", [](ObservationBuilder& b) { b.points = {{-0.0, -0.0, 1, 0, -0.0, 0}}; }},
      {"64 points", [](ObservationBuilder& b) { b.points = points(64); }},
      {"512 points", [](ObservationBuilder& b) { b.points = points(512); }},
      {"texts at their limits",
       [](ObservationBuilder& b) {
         // The limits, taken from the refusals, are 128 characters and 512 bytes. 128 four-byte
         // characters reach exactly 512 bytes. detector_revision repeats 4 characters of 1+2+3+4 =
         // 10 bytes 32 times, giving 128 characters in 320 bytes.
         b.source_id = repeat(kSmiley, 128);
         b.node_id = repeat("\xC3\xA9", 128);       // é
         b.node_run_id = repeat("\xE2\x82\xAC", 128);  // €
         b.camera_serial = repeat("S", 128);
         // The highest code point, at four bytes each, also lands exactly on 512 bytes.
         b.camera_stream_id = repeat("\xF4\x8F\xBF\xBF", 128);  // U+10FFFF
         b.detector_revision = repeat("a\xC3\xA9\xE2\x82\xAC" + kSmiley, 32);
         // A three-byte noncharacter is still accepted. 128 of them make a 384-byte domain.
         b.received = StampItem{1, repeat("\xEF\xBF\xBF", 128), 0, std::nullopt};  // U+FFFF
         b.exposure_timestamp = StampItem{2, repeat(kSmiley, 128), 3, 9};
         b.sync_state = 1;
         // The smallest three-byte code point, just past the range where an overlong form would be
         // refused.
         b.epoch_id = repeat("\xE0\xA0\x80", 128);  // U+0800
         b.trigger_id = 1;
       }},
  };
}

// Pins the builder's output for the default observation to fixed bytes. The round trips elsewhere
// only show that builder and decoder agree, so this is what anchors the layout itself.
TEST(WireDecode, SmallestObservationIsTheKnown52Bytes) {
  const Bytes known = {0x92, 0x01, 0x61, 0x73, 0x85, 0x61, 0x6e, 0x61, 0x72, 0x61, 0x63, 0x61, 0x74,
                       0x00, 0xf4, 0xf6, 0x84, 0x00, 0x61, 0x64, 0x00, 0xf6, 0xf6, 0x83, 0x00, 0xf6,
                       0xf6, 0x86, 0x19, 0x05, 0xa0, 0x19, 0x04, 0x38, 0x00, 0x00, 0x19, 0x05, 0xa0,
                       0x19, 0x04, 0x38, 0x00, 0x61, 0x76, 0xf5, 0xf4, 0xf6, 0x00, 0xf6, 0x80, 0x00};
  ASSERT_EQ(known.size(), 52u);
  EXPECT_EQ(ObservationBuilder{}.encode(), known);
  expect_same(expected(ObservationBuilder{}), kavor_wire::decode(known));

  // A one-byte edit at each end shows both ends are checked. The first byte draws the array-length
  // refusal. The last byte draws the same message as extra bytes or a nonzero extension count.
  Bytes edited = known;
  edited.front() = 0x91;
  EXPECT_EQ(refusal(edited), "CBOR array length");
  edited = known;
  edited.back() = 0x01;
  EXPECT_EQ(refusal(edited), "trailing data or extension");
}

// Each variant is encoded by the builder, decoded, and compared field by field against expected().
TEST(WireDecode, ValidVariantsDecodeFieldByField) {
  for (const Variant& v : valid_variants()) {
    SCOPED_TRACE(v.name);
    ObservationBuilder b;
    v.edit(b);
    expect_same(expected(b), kavor_wire::decode(b.encode()));
  }
}

// expected(), optional() and stamp() leave absent parts at their defaults, so these defaults must
// be what the decoder reports for absent parts.
TEST(WireDecode, DefaultObservationIsCompleteAndEmpty) {
  const kavor_wire::Observation o;
  EXPECT_TRUE(o.complete);
  EXPECT_FALSE(o.overflow || o.synthetic || o.received.present || o.trigger_id.present);
  EXPECT_TRUE(o.points.empty() && o.source_id.empty() && o.epoch_id.empty());
}

// Every shorter encoding is refused; what a cut can hit is a head or real that runs out, a text
// that runs out, or the epoch after sync state 0.
TEST(WireDecode, EveryProperPrefixIsRefused) {
  // Every prefix from empty up to one byte short is tried. Each must be refused with a listed
  // message, and only with one of three. A text head can promise more bytes than remain, which
  // gives "text length". A cut right after sync state 0 gives "unsynchronised epoch", as the "data
  // ends at the epoch" refusal also shows.
  for (const Variant& v : valid_variants()) {
    SCOPED_TRACE(v.name);
    ObservationBuilder b;
    v.edit(b);
    const Bytes whole = b.encode();
    for (std::size_t size = 0; size < whole.size(); ++size) {
      // The iterator range copies the first size bytes. Size 0 yields an empty input.
      const std::string message = refusal(Bytes(whole.begin(), whole.begin() + size));
      // ASSERT ends the variant at its first bad prefix rather than reporting every shorter one
      // after it.
      ASSERT_TRUE(kavor_test::is_wire_message(message)) << size << ": " << message;
      ASSERT_TRUE(message == "truncated CBOR" || message == "text length" || message == "unsynchronised epoch")
          << size << ": " << message;
    }
  }
}

// Like Variant, but the edit must break the observation, and message is the exact what() text
// expected.
struct Refusal {
  const char* name;
  std::function<void(ObservationBuilder&)> edit;
  const char* message;
};

// Lays out a six-element point in wire order x, y, area, peak, sum, flags. Each part is raw bytes,
// so any one of them can be given the wrong type, width or value.
Bytes point_with(const Bytes& x, const Bytes& y, const Bytes& area, const Bytes& peak, const Bytes& sum,
                 const Bytes& flags) {
  return cbor::cat({cbor::array(6), x, y, area, peak, sum, flags});
}

// Item 16 holding one point built from the given parts.
Bytes one_point(const Bytes& point) { return cbor::cat({cbor::array(1), point}); }

// Builds a three-element sync envelope (state, epoch, trigger) from raw encodings.
Bytes sync(const Bytes& state, const Bytes& epoch, const Bytes& trigger) {
  return cbor::cat({cbor::array(3), state, epoch, trigger});
}

TEST(WireDecode, EachRuleRefusesWithItsMessage) {
  // The defaults all pass on their own: x 1.0 and y 2.0 are inside the sensor, area 1 is the
  // minimum, peak and flags are 0, and sum 3.0 is finite and nonnegative. Each point case then
  // changes one part.
  const Bytes x = cbor::f64(1.0), y = cbor::f64(2.0), area = cbor::uint(1), peak = cbor::uint(0),
              sum = cbor::f64(3.0), flags = cbor::uint(0);
  // Written as raw IEEE 754 bits, so the wire carries binary64 with exactly these bits and the
  // nonfinite check is reached rather than a type check.
  const Bytes nan = cbor::f64_bits(0x7ff8000000000000), inf = cbor::f64_bits(0x7ff0000000000000);
  // A stamp with value, domain and source but no uncertainty slot. Stamps must have four elements,
  // so this is refused wherever it appears.
  const Bytes stamp3 = cbor::cat({cbor::array(3), cbor::uint(0), cbor::text("d"), cbor::uint(0)});
  // Replaces the encoding of one outer item with the given bytes verbatim. This bypasses the
  // builder's own field encoding.
  const auto raw = [](std::size_t item, Bytes bytes) {
    return [item, bytes](ObservationBuilder& b) { b.raw[item] = bytes; };
  };
  // Puts the given point as the only element of item 16.
  const auto bad_point = [&](Bytes point) { return raw(16, one_point(point)); };
  // Changes one of the six geometry values and leaves the others at the builder defaults, so each
  // case isolates one value.
  const auto geometry_at = [](std::size_t index, std::uint64_t value) {
    return [index, value](ObservationBuilder& b) { b.geometry[index] = value; };
  };

  // Several cases pin the order of checks. "overflow checked after both booleans" shows item 12's
  // type is read before the overflow rule. "received absent, exposure malformed" shows the
  // missing-received rule waits for item 6. By contrast, a missing processing loss is reported
  // before item 15 is read. "geometry compared value by value" refuses at 1081 before reading the
  // text. A text flags part outranks x = 1440, because range is checked after the whole point is
  // read.
  const Refusal cases[] = {
      // The outer array.
      {"empty input", [](ObservationBuilder& b) { b.item_count = 0, b.raw_head = Bytes{}; }, "truncated CBOR"},
      {"outer array of 17", [](ObservationBuilder& b) { b.raw_head = cbor::array(17); }, "CBOR array length"},
      {"outer array of 19", [](ObservationBuilder& b) { b.raw_head = cbor::array(19); }, "CBOR array length"},
      {"outer map", [](ObservationBuilder& b) { b.raw_head = Bytes{0xb2}; }, "CBOR type"},
      {"outer indefinite array", [](ObservationBuilder& b) { b.raw_head = Bytes{0x9f}; }, "CBOR length"},
      {"outer additional 28", [](ObservationBuilder& b) { b.raw_head = Bytes{0x9c}; }, "CBOR length"},
      {"outer count in a long head", [](ObservationBuilder& b) { b.raw_head = cbor::head_in_form(4, 18, 1); },
       "noncanonical integer"},
      // Item 0.
      {"version 2", [](ObservationBuilder& b) { b.version = 2; }, "wire version"},
      {"version 0", [](ObservationBuilder& b) { b.version = 0; }, "wire version"},
      {"version 2^32 + 1", [](ObservationBuilder& b) { b.version = (std::uint64_t{1} << 32) + 1; }, "wire version"},
      {"version in a long head", raw(0, cbor::head_in_form(0, 1, 1)), "noncanonical integer"},
      {"version as a real", raw(0, cbor::f64(1.0)), "CBOR type"},
      // Texts.
      {"empty source", [](ObservationBuilder& b) { b.source_id = ""; }, "text length"},
      {"source of 513 bytes", [](ObservationBuilder& b) { b.source_id = repeat("a", 513); }, "text length"},
      {"source of 129 characters", [](ObservationBuilder& b) { b.source_id = repeat("a", 129); }, "text characters"},
      {"source as a byte string", raw(1, Bytes{0x41, 0x61}), "CBOR type"},
      {"source as indefinite text", raw(1, Bytes{0x7f, 0x61, 0x61, 0xff}), "CBOR length"},
      {"source longer than the data", [](ObservationBuilder& b) { b.item_count = 1, b.trailing = {0x65, 'a'}; },
       "text length"},
      {"overlong in node id", [](ObservationBuilder& b) { b.node_id = "\xC0\x80"; }, "UTF-8 lead"},
      {"surrogate in run id", [](ObservationBuilder& b) { b.node_run_id = "\xED\xA0\x80"; }, "UTF-8 codepoint"},
      {"bad continuation in serial", [](ObservationBuilder& b) { b.camera_serial = "\xC3\x41"; },
       "UTF-8 continuation"},
      {"cut sequence in stream id", [](ObservationBuilder& b) { b.camera_stream_id = "ok\xE2"; }, "UTF-8 truncation"},
      {"empty detector revision", [](ObservationBuilder& b) { b.detector_revision = ""; }, "text length"},
      {"130 characters holding a bad sequence",
       [](ObservationBuilder& b) { b.detector_revision = repeat("a", 128) + "\xF4\x90\x80\x80" + "a"; },
       "UTF-8 codepoint"},
      // Item 2.
      {"frame key of 4", raw(2, cbor::cat({cbor::array(4), cbor::text("n"), cbor::text("r"), cbor::text("c"),
                                           cbor::text("t")})),
       "CBOR array length"},
      {"frame sequence as text",
       raw(2, cbor::cat({cbor::array(5), cbor::text("n"), cbor::text("r"), cbor::text("c"), cbor::text("t"),
                         cbor::text("0")})),
       "CBOR type"},
      {"frame sequence 23 in a long head",
       raw(2, cbor::cat({cbor::array(5), cbor::text("n"), cbor::text("r"), cbor::text("c"), cbor::text("t"),
                         cbor::head_in_form(0, 23, 1)})),
       "noncanonical integer"},
      // Items 3, 11, 12.
      {"synthetic as null", raw(3, cbor::null()), "CBOR bool"},
      {"synthetic as 0", raw(3, cbor::uint(0)), "CBOR bool"},
      {"complete as null", raw(11, cbor::null()), "CBOR bool"},
      {"overflow as 1", raw(12, cbor::uint(1)), "CBOR bool"},
      {"complete with overflow", [](ObservationBuilder& b) { b.overflow = true; }, "overflow must be incomplete"},
      {"overflow checked after both booleans", [](ObservationBuilder& b) { b.complete = true, b.raw[12] = Bytes{0xf7}; },
       "CBOR bool"},
      // Item 4.
      {"camera frame id as text", raw(4, cbor::text("1")), "CBOR type"},
      {"camera frame id as undefined", raw(4, Bytes{0xf7}), "CBOR type"},
      // Items 5 and 6.
      {"received absent", [](ObservationBuilder& b) { b.received.reset(); }, "received timestamp required"},
      {"received absent, exposure malformed",
       [&](ObservationBuilder& b) { b.received.reset(), b.raw[6] = stamp3; }, "CBOR array length"},
      {"received absent, exposure source 5",
       [](ObservationBuilder& b) { b.received.reset(), b.exposure_timestamp = StampItem{0, "d", 5, std::nullopt}; },
       "clock source"},
      {"stamp of 3", raw(5, stamp3), "CBOR array length"},
      {"stamp of 5",
       raw(5, cbor::cat({cbor::array(5), cbor::uint(0), cbor::text("d"), cbor::uint(0), cbor::null(), cbor::null()})),
       "CBOR array length"},
      {"stamp as a map", raw(5, Bytes{0xa0}), "CBOR type"},
      {"clock source 5", [](ObservationBuilder& b) { b.received->source = 5; }, "clock source"},
      {"clock source 2^32", [](ObservationBuilder& b) { b.received->source = std::uint64_t{1} << 32; },
       "clock source"},
      {"empty domain", [](ObservationBuilder& b) { b.received->domain = ""; }, "text length"},
      {"domain of 129 characters", [](ObservationBuilder& b) { b.received->domain = repeat("d", 129); },
       "text characters"},
      {"stamp value as null",
       raw(5, cbor::cat({cbor::array(4), cbor::null(), cbor::text("d"), cbor::uint(0), cbor::null()})), "CBOR type"},
      {"uncertainty as a real",
       raw(5, cbor::cat({cbor::array(4), cbor::uint(0), cbor::text("d"), cbor::uint(0), cbor::f64(1.0)})),
       "CBOR type"},
      // Item 7.
      {"sync envelope of 2", raw(7, cbor::cat({cbor::array(2), cbor::uint(0), cbor::null()})), "CBOR array length"},
      {"sync state 3", [](ObservationBuilder& b) { b.sync_state = 3; }, "sync state"},
      {"sync state 2^32 + 1", [](ObservationBuilder& b) { b.sync_state = (std::uint64_t{1} << 32) + 1; },
       "sync state"},
      {"unsynchronised with an epoch", [](ObservationBuilder& b) { b.epoch_id = "e"; }, "unsynchronised epoch"},
      {"unsynchronised, data ends at the epoch",
       [](ObservationBuilder& b) { b.item_count = 7, b.trailing = cbor::cat({cbor::array(3), cbor::uint(0)}); },
       "unsynchronised epoch"},
      {"unsynchronised with a trigger", [](ObservationBuilder& b) { b.trigger_id = 5; }, "sync envelope"},
      {"hardware without a trigger", [](ObservationBuilder& b) { b.sync_state = 1, b.epoch_id = "e"; },
       "sync envelope"},
      {"hardware with a null epoch", raw(7, sync(cbor::uint(1), cbor::null(), cbor::uint(5))), "CBOR type"},
      {"hardware with an empty epoch", raw(7, sync(cbor::uint(1), cbor::text(""), cbor::uint(5))), "text length"},
      {"synthetic sync of a real camera",
       [](ObservationBuilder& b) { b.sync_state = 2, b.epoch_id = "e", b.trigger_id = 1; }, "sync envelope"},
      {"trigger read before the envelope rule",
       [](ObservationBuilder& b) { b.raw[7] = sync(cbor::uint(1), cbor::text("e"), cbor::text("1")); }, "CBOR type"},
      // Item 8.
      {"geometry of 5", raw(8, cbor::cat({cbor::array(5), cbor::uint(1440), cbor::uint(1080), cbor::uint(0),
                                           cbor::uint(0), cbor::uint(1440)})),
       "CBOR array length"},
      {"sensor width", geometry_at(0, 1920), "unsupported geometry"},
      {"sensor height", geometry_at(1, 1200), "unsupported geometry"},
      {"region x", geometry_at(2, 1), "unsupported geometry"},
      {"region y", geometry_at(3, 1), "unsupported geometry"},
      {"region width", geometry_at(4, 720), "unsupported geometry"},
      {"region height", geometry_at(5, 540), "unsupported geometry"},
      {"width plus 2^32", geometry_at(0, (std::uint64_t{1} << 32) + 1440), "unsupported geometry"},
      {"geometry compared value by value",
       raw(8, cbor::cat({cbor::array(6), cbor::uint(1440), cbor::uint(1081), cbor::text("x")})),
       "unsupported geometry"},
      // Items 9, 13 to 15.
      {"config revision as null", raw(9, cbor::null()), "CBOR type"},
      {"capture loss as text", raw(13, cbor::text("0")), "CBOR type"},
      {"processing loss absent", [](ObservationBuilder& b) { b.processing_loss.reset(); },
       "processing loss required"},
      {"processing loss absent, transport loss malformed",
       [](ObservationBuilder& b) { b.processing_loss.reset(), b.raw[15] = cbor::text("x"); },
       "processing loss required"},
      {"transport loss as false", raw(15, cbor::boolean(false)), "CBOR type"},
      // Item 16.
      {"513 points announced, none follow", [](ObservationBuilder& b) { b.item_count = 16, b.trailing = cbor::array(513); },
       "point count"},
      {"2^32 points announced", raw(16, cbor::array(std::uint64_t{1} << 32)), "point count"},
      {"points as indefinite array", raw(16, Bytes{0x9f, 0xff}), "CBOR length"},
      {"points announced, missing", [](ObservationBuilder& b) { b.announced_points = 2, b.points = points(1); },
       "CBOR type"},
      {"point of 5", bad_point(cbor::cat({cbor::array(5), x, y, area, peak, sum})), "CBOR array length"},
      {"point of 7", bad_point(cbor::cat({cbor::array(7), x, y, area, peak, sum, flags, flags})),
       "CBOR array length"},
      {"x as half precision", bad_point(point_with({0xf9, 0x3c, 0x00}, y, area, peak, sum, flags)),
       "expected binary64"},
      {"y as single precision", bad_point(point_with(x, {0xfa, 0x3f, 0x80, 0x00, 0x00}, area, peak, sum, flags)),
       "expected binary64"},
      {"intensity as an integer", bad_point(point_with(x, y, area, peak, cbor::uint(3), flags)), "expected binary64"},
      {"x NaN", bad_point(point_with(nan, y, area, peak, sum, flags)), "nonfinite real"},
      {"y infinite", bad_point(point_with(x, inf, area, peak, sum, flags)), "nonfinite real"},
      {"intensity minus infinity",
       bad_point(point_with(x, y, area, peak, cbor::f64_bits(0xfff0000000000000), flags)), "nonfinite real"},
      {"nonfinite x before a malformed y", bad_point(point_with(nan, {0xfa, 0, 0, 0, 0}, area, peak, sum, flags)),
       "nonfinite real"},
      {"area as a real", bad_point(point_with(x, y, cbor::f64(1.0), peak, sum, flags)), "CBOR type"},
      {"peak 255 in a long head", bad_point(point_with(x, y, area, cbor::head_in_form(0, 255, 2), sum, flags)),
       "noncanonical integer"},
      {"x 1440", bad_point(point_with(cbor::f64(1440.0), y, area, peak, sum, flags)), "point range"},
      {"y 1080", bad_point(point_with(x, cbor::f64(1080.0), area, peak, sum, flags)), "point range"},
      {"x below zero", bad_point(point_with(cbor::f64(-std::numeric_limits<double>::denorm_min()), y, area, peak,
                                            sum, flags)),
       "point range"},
      {"y below zero", bad_point(point_with(x, cbor::f64(-1.0), area, peak, sum, flags)), "point range"},
      {"intensity below zero", bad_point(point_with(x, y, area, peak, cbor::f64(-0.5), flags)), "point range"},
      {"area 0", bad_point(point_with(x, y, cbor::uint(0), peak, sum, flags)), "point range"},
      {"area 1555201", bad_point(point_with(x, y, cbor::uint(1555201), peak, sum, flags)), "point range"},
      {"area 2^64 - 1", bad_point(point_with(x, y, cbor::uint(kU64Max), peak, sum, flags)), "point range"},
      {"peak 256", bad_point(point_with(x, y, area, cbor::uint(256), sum, flags)), "point range"},
      {"peak 2^32", bad_point(point_with(x, y, area, cbor::uint(std::uint64_t{1} << 32), sum, flags)),
       "point range"},
      {"flags 8", bad_point(point_with(x, y, area, peak, sum, cbor::uint(8))), "point range"},
      {"flags 2^32 + 1", bad_point(point_with(x, y, area, peak, sum, cbor::uint((std::uint64_t{1} << 32) + 1))),
       "point range"},
      {"range checked after the whole point",
       bad_point(point_with(cbor::f64(1440.0), y, area, peak, sum, cbor::text("f"))), "CBOR type"},
      {"second point out of range", [](ObservationBuilder& b) { b.points = {{1, 1, 1, 0, 0, 0}, {1, 1, 0, 0, 0, 0}}; },
       "point range"},
      // Item 17 and the end.
      {"extension count 1", [](ObservationBuilder& b) { b.extension_count = 1; }, "trailing data or extension"},
      {"extension count 2^40", [](ObservationBuilder& b) { b.extension_count = std::uint64_t{1} << 40; },
       "trailing data or extension"},
      {"one byte after the array", [](ObservationBuilder& b) { b.trailing = {0x00}; }, "trailing data or extension"},
      {"a second observation after it", [](ObservationBuilder& b) { b.trailing = ObservationBuilder{}.encode(); },
       "trailing data or extension"},
      {"extension count as null", raw(17, cbor::null()), "CBOR type"},
      {"extension count missing", [](ObservationBuilder& b) { b.item_count = 17; }, "truncated CBOR"},
  };
  // Collects every expected message. The literals behind c.message live for the whole program, so
  // these string_views stay valid.
  std::set<std::string_view> covered;
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    ObservationBuilder b;
    c.edit(b);
    // EXPECT rather than ASSERT, so one failing case does not hide the rest.
    EXPECT_EQ(refusal(b.encode()), c.message);
    covered.insert(c.message);
  }
  // One rule at least per message of the list, and no message outside it.
  EXPECT_EQ(covered, std::set<std::string_view>(kavor_test::kWireMessages.begin(), kavor_test::kWireMessages.end()));
}

}  // namespace
