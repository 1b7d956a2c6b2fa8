// Owned observations: decoding through the export, every field of the view, the retained bytes
// and their lifetime, the buffer refusals, and the runtime's host-text and error-buffer helpers.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavor_runtime.h"
#include "runtime/intake/host_text.h"
#include "runtime/intake/observation.h"
#include "runtime_fixture.h"

namespace {

using kavor_test::Bytes;
using kavor_test::ObservationBuilder;
using kavor_test::ObservationPtr;
using kavor_test::PointItem;
using kavor_test::StampItem;
using kavor_test::str;

// Views are filled with this byte before the call, so every byte the call does not write still
// holds 0xAB.
constexpr unsigned char kPattern = 0xAB;

// A view record full of a byte pattern, so unwritten words show.
KavorObservationView patterned_view() {
  KavorObservationView view;
  std::memset(&view, kPattern, sizeof view);
  return view;
}

// Returns true only if every byte equals kPattern. A size of 0 returns true.
bool holds_pattern(const void* p, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] != kPattern) return false;
  }
  return true;
}

// The text is the expected one and is followed by a zero byte.
void expect_text(KavorStringView view, const std::string& expected, const char* field) {
  // ASSERT stops the helper on a null pointer before str() and data[size] dereference it.
  ASSERT_NE(view.data, nullptr) << field;
  EXPECT_EQ(str(view), expected) << field;
  EXPECT_EQ(view.data[view.size], '\0') << field;
}

// An absent optional must read as present 0 with value 0. Its reserved word must never be written.
void expect_optional(const KavorOptionalView& view, const std::optional<std::uint64_t>& expected, const char* field) {
  EXPECT_EQ(view.present, expected ? 1u : 0u) << field;
  EXPECT_EQ(view.value, expected.value_or(0)) << field;
  EXPECT_TRUE(holds_pattern(&view.reserved, sizeof view.reserved)) << field << " reserved was written";
}

// An absent stamp still needs a non-null, zero-terminated empty domain, because expect_text
// asserts that the data pointer is not null.
void expect_stamp(const KavorStampView& view, const std::optional<StampItem>& expected, const char* field) {
  EXPECT_EQ(view.present, expected ? 1u : 0u) << field;
  EXPECT_EQ(view.value, expected ? expected->value : 0) << field;
  expect_text(view.domain, expected ? expected->domain : "", field);
  EXPECT_EQ(view.source, expected ? expected->source : 0) << field;
  expect_optional(view.uncertainty_ns, expected ? expected->uncertainty_ns : std::nullopt, field);
}

// Every field of the view against the builder that encoded the observation.
void expect_view(const KavorObservationView& v, const ObservationBuilder& b) {
  // Each text must match the builder and be zero-terminated. An absent epoch_id shows as an empty
  // text, not as a null pointer.
  expect_text(v.source_id, b.source_id, "source_id");
  expect_text(v.node_id, b.node_id, "node_id");
  expect_text(v.node_run_id, b.node_run_id, "node_run_id");
  expect_text(v.camera_serial, b.camera_serial, "camera_serial");
  expect_text(v.camera_stream_id, b.camera_stream_id, "camera_stream_id");
  expect_text(v.detector_revision, b.detector_revision, "detector_revision");
  expect_text(v.epoch_id, b.epoch_id.value_or(""), "epoch_id");
  EXPECT_EQ(v.frame_seq, b.frame_seq);
  EXPECT_EQ(v.config_revision, b.config_revision);
  expect_optional(v.camera_frame_id, b.camera_frame_id, "camera_frame_id");
  expect_optional(v.capture_loss, b.capture_loss, "capture_loss");
  expect_optional(v.processing_loss, b.processing_loss, "processing_loss");
  expect_optional(v.transport_loss, b.transport_loss, "transport_loss");
  expect_optional(v.trigger_id, b.trigger_id, "trigger_id");
  expect_stamp(v.received, b.received, "received");
  expect_stamp(v.exposure_timestamp, b.exposure_timestamp, "exposure_timestamp");
  EXPECT_EQ(v.synthetic, b.synthetic ? 1u : 0u);
  EXPECT_EQ(v.complete, b.complete ? 1u : 0u);
  EXPECT_EQ(v.overflow, b.overflow ? 1u : 0u);
  EXPECT_EQ(v.sync_state, b.sync_state);
  EXPECT_TRUE(holds_pattern(&v.reserved, sizeof v.reserved)) << "view reserved was written";
  // ASSERT here keeps the loop below from reading past the points the view actually holds.
  ASSERT_EQ(v.point_count, b.points.size());
  // With no points, the points pointer must be null rather than point at an empty array.
  if (b.points.empty()) {
    EXPECT_EQ(v.points, nullptr);
    return;
  }
  ASSERT_NE(v.points, nullptr);
  for (std::size_t k = 0; k < b.points.size(); ++k) {
    const PointItem& e = b.points[k];
    const KavorObservationPoint& p = v.points[k];
    EXPECT_EQ(p.x, e.x) << "point " << k;
    EXPECT_EQ(p.y, e.y) << "point " << k;
    EXPECT_EQ(p.intensity_sum, e.intensity_sum) << "point " << k;
    EXPECT_EQ(p.area, e.area) << "point " << k;
    EXPECT_EQ(p.peak, e.peak) << "point " << k;
    EXPECT_EQ(p.flags, e.flags) << "point " << k;
  }
}

struct Variant {
  const char* name;
  ObservationBuilder builder;
};

// There are three variants: the builder defaults; frame("node-03", 77001) with every optional
// item; and a synthetic frame with non-ASCII texts, a 512-byte node id (128 copies of a 4-byte
// sequence), the largest trigger id and 512 points.
std::vector<Variant> variants() {
  std::vector<Variant> out;
  out.push_back({"smallest", ObservationBuilder{}});

  ObservationBuilder hardware = kavor_test::frame("node-03", 77001);
  hardware.camera_frame_id = 918301;
  hardware.config_revision = 7;
  hardware.capture_loss = 2;
  hardware.processing_loss = 3;
  hardware.transport_loss = 4;
  hardware.points = {{0.0, 0.0, 1, 0, 0.0, 0},
                     {1439.75, 1079.5, 1555200, 255, 123456.25, 7},
                     {700.125, 12.5, 9, 200, 1800.0, 4}};
  out.push_back({"hardware, every optional item", hardware});

  ObservationBuilder synthetic;
  synthetic.source_id = "sim-\xC3\xA9t\xC3\xA9";  // non-ASCII texts pass through unchanged
  synthetic.node_id = kavor_test::repeat("\xF0\x9F\x98\x80", 128);
  synthetic.synthetic = true;
  synthetic.sync_state = 2;
  synthetic.epoch_id = "sim-epoch";
  synthetic.trigger_id = 0xFFFFFFFFFFFFFFFFu;
  synthetic.received = StampItem{1, "sim-clock", 4, std::nullopt};
  synthetic.exposure_timestamp = StampItem{0, "sim-clock", 3, 0};
  synthetic.complete = false;
  synthetic.overflow = true;
  // Point k has x = 2.5k, y = 2k, area 1 + k, peak k % 256, intensity 0.5k and flags k % 8, so all
  // eight flag combinations repeat. For example, k = 257 gives area 258, peak 1 and flags 1.
  for (int k = 0; k < 512; ++k) synthetic.points.push_back({k * 2.5, k * 2.0, 1u + k, k % 256u, k * 0.5, k % 8u});
  out.push_back({"synthetic, incomplete, 512 points", synthetic});
  return out;
}

TEST(OwnedObservation, ViewCarriesEveryField) {
  for (const Variant& variant : variants()) {
    SCOPED_TRACE(variant.name);
    const ObservationPtr observation = kavor_test::decode(variant.builder.encode());
    ASSERT_NE(observation, nullptr);
    // Starting from the pattern shows that the call leaves both reserved words untouched.
    KavorObservationView view = patterned_view();
    ASSERT_EQ(kavor_runtime_observation_view(observation.get(), &view), 0);
    expect_view(view, variant.builder);
  }
}

TEST(OwnedObservation, ViewsOfOneObservationPointIntoTheSameStorage) {
  const ObservationPtr observation = kavor_test::decode(variants()[1].builder.encode());
  KavorObservationView a = patterned_view();
  // a starts patterned and b starts zeroed. Equal pointers prove that the view points into the
  // observation's own storage rather than copying into the record.
  KavorObservationView b{};
  ASSERT_EQ(kavor_runtime_observation_view(observation.get(), &a), 0);
  ASSERT_EQ(kavor_runtime_observation_view(observation.get(), &b), 0);
  EXPECT_EQ(a.node_id.data, b.node_id.data);
  EXPECT_EQ(a.points, b.points);
}

// Either null argument must return 1. A null observation must leave the caller's view
// byte-for-byte unchanged.
TEST(OwnedObservation, ViewRefusesNullArgumentsAndWritesNothing) {
  const ObservationPtr observation = kavor_test::decode(ObservationBuilder{}.encode());
  KavorObservationView view = patterned_view();
  EXPECT_EQ(kavor_runtime_observation_view(nullptr, &view), 1);
  EXPECT_TRUE(holds_pattern(&view, sizeof view));
  EXPECT_EQ(kavor_runtime_observation_view(observation.get(), nullptr), 1);
}

TEST(OwnedObservation, KeepsACopyOfTheExactBytes) {
  Bytes bytes = variants()[1].builder.encode();
  const Bytes original = bytes;
  ObservationPtr observation = kavor_test::decode(bytes);
  std::fill(bytes.begin(), bytes.end(), 0);  // the caller's buffer is not the observation's
  // The wire shared_ptr shares ownership, which is what keeps the observation readable after reset
  // below.
  std::shared_ptr<const std::vector<std::uint8_t>> wire = kavor::kavor_observation_wire(observation.get());
  EXPECT_EQ(*wire, original);

  KavorObservationView view{};
  ASSERT_EQ(kavor_runtime_observation_view(observation.get(), &view), 0);
  EXPECT_EQ(str(view.node_id), "node-03");

  // The bytes keep the whole observation alive once the handle is gone.
  observation.reset();
  EXPECT_EQ(*wire, original);
  EXPECT_EQ(str(view.node_id), "node-03");
  EXPECT_EQ(view.points[1].area, 1555200u);
}

TEST(OwnedObservation, WireOfANullHandleIsRefused) {
  try {
    kavor::kavor_observation_wire(nullptr);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "null journal observation");
  }
}

struct Refusal {
  const char* name;
  const std::uint8_t* data;
  std::size_t size;
  const char* message;
};

// Size 0 and 65537 bytes fail the size check before decoding, with "invalid observation buffer".
// 65536 bytes pass it, and the decoder then refuses the zero padding. Changing the first byte
// makes the decoder refuse the array length.
TEST(OwnedObservation, DecodeRefusesBadBuffersWithTheirMessage) {
  // A valid observation padded to the limit: the size passes, the decoder sees the padding.
  Bytes padded = ObservationBuilder{}.encode();
  // The buffer is grown to 65537 bytes so the largest case has real storage behind its size.
  padded.resize(65537, 0);
  Bytes malformed = ObservationBuilder{}.encode();
  malformed[0] = 0x91;
  const Refusal refusals[] = {
      {"null data", nullptr, 52, "invalid observation buffer"},
      {"size 0", padded.data(), 0, "invalid observation buffer"},
      {"65537 bytes", padded.data(), 65537, "invalid observation buffer"},
      {"65536 bytes reach the decoder", padded.data(), 65536, "trailing data or extension"},
      {"malformed", malformed.data(), malformed.size(), "CBOR array length"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    char error[64] = "stale";
    EXPECT_EQ(kavor_runtime_decode(r.data, r.size, error, sizeof error), nullptr);
    EXPECT_STREQ(error, r.message);
    // Without a buffer the call fails the same way.
    EXPECT_EQ(kavor_runtime_decode(r.data, r.size, nullptr, 64), nullptr);
    // An error buffer of size 0 must give the same null result, with the buffer left alone.
    EXPECT_EQ(kavor_runtime_decode(r.data, r.size, error, 0), nullptr);
  }
}

// A successful decode writes an empty string into the error buffer. A failure is cut to fit the
// buffer, and a buffer of size 1 receives only the terminator.
TEST(OwnedObservation, ErrorBufferIsEmptiedAndTruncated) {
  const Bytes good = ObservationBuilder{}.encode();
  char error[8] = "stale";
  KavorOwnedObservation* observation = kavor_runtime_decode(good.data(), good.size(), error, sizeof error);
  EXPECT_NE(observation, nullptr);
  EXPECT_STREQ(error, "");
  kavor_runtime_observation_destroy(observation);

  EXPECT_EQ(kavor_runtime_decode(nullptr, 0, error, sizeof error), nullptr);
  EXPECT_STREQ(error, "invalid");  // 7 bytes and the terminator
  char one[1] = {'x'};
  EXPECT_EQ(kavor_runtime_decode(nullptr, 0, one, sizeof one), nullptr);
  EXPECT_EQ(one[0], '\0');
  // Destroying a null observation must be accepted.
  kavor_runtime_observation_destroy(nullptr);
}

// string_copy accepts exactly 512 bytes and refuses 513. A null pointer with size 0 gives an empty
// string, while a null pointer with a nonzero size is refused.
TEST(HostText, StringCopy) {
  const std::string limit(512, 'a');
  EXPECT_EQ(kavor::string_copy({limit.data(), limit.size()}), limit);
  EXPECT_EQ(kavor::string_copy({nullptr, 0}), "");
  const char raw[] = "a\xFF\0b";  // copied as bytes, no UTF-8 check, embedded zero kept
  EXPECT_EQ(kavor::string_copy({raw, 4}), std::string(raw, 4));

  const std::string over(513, 'a');
  for (const KavorStringView bad : {KavorStringView{over.data(), over.size()}, KavorStringView{nullptr, 1}}) {
    try {
      kavor::string_copy(bad);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid string view");
    }
  }
}

// error_out copies at most size - 1 bytes and then the terminator. A 10-byte buffer therefore
// keeps the 9 characters "invalid e".
TEST(HostText, ErrorOutTruncatesAndTerminates) {
  char buffer[10];
  std::memset(buffer, 'x', sizeof buffer);
  kavor::error_out(buffer, sizeof buffer, "invalid exposure observations");
  EXPECT_STREQ(buffer, "invalid e");
  kavor::error_out(buffer, 1, "anything");
  EXPECT_EQ(buffer[0], '\0');
  kavor::error_out(buffer, sizeof buffer, "%s%n");  // the message is data, never a format
  EXPECT_STREQ(buffer, "%s%n");
}

// Size 0 leaves the buffer as it was, and a null buffer is ignored whatever size comes with it.
TEST(HostText, ErrorOutWritesNothingWithoutABuffer) {
  char buffer[10] = "untouched";
  kavor::error_out(buffer, 0, "message");
  EXPECT_STREQ(buffer, "untouched");
  kavor::error_out(nullptr, sizeof buffer, "message");  // must not crash
  kavor::error_out(nullptr, 0, "");
}

}  // namespace
