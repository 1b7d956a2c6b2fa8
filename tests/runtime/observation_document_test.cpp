// The observation documents: JSON compared byte for byte with documents written out by hand,
// the JSON forms of stamps, optionals and frame keys, the binary variant's exact bytes, the blob
// exports and the refusals; every document produced here also passes the strict checker.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kavor_runtime.h"
#include "runtime/encoding/observation_decoder.h"
#include "runtime/intake/observation.h"
#include "runtime/output/observation_document.h"
#include "runtime_fixture.h"
#include "support/json_check.h"

namespace {

using kavor_test::Bytes;
using kavor_test::ObservationBuilder;
using kavor_test::ObservationPtr;
using kavor_test::PointItem;
using kavor_test::StampItem;

using kavor_test::blob_text;
using kavor_test::BlobPtr;

// The JSON document through the export; fails the test when it is refused or is not strict JSON.
std::string document(const KavorOwnedObservation* observation) {
  // The preset "stale" text shows whether a successful export wrote to the error buffer.
  char error[128] = "stale";
  // BlobPtr owns the blob and destroys it when the helper returns, after its text has been copied.
  const BlobPtr blob(kavor_output_observation(observation, error, sizeof error));
  EXPECT_NE(blob, nullptr) << error;
  if (blob == nullptr) return {};
  EXPECT_STREQ(error, "stale") << "a success wrote the error buffer";
  const KavorStringView view = kavor_json_blob_view(blob.get());
  // The reported size leaves out a zero byte that follows the document, so data can also be read
  // as a C string. strlen equal to size also proves there is no zero byte inside the document.
  EXPECT_EQ(view.data[view.size], '\0') << "no zero byte after the document";
  EXPECT_EQ(std::strlen(view.data), view.size);
  const std::string text = blob_text(blob.get());
  EXPECT_EQ(kavor_test::json_problem(text), "") << text;
  return text;
}

// This geometry object appears unchanged in every expected document, between "sync" and
// "config_revision".
const std::string kGeometry =
    R"("geometry":{"sensor_width":1440,"sensor_height":1080,"roi_x":0,"roi_y":0,"width":1440,"height":1080,)"
    R"("coordinates":"sensor_pixels_integer_centres_x_right_y_down"})";

// Sets every optional field. frame_seq takes the largest uint64_t, which the document writes as a
// quoted decimal string. The detector revision holds a quote, a backslash, non-ASCII bytes and a
// tab, so the escapes show in a full document.
ObservationBuilder every_optional_item() {
  ObservationBuilder b;
  b.source_id = "live";
  b.node_id = "node-03";
  b.node_run_id = "run-2f9c41";
  b.camera_serial = "24117293";
  b.camera_stream_id = "mono8-0";
  b.frame_seq = 18446744073709551615u;
  b.camera_frame_id = 918301;
  // A StampItem lists the value, the domain, the source number and the uncertainty. Source 0 is
  // written as "host_receive" and source 2 as "trigger_controller".
  b.received = StampItem{1712345678901234567u, "host-monotonic", 0, 1500};
  b.exposure_timestamp = StampItem{88123456789u, "trigger-controller", 2, 40};
  b.sync_state = 1;
  b.epoch_id = "epoch-42";
  b.trigger_id = 77001;
  b.config_revision = 7;
  b.detector_revision = "blob \"v1\"\\caf\xC3\xA9\t";
  b.capture_loss = 1;
  b.processing_loss = 2;
  b.transport_loss = 3;
  return b;
}

// The point values come from the writer's number table, so each one's text is known. sync_state 2
// is written as "synthetic", and stamp sources 4 and 3 as "simulation_receive" and
// "simulation_exposure".
ObservationBuilder points_and_flags() {
  ObservationBuilder b;
  b.source_id = "sim";
  b.frame_seq = 5;
  b.synthetic = true;
  b.received = StampItem{1, "sim-clock", 4, std::nullopt};
  b.exposure_timestamp = StampItem{0, "sim-clock", 3, 0};
  b.sync_state = 2;
  b.epoch_id = "sim-epoch";
  b.trigger_id = 0;
  b.complete = false;
  b.overflow = true;
  // x, y, area, peak, intensity_sum, flags: flags 0 to 7 in turn.
  b.points = {
      {0.0, 0.0, 1, 0, 0.0, 0},
      {1439.5, 0.1, 1555200, 255, 123456.25, 1},
      {700.125, 1079.9999999999998, 9, 200, 0.3, 2},
      {1.0, 2.0, 2, 3, 1e-5, 3},
      {12.5, 0.0001, 4, 5, 1e16, 4},
      {1e-5, 3.0, 6, 7, 1e17, 5},
      {100.0, 0.3, 7, 8, 2.0, 6},
      {5e-324, 1079.5, 8, 9, DBL_MAX, 7},
  };
  return b;
}

// The smallest case shows the builder's defaults: node "n", run "r", serial "c", stream "t" and
// detector "v". Every 64-bit integer is written as a quoted string and every absent optional as
// null. In the third case the flag bits 1, 2 and 4 map to "edge", "saturated" and
// "possibly_merged", always listed in that order.
TEST(ObservationDocument, MatchesDocumentsWrittenByHand) {
  const struct {
    const char* name;
    ObservationBuilder builder;
    std::string expected;
  } cases[] = {
      {"smallest observation", ObservationBuilder{},
       R"({"schema_version":"0.1","synthetic":false,)"
       R"("frame_key":{"node_id":"n","node_run_id":"r","camera_serial":"c","camera_stream_id":"t","frame_seq":"0"},)"
       R"("camera_frame_id":null,)"
       R"("received":{"value":"0","unit":"ns","domain":"d","source":"host_receive","uncertainty_ns":null},)"
       R"("exposure_timestamp":null,)"
       R"("sync":{"state":"unsynchronised","epoch_id":null,"trigger_id":null},)" +
           kGeometry +
           R"(,"config_revision":"0","detector_revision":"v","points":[],"complete":true,"overflow":false,)"
           R"("losses":{"capture":null,"processing":"0","transport":null}})"},
      {"every optional item", every_optional_item(),
       R"({"schema_version":"0.1","synthetic":false,)"
       R"("frame_key":{"node_id":"node-03","node_run_id":"run-2f9c41","camera_serial":"24117293",)"
       R"("camera_stream_id":"mono8-0","frame_seq":"18446744073709551615"},)"
       R"("camera_frame_id":"918301",)"
       R"("received":{"value":"1712345678901234567","unit":"ns","domain":"host-monotonic",)"
       R"("source":"host_receive","uncertainty_ns":"1500"},)"
       R"("exposure_timestamp":{"value":"88123456789","unit":"ns","domain":"trigger-controller",)"
       R"("source":"trigger_controller","uncertainty_ns":"40"},)"
       R"("sync":{"state":"hardware","epoch_id":"epoch-42","trigger_id":"77001"},)" +
           kGeometry +
           R"(,"config_revision":"7","detector_revision":"blob \"v1\"\\caf)"
           "\xC3\xA9"
           R"(\u0009","points":[],"complete":true,"overflow":false,)"
           R"("losses":{"capture":"1","processing":"2","transport":"3"}})"},
      {"points with every flag combination", points_and_flags(),
       R"({"schema_version":"0.1","synthetic":true,)"
       R"("frame_key":{"node_id":"n","node_run_id":"r","camera_serial":"c","camera_stream_id":"t","frame_seq":"5"},)"
       R"("camera_frame_id":null,)"
       R"("received":{"value":"1","unit":"ns","domain":"sim-clock","source":"simulation_receive",)"
       R"("uncertainty_ns":null},)"
       R"("exposure_timestamp":{"value":"0","unit":"ns","domain":"sim-clock","source":"simulation_exposure",)"
       R"("uncertainty_ns":"0"},)"
       R"("sync":{"state":"synthetic","epoch_id":"sim-epoch","trigger_id":"0"},)" +
           kGeometry +
           R"(,"config_revision":"0","detector_revision":"v","points":[)"
           R"({"x":0.0,"y":0.0,"area":1,"peak":0,"intensity_sum":0.0,"flags":[]},)"
           R"({"x":1439.5,"y":0.10000000000000001,"area":1555200,"peak":255,"intensity_sum":123456.25,)"
           R"("flags":["edge"]},)"
           R"({"x":700.125,"y":1079.9999999999998,"area":9,"peak":200,"intensity_sum":0.29999999999999999,)"
           R"("flags":["saturated"]},)"
           R"({"x":1.0,"y":2.0,"area":2,"peak":3,"intensity_sum":1.0000000000000001e-05,)"
           R"("flags":["edge","saturated"]},)"
           R"({"x":12.5,"y":0.0001,"area":4,"peak":5,"intensity_sum":10000000000000000.0,)"
           R"("flags":["possibly_merged"]},)"
           R"({"x":1.0000000000000001e-05,"y":3.0,"area":6,"peak":7,"intensity_sum":1e+17,)"
           R"("flags":["edge","possibly_merged"]},)"
           R"({"x":100.0,"y":0.29999999999999999,"area":7,"peak":8,"intensity_sum":2.0,)"
           R"("flags":["saturated","possibly_merged"]},)"
           R"({"x":4.9406564584124654e-324,"y":1079.5,"area":8,"peak":9,"intensity_sum":1.7976931348623157e+308,)"
           R"("flags":["edge","saturated","possibly_merged"]}],)"
           R"("complete":false,"overflow":true,"losses":{"capture":null,"processing":"0","transport":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case goes through the same decode export as a real buffer, then through document(),
    // which also runs the strict checker.
    const ObservationPtr observation = kavor_test::decode(c.builder.encode());
    ASSERT_NE(observation, nullptr);
    EXPECT_EQ(document(observation.get()), c.expected);
  }
}

TEST(ObservationDocument, FullFramesAreStrictJson) {
  for (const std::size_t points : {std::size_t{1}, std::size_t{64}, std::size_t{512}}) {
    ObservationBuilder b = kavor_test::capture_frame("node-\xE2\x82\xAC\"\x01", points);
    const ObservationPtr observation = kavor_test::decode(b.encode());
    ASSERT_NE(observation, nullptr);
    const std::string text = document(observation.get());
    EXPECT_NE(text.find(R"("node_id":"node-)"
                        "\xE2\x82\xAC"
                        R"(\"\u0001")"),
              std::string::npos);
    // The writer puts no whitespace between tokens, so any space, newline, return or tab found
    // here would come from the document itself.
    EXPECT_EQ(text.find_first_of(" \n\r\t"), std::string::npos) << "whitespace in the document";
  }
}

TEST(ObservationDocument, BinaryVariantIsACopyOfTheDecodedBytes) {
  Bytes bytes = kavor_test::capture_frame("node-03", 64).encode();
  const Bytes original = bytes;
  ObservationPtr observation = kavor_test::decode(bytes);
  ASSERT_NE(observation, nullptr);
  // The caller's buffer is zeroed after decoding. The binary export can still match the original
  // bytes only if the observation kept its own copy.
  std::fill(bytes.begin(), bytes.end(), 0);

  char error[64] = "stale";
  const BlobPtr blob(kavor_output_observation_cbor(observation.get(), error, sizeof error));
  ASSERT_NE(blob, nullptr) << error;
  EXPECT_STREQ(error, "stale");
  // Both documents stay readable after the observation is gone.
  const BlobPtr json(kavor_output_observation(observation.get(), nullptr, 0));
  const std::string json_before = blob_text(json.get());
  // This drops the only observation handle. Both blobs must stay intact on their own.
  observation.reset();
  const KavorStringView view = kavor_json_blob_view(blob.get());
  ASSERT_EQ(view.size, original.size());
  EXPECT_EQ(std::memcmp(view.data, original.data(), original.size()), 0);
  // The binary blob, like the JSON one, ends with a zero byte past its size.
  EXPECT_EQ(view.data[view.size], '\0');
  EXPECT_EQ(blob_text(json.get()), json_before);
}

// With a buffer of nonzero size, a null observation writes the message. A size of 0 leaves the
// buffer untouched. A null buffer with a nonzero size must still just return null.
TEST(ObservationDocument, NullObservationIsRefusedByBothExports) {
  using Export = KavorJsonBlob* (*)(const KavorOwnedObservation*, char*, size_t);
  // Both exports share one signature, so a single loop checks them both.
  for (const Export make : {Export{kavor_output_observation}, Export{kavor_output_observation_cbor}}) {
    char error[64] = "stale";
    EXPECT_EQ(make(nullptr, error, sizeof error), nullptr);
    EXPECT_STREQ(error, "null output observation");
    char untouched[8] = "stale";
    EXPECT_EQ(make(nullptr, untouched, 0), nullptr);
    EXPECT_STREQ(untouched, "stale");
    EXPECT_EQ(make(nullptr, nullptr, sizeof untouched), nullptr);
  }
}

// A null blob gives an empty view with a null data pointer, and destroying a null blob returns
// without effect.
TEST(ObservationDocument, BlobExportsAcceptNull) {
  const KavorStringView view = kavor_json_blob_view(nullptr);
  EXPECT_EQ(view.data, nullptr);
  EXPECT_EQ(view.size, 0u);
  kavor_json_blob_destroy(nullptr);
}

// An observation the decoder would never make, built directly, so the writer's own refusals
// reach the export.
KavorOwnedObservation made_directly(const kavor_wire::Observation& observation, std::vector<KavorObservationPoint> points) {
  // Points are copied field by field because the view point and the wire point order their members
  // differently. The wire point takes x, y, intensity_sum, area, peak, then flags.
  kavor_wire::Observation copy = observation;
  for (const KavorObservationPoint& p : points) copy.points.push_back({p.x, p.y, p.intensity_sum, p.area, p.peak, p.flags});
  return KavorOwnedObservation{std::make_shared<kavor::Owned>(std::move(copy), std::vector<std::uint8_t>{0x92})};
}

// The writer's exceptions must come out of the export as a null result with the exception's
// message in the buffer. Source 5 lies past the five named sources (0 to 4), and a NaN coordinate
// reaches the number refusal.
TEST(ObservationDocument, WriterFailuresBecomeNullAndTheirMessage) {
  // Decoding the default builder gives a valid base, which each case then changes in one field.
  const kavor_wire::Observation valid = kavor_wire::decode(ObservationBuilder{}.encode());
  kavor_wire::Observation bad_source = valid;
  bad_source.received.source = 5;
  const KavorObservationPoint nan_point{std::nan(""), 1.0, 1.0, 1, 1, 0};
  const struct {
    const char* name;
    KavorOwnedObservation observation;
    const char* message;
  } cases[] = {
      {"clock source without a name", made_directly(bad_source, {}), "invalid output timestamp source"},
      {"non-finite coordinate", made_directly(valid, {nan_point}), "non-finite output value"},
  };
  for (const auto& c : cases) {
    char error[64] = "stale";
    EXPECT_EQ(kavor_output_observation(&c.observation, error, sizeof error), nullptr) << c.name;
    EXPECT_STREQ(error, c.message) << c.name;
  }
}

// Sync state 7 has no name and is written as "synthetic". The epoch set here appears in the
// document, while the trigger id the default builder leaves absent stays null.
TEST(ObservationDocument, SyncStatesWithoutANameAreSynthetic) {
  kavor_wire::Observation o = kavor_wire::decode(ObservationBuilder{}.encode());
  o.sync_state = 7;
  o.epoch_id = "e";
  const KavorOwnedObservation observation = made_directly(o, {});
  EXPECT_NE(document(&observation).find(R"("sync":{"state":"synthetic","epoch_id":"e","trigger_id":null})"),
            std::string::npos);
}

TEST(ObservationParts, StampsOptionalsAndFrameKeys) {
  const char* const names[] = {"host_receive", "camera_exposure", "trigger_controller", "simulation_exposure",
                               "simulation_receive"};
  // Source numbers 0 to 4 map, in order, to the names listed above. The value 1500 is written
  // quoted, and an absent uncertainty is written as null.
  for (std::uint32_t source = 0; source < 5; ++source) {
    // The Stamp fields here are presence, value, domain, source and uncertainty, matching the text
    // expected below.
    kavor_wire::Stamp stamp{true, 1500, "d1", source, {}};
    kavor_json::Writer out;
    kavor::json_stamp(out, stamp);
    EXPECT_EQ(out.text(), std::string(R"({"value":"1500","unit":"ns","domain":"d1","source":")") + names[source] +
                              R"(","uncertainty_ns":null})");
  }

  kavor_json::Writer out;
  // A default Stamp is absent and writes null with no object around it.
  kavor::json_stamp(out, kavor_wire::Stamp{});
  out.literal(",");
  // json_optional returns the writer, so the separator chains on. A present value is quoted, and
  // an absent one is null.
  kavor::json_optional(out, {true, 18446744073709551615u}).literal(",");
  kavor::json_optional(out, {}).literal(",");
  kavor_wire::Observation key;
  key.node_id = "a\"";
  key.node_run_id = "b";
  key.camera_serial = "c";
  key.camera_stream_id = "d";
  key.frame_seq = 42;
  // json_key writes only the five frame-key fields, with the quote in node_id escaped, even though
  // key is a whole Observation.
  kavor::json_key(out, key);
  EXPECT_EQ(out.text(), R"(null,"18446744073709551615",null,)"
                        R"({"node_id":"a\"","node_run_id":"b","camera_serial":"c","camera_stream_id":"d",)"
                        R"("frame_seq":"42"})");
}

// Source 5 must throw before the stamp's opening brace is written, so the text stays "[".
TEST(ObservationParts, UnnamedClockSourceIsRefusedBeforeAnythingIsWritten) {
  kavor_json::Writer out;
  out.literal("[");
  try {
    kavor::json_stamp(out, kavor_wire::Stamp{true, 1, "d", 5, {}});
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid output timestamp source");
  }
  EXPECT_EQ(out.text(), "[");
}

// Both exports only read the observation: many threads may write documents of one observation.
TEST(ObservationDocument, ThreadsShareOneObservation) {
  const ObservationPtr observation = kavor_test::decode(kavor_test::capture_frame("node-03", 64).encode());
  ASSERT_NE(observation, nullptr);
  // The reference document is made once on the main thread before the threads start.
  const std::string expected = document(observation.get());
  constexpr int kThreads = 4;
  std::vector<std::string> documents(kThreads);
  std::vector<std::size_t> binary_sizes(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own slot in documents and binary_sizes, so the vectors need no
    // lock. The join below orders those writes before the checks.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        const BlobPtr json(kavor_output_observation(observation.get(), nullptr, 0));
        const BlobPtr binary(kavor_output_observation_cbor(observation.get(), nullptr, 0));
        documents[t] = blob_text(json.get());
        binary_sizes[t] = kavor_json_blob_view(binary.get()).size;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The binary export's size must equal the retained wire bytes, which the observation keeps until
  // the end of the test.
  const std::size_t encoded = kavor::kavor_observation_wire(observation.get())->size();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(documents[t], expected);
    EXPECT_EQ(binary_sizes[t], encoded);
  }
}

}  // namespace
