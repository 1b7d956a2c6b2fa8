#pragma once

// One owner for every handle of the libraries: a std::unique_ptr whose deleter is the handle's own
// destroy export, so a handle is destroyed exactly once, when its owner goes. The example host and
// the tests both hold their handles in these.

#include <memory>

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

}  // namespace kavor_road
