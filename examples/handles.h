#pragma once

// The host's owners of the libraries' handles and its small helpers: every handle is destroyed by
// its own export when its owner goes, the documents' files are created new, and stage time is
// taken around the calls.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kavor_detector.h"
#include "kavor_geometry.h"
#include "kavor_runtime.h"

namespace kavor_road {

template <auto Destroy>
struct Deleter {
  template <class T>
  void operator()(T* handle) const {
    Destroy(handle);
  }
};
template <class T, auto Destroy>
using Handle = std::unique_ptr<T, Deleter<Destroy>>;

using RuntimePtr = Handle<KavorRuntime, kavor_runtime_destroy>;
using CoordinatorPtr = Handle<KavorCoordinator, kavor_coordinator_destroy>;
using AcceptorPtr = Handle<KavorAcceptor, kavor_acceptor_destroy>;
using ExecutorPtr = Handle<KavorExecutor, kavor_executor_destroy>;
using TrackerPtr = Handle<KavorTracker, kavor_tracker_destroy>;
using OwnerPtr = Handle<KavorOutputOwner, kavor_output_owner_destroy>;
using PlanPtr = Handle<KavorOutputPlan, kavor_output_plan_destroy>;
using BlobPtr = Handle<KavorJsonBlob, kavor_json_blob_destroy>;
using DetectorPtr = Handle<KavorDetector, kavor_detector_destroy>;
using ObservationPtr = Handle<KavorOwnedObservation, kavor_runtime_observation_destroy>;
using ExposurePtr = Handle<KavorExposure, kavor_runtime_exposure_destroy>;
using WriterPtr = Handle<KavorJournalWriter, kavor_journal_writer_destroy>;
using ReaderPtr = Handle<KavorJournalReader, kavor_journal_reader_destroy>;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A new file: never one that exists, so no earlier take is overwritten.
inline FilePtr create_file(const std::string& path) {
  FilePtr file(std::fopen(path.c_str(), "wbx"));
  if (!file) throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
  return file;
}

inline KavorStringView sv(std::string_view text) { return {text.data(), text.size()}; }
inline std::string_view str(KavorStringView view) { return {view.data, view.size}; }

// The host's monotonic clock: the coordinator's now_ns and the processing times of finishing.
inline std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Adds the time from construction to destruction to one stage's total.
class Timed {
 public:
  explicit Timed(std::uint64_t& total) : total_(total), start_(now_ns()) {}
  ~Timed() { total_ += now_ns() - start_; }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  std::uint64_t& total_;
  std::uint64_t start_;
};

}  // namespace kavor_road
