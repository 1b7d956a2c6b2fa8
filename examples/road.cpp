#include "road.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "documents.h"
#include "handles.h"
#include "output.h"
#include "scene.h"
#include "support/observation_builder.h"

namespace kavor_road {

const std::array<const char*, kStageCount> kStageNames = {
    "render", "detection", "encoding", "acceptor+coordinator", "reconstruction", "documents", "journal"};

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
constexpr std::uint64_t kConfigRevision = 1;
constexpr std::uint64_t kReplayPlayback = 1;

constexpr std::uint32_t kJournalRecords = 65536;
constexpr std::uint64_t kJournalBytes = 256u << 20;
constexpr std::size_t kKeptFailures = 20;

std::uint64_t trigger_ns(std::uint64_t exposure) { return kFirstTriggerNs + exposure * kPeriodNs; }

}  // namespace

// What one pass (live or replay) holds: its coordinator, its output streams and its timer.
struct Pass {
  CoordinatorPtr coordinator;
  std::unique_ptr<Output> output;
  std::optional<std::uint64_t> next_tick;
  std::uint64_t last_clock = 0;
  std::array<std::uint64_t, kStageCount>* stage_ns = nullptr;
};

struct Road::Impl {
  Options options;
  Paths paths;
  Scene scene;
  std::unique_ptr<KavorInput> calibration;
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
  // This exposure's accepted observations with their offsets, submitted to the journal together.
  std::vector<std::pair<ObservationPtr, std::uint64_t>> to_record;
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

  CoordinatorPtr make_coordinator();
  void setup_pass(Pass& pass, bool replaying);

  void record_start(std::uint64_t clock);
  void record_end();

  void tick_until(Pass& pass, std::uint64_t clock);
  int push(Pass& pass, const KavorOwnedObservation* observation, std::uint64_t clock);
  void release_all(Pass& pass);
  int drain(Pass& pass);
  void output(Pass& pass, ExposurePtr exposure);
  void took_live(Finished&& finished);
  void took_replay(const Finished& finished);

  ObservationPtr observe(int exposure, int camera);
};

namespace {

// Camera counts whose association search runs out of room before admission's limit is reached,
// and the most markers that still fit: with 6 and 7 cameras (two views make a point) the ghosts of
// the pairs of views overflow the 1024 hypotheses a search, with 16 cameras the 120 pairs overflow
// its 16384 seeds. Measured on the take's scene (seed 1, 3 distractors) by a full search of every
// exposure of its motion's period (1000 exposures, 10 s of the take's clock), and by takes of 3000
// exposures: one marker more exceeds a limit in some exposures, and the peak use at these counts
// lies between 950 and 980 hypotheses (6 cameras), 1000 and 1024 (7), and 16200 and 16384 seeds
// (16). Placing the markers is not what limits them: the scene of 16 cameras holds 79 or more.
struct SearchLimit {
  int cameras;
  int markers;
};
constexpr std::array<SearchLimit, 3> kSearchLimits = {{{6, 52}, {7, 45}, {16, 60}}};

const Options& checked(const Options& o) {
  if (!kCameraRange.holds(o.cameras)) throw std::runtime_error("cameras: " + to_string(kCameraRange));
  if (o.distractors < 0) throw std::runtime_error("distractors: 0 or more");
  if (const Range markers = marker_range(o); !markers.holds(o.markers)) {
    throw std::runtime_error("markers: " + to_string(markers) + " with " + std::to_string(o.cameras) +
                             " cameras and " + std::to_string(o.distractors) + " distractors");
  }
  if (!kExposureRange.holds(o.exposures)) throw std::runtime_error("exposures: " + to_string(kExposureRange));
  if (!kWorkerRange.holds(o.workers)) throw std::runtime_error("workers: " + to_string(kWorkerRange));
  if (o.directory.empty()) throw std::runtime_error("an output directory is required");
  return o;
}

}  // namespace

Paths Paths::in(const std::string& directory) {
  const std::filesystem::path dir(directory);
  Paths paths;
  paths.directory = directory;
  paths.live_json = (dir / "live.jsonl").string();
  paths.live_cbor = (dir / "live.cbor").string();
  paths.journal = (dir / "take.journal").string();
  paths.replay_json = (dir / "replay.jsonl").string();
  paths.replay_cbor = (dir / "replay.cbor").string();
  return paths;
}

std::string to_string(Range range) { return std::to_string(range.low) + " to " + std::to_string(range.high); }

Range marker_range(const Options& options) {
  int most = KAVOR_MAX_CAMERA_DETECTIONS - options.distractors;
  for (const SearchLimit& limit : kSearchLimits) {
    if (limit.cameras == options.cameras) most = std::min(most, limit.markers);
  }
  return {1, most};
}

Road::Impl::Impl(const Options& o)
    : options(checked(o)),
      scene(o.cameras, o.markers, o.distractors, o.glare_camera, o.seed),
      calibration(scene.calibration()) {
  live_pass.stage_ns = &live.stage_ns;
  replay_pass.stage_ns = &replay.stage_ns;
  const int lead = o.exposures / 20;
  take_begin = lead;
  take_end = o.exposures - lead;

  paths = Paths::in(o.directory);
  std::filesystem::create_directories(paths.directory);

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
  // 2. The coordinator, and the acceptor with one session per node.
  live_pass.coordinator = make_coordinator();
  acceptor.reset(kavor_acceptor_create());
  if (!acceptor) throw std::runtime_error("acceptor: out of memory");
  for (int c = 0; c < o.cameras; ++c) {
    const KavorSessionConfig session{sv(names[c]), sv(node_run_id), sv(serials[c]), sv("mono8-0"),
                                     kConfigRevision, 1, 1};
    if (kavor_acceptor_session(acceptor.get(), &session, 0, error, sizeof error) != 0) {
      throw std::runtime_error(std::string("acceptor session: ") + error);
    }
  }
  // 3. The pool; the trackers come with the output streams, each owner's own.
  pool.reset(kavor_executor_create(static_cast<std::uint32_t>(o.workers), 1, error, sizeof error));
  if (!pool) throw std::runtime_error(std::string("pool: ") + error);
  // 4 and 5. The output owners, then the live source context.
  setup_pass(live_pass, false);
  // 6. One detector for the one thread that detects.
  detector.reset(kavor_detector_create(error, sizeof error));
  if (!detector) throw std::runtime_error(std::string("detector: ") + error);
}

CoordinatorPtr Road::Impl::make_coordinator() {
  char error[512] = "";
  CoordinatorPtr coordinator(kavor_coordinator_create(runtime.get(), kGroupTimeoutNs, error, sizeof error));
  if (!coordinator) throw std::runtime_error(std::string("coordinator: ") + error);
  return coordinator;
}

// The output streams and the source context of a pass whose coordinator exists.
void Road::Impl::setup_pass(Pass& pass, bool replaying) {
  char error[512] = "";
  pass.output = std::make_unique<Output>(*calibration, replaying ? paths.replay_json : paths.live_json,
                                         replaying ? paths.replay_cbor : paths.live_cbor);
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
  pass.output->reset(stats.generation);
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
      // Eight released groups waiting (replay, or a burst of due groups live) only pause the
      // release: the drain below makes room.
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
      if (drain(pass) > 0) continue;
      fail("push: eight groups wait and none can be taken out");
      return status;
    }
    if (status != KAVOR_COORDINATOR_OK) fail("push: status " + std::to_string(status) + " " + error);
    drain(pass);
    return status;
  }
}

// Releases whatever is still pending, complete or not, and takes it out.
void Road::Impl::release_all(Pass& pass) {
  tick_until(pass, pass.last_clock + kGroupTimeoutNs);
  for (std::uint32_t before = std::numeric_limits<std::uint32_t>::max();;) {
    KavorCoordinatorStats stats{};
    kavor_coordinator_stats(pass.coordinator.get(), &stats);
    if (stats.pending_count == 0) break;
    if (stats.pending_count >= before) {
      fail("final flush: " + std::to_string(stats.pending_count) + " groups cannot be taken out");
      break;
    }
    before = stats.pending_count;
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

// Takes out every released exposure, oldest first; answers how many.
int Road::Impl::drain(Pass& pass) {
  for (int taken = 0;; ++taken) {
    char error[512] = "";
    ExposurePtr exposure;
    {
      Timed timed((*pass.stage_ns)[kIntake]);
      exposure.reset(kavor_coordinator_pop(pass.coordinator.get(), error, sizeof error));
    }
    if (!exposure) {
      if (error[0] != '\0') fail(std::string("pop: ") + error);
      return taken;
    }
    output(pass, std::move(exposure));
  }
}

void Road::Impl::output(Pass& pass, ExposurePtr exposure) {
  std::string failure;
  std::optional<Finished> finished = pass.output->finish(exposure.get(), pool.get(), *pass.stage_ns, failure);
  exposure.reset();
  if (!finished) {
    fail(failure);
  } else if (&pass == &live_pass) {
    took_live(std::move(*finished));
  } else {
    took_replay(*finished);
  }
}

void Road::Impl::took_live(Finished&& finished) {
  Released r;
  r.trigger_id = finished.trigger_id;
  r.in_take = finished.take_id == kTake;
  r.search_mode = finished.search_mode;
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

// Compares the replayed documents with the live ones of the same place in the take.
void Road::Impl::took_replay(const Finished& finished) {
  ++replay.released;
  const std::string trigger = "trigger " + std::to_string(finished.trigger_id);
  std::string difference;
  if (finished.take_id != kTake) {
    difference = "replayed " + trigger + " carries no take id";
  } else if (replay.compared >= take.size()) {
    difference = "replay gave " + trigger + " beyond the take";
  } else if (const Finished& original = take[replay.compared]; original.trigger_id != finished.trigger_id) {
    difference = "replay gave " + trigger + " where the take has trigger " + std::to_string(original.trigger_id);
  } else {
    difference = json_difference(original.json, finished.json);
    if (difference.empty()) difference = binary_difference(original.cbor, finished.cbor);
    if (!difference.empty()) difference = trigger + ": " + difference;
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
    r.tick_until(r.live_pass, clock);
    r.push(r.live_pass, observation.get(), clock);
    // The offset is the coordinator clock of the push: replay pushes with it.
    if (r.recording) r.to_record.emplace_back(std::move(observation), clock);
  }
  // One burst per exposure: the writer thread then wakes once for the exposure instead of once for
  // every camera, whose detection lies between two submissions (a wake costs microseconds).
  if (!r.to_record.empty()) {
    Timed timed(r.live.stage_ns[kJournal]);
    for (const auto& [observation, offset] : r.to_record) {
      char error[512] = "";
      if (kavor_journal_submit(r.journal.get(), observation.get(), offset, error, sizeof error) != 0) {
        r.fail(std::string("journal submit: ") + error);
      }
    }
    r.to_record.clear();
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
  if (const std::string failure = r.live_pass.output->flush(); !failure.empty()) r.fail("live: " + failure);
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
  r.replay_pass.coordinator = r.make_coordinator();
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
  if (const std::string failure = r.replay_pass.output->flush(); !failure.empty()) r.fail("replay: " + failure);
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
