/*
 * Copies a group's metadata into the host's group record field by field; the observation count
 * comes from the caller, not from the group.
 */
#include "runtime/intake/group_metadata.h"

#include "runtime/intake/observation.h"

namespace kavor {

void fill_group_info(const GroupMetadata& group, std::uint32_t observation_count, KavorGroupInfo& out) noexcept {
  out.generation = group.generation;
  out.playback_generation = group.playback_generation;
  out.trigger_id = group.trigger_id;
  out.assembly_start_ns = group.assembly_start_ns;
  out.assembly_end_ns = group.assembly_end_ns;
  // These views borrow the group's strings, so the record must not outlive `group`.
  out.source_id = view_of(group.source_id);
  out.recording_take_id = view_of(group.recording_take_id);
  out.epoch_id = view_of(group.epoch_id);
  fill_stamp(group.exposure_timestamp, out.exposure_timestamp);
  out.observation_count = observation_count;
}

}  // namespace kavor
