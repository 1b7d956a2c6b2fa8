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

/* ---- Journal family ---- */

/* A journal file records one take: a 16-byte header ("KAVORJNL", then version 1 as a
 * little-endian u64) followed by one record per submitted observation, in submission order: the
 * host's offset (u64), the payload length (u32, 1 to 65536) and a CRC-32 of those twelve bytes and
 * the payload (u32), all three big-endian, then the observation's exact encoded bytes. Offsets
 * never decrease; what they mean is the host's choice. Paths are NUL-terminated UTF-8. */

typedef enum KavorJournalStatus {
  KAVOR_JOURNAL_OK = 0,
  KAVOR_JOURNAL_FAILED = 1
} KavorJournalStatus;

/* Stages of the writer's timings, in the order kavor_journal_timings writes them. */
typedef enum KavorJournalStage {
  KAVOR_JOURNAL_STAGE_QUEUE = 0, /* submission until the thread takes the record */
  KAVOR_JOURNAL_STAGE_FRAME = 1, /* building the record header with its checksum */
  KAVOR_JOURNAL_STAGE_WRITE = 2, /* handing header and payload to the file */
  KAVOR_JOURNAL_STAGE_CLOSE = 3  /* the final flush, sync and close; one sample per journal */
} KavorJournalStage;
#define KAVOR_JOURNAL_STAGE_COUNT 4

/* A journal writer's counters. */
typedef struct KavorJournalWriterStats {
  uint64_t written;      /* records handed to the file without error */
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
 * file synced (with its directory entry) and closed; a failed journal's queue is dropped. 0 when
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

#ifdef __cplusplus
}
#endif

#endif /* KAVOR_RUNTIME_H */
