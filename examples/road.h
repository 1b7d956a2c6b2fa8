#pragma once

// The whole road of a synthetic take through the three libraries, driven only through their C
// headers as a capture host drives them; the example host, its end-to-end test and the whole-road
// benchmark all run this one road.
//
// Live, per exposure and camera: the frame is rendered, run through the detector, encoded as the
// binary observation, decoded, accepted, queued for the journal while the take is recorded, and
// pushed into the live coordinator, whose timer flushes on the take's clock. Every released
// exposure is prepared, computed on the pool and finished, guided by the tracker, into a JSON and
// a CBOR document: two output streams, each an owner with its own tracker, since a plan is
// finished once into one document. The take is recorded from the twentieth exposure on to the
// last twentieth; before and after it the stream runs live without a take.
//
// Replay: the journal is read back through a coordinator in replay mode with the recording window
// and fresh output owners, and every replayed document is compared with the live one. They agree,
// but for the time members and the playback generation, by construction: each plan is prepared
// only after the previous one of its stream is finished; the journal offset of each observation
// is the live coordinator clock at its push, and replay pushes and runs the timer on that clock;
// source id and take id are the same; and only the take's documents are compared.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kavor_geometry.h"
#include "kavor_runtime.h"

namespace kavor_road {

struct Options {
  int cameras = 8;      // on a ring, within kCameraRange
  int markers = 40;     // every camera sees every marker; within marker_range
  int exposures = 600;  // live exposures, 100 a second of the take's clock; within kExposureRange
  int workers = 4;      // the reconstruction pool, the calling thread included; within kWorkerRange
  int distractors = 3;  // bright blobs in every camera that no marker makes
  // A camera facing glare (none when negative): 64 more blobs, so admission refuses its every
  // frame, and every group lacks it and leaves on its time-out.
  int glare_camera = -1;
  std::uint64_t seed = 1;
  std::string directory;  // created when missing; none of the road's files may exist in it yet
};

// What the road serves: Road refuses options outside these ranges, and the example host refuses
// them before it starts.
struct Range {
  int low;
  int high;
  constexpr bool holds(int value) const { return value >= low && value <= high; }
};
std::string to_string(Range range);  // "2 to 16"

// Two views make a point; a reconstruction takes at most KAVOR_MAX_CAMERAS.
inline constexpr Range kCameraRange = {2, KAVOR_MAX_CAMERAS};
// The pool's own range (kavor_executor_create).
inline constexpr Range kWorkerRange = {1, 16};
// Ten minutes of the take's clock. The take's documents stay in memory until the replay has been
// compared with them, about 61 kB an exposure with 16 cameras and 60 markers (3.7 GB at most), and
// the files take about 160 kB an exposure (9.5 GB).
inline constexpr Range kExposureRange = {1, 60'000};
// The markers that options.cameras cameras (within kCameraRange) serve: every frame's blobs,
// markers and distractors, within the KAVOR_MAX_CAMERA_DETECTIONS that admission lets through,
// and with some camera counts fewer, where the association search would run out of room.
Range marker_range(const Options& options);

// Where the host's time goes. Rendering stands in for the cameras and is not part of the road.
enum Stage {
  kRender,       // the synthetic frames
  kDetect,       // kavor_detector_run
  kEncode,       // the host's encoding and kavor_runtime_decode
  kIntake,       // acceptor, coordinator push, flush and pop
  kReconstruct,  // output prepare and compute, both streams
  kDocuments,    // output finish, both streams, and writing the documents out
  kJournal,      // journal submit (live), read (replay)
  kStageCount
};
extern const std::array<const char*, kStageCount> kStageNames;

// One exposure that a coordinator released and both streams finished.
struct Released {
  std::uint64_t trigger_id = 0;
  bool in_take = false;
  std::uint32_t points = 0;
  std::uint32_t search_mode = 0;  // KavorSearchMode
  int matched = 0;                // markers found (live only)
  double max_error_m = 0.0;       // largest distance of a found marker's point (live only)
};

struct LiveSummary {
  std::uint64_t exposures = 0;       // captured: every camera's frame detected and pushed
  std::uint64_t frames = 0;
  std::uint64_t detections = 0;
  std::uint64_t crowded_frames = 0;  // more than 64 detections: admission refuses them
  std::array<std::uint64_t, kStageCount> stage_ns{};
  std::array<std::uint64_t, 18> accept_results{};  // by KavorAcceptResult, 0 to 17
  std::uint64_t accept_failures = 0;
  std::uint64_t missed_frames = 0;   // summed over the nodes' sessions
  KavorCoordinatorStats coordinator{};  // at the end; its epoch view is not kept
  std::uint64_t released = 0;
  std::uint64_t documents = 0;  // JSON and binary together
  std::uint64_t take_documents = 0;
  std::uint64_t points = 0;
  std::uint32_t min_points = 0;
  std::uint32_t max_points = 0;
  std::uint64_t markers_expected = 0;  // markers of the released exposures
  std::uint64_t markers_matched = 0;
  std::uint64_t extra_points = 0;
  std::vector<double> errors_m;  // every found marker's distance from its point
  std::array<std::uint64_t, 6> search_modes{};  // by KavorSearchMode, 1 to 5
  KavorJournalWriterStats journal{};
  std::uint64_t journal_bytes = 0;
  std::uint64_t journal_finish_ns = 0;  // writing out the queue and syncing, once per take
};

struct ReplaySummary {
  std::uint64_t records = 0;     // journal records read and pushed
  std::uint64_t push_again = 0;  // pushes repeated after a pop (back-pressure)
  std::uint64_t released = 0;
  std::uint64_t compared = 0;    // exposures whose two documents were compared with the live ones
  std::uint64_t different = 0;
  std::string first_difference;
  std::array<std::uint64_t, kStageCount> stage_ns{};
  KavorCoordinatorStats coordinator{};
};

struct Paths {
  std::string directory;
  std::string live_json;    // one JSON document per line
  std::string live_cbor;    // the binary documents one after the other
  std::string journal;
  std::string replay_json;
  std::string replay_cbor;

  // The road's files in `directory`, which the road creates when it is missing. It creates every
  // file anew and refuses to overwrite one.
  static Paths in(const std::string& directory);
  std::array<std::string, 5> files() const { return {live_json, live_cbor, journal, replay_json, replay_cbor}; }
};

class Road {
 public:
  // Sets up every handle in the order they depend on one another. Throws std::runtime_error with
  // the library's message when a step is refused.
  explicit Road(const Options& options);
  ~Road();
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  const Options& options() const;
  const Paths& paths() const;

  // Renders the frames of live exposure `exposure` (0 up to options().exposures, in order).
  void render(int exposure);
  // The road of the rendered frames; answers the exposures released on the way.
  std::vector<Released> capture(int exposure);
  // Closes the recording, releases what is pending and finishes the journal and the files.
  void end_live();
  // Replays the journal and compares the documents; after end_live, once.
  void replay();

  const LiveSummary& live() const;
  const ReplaySummary& replayed() const;
  // Every step that failed, with its message; at most the first 20, and their count.
  const std::vector<std::string>& failures() const;
  std::uint64_t failure_count() const;
  // Nothing failed, the take gave documents, and replay gave the same ones.
  bool passed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavor_road
