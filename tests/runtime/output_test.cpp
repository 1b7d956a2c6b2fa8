// The output family through its exports with the real reconstruction and tracker: owner settings,
// the solver profiles of both documents (accepted and refused, deep nesting on a small stack),
// preparation, the plan life cycle, and a guided stream of moving markers in which the periodic
// full search comes at its interval and both documents of every exposure agree.

#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kavor_runtime.h"
#include "output_document_fixture.h"
#include "output_fixture.h"
#include "support/json_check.h"

namespace {

using kavor_test::BlobPtr;
using kavor_test::Bytes;
using kavor_test::computed;
using kavor_test::ExposurePtr;
using kavor_test::Finished;
using kavor_test::make_tracker;
using kavor_test::ObservationBuilder;
using kavor_test::OutputSettings;
using kavor_test::OwnerPtr;
using kavor_test::PlanPtr;
using kavor_test::sv;
using kavor_test::TrackerPtr;
using kavor_test::Vec3;

// Infinite age limit for the settings cases below, which expect it to be refused like zero,
// negative and NaN ages.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Quiet NaN used both as a refused guided age limit and as an age that unguided settings never
// read.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs `body` on a thread whose whole stack is 256 KiB: a check that recursed once per nesting
// level would overflow it on the deep profiles below.
void on_small_stack(const std::function<void()>& body) {
  // Attributes only set the stack size; they are destroyed after the join because the thread was
  // created from them.
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // 256 * 1024 = 262144 bytes for the entire thread stack, including gtest's own frames inside
  // body.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  pthread_t thread;
  // A captureless lambda converts to the plain function pointer that pthread_create needs; the
  // std::function arrives as the void* argument.
  auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    // The thread's return value is unused; pthread_join below discards it.
    return nullptr;
  };
  // pthread_create takes a non-const void*, hence the const_cast; body is only called through a
  // const pointer, so it is never modified. A failed ASSERT here returns before any join.
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)), 0);
  // Joining before returning keeps body, a reference to the caller's object, alive for the whole
  // run, and makes anything the body wrote visible to the caller.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

// Thin local alias so the cases below can build long profiles and texts by repetition.
std::string repeat(std::string_view unit, std::size_t count) { return kavor_test::repeat(unit, count); }

// count copies of one byte, e.g. repeat_bytes(0x81, 3) gives three bytes of 0x81; used to build
// nested CBOR depth.
Bytes repeat_bytes(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }

// Joins byte pieces in order into one profile.
Bytes cat(std::initializer_list<Bytes> parts) { return kavor_test::cbor::cat(parts); }

// Four cameras and a few markers: a reconstruction that takes well under a millisecond.
class OutputTest : public ::testing::Test {
 protected:
  // Four cameras, so each fixture exposure carries four observations, one per camera name.
  static constexpr int kCameras = 4;

  void SetUp() override {
    // The variable is cleared for each test so the process environment is the same whatever ran
    // before.
    unsetenv("KAVOR_STAGE_TIMINGS");
    // Fixed seed 5: the five markers, and so every exposure built from them, are identical on
    // every run.
    std::mt19937_64 rng(5);
    markers = kavor_test::random_markers(5, rng);
    // The stream is built last because it needs the rig's calibration and the camera names, which
    // the member initialisers have already set.
    stream = std::make_unique<kavor_test::ExposureStream>(*kavor_test::calibration(rig), names);
  }

  ExposurePtr exposure(std::uint64_t trigger) {
    // Times scale with the trigger: trigger 3 gives 3'000'000 and 3'100'000, so later triggers
    // always carry later times and each window is 100'000 wide.
    return stream->exposure(kavor_test::rig_frames(rig, markers, trigger, names), trigger * 1'000'000,
                            trigger * 1'000'000 + 100'000);
  }

  // Finishing's status, message and document. The buffer starts as "stale", so a refusal without a
  // message leaves that text.
  Finished finish(KavorOutputOwner* owner, KavorOutputPlan* plan, std::uint64_t generation = 0,
                  std::uint64_t start = 0, std::uint64_t end = 0) {
    // Each call returns a fresh Finished that owns whatever blob finishing produced.
    Finished f;
    // The "stale" preset shows whether finishing wrote the buffer; several tests expect it
    // unchanged on KAVOR_OUTPUT_STALE.
    char error[256] = "stale";
    // Preset to the sentinel rather than null, so take() can tell whether finishing wrote *out at
    // all.
    KavorJsonBlob* out = untouched();
    f.status = kavor_output_finish(owner, plan, generation, start, end, &out, error, sizeof error);
    // take() checks the out-pointer rule and transfers ownership of the blob to f.
    take(f, out, error);
    return f;
  }
  Finished finish_cbor(KavorOutputOwner* owner, KavorOutputPlan* plan, const Bytes& profile,
                       std::uint64_t generation = 0) {
    // Same steps as finish(), but start and end are always 0 and the binary profile is passed as a
    // byte view.
    Finished f;
    char error[256] = "stale";
    KavorJsonBlob* out = untouched();
    f.status = kavor_output_finish_cbor(owner, plan, generation, 0, 0, kavor_test::bytes_view(profile), &out, error,
                                        sizeof error);
    take(f, out, error);
    return f;
  }

  // What *out holds before finishing, which must replace it by null or a new blob.
  static KavorJsonBlob* untouched() {
    // A function-local static has one fixed address for the whole run, so every call returns the
    // same pointer, and no real blob can share it.
    static char marker;
    // The pointer is only compared, never dereferenced or destroyed.
    return reinterpret_cast<KavorJsonBlob*>(&marker);
  }
  static void take(Finished& f, KavorJsonBlob* out, const char* error) {
    // Still equal to the sentinel means finishing returned without writing *out.
    if (out == untouched()) {
      ADD_FAILURE() << "*out was left as it was";
      // Cleared so the BlobPtr below never tries to destroy the sentinel.
      out = nullptr;
    }
    // Ownership passes to f.blob, which destroys the blob when the Finished goes away.
    f.blob.reset(out);
    f.error = error;
    // Success must come with a blob and every other status with null: status 0 and a non-null blob
    // go together.
    EXPECT_EQ(out != nullptr, f.status == 0);
  }

  // Members are initialised in declaration order, so rig and names exist before SetUp uses them.
  kavor_test::Rig rig = kavor_test::ring_rig(kCameras);
  std::vector<std::string> names = kavor_test::camera_names(kCameras);
  // Filled in SetUp from the seeded generator.
  std::vector<Vec3> markers;
  // Held by pointer so SetUp can build it after the markers, and a test can reset it to drop the
  // runtime early.
  std::unique_ptr<kavor_test::ExposureStream> stream;
};

// ---- Owner settings --------------------------------------------------------------------------

TEST_F(OutputTest, OwnerSettingsAreCheckedInOrder) {
  // One tracker is shared by every case that wants one; creating an owner is only expected to
  // check it is present.
  TrackerPtr tracker = make_tracker();
  // 128 characters of 4 bytes each: exactly 512 bytes, one less than the 513-byte id that is
  // refused.
  const std::string four_byte_characters = repeat("\xF0\x9F\x98\x80", 128);  // 512 bytes
  const struct {
    const char* name;
    std::function<void(OutputSettings&)> edit;
    bool with_tracker;
    const char* message;  // "" when the owner is created
  } cases[] = {
      // One-byte texts are assigned as a char: a one-character literal makes GCC 12 at -O3 report
      // a false -Wrestrict inside std::string.
      {"guided", [](OutputSettings&) {}, true, ""},
      {"abi_version 1", [](OutputSettings& s) { s.fields.abi_version = 1; }, true, "invalid native output settings"},
      {"abi_version 3", [](OutputSettings& s) { s.fields.abi_version = 3; }, true, "invalid native output settings"},
      {"guided 2", [](OutputSettings& s) { s.fields.guided = 2; }, true, "invalid native output settings"},
      {"guided without a tracker", [](OutputSettings&) {}, false, "invalid native output settings"},
      {"interval 0", [](OutputSettings& s) { s.fields.full_search_interval = 0; }, true,
       "invalid native output settings"},
      {"age 0", [](OutputSettings& s) { s.fields.prediction_max_age_s = 0; }, true, "invalid native output settings"},
      {"age -1", [](OutputSettings& s) { s.fields.prediction_max_age_s = -1; }, true,
       "invalid native output settings"},
      {"age NaN", [](OutputSettings& s) { s.fields.prediction_max_age_s = kNaN; }, true,
       "invalid native output settings"},
      {"age infinite", [](OutputSettings& s) { s.fields.prediction_max_age_s = kInf; }, true,
       "invalid native output settings"},
      {"unguided: interval and age not read, no tracker",
       [](OutputSettings& s) {
         s.fields.guided = 0;
         s.fields.full_search_interval = 0;
         s.fields.prediction_max_age_s = kNaN;
       },
       false, ""},
      {"unguided with a tracker", [](OutputSettings& s) { s.fields.guided = 0; }, true, ""},
      {"calibration id of 513 bytes", [](OutputSettings& s) { s.calibration_id = repeat("c", 513); }, true,
       "invalid output string"},
      {"calibration id of 128 four-byte characters", [&](OutputSettings& s) { s.calibration_id = four_byte_characters; },
       true, ""},
      {"empty texts",
       [](OutputSettings& s) {
         s.calibration_id.clear();
         s.solver_revision.clear();
       },
       true, ""},
      {"lone continuation byte", [](OutputSettings& s) { s.solver_revision = "rev\x80"; }, true, "UTF-8 lead"},
      {"truncated sequence", [](OutputSettings& s) { s.solver_revision = "rev\xC3"; }, true, "UTF-8 truncation"},
      {"surrogate", [](OutputSettings& s) { s.calibration_id = "\xED\xA0\x80"; }, true, "UTF-8 codepoint"},
      {"texts in field order", [](OutputSettings& s) {
         // Each of the three texts is bad in its own way; the expected "UTF-8 continuation" is the
         // calibration id's fault, so calibration_id is checked before solver_revision and the
         // profile.
         s.calibration_id = "\xC3\x41";
         s.solver_revision = "\x80";
         s.solver_profile = 'x';
       },
       true, "UTF-8 continuation"},
      {"profile of 65537 bytes", [](OutputSettings& s) { s.solver_profile = "{\"a\":\"" + repeat("x", 65529) + "\"}"; },
       true, "invalid output string"},
      {"profile of 65536 bytes", [](OutputSettings& s) { s.solver_profile = "{\"a\":\"" + repeat("x", 65528) + "\"}"; },
       true, ""},
      {"profile not UTF-8 before not an object", [](OutputSettings& s) { s.solver_profile = '\xFF'; }, true,
       "UTF-8 lead"},
  };
  // Each case starts from fresh guided settings, so an edit never carries over into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputSettings settings(true);
    c.edit(settings);
    // owner_refusal gives "" when the owner is created, otherwise the error text, so one
    // comparison covers both outcomes.
    EXPECT_EQ(kavor_test::owner_refusal(settings, c.with_tracker ? tracker.get() : nullptr), c.message);
  }

  // A null settings pointer is refused with the same message as bad fields.
  char error[64] = "stale";
  EXPECT_EQ(kavor_output_owner_create(nullptr, tracker.get(), error, sizeof error), nullptr);
  EXPECT_STREQ(error, "invalid native output settings");
  // A view with null data and a size is refused; the buffer is written only on failure.
  OutputSettings settings(true);
  // record() is called before the revision view is replaced, so only solver_revision differs from
  // valid settings.
  settings.record();
  // Null data with a size of 3 is refused, not read.
  settings.fields.solver_revision = {nullptr, 3};
  std::strcpy(error, "stale");
  EXPECT_EQ(kavor_output_owner_create(&settings.fields, tracker.get(), error, sizeof error), nullptr);
  EXPECT_STREQ(error, "invalid output string");
  std::strcpy(error, "stale");
  // record() is called again before this create, which succeeds.
  OwnerPtr owner(kavor_output_owner_create(settings.record(), tracker.get(), error, sizeof error));
  EXPECT_NE(owner, nullptr);
  // Success leaves the error buffer untouched.
  EXPECT_STREQ(error, "stale");
  // The owner keeps no pointer into the settings.
  settings.solver_profile.assign(settings.solver_profile.size(), '?');
  // The cases above accept only the settings ABI 2 (1 and 3 are refused), and the library reports
  // 2 here.
  EXPECT_EQ(kavor_output_abi(), 2);
  EXPECT_EQ(kavor_stage_timing_abi(), 1);
}

// ---- Solver profiles -------------------------------------------------------------------------

TEST_F(OutputTest, JsonProfileIsExactlyOneObject) {
  // 5 + 30000 + 30000 + 1 bytes: deep but well under the 65536-byte limit, so only nesting depth
  // is under test.
  const std::string deep = "{\"a\":" + repeat("[", 30000) + repeat("]", 30000) + "}";
  // Each "{\"a\":" opens one object, so 10000 levels close around the innermost {}.
  const std::string deep_objects = repeat("{\"a\":", 10000) + "{}" + repeat("}", 10000);
  // 30000 brackets opened and none closed before the final brace: the checker must reach the end
  // to refuse it.
  const std::string unclosed = "{\"a\":" + repeat("[", 30000) + "}";
  const struct {
    const char* name;
    std::string profile;
    bool accepted;
  } cases[] = {
      {"empty object", "{}", true},
      {"whitespace inside", "{ \t\n\r}", true},
      {"every kind of value", R"({"a":[1,-2.5e+3,0,-0.0,1E-2,true,false,null,"x\"\\\/\b\f\n\r\t\u00e9"],"b":{"c":{}}})",
       true},
      {"whitespace between tokens", "{\n  \"a\" :\t[ 1 , 2 ] ,\"b\": { } }", true},
      {"repeated names", R"({"a":1,"a":2})", true},
      {"any \\u escape", R"({"\ud800":"\uDFFF"})", true},
      {"UTF-8 text", "{\"\xC3\xA9\":\"\xF0\x9F\x98\x80\"}", true},
      {"30000 nested arrays", deep, true},
      {"10000 nested objects", deep_objects, true},
      {"only an opening brace", "{", false},
      {"space before", " {}", false},
      {"space after", "{} ", false},
      {"members injected after the object", R"({"a":1},"x":{})", false},
      {"two objects", R"({"a":1}{"b":2})", false},
      {"closing brace too many", "{}}", false},
      {"array", "[]", false},
      {"text", R"("{}")", false},
      {"name without value", R"({"a"})", false},
      {"missing value", R"({"a":})", false},
      {"trailing comma", R"({"a":1,})", false},
      {"lone comma", "{,}", false},
      {"missing colon", R"({"a" 1})", false},
      {"single quotes", "{'a':1}", false},
      {"unquoted name", "{a:1}", false},
      {"leading zero", R"({"a":01})", false},
      {"point without digits", R"({"a":1.})", false},
      {"fraction without integer", R"({"a":.5})", false},
      {"bare minus", R"({"a":-})", false},
      {"exponent without digits", R"({"a":1e})", false},
      {"plus sign", R"({"a":+1})", false},
      {"NaN", R"({"a":NaN})", false},
      {"Infinity", R"({"a":Infinity})", false},
      {"misspelt literal", R"({"a":tru})", false},
      {"two values", R"({"a":1 2})", false},
      {"control byte in a string", "{\"a\":\"\x01\"}", false},
      {"unknown escape", R"({"a":"\q"})", false},
      {"short \\u escape", R"({"a":"\u12"})", false},
      {"unterminated string", "{\"a\":\"}", false},
      {"array closed by a brace", R"({"a":[1,2})", false},
      {"object closed by a bracket", R"({"a":{"b":1]})", false},
      {"unclosed deep nesting", unclosed, false},
  };
  TrackerPtr tracker = make_tracker();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputSettings settings(true);
    settings.solver_profile = c.profile;
    std::string message = "not run";
    // "not run" stays if the thread never ran the body, and the expectation then fails on every
    // case.
    on_small_stack([&] { message = kavor_test::owner_refusal(settings, tracker.get()); });
    // Every refused profile gives the same message, whatever the cause.
    EXPECT_EQ(message, c.accepted ? "" : "profile JSON object required");
  }

  // An accepted profile is written unchanged.
  OutputSettings settings(false);
  // Whitespace inside the object is kept so the check below can prove the bytes are copied, not
  // re-serialised.
  settings.solver_profile = "{ \"a\" : [1, 2] }";
  OwnerPtr owner = kavor_test::make_owner(settings, nullptr);
  ExposurePtr e = exposure(1);
  PlanPtr plan = computed(owner.get(), e.get());
  const Finished done = finish(owner.get(), plan.get());
  ASSERT_EQ(done.status, 0) << done.error;
  const std::string document = kavor_test::blob_text(done.blob.get());
  // The exact spacing must appear between solver_profile and recording_take_id.
  EXPECT_NE(document.find(R"(,"solver_profile":{ "a" : [1, 2] },"recording_take_id":)"), std::string::npos);
  // The document as a whole must still parse as JSON with the profile spliced in.
  EXPECT_EQ(kavor_test::json_problem(document), "");
}

TEST_F(OutputTest, CborProfileIsExactlyOneWellFormedMapWithUtf8Texts) {
  // 2 + 60000 + 1 = 60003 bytes, nested 60000 deep yet under the size limit.
  const Bytes deep = cat({{0xa1, 0x60}, repeat_bytes(0x81, 60000), {0xa0}});
  // 2 + 30000 + 30000 = 60002 bytes: the same depth test with indefinite-length arrays.
  const Bytes deep_indefinite = cat({{0xa1, 0x60}, repeat_bytes(0x9f, 30000), repeat_bytes(0xff, 30000)});
  // The same 60000 levels with the closing byte left off, so the walk must reach the end before
  // refusing.
  const Bytes unclosed = cat({{0xa1, 0x60}, repeat_bytes(0x81, 60000)});
  // 7 leading bytes plus 65529 zeros = 65536 bytes.
  const Bytes largest = cat({{0xa1, 0x60, 0x5a, 0x00, 0x00, 0xff, 0xf9}, repeat_bytes(0, 65529)});  // 65536 bytes
  // 7 + 65530 = 65537 bytes: one over the limit.
  const Bytes too_large = cat({{0xa1, 0x60, 0x5a, 0x00, 0x00, 0xff, 0xfa}, repeat_bytes(0, 65530)});
  const struct {
    const char* name;
    Bytes profile;
    bool accepted;
  } cases[] = {
      {"empty map", {0xa0}, true},
      {"one pair", {0xa1, 0x61, 'k', 0x01}, true},
      {"indefinite empty map", {0xbf, 0xff}, true},
      {"indefinite map with a pair", {0xbf, 0x61, 'a', 0x01, 0xff}, true},
      {"tagged value", {0xa1, 0x61, 't', 0xc1, 0x1a, 0x00, 0x00, 0x00, 0x01}, true},
      {"half, single and double reals",
       {0xa3, 0x01, 0xf9, 0x3c, 0x00, 0x02, 0xfa, 0x3f, 0x80, 0x00, 0x00, 0x03, 0xfb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0},
       true},
      {"heads longer than needed", {0xb8, 0x01, 0x78, 0x01, 'a', 0x19, 0x00, 0x05}, true},
      {"indefinite text of two chunks", {0xa1, 0x7f, 0x61, 'a', 0x61, 'b', 0xff, 0x01}, true},
      {"indefinite byte string", {0xa1, 0x01, 0x5f, 0x41, 0x00, 0x40, 0xff}, true},
      {"nested indefinite arrays", {0xa1, 0x61, 'a', 0x9f, 0x9f, 0xff, 0x80, 0xff}, true},
      {"simple values", {0xa2, 0x01, 0xf7, 0x02, 0xf8, 0x20}, true},
      {"negative integer and byte string keys", {0xa2, 0x20, 0x00, 0x42, 0x00, 0x01, 0x00}, true},
      {"repeated keys", {0xa2, 0x61, 'a', 0x01, 0x61, 'a', 0x02}, true},
      {"multi-byte UTF-8 texts", {0xa1, 0x62, 0xc3, 0xa9, 0x64, 0xf0, 0x9f, 0x98, 0x80}, true},
      {"largest code point and the ones around the surrogates",
       {0xa1, 0x64, 0xf4, 0x8f, 0xbf, 0xbf, 0x66, 0xed, 0x9f, 0xbf, 0xee, 0x80, 0x80}, true},
      {"empty text key and value", {0xa1, 0x60, 0x60}, true},
      {"indefinite text of multi-byte chunks", {0xa1, 0x01, 0x7f, 0x62, 0xc3, 0xa9, 0x60, 0x63, 0xe2, 0x82, 0xac, 0xff},
       true},
      {"byte string holding 0xff", {0xa1, 0x41, 0xff, 0x42, 0xff, 0xc0}, true},
      {"tagged text", {0xa1, 0x01, 0xc0, 0x62, 0xc3, 0xa9}, true},
      {"60000 nested arrays", deep, true},
      {"30000 nested indefinite arrays", deep_indefinite, true},
      {"65536 bytes", largest, true},
      {"array", {0x80}, false},
      {"tagged map", {0xc1, 0xa0}, false},
      {"lone map head", {0xa1}, false},
      {"missing value", {0xa1, 0x60}, false},
      {"missing pair", {0xa2, 0x60, 0x60, 0x60}, false},
      {"byte after the map", {0xa0, 0x00}, false},
      {"two maps", {0xa0, 0xa0}, false},
      {"break after a key", {0xbf, 0x60, 0xff}, false},
      {"indefinite map without break", {0xbf, 0x60, 0x60}, false},
      {"break in a definite map", {0xa1, 0x60, 0xff}, false},
      {"break in a definite array", {0xa1, 0x60, 0x81, 0xff}, false},
      {"reserved additional information", {0xa1, 0x60, 0x1c}, false},
      {"indefinite negative integer", {0xa1, 0x60, 0x3f}, false},
      {"indefinite tag", {0xa1, 0x60, 0xdf}, false},
      {"byte chunk in a text", {0xa1, 0x60, 0x7f, 0x41, 0x00, 0xff}, false},
      {"indefinite chunk in a text", {0xa1, 0x60, 0x7f, 0x7f, 0xff, 0xff}, false},
      {"two-byte simple value below 32", {0xa1, 0x60, 0xf8, 0x10}, false},
      {"text longer than the bytes", {0xa1, 0x60, 0x78, 0x05, 'a'}, false},
      {"truncated half real", {0xa1, 0x60, 0xf9, 0x00}, false},
      {"truncated head", {0xa1, 0x60, 0x19, 0x01}, false},
      {"tag without content", {0xa1, 0x60, 0xc1}, false},
      {"array count beyond the bytes", {0xa1, 0x60, 0x9a, 0xff, 0xff, 0xff, 0xff}, false},
      {"map count that would overflow", {0xbb, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x60, 0x60}, false},
      {"unclosed deep nesting", unclosed, false},
      {"65537 bytes", too_large, false},
      {"text key that is not UTF-8", {0xa1, 0x61, 0xff, 0x01}, false},
      {"text value that is not UTF-8", {0xa1, 0x61, 'a', 0x61, 0xff}, false},
      {"bad text after good ones", {0xa2, 0x61, 'a', 0x61, 'b', 0x61, 'c', 0x62, 'd', 0x80}, false},
      {"bad text in an array", {0xa1, 0x01, 0x82, 0x60, 0x61, 0xfe}, false},
      {"bad text key in a nested map", {0xa1, 0x01, 0xa1, 0x61, 0xc0, 0x01}, false},
      {"bad text in an indefinite array", {0xa1, 0x01, 0x9f, 0x61, 0x80, 0xff}, false},
      {"bad text under a tag", {0xa1, 0x01, 0xc0, 0x61, 0xf5}, false},
      {"bad chunk of an indefinite text", {0xa1, 0x01, 0x7f, 0x61, 'a', 0x61, 0xff, 0xff}, false},
      {"code point split across chunks", {0xa1, 0x01, 0x7f, 0x61, 0xc3, 0x61, 0xa9, 0xff}, false},
      {"overlong two-byte form", {0xa1, 0x01, 0x62, 0xc1, 0xbf}, false},
      {"overlong three-byte form", {0xa1, 0x01, 0x63, 0xe0, 0x9f, 0xbf}, false},
      {"overlong four-byte form", {0xa1, 0x01, 0x64, 0xf0, 0x8f, 0xbf, 0xbf}, false},
      {"first surrogate", {0xa1, 0x01, 0x63, 0xed, 0xa0, 0x80}, false},
      {"last surrogate", {0xa1, 0x01, 0x63, 0xed, 0xbf, 0xbf}, false},
      {"code point above U+10FFFF", {0xa1, 0x01, 0x64, 0xf4, 0x90, 0x80, 0x80}, false},
      {"three-byte sequence cut at the end of the text", {0xa1, 0x01, 0x62, 0xe2, 0x82}, false},
      {"four-byte sequence cut at the end of the text", {0xa1, 0x01, 0x63, 0xf0, 0x9f, 0x98}, false},
      {"sequence the next item's byte would complete", {0xa1, 0x61, 0xc3, 0xa0}, false},
      {"continuation byte missing", {0xa1, 0x01, 0x62, 0xc3, 'a'}, false},
  };
  OutputSettings settings(false);
  // Unguided owner without a tracker: only the profile varies from case to case.
  OwnerPtr owner = kavor_test::make_owner(settings, nullptr);
  ExposurePtr e = exposure(1);
  // One plan meets every refusal and is unchanged by them.
  PlanPtr refused_plan = computed(owner.get(), e.get());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      // Each accepted profile gets a fresh plan, because a successful finish consumes its plan.
      PlanPtr plan = computed(owner.get(), e.get());
      Finished done;
      on_small_stack([&] { done = finish_cbor(owner.get(), plan.get(), c.profile); });
      ASSERT_EQ(done.status, 0) << done.error;
      // The decoded document has 21 items whatever the profile, and the decoder checks that the
      // profile comes back unchanged.
      EXPECT_EQ(kavor_test::decode_binary_document(kavor_test::blob_bytes(done.blob.get()), c.profile).size(), 21u)
          << "item 4 is the profile, unchanged";
      continue;
    }
    Finished refused;
    // Refusals also run on the small stack, since the unclosed case walks all 60000 levels.
    on_small_stack([&] { refused = finish_cbor(owner.get(), refused_plan.get(), c.profile); });
    EXPECT_EQ(refused.status, KAVOR_OUTPUT_FAILURE);
    EXPECT_EQ(refused.error, "invalid trusted CBOR profile");
  }
  // A view with null data and size 1 is refused like a malformed profile; a zero size gives a
  // different message.
  char error[64] = "";
  KavorJsonBlob* out = nullptr;
  EXPECT_EQ(kavor_output_finish_cbor(owner.get(), refused_plan.get(), 0, 0, 0, {nullptr, 1}, &out, error, sizeof error),
            KAVOR_OUTPUT_FAILURE);
  EXPECT_STREQ(error, "invalid trusted CBOR profile");
  // Still usable after all the refusals: a well-formed profile now finishes the same plan.
  const Finished done = finish_cbor(owner.get(), refused_plan.get(), {0xa0});
  EXPECT_EQ(done.status, 0) << done.error;
}

// ---- Preparation ------------------------------------------------------------------------------

TEST_F(OutputTest, PreparationTakesExposuresOfTheOwnersGeneration) {
  OutputSettings settings(false);
  OwnerPtr owner = kavor_test::make_owner(settings, nullptr);
  ExposurePtr e1 = exposure(1);
  // The buffer keeps "stale" unless preparation fails.
  char error[64] = "stale";
  PlanPtr plan(kavor_output_prepare(owner.get(), e1.get(), sv("prefix/"), error, sizeof error));
  EXPECT_NE(plan, nullptr);
  EXPECT_STREQ(error, "stale") << "written only on failure";

  const auto refusal = [&](KavorOutputOwner* o, const KavorExposure* e, const std::string& prefix) {
    char message[64] = "";
    PlanPtr p(kavor_output_prepare(o, e, sv(prefix), message, sizeof message));
    // Every refusal must pair a null plan with a message, and every success a plan with an empty
    // buffer.
    EXPECT_EQ(p == nullptr, std::string(message) != "") << message;
    return std::string(message);
  };
  EXPECT_EQ(refusal(nullptr, e1.get(), ""), "invalid/stale output preparation");
  EXPECT_EQ(refusal(owner.get(), nullptr, ""), "invalid/stale output preparation");
  // 513 bytes is one over the string limit, as for the calibration id.
  EXPECT_EQ(refusal(owner.get(), e1.get(), repeat("p", 513)), "invalid output string");
  EXPECT_EQ(refusal(owner.get(), e1.get(), "p\xC3"), "UTF-8 truncation");
  // 170 characters of 3 bytes = 510 bytes: accepted, and every character is whole.
  EXPECT_EQ(refusal(owner.get(), e1.get(), repeat("\xE2\x82\xAC", 170)), "");
  // An exposure the host assembled itself has no timestamp: never an output exposure.
  std::vector<const KavorOwnedObservation*> list;
  // All four camera observations, in camera order, fed straight to the runtime, with no stream
  // timestamp.
  for (std::size_t c = 0; c < names.size(); ++c) list.push_back(stream->observations[c].get());
  ExposurePtr assembled(kavor_runtime_exposure_create(stream->runtime(), list.data(), list.size(), error, sizeof error));
  ASSERT_NE(assembled, nullptr) << error;
  EXPECT_EQ(refusal(owner.get(), assembled.get(), ""), "invalid/stale output preparation");

  // After a coordinator reset only the new generation is accepted, once the owner is reset to it.
  kavor_coordinator_reset(stream->coordinator());
  ASSERT_EQ(stream->generation(), 1u);
  ExposurePtr e2 = exposure(2);
  // The owner is still at generation 0, so an exposure of generation 1 is stale to it.
  EXPECT_EQ(refusal(owner.get(), e2.get(), ""), "invalid/stale output preparation");
  kavor_output_reset(owner.get(), 1);
  // After the owner is reset to generation 1 it matches the exposure.
  EXPECT_EQ(refusal(owner.get(), e2.get(), ""), "");
  // The older exposure of generation 0 is now the stale one.
  EXPECT_EQ(refusal(owner.get(), e1.get(), ""), "invalid/stale output preparation");
  // A null owner is accepted by reset: the call returns without touching anything.
  kavor_output_reset(nullptr, 1);
}

TEST_F(OutputTest, PredictionBeforeTheTimeOriginIsRefusedByTheTracker) {
  // Guided owner with its own tracker: preparing asks that tracker for a prediction.
  TrackerPtr tracker = make_tracker();
  OutputSettings settings(true);
  OwnerPtr owner = kavor_test::make_owner(settings, tracker.get());
  ExposurePtr first = exposure(5);
  PlanPtr plan = computed(owner.get(), first.get());
  // Finishing the first plan primes the tracker at trigger 5's exposure time.
  ASSERT_EQ(finish(owner.get(), plan.get()).status, 0);
  // The next trigger carries an exposure time before the one that primed the tracker.
  std::vector<ObservationBuilder> frames = kavor_test::rig_frames(rig, markers, 6, names);
  // Every camera's timestamp is overwritten with the same value, which falls before the time that
  // primed the tracker.
  for (ObservationBuilder& b : frames) b.exposure_timestamp->value = 1'000'000'000;
  ExposurePtr early = stream->exposure(frames, 6'000'000, 6'100'000);
  char error[64] = "stale";
  // Preparation is refused, because guided preparation asks the tracker for a prediction at that
  // time.
  EXPECT_EQ(kavor_output_prepare(owner.get(), early.get(), sv(""), error, sizeof error), nullptr);
  EXPECT_STREQ(error, "Invalid prediction time or age limit");
}

// Owner creation checks the guided settings only as far as the owner uses them: the tracker's
// prediction refuses an age limit above its max_missing_s once it is asked (after the first plan
// primed it), and the guided reconstruction refuses a bad guidance template at every compute.
TEST_F(OutputTest, GuidedSettingsThatCreationLeavesToTheirUsers) {
  const struct {
    const char* name;
    std::function<void(OutputSettings&)> edit;
    int compute_status;            // of the first plan
    const char* compute_message;   // "" when it computes
    const char* prepare_message;   // of the second plan, after the first primed the tracker; "" when prepared
  } cases[] = {
      {"as a capture host sets it", [](OutputSettings&) {}, 0, "", ""},
      {"age limit at max_missing_s", [](OutputSettings& s) { s.fields.prediction_max_age_s = 0.1; }, 0, "", ""},
      {"age limit above max_missing_s", [](OutputSettings& s) { s.fields.prediction_max_age_s = 0.2; }, 0, "",
       "Invalid prediction time or age limit"},
      {"prior_min_views 3", [](OutputSettings& s) { s.fields.guidance_template.prior_min_views = 3; }, 1,
       "invalid guidance settings", ""},
      {"prior_min_views 17", [](OutputSettings& s) { s.fields.guidance_template.prior_min_views = 17; }, 1,
       "invalid guidance settings", ""},
      {"prior_radius_px below max_reprojection_px",
       [](OutputSettings& s) { s.fields.guidance_template.prior_radius_px = 1.5; }, 1, "invalid guidance settings",
       ""},
      {"prior_rms_ratio 0", [](OutputSettings& s) { s.fields.guidance_template.prior_rms_ratio = 0; }, 1,
       "invalid guidance settings", ""},
  };
  // One counter shared by every case, so each exposure from the shared stream has a trigger number
  // not used before.
  std::uint64_t trigger = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tracker per case, so each case's first plan primes its own tracker.
    TrackerPtr tracker = make_tracker();
    OutputSettings settings(true);
    c.edit(settings);
    OwnerPtr owner = kavor_test::make_owner(settings, tracker.get());
    ASSERT_NE(owner, nullptr);
    ExposurePtr first = exposure(trigger++);
    PlanPtr plan = kavor_test::prepare(owner.get(), first.get());
    char error[128] = "";
    // Guidance template errors surface here, at compute, not at owner creation.
    EXPECT_EQ(kavor_output_compute(plan.get(), first.get(), nullptr, error, sizeof error), c.compute_status);
    EXPECT_STREQ(error, c.compute_message);
    // A plan that failed to compute cannot be finished, so the tracker is never primed and the
    // second step is skipped.
    if (c.compute_status != 0) continue;
    ASSERT_EQ(finish(owner.get(), plan.get()).status, 0);
    ExposurePtr second = exposure(trigger++);
    // Cleared so a successful prepare, which leaves the buffer alone, compares equal to "".
    std::strcpy(error, "");
    PlanPtr next(kavor_output_prepare(owner.get(), second.get(), sv(""), error, sizeof error));
    EXPECT_EQ(next == nullptr, std::string(c.prepare_message) != "");
    EXPECT_STREQ(error, c.prepare_message);
  }
}

// ---- The plan's life cycle ---------------------------------------------------------------------

TEST_F(OutputTest, ComputeTakesOnlyThePlansObservations) {
  OutputSettings settings(false);
  OwnerPtr owner = kavor_test::make_owner(settings, nullptr);
  // Coordinator and owner both move to generation 1 before any exposure is made, so e1 and e2
  // match the owner and the plan.
  kavor_coordinator_reset(stream->coordinator());
  kavor_output_reset(owner.get(), 1);
  ExposurePtr e1 = exposure(1);
  ExposurePtr e2 = exposure(2);
  PlanPtr plan = kavor_test::prepare(owner.get(), e1.get());
  // The first camera of trigger 1 alone: same calibration, fewer observations.
  const KavorOwnedObservation* first = stream->observations[0].get();
  char error[128] = "";
  // Only the first camera's observation: same runtime and calibration, but not the plan's set.
  ExposurePtr partial(kavor_runtime_exposure_create(stream->runtime(), &first, 1, error, sizeof error));
  ASSERT_NE(partial, nullptr) << error;
  // The same observations under another runtime of the same calibration.
  kavor_test::ExposureStream twin(*kavor_test::calibration(rig), names);
  std::vector<const KavorOwnedObservation*> list;
  for (std::size_t c = 0; c < names.size(); ++c) list.push_back(stream->observations[c].get());
  ExposurePtr other_runtime(kavor_runtime_exposure_create(twin.runtime(), list.data(), list.size(), error, sizeof error));
  ASSERT_NE(other_runtime, nullptr) << error;

  // Null, a different trigger, a subset and another runtime: each is refused with the same
  // message.
  const KavorExposure* const wrong_exposures[] = {nullptr, e2.get(), partial.get(), other_runtime.get()};
  for (const KavorExposure* wrong : wrong_exposures) {
    std::strcpy(error, "stale");
    EXPECT_EQ(kavor_output_compute(plan.get(), wrong, nullptr, error, sizeof error), KAVOR_OUTPUT_FAILURE);
    EXPECT_STREQ(error, "invalid output compute context");
  }
  // A null plan is refused as well.
  EXPECT_EQ(kavor_output_compute(nullptr, e1.get(), nullptr, error, sizeof error), KAVOR_OUTPUT_FAILURE);
  // Any exposure of the same observations in the same order will do, whatever its generation (0
  // here, against the plan's 1).
  ExposurePtr assembled(kavor_runtime_exposure_create(stream->runtime(), list.data(), list.size(), error, sizeof error));
  ASSERT_NE(assembled, nullptr) << error;
  // e1 is dropped before compute succeeds, so the plan does not depend on the exposure it was
  // prepared from.
  e1.reset();  // the plan holds what it needs
  ASSERT_EQ(kavor_output_compute(plan.get(), assembled.get(), nullptr, error, sizeof error), 0) << error;
  // A second compute on the same plan is refused: a plan computes once.
  EXPECT_EQ(kavor_output_compute(plan.get(), assembled.get(), nullptr, error, sizeof error), KAVOR_OUTPUT_FAILURE);
  EXPECT_STREQ(error, "invalid output compute context");
  assembled.reset();
  // Generation 1 matches the owner after its reset.
  const Finished done = finish(owner.get(), plan.get(), 1);
  ASSERT_EQ(done.status, 0) << done.error;
  EXPECT_NE(kavor_test::blob_text(done.blob.get()).find(R"("trigger_id":"1")"), std::string::npos);
}

TEST_F(OutputTest, RefusedFinishingLeavesThePlanAsItWas) {
  TrackerPtr tracker = make_tracker();
  // Unguided settings with a tracker: the tracker is still updated at finish.
  OutputSettings settings(false);
  OwnerPtr owner = kavor_test::make_owner(settings, tracker.get());
  // Same settings but a different owner, used to show that plans are tied to the owner that
  // prepared them.
  OwnerPtr other = kavor_test::make_owner(settings, nullptr);
  ExposurePtr e = exposure(1);
  PlanPtr uncomputed = kavor_test::prepare(owner.get(), e.get());
  PlanPtr plan = computed(owner.get(), e.get());

  // A prepared but uncomputed plan cannot be finished.
  EXPECT_EQ(finish(owner.get(), uncomputed.get()).error, "invalid output finalisation");
  char error[64] = "stale";
  // A null out pointer is a failure, not a silent success.
  EXPECT_EQ(kavor_output_finish(owner.get(), plan.get(), 0, 0, 0, nullptr, error, sizeof error), KAVOR_OUTPUT_FAILURE);
  EXPECT_STREQ(error, "invalid output finalisation");
  EXPECT_EQ(finish(nullptr, plan.get()).error, "invalid output finalisation");
  EXPECT_EQ(finish(owner.get(), nullptr).error, "invalid output finalisation");
  EXPECT_EQ(finish(other.get(), plan.get()).error, "output plan belongs to another owner");
  // Generation 1 against the owner's 0.
  const Finished wrong_generation = finish(owner.get(), plan.get(), 1);
  EXPECT_EQ(wrong_generation.status, KAVOR_OUTPUT_STALE);
  // A stale refusal writes no message, so the preset text remains.
  EXPECT_EQ(wrong_generation.error, "stale") << "no message";
  // An end time before the start time is refused.
  EXPECT_EQ(finish(owner.get(), plan.get(), 0, 10, 9).error, "invalid output timing");
  // An empty binary profile is refused before anything else is looked at.
  KavorJsonBlob* out = untouched();
  // The size-0 profile is checked first, so the null owner and plan do not change the result, and
  // *out is still set to null.
  EXPECT_EQ(kavor_output_finish_cbor(nullptr, nullptr, 0, 0, 0, {"x", 0}, &out, error, sizeof error),
            KAVOR_OUTPUT_REFUSED);
  EXPECT_EQ(out, nullptr);
  EXPECT_STREQ(error, "CBOR profile required");
  // With a null out pointer and no error buffer, the same refusal is returned and nothing is
  // written.
  EXPECT_EQ(kavor_output_finish_cbor(owner.get(), plan.get(), 0, 0, 0, {nullptr, 0}, nullptr, nullptr, 0),
            KAVOR_OUTPUT_REFUSED);
  EXPECT_EQ(finish_cbor(owner.get(), plan.get(), {0x80}).error, "invalid trusted CBOR profile");

  // None of that changed the plan or the owner: the tracker is primed by this finish, at 0 s.
  const Finished done = finish(owner.get(), plan.get(), 0, 10, 10);
  ASSERT_EQ(done.status, 0) << done.error;
  // The first update of this tracker reports the marker tracks as new.
  EXPECT_NE(kavor_test::blob_text(done.blob.get()).find(R"("tracking_status":"new")"), std::string::npos);
  EXPECT_EQ(finish(owner.get(), plan.get()).error, "invalid output finalisation") << "finished once only";
  // The uncomputed plan is still usable.
  char compute_error[64] = "";
  // The plan left uncomputed during the refusals can still be computed now.
  ASSERT_EQ(kavor_output_compute(uncomputed.get(), e.get(), nullptr, compute_error, sizeof compute_error), 0);
  // Its exposure time equals the last update's, which the tracker refuses: consumed all the same.
  const Finished failed = finish(owner.get(), uncomputed.get());
  EXPECT_EQ(failed.status, KAVOR_OUTPUT_FAILURE);
  EXPECT_EQ(failed.error, "Invalid or non-increasing exposure time");
  // The failed finish still consumed the plan, so it is refused like any finished plan.
  EXPECT_EQ(finish(owner.get(), uncomputed.get()).error, "invalid output finalisation");
}

TEST_F(OutputTest, StalePlansAreRefusedForGood) {
  OutputSettings settings(false);
  OwnerPtr owner = kavor_test::make_owner(settings, nullptr);
  ExposurePtr e = exposure(1);
  PlanPtr before_reset = computed(owner.get(), e.get());
  // Even a reset to the owner's current generation makes every earlier plan stale.
  kavor_output_reset(owner.get(), 0);  // same generation, but the reset counts
  for (std::uint64_t generation : {0, 1}) {
    // Whatever generation the caller passes, the pre-reset plan is stale.
    const Finished f = finish(owner.get(), before_reset.get(), generation);
    EXPECT_EQ(f.status, KAVOR_OUTPUT_STALE);
    EXPECT_EQ(f.error, "stale");
  }
  // A plan refused only for the generation argument finishes with the owner's.
  PlanPtr plan = computed(owner.get(), e.get());
  // Refusal here comes from the argument alone, and the plan is not consumed.
  EXPECT_EQ(finish(owner.get(), plan.get(), 7).status, KAVOR_OUTPUT_STALE);
  // The same plan then finishes with the owner's generation 0.
  EXPECT_EQ(finish(owner.get(), plan.get(), 0).status, 0);
}

TEST_F(OutputTest, APlanOutlivesItsExposureAndItsOwner) {
  OutputSettings settings(false);
  OwnerPtr owner = kavor_test::make_owner(settings, nullptr);
  ExposurePtr e = exposure(1);
  PlanPtr plan = computed(owner.get(), e.get());
  // The plan is kept after the exposure it was computed from is released.
  e.reset();
  // Destroying the stream releases the runtime, the coordinator and the observations the plan was
  // built from.
  stream.reset();  // the runtime, the coordinator and the host's observations go
  owner.reset();
  // A new owner with the same settings is still another owner to the plan.
  OwnerPtr successor = kavor_test::make_owner(settings, nullptr);
  EXPECT_EQ(finish(successor.get(), plan.get()).error, "output plan belongs to another owner");
  KavorSearchStats stats{};
  // The plan still answers the stats call after its exposure, stream and owner are gone.
  EXPECT_EQ(kavor_output_search_stats(plan.get(), &stats), 1);
  plan.reset();
  // Both destroy functions accept null.
  kavor_output_plan_destroy(nullptr);
  kavor_output_owner_destroy(nullptr);
}

// ---- A guided stream ---------------------------------------------------------------------------

// Markers circling at about 0.3 m/s, exposed at 100 Hz through eight cameras. Two owners, each
// with its own tracker, follow the same exposures, one writing JSON and one binary documents:
// every pair must agree item by item, the periodic full search must come exactly when the
// owner's bookkeeping says, and the markers must keep their track ids once guided.
TEST(OutputGuidedStream, PeriodicFullSearchComesAtItsInterval) {
  unsetenv("KAVOR_STAGE_TIMINGS");
  constexpr int kCameras = 8;
  constexpr int kMarkers = 12;
  constexpr std::uint32_t kInterval = 7;
  const kavor_test::Rig rig = kavor_test::ring_rig(kCameras);
  std::unique_ptr<KavorInput> calibration = kavor_test::calibration(rig);
  // At least three views per reconstruction, below the eight cameras of this rig.
  calibration->min_views = 3;
  const std::vector<std::string> names = kavor_test::camera_names(kCameras);
  kavor_test::ExposureStream stream(*calibration, names);
  // Fixed seed 17 keeps the marker centres the same on every run.
  std::mt19937_64 rng(17);
  const std::vector<Vec3> centres = kavor_test::separated_markers(rig, kMarkers, rng, 8.0);

  TrackerPtr json_tracker = make_tracker();
  // Two independent trackers, so the JSON and binary owners each keep their own history and must
  // still agree.
  TrackerPtr binary_tracker = make_tracker();
  // Guided, a full search every 7 triggers, and a prediction age limit of 0.1, the value the
  // tracker accepts at its max_missing_s.
  OutputSettings settings(true, kInterval, 0.1);
  OwnerPtr json_owner = kavor_test::make_owner(settings, json_tracker.get());
  OwnerPtr binary_owner = kavor_test::make_owner(settings, binary_tracker.get());
  char error[256] = "";
  // The JSON plans compute with this pool and the binary ones without, so matching documents also
  // show the pool does not change results.
  KavorExecutor* pool = kavor_executor_create(4, 1, error, sizeof error);
  ASSERT_NE(pool, nullptr) << error;
  const Bytes profile = {0xa1, 0x61, 'v', 0x02};

  // No plan has been finished yet, so the tracker has nothing to predict from.
  bool primed = false;
  bool full_seen = false;
  // Trigger of the most recent full search of any kind.
  std::uint64_t last_full = 0;
  int guided = 0;
  int periodic = 0;
  for (std::uint64_t trigger = 1; trigger <= 40; ++trigger) {
    SCOPED_TRACE("trigger " + std::to_string(trigger));
    // 0.01 s per trigger: 100 exposures a second.
    const double t = static_cast<double>(trigger) * 0.01;
    std::vector<Vec3> markers;
    for (int m = 0; m < kMarkers; ++m) {
      // Angular speed 3 rad/s on a radius of 0.1 gives 0.3 per second; the + m offsets each
      // marker's phase.
      const double phase = t * 3.0 + m;
      markers.push_back({centres[m][0] + 0.1 * std::cos(phase), centres[m][1] + 0.1 * std::sin(phase), centres[m][2]});
    }
    // Trigger times 10'000'000 apart, each window 200'000 wide.
    ExposurePtr e = stream.exposure(kavor_test::rig_frames(rig, markers, trigger, names), trigger * 10'000'000,
                                    trigger * 10'000'000 + 200'000);
    // Both owners see the same exposure with the same prefix, so track ids in the two documents
    // must match.
    PlanPtr json_plan = kavor_test::prepare(json_owner.get(), e.get(), "take/");
    PlanPtr binary_plan = kavor_test::prepare(binary_owner.get(), e.get(), "take/");
    // A periodic full search is due once the tracker is primed, a full search has happened, and 7
    // triggers have passed: after a full search at trigger 2, it is due at 9.
    const bool due = primed && full_seen && trigger - last_full >= kInterval;
    // The owner's own bookkeeping must agree with the test's count at preparation, before compute.
    EXPECT_EQ(kavor_output_force_full(json_plan.get()), due ? 1u : 0u);
    EXPECT_EQ(kavor_output_force_full(binary_plan.get()), due ? 1u : 0u);
    ASSERT_EQ(kavor_output_compute(json_plan.get(), e.get(), pool, error, sizeof error), 0) << error;
    ASSERT_EQ(kavor_output_compute(binary_plan.get(), e.get(), nullptr, error, sizeof error), 0) << error;
    KavorSearchStats stats{};
    // Stats of the JSON plan only; the binary plan's search is checked through document equality
    // below.
    ASSERT_EQ(kavor_output_search_stats(json_plan.get(), &stats), 0);

    KavorJsonBlob* out = nullptr;
    // Finishing times follow the exposure window, starting 300'000 after the trigger's base time
    // and spanning 1'000'000.
    const std::uint64_t start = trigger * 10'000'000 + 300'000;
    ASSERT_EQ(kavor_output_finish(json_owner.get(), json_plan.get(), 0, start, start + 1'000'000, &out, error,
                                  sizeof error),
              0)
        << error;
    BlobPtr json(out);
    ASSERT_EQ(kavor_output_finish_cbor(binary_owner.get(), binary_plan.get(), 0, start, start + 1'000'000,
                                       kavor_test::bytes_view(profile), &out, error, sizeof error),
              0)
        << error;
    BlobPtr binary(out);
    const std::string text = kavor_test::blob_text(json.get());
    EXPECT_EQ(kavor_test::json_problem(text), "");
    // Every JSON item must equal its binary counterpart, with the profile in place.
    kavor_test::expect_same_content(text, kavor_test::blob_bytes(binary.get()), profile);

    if (due) {
      // When due, the mode must be the periodic full search, not another kind of full search.
      EXPECT_EQ(stats.mode, static_cast<std::uint32_t>(KAVOR_SEARCH_FULL_PERIODIC));
      ++periodic;
    }
    if (stats.mode == KAVOR_SEARCH_GUIDED_RESIDUAL) {
      ++guided;
      // Guided exposures keep every marker on the track it was born with: ids 1 to 12.
      for (int id = 1; id <= kMarkers; ++id) {
        EXPECT_NE(text.find("\"track_id\":\"take/" + std::to_string(id) + "\""), std::string::npos) << id;
      }
      // No marker was given a 13th id, so none lost its track and was born again.
      EXPECT_EQ(text.find("\"track_id\":\"take/" + std::to_string(kMarkers + 1) + "\""), std::string::npos);
    } else {
      // Any search that was not guided restarts the interval count from this trigger.
      last_full = trigger;
      full_seen = true;
    }
    // After the first finish the tracker has a history to predict from.
    primed = true;
  }
  kavor_executor_destroy(pool);
  // Out of 40 triggers at least 20 must be guided, and with an interval of 7 at least 3 periodic
  // searches must come.
  EXPECT_GE(guided, 20);
  EXPECT_GE(periodic, 3);
}

// With fewer cameras than prior_min_views (at least 4) no prior can be accepted: once the tracker
// predicts, every guided exposure of a three-camera rig falls back to the full search.
TEST(OutputGuidedStream, FewerCamerasThanPriorMinViewsSearchInFull) {
  unsetenv("KAVOR_STAGE_TIMINGS");
  // Three cameras, fewer than the guidance template's prior_min_views.
  const kavor_test::Rig rig = kavor_test::ring_rig(3);
  const std::vector<std::string> names = kavor_test::camera_names(3);
  kavor_test::ExposureStream stream(*kavor_test::calibration(rig), names);
  std::mt19937_64 rng(3);
  const std::vector<Vec3> markers = kavor_test::separated_markers(rig, 3, rng, 20.0);
  TrackerPtr tracker = make_tracker();
  // An interval of 1000 keeps any periodic full search out of these 8 triggers, so every full
  // search here is cold or no-match.
  OutputSettings settings(true, 1000, 0.1);
  OwnerPtr owner = kavor_test::make_owner(settings, tracker.get());
  int with_priors = 0;
  for (std::uint64_t trigger = 1; trigger <= 8; ++trigger) {
    SCOPED_TRACE("trigger " + std::to_string(trigger));
    ExposurePtr e = stream.exposure(kavor_test::rig_frames(rig, markers, trigger, names), trigger * 10'000'000,
                                    trigger * 10'000'000 + 200'000);
    PlanPtr plan = kavor_test::prepare(owner.get(), e.get());
    char error[256] = "";
    ASSERT_EQ(kavor_output_compute(plan.get(), e.get(), nullptr, error, sizeof error), 0) << error;
    KavorSearchStats stats{};
    ASSERT_EQ(kavor_output_search_stats(plan.get(), &stats), 0);
    // With three views at most, no prior reaches the view minimum, so none is accepted.
    EXPECT_EQ(stats.accepted_priors, 0u);
    // No priors at all is a cold search; priors that all failed give a no-match search.
    EXPECT_EQ(stats.mode, static_cast<std::uint32_t>(stats.prior_count == 0 ? KAVOR_SEARCH_FULL_COLD
                                                                            : KAVOR_SEARCH_FULL_NO_MATCH));
    if (stats.prior_count != 0) ++with_priors;
    KavorJsonBlob* out = nullptr;
    ASSERT_EQ(kavor_output_finish(owner.get(), plan.get(), 0, 0, 0, &out, error, sizeof error), 0) << error;
    // The blob is destroyed directly; only the status matters here.
    kavor_json_blob_destroy(out);
  }
  // After the first exposure primes the tracker, most of the 8 triggers must carry predicted
  // priors, all of them refused.
  EXPECT_GE(with_priors, 4);
}

}  // namespace
