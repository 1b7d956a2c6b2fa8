/* kavor_runtime: observation decoding, exposure assembly, output documents and the journal.
 *
 * Built on kavor_geometry, whose records it fills and whose reconstruction and tracker it drives;
 * the same conventions hold: records are fixed-size, natively aligned little-endian layouts owned
 * by the caller, every alignment gap is a field named `reserved`, and exports that report
 * messages take `error` and `error_size` last. */
#ifndef KAVOR_RUNTIME_H
#define KAVOR_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#include "kavor_geometry.h"

#if defined(KAVOR_BUILDING_LIBRARY)
#define KAVOR_RUNTIME_API __attribute__((visibility("default")))
#else
#define KAVOR_RUNTIME_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Shared records ---------------------------------------------------------------------- */

/* A borrowed byte string: `size` bytes at `data`; null `data` only with size 0. Exports copy what
 * they keep. Views the runtime writes point into its own objects and are followed in memory by a
 * zero byte that `size` does not count. */
typedef struct KavorStringView {
  const char* data;
  size_t size;
} KavorStringView;

/* One detection of a decoded observation, as the host reads it back. The fields are those of a
 * point of the binary encoding, but in another order: the encoding writes a point as the array
 * [x, y, area, peak, intensity_sum, flags] (docs/observation-encoding.md). Coordinates are those
 * of the raw image, pixel centres at integer coordinates. */
typedef struct KavorObservationPoint {
  double x;               /* pixel column, 0 <= x < 1440; 0 is the centre of the leftmost column */
  double y;               /* pixel row, 0 <= y < 1080; 0 is the centre of the top row, y downwards */
  double intensity_sum;   /* sum of the blob's pixel values, >= 0 */
  uint64_t area;          /* pixel count, 1 to 1555200 */
  uint32_t peak;          /* brightest pixel value, 0 to 255 */
  uint32_t flags;         /* bit 0 edge (touches the border), bit 1 saturated (holds a 255), bit 2
                             possibly merged (the reconstruction ignores the point) */
} KavorObservationPoint;

/* An optional unsigned value. */
typedef struct KavorOptionalView {
  uint64_t value;   /* 0 when absent */
  uint32_t present; /* 1 when the value exists */
  uint32_t reserved;
} KavorOptionalView;

/* One timestamp; an absent stamp reads value 0, an empty domain, source 0, no uncertainty. */
typedef struct KavorStampView {
  uint64_t value;         /* nanoseconds in the stamp's domain */
  KavorStringView domain; /* names the clock `value` counts on; for an admitted exposure stamp, the
                             epoch id */
  KavorOptionalView uncertainty_ns;
  uint32_t present;       /* 1 when the stamp exists */
  uint32_t source;        /* clock source: 0 host receive, 1 camera exposure, 2 trigger controller,
                             3 simulation exposure, 4 simulation receive */
} KavorStampView;

/* One decoded observation as the host reads it. Each field carries the item of the same name of
 * the binary encoding (docs/observation-encoding.md); an optional item that was null reads
 * `present` 0. Every text and the point array point into the observation and stay valid while it
 * lives: at least until the host destroys the handle it read the view from. `reserved` is never
 * written. */
typedef struct KavorObservationView {
  KavorStringView source_id; /* the stream the frame belongs to; for hardware sync, the epoch id */
  KavorStringView node_id; /* the camera's name in the calibration */
  /* The node's identity. When it changes, the coordinator starts a new generation and the
   * acceptor needs a session reset. */
  KavorStringView node_run_id;
  KavorStringView camera_serial;
  KavorStringView camera_stream_id;
  KavorStringView detector_revision; /* the detector that found the points */
  KavorStringView epoch_id; /* the trigger epoch; empty when sync_state is 0 */
  uint64_t frame_seq;       /* the node's frame sequence number */
  uint64_t config_revision; /* the node's configuration revision */
  KavorOptionalView camera_frame_id; /* the camera's own frame counter */
  KavorOptionalView capture_loss;    /* the node's loss counters, in frames */
  KavorOptionalView processing_loss; /* always present */
  KavorOptionalView transport_loss;
  KavorOptionalView trigger_id; /* present exactly when sync_state is not 0 */
  KavorStampView received;      /* when the frame was received; always present */
  /* When the trigger exposed the frame; the same for every camera of the trigger. The coordinator
   * admits an observation only with this stamp present, its domain equal to epoch_id and its
   * source 2 (hardware) or 3 (synthetic). */
  KavorStampView exposure_timestamp;
  uint32_t synthetic;   /* 0 or 1: the frame comes from a simulation */
  uint32_t complete;    /* 0 or 1: every detection of the frame is in points */
  uint32_t overflow;    /* 0 or 1: detections were dropped (then complete is 0) */
  uint32_t sync_state;  /* 0 unsynchronised, 1 hardware, 2 synthetic */
  uint32_t point_count; /* 0 to 512 */
  uint32_t reserved;
  const KavorObservationPoint* points; /* in encoding order; null when point_count is 0 */
} KavorObservationView;

/* The group an exposure was assembled in. Texts point into the exposure and stay valid while it
 * lives. An exposure made by kavor_runtime_exposure_create reads zero, empty and absent
 * throughout, apart from observation_count. `reserved` is never written. */
typedef struct KavorGroupInfo {
  uint64_t generation; /* coordinator generation that released the group */
  uint64_t playback_generation; /* the coordinator's at the release */
  uint64_t trigger_id;
  uint64_t assembly_start_ns; /* now_ns of the push that opened the group (clock_ns with start_at_clock) */
  uint64_t assembly_end_ns;   /* now_ns of the push or flush that released it; 0 while pending */
  KavorStringView source_id;  /* the coordinator's source id at the release; empty while pending */
  KavorStringView recording_take_id; /* the take the group belongs to, or empty */
  KavorStringView epoch_id;
  KavorStampView exposure_timestamp; /* the group's exposure stamp; present 0 when absent */
  uint32_t observation_count;
  uint32_t reserved;
} KavorGroupInfo;

/* Opaque handles. A runtime holds the calibration and the camera names; an owned observation one
 * decoded, immutable observation with the exact bytes it came from; an exposure the observations
 * of one trigger assembled into a reconstruction input. Each holds its own shared references, so
 * handles may be destroyed in any order. */
typedef struct KavorRuntime KavorRuntime;
typedef struct KavorOwnedObservation KavorOwnedObservation;
typedef struct KavorExposure KavorExposure;

KAVOR_STATIC_ASSERT(sizeof(KavorStringView) == 16, "KavorStringView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorStringView, data) == 0, "KavorStringView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorStringView, size) == 8, "KavorStringView layout");
KAVOR_STATIC_ASSERT(sizeof(KavorObservationPoint) == 40, "KavorObservationPoint layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationPoint, x) == 0, "KavorObservationPoint layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationPoint, y) == 8, "KavorObservationPoint layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationPoint, intensity_sum) == 16, "KavorObservationPoint layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationPoint, area) == 24, "KavorObservationPoint layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationPoint, peak) == 32, "KavorObservationPoint layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationPoint, flags) == 36, "KavorObservationPoint layout");
KAVOR_STATIC_ASSERT(sizeof(KavorOptionalView) == 16, "KavorOptionalView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOptionalView, value) == 0, "KavorOptionalView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOptionalView, present) == 8, "KavorOptionalView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOptionalView, reserved) == 12, "KavorOptionalView layout");
KAVOR_STATIC_ASSERT(sizeof(KavorStampView) == 48, "KavorStampView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorStampView, value) == 0, "KavorStampView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorStampView, domain) == 8, "KavorStampView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorStampView, uncertainty_ns) == 24, "KavorStampView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorStampView, present) == 40, "KavorStampView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorStampView, source) == 44, "KavorStampView layout");
KAVOR_STATIC_ASSERT(sizeof(KavorObservationView) == 336, "KavorObservationView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationView, source_id) == 0, "KavorObservationView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationView, node_id) == 16, "KavorObservationView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationView, node_run_id) == 32, "KavorObservationView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationView, camera_serial) == 48, "KavorObservationView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationView, camera_stream_id) == 64, "KavorObservationView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationView, detector_revision) == 80, "KavorObservationView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationView, epoch_id) == 96, "KavorObservationView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationView, frame_seq) == 112, "KavorObservationView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationView, config_revision) == 120, "KavorObservationView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationView, camera_frame_id) == 128, "KavorObservationView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationView, capture_loss) == 144, "KavorObservationView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationView, processing_loss) == 160, "KavorObservationView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationView, transport_loss) == 176, "KavorObservationView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationView, trigger_id) == 192, "KavorObservationView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationView, received) == 208, "KavorObservationView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationView, exposure_timestamp) == 256, "KavorObservationView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationView, synthetic) == 304, "KavorObservationView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationView, complete) == 308, "KavorObservationView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationView, overflow) == 312, "KavorObservationView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationView, sync_state) == 316, "KavorObservationView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationView, point_count) == 320, "KavorObservationView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationView, reserved) == 324, "KavorObservationView layout");
KAVOR_STATIC_ASSERT(offsetof(KavorObservationView, points) == 328, "KavorObservationView layout");
KAVOR_STATIC_ASSERT(sizeof(KavorGroupInfo) == 144, "KavorGroupInfo layout");
KAVOR_STATIC_ASSERT(offsetof(KavorGroupInfo, generation) == 0, "KavorGroupInfo layout");
KAVOR_STATIC_ASSERT(offsetof(KavorGroupInfo, playback_generation) == 8, "KavorGroupInfo layout");
KAVOR_STATIC_ASSERT(offsetof(KavorGroupInfo, trigger_id) == 16, "KavorGroupInfo layout");
KAVOR_STATIC_ASSERT(offsetof(KavorGroupInfo, assembly_start_ns) == 24, "KavorGroupInfo layout");
KAVOR_STATIC_ASSERT(offsetof(KavorGroupInfo, assembly_end_ns) == 32, "KavorGroupInfo layout");
KAVOR_STATIC_ASSERT(offsetof(KavorGroupInfo, source_id) == 40, "KavorGroupInfo layout");
KAVOR_STATIC_ASSERT(offsetof(KavorGroupInfo, recording_take_id) == 56, "KavorGroupInfo layout");
KAVOR_STATIC_ASSERT(offsetof(KavorGroupInfo, epoch_id) == 72, "KavorGroupInfo layout");
KAVOR_STATIC_ASSERT(offsetof(KavorGroupInfo, exposure_timestamp) == 88, "KavorGroupInfo layout");
KAVOR_STATIC_ASSERT(offsetof(KavorGroupInfo, observation_count) == 136, "KavorGroupInfo layout");
KAVOR_STATIC_ASSERT(offsetof(KavorGroupInfo, reserved) == 140, "KavorGroupInfo layout");

/* ---- Runtime family --------------------------------------------------------------------- */

/* Exports that take `error` and `error_size` empty the buffer on entry when both are given, so a
 * success leaves an empty text; a failure then writes its message. */

/* Results of kavor_runtime_observation_view; kavor_runtime_reconstruct answers a
 * KavorGeometryStatus. */
typedef enum KavorRuntimeStatus {
  KAVOR_RUNTIME_OK = 0,
  KAVOR_RUNTIME_REFUSED = 1 /* a null argument; nothing written */
} KavorRuntimeStatus;

KAVOR_RUNTIME_API int kavor_runtime_abi(void);
/* The size of KavorObservationView: 336. */
KAVOR_RUNTIME_API uint32_t kavor_runtime_view_size(void);

/* A runtime for `calibration` (2 to 16 cameras, no detections; copied whole) with one name per
 * calibrated camera, in camera order: the node id its observations carry, 1 to 128 characters of
 * UTF-8, distinct bytewise. The calibration is validated by one kavor_reconstruct call, whose
 * message a refusal passes on. Null on failure. */
KAVOR_RUNTIME_API KavorRuntime* kavor_runtime_create(const KavorInput* calibration,
                                                     const KavorStringView* camera_names, char* error,
                                                     size_t error_size);
/* Accepts null. Exposures made from the runtime keep its calibration alive. */
KAVOR_RUNTIME_API void kavor_runtime_destroy(KavorRuntime* runtime);

/* Copies 1 to 65536 bytes of one binary observation and decodes the copy, keeping the exact bytes.
 * Null on failure with "invalid observation buffer" or the decoder's message for the first rule
 * the bytes break (docs/observation-encoding.md lists the items, rules and messages). */
KAVOR_RUNTIME_API KavorOwnedObservation* kavor_runtime_decode(const uint8_t* data, size_t size, char* error,
                                                              size_t error_size);
/* Fills `out` from the observation: KAVOR_RUNTIME_OK; KAVOR_RUNTIME_REFUSED with nothing written
 * when an argument is null. */
KAVOR_RUNTIME_API int kavor_runtime_observation_view(const KavorOwnedObservation* observation,
                                                     KavorObservationView* out);
/* Accepts null. Exposures and other holders keep the observation alive. */
KAVOR_RUNTIME_API void kavor_runtime_observation_destroy(KavorOwnedObservation* observation);

/* Assembles 1 to 16 observations of distinct calibrated cameras that share one context (source,
 * synthetic flag, sync state, epoch, trigger id and exposure timestamp) into an exposure: a copy
 * of the calibration whose cameras carry their observations' completeness and, for complete
 * observations without overflow, their points as detections (at most 64). The observations are
 * not taken over. Null on failure. */
KAVOR_RUNTIME_API KavorExposure* kavor_runtime_exposure_create(const KavorRuntime* runtime,
                                                               const KavorOwnedObservation* const* observations,
                                                               size_t observation_count, char* error,
                                                               size_t error_size);
/* Accepts null. */
KAVOR_RUNTIME_API void kavor_runtime_exposure_destroy(KavorExposure* exposure);

/* Reconstructs the exposure: guided when `guidance` and `stats` are given (executor optional),
 * else on `executor` when given, else on the calling thread. Returns the reconstruction's
 * KavorGeometryStatus and message unchanged, or 1 with "invalid runtime reconstruct arguments"
 * for a null exposure or output or only one of guidance and stats. */
KAVOR_RUNTIME_API int kavor_runtime_reconstruct(const KavorExposure* exposure, KavorExecutor* executor,
                                                const KavorGuidance* guidance, KavorOutput* output,
                                                KavorSearchStats* stats, char* error, size_t error_size);

/* ---- Exposure family -------------------------------------------------------------------- */

/* Results of kavor_exposure_group_info. */
typedef enum KavorExposureStatus {
  KAVOR_EXPOSURE_OK = 0,
  KAVOR_EXPOSURE_REFUSED = 1 /* a null pointer or too small a view capacity; nothing written */
} KavorExposureStatus;

/* Writes the exposure's group record and one view per observation, in the exposure's order:
 * KAVOR_EXPOSURE_OK. KAVOR_EXPOSURE_REFUSED with nothing written when a pointer is null or
 * view_capacity is below the observation count. The views stay valid while the exposure lives. */
KAVOR_RUNTIME_API int kavor_exposure_group_info(const KavorExposure* exposure, KavorGroupInfo* info,
                                                KavorObservationView* views, size_t view_capacity);

/* ---- Binary observation encoding -------------------------------------------------------- */

/* Version of the binary observation encoding that the runtime decodes: item 0 of every
 * observation. The host encodes observations itself: one CBOR array of 18 positional items,
 * 1 to 65536 bytes, shortest integer heads, float64 reals, definite lengths only; every item is
 * described in docs/observation-encoding.md. */
KAVOR_RUNTIME_API int kavor_suite_wire_abi(void);

/* ---- Coordinator family ------------------------------------------------------------------ */

/* The coordinator gathers the observations of one trigger id across the calibrated cameras into a
 * group, releases groups strictly in ascending trigger order once they are complete, timed out or
 * forced, and hands each released group out as an exposure stamped with the group's metadata.
 * It has no timer: every time decision is taken inside push and flush from the host's clock
 * values (`now_ns` stamps assembly start and end, `clock_ns` drives time-outs and the recording
 * window). One thread at a time; no locks. */

typedef struct KavorCoordinator KavorCoordinator;

/* Results of the coordinator family. 1 means, for flush: the lowest pending group is due but
 * eight groups wait for a pop, so releasing paused (pop, then flush again); for record end: no
 * recording is open; for pending: no group at that index, or a null argument. */
typedef enum KavorCoordinatorStatus {
  KAVOR_COORDINATOR_OK = 0,
  KAVOR_COORDINATOR_READY_FULL = 1,
  KAVOR_COORDINATOR_NOT_RECORDING = 1,
  KAVOR_COORDINATOR_NOT_PENDING = 1,
  KAVOR_COORDINATOR_STALLED = 2,
  KAVOR_COORDINATOR_PUSH_AGAIN = 3,
  KAVOR_COORDINATOR_FAILURE = -1
} KavorCoordinatorStatus;

/* The coordinator's state as kavor_coordinator_stats writes it. The six counters only ever grow;
 * a reset does not clear them. `reserved` words are never written. */
typedef struct KavorCoordinatorStats {
  uint64_t generation;      /* + 1 at every reset; what output reset and finish are given */
  uint64_t late;            /* observations of another epoch than the locked one, or of a released trigger */
  uint64_t rejected;        /* observations refused by admission or by the group checks */
  uint64_t filtered;        /* replay observations outside the replay window */
  uint64_t overflows;       /* live releases refused because eight groups were ready */
  uint64_t dropped_pending; /* pending groups discarded by resets */
  uint64_t dropped_ready;   /* released groups discarded by resets before they were popped */
  uint32_t pending_count;   /* 0 to 16 */
  uint32_t ready_count;     /* 0 to 8 */
  uint32_t stalled;         /* 1 once stalled, for the coordinator's life */
  uint32_t reserved;
  KavorOptionalView last_trigger_id; /* trigger id of the last released group */
  KavorStringView epoch_id; /* the locked epoch, size 0 when unlocked; valid until the next call
                               that changes the coordinator */
} KavorCoordinatorStats;

KAVOR_STATIC_ASSERT(sizeof(KavorCoordinatorStats) == 104, "KavorCoordinatorStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCoordinatorStats, generation) == 0, "KavorCoordinatorStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCoordinatorStats, late) == 8, "KavorCoordinatorStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCoordinatorStats, rejected) == 16, "KavorCoordinatorStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCoordinatorStats, filtered) == 24, "KavorCoordinatorStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCoordinatorStats, overflows) == 32, "KavorCoordinatorStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCoordinatorStats, dropped_pending) == 40, "KavorCoordinatorStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCoordinatorStats, dropped_ready) == 48, "KavorCoordinatorStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCoordinatorStats, pending_count) == 56, "KavorCoordinatorStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCoordinatorStats, ready_count) == 60, "KavorCoordinatorStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCoordinatorStats, stalled) == 64, "KavorCoordinatorStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCoordinatorStats, reserved) == 68, "KavorCoordinatorStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCoordinatorStats, last_trigger_id) == 72, "KavorCoordinatorStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorCoordinatorStats, epoch_id) == 88, "KavorCoordinatorStats layout");

/* Exports with `error` and `error_size` write a message only when they fail; only pop empties the
 * buffer first. */

/* The version of this family: 1. */
KAVOR_RUNTIME_API int kavor_coordinator_abi(void);
/* The size of KavorCoordinatorStats: 104. */
KAVOR_RUNTIME_API uint32_t kavor_coordinator_stats_size(void);

/* A coordinator over the runtime's calibration (shared; the runtime handle may be destroyed
 * afterwards), live, with the group time-out `timeout_ns` (1 000 000 to 1 000 000 000, in
 * clock_ns units). Null with "invalid coordinator settings" for a null runtime or a time-out out
 * of range. */
KAVOR_RUNTIME_API KavorCoordinator* kavor_coordinator_create(const KavorRuntime* runtime, uint64_t timeout_ns,
                                                             char* error, size_t error_size);
/* Frees the coordinator with its groups and windows; exposures it handed out live on. Accepts null. */
KAVOR_RUNTIME_API void kavor_coordinator_destroy(KavorCoordinator* coordinator);
/* Starts over: discards every queued group (counted in dropped_pending and dropped_ready), the
 * node registry, the locked epoch and the last released trigger, and raises the generation. Keeps
 * the counters, the source context, both windows and a stall. Accepts null. */
KAVOR_RUNTIME_API void kavor_coordinator_reset(KavorCoordinator* coordinator);
/* Sets the source context: live (non-zero) or replay, the source id and playback generation that
 * released groups carry, and the take id replayed groups carry. The source id is a label of the
 * host's choice, never compared with the observations' source_id (for hardware sync, the epoch).
 * Live groups take their take id from the recording window (kavor_coordinator_record_start), never
 * from here, so a live host passes an empty take id. While a group is queued only the current
 * context is accepted ("reset required before source context change"). 0 or -1. */
KAVOR_RUNTIME_API int kavor_coordinator_context(KavorCoordinator* coordinator, int live, KavorStringView source_id,
                                                uint64_t playback_generation, KavorStringView take_id, char* error,
                                                size_t error_size);
/* `observation` is admitted only when it is synchronised with the exposure clock of its kind
 * (sync state 1 and exposure stamp source 2, trigger_controller; or synthetic, sync state 2 and
 * source 3, simulation_exposure), its node_id names a calibrated camera, it has at most 64 points,
 * and its exposure stamp is present with a domain equal to its epoch_id (docs/admission.md).
 * `now_ns` stamps the assembly: the start of a group this push opens, the end of one it releases.
 * `clock_ns` decides time-outs and the recording window. `start_at_clock` non-zero, on a live
 * push, starts a group this push opens at `clock_ns` instead of `now_ns` (for a clock_ns read
 * earlier on the now_ns clock, such as the frame's arrival); it changes nothing else. */
/* Adds the observation to the group of its trigger id (taking a reference of its own, so the
 * handle may be destroyed at once) and releases what is due. An observation that does not belong
 * (replay window, admission, another epoch, a released trigger, a group check) is counted and
 * answered 0. Releases that fill the eight ready places during this call pause, and the
 * observation is still stored: 0, and the next push or flush after a pop releases the rest.
 * 2: stalled, for good: the coordinator already was, or (live) a due group met eight groups that
 * were ready before this call, so the host had not popped; 3 (replay only): eight ready and a
 * sixteenth pending group in the way, push the same observation again after a pop; -1 with
 * "null coordinator observation" or the failure's message. */
KAVOR_RUNTIME_API int kavor_coordinator_push(KavorCoordinator* coordinator, const KavorOwnedObservation* observation,
                                             uint64_t now_ns, uint64_t clock_ns, int start_at_clock, char* error,
                                             size_t error_size);
/* Releases the due groups in trigger order, from the lowest, stopping at the first that is not
 * due: timed out at clock_ns, complete, or any with `force`; only the first with `single`. 0; 1
 * when a due group finds eight ready and stays pending: in replay always, live when this call
 * filled them (pop, then flush again); 2 stalled: the coordinator already was, or (live) the
 * eight were ready before this call; -1 with "null coordinator". */
KAVOR_RUNTIME_API int kavor_coordinator_flush(KavorCoordinator* coordinator, uint64_t now_ns, uint64_t clock_ns,
                                              int force, int single, char* error, size_t error_size);
/* The oldest released group as a new exposure stamped with the group's metadata, or null: with an
 * empty buffer when nothing is ready, with the message when assembly fails (the group then stays
 * first). */
KAVOR_RUNTIME_API KavorExposure* kavor_coordinator_pop(KavorCoordinator* coordinator, char* error,
                                                       size_t error_size);
/* Writes the pending group at `index` in ascending trigger order: 0. Texts point into the
 * coordinator, valid until the next call that changes it. KAVOR_COORDINATOR_NOT_PENDING (1) with
 * nothing written for a null argument or an index not below pending_count. */
KAVOR_RUNTIME_API int kavor_coordinator_pending(const KavorCoordinator* coordinator, uint64_t index,
                                                KavorGroupInfo* out);
/* Writes the coordinator's state; nothing when either pointer is null. */
KAVOR_RUNTIME_API void kavor_coordinator_stats(const KavorCoordinator* coordinator, KavorCoordinatorStats* out);

/* ---- Recording and replay windows ---------------------------------------------------------- */

/* A take is every trigger of one epoch above a bound (what was under way when recording started),
 * except the listed (epoch, trigger) pairs (what was still pending when it ended). */

#define KAVOR_MAX_WINDOW_EXCLUSIONS 16

typedef struct KavorWindowExclusion {
  KavorStringView epoch_id;
  uint64_t trigger_id;
} KavorWindowExclusion;

/* A window as the coordinator writes it (all 424 bytes zeroed first, so reserved words and unused
 * exclusions are zero) and as kavor_coordinator_replay_window reads it. The take id is not part
 * of it: a replay's take id comes from kavor_coordinator_context. Views written by the
 * coordinator stay valid until the next call that changes it; a host that keeps a window for a
 * later replay copies the texts. */
typedef struct KavorRecordingWindow {
  KavorStringView epoch_id;           /* the epoch the bound applies to */
  KavorOptionalView bound_trigger_id; /* triggers at or below it, in epoch_id, are outside the take */
  uint32_t active;                    /* 1 when the recording was open as the record was written */
  uint32_t exclusion_count;           /* 0 to KAVOR_MAX_WINDOW_EXCLUSIONS */
  KavorWindowExclusion exclusions[KAVOR_MAX_WINDOW_EXCLUSIONS];
} KavorRecordingWindow;

KAVOR_STATIC_ASSERT(sizeof(KavorWindowExclusion) == 24, "KavorWindowExclusion layout");
KAVOR_STATIC_ASSERT(offsetof(KavorWindowExclusion, epoch_id) == 0, "KavorWindowExclusion layout");
KAVOR_STATIC_ASSERT(offsetof(KavorWindowExclusion, trigger_id) == 16, "KavorWindowExclusion layout");
KAVOR_STATIC_ASSERT(sizeof(KavorRecordingWindow) == 424, "KavorRecordingWindow layout");
KAVOR_STATIC_ASSERT(offsetof(KavorRecordingWindow, epoch_id) == 0, "KavorRecordingWindow layout");
KAVOR_STATIC_ASSERT(offsetof(KavorRecordingWindow, bound_trigger_id) == 16, "KavorRecordingWindow layout");
KAVOR_STATIC_ASSERT(offsetof(KavorRecordingWindow, active) == 32, "KavorRecordingWindow layout");
KAVOR_STATIC_ASSERT(offsetof(KavorRecordingWindow, exclusion_count) == 36, "KavorRecordingWindow layout");
KAVOR_STATIC_ASSERT(offsetof(KavorRecordingWindow, exclusions) == 40, "KavorRecordingWindow layout");

/* Opens a recording window with `take_id` at `clock_ns`, replacing the previous window (open or
 * not): every group under way now, pending or released, lies at or below its bound and stays out
 * of the take; live groups created from `clock_ns` on carry the take id. Writes the new window:
 * 0. -1 with "null recording window", "invalid string view" or the failure's message. */
KAVOR_RUNTIME_API int kavor_coordinator_record_start(KavorCoordinator* coordinator, uint64_t clock_ns,
                                                     KavorStringView take_id, KavorRecordingWindow* out,
                                                     char* error, size_t error_size);
/* Writes the recording window as it stands, open or closed; nothing when a pointer is null. */
KAVOR_RUNTIME_API void kavor_coordinator_record_window(const KavorCoordinator* coordinator,
                                                       KavorRecordingWindow* out);
/* Closes the recording: the pending groups of the take lose its id and become the window's
 * exclusions; released groups keep it. Writes the final window (active 1): 0. 1 with `out` all
 * zero when no recording is open; -1 without a message for a null argument or a memory failure,
 * which changes nothing. */
KAVOR_RUNTIME_API int kavor_coordinator_record_end(KavorCoordinator* coordinator, KavorRecordingWindow* out);
/* Installs the replay filter from a window the recording returned (its texts are copied; its
 * `active` is ignored): while in replay, an observation whose epoch and trigger the window does not
 * contain is counted as filtered. 0; -1 with "invalid replay window" (null argument, more than 16
 * exclusions) or "invalid string view", the previous window then left in force. */
KAVOR_RUNTIME_API int kavor_coordinator_replay_window(KavorCoordinator* coordinator,
                                                      const KavorRecordingWindow* window, char* error,
                                                      size_t error_size);

/* ---- JSON blob family and single-observation documents ---------------------------------- */

/* One document that the runtime hands out, JSON or CBOR: an owned, immutable byte string whose
 * bytes are followed in memory by a zero byte the count leaves out, so JSON text can also be read
 * as a terminated string. The host owns each blob from its return until kavor_json_blob_destroy. */
typedef struct KavorJsonBlob KavorJsonBlob;

/* The blob's first byte and byte count, valid until the blob is destroyed; a null pointer and
 * size 0 for a null blob. */
KAVOR_RUNTIME_API KavorStringView kavor_json_blob_view(const KavorJsonBlob* blob);
/* Accepts null. */
KAVOR_RUNTIME_API void kavor_json_blob_destroy(KavorJsonBlob* blob);

/* The observation JSON document ("schema_version" "0.1") of one decoded observation, without
 * whitespace; identifiers, counters and times are decimal texts, measurements numbers with 17
 * significant digits whatever the process locale. The observation stays the caller's. Null on
 * failure; the error buffer is written only then. */
KAVOR_RUNTIME_API KavorJsonBlob* kavor_output_observation(const KavorOwnedObservation* observation, char* error,
                                                          size_t error_size);
/* A copy of the exact bytes the observation was decoded from; nothing is encoded again. Null on
 * failure; the error buffer is written only then. */
KAVOR_RUNTIME_API KavorJsonBlob* kavor_output_observation_cbor(const KavorOwnedObservation* observation,
                                                               char* error, size_t error_size);

/* ---- Acceptor family ---------------------------------------------------------------------- */

/* A per-node gate for decoded observations: each node's session holds its expected identity,
 * configuration revision and kind, whether it is enabled, its confirmed hardware epoch and its
 * frame-sequence bookkeeping. At most 16 sessions, never removed. Serves one thread at a time and
 * keeps no reference to an observation. */
typedef struct KavorAcceptor KavorAcceptor;

/* What kavor_acceptor_session registers for one node. Strings are copied (at most 512 bytes). */
typedef struct KavorSessionConfig {
  KavorStringView node_id; /* the session's key, compared bytewise */
  /* The identity and configuration revision the node's observations must carry. */
  KavorStringView node_run_id;
  KavorStringView camera_serial;
  KavorStringView camera_stream_id;
  uint64_t config_revision;
  uint32_t synthetic; /* non-zero: the node delivers synthetic observations */
  uint32_t enabled;   /* non-zero: observations of the node may be accepted */
} KavorSessionConfig;

/* A session's bookkeeping after an accepted or duplicate observation. */
typedef struct KavorAcceptance {
  uint64_t last_frame_seq; /* frame_seq of the last accepted observation */
  uint32_t has_last;       /* 1 once a frame has been accepted */
  uint32_t reserved;       /* written as 0 */
  uint64_t accepted;       /* observations accepted */
  uint64_t duplicates;     /* byte-identical repeats of the last accepted observation */
  uint64_t missed;         /* frame_seq values skipped; the first accepted frame counts its own */
} KavorAcceptance;

/* Results of kavor_acceptor_accept, in the order the checks run. */
typedef enum KavorAcceptResult {
  KAVOR_ACCEPT_FAILURE = -1,          /* with a message */
  KAVOR_ACCEPT_ACCEPTED = 0,
  KAVOR_ACCEPT_DUPLICATE = 1,         /* same frame_seq as the last accepted, same bytes */
  KAVOR_ACCEPT_NO_SESSION = 10,       /* no session for the node_id argument */
  KAVOR_ACCEPT_IDENTITY = 11,         /* node_id, node_run_id, camera_serial or camera_stream_id differ */
  KAVOR_ACCEPT_DISABLED = 12,         /* the session is disabled */
  KAVOR_ACCEPT_SYNTHETIC = 13,        /* the synthetic flag differs from the session's */
  KAVOR_ACCEPT_CONFIG_REVISION = 14,  /* config_revision differs from the session's */
  KAVOR_ACCEPT_HARDWARE_EPOCH = 15,   /* hardware-synchronised, but not in the session's confirmed epoch */
  KAVOR_ACCEPT_SOURCE = 16,           /* the source is closed, or source_id differs from the host's */
  KAVOR_ACCEPT_STALE_FRAME = 17       /* an older frame, or the same frame_seq with other bytes */
} KavorAcceptResult;

KAVOR_STATIC_ASSERT(sizeof(KavorSessionConfig) == 80, "KavorSessionConfig layout");
KAVOR_STATIC_ASSERT(offsetof(KavorSessionConfig, node_id) == 0, "KavorSessionConfig layout");
KAVOR_STATIC_ASSERT(offsetof(KavorSessionConfig, node_run_id) == 16, "KavorSessionConfig layout");
KAVOR_STATIC_ASSERT(offsetof(KavorSessionConfig, camera_serial) == 32, "KavorSessionConfig layout");
KAVOR_STATIC_ASSERT(offsetof(KavorSessionConfig, camera_stream_id) == 48, "KavorSessionConfig layout");
KAVOR_STATIC_ASSERT(offsetof(KavorSessionConfig, config_revision) == 64, "KavorSessionConfig layout");
KAVOR_STATIC_ASSERT(offsetof(KavorSessionConfig, synthetic) == 72, "KavorSessionConfig layout");
KAVOR_STATIC_ASSERT(offsetof(KavorSessionConfig, enabled) == 76, "KavorSessionConfig layout");
KAVOR_STATIC_ASSERT(sizeof(KavorAcceptance) == 40, "KavorAcceptance layout");
KAVOR_STATIC_ASSERT(offsetof(KavorAcceptance, last_frame_seq) == 0, "KavorAcceptance layout");
KAVOR_STATIC_ASSERT(offsetof(KavorAcceptance, has_last) == 8, "KavorAcceptance layout");
KAVOR_STATIC_ASSERT(offsetof(KavorAcceptance, reserved) == 12, "KavorAcceptance layout");
KAVOR_STATIC_ASSERT(offsetof(KavorAcceptance, accepted) == 16, "KavorAcceptance layout");
KAVOR_STATIC_ASSERT(offsetof(KavorAcceptance, duplicates) == 24, "KavorAcceptance layout");
KAVOR_STATIC_ASSERT(offsetof(KavorAcceptance, missed) == 32, "KavorAcceptance layout");

/* Results of kavor_acceptor_session and kavor_acceptor_hardware_epoch. */
typedef enum KavorAcceptorStatus {
  KAVOR_ACCEPTOR_OK = 0,
  KAVOR_ACCEPTOR_FAILURE = -1 /* with a message; the value of KAVOR_ACCEPT_FAILURE */
} KavorAcceptorStatus;

/* The three exports with an error buffer write it only when they answer -1. */

/* A new acceptor without sessions; null when memory runs out. */
KAVOR_RUNTIME_API KavorAcceptor* kavor_acceptor_create(void);
/* Frees the acceptor and its sessions. Accepts null. */
KAVOR_RUNTIME_API void kavor_acceptor_destroy(KavorAcceptor* acceptor);

/* Registers or updates the session of config->node_id: 0, or -1 with "null session config",
 * "invalid string view", "session limit" (a 17th node) or "identity/source change requires
 * session reset" (run id, serial, stream or synthetic flag changed while `reset` is 0). Without
 * `reset` the revision and the enabled flag change and the hardware epoch and frame bookkeeping
 * are kept; with `reset` the session starts empty. A failure leaves the acceptor unchanged. */
KAVOR_RUNTIME_API int kavor_acceptor_session(KavorAcceptor* acceptor, const KavorSessionConfig* config, int reset,
                                             char* error, size_t error_size);

/* Confirms the hardware synchronisation epoch of a registered node; an empty epoch clears it.
 * 0, or -1 with "null acceptor", "invalid string view" or "unregistered hardware node". */
KAVOR_RUNTIME_API int kavor_acceptor_hardware_epoch(KavorAcceptor* acceptor, KavorStringView node_id,
                                                    KavorStringView epoch_id, char* error, size_t error_size);

/* Checks the observation, received under `node_id`, against that node's session, the host's
 * source (`source_open`, `source_id`) and the node's frame sequence: a KavorAcceptResult. Only
 * results 0 and 1 change the session (and then write `out`); refusals change nothing and write
 * no message. -1 with "null acceptance arguments", "invalid string view" or the message of a
 * failed allocation. */
KAVOR_RUNTIME_API int kavor_acceptor_accept(KavorAcceptor* acceptor, const KavorOwnedObservation* observation,
                                            KavorStringView node_id, int source_open, KavorStringView source_id,
                                            KavorAcceptance* out, char* error, size_t error_size);
/* ---- Journal family ---- */

/* A journal file records one take: a 16-byte header ("KAVORJNL", then version 1 as a
 * little-endian u64) followed by one record per submitted observation, in submission order: the
 * host's offset (u64), the payload length (u32, 1 to 65536) and a CRC-32 of those twelve bytes and
 * the payload (u32), all three big-endian, then the observation's exact encoded bytes. Offsets
 * never decrease; what they mean is the host's choice. Paths are NUL-terminated UTF-8. */

typedef enum KavorJournalStatus {
  KAVOR_JOURNAL_OK = 0,
  KAVOR_JOURNAL_FAILED = 1,
  KAVOR_JOURNAL_LOWER_BOUND_FAILED = -1 /* kavor_journal_lower_bound's failure, with the message */
} KavorJournalStatus;

/* Stages of the writer's timings, in the order kavor_journal_timings writes them. */
typedef enum KavorJournalStage {
  KAVOR_JOURNAL_STAGE_QUEUE = 0, /* submission until the thread takes the record */
  KAVOR_JOURNAL_STAGE_FRAME = 1, /* building the record header with its checksum */
  KAVOR_JOURNAL_STAGE_WRITE = 2, /* copying the framed record into the writer's buffer, handing a
                                    full buffer to the file included */
  KAVOR_JOURNAL_STAGE_CLOSE = 3  /* the final flush, sync and close; one sample per journal */
} KavorJournalStage;
#define KAVOR_JOURNAL_STAGE_COUNT 4

/* A journal writer's counters. */
typedef struct KavorJournalWriterStats {
  /* Records the writer thread has framed into its write buffer, which it hands to the file
   * whenever the queue runs empty or the buffer is full. Once finish has answered 0 the file holds
   * exactly these; after a failed write, flush or sync it may hold fewer, since the records then
   * in the buffer are lost. */
  uint64_t written;
  uint64_t queued;       /* records waiting for the writer thread now */
  uint64_t queued_bytes; /* payload bytes waiting now */
  uint64_t peak_queued;  /* most records that ever waited at once */
  uint32_t failed;       /* 1 when the journal has failed */
  uint32_t finished;     /* 1 when the writer thread has ended */
} KavorJournalWriterStats;

/* Duration statistics of one writer stage, nanoseconds. Percentiles are nearest-rank over the
 * `window` most recent samples; count, max and total cover every sample. */
typedef struct KavorJournalTiming {
  uint64_t count;    /* samples ever taken */
  uint64_t window;   /* samples held now, at most capacity */
  uint64_t capacity; /* 4096 */
  uint64_t p50;
  uint64_t p95;
  uint64_t p99;
  uint64_t max;
  uint64_t total; /* modulo 2^64 */
} KavorJournalTiming;

/* Opaque handles: a writer records a take into a new file on a thread of its own; a reader opens
 * a recorded take for replay. */
typedef struct KavorJournalWriter KavorJournalWriter;
typedef struct KavorJournalReader KavorJournalReader;

KAVOR_STATIC_ASSERT(sizeof(KavorJournalWriterStats) == 40, "KavorJournalWriterStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorJournalWriterStats, written) == 0, "KavorJournalWriterStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorJournalWriterStats, queued) == 8, "KavorJournalWriterStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorJournalWriterStats, queued_bytes) == 16, "KavorJournalWriterStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorJournalWriterStats, peak_queued) == 24, "KavorJournalWriterStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorJournalWriterStats, failed) == 32, "KavorJournalWriterStats layout");
KAVOR_STATIC_ASSERT(offsetof(KavorJournalWriterStats, finished) == 36, "KavorJournalWriterStats layout");
KAVOR_STATIC_ASSERT(sizeof(KavorJournalTiming) == 64, "KavorJournalTiming layout");
KAVOR_STATIC_ASSERT(offsetof(KavorJournalTiming, count) == 0, "KavorJournalTiming layout");
KAVOR_STATIC_ASSERT(offsetof(KavorJournalTiming, window) == 8, "KavorJournalTiming layout");
KAVOR_STATIC_ASSERT(offsetof(KavorJournalTiming, capacity) == 16, "KavorJournalTiming layout");
KAVOR_STATIC_ASSERT(offsetof(KavorJournalTiming, p50) == 24, "KavorJournalTiming layout");
KAVOR_STATIC_ASSERT(offsetof(KavorJournalTiming, p95) == 32, "KavorJournalTiming layout");
KAVOR_STATIC_ASSERT(offsetof(KavorJournalTiming, p99) == 40, "KavorJournalTiming layout");
KAVOR_STATIC_ASSERT(offsetof(KavorJournalTiming, max) == 48, "KavorJournalTiming layout");
KAVOR_STATIC_ASSERT(offsetof(KavorJournalTiming, total) == 56, "KavorJournalTiming layout");

KAVOR_RUNTIME_API int kavor_journal_abi(void);

/* Creates a new journal at `path` and starts its writer thread. Nothing that exists under the
 * path is ever replaced, truncated or followed: any existing entry, a dangling symbolic link
 * included, answers "journal already exists". The queue holds at most `max_records` (1 to 65536)
 * records and `max_bytes` (1 to 2^30) payload bytes. Null on failure, with the message; a file
 * this call created is removed again then. Writes the buffer only on failure. */
KAVOR_RUNTIME_API KavorJournalWriter* kavor_journal_writer_create(const char* path, uint32_t max_records,
                                                                  uint64_t max_bytes, char* error,
                                                                  size_t error_size);
/* Queues the observation with `offset` (never below the last accepted one) without touching the
 * disk; the queue shares the observation's bytes, so the host may destroy its handle at once.
 * 0 queued; 1 refused with the message: "journal closed" once finishing, the journal's error once
 * failed. A null observation, a decreasing offset or a full queue fail the journal for good. Any
 * thread. Writes the buffer only on failure. */
KAVOR_RUNTIME_API int kavor_journal_submit(KavorJournalWriter* writer, const KavorOwnedObservation* observation,
                                           uint64_t offset, char* error, size_t error_size);
/* Fills `out` when given and copies the journal's error (empty while intact). Any thread. */
KAVOR_RUNTIME_API void kavor_journal_writer_stats(const KavorJournalWriter* writer, KavorJournalWriterStats* out,
                                                  char* error, size_t error_size);
/* Fills out[0..3] in KavorJournalStage order: 0; 1 with nothing written for a null argument, a
 * count other than 4, or a writer created without KAVOR_STAGE_TIMINGS=1. Any thread. */
KAVOR_RUNTIME_API int kavor_journal_timings(const KavorJournalWriter* writer, KavorJournalTiming* out,
                                            size_t count);
/* Fails the journal with `reason` ("journal failed" when null; cut to 255 bytes) unless it has
 * failed already; an empty reason only stops it, intact. Any thread. */
KAVOR_RUNTIME_API void kavor_journal_fail(KavorJournalWriter* writer, const char* reason);
/* Stops the journal and waits for its thread: an intact journal's queue is written out and the
 * file synced (with its directory entry, except where the directory may not be listed or its file
 * system does not sync directories) and closed; a failed journal's queue is dropped. 0 when
 * the journal is intact, so the whole take is on disk; 1 with its first error. A failed write,
 * flush or sync leaves the file cut back to its last whole record, open until destroy. Fills
 * `out` when given; always copies the error (empty while intact). May be repeated. */
KAVOR_RUNTIME_API int kavor_journal_finish(KavorJournalWriter* writer, KavorJournalWriterStats* out, char* error,
                                           size_t error_size);
/* Accepts null. Finishes first when finish was not called, then frees the writer. The last call. */
KAVOR_RUNTIME_API void kavor_journal_writer_destroy(KavorJournalWriter* writer);

/* Opens the regular file at `path` as a journal: checks its header and every record header, and
 * writes a private index into an unnamed temporary file (TMPDIR, else /tmp) that disappears with
 * the reader. Null on failure, with the message; nothing is left behind. Payloads and checksums
 * are checked only when a record is read. */
KAVOR_RUNTIME_API KavorJournalReader* kavor_journal_reader_create(const char* path, char* error,
                                                                  size_t error_size);
/* The number of records; 0 for null. */
KAVOR_RUNTIME_API uint64_t kavor_journal_count(const KavorJournalReader* reader);
/* The last record's offset; 0 for null or an empty journal. */
KAVOR_RUNTIME_API uint64_t kavor_journal_duration(const KavorJournalReader* reader);
/* Stores record `index`'s offset through `offset`: 0; 1 with the message and `*offset` unchanged. */
KAVOR_RUNTIME_API int kavor_journal_offset(KavorJournalReader* reader, uint64_t index, uint64_t* offset,
                                           char* error, size_t error_size);
/* The index of the first record whose offset is at or above `offset` (the count when there is
 * none), or -1 with the message. */
KAVOR_RUNTIME_API int64_t kavor_journal_lower_bound(KavorJournalReader* reader, uint64_t offset, char* error,
                                                    size_t error_size);
/* Reads record `index`, checks its checksum and decodes it as kavor_runtime_decode does: a new
 * observation, independent of the reader, with the record's offset stored through `offset`; null
 * with the message and `*offset` unchanged. Once decoding starts, the buffer is emptied first. */
KAVOR_RUNTIME_API KavorOwnedObservation* kavor_journal_read(KavorJournalReader* reader, uint64_t index,
                                                            uint64_t* offset, char* error, size_t error_size);
/* Accepts null. */
KAVOR_RUNTIME_API void kavor_journal_reader_destroy(KavorJournalReader* reader);

/* ---- Output family ---- */

/* An output owner turns released exposures into output documents, one stream per owner. For each
 * exposure it prepares a plan (guided by the tracker's predictions with guided settings), the plan
 * is computed (reconstructed and validated; on any thread, since compute never touches the owner)
 * and finished into a document on the owner's thread, in release order: finishing advances the
 * host's tracker with the plan's points and writes the JSON document ("schema_version" "0.2") or
 * the binary one (a CBOR array of 21 positional items). The owner borrows the tracker, which must
 * outlive every reset, preparation and finishing of the owner; a plan holds references of its own
 * and may outlive its exposure (once compute has returned) and its owner. */

typedef struct KavorOutputOwner KavorOutputOwner;
typedef struct KavorOutputPlan KavorOutputPlan;

/* Results of the output family. Compute also passes a failed reconstruction's KavorGeometryStatus
 * (1 to 4) on unchanged with its message; its 3 cannot be told from the runtime's own. */
typedef enum KavorOutputStatus {
  KAVOR_OUTPUT_OK = 0,
  KAVOR_OUTPUT_REFUSED = 1, /* a query's refusal; "CBOR profile required" from finish_cbor */
  KAVOR_OUTPUT_FAILURE = 3, /* with a message */
  KAVOR_OUTPUT_STALE = 5    /* finishing refused without a message and without any change */
} KavorOutputStatus;

/* What kavor_output_owner_create copies; it keeps no pointer into the caller's memory. */
typedef struct KavorOutputSettings {
  uint32_t abi_version;          /* kavor_output_abi(): 2 */
  uint32_t guided;               /* 0 or 1; 1: the tracker's predictions become priors (needs a tracker) */
  uint32_t full_search_interval; /* guided: trigger ids between periodic full searches, not 0 */
  uint32_t reserved;
  /* Guided: finite, > 0, and at most the tracker's max_missing_s: the age limit handed to
   * kavor_tracker_predict, which refuses a larger one, so that every preparation after the
   * tracker is primed fails with the tracker's message. */
  double prediction_max_age_s;
  /* Template of every plan's guidance: its prior_min_views (4 to 16), prior_radius_px (the
   * calibration's max_reprojection_px to 100) and prior_rms_ratio (above 0, at most 1) take
   * effect; abi_version, prior_count, force_full and the predicted priors are set per plan.
   * Only the guided reconstruction checks it: a bad template fails every compute with status 1
   * and "invalid guidance settings". With fewer cameras than prior_min_views no prior is ever
   * accepted, and every guided search is a full one. Not read when unguided. */
  KavorGuidance guidance_template;
  KavorStringView calibration_id;  /* at most 512 bytes of UTF-8, written into every document */
  KavorStringView solver_revision; /* at most 512 bytes of UTF-8, written into every document */
  /* Exactly one JSON object from its first byte '{' to its last '}', at most 65536 bytes of
   * UTF-8; written unchanged into every JSON document. */
  KavorStringView solver_profile;
} KavorOutputSettings;

#define KAVOR_OUTPUT_TIMING_COUNT 12

/* A plan's stage durations in nanoseconds, kept when KAVOR_STAGE_TIMINGS was exactly "1" at its
 * preparation; stages that did not run stay 0. Its layout's version is kavor_stage_timing_abi(). */
typedef struct KavorOutputTimings {
  uint64_t prepare_ns;     /* kavor_output_prepare, entry to return */
  uint64_t reconstruct_ns; /* the reconstruction inside compute */
  uint64_t validate_ns;    /* the validation of its output */
  uint64_t track_ns;       /* finishing, from consuming the plan to the end of the tracker update */
  uint64_t encode_ns;      /* finishing, from there to handing over the document */
  uint64_t geometry[KAVOR_GEOMETRY_TIMING_COUNT]; /* the reconstruction's KavorGeometryTimings */
} KavorOutputTimings;

KAVOR_STATIC_ASSERT(sizeof(KavorOutputSettings) == 6248, "KavorOutputSettings layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOutputSettings, abi_version) == 0, "KavorOutputSettings layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOutputSettings, guided) == 4, "KavorOutputSettings layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOutputSettings, full_search_interval) == 8, "KavorOutputSettings layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOutputSettings, reserved) == 12, "KavorOutputSettings layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOutputSettings, prediction_max_age_s) == 16, "KavorOutputSettings layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOutputSettings, guidance_template) == 24, "KavorOutputSettings layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOutputSettings, calibration_id) == 6200, "KavorOutputSettings layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOutputSettings, solver_revision) == 6216, "KavorOutputSettings layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOutputSettings, solver_profile) == 6232, "KavorOutputSettings layout");
KAVOR_STATIC_ASSERT(sizeof(KavorOutputTimings) == 8 * KAVOR_OUTPUT_TIMING_COUNT, "KavorOutputTimings layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOutputTimings, prepare_ns) == 0, "KavorOutputTimings layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOutputTimings, reconstruct_ns) == 8, "KavorOutputTimings layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOutputTimings, validate_ns) == 16, "KavorOutputTimings layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOutputTimings, track_ns) == 24, "KavorOutputTimings layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOutputTimings, encode_ns) == 32, "KavorOutputTimings layout");
KAVOR_STATIC_ASSERT(offsetof(KavorOutputTimings, geometry) == 40, "KavorOutputTimings layout");

/* The KavorOutputSettings version: 2. */
KAVOR_RUNTIME_API int kavor_output_abi(void);
/* The KavorOutputTimings version: 1. */
KAVOR_RUNTIME_API int kavor_stage_timing_abi(void);

/* Exports with `error` and `error_size` write the buffer only when they fail, apart from what the
 * reconstruction (compute) and the tracker (prepare, finish) do with it: they empty it first. */

/* A new owner of the settings, with `tracker` (required with guided settings; with unguided ones
 * an owner given a tracker still tracks its points). Null with "invalid native output settings",
 * "invalid output string" or a UTF-8 message for a text, or "profile JSON object required". */
KAVOR_RUNTIME_API KavorOutputOwner* kavor_output_owner_create(const KavorOutputSettings* settings,
                                                              KavorTracker* tracker, char* error,
                                                              size_t error_size);
/* Accepts null. Leaves the tracker alone; the owner's plans stay valid but can be finished by no
 * other owner. */
KAVOR_RUNTIME_API void kavor_output_owner_destroy(KavorOutputOwner* owner);
/* Accepts exposures of `generation` (the coordinator's) from now on and resets the tracker: call it
 * whenever the coordinator's generation changes. Every plan prepared before is stale (finishing
 * answers 5). Accepts null. */
KAVOR_RUNTIME_API void kavor_output_reset(KavorOutputOwner* owner, uint64_t generation);

/* A plan for a popped exposure of the owner's generation, with `track_id_prefix` (at most 512
 * bytes of UTF-8; it names the tracks if this plan primes the tracker). Null with
 * "invalid/stale output preparation", a text's message, or the tracker's prediction message. */
KAVOR_RUNTIME_API KavorOutputPlan* kavor_output_prepare(KavorOutputOwner* owner, const KavorExposure* exposure,
                                                        KavorStringView track_id_prefix, char* error,
                                                        size_t error_size);
/* 1 when the plan's guided search will be a periodic full search; 0 otherwise and for null. */
KAVOR_RUNTIME_API uint32_t kavor_output_force_full(const KavorOutputPlan* plan);
/* Reconstructs the plan's exposure (the one it was prepared from, or any with the same
 * calibration and observations in order) into the plan, on `executor` when given, and validates
 * the points. 0; 3 with "invalid output compute context" or a validation message; or the
 * reconstruction's status and message. Touches only the plan and the exposure, so plans may be
 * computed on any thread; a failed compute may be repeated. */
KAVOR_RUNTIME_API int kavor_output_compute(KavorOutputPlan* plan, const KavorExposure* exposure,
                                           KavorExecutor* executor, char* error, size_t error_size);
/* Copies the association search of a computed guided plan: 0; else 1. */
KAVOR_RUNTIME_API int kavor_output_search_stats(const KavorOutputPlan* plan, KavorSearchStats* out);
/* Copies the KAVOR_OUTPUT_TIMING_COUNT timings of a finished plan prepared with stage timings on,
 * `count` being KAVOR_OUTPUT_TIMING_COUNT: 0; else 1 with nothing written. */
KAVOR_RUNTIME_API int kavor_output_timings(const KavorOutputPlan* plan, uint64_t* out, size_t count);

/* Finishes a computed plan into the JSON document, on the owner's thread and in release order.
 * `generation` is the coordinator's current one; processing_start_ns <= processing_end_ns bracket
 * the host's processing of the exposure on the clock of the coordinator's now_ns. *out is set to
 * null first and receives a new blob only on 0; the host frees it with kavor_json_blob_destroy.
 * 5: the plan is stale or the generation is not the owner's; nothing changed, no message.
 * 3 before the plan is consumed ("invalid output finalisation", "output plan belongs to another
 * owner", "invalid output timing"): the plan is unchanged. Once consumed, the tracker is primed
 * when due and updated; a failure from here on (the tracker's message, or the document's) answers
 * 3 and leaves the plan consumed, without a document. */
KAVOR_RUNTIME_API int kavor_output_finish(KavorOutputOwner* owner, KavorOutputPlan* plan, uint64_t generation,
                                          uint64_t processing_start_ns, uint64_t processing_end_ns,
                                          KavorJsonBlob** out, char* error, size_t error_size);
/* As kavor_output_finish, writing the binary document with `cbor_profile` as its item 4: exactly
 * one well-formed CBOR map whose texts are strict UTF-8, at most 65536 bytes, else 3 with
 * "invalid trusted CBOR profile" and
 * the plan unchanged. An empty profile answers 1 with "CBOR profile required" and checks nothing
 * else. */
KAVOR_RUNTIME_API int kavor_output_finish_cbor(KavorOutputOwner* owner, KavorOutputPlan* plan, uint64_t generation,
                                               uint64_t processing_start_ns, uint64_t processing_end_ns,
                                               KavorStringView cbor_profile, KavorJsonBlob** out, char* error,
                                               size_t error_size);
/* Releases the plan's references; accepts null. Any thread. */
KAVOR_RUNTIME_API void kavor_output_plan_destroy(KavorOutputPlan* plan);

#ifdef __cplusplus
}
#endif

#endif /* KAVOR_RUNTIME_H */
