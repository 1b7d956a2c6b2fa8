#pragma once

// What names one group of observations and its way through the coordinator: held once by the
// coordinator's group, carried whole into the exposure a pop hands out and into the output plan
// made from it, and read by the documents. A new field is added here and nowhere else.

#include <cstdint>
#include <string>

#include "kavor_runtime.h"
#include "runtime/encoding/observation_format.h"

namespace kavor {

struct GroupMetadata {
  std::uint64_t generation = 0;           // 0 while pending; the coordinator's at release
  std::uint64_t playback_generation = 0;  // 0 while pending; the coordinator's at release
  std::uint64_t trigger_id = 0;           // the trigger all the group's observations carry
  std::uint64_t assembly_start_ns = 0;    // now_ns of the creating push (its clock_ns with start-at-clock, live)
  std::uint64_t assembly_end_ns = 0;      // 0 while pending; now_ns of the releasing call
  std::string source_id;                  // empty while pending; the coordinator's at release
  std::string recording_take_id;          // by the take rule at creation; record end may clear it
  std::string epoch_id;                   // the locked epoch at creation
  kavor_wire::Stamp exposure_timestamp;   // that of the observation that created the group
};

// Writes every field of `out` from `group` and `observation_count`; the texts and the stamp's
// domain point into `group`.
void fill_group_info(const GroupMetadata& group, std::uint32_t observation_count, KavorGroupInfo& out) noexcept;

}  // namespace kavor
