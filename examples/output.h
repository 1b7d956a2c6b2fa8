#pragma once

// The host's two output streams over one calibration: every exposure is prepared, computed on the
// pool and finished, guided by the stream's tracker, once into the JSON document and once into the
// binary one, since a plan is finished once into one document. Each stream is an output owner with
// a tracker of its own, and writes its documents to a file: JSON one per line, binary back to back.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "handles.h"
#include "road.h"

namespace kavor_road {

// The two documents of one exposure and what the host reads from its group.
struct Finished {
  std::uint64_t trigger_id = 0;
  std::string take_id;
  std::uint32_t search_mode = 0;  // KavorSearchMode of the association search
  std::string json;
  std::vector<std::uint8_t> cbor;
};

class Output {
 public:
  // Creates the trackers and owners and the two files, which must not exist. Throws
  // std::runtime_error with the library's message when a step is refused.
  Output(const KavorInput& calibration, const std::string& json_path, const std::string& cbor_path);

  // Accepts exposures of the coordinator's `generation` from now on (and resets the trackers).
  void reset(std::uint64_t generation);

  // Prepares, computes and finishes `exposure` in both streams and writes the documents; the
  // plans of each stream are prepared only after its previous one was finished. Adds the time of
  // prepare and compute to stage_ns[kReconstruct], of finishing and writing to
  // stage_ns[kDocuments]. Nothing, with what failed in `failure`, when a step is refused.
  std::optional<Finished> finish(const KavorExposure* exposure, KavorExecutor* pool,
                                 std::array<std::uint64_t, kStageCount>& stage_ns, std::string& failure);

  // Hands what is buffered to the files: empty, or what failed.
  std::string flush();

 private:
  struct Stream {
    TrackerPtr tracker;
    OwnerPtr owner;
    FilePtr file;
    bool binary = false;
  };

  std::string calibration_id_;
  std::string json_profile_;
  std::vector<std::uint8_t> cbor_profile_;
  std::array<Stream, 2> streams_;  // JSON, then binary
  std::uint64_t generation_ = 0;
};

}  // namespace kavor_road
