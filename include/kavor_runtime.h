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

/* One detection of an observation: the same fields as in the encoding, in record order. */
typedef struct KavorObservationPoint {
  double x;               /* pixel column, 0 <= x < 1440 */
  double y;               /* pixel row, 0 <= y < 1080 */
  double intensity_sum;   /* sum of the blob's pixel values, >= 0 */
  uint64_t area;          /* pixel count, 1 to 1555200 */
  uint32_t peak;          /* brightest pixel value, 0 to 255 */
  uint32_t flags;         /* bit 0 edge, bit 1 saturated, bit 2 possibly merged */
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
  KavorStringView domain; /* the clock domain */
  KavorOptionalView uncertainty_ns;
  uint32_t present;       /* 1 when the stamp exists */
  uint32_t source;        /* clock source: 0 host receive, 1 camera exposure, 2 trigger controller,
                             3 simulation exposure, 4 simulation receive */
} KavorStampView;

/* One decoded observation as the host reads it. Every text and the point array point into the
 * observation and stay valid while it lives: at least until the host destroys the handle it read
 * the view from. `reserved` is never written. */
typedef struct KavorObservationView {
  KavorStringView source_id;
  KavorStringView node_id; /* the camera's name in the calibration */
  KavorStringView node_run_id;
  KavorStringView camera_serial;
  KavorStringView camera_stream_id;
  KavorStringView detector_revision;
  KavorStringView epoch_id; /* empty when sync_state is 0 */
  uint64_t frame_seq;
  uint64_t config_revision;
  KavorOptionalView camera_frame_id;
  KavorOptionalView capture_loss;
  KavorOptionalView processing_loss; /* always present */
  KavorOptionalView transport_loss;
  KavorOptionalView trigger_id; /* present exactly when sync_state is not 0 */
  KavorStampView received;      /* always present */
  KavorStampView exposure_timestamp;
  uint32_t synthetic;   /* 0 or 1 */
  uint32_t complete;    /* 0 or 1 */
  uint32_t overflow;    /* 0 or 1 */
  uint32_t sync_state;  /* 0 unsynchronised, 1 hardware, 2 synthetic */
  uint32_t point_count; /* 0 to 512 */
  uint32_t reserved;
  const KavorObservationPoint* points; /* null when point_count is 0 */
} KavorObservationView;

/* The group an exposure was assembled in. Texts point into the exposure and stay valid while it
 * lives. An exposure made by kavor_runtime_exposure_create reads zero, empty and absent
 * throughout, apart from observation_count. `reserved` is never written. */
typedef struct KavorGroupInfo {
  uint64_t generation; /* coordinator generation that released the group */
  uint64_t playback_generation;
  uint64_t trigger_id;
  uint64_t assembly_start_ns;
  uint64_t assembly_end_ns;
  KavorStringView source_id;
  KavorStringView recording_take_id;
  KavorStringView epoch_id;
  KavorStampView exposure_timestamp; /* present 0 when absent */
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

/* Copies 1 to 65536 bytes of one binary observation and decodes the copy. Null on failure. */
KAVOR_RUNTIME_API KavorOwnedObservation* kavor_runtime_decode(const uint8_t* data, size_t size, char* error,
                                                              size_t error_size);
/* Fills `out` from the observation: 0; 1 with nothing written when an argument is null. */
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

/* Writes the exposure's group record and one view per observation, in the exposure's order: 0.
 * 1 with nothing written when a pointer is null or view_capacity is below the observation count.
 * The views stay valid while the exposure lives. */
KAVOR_RUNTIME_API int kavor_exposure_group_info(const KavorExposure* exposure, KavorGroupInfo* info,
                                                KavorObservationView* views, size_t view_capacity);

/* ---- Binary observation encoding -------------------------------------------------------- */

/* Version of the binary observation encoding that the runtime decodes: item 0 of every
 * observation. The host encodes observations itself: one CBOR array of 18 positional items,
 * 1 to 65536 bytes, shortest integer heads, float64 reals, definite lengths only. */
KAVOR_RUNTIME_API int kavor_suite_wire_abi(void);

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

#ifdef __cplusplus
}
#endif

#endif /* KAVOR_RUNTIME_H */
