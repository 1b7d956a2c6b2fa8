/* kavor_detector: threshold blob detector for full camera frames.
 *
 * A frame is a packed 1440 x 1080 Mono8 image: 1555200 bytes, rows top to bottom, pixels left to
 * right, no padding. Pixels of value 128 or more are foreground; every 4-connected foreground
 * region of three pixels or more is reported with its intensity-weighted centroid, at most 512 per
 * frame, ordered by the raster position of the region's first pixel.
 *
 * Records are fixed-size, natively aligned little-endian layouts owned by the caller; every
 * alignment gap is a field named `reserved`. Exports that report messages take `error` and
 * `error_size` last; the message is written as by snprintf(error, error_size, "%s", message), and
 * only when both are given. */
#ifndef KAVOR_DETECTOR_H
#define KAVOR_DETECTOR_H

#include <stddef.h>
#include <stdint.h>

#if defined(KAVOR_BUILDING_LIBRARY)
#define KAVOR_DETECTOR_API __attribute__((visibility("default")))
#else
#define KAVOR_DETECTOR_API
#endif

#ifndef KAVOR_STATIC_ASSERT
#ifdef __cplusplus
#define KAVOR_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KAVOR_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define KAVOR_MAX_FRAME_DETECTIONS 512

/* Bits of KavorDetection.flags; all other bits are 0. */
#define KAVOR_DETECTION_EDGE 1u      /* a pixel lies in the first or last row or column */
#define KAVOR_DETECTION_SATURATED 2u /* a pixel has the value 255 */

typedef struct KavorDetection {
  double x;             /* centroid column; 0 = centre of the leftmost column */
  double y;             /* centroid row; 0 = centre of the top row, y downwards */
  double intensity_sum; /* sum of the blob's pixel values */
  uint32_t area;        /* pixels, at least 3 */
  uint32_t peak;        /* brightest value, 128..255 */
  uint32_t flags;       /* KAVOR_DETECTION_EDGE | KAVOR_DETECTION_SATURATED */
  uint32_t reserved;    /* 0 */
} KavorDetection;

typedef struct KavorDetections {
  uint32_t detection_count; /* valid entries of detections, 0..512 */
  uint32_t component_count; /* every foreground component, also those too small or dropped */
  uint32_t overflow;        /* 1 when a blob of three pixels or more found no room, else 0 */
  uint32_t reserved;        /* 0 */
  KavorDetection detections[KAVOR_MAX_FRAME_DETECTIONS]; /* entries past detection_count are 0 */
} KavorDetections;

/* Results of kavor_detector_run. */
typedef enum KavorDetectorStatus {
  KAVOR_DETECTOR_OK = 0,
  KAVOR_DETECTOR_INVALID_ARGUMENT = 1, /* null detector, image or out, or a size other than 1555200 */
  KAVOR_DETECTOR_FAILURE = 3
} KavorDetectorStatus;

/* Detector with its working memory for one frame; opaque. One per detecting thread. */
typedef struct KavorDetector KavorDetector;

KAVOR_STATIC_ASSERT(sizeof(KavorDetection) == 40, "KavorDetection layout");
KAVOR_STATIC_ASSERT(offsetof(KavorDetection, x) == 0, "KavorDetection layout");
KAVOR_STATIC_ASSERT(offsetof(KavorDetection, y) == 8, "KavorDetection layout");
KAVOR_STATIC_ASSERT(offsetof(KavorDetection, intensity_sum) == 16, "KavorDetection layout");
KAVOR_STATIC_ASSERT(offsetof(KavorDetection, area) == 24, "KavorDetection layout");
KAVOR_STATIC_ASSERT(offsetof(KavorDetection, peak) == 28, "KavorDetection layout");
KAVOR_STATIC_ASSERT(offsetof(KavorDetection, flags) == 32, "KavorDetection layout");
KAVOR_STATIC_ASSERT(offsetof(KavorDetection, reserved) == 36, "KavorDetection layout");
KAVOR_STATIC_ASSERT(sizeof(KavorDetections) == 20496, "KavorDetections layout");
KAVOR_STATIC_ASSERT(offsetof(KavorDetections, detection_count) == 0, "KavorDetections layout");
KAVOR_STATIC_ASSERT(offsetof(KavorDetections, component_count) == 4, "KavorDetections layout");
KAVOR_STATIC_ASSERT(offsetof(KavorDetections, overflow) == 8, "KavorDetections layout");
KAVOR_STATIC_ASSERT(offsetof(KavorDetections, reserved) == 12, "KavorDetections layout");
KAVOR_STATIC_ASSERT(offsetof(KavorDetections, detections) == 16, "KavorDetections layout");

KAVOR_DETECTOR_API uint32_t kavor_detector_abi(void);
/* 20496, sizeof(KavorDetections). */
KAVOR_DETECTOR_API uint32_t kavor_detections_size(void);
/* Fixed text in static storage, valid while the library is loaded. */
KAVOR_DETECTOR_API const char* kavor_detector_revision(void);

/* Reserves all working memory, so that running allocates nothing. Returns null on failure with
 * the message in error. */
KAVOR_DETECTOR_API KavorDetector* kavor_detector_create(char* error, size_t error_size);
/* Accepts null. */
KAVOR_DETECTOR_API void kavor_detector_destroy(KavorDetector* detector);

/* Detects the blobs of one frame (size must be 1555200) into out. Returns a KavorDetectorStatus:
 * KAVOR_DETECTOR_OK (error emptied), KAVOR_DETECTOR_INVALID_ARGUMENT for a null detector, image or
 * out or a wrong size, KAVOR_DETECTOR_FAILURE on any other failure. After either failure the whole
 * of *out is zero; a null out is left alone. A detector serves one thread at a time; separate
 * detectors run in parallel. */
KAVOR_DETECTOR_API int kavor_detector_run(KavorDetector* detector, const uint8_t* image, size_t size,
                                          KavorDetections* out, char* error, size_t error_size);

#ifdef __cplusplus
}
#endif

#endif /* KAVOR_DETECTOR_H */
