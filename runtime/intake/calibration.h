#pragma once

// The calibration: the installation's camera model as a KavorInput template without detections,
// and one name per camera, the node id its observations carry. Immutable once made and shared by
// atomic reference counting between the runtime handle, coordinators, exposures and plans.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kavor_runtime.h"

namespace kavor {

struct Calibration {
  KavorInput input;  // byte-for-byte copy of the caller's whole record, all 16 camera slots
  // Camera name (exact bytes, compared bytewise) to camera index, one entry per calibrated camera.
  std::map<std::string, std::uint64_t, std::less<>> cameras_by_name;
};

using SharedCalibration = std::shared_ptr<const Calibration>;

// A calibration takes 2 to KAVOR_MAX_CAMERAS cameras.
inline constexpr std::uint32_t kMinCalibratedCameras = 2;

// Makes the calibration of `*input` with `names` (one per calibrated camera, in camera order) and
// validates it by one kavor_reconstruct call on the calling thread. The caller's buffer is taken
// only to be handed to that reconstruction: null answers its refusal, with its own message. Throws
// std::invalid_argument for a null argument, a refused camera count, name or camera with
// detections. Camera i is checked completely before camera i + 1.
SharedCalibration make_calibration(const KavorInput* input, const KavorStringView* names, char* error,
                                   std::size_t error_size);

}  // namespace kavor

// The handle the host holds: exactly one shared reference.
struct KavorRuntime {
  kavor::SharedCalibration calibration;
};
