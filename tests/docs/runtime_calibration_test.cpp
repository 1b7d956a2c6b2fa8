// The messages docs/camera-model.md gives for handing a calibration to the runtime: each is what
// kavor_runtime_create answers for the cause the page names, and the page lists no other.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kavor_runtime.h"
#include "support/doc_blocks.h"
#include "support/rig.h"

namespace kavor_test {
namespace {

// Each case names itself for the trace, breaks one rule of a valid two-camera calibration through
// `edit` (on the input or on the camera names), and gives the exact text kavor_runtime_create must
// leave in the error buffer.
struct Refusal {
  const char* name;
  std::function<void(KavorInput&, std::vector<std::string>&)> edit;
  const char* message;
};

// Several names share one message: the empty name and the camera with a detection both expect the
// name/detections message.
const Refusal kRefusals[] = {
    {"one camera", [](KavorInput& in, auto&) { in.calibrated_camera_count = 1; }, "invalid runtime calibration"},
    {"empty name", [](KavorInput&, auto& names) { names[1].clear(); }, "invalid runtime camera name/detections"},
    {"a calibration with a detection", [](KavorInput& in, auto&) { in.cameras[0].detection_count = 1; },
     "invalid runtime camera name/detections"},
    {"continuation byte first", [](KavorInput&, auto& names) { names[0] = "\x80"; }, "UTF-8 lead"},
    {"name ends inside a character", [](KavorInput&, auto& names) { names[0] = "cam\xE2"; }, "UTF-8 truncation"},
    {"ASCII after a lead byte", [](KavorInput&, auto& names) { names[0] = "\xC3" "A"; }, "UTF-8 continuation"},
    {"surrogate", [](KavorInput&, auto& names) { names[0] = "\xED\xA0\x80"; }, "UTF-8 codepoint"},
    {"129 characters", [](KavorInput&, auto& names) { names[0] = std::string(129, 'a'); }, "text characters"},
    {"a name twice", [](KavorInput&, auto& names) { names[1] = names[0]; }, "duplicate calibration camera"},
    {"min_views above the cameras", [](KavorInput& in, auto&) { in.min_views = 3; },
     "invalid reconstruction settings"},
    {"fx 0", [](KavorInput& in, auto&) { in.cameras[1].fx = 0; }, "invalid camera calibration"},
};

TEST(CameraModelDoc, RuntimeCalibrationMessagesAreThoseOfCreate) {
  std::set<std::string> produced;
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.name);
    // A fresh calibration and fresh names for every case, so one case's edit never carries into
    // the next.
    const std::unique_ptr<KavorInput> calibration = kavor_test::calibration(ring_rig(2));
    std::vector<std::string> names = {"cam-0", "cam-1"};
    r.edit(*calibration, names);
    // The views are built after the edit because an edit may replace a name's string; they point
    // into `names`, which must outlive the create call.
    const KavorStringView views[] = {{names[0].data(), names[0].size()}, {names[1].data(), names[1].size()}};
    char error[256] = "";
    KavorRuntime* runtime = kavor_runtime_create(calibration.get(), views, error, sizeof error);
    EXPECT_EQ(runtime, nullptr);
    // Destroyed whatever create answered, so a case that is wrongly accepted does not leak its
    // runtime.
    kavor_runtime_destroy(runtime);
    EXPECT_STREQ(error, r.message);
    produced.insert(r.message);
  }
  // A row's first cell may quote several messages, and all of them are collected; comparing sets
  // then means the page lists every produced message and no other, with duplicates counted once.
  std::set<std::string> documented;
  for (const std::vector<std::string>& row : doc_table("camera-model.md", "runtime-calibration-messages")) {
    for (const std::string& message : quoted(row.at(0))) documented.insert(message);
  }
  EXPECT_EQ(documented, produced);
}

}  // namespace
}  // namespace kavor_test
