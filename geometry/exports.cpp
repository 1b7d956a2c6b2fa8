// The C boundary of kavor_geometry: argument checks, record conversion and, for each export family,
// the one place where exceptions become statuses and messages. No logic lives here; the code below
// it throws and never sees the caller's buffer.

#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "geometry/errors.h"
#include "geometry/executor.h"
#include "geometry/handles.h"
#include "geometry/search.h"
#include "geometry/settings.h"
#include "geometry/timing.h"
#include "geometry/tracking.h"
#include "kavor_geometry.h"

namespace {

#define KAVOR_STR2(x) #x
#define KAVOR_STR(x) KAVOR_STR2(x)

constexpr char kSolverRevision[] = "epipolar-multiview-kavor-v3";
constexpr char kGuidedRevision[] = "epipolar-guided-kavor-v2";
constexpr char kTrackingRevision[] = "predictive-mutual-nearest-kavor-v1";
#if defined(__clang__)
constexpr char kBuildInfo[] = "compiler=clang-" __clang_version__
                              ";eigen=3.4.0;executor_workers=1..16;eigen_threads=1";
#else
constexpr char kBuildInfo[] = "compiler=gcc-" KAVOR_STR(__GNUC__) "." KAVOR_STR(__GNUC_MINOR__) "." KAVOR_STR(
    __GNUC_PATCHLEVEL__) ";eigen=3.4.0;executor_workers=1..16;eigen_threads=1";
#endif

// The library's one writer of the caller's buffer: the message as by snprintf with "%s", truncated
// and terminated, and only when both the buffer and its size are given.
void write_error(char* error, size_t error_size, const char* message) noexcept {
  if (error != nullptr && error_size != 0) std::snprintf(error, error_size, "%s", message);
}

void empty_error(char* error, size_t error_size) noexcept { write_error(error, error_size, ""); }

void zero_header(KavorOutput* output) noexcept {
  if (output != nullptr) {
    output->point_count = 0;
    output->ambiguous_candidates = 0;
  }
}

void zero_stats(KavorSearchStats* stats) noexcept {
  if (stats != nullptr) std::memset(stats, 0, sizeof(*stats));
}

// ---- One mapping from exceptions to status and message per export family -----------------------

// Reconstruction exports: runs body and maps what it throws, first match deciding, to
// Limit -> LIMIT_EXCEEDED, UndistortionError -> UNDISTORTION_FAILED, other invalid_argument ->
// INVALID_ARGUMENT, other exception -> FAILURE, anything else -> FAILURE with the fixed text. A
// failed call leaves the output header (and the statistics of a guided call) zero.
template <class Body>
int reconstruction_call(KavorOutput* output, KavorSearchStats* stats, char* error, size_t error_size,
                        Body&& body) noexcept {
  const auto fail = [&](int status, const char* message) {
    write_error(error, error_size, message);
    zero_header(output);
    zero_stats(stats);
    return status;
  };
  try {
    body();
    return KAVOR_GEOMETRY_OK;
  } catch (const kavor::Limit& e) {
    return fail(KAVOR_GEOMETRY_LIMIT_EXCEEDED, e.what());
  } catch (const kavor::UndistortionError& e) {
    return fail(KAVOR_GEOMETRY_UNDISTORTION_FAILED, e.what());
  } catch (const std::invalid_argument& e) {
    return fail(KAVOR_GEOMETRY_INVALID_ARGUMENT, e.what());
  } catch (const std::exception& e) {
    return fail(KAVOR_GEOMETRY_FAILURE, e.what());
  } catch (...) {
    return fail(KAVOR_GEOMETRY_FAILURE, "unknown native solver error");
  }
}

// Pool exports: false when body throws, with the failure's own message or the fixed text.
template <class Body>
bool executor_call(char* error, size_t error_size, Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    write_error(error, error_size, e.what());
  } catch (...) {
    write_error(error, error_size, "unknown executor error");
  }
  return false;
}

// Tracker exports: runs body and maps what it throws, first match deciding, to TrackingCapacity ->
// CAPACITY_EXCEEDED, invalid_argument -> INVALID_ARGUMENT, anything else -> FAILURE; a failure
// without a message of its own gets the fixed text.
template <class Body>
int tracking_call(char* error, size_t error_size, Body&& body) noexcept {
  const auto fail = [&](int status, const char* message) {
    write_error(error, error_size, message != nullptr && message[0] != '\0' ? message : "Unknown tracking failure");
    return status;
  };
  try {
    body();
    return KAVOR_TRACKER_OK;
  } catch (const kavor::TrackingCapacity& e) {
    return fail(KAVOR_TRACKER_CAPACITY_EXCEEDED, e.what());
  } catch (const std::invalid_argument& e) {
    return fail(KAVOR_TRACKER_INVALID_ARGUMENT, e.what());
  } catch (const std::exception& e) {
    return fail(KAVOR_TRACKER_FAILURE, e.what());
  } catch (...) {
    return fail(KAVOR_TRACKER_FAILURE, nullptr);
  }
}

// ---- Bodies -------------------------------------------------------------------------------------

// The start of every reconstruction that passed its export's own early refusals: the stage timings
// restart and the buffer is emptied, so that a successful call leaves an empty text.
void start_reconstruction(char* error, size_t error_size) {
  kavor::trace_start();
  empty_error(error, error_size);
}

void reconstruct(kavor::Executor* executor, const KavorInput* input, KavorOutput* output) {
  if (output == nullptr) throw std::invalid_argument("null input or output");
  zero_header(output);
  if (input == nullptr) throw std::invalid_argument("null input or output");
  kavor::check_settings(*input);
  kavor::solve(*input, *output, executor, nullptr, nullptr, nullptr);
}

// Creation's only failure past the option checks is running out of memory.
KavorTracker* allocate_tracker(const KavorTrackingOptions& options) {
  auto* tracker = new (std::nothrow) KavorTracker{kavor::Tracker(options)};
  if (tracker == nullptr) throw kavor::TrackerAllocationFailed();
  return tracker;
}

const kavor::Tracker* tracker_of(const KavorTracker* tracker) { return tracker != nullptr ? &tracker->rep : nullptr; }
kavor::Tracker* tracker_of(KavorTracker* tracker) { return tracker != nullptr ? &tracker->rep : nullptr; }

}  // namespace

extern "C" {

KAVOR_GEOMETRY_API uint32_t kavor_abi_version(void) { return 1; }
KAVOR_GEOMETRY_API uint32_t kavor_input_size(void) { return sizeof(KavorInput); }
KAVOR_GEOMETRY_API uint32_t kavor_output_size(void) { return sizeof(KavorOutput); }
KAVOR_GEOMETRY_API uint32_t kavor_guidance_size(void) { return sizeof(KavorGuidance); }
KAVOR_GEOMETRY_API uint32_t kavor_search_stats_size(void) { return sizeof(KavorSearchStats); }
KAVOR_GEOMETRY_API const char* kavor_solver_revision(void) { return kSolverRevision; }
KAVOR_GEOMETRY_API const char* kavor_guided_revision(void) { return kGuidedRevision; }
KAVOR_GEOMETRY_API const char* kavor_build_info(void) { return kBuildInfo; }

KAVOR_GEOMETRY_API int kavor_reconstruct(const KavorInput* input, KavorOutput* output, char* error,
                                         size_t error_size) {
  return reconstruction_call(output, nullptr, error, error_size, [&] {
    start_reconstruction(error, error_size);
    reconstruct(nullptr, input, output);
  });
}

KAVOR_GEOMETRY_API int kavor_reconstruct_with_executor(KavorExecutor* executor, const KavorInput* input,
                                                       KavorOutput* output, char* error,
                                                       size_t error_size) {
  return reconstruction_call(output, nullptr, error, error_size, [&] {
    // Refused before the timings restart, so the previous call's timings stay readable.
    if (executor == nullptr) throw std::invalid_argument("null executor");
    start_reconstruction(error, error_size);
    reconstruct(executor, input, output);
  });
}

KAVOR_GEOMETRY_API int kavor_reconstruct_guided(KavorExecutor* executor, const KavorInput* input,
                                                const KavorGuidance* guidance, KavorOutput* output,
                                                KavorSearchStats* stats, char* error,
                                                size_t error_size) {
  return reconstruction_call(output, stats, error, error_size, [&] {
    // Refused before the timings restart and before the buffer is emptied.
    if (guidance == nullptr || stats == nullptr) throw std::invalid_argument("null guidance or search stats");
    start_reconstruction(error, error_size);
    if (output == nullptr) throw std::invalid_argument("null input or output");
    zero_header(output);
    zero_stats(stats);
    if (input == nullptr) throw std::invalid_argument("null input or output");
    kavor::check_settings(*input);
    kavor::check_guidance(*input, *guidance);
    kavor::solve(*input, *output, executor, guidance, stats, nullptr);
  });
}

KAVOR_GEOMETRY_API int kavor_geometry_last_timings(uint64_t* out, size_t count) {
  return kavor::trace_copy(out, count) ? KAVOR_GEOMETRY_OK : KAVOR_GEOMETRY_INVALID_ARGUMENT;
}

KAVOR_GEOMETRY_API KavorExecutor* kavor_executor_create(uint32_t workers, uint32_t threshold, char* error,
                                                        size_t error_size) {
  empty_error(error, error_size);
  KavorExecutor* executor = nullptr;
  executor_call(error, error_size, [&] { executor = new KavorExecutor(workers, threshold); });
  return executor;
}

KAVOR_GEOMETRY_API void kavor_executor_destroy(KavorExecutor* executor) { delete executor; }

// ---- Point tracker ----------------------------------------------------------------------------

KAVOR_GEOMETRY_API uint32_t kavor_tracking_abi_version(void) { return 1; }
KAVOR_GEOMETRY_API uint32_t kavor_tracking_options_size(void) { return sizeof(KavorTrackingOptions); }
KAVOR_GEOMETRY_API uint32_t kavor_tracking_input_size(void) { return sizeof(KavorTrackingInput); }
KAVOR_GEOMETRY_API uint32_t kavor_tracking_output_size(void) { return sizeof(KavorTrackingOutput); }
KAVOR_GEOMETRY_API uint32_t kavor_predictions_size(void) { return sizeof(KavorPredictions); }
KAVOR_GEOMETRY_API const char* kavor_tracking_revision(void) { return kTrackingRevision; }

KAVOR_GEOMETRY_API KavorTracker* kavor_tracker_create(const KavorTrackingOptions* options, char* error,
                                                      size_t error_size) {
  empty_error(error, error_size);
  KavorTracker* tracker = nullptr;
  tracking_call(error, error_size, [&] {
    kavor::check_tracking_options(options);
    tracker = allocate_tracker(*options);
  });
  return tracker;
}

KAVOR_GEOMETRY_API void kavor_tracker_reset(KavorTracker* tracker) {
  if (tracker != nullptr) kavor::tracker_reset(tracker->rep);
}

KAVOR_GEOMETRY_API void kavor_tracker_destroy(KavorTracker* tracker) { delete tracker; }

KAVOR_GEOMETRY_API int kavor_tracker_predict(const KavorTracker* tracker, double time_s, double max_age_s,
                                             KavorPredictions* out, char* error, size_t error_size) {
  if (out != nullptr) out->prediction_count = 0;
  empty_error(error, error_size);
  return tracking_call(error, error_size,
                       [&] { kavor::tracker_predict(tracker_of(tracker), time_s, max_age_s, out); });
}

KAVOR_GEOMETRY_API int kavor_tracker_update(KavorTracker* tracker, const KavorTrackingInput* input,
                                            KavorTrackingOutput* out, char* error, size_t error_size) {
  if (out != nullptr) {
    out->point_count = 0;
    out->active_tracks = 0;
    out->missing_tracks = 0;
    out->retired_tracks = 0;
  }
  empty_error(error, error_size);
  return tracking_call(error, error_size, [&] { kavor::tracker_update(tracker_of(tracker), input, out); });
}

}  // extern "C"
