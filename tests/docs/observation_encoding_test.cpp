// docs/observation-encoding.md against the test encoder and the decoder: its example is the
// encoder's output byte for byte in both forms, decodes through the export to the values it
// annotates, and its message table lists exactly the decoder's messages.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include "docs/example_observation_fixture.h"
#include "kavor_runtime.h"
#include "support/doc_blocks.h"
#include "support/handles.h"
#include "support/observation_builder.h"

namespace kavor_test {
namespace {

constexpr const char* kDoc = "observation-encoding.md";

// The bytes of an annotated hex block: on each line, the hex pairs before the '#'.
Bytes annotated_bytes(const std::string& block) {
  Bytes out;
  std::istringstream lines(block);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream pairs(line.substr(0, line.find('#')));
    for (std::string pair; pairs >> pair;) {
      EXPECT_EQ(pair.size(), 2u) << line;
      out.push_back(static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16)));
    }
  }
  return out;
}

// Lower-case hex pairs separated by single blanks, on one line.
std::string one_line(const Bytes& bytes) {
  std::string out;
  char pair[4];
  for (const std::uint8_t byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    if (!out.empty()) out += ' ';
    out += pair;
  }
  return out + "\n";
}

void expect_stamp(const KavorStampView& view, const std::optional<StampItem>& stamp) {
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(view.present, 1u);
  EXPECT_EQ(view.value, stamp->value);
  EXPECT_EQ(str(view.domain), stamp->domain);
  EXPECT_EQ(view.source, stamp->source);
  EXPECT_EQ(view.uncertainty_ns.present, stamp->uncertainty_ns.has_value() ? 1u : 0u);
  EXPECT_EQ(view.uncertainty_ns.value, stamp->uncertainty_ns.value_or(0));
}

void expect_optional(const KavorOptionalView& view, const std::optional<std::uint64_t>& value) {
  EXPECT_EQ(view.present, value.has_value() ? 1u : 0u);
  EXPECT_EQ(view.value, value.value_or(0));
}

TEST(ObservationEncodingDoc, ExampleIsTheEncodersOutput) {
  const Bytes encoded = example_observation().encode();
  EXPECT_EQ(annotated_bytes(doc_example(kDoc, "observation-annotated")), encoded);
  EXPECT_EQ(doc_example(kDoc, "observation-bytes"), one_line(encoded));
}

// The view reads every item back; the points come in record order (x, y, intensity_sum, area,
// peak, flags), not in the encoding's.
TEST(ObservationEncodingDoc, ExampleDecodesToWhatItAnnotates) {
  const ObservationBuilder b = example_observation();
  const Bytes bytes = annotated_bytes(doc_example(kDoc, "observation-annotated"));
  char error[128] = "stale";
  KavorOwnedObservation* observation = kavor_runtime_decode(bytes.data(), bytes.size(), error, sizeof error);
  ASSERT_NE(observation, nullptr) << error;
  EXPECT_STREQ(error, "");
  KavorObservationView v{};
  ASSERT_EQ(kavor_runtime_observation_view(observation, &v), KAVOR_RUNTIME_OK);

  EXPECT_EQ(str(v.source_id), b.source_id);
  EXPECT_EQ(str(v.node_id), b.node_id);
  EXPECT_EQ(str(v.node_run_id), b.node_run_id);
  EXPECT_EQ(str(v.camera_serial), b.camera_serial);
  EXPECT_EQ(str(v.camera_stream_id), b.camera_stream_id);
  EXPECT_EQ(v.frame_seq, b.frame_seq);
  EXPECT_EQ(v.synthetic, 0u);
  expect_optional(v.camera_frame_id, b.camera_frame_id);
  expect_stamp(v.received, b.received);
  expect_stamp(v.exposure_timestamp, b.exposure_timestamp);
  EXPECT_EQ(v.sync_state, b.sync_state);
  EXPECT_EQ(str(v.epoch_id), b.epoch_id.value());
  expect_optional(v.trigger_id, b.trigger_id);
  EXPECT_EQ(v.config_revision, b.config_revision);
  EXPECT_EQ(str(v.detector_revision), b.detector_revision);
  EXPECT_EQ(v.complete, 1u);
  EXPECT_EQ(v.overflow, 0u);
  expect_optional(v.capture_loss, b.capture_loss);
  expect_optional(v.processing_loss, b.processing_loss);
  expect_optional(v.transport_loss, b.transport_loss);
  ASSERT_EQ(v.point_count, b.points.size());
  for (std::size_t k = 0; k < b.points.size(); ++k) {
    SCOPED_TRACE(k);
    const KavorObservationPoint& p = v.points[k];
    EXPECT_EQ(p.x, b.points[k].x);
    EXPECT_EQ(p.y, b.points[k].y);
    EXPECT_EQ(p.intensity_sum, b.points[k].intensity_sum);
    EXPECT_EQ(p.area, b.points[k].area);
    EXPECT_EQ(p.peak, b.points[k].peak);
    EXPECT_EQ(p.flags, b.points[k].flags);
  }
  kavor_runtime_observation_destroy(observation);
}

// The decoder's messages are kWireMessages, each reached by a refusal in the wire decoding suite;
// the export adds its own for a buffer it does not look at.
TEST(ObservationEncodingDoc, MessageTableListsTheDecodersMessages) {
  std::set<std::string> documented;
  for (const std::vector<std::string>& row : doc_table(kDoc, "decoder-messages")) {
    ASSERT_EQ(quoted(row.at(0)).size(), 1u) << row.at(0);
    EXPECT_TRUE(documented.insert(quoted(row[0])[0]).second) << row[0];
  }
  char error[128] = "";
  EXPECT_EQ(kavor_runtime_decode(nullptr, 0, error, sizeof error), nullptr);
  std::set<std::string> produced(kWireMessages.begin(), kWireMessages.end());
  produced.insert(error);
  EXPECT_EQ(documented, produced);
}

}  // namespace
}  // namespace kavor_test
