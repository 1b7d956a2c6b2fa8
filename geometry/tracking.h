#pragma once

// The point tracker: tracks with ids, constant-velocity prediction and the mutual-nearest-neighbour
// update. One thread at a time per tracker; no lock, no thread of its own.

#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "kavor_geometry.h"

namespace kavor {

// Most tracks a tracker holds at any time (missing tracks count until they are retired).
inline constexpr std::size_t kMaxTracks = KAVOR_MAX_PRIORS;
// Largest absolute input coordinate, metres.
inline constexpr double kMaxTrackingCoordinate = 1e6;
// next_id at this value cannot give another id; the largest id ever given is one below.
inline constexpr std::uint64_t kExhaustedTrackId = std::numeric_limits<std::uint64_t>::max();

// More than kMaxTracks tracks would be held; the update reports it as
// KAVOR_TRACKER_CAPACITY_EXCEEDED.
class TrackingCapacity : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A tracker could not be allocated. Its fixed text needs no allocation of its own, because memory
// is what ran out.
class TrackerAllocationFailed : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "Tracker allocation failed"; }
};

enum MotionState : std::uint32_t {
  kPositionOnly = 1,  // born, never matched since: no velocity yet
  kMoving = 2,        // a velocity has been estimated
};

struct Track {
  std::uint64_t id = 0;           // from 1 up, never 0
  double position[3] = {};        // metres: where the track was born or last matched
  double velocity[3] = {};        // metres per second; zero while kPositionOnly
  double last_time_s = 0.0;       // exposure time of the birth or the last match
  std::uint32_t motion_state = kPositionOnly;
  std::uint8_t missing = 0;       // 1: the last successful update did not match the track
  std::uint32_t consecutive_hits = 0;  // 1 at birth and reacquisition, up to 3; 0 while missing
};

// Euclidean distance computed with scaling by the largest absolute component difference, so that
// it never overflows; never smaller than that largest component difference.
double distance(const double a[3], const double b[3]);

// Throws std::invalid_argument("Invalid tracking options") for a null record, a wrong version or an
// option outside its range (a NaN fails every range).
void check_tracking_options(const KavorTrackingOptions* options);

// The tracker behind the opaque handle. Invariants between updates: ids distinct and below
// next_id; every last_time_s <= last_update_s; a missing track has consecutive_hits 0; a
// kPositionOnly track has zero velocity. Track order: survivors in their earlier order, then the
// births of later updates in birth order; predictions follow it.
struct Tracker {
  explicit Tracker(const KavorTrackingOptions& validated) : options(validated) {}

  KavorTrackingOptions options;  // never changes
  std::vector<Track> tracks;
  std::uint64_t next_id = 1;
  double last_update_s = -std::numeric_limits<double>::infinity();
};

// Back to the state after creation, with the same options; list storage is kept.
void tracker_reset(Tracker& tracker);

// Writes the predictions at time_s into out (prediction_count first set to 0 by the caller).
// Throws std::invalid_argument("Invalid prediction time or age limit") for a null tracker or out,
// a bad time_s or max_age_s; the tracker is never changed.
void tracker_predict(const Tracker* tracker, double time_s, double max_age_s, KavorPredictions* out);

// One update, all or nothing: the tracker and out change only when it succeeds (the caller has
// zeroed the header of out). Throws std::invalid_argument for an invalid call, time or coordinates,
// TrackingCapacity, and std::runtime_error("Track ID exhausted"); allocation failures pass through.
void tracker_update(Tracker* tracker, const KavorTrackingInput* input, KavorTrackingOutput* out);

}  // namespace kavor
