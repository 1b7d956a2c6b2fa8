// The example host refuses what the road cannot serve before it starts: every option's range,
// malformed and missing values, unknown options and an output directory that cannot take the take,
// each with one line naming the option and its range. The road refuses the same ranges, and a
// scene whose markers cannot be placed ends with an error instead of drawing forever.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "command_line.h"
#include "road.h"
#include "scene.h"

namespace {

using kavor_road::CommandLine;
using kavor_road::Options;

// The range text for --out, shared by the "needs a value" message and the "takes ..., not"
// message, so a change to its wording is made here once for every directory case below.
constexpr const char* kDirectoryText =
    "a directory without live.jsonl, live.cbor, take.journal, replay.jsonl or replay.cbor in it";

// A temporary directory with a plain file, a directory holding one of the road's files and an
// empty directory. "@/" in a case's arguments and message stands for it.
class CommandLineTest : public ::testing::Test {
 protected:
  // Builds the three entries the cases name: a plain file for "a file" and "below a file", a
  // directory already holding take.journal for "an earlier take", and an empty directory for the
  // two accepted directory cases.
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "kavor-command-line-XXXXXX";
    // mkdtemp rewrites the XXXXXX in the buffer of pattern itself, so pattern then holds the
    // created directory's name; a null return ends SetUp here with a fatal failure.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root = pattern;
    std::ofstream(root + "/file") << "x";
    std::filesystem::create_directory(root + "/taken");
    std::ofstream(root + "/taken/take.journal") << "x";
    std::filesystem::create_directory(root + "/empty");
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload reports a failed removal into ignored instead of throwing, so
    // cleanup never fails the test.
    std::filesystem::remove_all(root, ignored);
  }

  std::string expand(std::string text) const {
    // Only the "@" of each "@/" is replaced, keeping the slash: with root
    // "/tmp/kavor-command-line-abc123", "@/file/take" becomes
    // "/tmp/kavor-command-line-abc123/file/take".
    for (std::size_t at; (at = text.find("@/")) != std::string::npos;) text.replace(at, 1, root);
    return text;
  }

  CommandLine read(const std::vector<std::string>& arguments) const {
    std::vector<std::string> expanded;
    // The expanded strings are all stored before any c_str pointer is taken, because a push_back
    // that grows the vector can move short strings and leave earlier pointers dangling.
    for (const std::string& a : arguments) expanded.push_back(expand(a));
    // argv[0] is the program name, so the arguments under test start at index 1 as they would from
    // main.
    std::vector<const char*> argv = {"kavor_capture"};
    for (const std::string& a : expanded) argv.push_back(a.c_str());
    // A default-constructed Options supplies the starting values, which the "defaults" acceptance
    // case compares against its own default Options.
    Options defaults;
    return kavor_road::read_command_line(static_cast<int>(argv.size()), argv.data(), defaults);
  }

  std::string root;
};

// Each case must stop the run with kUsageError and the exact message, with "@/" expanded the same
// way in the arguments and in the expected text.
TEST_F(CommandLineTest, RefusalsNameTheOptionAndItsRange) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;
  };
  // Every unknown-option message ends with this list of all six options.
  const std::string others = ": the options are --cameras, --markers, --exposures, --workers, --out and --help";
  // Values are separate tokens of plain digits only: no "=", sign, blank, fraction or value beyond
  // int, and a following option counts as a missing value. The markers' upper bound depends on the
  // camera count whichever comes first, and uses the default 8 cameras when none is given.
  const std::vector<Case> cases = {
      {"unknown option", {"--bogus", "1"}, "unknown option \"--bogus\"" + others},
      {"argument that is no option", {"8"}, "unknown option \"8\"" + others},
      {"option joined to its value", {"--cameras=4"}, "unknown option \"--cameras=4\"" + others},
      {"unknown after a good one", {"--cameras", "4", "-x"}, "unknown option \"-x\"" + others},
      {"missing last value", {"--exposures"}, "--exposures needs a value: a whole number from 1 to 60000"},
      {"option where the value belongs",
       {"--cameras", "--markers", "4"},
       "--cameras needs a value: a whole number from 2 to 16"},
      {"letters", {"--cameras", "abc"}, "--cameras takes a whole number from 2 to 16, not \"abc\""},
      {"empty number", {"--cameras", ""}, "--cameras takes a whole number from 2 to 16, not \"\""},
      {"fraction", {"--cameras", "4.0"}, "--cameras takes a whole number from 2 to 16, not \"4.0\""},
      {"sign", {"--cameras", "+4"}, "--cameras takes a whole number from 2 to 16, not \"+4\""},
      {"blank", {"--cameras", " 4"}, "--cameras takes a whole number from 2 to 16, not \" 4\""},
      {"beyond int", {"--cameras", "4294967298"}, "--cameras takes a whole number from 2 to 16, not \"4294967298\""},
      {"one camera", {"--cameras", "1"}, "--cameras takes a whole number from 2 to 16, not \"1\""},
      {"too many cameras", {"--cameras", "17"}, "--cameras takes a whole number from 2 to 16, not \"17\""},
      {"no markers", {"--markers", "0"}, "--markers takes a whole number from 1 to 61 with 8 cameras, not \"0\""},
      {"negative markers",
       {"--markers", "-1"},
       "--markers takes a whole number from 1 to 61 with 8 cameras, not \"-1\""},
      // 61 markers and 3 distractors are the 64 blobs that admission lets through.
      {"more blobs than admission takes",
       {"--markers", "62"},
       "--markers takes a whole number from 1 to 61 with 8 cameras, not \"62\""},
      {"markers that never place",
       {"--markers", "300"},
       "--markers takes a whole number from 1 to 61 with 8 cameras, not \"300\""},
      // Where the association search runs out of room first; the cameras may come later.
      {"hypotheses of 6 cameras",
       {"--markers", "53", "--cameras", "6"},
       "--markers takes a whole number from 1 to 52 with 6 cameras, not \"53\""},
      {"hypotheses of 7 cameras",
       {"--cameras", "7", "--markers", "46"},
       "--markers takes a whole number from 1 to 45 with 7 cameras, not \"46\""},
      {"seeds of 16 cameras",
       {"--cameras", "16", "--markers", "61"},
       "--markers takes a whole number from 1 to 60 with 16 cameras, not \"61\""},
      {"missing markers", {"--markers"}, "--markers needs a value: a whole number from 1 to 61 with 8 cameras"},
      {"no exposures", {"--exposures", "0"}, "--exposures takes a whole number from 1 to 60000, not \"0\""},
      {"too many exposures",
       {"--exposures", "60001"},
       "--exposures takes a whole number from 1 to 60000, not \"60001\""},
      {"no workers", {"--workers", "0"}, "--workers takes a whole number from 1 to 16, not \"0\""},
      {"too many workers", {"--workers", "17"}, "--workers takes a whole number from 1 to 16, not \"17\""},
      {"missing directory", {"--out"}, std::string("--out needs a value: ") + kDirectoryText},
      {"empty directory name", {"--out", ""}, std::string("--out takes ") + kDirectoryText + ", not \"\""},
      {"a file", {"--out", "@/file"}, std::string("--out takes ") + kDirectoryText + ", not \"@/file\""},
      {"below a file",
       {"--out", "@/file/take"},
       std::string("--out takes ") + kDirectoryText + ", not \"@/file/take\""},
      {"an earlier take", {"--out", "@/taken"}, std::string("--out takes ") + kDirectoryText + ", not \"@/taken\""},
  };
  // Every case runs even after one fails, and each expectation carries the case name so the
  // failing case can be told apart.
  for (const Case& c : cases) {
    const CommandLine line = read(c.arguments);
    EXPECT_FALSE(line.run) << c.name;
    EXPECT_EQ(line.exit_status, kavor_road::kUsageError) << c.name;
    EXPECT_EQ(line.message, expand(c.message)) << c.name;
  }
}

TEST_F(CommandLineTest, AcceptedOptionsReachTheRoad) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    // The four numbers are compared as one array, so a mismatch prints all four values together.
    std::array<int, 4> numbers;  // cameras, markers, exposures, workers
    std::string directory;
  };
  const Options d;
  // "highest" uses 60 markers because 16 cameras allow only 60, while 61 needs 15 cameras; "007"
  // reads as 7, and a directory path that does not exist yet is accepted.
  const std::vector<Case> cases = {
      {"defaults", {}, {d.cameras, d.markers, d.exposures, d.workers}, ""},
      {"lowest", {"--cameras", "2", "--markers", "1", "--exposures", "1", "--workers", "1"}, {2, 1, 1, 1}, ""},
      {"highest",
       {"--cameras", "16", "--markers", "60", "--exposures", "60000", "--workers", "16"},
       {16, 60, 60000, 16},
       ""},
      {"markers against cameras given later",
       {"--markers", "52", "--cameras", "6"},
       {6, 52, d.exposures, d.workers},
       ""},
      {"the most markers", {"--markers", "61", "--cameras", "15"}, {15, 61, d.exposures, d.workers}, ""},
      {"leading zeros", {"--workers", "007"}, {d.cameras, d.markers, d.exposures, 7}, ""},
      {"an empty directory", {"--out", "@/empty"}, {d.cameras, d.markers, d.exposures, d.workers}, "@/empty"},
      {"a new directory", {"--out", "@/empty/a/b"}, {d.cameras, d.markers, d.exposures, d.workers}, "@/empty/a/b"},
  };
  for (const Case& c : cases) {
    const CommandLine line = read(c.arguments);
    ASSERT_TRUE(line.run) << c.name << ": " << line.message;
    const Options& o = line.options;
    EXPECT_EQ((std::array<int, 4>{o.cameras, o.markers, o.exposures, o.workers}), c.numbers) << c.name;
    EXPECT_EQ(o.directory, expand(c.directory)) << c.name;
  }
  // The nested path accepted above must still be absent, so reading the options creates no
  // directories.
  EXPECT_FALSE(std::filesystem::exists(root + "/empty/a")) << "reading the options creates nothing";

  // With --help after a good option and before an unknown one, the expected result is no run, exit
  // status 0 and no message, so the --bogus that follows is not refused.
  const CommandLine help = read({"--cameras", "4", "--help", "--bogus"});
  EXPECT_FALSE(help.run);
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.message, "");
}

// The road itself takes no options it cannot serve: it refuses them before it draws the scene.
TEST(RoadOptionsTest, RefusedBeforeTheSceneIsDrawn) {
  struct Case {
    const char* name;
    // Each edit is a captureless lambda, which converts to this plain function pointer.
    void (*edit)(Options&);
    const char* message;
  };
  const Case cases[] = {
      {"cameras", [](Options& o) { o.cameras = 17; }, "cameras: 2 to 16"},
      {"markers beyond admission", [](Options& o) { o.markers = 300; },
       "markers: 1 to 61 with 8 cameras and 3 distractors"},
      {"distractors take the markers' room",
       [](Options& o) {
         // Markers and distractors share the 64 blobs that admission takes: 54 plus 10 is 64, just
         // as 61 plus the default 3 is 64, so 55 is refused.
         o.distractors = 10;
         o.markers = 55;
       },
       "markers: 1 to 54 with 8 cameras and 10 distractors"},
      {"exposures", [](Options& o) { o.exposures = 0; }, "exposures: 1 to 60000"},
      {"workers", [](Options& o) { o.workers = 0; }, "workers: 1 to 16"},
  };
  for (const Case& c : cases) {
    Options options;
    // This directory is never created; the check after the try shows that a refused Road leaves
    // nothing on disk.
    options.directory = ::testing::TempDir() + "kavor-never-created";
    c.edit(options);
    // Only std::runtime_error is caught, so any other exception escapes and fails the test. If
    // construction returns, the options were accepted and the case fails.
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
    // rfind with position 0 can only match at the start, so this asserts that the message begins
    // with the prefix.
    ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
    Options served;
    served.cameras = 16;
    // The number after the prefix must exceed the highest marker count served with 16 cameras (60,
    // as the refusals show). For example, "cannot place marker 78" passes because 78 > 60, which
    // means every served marker was placed before the draws ran out.
    EXPECT_GT(std::atoi(message.c_str() + prefix.size()), kavor_road::marker_range(served).high) << message;
  }
}

}  // namespace
