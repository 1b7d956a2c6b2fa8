// The C boundary of kavor_detector: argument checks, record conversion and the one place where
// exceptions become statuses and messages. No logic lives here.

#include <cstdio>
#include <cstring>
#include <exception>

#include "detector/detection.h"
#include "kavor_detector.h"

namespace {

constexpr char kRevision[] = "native-threshold-v1";
constexpr char kRefusal[] = "Full packed 1440x1080 Mono8 and valid handle/output required";

constexpr int kOk = 0;
constexpr int kInvalid = 1;
constexpr int kFailure = 3;

void write_error(char* error, size_t error_size, const char* message) {
  if (error != nullptr && error_size != 0) std::snprintf(error, error_size, "%s", message);
}

void empty_error(char* error, size_t error_size) {
  if (error != nullptr && error_size != 0) error[0] = '\0';
}

kavor::Detector* as_detector(KavorDetector* detector) { return reinterpret_cast<kavor::Detector*>(detector); }

}  // namespace

extern "C" {

KAVOR_DETECTOR_API uint32_t kavor_detector_abi(void) { return 1; }
KAVOR_DETECTOR_API uint32_t kavor_detections_size(void) { return sizeof(KavorDetections); }
KAVOR_DETECTOR_API const char* kavor_detector_revision(void) { return kRevision; }

KAVOR_DETECTOR_API KavorDetector* kavor_detector_create(char* error, size_t error_size) {
  empty_error(error, error_size);
  try {
    return reinterpret_cast<KavorDetector*>(new kavor::Detector());
  } catch (const std::exception& e) {
    write_error(error, error_size, e.what());
  } catch (...) {
    write_error(error, error_size, "Detector allocation failed");
  }
  return nullptr;
}

KAVOR_DETECTOR_API void kavor_detector_destroy(KavorDetector* detector) { delete as_detector(detector); }

KAVOR_DETECTOR_API int kavor_detector_run(KavorDetector* detector, const uint8_t* image, size_t size,
                                          KavorDetections* out, char* error, size_t error_size) {
  empty_error(error, error_size);
  if (out == nullptr) {
    write_error(error, error_size, kRefusal);
    return kInvalid;
  }
  std::memset(out, 0, sizeof(*out));
  if (detector == nullptr || image == nullptr || size != kavor::kFrameSize) {
    write_error(error, error_size, kRefusal);
    return kInvalid;
  }
  try {
    kavor::Detector& d = *as_detector(detector);
    d.run(image, kavor::kFrameWidth, kavor::kFrameHeight);
    kavor::write_detections(d, *out);
    return kOk;
  } catch (const std::exception& e) {
    write_error(error, error_size, e.what());
  } catch (...) {
    write_error(error, error_size, "Detector failed");
  }
  std::memset(out, 0, sizeof(*out));
  return kFailure;
}

}  // extern "C"
