// Runtime creation: valid calibrations of 2 and 16 cameras, every refusal with its message in the
// order the checks run, the reconstruction's own refusals passed through, and the copy that the
// runtime keeps.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kavor_runtime.h"
#include "runtime/intake/calibration.h"
#include "runtime_fixture.h"

namespace {

using kavor_test::repeat;
using kavor_test::RuntimePtr;

struct Rigged {
  std::unique_ptr<KavorInput> calibration;
  std::vector<std::string> names;
};

Rigged rig_setup(int cameras) {
  return {kavor_test::calibration(kavor_test::ring_rig(cameras)), kavor_test::camera_names(cameras)};
}

struct Attempt {
  KavorRuntime* runtime;
  std::string message;
};

// Creates with the setup's records: its names, followed by "spare" views up to KAVOR_MAX_CAMERAS + 1
// entries; a null calibration or null names when asked.
Attempt create(const Rigged& s, bool null_calibration = false, bool null_names = false) {
  std::vector<KavorStringView> views(KAVOR_MAX_CAMERAS + 1, KavorStringView{"spare", 5});
  for (std::size_t i = 0; i < s.names.size(); ++i) views[i] = kavor_test::sv(s.names[i]);
  char error[256] = "stale";
  KavorRuntime* runtime = kavor_runtime_create(null_calibration ? nullptr : s.calibration.get(),
                                               null_names ? nullptr : views.data(), error, sizeof error);
  return {runtime, error};
}

TEST(RuntimeCreate, AcceptsTwoToSixteenCameras) {
  for (int cameras : {2, 16}) {
    SCOPED_TRACE(cameras);
    const Rigged s = rig_setup(cameras);
    const Attempt a = create(s);
    EXPECT_NE(a.runtime, nullptr);
    EXPECT_EQ(a.message, "");
    kavor_runtime_destroy(a.runtime);
  }
  kavor_runtime_destroy(nullptr);
  EXPECT_EQ(kavor_runtime_abi(), 1);
  EXPECT_EQ(kavor_runtime_view_size(), 336u);
}

TEST(RuntimeCreate, AcceptsEdgeNames) {
  Rigged s = rig_setup(3);
  s.names = {repeat("\xF0\x9F\x98\x80", 128),  // 128 characters in 512 bytes
             "Cam", "cam"};                    // letter case matters
  s.calibration->cameras[5].detection_count = 70;  // slots beyond the calibrated cameras are not read
  const Attempt a = create(s);
  EXPECT_NE(a.runtime, nullptr) << a.message;
  kavor_runtime_destroy(a.runtime);
}

struct Refusal {
  const char* name;
  std::function<void(Rigged&)> edit;
  const char* message;
  bool null_calibration = false;
  bool null_names = false;
};

TEST(RuntimeCreate, RefusesWithTheFirstFailingCheck) {
  const Refusal refusals[] = {
      {"null calibration", [](Rigged&) {}, "invalid runtime calibration", true},
      {"null names", [](Rigged&) {}, "invalid runtime calibration", false, true},
      {"one camera", [](Rigged& s) { s.calibration->calibrated_camera_count = 1; }, "invalid runtime calibration"},
      {"seventeen cameras", [](Rigged& s) { s.calibration->calibrated_camera_count = 17; },
       "invalid runtime calibration"},
      {"empty name", [](Rigged& s) { s.names[1] = ""; }, "invalid runtime camera name/detections"},
      {"513-byte name", [](Rigged& s) { s.names[1] = std::string(513, 'a'); },
       "invalid runtime camera name/detections"},
      {"camera with a detection", [](Rigged& s) { s.calibration->cameras[2].detection_count = 1; },
       "invalid runtime camera name/detections"},
      {"512 ASCII characters", [](Rigged& s) { s.names[1] = std::string(512, 'a'); }, "text characters"},
      {"129 characters", [](Rigged& s) { s.names[1] = std::string(129, 'a'); }, "text characters"},
      {"overlong lead", [](Rigged& s) { s.names[1] = "a\xC0\x80"; }, "UTF-8 lead"},
      {"truncated sequence", [](Rigged& s) { s.names[1] = "a\xE2"; }, "UTF-8 truncation"},
      {"bad continuation", [](Rigged& s) { s.names[1] = "\xC3" "A"; }, "UTF-8 continuation"},
      {"surrogate", [](Rigged& s) { s.names[1] = "\xED\xA0\x80"; }, "UTF-8 codepoint"},
      {"duplicate", [](Rigged& s) { s.names[3] = s.names[1]; }, "duplicate calibration camera"},
      // Order: a camera's size and detection checks come before the duplicate check ...
      {"duplicate with detections",
       [](Rigged& s) {
         s.names[3] = s.names[1];
         s.calibration->cameras[3].detection_count = 1;
       },
       "invalid runtime camera name/detections"},
      // ... its text check too, and camera i is done before camera i + 1 is looked at. One-byte
      // names are assigned as a char: a one-character literal makes GCC 12 at -O3 report a false
      // -Wrestrict inside std::string.
      {"duplicate with a bad text", [](Rigged& s) { s.names[2] = s.names[3] = '\xFF'; }, "UTF-8 lead"},
      {"bad text before later detections",
       [](Rigged& s) {
         s.names[1] = '\xFF';
         s.calibration->cameras[2].detection_count = 1;
       },
       "UTF-8 lead"},
      // The reconstruction's own checks, with its message.
      {"version", [](Rigged& s) { s.calibration->abi_version = 2; }, "invalid reconstruction settings"},
      {"min views", [](Rigged& s) { s.calibration->min_views = 5; }, "invalid reconstruction settings"},
      {"rotation", [](Rigged& s) { s.calibration->cameras[3].rotation[0] = 2.0; }, "invalid camera calibration"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    Rigged s = rig_setup(4);
    r.edit(s);
    const Attempt a = create(s, r.null_calibration, r.null_names);
    EXPECT_EQ(a.runtime, nullptr);
    EXPECT_EQ(a.message, r.message);
    kavor_runtime_destroy(a.runtime);
  }
}

TEST(RuntimeCreate, NullNameDataIsRefused) {
  const Rigged s = rig_setup(2);
  const KavorStringView names[2] = {kavor_test::sv(s.names[0]), {nullptr, 3}};
  char error[64] = "stale";
  EXPECT_EQ(kavor_runtime_create(s.calibration.get(), names, error, sizeof error), nullptr);
  EXPECT_STREQ(error, "invalid runtime camera name/detections");
}

TEST(RuntimeCreate, ErrorBufferRules) {
  Rigged s = rig_setup(2);
  s.calibration->abi_version = 9;
  const KavorStringView names[2] = {kavor_test::sv(s.names[0]), kavor_test::sv(s.names[1])};
  char one[1] = {'x'};
  EXPECT_EQ(kavor_runtime_create(s.calibration.get(), names, one, sizeof one), nullptr);
  EXPECT_EQ(one[0], '\0');
  EXPECT_EQ(kavor_runtime_create(s.calibration.get(), names, nullptr, 0), nullptr);
  char small[8] = "stale";
  EXPECT_EQ(kavor_runtime_create(s.calibration.get(), names, small, sizeof small), nullptr);
  EXPECT_STREQ(small, "invalid");
}

TEST(RuntimeCreate, KeepsAByteCopyOfTheWholeRecord) {
  Rigged s = rig_setup(2);
  // Slots beyond the calibrated cameras are copied too, whatever they hold.
  std::memset(&s.calibration->cameras[9], 0x5A, sizeof(KavorCamera));
  std::memset(&s.calibration->reserved, 0x11, sizeof s.calibration->reserved);
  const auto original = std::make_unique<KavorInput>(*s.calibration);
  const Attempt a = create(s);
  ASSERT_NE(a.runtime, nullptr) << a.message;
  s.calibration->cameras[0].fx = 1.0;  // the caller's record is not the runtime's
  const kavor::Calibration& kept = *a.runtime->calibration;
  EXPECT_EQ(std::memcmp(&kept.input, original.get(), sizeof(KavorInput)), 0);
  ASSERT_EQ(kept.cameras_by_name.size(), 2u);
  EXPECT_EQ(kept.cameras_by_name.at("cam-0"), 0u);
  EXPECT_EQ(kept.cameras_by_name.at("cam-1"), 1u);
  kavor_runtime_destroy(a.runtime);
}

}  // namespace
