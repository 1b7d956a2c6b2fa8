#include "runtime/intake/coordinator.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

using kavor::Group;

KavorCoordinator::KavorCoordinator(kavor::SharedCalibration shared, std::uint64_t group_timeout_ns)
    : calibration_(std::move(shared)),
      calibrated_cameras_(calibration_->cameras_by_name.size()),
      timeout_ns_(group_timeout_ns) {
  // Inserting into a vector with spare capacity never allocates, so a push that creates a group
  // can only fail while the group is made, before anything is queued.
  pending_.reserve(kavor::kMaxPendingGroups);
}

std::optional<std::size_t> KavorCoordinator::admit(const kavor::Owned& owned) const {
  const kavor_wire::Observation& o = owned.observation;
  const kavor_wire::Stamp& stamp = o.exposure_timestamp;
  // Synthetic observations come from the simulation's clock, real ones from the trigger
  // controller; unsynchronised observations belong to no trigger.
  const bool synchronised =
      o.synthetic ? o.sync_state == kavor_wire::kSyntheticSync && stamp.source == kavor_wire::kSimulationExposure
                  : o.sync_state == kavor_wire::kHardwareSync && stamp.source == kavor_wire::kTriggerController;
  if (!synchronised) return std::nullopt;
  const auto camera = calibration_->cameras_by_name.find(o.node_id);
  if (camera == calibration_->cameras_by_name.end()) return std::nullopt;
  if (owned.points.size() > kavor::kMaxAdmittedPoints) return std::nullopt;
  if (!stamp.present || stamp.domain != o.epoch_id) return std::nullopt;
  return static_cast<std::size_t>(camera->second);
}

void KavorCoordinator::register_node(std::size_t camera, const kavor_wire::Observation& o) {
  const std::optional<kavor::NodeIdentity>& known = node_registry_[camera];
  if (known && known->node_run_id == o.node_run_id && known->camera_serial == o.camera_serial &&
      known->camera_stream_id == o.camera_stream_id && known->config_revision == o.config_revision) {
    return;
  }
  // Copied before anything changes, so a failed copy leaves the coordinator as it was.
  kavor::NodeIdentity identity{o.node_run_id, o.camera_serial, o.camera_stream_id, o.config_revision};
  // A node that came back with another identity or configuration starts a new generation: what
  // was gathered before cannot be mixed with what it sends now.
  if (known) reset();
  node_registry_[camera] = std::move(identity);
}

Group* KavorCoordinator::find_pending(std::uint64_t trigger_id) noexcept {
  for (Group& group : pending_) {
    if (group.meta.trigger_id == trigger_id) return &group;
  }
  return nullptr;
}

Group& KavorCoordinator::open_group(const kavor_wire::Observation& o, std::uint64_t now_ns, std::uint64_t clock_ns,
                                    bool start_at_clock) {
  Group group;
  group.meta.trigger_id = o.trigger_id.value;
  group.meta.assembly_start_ns = live_ && start_at_clock ? clock_ns : now_ns;
  group.created_clock_ns = clock_ns;
  group.meta.epoch_id = locked_epoch_id_;
  group.meta.exposure_timestamp = o.exposure_timestamp;
  group.meta.recording_take_id =
      live_ ? kavor::live_take_id(recording_, locked_epoch_id_, group.meta.trigger_id, clock_ns) : replay_take_id_;
  const auto above =
      std::upper_bound(pending_.begin(), pending_.end(), group.meta.trigger_id,
                       [](std::uint64_t trigger, const Group& g) { return trigger < g.meta.trigger_id; });
  return *pending_.insert(above, std::move(group));
}

bool KavorCoordinator::fits(const Group& group, std::size_t camera, const kavor_wire::Observation& o) const noexcept {
  if ((group.cameras >> camera & 1u) != 0) return false;
  if (group.cameras != 0) {
    const kavor_wire::Observation& first = group.observations[std::countr_zero(group.cameras)].owned->observation;
    // The source id is compared too: exposure creation refuses a group of mixed sources, and
    // such a group would stay at the front of `ready` for good, stalling a live coordinator.
    if (first.synthetic != o.synthetic || first.sync_state != o.sync_state || first.source_id != o.source_id) {
      return false;
    }
  }
  return kavor::same_stamp(group.meta.exposure_timestamp, o.exposure_timestamp);
}

int KavorCoordinator::push(const KavorOwnedObservation& observation, std::uint64_t now_ns, std::uint64_t clock_ns,
                           bool start_at_clock) {
  if (stalled_) return KAVOR_COORDINATOR_STALLED;
  const bool full_at_call = ready_full();
  const kavor::Owned& owned = *observation.owned;
  const kavor_wire::Observation& o = owned.observation;
  const std::uint64_t trigger_id = o.trigger_id.value;

  if (!live_ && o.trigger_id.present && !replay_.contains(o.epoch_id, trigger_id)) {
    ++filtered_;
    return KAVOR_COORDINATOR_OK;
  }
  const std::optional<std::size_t> camera = admit(owned);
  if (!camera) {
    ++rejected_;
    return KAVOR_COORDINATOR_OK;
  }
  register_node(*camera, o);
  // A queue that filled during this call only pauses releasing; the observation goes on.
  if (flush(now_ns, clock_ns, false, false, full_at_call) == KAVOR_COORDINATOR_STALLED) {
    return KAVOR_COORDINATOR_STALLED;
  }

  if (locked_epoch_id_.empty()) locked_epoch_id_ = o.epoch_id;
  if (o.epoch_id != locked_epoch_id_ || released(trigger_id)) {
    ++late_;
    return KAVOR_COORDINATOR_OK;
  }

  Group* group = find_pending(trigger_id);
  if (group == nullptr) {
    if (pending_.size() == kavor::kMaxPendingGroups) {
      // A release before the observation leaves fewer than the most pending groups, so eight
      // ready here were ready when the call began.
      switch (flush(now_ns, clock_ns, true, true, full_at_call)) {
        case KAVOR_COORDINATOR_READY_FULL: return KAVOR_COORDINATOR_PUSH_AGAIN;
        case KAVOR_COORDINATOR_STALLED: return KAVOR_COORDINATOR_STALLED;
        default: break;
      }
      // The group forced out may have had a higher trigger id than this observation.
      if (released(trigger_id)) {
        ++late_;
        return KAVOR_COORDINATOR_OK;
      }
    }
    group = &open_group(o, now_ns, clock_ns, start_at_clock);
  }
  if (!fits(*group, *camera, o)) {
    ++rejected_;
    return KAVOR_COORDINATOR_OK;
  }
  group->observations[*camera] = observation;
  group->cameras |= 1u << *camera;

  const int released_now = flush(now_ns, clock_ns, false, false, full_at_call);
  return released_now == KAVOR_COORDINATOR_READY_FULL ? KAVOR_COORDINATOR_OK : released_now;
}

bool KavorCoordinator::due(const Group& group, std::uint64_t clock_ns, bool force) const noexcept {
  if (force || group.observation_count() >= calibrated_cameras_) return true;
  // A clock before the group's creation never times it out.
  return clock_ns >= group.created_clock_ns && clock_ns - group.created_clock_ns >= timeout_ns_;
}

int KavorCoordinator::flush(std::uint64_t now_ns, std::uint64_t clock_ns, bool force, bool single,
                            bool full_at_call) {
  while (!pending_.empty()) {
    Group& lowest = pending_.front();
    // Strict trigger order: nothing above an undue group is looked at, however complete.
    if (!due(lowest, clock_ns, force)) return KAVOR_COORDINATOR_OK;
    if (ready_full()) {
      // Replay waits for pops. So does a live queue that this call filled: one burst of due
      // groups (a late group releasing the complete ones behind it) may exceed the queue, and a
      // host that pops after every call takes the rest out with its next call. Only a queue
      // left full by earlier calls shows a host that does not pop.
      if (!live_ || !full_at_call) return KAVOR_COORDINATOR_READY_FULL;
      ++overflows_;
      stalled_ = true;
      return KAVOR_COORDINATOR_STALLED;
    }
    std::string source = source_id_;  // the only step that can fail, taken before anything moves
    lowest.meta.assembly_end_ns = now_ns;
    lowest.meta.generation = generation_;
    lowest.meta.playback_generation = playback_generation_;
    lowest.meta.source_id = std::move(source);
    last_trigger_id_ = lowest.meta.trigger_id;
    ready_[(ready_head_ + ready_count_) % kavor::kMaxReadyGroups] = std::move(lowest);
    ++ready_count_;
    pending_.erase(pending_.begin());
    if (single) return KAVOR_COORDINATOR_OK;
  }
  return KAVOR_COORDINATOR_OK;
}

int KavorCoordinator::flush_from_host(std::uint64_t now_ns, std::uint64_t clock_ns, bool force, bool single) {
  if (stalled_) return KAVOR_COORDINATOR_STALLED;
  return flush(now_ns, clock_ns, force, single, ready_full());
}

std::unique_ptr<KavorExposure> KavorCoordinator::pop() {
  if (ready_count_ == 0) return nullptr;
  Group& group = ready_front();
  const KavorOwnedObservation* list[KAVOR_MAX_CAMERAS];
  std::size_t count = 0;
  for (std::uint32_t cameras = group.cameras; cameras != 0; cameras &= cameras - 1) {
    list[count++] = &group.observations[std::countr_zero(cameras)];
  }
  const KavorRuntime runtime{calibration_};
  std::unique_ptr<KavorExposure> handle = kavor::create_exposure(&runtime, list, count);
  // Nothing below can fail: the group's metadata moves into the exposure and the group leaves.
  handle->rep.group = std::move(group.meta);
  group = Group{};
  ready_head_ = (ready_head_ + 1) % kavor::kMaxReadyGroups;
  --ready_count_;
  return handle;
}

void KavorCoordinator::reset() noexcept {
  dropped_pending_ += pending_.size();
  dropped_ready_ += ready_count_;
  pending_.clear();
  for (Group& slot : ready_) slot = Group{};
  ready_head_ = 0;
  ready_count_ = 0;
  for (std::optional<kavor::NodeIdentity>& node : node_registry_) node.reset();
  locked_epoch_id_.clear();
  ++generation_;
  last_trigger_id_.reset();
}

void KavorCoordinator::set_context(bool live, std::string source_id, std::uint64_t playback_generation,
                                   std::string take_id) {
  // Queued groups were gathered under the current context and carry it into their exposures.
  const bool queued = !pending_.empty() || ready_count_ != 0;
  if (queued && (live != live_ || source_id != source_id_ || playback_generation != playback_generation_ ||
                 take_id != replay_take_id_)) {
    throw std::invalid_argument("reset required before source context change");
  }
  live_ = live;
  source_id_ = std::move(source_id);
  playback_generation_ = playback_generation;
  replay_take_id_ = std::move(take_id);
}

bool KavorCoordinator::pending_info(std::uint64_t index, KavorGroupInfo& out) const noexcept {
  if (index >= pending_.size()) return false;
  const Group& group = pending_[static_cast<std::size_t>(index)];
  kavor::fill_group_info(group.meta, static_cast<std::uint32_t>(group.observation_count()), out);
  return true;
}

void KavorCoordinator::stats(KavorCoordinatorStats& out) const noexcept {
  out.generation = generation_;
  out.late = late_;
  out.rejected = rejected_;
  out.filtered = filtered_;
  out.overflows = overflows_;
  out.dropped_pending = dropped_pending_;
  out.dropped_ready = dropped_ready_;
  out.pending_count = static_cast<std::uint32_t>(pending_.size());
  out.ready_count = static_cast<std::uint32_t>(ready_count_);
  out.stalled = stalled_ ? 1u : 0u;
  out.last_trigger_id.value = last_trigger_id_.value_or(0);
  out.last_trigger_id.present = last_trigger_id_ ? 1u : 0u;
  out.epoch_id = kavor::view_of(locked_epoch_id_);
}

void KavorCoordinator::record_start(std::uint64_t clock_ns, std::string take_id) {
  kavor::Window window;
  window.active = true;
  window.take_id = std::move(take_id);
  window.start_clock_ns = clock_ns;
  window.epoch_id = locked_epoch_id_;
  // Everything under way now, released or pending, lies at or below the bound.
  window.bound_trigger_id = last_trigger_id_;
  if (!pending_.empty()) {
    const std::uint64_t highest = pending_.back().meta.trigger_id;
    window.bound_trigger_id = std::max(last_trigger_id_.value_or(highest), highest);
  }
  recording_ = std::move(window);
}

int KavorCoordinator::record_end(KavorRecordingWindow& out) {
  if (!recording_.active) {
    std::memset(&out, 0, sizeof out);
    return KAVOR_COORDINATOR_NOT_RECORDING;
  }
  const std::string& take = recording_.take_id;
  // The new exclusion list is built whole first; only then are the window and the groups changed.
  std::vector<kavor::WindowExclusion> exclusions;
  exclusions.reserve(recording_.exclusions.size() + pending_.size());
  exclusions.assign(recording_.exclusions.begin(), recording_.exclusions.end());
  for (const Group& group : pending_) {
    if (group.meta.recording_take_id == take) exclusions.push_back({locked_epoch_id_, group.meta.trigger_id});
  }
  recording_.exclusions = std::move(exclusions);
  for (Group& group : pending_) {
    if (group.meta.recording_take_id == take) group.meta.recording_take_id.clear();
  }
  kavor::write_record(recording_, out);
  recording_.active = false;
  return KAVOR_COORDINATOR_OK;
}

void KavorCoordinator::set_replay_window(kavor::Window window) noexcept { replay_ = std::move(window); }

namespace kavor {

std::unique_ptr<KavorCoordinator> create_coordinator(const KavorRuntime* runtime, std::uint64_t timeout_ns) {
  if (runtime == nullptr || timeout_ns < kMinGroupTimeoutNs || timeout_ns > kMaxGroupTimeoutNs) {
    throw std::invalid_argument("invalid coordinator settings");
  }
  return std::make_unique<KavorCoordinator>(runtime->calibration, timeout_ns);
}

}  // namespace kavor
