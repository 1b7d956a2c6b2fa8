// The road refuses options it cannot serve, and a scene whose markers cannot be placed ends with
// an error instead of drawing forever.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "road.h"
#include "scene.h"

namespace {

using kavor_road::Options;

// The road itself takes no options it cannot serve: it refuses them before it draws the scene.
TEST(RoadOptionsTest, RefusedBeforeTheSceneIsDrawn) {
  struct Case {
    const char* name;
    void (*edit)(Options&);
    const char* message;
  };
  const Case cases[] = {
      {"cameras", [](Options& o) { o.cameras = 17; }, "cameras: 2 to 16"},
      {"markers beyond admission", [](Options& o) { o.markers = 300; },
       "markers: 1 to 61 with 8 cameras and 3 distractors"},
      {"distractors take the markers' room",
       [](Options& o) {
         o.distractors = 10;
         o.markers = 55;
       },
       "markers: 1 to 54 with 8 cameras and 10 distractors"},
      {"exposures", [](Options& o) { o.exposures = 0; }, "exposures: 1 to 60000"},
      {"workers", [](Options& o) { o.workers = 0; }, "workers: 1 to 16"},
  };
  for (const Case& c : cases) {
    Options options;
    options.directory = ::testing::TempDir() + "kavor-never-created";
    c.edit(options);
    try {
      kavor_road::Road road(options);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(options.directory)) << c.name;
  }
}

// Sixteen cameras hold about eighty markers 14 px apart: the draws for the next one run out, and
// the scene ends with an error, after every marker that the road serves had its place.
TEST(SceneTest, MarkersThatCannotBePlacedEndWithAnError) {
  const std::string prefix = "cannot place marker ";
  try {
    kavor_road::Scene scene(16, 300, 3, -1, 1);
    FAIL() << "300 markers placed";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
    Options served;
    served.cameras = 16;
    EXPECT_GT(std::atoi(message.c_str() + prefix.size()), kavor_road::marker_range(served).high) << message;
  }
}

}  // namespace
