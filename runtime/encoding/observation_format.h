#pragma once

// The binary observation encoding: one definite-length CBOR array of 18 positional items, written
// by the host and decoded strictly. This header is shared by the decoder and everything that reads
// a decoded observation: the constants of the format and the decoded records. Its CBOR and its one
// error are those of encoding/cbor.h, its texts those of encoding/utf8.h.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/encoding/cbor.h"
#include "runtime/encoding/utf8.h"

namespace kavor_wire {

// The encoding's version: item 0 of every observation and what kavor_suite_wire_abi returns.
inline constexpr std::uint64_t kVersion = 1;
// A whole encoding is 1 to kMaxEncodingBytes bytes; the decode export checks it before decoding.
inline constexpr std::size_t kMaxEncodingBytes = 65536;

// Item counts of the fixed-length arrays.
inline constexpr std::uint64_t kObservationItems = 18;
inline constexpr std::uint64_t kFrameKeyItems = 5;
inline constexpr std::uint64_t kStampItems = 4;
inline constexpr std::uint64_t kSyncItems = 3;
inline constexpr std::uint64_t kGeometryItems = 6;
inline constexpr std::uint64_t kPointItems = 6;

// Every text of an observation holds 1 to kMaxTextCharacters characters of UTF-8.
inline constexpr std::uint64_t kMaxTextCharacters = 128;
// The point array announces at most this many points.
inline constexpr std::uint64_t kMaxPoints = 512;

// Clock source codes of a stamp.
inline constexpr std::uint32_t kHostReceive = 0;
inline constexpr std::uint32_t kCameraExposure = 1;
inline constexpr std::uint32_t kTriggerController = 2;
inline constexpr std::uint32_t kSimulationExposure = 3;
inline constexpr std::uint32_t kSimulationReceive = 4;
inline constexpr std::uint64_t kMaxClockSource = kSimulationReceive;

// Sync states of the sync envelope.
inline constexpr std::uint32_t kUnsynchronised = 0;
inline constexpr std::uint32_t kHardwareSync = 1;
inline constexpr std::uint32_t kSyntheticSync = 2;
inline constexpr std::uint64_t kMaxSyncState = kSyntheticSync;

// Only the full sensor is supported: sensor width and height, region x and y, region width and
// height, in encoding order.
inline constexpr std::uint64_t kSensorWidth = 1440;
inline constexpr std::uint64_t kSensorHeight = 1080;
inline constexpr std::uint64_t kGeometry[kGeometryItems] = {kSensorWidth, kSensorHeight, 0, 0,
                                                            kSensorWidth, kSensorHeight};

// Point ranges: a blob covers 1 pixel up to the whole sensor; peak is an 8-bit pixel value.
inline constexpr std::uint64_t kMaxArea = kSensorWidth * kSensorHeight;
inline constexpr std::uint64_t kMaxPeak = 255;
inline constexpr std::uint32_t kFlagEdge = 1u << 0;
inline constexpr std::uint32_t kFlagSaturated = 1u << 1;
inline constexpr std::uint32_t kFlagPossiblyMerged = 1u << 2;
inline constexpr std::uint64_t kMaxFlags = kFlagEdge | kFlagSaturated | kFlagPossiblyMerged;

static_assert(kMaxArea == 1555200, "the area limit is the whole 1440 x 1080 sensor");
static_assert(kMaxFlags == 7, "three flag bits");
static_assert(kMaxTextCharacters * kMaxCharacterBytes == 512, "a text is at most 512 bytes");

struct OptionalU64 {
  bool present = false;
  std::uint64_t value = 0;  // 0 when absent
};

// One timestamp; an absent stamp has every field zero, an empty domain and no uncertainty.
struct Stamp {
  bool present = false;
  std::uint64_t value = 0;   // nanoseconds in the stamp's domain
  std::string domain;        // the clock domain, 1 to 128 characters when present
  std::uint32_t source = 0;  // clock source code, 0 to kMaxClockSource
  OptionalU64 uncertainty_ns;
};

// One detection of the frame. Same field order and widths as KavorObservationPoint, so points
// convert one to one; the encoding's order (x, y, area, peak, intensity_sum, flags) differs.
struct Point {
  double x = 0;              // pixel column, 0 <= x < 1440
  double y = 0;              // pixel row, 0 <= y < 1080
  double intensity_sum = 0;  // >= 0
  std::uint64_t area = 0;    // 1 to kMaxArea pixels
  std::uint32_t peak = 0;    // 0 to 255
  std::uint32_t flags = 0;   // kFlag* bits, at most kMaxFlags
};
static_assert(sizeof(Point) == 40, "Point layout");
static_assert(offsetof(Point, x) == 0 && offsetof(Point, y) == 8 && offsetof(Point, intensity_sum) == 16 &&
                  offsetof(Point, area) == 24 && offsetof(Point, peak) == 32 && offsetof(Point, flags) == 36,
              "Point layout");

// One decoded observation. A default-constructed record is complete and zero, empty or absent
// everywhere else.
struct Observation {
  std::string source_id;
  std::string node_id;  // also the camera's name in the calibration
  std::string node_run_id;
  std::string camera_serial;
  std::string camera_stream_id;
  std::string detector_revision;
  std::uint64_t frame_seq = 0;
  std::uint64_t config_revision = 0;
  bool synthetic = false;
  bool complete = true;
  bool overflow = false;
  OptionalU64 camera_frame_id;
  OptionalU64 capture_loss;
  OptionalU64 processing_loss;  // always present once decoded
  OptionalU64 transport_loss;
  Stamp received;  // always present once decoded
  Stamp exposure_timestamp;
  std::uint32_t sync_state = kUnsynchronised;
  std::string epoch_id;  // empty exactly when sync_state is kUnsynchronised
  OptionalU64 trigger_id;  // present exactly when sync_state is not kUnsynchronised
  std::vector<Point> points;  // 0 to kMaxPoints, in encoding order
};

}  // namespace kavor_wire
