/* kavor_geometry: multi-view reconstruction, worker pool and point tracker.
 *
 * Every record is a fixed-size, natively aligned little-endian layout owned by the caller; the
 * exports read or fill it during the call and keep nothing. Every alignment gap is a field named
 * `reserved`. Exports that report messages take `error` and `error_size` last; the message is
 * written as by snprintf(error, error_size, "%s", message), and only when both are given. */
#ifndef KAVOR_GEOMETRY_H
#define KAVOR_GEOMETRY_H

#include <stddef.h>
#include <stdint.h>

#if defined(KAVOR_BUILDING_LIBRARY)
#define KAVOR_GEOMETRY_API __attribute__((visibility("default")))
#else
#define KAVOR_GEOMETRY_API
#endif

#ifdef __cplusplus
#define KAVOR_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define KAVOR_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define KAVOR_MAX_CAMERAS 16
#define KAVOR_MAX_CAMERA_DETECTIONS 64
#define KAVOR_MAX_OUTPUT_POINTS 1024
#define KAVOR_MAX_POINT_OBSERVATIONS 16
#define KAVOR_MAX_PRIORS 256
#define KAVOR_GEOMETRY_TIMING_COUNT 7

/* ---- Reconstruction records ------------------------------------------------------------- */

typedef struct KavorInputDetection {
  double x;          /* pixel column */
  double y;          /* pixel row */
  uint32_t excluded; /* bit 0 set: ignored by the reconstruction (its slot index still counts) */
  uint32_t reserved;
} KavorInputDetection;

typedef struct KavorCamera {
  double rotation[9];    /* world-to-camera R, row-major */
  double translation[3]; /* t in metres: x_c = R X + t */
  double fx;
  double fy;
  double cx;
  double cy;
  double k1;
  double k2;
  double p1;
  double p2;
  double k3;
  uint32_t detection_count; /* valid entries of detections, at most 64 */
  uint32_t complete;        /* 0: the camera takes no part in the reconstruction */
  uint32_t overflow;        /* non-zero: the camera takes no part in the reconstruction */
  uint32_t reserved;
  KavorInputDetection detections[KAVOR_MAX_CAMERA_DETECTIONS];
} KavorCamera;

typedef struct KavorInput {
  uint32_t abi_version; /* must be kavor_abi_version() */
  uint32_t calibrated_camera_count; /* 2..16 */
  uint32_t min_views;      /* 2..calibrated_camera_count */
  uint32_t max_seeds;      /* 1..16384 */
  uint32_t max_hypotheses; /* 1..1024 */
  uint32_t reserved;
  double max_reprojection_px; /* (0, 100] */
  double min_ray_angle_deg;   /* [1, 90) */
  KavorCamera cameras[KAVOR_MAX_CAMERAS];
} KavorInput;

typedef struct KavorProvenance {
  uint32_t camera;      /* index of the KavorCamera */
  uint32_t point_index; /* detection slot in that camera */
} KavorProvenance;

typedef struct KavorOutputPoint {
  double xyz_m[3];
  double reprojection_rms_px;
  double max_ray_angle_deg;
  uint32_t support_count;
  KavorProvenance observations[KAVOR_MAX_POINT_OBSERVATIONS]; /* ascending camera order */
  uint32_t reserved;
} KavorOutputPoint;

typedef struct KavorOutput {
  uint32_t point_count;
  uint32_t ambiguous_candidates;
  KavorOutputPoint points[KAVOR_MAX_OUTPUT_POINTS]; /* sorted by x, then y, then z */
} KavorOutput;

typedef struct KavorGuidance {
  uint32_t abi_version;     /* must be kavor_abi_version() */
  uint32_t prior_count;     /* at most 256 */
  uint32_t force_full;      /* 0 or 1 */
  uint32_t prior_min_views; /* 4..16 */
  double prior_radius_px;   /* [max_reprojection_px, 100] */
  double prior_rms_ratio;   /* (0, 1] */
  double priors[KAVOR_MAX_PRIORS][3];
} KavorGuidance;

typedef enum KavorSearchMode {
  KAVOR_SEARCH_FULL_COLD = 1,
  KAVOR_SEARCH_FULL_PERIODIC = 2,
  KAVOR_SEARCH_FULL_NO_MATCH = 3,
  KAVOR_SEARCH_GUIDED_RESIDUAL = 4,
  KAVOR_SEARCH_FULL_CONFLICT = 5
} KavorSearchMode;

typedef struct KavorSearchStats {
  uint32_t mode; /* a KavorSearchMode */
  uint32_t prior_count;
  uint32_t accepted_priors;
  uint32_t residual_detections;
  uint32_t seed_count;
  uint32_t reserved; /* always 0 */
  uint64_t pair_tests;
} KavorSearchStats;

typedef enum KavorGeometryStatus {
  KAVOR_GEOMETRY_OK = 0,
  KAVOR_GEOMETRY_INVALID_ARGUMENT = 1,
  KAVOR_GEOMETRY_LIMIT_EXCEEDED = 2,
  KAVOR_GEOMETRY_FAILURE = 3,
  KAVOR_GEOMETRY_UNDISTORTION_FAILED = 4
} KavorGeometryStatus;

/* The per-thread stage durations of the last reconstruction call, nanoseconds, in slot order. */
typedef struct KavorGeometryTimings {
  uint64_t ns[KAVOR_GEOMETRY_TIMING_COUNT];
} KavorGeometryTimings;

/* Slots of KavorGeometryTimings. */
typedef enum KavorGeometryTimingSlot {
  KAVOR_TIMING_PREPARE = 0,
  KAVOR_TIMING_GUIDANCE = 1,
  KAVOR_TIMING_SEEDS = 2,
  KAVOR_TIMING_HYPOTHESES = 3,
  KAVOR_TIMING_FIT = 4,
  KAVOR_TIMING_SELECTION = 5,
  KAVOR_TIMING_OUTPUT = 6
} KavorGeometryTimingSlot;

/* Worker pool; opaque. */
typedef struct KavorExecutor KavorExecutor;

KAVOR_STATIC_ASSERT(sizeof(KavorInputDetection) == 24, "KavorInputDetection layout");
KAVOR_STATIC_ASSERT(offsetof(KavorInputDetection, x) == 0, "KavorInputDetection layout");
KAVOR_STATIC_ASSERT(offsetof(KavorInputDetection, y) == 8, "KavorInputDetection layout");
KAVOR_STATIC_ASSERT(offsetof(KavorInputDetection, excluded) == 16, "KavorInputDetection layout");
KAVOR_STATIC_ASSERT(offsetof(KavorInputDetection, reserved) == 20, "KavorInputDetection layout");
KAVOR_STATIC_ASSERT(sizeof(KavorCamera) == 1720, "KavorCamera layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCamera, rotation) == 0, "KavorCamera layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCamera, translation) == 72, "KavorCamera layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCamera, fx) == 96, "KavorCamera layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCamera, fy) == 104, "KavorCamera layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCamera, cx) == 112, "KavorCamera layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCamera, cy) == 120, "KavorCamera layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCamera, k1) == 128, "KavorCamera layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCamera, k2) == 136, "KavorCamera layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCamera, p1) == 144, "KavorCamera layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCamera, p2) == 152, "KavorCamera layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCamera, k3) == 160, "KavorCamera layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCamera, detection_count) == 168, "KavorCamera layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCamera, complete) == 172, "KavorCamera layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCamera, overflow) == 176, "KavorCamera layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCamera, reserved) == 180, "KavorCamera layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCamera, detections) == 184, "KavorCamera layout");
KAVOR_STATIC_ASSERT(sizeof(KavorInput) == 27560, "KavorInput layout");
KAVOR_STATIC_ASSERT(offsetof(KavorInput, abi_version) == 0, "KavorInput layout");
KAVOR_STATIC_ASSERT(offsetof(KavorInput, calibrated_camera_count) == 4, "KavorInput layout");
KAVOR_STATIC_ASSERT(offsetof(KavorInput, min_views) == 8, "KavorInput layout");
KAVOR_STATIC_ASSERT(offsetof(KavorInput, max_seeds) == 12, "KavorInput layout");
KAVOR_STATIC_ASSERT(offsetof(KavorInput, max_hypotheses) == 16, "KavorInput layout");
KAVOR_STATIC_ASSERT(offsetof(KavorInput, reserved) == 20, "KavorInput layout");
KAVOR_STATIC_ASSERT(offsetof(KavorInput, max_reprojection_px) == 24, "KavorInput layout");
KAVOR_STATIC_ASSERT(offsetof(KavorInput, min_ray_angle_deg) == 32, "KavorInput layout");
KAVOR_STATIC_ASSERT(offsetof(KavorInput, cameras) == 40, "KavorInput layout");
KAVOR_STATIC_ASSERT(sizeof(KavorProvenance) == 8, "KavorProvenance layout");
KAVOR_STATIC_ASSERT(offsetof(KavorProvenance, camera) == 0, "KavorProvenance layout");
KAVOR_STATIC_ASSERT(offsetof(KavorProvenance, point_index) == 4, "KavorProvenance layout");
KAVOR_STATIC_ASSERT(sizeof(KavorOutputPoint) == 176, "KavorOutputPoint layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOutputPoint, xyz_m) == 0, "KavorOutputPoint layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOutputPoint, reprojection_rms_px) == 24, "KavorOutputPoint layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOutputPoint, max_ray_angle_deg) == 32, "KavorOutputPoint layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOutputPoint, support_count) == 40, "KavorOutputPoint layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOutputPoint, observations) == 44, "KavorOutputPoint layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOutputPoint, reserved) == 172, "KavorOutputPoint layout");
KAVOR_STATIC_ASSERT(sizeof(KavorOutput) == 180232, "KavorOutput layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOutput, point_count) == 0, "KavorOutput layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOutput, ambiguous_candidates) == 4, "KavorOutput layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOutput, points) == 8, "KavorOutput layout");
KAVOR_STATIC_ASSERT(sizeof(KavorGuidance) == 6176, "KavorGuidance layout");
KAVOR_STATIC_ASSERT(offsetof(KavorGuidance, abi_version) == 0, "KavorGuidance layout");
KAVOR_STATIC_ASSERT(offsetof(KavorGuidance, prior_count) == 4, "KavorGuidance layout");
KAVOR_STATIC_ASSERT(offsetof(KavorGuidance, force_full) == 8, "KavorGuidance layout");
KAVOR_STATIC_ASSERT(offsetof(KavorGuidance, prior_min_views) == 12, "KavorGuidance layout");
KAVOR_STATIC_ASSERT(offsetof(KavorGuidance, prior_radius_px) == 16, "KavorGuidance layout");
KAVOR_STATIC_ASSERT(offsetof(KavorGuidance, prior_rms_ratio) == 24, "KavorGuidance layout");
KAVOR_STATIC_ASSERT(offsetof(KavorGuidance, priors) == 32, "KavorGuidance layout");
KAVOR_STATIC_ASSERT(sizeof(KavorSearchStats) == 32, "KavorSearchStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorSearchStats, mode) == 0, "KavorSearchStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorSearchStats, prior_count) == 4, "KavorSearchStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorSearchStats, accepted_priors) == 8, "KavorSearchStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorSearchStats, residual_detections) == 12, "KavorSearchStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorSearchStats, seed_count) == 16, "KavorSearchStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorSearchStats, reserved) == 20, "KavorSearchStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorSearchStats, pair_tests) == 24, "KavorSearchStats layout");

/* ---- Reconstruction exports ------------------------------------------------------------- */

KAVOR_GEOMETRY_API uint32_t kavor_abi_version(void);
KAVOR_GEOMETRY_API uint32_t kavor_input_size(void);
KAVOR_GEOMETRY_API uint32_t kavor_output_size(void);
KAVOR_GEOMETRY_API uint32_t kavor_guidance_size(void);
KAVOR_GEOMETRY_API uint32_t kavor_search_stats_size(void);
/* Fixed texts in static storage, never freed. */
KAVOR_GEOMETRY_API const char* kavor_solver_revision(void);
KAVOR_GEOMETRY_API const char* kavor_guided_revision(void);
KAVOR_GEOMETRY_API const char* kavor_build_info(void);

/* Returns a KavorGeometryStatus; runs on the calling thread. */
KAVOR_GEOMETRY_API int kavor_reconstruct(const KavorInput* input, KavorOutput* output, char* error,
                                         size_t error_size);
/* As kavor_reconstruct, with the parallel stages on the pool; a null executor is refused. */
KAVOR_GEOMETRY_API int kavor_reconstruct_with_executor(KavorExecutor* executor, const KavorInput* input,
                                                       KavorOutput* output, char* error,
                                                       size_t error_size);
/* Guided search from predicted points; a null executor runs on the calling thread. */
KAVOR_GEOMETRY_API int kavor_reconstruct_guided(KavorExecutor* executor, const KavorInput* input,
                                                const KavorGuidance* guidance, KavorOutput* output,
                                                KavorSearchStats* stats, char* error,
                                                size_t error_size);
/* Copies the calling thread's seven stage timings of its last reconstruction when timings were
 * switched on (KAVOR_STAGE_TIMINGS=1) for that call. Returns KAVOR_GEOMETRY_OK, or
 * KAVOR_GEOMETRY_INVALID_ARGUMENT with nothing written (null out, a count other than 7, or timings
 * off for that call). */
KAVOR_GEOMETRY_API int kavor_geometry_last_timings(uint64_t* out, size_t count);

/* ---- Worker pool ------------------------------------------------------------------------ */

/* workers 1..16 (the calling thread counts as one), threshold 1..1024 whole chunks for a loop to
 * run in parallel. Returns null on failure with the message in error. */
KAVOR_GEOMETRY_API KavorExecutor* kavor_executor_create(uint32_t workers, uint32_t threshold,
                                                        char* error, size_t error_size);
/* Stops and joins the workers; accepts null. No call may be using the pool. */
KAVOR_GEOMETRY_API void kavor_executor_destroy(KavorExecutor* executor);

/* ---- Point tracker --------------------------------------------------------------------- */

/* Read once by kavor_tracker_create and copied into the tracker. */
typedef struct KavorTrackingOptions {
  uint32_t abi_version; /* must be kavor_tracking_abi_version() */
  uint32_t reserved;
  double gate_radius_m;         /* (0, 1]: base radius of every association gate */
  double max_speed_m_s;         /* (0, 100]: widens the gate with a track's age, caps every speed */
  double max_acceleration_m_s2; /* [0, 1000]: deviation allowed from the constant-velocity prediction */
  double max_missing_s;         /* (0, 2]: longest survival unmatched, largest prediction age */
  double ambiguity_margin_m;    /* [0, gate_radius_m]: lead the best association must exceed */
  double velocity_smoothing;    /* (0, 1]: weight of a newly measured velocity */
} KavorTrackingOptions;

/* One exposure's points. */
typedef struct KavorTrackingInput {
  uint32_t abi_version; /* must be kavor_tracking_abi_version() */
  uint32_t point_count; /* 0..1024 */
  double exposure_time_s; /* finite, >= 0, after the last successful update */
  double points[KAVOR_MAX_OUTPUT_POINTS][3]; /* metres, |coordinate| <= 1e6; first point_count read */
} KavorTrackingInput;

typedef enum KavorTrackingStatus {
  KAVOR_TRACKING_NEW = 1,        /* started a new track */
  KAVOR_TRACKING_MATCHED = 2,    /* continued a track the previous update matched or bore */
  KAVOR_TRACKING_REACQUIRED = 3, /* continued a track the previous update missed */
  KAVOR_TRACKING_AMBIGUOUS = 4   /* not assigned; track_id is 0 */
} KavorTrackingStatus;

typedef struct KavorTrackedPoint {
  uint64_t track_id;        /* 0 for an ambiguous point */
  uint32_t tracking_status; /* a KavorTrackingStatus */
  uint32_t reserved;        /* 0 */
} KavorTrackedPoint;

typedef struct KavorTrackingOutput {
  uint32_t point_count;    /* the input's point_count */
  uint32_t active_tracks;  /* tracks held after the update */
  uint32_t missing_tracks; /* held tracks this update did not match */
  uint32_t retired_tracks; /* tracks dropped because their last match was too old */
  KavorTrackedPoint points[KAVOR_MAX_OUTPUT_POINTS]; /* entry i for input point i; zero from point_count on */
} KavorTrackingOutput;

typedef struct KavorPrediction {
  uint64_t track_id;
  double xyz_m[3];
} KavorPrediction;

/* Entries from prediction_count on, and reserved, keep what the caller had in them. */
typedef struct KavorPredictions {
  uint32_t prediction_count; /* 0..256 */
  uint32_t reserved;
  KavorPrediction predictions[KAVOR_MAX_PRIORS]; /* in the tracker's track order */
} KavorPredictions;

/* Results of kavor_tracker_predict (OK or INVALID_ARGUMENT) and kavor_tracker_update. */
typedef enum KavorTrackerResult {
  KAVOR_TRACKER_OK = 0,
  KAVOR_TRACKER_INVALID_ARGUMENT = 1,  /* invalid call, time, age limit or coordinates */
  KAVOR_TRACKER_CAPACITY_EXCEEDED = 2, /* more than 256 tracks would be held */
  KAVOR_TRACKER_FAILURE = 3            /* any other failure, track id exhaustion included */
} KavorTrackerResult;

/* Tracker; opaque. One thread at a time per handle. */
typedef struct KavorTracker KavorTracker;

KAVOR_STATIC_ASSERT(sizeof(KavorTrackingOptions) == 56, "KavorTrackingOptions layout");
KAVOR_STATIC_ASSERT(offsetof(KavorTrackingOptions, abi_version) == 0, "KavorTrackingOptions layout");
KAVOR_STATIC_ASSERT(offsetof(KavorTrackingOptions, reserved) == 4, "KavorTrackingOptions layout");
KAVOR_STATIC_ASSERT(offsetof(KavorTrackingOptions, gate_radius_m) == 8, "KavorTrackingOptions layout");
KAVOR_STATIC_ASSERT(offsetof(KavorTrackingOptions, max_speed_m_s) == 16, "KavorTrackingOptions layout");
KAVOR_STATIC_ASSERT(offsetof(KavorTrackingOptions, max_acceleration_m_s2) == 24, "KavorTrackingOptions layout");
KAVOR_STATIC_ASSERT(offsetof(KavorTrackingOptions, max_missing_s) == 32, "KavorTrackingOptions layout");
KAVOR_STATIC_ASSERT(offsetof(KavorTrackingOptions, ambiguity_margin_m) == 40, "KavorTrackingOptions layout");
KAVOR_STATIC_ASSERT(offsetof(KavorTrackingOptions, velocity_smoothing) == 48, "KavorTrackingOptions layout");
KAVOR_STATIC_ASSERT(sizeof(KavorTrackingInput) == 24592, "KavorTrackingInput layout");
KAVOR_STATIC_ASSERT(offsetof(KavorTrackingInput, abi_version) == 0, "KavorTrackingInput layout");
KAVOR_STATIC_ASSERT(offsetof(KavorTrackingInput, point_count) == 4, "KavorTrackingInput layout");
KAVOR_STATIC_ASSERT(offsetof(KavorTrackingInput, exposure_time_s) == 8, "KavorTrackingInput layout");
KAVOR_STATIC_ASSERT(offsetof(KavorTrackingInput, points) == 16, "KavorTrackingInput layout");
KAVOR_STATIC_ASSERT(sizeof(KavorTrackedPoint) == 16, "KavorTrackedPoint layout");
KAVOR_STATIC_ASSERT(offsetof(KavorTrackedPoint, track_id) == 0, "KavorTrackedPoint layout");
KAVOR_STATIC_ASSERT(offsetof(KavorTrackedPoint, tracking_status) == 8, "KavorTrackedPoint layout");
KAVOR_STATIC_ASSERT(offsetof(KavorTrackedPoint, reserved) == 12, "KavorTrackedPoint layout");
KAVOR_STATIC_ASSERT(sizeof(KavorTrackingOutput) == 16400, "KavorTrackingOutput layout");
KAVOR_STATIC_ASSERT(offsetof(KavorTrackingOutput, point_count) == 0, "KavorTrackingOutput layout");
KAVOR_STATIC_ASSERT(offsetof(KavorTrackingOutput, active_tracks) == 4, "KavorTrackingOutput layout");
KAVOR_STATIC_ASSERT(offsetof(KavorTrackingOutput, missing_tracks) == 8, "KavorTrackingOutput layout");
KAVOR_STATIC_ASSERT(offsetof(KavorTrackingOutput, retired_tracks) == 12, "KavorTrackingOutput layout");
KAVOR_STATIC_ASSERT(offsetof(KavorTrackingOutput, points) == 16, "KavorTrackingOutput layout");
KAVOR_STATIC_ASSERT(sizeof(KavorPrediction) == 32, "KavorPrediction layout");
KAVOR_STATIC_ASSERT(offsetof(KavorPrediction, track_id) == 0, "KavorPrediction layout");
KAVOR_STATIC_ASSERT(offsetof(KavorPrediction, xyz_m) == 8, "KavorPrediction layout");
KAVOR_STATIC_ASSERT(sizeof(KavorPredictions) == 8200, "KavorPredictions layout");
KAVOR_STATIC_ASSERT(offsetof(KavorPredictions, prediction_count) == 0, "KavorPredictions layout");
KAVOR_STATIC_ASSERT(offsetof(KavorPredictions, reserved) == 4, "KavorPredictions layout");
KAVOR_STATIC_ASSERT(offsetof(KavorPredictions, predictions) == 8, "KavorPredictions layout");

KAVOR_GEOMETRY_API uint32_t kavor_tracking_abi_version(void);
KAVOR_GEOMETRY_API uint32_t kavor_tracking_options_size(void);
KAVOR_GEOMETRY_API uint32_t kavor_tracking_input_size(void);
KAVOR_GEOMETRY_API uint32_t kavor_tracking_output_size(void);
KAVOR_GEOMETRY_API uint32_t kavor_predictions_size(void);
/* Fixed text in static storage, never freed. */
KAVOR_GEOMETRY_API const char* kavor_tracking_revision(void);

/* Returns null on failure with the message in error. */
KAVOR_GEOMETRY_API KavorTracker* kavor_tracker_create(const KavorTrackingOptions* options, char* error,
                                                      size_t error_size);
/* Drops every track; ids start again from 1 and any time is accepted. Accepts null. */
KAVOR_GEOMETRY_API void kavor_tracker_reset(KavorTracker* tracker);
/* Accepts null. */
KAVOR_GEOMETRY_API void kavor_tracker_destroy(KavorTracker* tracker);
/* Positions at time_s (strictly after the last successful update) of the tracks matched in the
 * last three consecutive updates whose age is at most max_age_s (<= max_missing_s). Returns
 * KAVOR_TRACKER_OK, or KAVOR_TRACKER_INVALID_ARGUMENT with prediction_count 0; the tracker is never
 * changed. */
KAVOR_GEOMETRY_API int kavor_tracker_predict(const KavorTracker* tracker, double time_s, double max_age_s,
                                             KavorPredictions* out, char* error, size_t error_size);
/* Continues the tracks with one exposure's points. All or nothing: on failure the tracker is
 * unchanged and only the header of out is written (zero). Returns a KavorTrackerResult. */
KAVOR_GEOMETRY_API int kavor_tracker_update(KavorTracker* tracker, const KavorTrackingInput* input,
                                            KavorTrackingOutput* out, char* error, size_t error_size);

#ifdef __cplusplus
}
#endif

#endif /* KAVOR_GEOMETRY_H */
