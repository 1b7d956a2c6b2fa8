#include "geometry_stand_in_fixture.h"

#include <cstdio>
#include <cstring>

// Complete types, so that tracker() and executor() can hand out static objects at distinct
// addresses; their contents are never read.
struct KavorTracker {
  int unused = 0;
};
struct KavorExecutor {
  int unused = 0;
};

namespace kavor_test::stand_in {
namespace {

// Function-local static, built on first use; reset() assigns over it in place, so references taken
// from script() stay valid.
Script& state() {
  static Script s;
  return s;
}

// The error buffer rule of the real exports: emptied first, a message only on failure.
void empty(char* error, size_t error_size) {
  if (error != nullptr && error_size != 0) error[0] = '\0';
}
void fail(char* error, size_t error_size, const std::string& message) {
  if (error != nullptr && error_size != 0) std::snprintf(error, error_size, "%s", message.c_str());
}

int reconstruction(Called called, const KavorExecutor* executor, const KavorGuidance* guidance, KavorOutput* output,
                   KavorSearchStats* stats, char* error, size_t error_size) {
  Script& s = state();
  empty(error, error_size);
  s.called = called;
  s.executor = executor;
  ++s.reconstructions;
  // Copies only when a guidance is passed, so plain and executor calls leave the last guided one
  // in place.
  if (guidance != nullptr) *s.guidance = *guidance;
  // On a scripted failure the counts are zeroed and stats cleared, so a caller that ignores the
  // status sees no points.
  if (s.status != 0) {
    output->point_count = 0;
    output->ambiguous_candidates = 0;
    if (stats != nullptr) *stats = KavorSearchStats{};
    fail(error, error_size, s.message);
    return s.status;
  }
  *output = *s.output;
  if (stats != nullptr) *stats = s.stats;
  return 0;
}

}  // namespace

Script& script() { return state(); }

void reset() { state() = Script{}; }

KavorTracker* tracker() {
  static KavorTracker t;
  return &t;
}

KavorExecutor* executor() {
  static KavorExecutor e;
  return &e;
}

}  // namespace kavor_test::stand_in

using kavor_test::stand_in::Called;
using kavor_test::stand_in::script;

extern "C" {

int kavor_reconstruct(const KavorInput*, KavorOutput* output, char* error, size_t error_size) {
  return kavor_test::stand_in::reconstruction(Called::kPlain, nullptr, nullptr, output, nullptr, error, error_size);
}

int kavor_reconstruct_with_executor(KavorExecutor* executor, const KavorInput*, KavorOutput* output, char* error,
                                    size_t error_size) {
  return kavor_test::stand_in::reconstruction(Called::kWithExecutor, executor, nullptr, output, nullptr, error,
                                              error_size);
}

int kavor_reconstruct_guided(KavorExecutor* executor, const KavorInput*, const KavorGuidance* guidance,
                             KavorOutput* output, KavorSearchStats* stats, char* error, size_t error_size) {
  return kavor_test::stand_in::reconstruction(Called::kGuided, executor, guidance, output, stats, error, error_size);
}

int kavor_geometry_last_timings(uint64_t* out, size_t count) {
  // Refuses unless count is exactly KAVOR_GEOMETRY_TIMING_COUNT; a caller asking for one fewer
  // gets 1 with out untouched.
  if (out == nullptr || count != KAVOR_GEOMETRY_TIMING_COUNT || !script().timings_available) return 1;
  std::memcpy(out, script().timings, sizeof script().timings);
  return 0;
}

// Only counts the call; the handle is ignored.
void kavor_tracker_reset(KavorTracker*) { ++script().resets; }

int kavor_tracker_predict(const KavorTracker*, double time_s, double max_age_s, KavorPredictions* out, char* error,
                          size_t error_size) {
  kavor_test::stand_in::Script& s = script();
  // Zeroed before the status check, so a failed predict still reports no predictions.
  out->prediction_count = 0;
  kavor_test::stand_in::empty(error, error_size);
  s.predict_times.push_back(time_s);
  s.predict_ages.push_back(max_age_s);
  if (s.predict_status != 0) {
    kavor_test::stand_in::fail(error, error_size, s.predict_message);
    return s.predict_status;
  }
  *out = *s.predictions;
  return 0;
}

int kavor_tracker_update(KavorTracker*, const KavorTrackingInput* input, KavorTrackingOutput* out, char* error,
                         size_t error_size) {
  kavor_test::stand_in::Script& s = script();
  out->point_count = out->active_tracks = out->missing_tracks = out->retired_tracks = 0;
  kavor_test::stand_in::empty(error, error_size);
  // Recorded even when the update is scripted to fail.
  s.update_times.push_back(input->exposure_time_s);
  *s.tracking_input = *input;
  if (s.update_status != 0) {
    kavor_test::stand_in::fail(error, error_size, s.update_message);
    return s.update_status;
  }
  *out = *s.tracking;
  return 0;
}

}  // extern "C"
