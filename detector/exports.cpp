// The C boundary of kavor_detector: argument checks, record conversion and the one place where
// exceptions become statuses and messages. No logic lives here.

#include <cstdio>
#include <cstring>
#include <exception>

#include "detector/detection.h"
#include "detector/frame.h"
#include "kavor_detector.h"

// The handle behind the opaque C type.
struct KavorDetector {
  kavor::Detector rep;
};

namespace {

constexpr std::uint32_t kAbi = 1;
constexpr char kRevision[] = "native-threshold-v1";
constexpr char kRefusal[] = "Full packed 1440x1080 Mono8 and valid handle/output required";
constexpr char kAllocationFailed[] = "Detector allocation failed";
constexpr char kRunFailed[] = "Detector failed";

// The library's one writer of the caller's error buffer: as snprintf with "%s", truncated and
// terminated, and only when both are given. The empty text empties it.
void write_error(char* error, size_t error_size, const char* message) {
  if (error != nullptr && error_size != 0) std::snprintf(error, error_size, "%s", message);
}

// Runs `body` and reports whether it returned. An exception becomes its own message in the error
// buffer, or `fallback` when it carries none; each export decides what a failure answers.
template <typename Body>
bool guarded(char* error, size_t error_size, const char* fallback, Body&& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    write_error(error, error_size, e.what());
  } catch (...) {
    write_error(error, error_size, fallback);
  }
  return false;
}

}  // namespace

extern "C" {

KAVOR_DETECTOR_API uint32_t kavor_detector_abi(void) { return kAbi; }
KAVOR_DETECTOR_API uint32_t kavor_detections_size(void) { return sizeof(KavorDetections); }
KAVOR_DETECTOR_API const char* kavor_detector_revision(void) { return kRevision; }

KAVOR_DETECTOR_API KavorDetector* kavor_detector_create(char* error, size_t error_size) {
  write_error(error, error_size, "");
  KavorDetector* detector = nullptr;
  guarded(error, error_size, kAllocationFailed, [&] { detector = new KavorDetector(); });
  return detector;
}

KAVOR_DETECTOR_API void kavor_detector_destroy(KavorDetector* detector) { delete detector; }

KAVOR_DETECTOR_API int kavor_detector_run(KavorDetector* detector, const uint8_t* image, size_t size,
                                          KavorDetections* out, char* error, size_t error_size) {
  write_error(error, error_size, "");
  if (out == nullptr) {
    write_error(error, error_size, kRefusal);
    return KAVOR_DETECTOR_INVALID_ARGUMENT;
  }
  std::memset(out, 0, sizeof(*out));
  if (detector == nullptr || image == nullptr || size != kavor::kFrameSize) {
    write_error(error, error_size, kRefusal);
    return KAVOR_DETECTOR_INVALID_ARGUMENT;
  }
  const bool done = guarded(error, error_size, kRunFailed, [&] {
    detector->rep.run(image, kavor::kFrameWidth, kavor::kFrameHeight);
    kavor::write_detections(detector->rep, *out);
  });
  if (done) return KAVOR_DETECTOR_OK;
  // A failure leaves no partial record behind.
  std::memset(out, 0, sizeof(*out));
  return KAVOR_DETECTOR_FAILURE;
}

}  // extern "C"
