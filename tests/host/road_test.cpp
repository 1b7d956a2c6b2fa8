// The example host's whole road on a small take: four cameras, six markers, forty exposures.
// Every frame is detected, encoded, accepted and pushed; every exposure gives its two documents
// with every marker within a fraction of a millimetre; the take's observations are journaled and
// replayed into the same documents, and the comparison that says so does see a changed document.
// Then the same with one camera refused throughout, so that groups leave on their time-out.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "documents.h"
#include "road.h"
#include "support/json_check.h"

namespace {

using kavor_road::Road;

constexpr int kCameras = 4;
constexpr int kExposures = 40;
constexpr int kTake = kExposures - 2 * (kExposures / 20);  // the middle, without a twentieth at each end

std::string new_directory() {
  std::string pattern = ::testing::TempDir() + "kavor-road-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

kavor_road::Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options.cameras = kCameras;
    options.markers = 6;
    options.exposures = kExposures;
    options.workers = 2;
    options.directory = new_directory();
    ASSERT_FALSE(options.directory.empty());
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(options.directory, ignored);
  }

  kavor_road::Options options;
};

TEST_F(RoadTest, LiveTakeReplaysIntoTheSameDocuments) {
  Road road(options);
  std::vector<kavor_road::Released> released;
  for (int k = 0; k < kExposures; ++k) {
    road.render(k);
    for (const kavor_road::Released& r : road.capture(k)) released.push_back(r);
  }
  road.end_live();
  road.replay();
  for (const std::string& failure : road.failures()) ADD_FAILURE() << failure;

  // Live: one exposure per trigger, released in order, every marker found close to the truth.
  const kavor_road::LiveSummary& live = road.live();
  ASSERT_EQ(released.size(), static_cast<std::size_t>(kExposures));
  for (int k = 0; k < kExposures; ++k) {
    EXPECT_EQ(released[k].trigger_id, static_cast<std::uint64_t>(k + 1));
    EXPECT_EQ(released[k].matched, options.markers) << "trigger " << k + 1;
    EXPECT_LT(released[k].max_error_m, 1.5e-3) << "trigger " << k + 1;
  }
  EXPECT_EQ(live.extra_points, 0u);
  EXPECT_EQ(live.accept_results[KAVOR_ACCEPT_ACCEPTED], static_cast<std::uint64_t>(kCameras * kExposures));
  EXPECT_EQ(live.missed_frames, 0u);
  EXPECT_EQ(live.coordinator.late + live.coordinator.rejected + live.coordinator.overflows, 0u);
  EXPECT_EQ(live.take_documents, static_cast<std::uint64_t>(kTake));
  // The tracker guides the search once it holds tracks: most exposures reuse the predictions.
  EXPECT_GT(live.search_modes[KAVOR_SEARCH_GUIDED_RESIDUAL], static_cast<std::uint64_t>(kExposures / 2));

  // Recording: the take's observations, every one of them.
  EXPECT_EQ(live.journal.written, static_cast<std::uint64_t>(kCameras * kTake));
  EXPECT_EQ(live.journal.failed, 0u);

  // Replay: the take's exposures again, each pair of documents equal to the live pair.
  const kavor_road::ReplaySummary& replay = road.replayed();
  EXPECT_EQ(replay.records, static_cast<std::uint64_t>(kCameras * kTake));
  EXPECT_EQ(replay.compared, static_cast<std::uint64_t>(kTake));
  EXPECT_EQ(replay.different, 0u) << replay.first_difference;
  EXPECT_TRUE(road.passed());

  // The files: one valid JSON document per line, and the binary documents back to back.
  const kavor_road::Paths& paths = road.paths();
  const std::vector<std::string> live_json = lines(paths.live_json);
  const std::vector<std::string> replay_json = lines(paths.replay_json);
  ASSERT_EQ(live_json.size(), static_cast<std::size_t>(kExposures));
  ASSERT_EQ(replay_json.size(), static_cast<std::size_t>(kTake));
  for (const std::string& document : live_json) EXPECT_EQ(kavor_test::json_problem(document), "");
  const kavor_road::Bytes live_cbor = file_bytes(paths.live_cbor);
  ASSERT_FALSE(live_cbor.empty());
  EXPECT_EQ(live_cbor[0], 0x95);  // an array of 21

  // The comparison leaves out exactly what measures time and the playback generation: the raw
  // documents differ, the edited ones do not, and a changed point is seen.
  const int lead = kExposures / 20;
  const std::string& original = live_json[lead];
  const std::string& replayed = replay_json[0];
  EXPECT_NE(original, replayed);
  EXPECT_EQ(kavor_road::json_difference(original, replayed), "");
  EXPECT_NE(replayed.find("\"playback_generation\":\"1\""), std::string::npos);
  std::string moved = replayed;
  const std::size_t at = moved.find("\"xyz_m\":[") + 10;
  moved[at] = moved[at] == '1' ? '2' : '1';
  EXPECT_NE(kavor_road::json_difference(original, moved), "");
}

// A camera facing glare sends frames of more than 64 blobs, which admission refuses: every group
// lacks that camera and leaves on its time-out, at the timer or at a later push, and the groups
// still waiting when recording ends leave the take (the window's exclusions), so replay filters
// their observations. The other three cameras still find every marker, and replay still gives
// the take's documents.
TEST_F(RoadTest, GroupsWithoutARefusedCameraTimeOutAndReplayTheSame) {
  options.glare_camera = kCameras - 1;
  Road road(options);
  for (int k = 0; k < kExposures; ++k) {
    road.render(k);
    road.capture(k);
  }
  road.end_live();
  road.replay();
  for (const std::string& failure : road.failures()) ADD_FAILURE() << failure;

  const kavor_road::LiveSummary& live = road.live();
  EXPECT_EQ(live.crowded_frames, static_cast<std::uint64_t>(kExposures));
  EXPECT_EQ(live.coordinator.rejected, static_cast<std::uint64_t>(kExposures));
  EXPECT_EQ(live.released, static_cast<std::uint64_t>(kExposures));
  EXPECT_EQ(live.markers_matched, live.markers_expected);
  EXPECT_EQ(live.extra_points, 0u);
  // The journal holds what the acceptor passed, refused frames included.
  EXPECT_EQ(live.journal.written, static_cast<std::uint64_t>(kCameras * kTake));

  const kavor_road::ReplaySummary& replay = road.replayed();
  const std::uint64_t excluded = static_cast<std::uint64_t>(kTake) - live.take_documents;
  EXPECT_GT(excluded, 0u);
  EXPECT_EQ(replay.coordinator.filtered, kCameras * excluded);
  EXPECT_EQ(replay.coordinator.rejected, live.take_documents);
  EXPECT_EQ(replay.compared, live.take_documents);
  EXPECT_EQ(replay.different, 0u) << replay.first_difference;
  EXPECT_TRUE(road.passed());
}

}  // namespace
