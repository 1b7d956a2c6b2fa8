#include "road.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "documents.h"
#include "kavor_detector.h"
#include "kavor_geometry.h"
#include "scene.h"
#include "support/observation_builder.h"
#include "support/tracking_options.h"

namespace kavor_road {

const std::array<const char*, kStageCount> kStageNames = {"render",         "detection",     "encoding",
                                                          "acceptor+coordinator", "reconstruction", "documents",
                                                          "journal"};

namespace {

// The take's clock, which the coordinator's clock_ns and the journal offsets follow: trigger k
// (from 0) fires at kFirstTriggerNs + k periods; camera c's observation arrives kLatencyNs later,
// and kStaggerNs after camera c - 1's, all before the next trigger.
constexpr std::uint64_t kFirstTriggerNs = 1'000'000'000;
constexpr std::uint64_t kPeriodNs = 10'000'000;  // 100 Hz
constexpr std::uint64_t kLatencyNs = 1'000'000;
constexpr std::uint64_t kStaggerNs = 25'000;
// A group missing a camera leaves after two periods; the timer ticks at a tenth of that.
constexpr std::uint64_t kGroupTimeoutNs = 20'000'000;
constexpr std::uint64_t kTickNs = 2'000'000;

constexpr std::string_view kSource = "synthetic-rig";
constexpr std::string_view kEpoch = "sim-epoch-1";
constexpr std::string_view kTake = "take-1";
constexpr std::string_view kTrackPrefix = "trk-";
constexpr std::uint64_t kConfigRevision = 1;
constexpr std::uint64_t kReplayPlayback = 1;

constexpr std::uint32_t kJournalRecords = 65536;
constexpr std::uint64_t kJournalBytes = 256u << 20;
constexpr std::size_t kKeptFailures = 20;

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

KavorStringView sv(std::string_view text) { return {text.data(), text.size()}; }
std::string_view str(KavorStringView view) { return {view.data, view.size}; }

template <auto Destroy>
struct Deleter {
  template <class T>
  void operator()(T* handle) const {
    Destroy(handle);
  }
};
template <class T, auto Destroy>
using Handle = std::unique_ptr<T, Deleter<Destroy>>;

using RuntimePtr = Handle<KavorRuntime, kavor_runtime_destroy>;
using CoordinatorPtr = Handle<KavorCoordinator, kavor_coordinator_destroy>;
using AcceptorPtr = Handle<KavorAcceptor, kavor_acceptor_destroy>;
using ExecutorPtr = Handle<KavorExecutor, kavor_executor_destroy>;
using TrackerPtr = Handle<KavorTracker, kavor_tracker_destroy>;
using OwnerPtr = Handle<KavorOutputOwner, kavor_output_owner_destroy>;
using PlanPtr = Handle<KavorOutputPlan, kavor_output_plan_destroy>;
using BlobPtr = Handle<KavorJsonBlob, kavor_json_blob_destroy>;
using DetectorPtr = Handle<KavorDetector, kavor_detector_destroy>;
using ObservationPtr = Handle<KavorOwnedObservation, kavor_runtime_observation_destroy>;
using ExposurePtr = Handle<KavorExposure, kavor_runtime_exposure_destroy>;
using WriterPtr = Handle<KavorJournalWriter, kavor_journal_writer_destroy>;
using ReaderPtr = Handle<KavorJournalReader, kavor_journal_reader_destroy>;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A new file: never one that exists, so no earlier take is overwritten.
FilePtr create_file(const std::string& path) {
  FilePtr file(std::fopen(path.c_str(), "wbx"));
  if (!file) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  return file;
}

// Adds the time from construction to destruction to one stage.
class Timed {
 public:
  explicit Timed(std::uint64_t& total) : total_(total), start_(now_ns()) {}
  ~Timed() { total_ += now_ns() - start_; }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  std::uint64_t& total_;
  std::uint64_t start_;
};

std::uint64_t trigger_ns(std::uint64_t exposure) { return kFirstTriggerNs + exposure * kPeriodNs; }

// The calibration id and the solver profiles, JSON and CBOR, that every document of both streams
// carries, live and replayed.
struct Profiles {
  std::string calibration_id;
  std::string json;
  Bytes cbor;

  explicit Profiles(const KavorInput& calibration) {
    calibration_id = "ring-" + std::to_string(calibration.calibrated_camera_count);
    const unsigned min_views = calibration.min_views;
    json = "{\"min_views\":" + std::to_string(min_views) + ",\"max_reprojection_px\":2.0}";
    namespace item = kavor_test::cbor;
    cbor = item::cat({item::head(5, 2), item::text("min_views"), item::uint(min_views),
                      item::text("max_reprojection_px"), item::f64(2.0)});
  }
};

}  // namespace

// One output stream: an owner with its tracker, finishing every exposure into one kind of
// document, and the file the documents go to.
struct Stream {
  TrackerPtr tracker;
  OwnerPtr owner;
  FilePtr file;
  bool binary = false;
};

// What one pass (live or replay) holds: its coordinator, its two streams and its timer.
struct Pass {
  CoordinatorPtr coordinator;
  std::array<Stream, 2> streams;  // JSON, then CBOR
  std::uint64_t generation = 0;
  std::optional<std::uint64_t> next_tick;
  std::uint64_t last_clock = 0;
  std::array<std::uint64_t, kStageCount>* stage_ns = nullptr;
};

// The documents of one exposure, as both streams finished them.
struct Finished {
  Released released;
  std::string json;
  Bytes cbor;
};

struct Road::Impl {
  Options options;
  Paths paths;
  Scene scene;
  std::unique_ptr<KavorInput> calibration;
  Profiles profiles;
  std::vector<std::string> names;
  std::string node_run_id;
  std::vector<std::string> serials;

  RuntimePtr runtime;
  AcceptorPtr acceptor;
  ExecutorPtr pool;
  DetectorPtr detector;
  Pass live_pass;
  Pass replay_pass;
  WriterPtr journal;

  int take_begin = 0;
  int take_end = 0;
  bool recording = false;
  bool ended = false;
  // The window that record end returned, with its texts copied, kept for the replay.
  KavorRecordingWindow window{};
  std::vector<std::string> window_texts;

  std::vector<Frame> frames;
  int rendered = -1;
  std::unique_ptr<KavorDetections> detections = std::make_unique<KavorDetections>();
  std::vector<KavorAcceptance> acceptance;
  std::vector<Released> released_now;
  std::vector<Finished> take;  // the live take's documents, in release order

  LiveSummary live;
  ReplaySummary replay;
  std::vector<std::string> failures;
  std::uint64_t failure_count = 0;

  explicit Impl(const Options& o);

  void fail(std::string message) {
    ++failure_count;
    if (failures.size() < kKeptFailures) failures.push_back(std::move(message));
  }

  void setup_pass(Pass& pass, bool replaying);
  void setup_stream(Stream& stream, bool binary, const std::string& path);

  void record_start(std::uint64_t clock);
  void record_end();

  void tick_until(Pass& pass, std::uint64_t clock);
  int push(Pass& pass, const KavorOwnedObservation* observation, std::uint64_t clock);
  void release_all(Pass& pass);
  void drain(Pass& pass);
  void output(Pass& pass, ExposurePtr exposure);
  void took_live(Finished&& finished);
  void took_replay(Finished&& finished);
  std::optional<Finished> finish(Pass& pass, const KavorExposure* exposure);

  ObservationPtr observe(int exposure, int camera);
};

static const Options& checked(const Options& o) {
  if (o.cameras < 2 || o.cameras > KAVOR_MAX_CAMERAS) throw std::runtime_error("cameras: 2 to 16");
  if (o.markers < 1) throw std::runtime_error("markers: at least 1");
  if (o.exposures < 1) throw std::runtime_error("exposures: at least 1");
  if (o.workers < 1 || o.workers > 16) throw std::runtime_error("workers: 1 to 16");
  if (o.distractors < 0) throw std::runtime_error("distractors: 0 or more");
  if (o.directory.empty()) throw std::runtime_error("an output directory is required");
  return o;
}

Road::Impl::Impl(const Options& o)
    : options(checked(o)),
      scene(o.cameras, o.markers, o.distractors, o.glare_camera, o.seed),
      calibration(scene.calibration()),
      profiles(*calibration) {
  live_pass.stage_ns = &live.stage_ns;
  replay_pass.stage_ns = &replay.stage_ns;
  const int lead = o.exposures / 20;
  take_begin = lead;
  take_end = o.exposures - lead;

  namespace fs = std::filesystem;
  paths.directory = o.directory;
  fs::create_directories(paths.directory);
  const fs::path dir(paths.directory);
  paths.live_json = (dir / "live.jsonl").string();
  paths.live_cbor = (dir / "live.cbor").string();
  paths.journal = (dir / "take.journal").string();
  paths.replay_json = (dir / "replay.jsonl").string();
  paths.replay_cbor = (dir / "replay.cbor").string();

  for (int c = 0; c < o.cameras; ++c) {
    char name[16];
    std::snprintf(name, sizeof name, "cam-%02d", c);
    names.push_back(name);
    serials.push_back("SN" + std::to_string(24117000 + c));
  }
  node_run_id = "run-" + std::to_string(o.seed);
  frames.resize(static_cast<std::size_t>(o.cameras));
  acceptance.resize(static_cast<std::size_t>(o.cameras));

  char error[512] = "";
  // 1. The runtime: calibration and one camera name per camera, the node id of its observations.
  std::vector<KavorStringView> views;
  for (const std::string& name : names) views.push_back(sv(name));
  runtime.reset(kavor_runtime_create(calibration.get(), views.data(), error, sizeof error));
  if (!runtime) throw std::runtime_error(std::string("runtime: ") + error);
  // 2. The coordinator (in setup_pass) and the acceptor with one session per node.
  acceptor.reset(kavor_acceptor_create());
  if (!acceptor) throw std::runtime_error("acceptor: out of memory");
  for (int c = 0; c < o.cameras; ++c) {
    const KavorSessionConfig session{sv(names[c]), sv(node_run_id), sv(serials[c]), sv("mono8-0"),
                                     kConfigRevision, 1, 1};
    if (kavor_acceptor_session(acceptor.get(), &session, 0, error, sizeof error) != 0) {
      throw std::runtime_error(std::string("acceptor session: ") + error);
    }
  }
  // 3. The pool; the trackers come with their streams.
  pool.reset(kavor_executor_create(static_cast<std::uint32_t>(o.workers), 1, error, sizeof error));
  if (!pool) throw std::runtime_error(std::string("pool: ") + error);
  // 4 and 5. Output owners, then the live source context.
  setup_pass(live_pass, false);
  // 6. One detector for the one thread that detects.
  detector.reset(kavor_detector_create(error, sizeof error));
  if (!detector) throw std::runtime_error(std::string("detector: ") + error);
}

void Road::Impl::setup_stream(Stream& stream, bool binary, const std::string& path) {
  char error[512] = "";
  const KavorTrackingOptions tracking = kavor_test::capture_tracking_options();
  stream.tracker.reset(kavor_tracker_create(&tracking, error, sizeof error));
  if (!stream.tracker) throw std::runtime_error(std::string("tracker: ") + error);
  KavorOutputSettings settings{};
  settings.abi_version = static_cast<std::uint32_t>(kavor_output_abi());
  settings.guided = 1;
  settings.full_search_interval = 30;
  settings.prediction_max_age_s = tracking.max_missing_s;
  settings.guidance_template.prior_min_views = 4;
  settings.guidance_template.prior_radius_px = 6.0;
  settings.guidance_template.prior_rms_ratio = 0.5;
  settings.calibration_id = sv(profiles.calibration_id);
  settings.solver_revision = sv(kavor_solver_revision());
  settings.solver_profile = sv(profiles.json);
  stream.owner.reset(kavor_output_owner_create(&settings, stream.tracker.get(), error, sizeof error));
  if (!stream.owner) throw std::runtime_error(std::string("output owner: ") + error);
  stream.binary = binary;
  stream.file = create_file(path);
}

void Road::Impl::setup_pass(Pass& pass, bool replaying) {
  char error[512] = "";
  pass.coordinator.reset(kavor_coordinator_create(runtime.get(), kGroupTimeoutNs, error, sizeof error));
  if (!pass.coordinator) throw std::runtime_error(std::string("coordinator: ") + error);
  setup_stream(pass.streams[0], false, replaying ? paths.replay_json : paths.live_json);
  setup_stream(pass.streams[1], true, replaying ? paths.replay_cbor : paths.live_cbor);
  const KavorStringView take = replaying ? sv(kTake) : KavorStringView{nullptr, 0};
  const std::uint64_t playback = replaying ? kReplayPlayback : 0;
  if (kavor_coordinator_context(pass.coordinator.get(), replaying ? 0 : 1, sv(kSource), playback, take, error,
                                sizeof error) != 0) {
    throw std::runtime_error(std::string("coordinator context: ") + error);
  }
  if (replaying && kavor_coordinator_replay_window(pass.coordinator.get(), &window, error, sizeof error) != 0) {
    throw std::runtime_error(std::string("replay window: ") + error);
  }
  KavorCoordinatorStats stats{};
  kavor_coordinator_stats(pass.coordinator.get(), &stats);
  pass.generation = stats.generation;
  for (Stream& s : pass.streams) kavor_output_reset(s.owner.get(), pass.generation);
}

void Road::Impl::record_start(std::uint64_t clock) {
  char error[512] = "";
  journal.reset(kavor_journal_writer_create(paths.journal.c_str(), kJournalRecords, kJournalBytes, error,
                                            sizeof error));
  if (!journal) throw std::runtime_error("journal " + paths.journal + ": " + error);
  KavorRecordingWindow opened{};
  if (kavor_coordinator_record_start(live_pass.coordinator.get(), clock, sv(kTake), &opened, error, sizeof error) !=
      0) {
    throw std::runtime_error(std::string("record start: ") + error);
  }
  recording = true;
}

void Road::Impl::record_end() {
  KavorRecordingWindow closed{};
  if (kavor_coordinator_record_end(live_pass.coordinator.get(), &closed) != 0) {
    fail("record end: the recording was not open");
    return;
  }
  recording = false;
  // The views point into the coordinator: copy the texts first, then point the kept window at
  // the copies, which the reserve keeps in place.
  window_texts.reserve(1 + KAVOR_MAX_WINDOW_EXCLUSIONS);
  window_texts.emplace_back(str(closed.epoch_id));
  for (std::uint32_t k = 0; k < closed.exclusion_count; ++k) {
    window_texts.emplace_back(str(closed.exclusions[k].epoch_id));
  }
  window = closed;
  window.epoch_id = sv(window_texts[0]);
  for (std::uint32_t k = 0; k < closed.exclusion_count; ++k) {
    window.exclusions[k].epoch_id = sv(window_texts[1 + k]);
  }
}

// The timer: a flush at every tick of the take's clock up to `clock`, before what happens at it.
// Both passes run the same ticks, since they see the same clock values.
void Road::Impl::tick_until(Pass& pass, std::uint64_t clock) {
  if (!pass.next_tick) pass.next_tick = clock - clock % kTickNs;
  while (*pass.next_tick <= clock) {
    {
      Timed timed((*pass.stage_ns)[kIntake]);
      char error[512] = "";
      const int status = kavor_coordinator_flush(pass.coordinator.get(), now_ns(), *pass.next_tick, 0, 0, error,
                                                 sizeof error);
      // In replay, eight released groups waiting is back-pressure: the drain below makes room.
      if (status != KAVOR_COORDINATOR_OK && status != KAVOR_COORDINATOR_READY_FULL) {
        fail("flush at " + std::to_string(*pass.next_tick) + ": status " + std::to_string(status) + " " + error);
      }
    }
    drain(pass);
    *pass.next_tick += kTickNs;
  }
  pass.last_clock = std::max(pass.last_clock, clock);
}

int Road::Impl::push(Pass& pass, const KavorOwnedObservation* observation, std::uint64_t clock) {
  for (;;) {
    int status;
    char error[512] = "";
    {
      Timed timed((*pass.stage_ns)[kIntake]);
      status = kavor_coordinator_push(pass.coordinator.get(), observation, now_ns(), clock, 0, error, sizeof error);
    }
    if (status == KAVOR_COORDINATOR_PUSH_AGAIN) {
      ++replay.push_again;
      drain(pass);
      continue;
    }
    if (status != KAVOR_COORDINATOR_OK) fail("push: status " + std::to_string(status) + " " + error);
    drain(pass);
    return status;
  }
}

// Releases whatever is still pending, complete or not, and takes it out.
void Road::Impl::release_all(Pass& pass) {
  tick_until(pass, pass.last_clock + kGroupTimeoutNs);
  for (;;) {
    KavorCoordinatorStats stats{};
    kavor_coordinator_stats(pass.coordinator.get(), &stats);
    if (stats.pending_count == 0) break;
    char error[512] = "";
    int status;
    {
      Timed timed((*pass.stage_ns)[kIntake]);
      status = kavor_coordinator_flush(pass.coordinator.get(), now_ns(), pass.last_clock, 1, 0, error, sizeof error);
    }
    drain(pass);
    if (status != KAVOR_COORDINATOR_OK && status != KAVOR_COORDINATOR_READY_FULL) {
      fail("final flush: status " + std::to_string(status) + " " + error);
      break;
    }
  }
}

void Road::Impl::drain(Pass& pass) {
  for (;;) {
    char error[512] = "";
    ExposurePtr exposure;
    {
      Timed timed((*pass.stage_ns)[kIntake]);
      exposure.reset(kavor_coordinator_pop(pass.coordinator.get(), error, sizeof error));
    }
    if (!exposure) {
      if (error[0] != '\0') fail(std::string("pop: ") + error);
      return;
    }
    output(pass, std::move(exposure));
  }
}

// Prepares, computes and finishes one exposure in both streams, each plan only after the
// previous plan of its stream was finished.
std::optional<Finished> Road::Impl::finish(Pass& pass, const KavorExposure* exposure) {
  KavorGroupInfo info{};
  std::array<KavorObservationView, KAVOR_MAX_CAMERAS> views{};
  kavor_exposure_group_info(exposure, &info, views.data(), views.size());
  if (info.generation != pass.generation) {
    // The coordinator was reset (a node came back with another identity): start the streams over.
    pass.generation = info.generation;
    for (Stream& s : pass.streams) kavor_output_reset(s.owner.get(), pass.generation);
  }
  Finished out;
  out.released.trigger_id = info.trigger_id;
  out.released.in_take = str(info.recording_take_id) == kTake;
  const std::uint64_t processing_start = now_ns();
  const std::string where = "trigger " + std::to_string(info.trigger_id) + ": ";
  for (Stream& stream : pass.streams) {
    char error[512] = "";
    PlanPtr plan;
    int status;
    {
      Timed timed((*pass.stage_ns)[kReconstruct]);
      plan.reset(kavor_output_prepare(stream.owner.get(), exposure, sv(kTrackPrefix), error, sizeof error));
      if (!plan) {
        fail(where + "prepare: " + error);
        return std::nullopt;
      }
      status = kavor_output_compute(plan.get(), exposure, pool.get(), error, sizeof error);
    }
    if (status != KAVOR_OUTPUT_OK) {
      fail(where + "compute: status " + std::to_string(status) + " " + error);
      return std::nullopt;
    }
    KavorSearchStats search{};
    if (kavor_output_search_stats(plan.get(), &search) == 0) out.released.search_mode = search.mode;

    Timed timed((*pass.stage_ns)[kDocuments]);
    KavorJsonBlob* raw = nullptr;
    const std::uint64_t processing_end = now_ns();
    status = stream.binary ? kavor_output_finish_cbor(stream.owner.get(), plan.get(), pass.generation,
                                                      processing_start, processing_end,
                                                      {reinterpret_cast<const char*>(profiles.cbor.data()),
                                                       profiles.cbor.size()},
                                                      &raw, error, sizeof error)
                           : kavor_output_finish(stream.owner.get(), plan.get(), pass.generation, processing_start,
                                                 processing_end, &raw, error, sizeof error);
    const BlobPtr blob(raw);
    if (status != KAVOR_OUTPUT_OK) {
      fail(where + "finish: status " + std::to_string(status) + " " + error);
      return std::nullopt;
    }
    const KavorStringView document = kavor_json_blob_view(blob.get());
    const bool written = std::fwrite(document.data, 1, document.size, stream.file.get()) == document.size &&
                         (stream.binary || std::fputc('\n', stream.file.get()) != EOF);
    if (!written) fail(where + "writing the document: " + std::strerror(errno));
    if (stream.binary) {
      out.cbor.assign(document.data, document.data + document.size);
    } else {
      out.json.assign(document.data, document.size);
    }
  }
  return out;
}

void Road::Impl::output(Pass& pass, ExposurePtr exposure) {
  std::optional<Finished> finished = finish(pass, exposure.get());
  exposure.reset();
  if (!finished) return;
  if (&pass == &live_pass) {
    took_live(std::move(*finished));
  } else {
    took_replay(std::move(*finished));
  }
}

void Road::Impl::took_live(Finished&& finished) {
  Released& r = finished.released;
  const std::vector<Vec3> points = binary_points(finished.cbor);
  const std::uint64_t exposure = r.trigger_id - 1;  // trigger ids count exposures from 1
  const std::vector<Vec3> markers = scene.markers_at(static_cast<double>(exposure * kPeriodNs) / 1e9);
  const Score s = score(points, markers);
  r.points = static_cast<std::uint32_t>(points.size());
  r.matched = s.matched;
  for (double e : s.errors_m) r.max_error_m = std::max(r.max_error_m, e);

  live.min_points = live.released == 0 ? r.points : std::min(live.min_points, r.points);
  live.max_points = std::max(live.max_points, r.points);
  ++live.released;
  live.documents += 2;
  live.points += r.points;
  live.markers_expected += markers.size();
  live.markers_matched += static_cast<std::uint64_t>(s.matched);
  live.extra_points += static_cast<std::uint64_t>(s.extra);
  live.errors_m.insert(live.errors_m.end(), s.errors_m.begin(), s.errors_m.end());
  if (r.search_mode < live.search_modes.size()) ++live.search_modes[r.search_mode];
  released_now.push_back(r);
  if (r.in_take) {
    ++live.take_documents;
    take.push_back(std::move(finished));
  }
}

void Road::Impl::took_replay(Finished&& finished) {
  ++replay.released;
  std::string difference;
  if (!finished.released.in_take) {
    difference = "replayed trigger " + std::to_string(finished.released.trigger_id) + " carries no take id";
  } else if (replay.compared >= take.size()) {
    difference = "replay gave trigger " + std::to_string(finished.released.trigger_id) + " beyond the take";
  } else {
    const Finished& original = take[replay.compared];
    if (original.released.trigger_id != finished.released.trigger_id) {
      difference = "replay gave trigger " + std::to_string(finished.released.trigger_id) + " where the take has " +
                   std::to_string(original.released.trigger_id);
    } else {
      difference = json_difference(original.json, finished.json);
      if (difference.empty()) difference = binary_difference(original.cbor, finished.cbor);
      if (!difference.empty()) difference = "trigger " + std::to_string(original.released.trigger_id) + ": " + difference;
    }
  }
  ++replay.compared;
  if (!difference.empty()) {
    ++replay.different;
    if (replay.first_difference.empty()) replay.first_difference = difference;
  }
}

// One camera's observation of one exposure: detection, encoding and decoding.
ObservationPtr Road::Impl::observe(int exposure, int camera) {
  const std::size_t c = static_cast<std::size_t>(camera);
  char error[512] = "";
  int status;
  {
    Timed timed(live.stage_ns[kDetect]);
    status = kavor_detector_run(detector.get(), frames[c].data(), frames[c].size(), detections.get(), error,
                                sizeof error);
  }
  ++live.frames;
  if (status != KAVOR_DETECTOR_OK) {
    fail(names[c] + " exposure " + std::to_string(exposure) + ": detector: " + error);
    return nullptr;
  }
  const KavorDetections& found = *detections;
  live.detections += found.detection_count;
  if (found.detection_count > KAVOR_MAX_CAMERA_DETECTIONS) ++live.crowded_frames;

  Timed timed(live.stage_ns[kEncode]);
  const auto k = static_cast<std::uint64_t>(exposure);
  const std::uint64_t arrival = trigger_ns(k) + kLatencyNs + kStaggerNs * c;
  kavor_test::ObservationBuilder b;
  b.source_id = kSource;
  b.node_id = names[c];
  b.node_run_id = node_run_id;
  b.camera_serial = serials[c];
  b.camera_stream_id = "mono8-0";
  b.frame_seq = k;
  b.synthetic = true;
  b.camera_frame_id = k;
  b.received = kavor_test::StampItem{arrival, "host", 4, std::nullopt};             // simulation_receive
  b.exposure_timestamp = kavor_test::StampItem{trigger_ns(k), std::string(kEpoch), 3, std::nullopt};  // simulation_exposure
  b.sync_state = 2;  // synthetic
  b.epoch_id = kEpoch;
  b.trigger_id = k + 1;
  b.config_revision = kConfigRevision;
  b.detector_revision = kavor_detector_revision();
  b.overflow = found.overflow != 0;
  b.complete = !b.overflow;
  b.capture_loss = 0;
  b.processing_loss = 0;
  b.transport_loss = 0;
  b.points.reserve(found.detection_count);
  for (std::uint32_t d = 0; d < found.detection_count; ++d) {
    const KavorDetection& blob = found.detections[d];
    b.points.push_back({blob.x, blob.y, blob.area, blob.peak, blob.intensity_sum, blob.flags});
  }
  const Bytes bytes = b.encode();
  ObservationPtr observation(kavor_runtime_decode(bytes.data(), bytes.size(), error, sizeof error));
  if (!observation) fail(names[c] + " exposure " + std::to_string(exposure) + ": decode: " + error);
  return observation;
}

Road::Road(const Options& options) : impl_(std::make_unique<Impl>(options)) {}

Road::~Road() = default;

const Options& Road::options() const { return impl_->options; }
const Paths& Road::paths() const { return impl_->paths; }
const LiveSummary& Road::live() const { return impl_->live; }
const ReplaySummary& Road::replayed() const { return impl_->replay; }
const std::vector<std::string>& Road::failures() const { return impl_->failures; }
std::uint64_t Road::failure_count() const { return impl_->failure_count; }

void Road::render(int exposure) {
  Impl& r = *impl_;
  Timed timed(r.live.stage_ns[kRender]);
  const std::vector<Vec3> markers = r.scene.markers_at(static_cast<double>(exposure) * kPeriodNs / 1e9);
  for (int c = 0; c < r.options.cameras; ++c) r.scene.render(c, markers, r.frames[static_cast<std::size_t>(c)]);
  r.rendered = exposure;
}

std::vector<Released> Road::capture(int exposure) {
  Impl& r = *impl_;
  if (r.ended || exposure != r.rendered) throw std::logic_error("capture: render the exposure first, in order");
  r.released_now.clear();
  const auto k = static_cast<std::uint64_t>(exposure);
  if (exposure == r.take_begin) r.record_start(trigger_ns(k));
  if (exposure == r.take_end && r.recording) r.record_end();
  for (int c = 0; c < r.options.cameras; ++c) {
    const auto cu = static_cast<std::size_t>(c);
    ObservationPtr observation = r.observe(exposure, c);
    if (!observation) continue;
    const std::uint64_t clock = trigger_ns(k) + kLatencyNs + kStaggerNs * cu;
    int verdict;
    {
      char error[512] = "";
      Timed timed(r.live.stage_ns[kIntake]);
      verdict = kavor_acceptor_accept(r.acceptor.get(), observation.get(), sv(r.names[cu]), 1, sv(kSource),
                                      &r.acceptance[cu], error, sizeof error);
      if (verdict == KAVOR_ACCEPT_FAILURE) r.fail(r.names[cu] + ": accept: " + error);
    }
    if (verdict >= 0 && verdict < static_cast<int>(r.live.accept_results.size())) ++r.live.accept_results[verdict];
    if (verdict == KAVOR_ACCEPT_FAILURE) ++r.live.accept_failures;
    if (verdict != KAVOR_ACCEPT_ACCEPTED) continue;
    if (r.recording) {
      // The offset is the coordinator clock of the push that follows: replay pushes with it.
      char error[512] = "";
      Timed timed(r.live.stage_ns[kJournal]);
      if (kavor_journal_submit(r.journal.get(), observation.get(), clock, error, sizeof error) != 0) {
        r.fail(r.names[cu] + ": journal submit: " + error);
      }
    }
    r.tick_until(r.live_pass, clock);
    r.push(r.live_pass, observation.get(), clock);
  }
  ++r.live.exposures;
  return r.released_now;
}

void Road::end_live() {
  Impl& r = *impl_;
  if (r.ended) return;
  r.ended = true;
  if (r.recording) r.record_end();
  r.release_all(r.live_pass);
  kavor_coordinator_stats(r.live_pass.coordinator.get(), &r.live.coordinator);
  r.live.coordinator.epoch_id = {nullptr, 0};
  for (const KavorAcceptance& a : r.acceptance) r.live.missed_frames += a.missed;
  if (r.journal) {
    char error[512] = "";
    Timed timed(r.live.journal_finish_ns);
    if (kavor_journal_finish(r.journal.get(), &r.live.journal, error, sizeof error) != KAVOR_JOURNAL_OK) {
      r.fail(std::string("journal finish: ") + error);
    }
    r.journal.reset();
    std::error_code ec;
    r.live.journal_bytes = std::filesystem::file_size(r.paths.journal, ec);
  }
  for (Stream& s : r.live_pass.streams) {
    if (std::fflush(s.file.get()) != 0) r.fail("writing the live documents: " + std::string(std::strerror(errno)));
  }
}

void Road::replay() {
  Impl& r = *impl_;
  if (!r.ended) throw std::logic_error("replay: end the live pass first");
  if (r.window_texts.empty()) {
    r.fail("replay: no take was recorded");
    return;
  }
  char error[512] = "";
  ReaderPtr reader(kavor_journal_reader_create(r.paths.journal.c_str(), error, sizeof error));
  if (!reader) {
    r.fail("journal reader: " + std::string(error));
    return;
  }
  r.setup_pass(r.replay_pass, true);
  const std::uint64_t count = kavor_journal_count(reader.get());
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint64_t offset = 0;
    ObservationPtr observation;
    {
      Timed timed(r.replay.stage_ns[kJournal]);
      observation.reset(kavor_journal_read(reader.get(), i, &offset, error, sizeof error));
    }
    if (!observation) {
      r.fail("journal record " + std::to_string(i) + ": " + error);
      continue;
    }
    ++r.replay.records;
    r.tick_until(r.replay_pass, offset);
    r.push(r.replay_pass, observation.get(), offset);
  }
  r.release_all(r.replay_pass);
  kavor_coordinator_stats(r.replay_pass.coordinator.get(), &r.replay.coordinator);
  r.replay.coordinator.epoch_id = {nullptr, 0};
  for (Stream& s : r.replay_pass.streams) {
    if (std::fflush(s.file.get()) != 0) r.fail("writing the replayed documents: " + std::string(std::strerror(errno)));
  }
  if (r.replay.compared != r.take.size() && r.replay.first_difference.empty()) {
    r.replay.first_difference = "replay gave " + std::to_string(r.replay.compared) + " exposures, the take has " +
                                std::to_string(r.take.size());
  }
}

bool Road::passed() const {
  const Impl& r = *impl_;
  return r.failure_count == 0 && !r.take.empty() && r.replay.compared == r.take.size() && r.replay.different == 0;
}

}  // namespace kavor_road
