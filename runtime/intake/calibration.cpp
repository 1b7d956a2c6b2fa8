#include "runtime/intake/calibration.h"

#include <stdexcept>
#include <string_view>

#include "runtime/encoding/observation_format.h"
#include "runtime/encoding/utf8.h"
#include "runtime/intake/host_text.h"

namespace kavor {

SharedCalibration make_calibration(const KavorInput* input, const KavorStringView* names, char* error,
                                   std::size_t error_size) {
  if (input == nullptr || names == nullptr || input->calibrated_camera_count < kMinCalibratedCameras ||
      input->calibrated_camera_count > KAVOR_MAX_CAMERAS) {
    throw std::invalid_argument("invalid runtime calibration");
  }
  auto calibration = std::make_shared<Calibration>();
  calibration->input = *input;
  for (std::uint32_t i = 0; i < input->calibrated_camera_count; ++i) {
    const KavorStringView name = names[i];
    if (name.data == nullptr || name.size == 0 || name.size > kMaxHostTextBytes ||
        input->cameras[i].detection_count != 0) {
      throw std::invalid_argument("invalid runtime camera name/detections");
    }
    const std::string_view text(name.data, name.size);
    // Names are node ids, so they must be texts the observation encoding can carry.
    kavor_wire::check_text(text, kavor_wire::kMaxTextCharacters);
    if (!calibration->cameras_by_name.emplace(text, i).second) {
      throw std::invalid_argument("duplicate calibration camera");
    }
  }
  // The reconstruction owns every other rule of a calibration (version, view limits, angles,
  // camera parameters): an exposure without detections through it checks them all.
  const auto discarded = std::make_unique<KavorOutput>();
  if (kavor_reconstruct(input, discarded.get(), error, error_size) != KAVOR_GEOMETRY_OK) return nullptr;
  return calibration;
}

}  // namespace kavor
