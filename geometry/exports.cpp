// The C boundary of kavor_geometry: argument checks, record conversion and the one place where
// exceptions become statuses and messages. No logic lives here.

#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "geometry/errors.h"
#include "geometry/executor.h"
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
#if defined(__clang__)
constexpr char kBuildInfo[] = "compiler=clang-" __clang_version__
                              ";eigen=3.4.0;executor_workers=1..16;eigen_threads=1";
#else
constexpr char kBuildInfo[] = "compiler=gcc-" KAVOR_STR(__GNUC__) "." KAVOR_STR(__GNUC_MINOR__) "." KAVOR_STR(
    __GNUC_PATCHLEVEL__) ";eigen=3.4.0;executor_workers=1..16;eigen_threads=1";
#endif

void write_error(char* error, size_t error_size, const char* message) {
  if (error != nullptr && error_size != 0) std::snprintf(error, error_size, "%s", message);
}

void empty_error(char* error, size_t error_size) {
  if (error != nullptr && error_size != 0) error[0] = '\0';
}

void zero_header(KavorOutput* output) {
  if (output != nullptr) {
    output->point_count = 0;
    output->ambiguous_candidates = 0;
  }
}

void zero_stats(KavorSearchStats* stats) {
  if (stats != nullptr) std::memset(stats, 0, sizeof(*stats));
}

// Runs body and maps what it throws, in this order, to the reconstruction status; a failed call
// leaves the output header (and the statistics of a guided call) zero.
template <class Body>
int guarded(Body&& body, KavorOutput* output, KavorSearchStats* stats, char* error, size_t error_size) {
  int status = KAVOR_GEOMETRY_OK;
  try {
    body();
    return KAVOR_GEOMETRY_OK;
  } catch (const kavor::Limit& e) {
    write_error(error, error_size, e.what());
    status = KAVOR_GEOMETRY_LIMIT_EXCEEDED;
  } catch (const kavor::UndistortionError& e) {
    write_error(error, error_size, e.what());
    status = KAVOR_GEOMETRY_UNDISTORTION_FAILED;
  } catch (const std::invalid_argument& e) {
    write_error(error, error_size, e.what());
    status = KAVOR_GEOMETRY_INVALID_ARGUMENT;
  } catch (const std::exception& e) {
    write_error(error, error_size, e.what());
    status = KAVOR_GEOMETRY_FAILURE;
  } catch (...) {
    write_error(error, error_size, "unknown native solver error");
    status = KAVOR_GEOMETRY_FAILURE;
  }
  zero_header(output);
  zero_stats(stats);
  return status;
}

int reconstruct(kavor::Executor* executor, const KavorInput* input, KavorOutput* output, char* error,
                size_t error_size) {
  kavor::trace_start();
  empty_error(error, error_size);
  return guarded(
      [&] {
        if (output == nullptr) throw std::invalid_argument("null input or output");
        zero_header(output);
        if (input == nullptr) throw std::invalid_argument("null input or output");
        kavor::check_settings(*input);
        kavor::solve(*input, *output, executor, nullptr, nullptr, nullptr);
      },
      output, nullptr, error, error_size);
}

kavor::Executor* as_executor(KavorExecutor* executor) {
  return reinterpret_cast<kavor::Executor*>(executor);
}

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
  return reconstruct(nullptr, input, output, error, error_size);
}

KAVOR_GEOMETRY_API int kavor_reconstruct_with_executor(KavorExecutor* executor, const KavorInput* input,
                                                       KavorOutput* output, char* error,
                                                       size_t error_size) {
  // Refused before the timings restart, so the previous call's timings stay readable.
  if (executor == nullptr) {
    zero_header(output);
    write_error(error, error_size, "null executor");
    return KAVOR_GEOMETRY_INVALID_ARGUMENT;
  }
  return reconstruct(as_executor(executor), input, output, error, error_size);
}

KAVOR_GEOMETRY_API int kavor_reconstruct_guided(KavorExecutor* executor, const KavorInput* input,
                                                const KavorGuidance* guidance, KavorOutput* output,
                                                KavorSearchStats* stats, char* error,
                                                size_t error_size) {
  if (guidance == nullptr || stats == nullptr) {
    zero_header(output);
    zero_stats(stats);
    write_error(error, error_size, "null guidance or search stats");
    return KAVOR_GEOMETRY_INVALID_ARGUMENT;
  }
  kavor::trace_start();
  empty_error(error, error_size);
  return guarded(
      [&] {
        if (output == nullptr) throw std::invalid_argument("null input or output");
        zero_header(output);
        zero_stats(stats);
        if (input == nullptr) throw std::invalid_argument("null input or output");
        kavor::check_settings(*input);
        kavor::check_guidance(*input, *guidance);
        kavor::solve(*input, *output, as_executor(executor), guidance, stats, nullptr);
      },
      output, stats, error, error_size);
}

KAVOR_GEOMETRY_API int kavor_geometry_last_timings(uint64_t* out, size_t count) {
  return kavor::trace_copy(out, count);
}

KAVOR_GEOMETRY_API KavorExecutor* kavor_executor_create(uint32_t workers, uint32_t threshold, char* error,
                                                        size_t error_size) {
  empty_error(error, error_size);
  try {
    return reinterpret_cast<KavorExecutor*>(new kavor::Executor(workers, threshold));
  } catch (const std::exception& e) {
    write_error(error, error_size, e.what());
  } catch (...) {
    write_error(error, error_size, "unknown executor error");
  }
  return nullptr;
}

KAVOR_GEOMETRY_API void kavor_executor_destroy(KavorExecutor* executor) { delete as_executor(executor); }

// ---- Point tracker ----------------------------------------------------------------------------

static constexpr char kTrackingRevision[] = "predictive-mutual-nearest-kavor-v1";

// Maps the exception in flight, in this order, to the tracker's status and stores its message; a
// failure without a message of its own gets the fixed text. Call only from inside a catch block.
static int tracking_failure(char* error, size_t error_size) {
  const auto fail = [&](const char* message, int status) {
    write_error(error, error_size, message != nullptr && message[0] != '\0' ? message : "Unknown tracking failure");
    return status;
  };
  try {
    throw;
  } catch (const kavor::TrackingCapacity& e) {
    return fail(e.what(), 2);
  } catch (const std::invalid_argument& e) {
    return fail(e.what(), 1);
  } catch (const std::exception& e) {
    return fail(e.what(), 3);
  } catch (...) {
    return fail(nullptr, 3);
  }
}

KAVOR_GEOMETRY_API uint32_t kavor_tracking_abi_version(void) { return 1; }
KAVOR_GEOMETRY_API uint32_t kavor_tracking_options_size(void) { return sizeof(KavorTrackingOptions); }
KAVOR_GEOMETRY_API uint32_t kavor_tracking_input_size(void) { return sizeof(KavorTrackingInput); }
KAVOR_GEOMETRY_API uint32_t kavor_tracking_output_size(void) { return sizeof(KavorTrackingOutput); }
KAVOR_GEOMETRY_API uint32_t kavor_predictions_size(void) { return sizeof(KavorPredictions); }
KAVOR_GEOMETRY_API const char* kavor_tracking_revision(void) { return kTrackingRevision; }

KAVOR_GEOMETRY_API KavorTracker* kavor_tracker_create(const KavorTrackingOptions* options, char* error,
                                                      size_t error_size) {
  empty_error(error, error_size);
  try {
    kavor::check_tracking_options(options);
  } catch (const std::invalid_argument& e) {
    write_error(error, error_size, e.what());
    return nullptr;
  }
  try {
    return new KavorTracker(*options);
  } catch (...) {
    write_error(error, error_size, "Tracker allocation failed");
  }
  return nullptr;
}

KAVOR_GEOMETRY_API void kavor_tracker_reset(KavorTracker* tracker) {
  if (tracker != nullptr) kavor::tracker_reset(*tracker);
}

KAVOR_GEOMETRY_API void kavor_tracker_destroy(KavorTracker* tracker) { delete tracker; }

KAVOR_GEOMETRY_API int kavor_tracker_predict(const KavorTracker* tracker, double time_s, double max_age_s,
                                             KavorPredictions* out, char* error, size_t error_size) {
  if (out != nullptr) out->prediction_count = 0;
  empty_error(error, error_size);
  try {
    kavor::tracker_predict(tracker, time_s, max_age_s, out);
    return 0;
  } catch (...) {
    tracking_failure(error, error_size);
    return 1;  // a refusal of the arguments is the only way a prediction fails
  }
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
  try {
    kavor::tracker_update(tracker, input, out);
    return 0;
  } catch (...) {
    return tracking_failure(error, error_size);
  }
}

}  // extern "C"
