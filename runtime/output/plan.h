#pragma once

// Output owners and plans: the owner of one output stream keeps the settings, the identity texts
// of its documents, the host's tracker (borrowed) and what links consecutive exposures; a plan
// captures everything one exposure's document needs, is computed (reconstructed and validated)
// on any thread, and is finished into a document on the owner's thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kavor_runtime.h"
#include "runtime/encoding/observation_format.h"
#include "runtime/intake/calibration.h"
#include "runtime/intake/group_metadata.h"
#include "runtime/intake/observation.h"

namespace kavor {

// The KavorOutputSettings version that owner creation requires.
inline constexpr std::uint32_t kOutputSettingsAbi = 2;
// The version of the KavorOutputTimings layout.
inline constexpr int kStageTimingAbi = 1;
// Limits of the owner's texts and of a plan's track-id prefix, in bytes.
inline constexpr std::uint64_t kMaxOutputTextBytes = 512;
inline constexpr std::uint64_t kMaxProfileBytes = 65536;

// Identifies an owner to its plans. Each plan holds a reference, so no later owner can be given
// an equal token while a plan of this one lives, even at a reused address.
using OwnerToken = std::shared_ptr<const std::uint8_t>;

// A caller's text as an owned text of at most `limit` bytes of well-formed UTF-8 (checked by the
// encoding's text rule, kavor_wire::check_text, limit as the character limit). A longer view, or
// null data with a size, is refused with std::invalid_argument("invalid output string"); bad UTF-8
// with the UTF-8 check's message. An empty view gives the empty text.
std::string output_string(KavorStringView text, std::uint64_t limit);

// One output stream. Serves one thread at a time: creation, reset, preparation, finishing and
// destruction never overlap. The tracker is the host's and must outlive every reset, preparation
// and finishing; the owner never creates or destroys it.
//
// Priming: the tracker is primed (reset, with the epoch, take, time origin and track-id prefix of
// the plan being finished) when finishing meets an unprimed owner or a plan of another epoch or
// take. Tracker time is (exposure timestamp - time_origin_ns) / 1e9 seconds, with its sign.
// Periodic full search: once a guided full search has been finished since the last priming,
// preparation forces one whenever the trigger id is at least full_search_interval past the last.
struct OutputOwner {
  KavorOutputSettings settings;  // a copy with its three views cleared: nothing points at the caller
  std::string calibration_id;
  std::string solver_revision;
  std::string solver_profile;  // one JSON object, written raw into every JSON document
  KavorTracker* tracker = nullptr;  // borrowed; may be set with unguided settings too

  std::uint64_t generation = 0;   // the coordinator generation whose exposures are accepted
  std::uint64_t reset_count = 0;  // kavor_output_reset calls; plans of an earlier count are stale
  std::uint64_t time_origin_ns = 0;
  std::uint64_t last_full_trigger_id = 0;  // of the last finished guided plan that searched in full
  bool primed = false;
  bool full_search_seen = false;  // a guided full search was finished since the last priming
  std::string primed_epoch_id;
  std::string primed_take_id;
  std::string track_id_prefix;  // the priming plan's; prefixes every track id in documents
  OwnerToken owner_token;
};

// Where a plan is on its way to its document.
enum class PlanState {
  prepared,  // made by preparation; compute may be repeated after a failure
  computed,  // reconstructed and validated by a successful compute
  finished,  // consumed by finishing, also when finishing fails after its checks
};

// One exposure's way to its document: prepared, computed, finished (see PlanState), then
// destroyed. It holds references to the calibration and the observations, not copies,
// and stays valid after its exposure and its owner are gone; only its own owner can finish it.
// One heap object with the full reconstruction records, so the reconstruction writes straight
// into it. One thread at a time; compute never touches the owner.
struct OutputPlan {
  OwnerToken owner_token;
  SharedCalibration calibration;
  std::vector<SharedObservation> observations;  // the exposure's, in its order

  GroupMetadata group;            // the exposure's; its stamp is always present
  std::uint64_t reset_count = 0;  // the owner's at preparation
  std::string track_id_prefix;    // takes effect only if this plan primes the tracker

  PlanState state = PlanState::prepared;
  bool guided = false;
  KavorGuidance guidance{};       // all zero for an unguided plan
  KavorSearchStats search_stats{};
  KavorOutput output{};
  bool timings_enabled = false;  // KAVOR_STAGE_TIMINGS was exactly "1" at preparation
  KavorOutputTimings timings{};
};

}  // namespace kavor

// The handles the host holds: the owner and the plan themselves, which the handles own.
struct KavorOutputOwner {
  kavor::OutputOwner rep;
};
struct KavorOutputPlan {
  kavor::OutputPlan rep;
};

namespace kavor {

struct Exposure;

// A new owner of validated settings. Refuses with std::invalid_argument: "invalid native output
// settings" (null settings, another abi_version, guided above 1; guided without a tracker, with
// interval 0 or an age that is not finite and positive), the output_string failures of the three
// texts (in field order), and "profile JSON object required" for a profile that is not exactly
// one JSON object from its first byte to its last. The owner is built straight into its handle.
std::unique_ptr<KavorOutputOwner> create_output_owner(const KavorOutputSettings* settings, KavorTracker* tracker);

// Accepts `generation` from now on, counts the reset, unprimes and resets the tracker: every plan
// prepared before is stale.
void reset_output(OutputOwner& owner, std::uint64_t generation) noexcept;

// A plan for the exposure, guided from the tracker's predictions once primed for the same epoch
// and take. Refuses with std::invalid_argument("invalid/stale output preparation") a null
// argument or an exposure of another generation, without observations or without timestamp, and
// with the output_string failures for the prefix. The caller's buffer is taken only to be handed to
// the tracker's prediction: a failed prediction answers null with the tracker's own message. The
// plan is built straight into its handle, which the reconstruction later writes into.
std::unique_ptr<KavorOutputPlan> prepare_output(OutputOwner* owner, const Exposure* exposure,
                                                KavorStringView track_id_prefix, char* error, std::size_t error_size);

// Reconstructs the plan's exposure into the plan and validates the result: 0, or the
// reconstruction's status with its message in the buffer. The caller's buffer is taken only to be
// handed to the reconstruction, which empties it first and writes its own message. Refuses with
// std::invalid_argument("invalid output compute context") a plan that is computed or finished, or
// an exposure without the plan's calibration and observations in order; fails with
// std::runtime_error for unavailable stage timings and output the documents cannot carry. The plan
// stays uncomputed after any failure.
int compute_output(OutputPlan* plan, const Exposure* exposure, KavorExecutor* executor, char* error,
                   std::size_t error_size);

// What a host may ask of a plan.
// The force-full flag preparation set in its guidance: 1 when a periodic full search is due, else
// 0 (always 0 for an unguided plan).
std::uint32_t plan_force_full(const OutputPlan& plan) noexcept;
// The association search of a guided plan once computed: false, nothing written, for an unguided
// plan or one not yet computed.
bool plan_search_stats(const OutputPlan& plan, KavorSearchStats& out) noexcept;
// The stage durations of a finished plan prepared with timings on: false, nothing written,
// otherwise.
bool plan_timings(const OutputPlan& plan, KavorOutputTimings& out) noexcept;

// The body both finish exports share; an empty profile selects the JSON document, any other the
// binary one with the profile as its item 4. Answers 0 with the document in *out, 5 for a stale
// plan or another generation (nothing changed), or 3 when the tracker update fails (the plan
// consumed). The caller's buffer is taken only to be handed to the tracker's update, which writes
// its own message. Refusals before the plan is consumed and failures after it are exceptions; *out
// is null unless the answer is 0.
int output_finish_impl(OutputOwner* owner, OutputPlan* plan, std::uint64_t generation,
                       std::uint64_t processing_start_ns, std::uint64_t processing_end_ns, KavorStringView profile,
                       KavorJsonBlob** out, char* error, std::size_t error_size);

}  // namespace kavor
