#pragma once

// A stand-in for the seven exports of kavor_geometry that the runtime calls, linked into one test
// program instead of the real library. Each answers what the test scripted and records what the
// runtime passed, so the runtime's handling of results the real solver and tracker never produce
// (non-finite points, bad provenance, unavailable timings, unknown statuses, failures) and its
// exact use of times, priors and resets can be tested. One thread; tests script before each call.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kavor_geometry.h"

namespace kavor_test::stand_in {

// Which reconstruction export the runtime called last.
enum class Called { kNone, kPlain, kWithExecutor, kGuided };

struct Script {
  // ---- Reconstruction: every call answers `status`; on 0 it writes `output` (and `stats` when
  // guided), else `message`, as the real exports do with the error buffer.
  int status = 0;
  std::string message;
  std::unique_ptr<KavorOutput> output = std::make_unique<KavorOutput>();
  KavorSearchStats stats{};
  bool timings_available = true;  // kavor_geometry_last_timings answers 0 with `timings`
  std::uint64_t timings[KAVOR_GEOMETRY_TIMING_COUNT] = {11, 12, 13, 14, 15, 16, 17};
  // Recorded.
  Called called = Called::kNone;
  int reconstructions = 0;
  const KavorExecutor* executor = nullptr;
  std::unique_ptr<KavorGuidance> guidance = std::make_unique<KavorGuidance>();  // the last one passed

  // ---- Tracker: predict answers `predict_status` (writing `predictions` on 0, else
  // `predict_message`); update answers `update_status` (writing `tracking` on 0, else its header
  // zero and `update_message`).
  int predict_status = 0;
  std::string predict_message;
  std::unique_ptr<KavorPredictions> predictions = std::make_unique<KavorPredictions>();
  int update_status = 0;
  std::string update_message;
  std::unique_ptr<KavorTrackingOutput> tracking = std::make_unique<KavorTrackingOutput>();
  // Recorded.
  int resets = 0;
  std::vector<double> predict_times;
  std::vector<double> predict_ages;
  std::vector<double> update_times;
  std::unique_ptr<KavorTrackingInput> tracking_input = std::make_unique<KavorTrackingInput>();  // the last one
};

// The script every stand-in export reads; reset() puts it back to the defaults above.
Script& script();
void reset();

// Handles the stand-in accepts: distinct non-null addresses the runtime only passes through.
KavorTracker* tracker();
KavorExecutor* executor();

}  // namespace kavor_test::stand_in
