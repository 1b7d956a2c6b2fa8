// The example capture host: runs a synthetic take through every library (rendered frames, the
// detector, encoded observations, the acceptor, a live coordinator, guided output into JSON and
// CBOR documents, the journal), replays the journal and checks that replay gives the live
// documents again. Prints progress and a summary; exits non-zero when a step fails or replay
// differs.
//
//   kavor_capture [--cameras N] [--markers N] [--exposures N] [--workers N] [--out DIR]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "command_line.h"
#include "kavor_detector.h"
#include "kavor_geometry.h"
#include "road.h"

namespace {

// Unknown values, including zero, print as "none". The summary loop below asks for every value
// from FULL_COLD to FULL_CONFLICT, so each of those needs a case here.
const char* mode_name(std::uint32_t mode) {
  switch (mode) {
    case KAVOR_SEARCH_FULL_COLD: return "full_cold";
    case KAVOR_SEARCH_FULL_PERIODIC: return "full_periodic";
    case KAVOR_SEARCH_FULL_NO_MATCH: return "full_no_match";
    case KAVOR_SEARCH_GUIDED_RESIDUAL: return "guided_residual";
    case KAVOR_SEARCH_FULL_CONFLICT: return "full_conflict";
    default: return "none";
  }
}

// A new directory of its own under $TMPDIR (else /tmp), so that no earlier run is touched.
std::string new_directory() {
  // An unset or empty TMPDIR falls back to /tmp.
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kavor-capture-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place and creates the directory, so the returned
  // string is the created path; on failure the program stops with status 1 before anything is
  // rendered.
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("cannot create an output directory");
    std::exit(1);
  }
  return pattern;
}

// Takes the vector by value so sorting leaves the caller's errors in order. The index is q * (n -
// 1) truncated: with 5 values, q = 0.95 gives 3.8, so index 3, the fourth smallest; q = 1.0 gives
// the largest; no values give 0.
double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

void print_summary(const kavor_road::Road& road) {
  using namespace kavor_road;
  const LiveSummary& live = road.live();
  const ReplaySummary& replay = road.replayed();
  // Clamped to 1 so a run with no exposures prints zeros instead of dividing by zero.
  const double exposures = static_cast<double>(std::max<std::uint64_t>(live.exposures, 1));
  std::uint64_t road_ns = 0;
  // Only the stages from kDetect onward count towards the road time, which is why the line below
  // says "without rendering".
  for (int s = kDetect; s < kStageCount; ++s) road_ns += live.stage_ns[s];
  std::printf("summary\n");
  std::printf("  road: %llu exposures in %.2f s without rendering: %.0f exposures/s\n",
              static_cast<unsigned long long>(live.exposures), static_cast<double>(road_ns) / 1e9,
              road_ns > 0 ? static_cast<double>(live.exposures) * 1e9 / static_cast<double>(road_ns) : 0.0);
  std::printf("  per exposure (ms):");
  // Unlike the road time, the per-exposure times list every stage, starting at stage 0.
  for (int s = 0; s < kStageCount; ++s) {
    std::printf("%s %s %.3f", s == 0 ? "" : ",", kStageNames[s], static_cast<double>(live.stage_ns[s]) / 1e6 / exposures);
  }
  std::printf("\n");
  // Points are averaged over released exposures, clamped to 1 for the same reason as above.
  const double released = static_cast<double>(std::max<std::uint64_t>(live.released, 1));
  std::printf("  points per exposure: min %u, mean %.1f, max %u; markers found %.2f %%, %llu extra points\n",
              live.min_points, static_cast<double>(live.points) / released, live.max_points,
              100.0 * static_cast<double>(live.markers_matched) /
                  static_cast<double>(std::max<std::uint64_t>(live.markers_expected, 1)),
              static_cast<unsigned long long>(live.extra_points));
  std::printf("  error against the true markers: median %.3f mm, 95th percentile %.3f mm, max %.3f mm\n",
              percentile(live.errors_m, 0.5) * 1e3, percentile(live.errors_m, 0.95) * 1e3,
              percentile(live.errors_m, 1.0) * 1e3);
  std::printf("  search modes:");
  // search_modes is indexed by the mode's own value, and the loop runs over the range inclusively.
  for (std::uint32_t m = KAVOR_SEARCH_FULL_COLD; m <= KAVOR_SEARCH_FULL_CONFLICT; ++m) {
    std::printf("%s %s %llu", m == KAVOR_SEARCH_FULL_COLD ? "" : ",", mode_name(m),
                static_cast<unsigned long long>(live.search_modes[m]));
  }
  std::printf("\n");
  std::uint64_t refused = live.accept_failures;
  // Refused means the acceptor failures plus every result from index 10 upward; results 0 and 1
  // are printed as accepted and duplicates, and indices 2 to 9 fall into none of the three counts.
  for (std::size_t r = 10; r < live.accept_results.size(); ++r) refused += live.accept_results[r];
  std::printf("  acceptor: %llu accepted, %llu duplicates, %llu refused, %llu missed frames\n",
              static_cast<unsigned long long>(live.accept_results[0]),
              static_cast<unsigned long long>(live.accept_results[1]), static_cast<unsigned long long>(refused),
              static_cast<unsigned long long>(live.missed_frames));
  const KavorCoordinatorStats& c = live.coordinator;
  std::printf("  coordinator: %llu exposures released; late %llu, rejected %llu (%llu frames over 64 detections), "
              "overflows %llu, dropped %llu pending and %llu ready, generation %llu\n",
              static_cast<unsigned long long>(live.released), static_cast<unsigned long long>(c.late),
              static_cast<unsigned long long>(c.rejected), static_cast<unsigned long long>(live.crowded_frames),
              static_cast<unsigned long long>(c.overflows), static_cast<unsigned long long>(c.dropped_pending),
              static_cast<unsigned long long>(c.dropped_ready), static_cast<unsigned long long>(c.generation));
  std::printf("  documents: %llu (JSON and binary), %llu exposures in the take\n",
              static_cast<unsigned long long>(live.documents), static_cast<unsigned long long>(live.take_documents));
  std::printf("  journal: %llu records, %.2f MB, peak queue %llu, finish (write-out and sync) %.1f ms\n",
              static_cast<unsigned long long>(live.journal.written), static_cast<double>(live.journal_bytes) / 1e6,
              static_cast<unsigned long long>(live.journal.peak_queued),
              static_cast<double>(live.journal_finish_ns) / 1e6);
  std::uint64_t replay_ns = 0;
  // Replay time adds up all of its stages, with none left out.
  for (std::uint64_t ns : replay.stage_ns) replay_ns += ns;
  std::printf("  replay: %llu records, %llu exposures in %.2f s, filtered %llu, pushed again %llu; %llu compared: %s\n",
              static_cast<unsigned long long>(replay.records), static_cast<unsigned long long>(replay.released),
              static_cast<double>(replay_ns) / 1e9,
              static_cast<unsigned long long>(replay.coordinator.filtered),
              static_cast<unsigned long long>(replay.push_again), static_cast<unsigned long long>(replay.compared),
              replay.first_difference.empty() ? "equal but for times and playback generation"
                                              : replay.first_difference.c_str());
  for (const std::string& failure : road.failures()) std::printf("  failed: %s\n", failure.c_str());
  // failures() may hold fewer entries than failure_count(); only the surplus is counted here.
  if (road.failure_count() > road.failures().size()) {
    std::printf("  and %llu more failures\n",
                static_cast<unsigned long long>(road.failure_count() - road.failures().size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  kavor_road::Options defaults;
  // hardware_concurrency may report 0, so the clamp gives between 1 and 4 workers.
  defaults.workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  const kavor_road::CommandLine line = kavor_road::read_command_line(argc, argv, defaults);
  if (!line.run) {
    // Status 0 without running means --help was given, and the usage goes to stdout; any other
    // status is a refusal whose one line goes to stderr, and that status becomes the exit code.
    if (line.exit_status == 0) {
      std::fputs(kavor_road::usage(defaults).c_str(), stdout);
    } else {
      std::fprintf(stderr, "kavor_capture: %s\n", line.message.c_str());
    }
    return line.exit_status;
  }
  kavor_road::Options options = line.options;
  // The temporary directory is created only after the command line is accepted, so a refused or
  // --help run leaves nothing behind.
  if (options.directory.empty()) options.directory = new_directory();
  std::printf("kavor capture: %d cameras, %d markers, %d exposures at 100 Hz, pool of %d workers\n",
              options.cameras, options.markers, options.exposures, options.workers);
  std::printf("solver %s, tracker %s, detector %s\n", kavor_solver_revision(), kavor_tracking_revision(),
              kavor_detector_revision());
  try {
    kavor_road::Road road(options);
    const kavor_road::Paths& paths = road.paths();
    std::printf("writing to %s: live.jsonl, live.cbor, take.journal, replay.jsonl, replay.cbor\n",
                paths.directory.c_str());
    std::printf("live\n");
    // Ten progress lines at most: 3000 exposures give one line every 300; fewer than 20 give every
    // = 1, a line per exposure.
    const int every = std::max(1, options.exposures / 10);
    for (int k = 0; k < options.exposures; ++k) {
      road.render(k);
      const std::vector<kavor_road::Released> released = road.capture(k);
      // An exposure that released nothing prints no line even on its turn; otherwise the last
      // exposure released by this capture is shown.
      if ((k + 1) % every != 0 || released.empty()) continue;
      const kavor_road::Released& r = released.back();
      std::printf("  exposure %6d/%d  trigger %6llu%s  %3u points, %3d markers found, max error %.3f mm, %s\n", k + 1,
                  options.exposures, static_cast<unsigned long long>(r.trigger_id), r.in_take ? " take" : "     ",
                  r.points, r.matched, r.max_error_m * 1e3, mode_name(r.search_mode));
      // Flushing keeps progress visible when stdout is a pipe or a file.
      std::fflush(stdout);
    }
    // The live part is ended before the journal is replayed, and the summary and verdict come only
    // after the replay.
    road.end_live();
    std::printf("replay of %s\n", paths.journal.c_str());
    std::fflush(stdout);
    road.replay();
    print_summary(road);
    const bool passed = road.passed();
    std::printf("%s\n", passed ? "ok" : "FAILED");
    // The exit status follows road.passed(): 0 when it passes, 1 otherwise.
    return passed ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavor capture: %s\n", e.what());
    return 1;
  }
}
