#pragma once

// The coordinator: turns the stream of decoded observations of all calibrated cameras into
// exposures, one per trigger id, released strictly in ascending trigger order.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavor_runtime.h"
#include "runtime/encoding/observation_format.h"
#include "runtime/intake/calibration.h"
#include "runtime/intake/exposure.h"
#include "runtime/intake/group_metadata.h"
#include "runtime/intake/observation.h"
#include "runtime/intake/recording_windows.h"

namespace kavor {

// At most this many groups gather observations at once; a new trigger beyond them first forces
// the lowest one out.
inline constexpr std::size_t kMaxPendingGroups = 16;
// At most this many released groups wait for a pop; a live release beyond them stalls the
// coordinator, a replay release waits (back-pressure).
inline constexpr std::size_t kMaxReadyGroups = 8;
// Admission: an observation brings at most as many points as a camera takes detections.
inline constexpr std::size_t kMaxAdmittedPoints = KAVOR_MAX_CAMERA_DETECTIONS;
// Group time-outs, in clock_ns units.
inline constexpr std::uint64_t kMinGroupTimeoutNs = 1'000'000;
inline constexpr std::uint64_t kMaxGroupTimeoutNs = 1'000'000'000;

static_assert(kMaxPendingGroups <= kMaxWindowExclusions, "a record end excludes at most every pending group");

// The observations of one trigger id, at most one per camera.
struct Group {
  GroupMetadata meta;                   // moves whole into the exposure a pop hands out
  std::uint64_t created_clock_ns = 0;   // clock_ns of the creating push: base of the time-out
  // Slot c holds camera c's observation, or nothing. Kept as handles, so that a pop passes them
  // to exposure creation in ascending camera order without taking new references.
  std::array<KavorOwnedObservation, KAVOR_MAX_CAMERAS> observations;
  std::uint32_t cameras = 0;  // bit c set: slot c holds an observation

  std::size_t observation_count() const noexcept { return static_cast<std::size_t>(std::popcount(cameras)); }
};

// What the node registry keeps of a node: its identity and configuration revision.
struct NodeIdentity {
  std::string node_run_id;
  std::string camera_serial;
  std::string camera_stream_id;
  std::uint64_t config_revision = 0;
};

}  // namespace kavor

// One coordinator serves one calibration (shared with the runtime it was made from) and one
// source context at a time, live or replay of a recorded take. One thread at a time; no locks.
// The observations it holds are immutable and reference-counted, so other holders may let go of
// them on other threads.
//
// Lifecycle: created live, unlocked, generation 0, with no groups and two empty windows; the host
// sets the source context, then pushes each observation, flushes between pushes and pops what
// was released; destroying the coordinator frees its groups and windows, while the exposures it
// handed out keep their observations and the calibration alive.
//
// States:
// - Unlocked: no epoch. The first observation that passes the replay filter, admission, the node
//   registry and the flush before it locks its epoch; observations of other epochs then count as
//   late until a reset.
// - Gathering: `pending` holds up to kMaxPendingGroups groups keyed by trigger id. Every push and
//   flush releases from the lowest group upwards, stopping at the first one that is neither
//   complete (an observation from every calibrated camera), timed out (clock_ns at least
//   timeout_ns past its creation clock; a clock before the creation never times out) nor forced:
//   a complete group waits behind an incomplete lower one. A released group moves to the back of
//   `ready` (at most kMaxReadyGroups) and raises `last_trigger_id`; observations at or below it
//   count as late. Pop hands out the front of `ready`.
// - Back-pressure: a due group that finds `ready` full stays pending in every respect and
//   releasing stops; flush answers 1. In replay always, and a push that needs a new group with
//   `pending` full answers 3: the host pops and pushes the same observation again. Live, when
//   `ready` filled during the same push or flush call: the push goes on with its observation
//   (answering 0 once it is stored) and the next call after the host's pops releases the rest.
//   Nothing is counted and nothing is lost.
// - Stalled (live only, permanent): a due group that finds `ready` full, when it was already full
//   as the push or flush call began, sets `stalled` and is counted in `overflows`: the host has
//   not popped. From then on push and flush answer 2 at once, for the rest of the coordinator's
//   life; neither reset nor a context change clears it. Pop, pending, stats and the window
//   exports go on working, so the host can still take out what is ready; it then destroys the
//   coordinator and creates a new one.
//
// Reset (explicit, or by push when a registered node's identity or configuration revision
// changes) discards every queued group (counted as dropped), the node registry, the locked epoch
// and the last released trigger, and raises `generation`, which each released group carries
// into its exposure so that the output stages can refuse exposures of an earlier generation. It
// keeps the counters, the source context, the time-out, both windows and a stall.
//
// Time is an argument: now_ns stamps assembly start and end, clock_ns drives time-outs and the
// recording window. Both are the host's nanoseconds; the coordinator only compares and subtracts
// them.
struct KavorCoordinator {
  KavorCoordinator(kavor::SharedCalibration shared, std::uint64_t group_timeout_ns);

  // 0 stored, or dropped and counted; 2 stalled; 3 replay back-pressure, push the same
  // observation again after a pop.
  int push(const KavorOwnedObservation& observation, std::uint64_t now_ns, std::uint64_t clock_ns,
           bool start_at_clock);
  // Releases due groups in trigger order: 0; 1 when a due group finds `ready` full in replay, or
  // live when it was not yet full as the calling export began (`full_at_call`); 2 when it finds
  // it full live and it already was (the coordinator stalls). With `single`, at most one group.
  int flush(std::uint64_t now_ns, std::uint64_t clock_ns, bool force, bool single, bool full_at_call);
  // The host's flush: a stalled coordinator answers 2 at once, else as flush.
  int flush_from_host(std::uint64_t now_ns, std::uint64_t clock_ns, bool force, bool single);
  // The front of `ready` as a new exposure stamped with its group's metadata, which leaves
  // `ready`; null when nothing is ready. When exposure creation throws, the group stays first.
  std::unique_ptr<KavorExposure> pop();
  void reset() noexcept;
  // Takes the new source context; while a group is queued only the current one is accepted,
  // else std::invalid_argument("reset required before source context change") and no change.
  void set_context(bool live, std::string source_id, std::uint64_t playback_generation, std::string take_id);

  // The pending group at `index` in ascending trigger order into `out`: false, nothing written,
  // when there is none. Texts point into the group.
  bool pending_info(std::uint64_t index, KavorGroupInfo& out) const noexcept;
  // Every field but the reserved words; the epoch points into the coordinator.
  void stats(KavorCoordinatorStats& out) const noexcept;

  // Opens a new recording window at `clock_ns`, replacing the previous one with its exclusions.
  void record_start(std::uint64_t clock_ns, std::string take_id);
  // Closes an open recording and writes the final window (active 1) into `out`: 0. With no
  // recording open, `out` all zero: 1. Everything it allocates is reserved before any group is
  // touched, so a memory failure throws and changes nothing.
  int record_end(KavorRecordingWindow& out);
  const kavor::Window& recording() const noexcept { return recording_; }
  void set_replay_window(kavor::Window window) noexcept;

 private:
  // The camera index of an admitted observation; none when admission refuses it.
  std::optional<std::size_t> admit(const kavor::Owned& owned) const;
  // Records the node's identity, resetting first when it changed since it was last seen.
  void register_node(std::size_t camera, const kavor_wire::Observation& o);
  bool released(std::uint64_t trigger_id) const noexcept {
    return last_trigger_id_ && trigger_id <= *last_trigger_id_;
  }
  kavor::Group* find_pending(std::uint64_t trigger_id) noexcept;
  kavor::Group& open_group(const kavor_wire::Observation& o, std::uint64_t now_ns, std::uint64_t clock_ns,
                           bool start_at_clock);
  // The group checks: a second observation of the camera, a first observation (lowest camera)
  // that differs in its synthetic flag, sync state or source id, or another exposure timestamp.
  bool fits(const kavor::Group& group, std::size_t camera, const kavor_wire::Observation& o) const noexcept;
  bool due(const kavor::Group& group, std::uint64_t clock_ns, bool force) const noexcept;
  kavor::Group& ready_front() noexcept { return ready_[ready_head_]; }
  bool ready_full() const noexcept { return ready_count_ == kavor::kMaxReadyGroups; }

  kavor::SharedCalibration calibration_;
  std::size_t calibrated_cameras_;
  std::uint64_t timeout_ns_;
  std::uint64_t generation_ = 0;
  std::uint64_t playback_generation_ = 0;
  bool live_ = true;
  bool stalled_ = false;
  std::string source_id_;
  std::string replay_take_id_;
  std::string locked_epoch_id_;
  std::optional<std::uint64_t> last_trigger_id_;
  std::vector<kavor::Group> pending_;  // ascending trigger id; capacity kMaxPendingGroups, reserved
  // Released groups, first in first out: a ring of kMaxReadyGroups slots from ready_head_.
  std::array<kavor::Group, kavor::kMaxReadyGroups> ready_;
  std::size_t ready_head_ = 0;
  std::size_t ready_count_ = 0;
  // The node registry. Only admitted observations reach it, and admission maps each node id to
  // its camera index one to one, so the registry is kept by camera index.
  std::array<std::optional<kavor::NodeIdentity>, KAVOR_MAX_CAMERAS> node_registry_;
  std::uint64_t late_ = 0;
  std::uint64_t rejected_ = 0;
  std::uint64_t filtered_ = 0;
  std::uint64_t overflows_ = 0;
  std::uint64_t dropped_pending_ = 0;
  std::uint64_t dropped_ready_ = 0;
  kavor::Window recording_;
  kavor::Window replay_;
};

namespace kavor {

// A coordinator over the runtime's calibration. Refuses a null runtime or a time-out outside
// kMinGroupTimeoutNs..kMaxGroupTimeoutNs with std::invalid_argument("invalid coordinator settings").
std::unique_ptr<KavorCoordinator> create_coordinator(const KavorRuntime* runtime, std::uint64_t timeout_ns);

}  // namespace kavor
