// The C boundary of kavor_runtime: argument checks, record conversion and, for each export family,
// the one place where exceptions become statuses and messages. No logic lives here. The code below
// it throws and never sees the caller's buffer, except to hand it on to another export whose own
// message the call answers with: the reconstruction, the tracker's predict and update.

#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "kavor_runtime.h"
#include "runtime/encoding/json_writer.h"
#include "runtime/encoding/observation_format.h"
#include "runtime/intake/acceptor.h"
#include "runtime/intake/calibration.h"
#include "runtime/intake/coordinator.h"
#include "runtime/intake/exposure.h"
#include "runtime/intake/host_text.h"
#include "runtime/intake/observation.h"
#include "runtime/intake/recording_windows.h"
#include "runtime/journal/reader.h"
#include "runtime/journal/writer.h"
#include "runtime/output/observation_document.h"
#include "runtime/output/plan.h"

namespace {

// Answered unchanged by kavor_runtime_abi, kavor_coordinator_abi and kavor_journal_abi
// respectively.
constexpr int kRuntimeAbi = 1;
constexpr int kCoordinatorAbi = 1;
constexpr int kJournalAbi = 1;

// ---- One conversion of failures, and one helper per export family on top of it -----------------

// The one place where the catch order lives: answers what `body` answers, or `failed` when it
// throws, after writing a standard exception's message into the buffer, or `unknown` for any other
// failure (no message when `unknown` is null). The buffer is written only on failure.
template <class T, class Body>
T guarded(T failed, const char* unknown, char* error, size_t error_size, Body&& body) noexcept {
  // std::exception is caught first so its what() text reaches the buffer; the catch-all stops any
  // other throw, which would otherwise end the process at this noexcept boundary.
  try {
    return body();
  } catch (const std::exception& e) {
    kavor::error_out(error, error_size, e.what());
  } catch (...) {
    // With a null `unknown`, the buffer is left as it was: empty for the runtime family, untouched
    // for the others.
    if (unknown != nullptr) kavor::error_out(error, error_size, unknown);
  }
  // Reached only after one of the catches.
  return failed;
}

// What an export of a family answers on failure: null when it answers a handle, else the family's
// failure status.
template <class Result>
constexpr Result failed_as(int status) noexcept {
  // Chosen at compile time, so the branch that does not fit the result type is never instantiated.
  // Example: a KavorJsonBlob* export fails as nullptr, an int export as the status passed in.
  if constexpr (std::is_pointer_v<Result>) {
    return nullptr;
  } else {
    return status;
  }
}

// Runtime family (create, decode, exposure create): the buffer is emptied on entry, so a success
// leaves an empty text; a failure answers null with its message, or `unknown` when it carries none.
template <class Body>
auto runtime_call(char* error, size_t error_size, const char* unknown, Body&& body) noexcept -> decltype(body()) {
  using Handle = decltype(body());
  // Emptied before the body runs, since guarded writes only on failure; a success therefore leaves
  // an empty text.
  kavor::error_out(error, error_size, "");
  // Handle{nullptr} requires every body of this family to return a pointer.
  return guarded(Handle{nullptr}, unknown, error, error_size, std::forward<Body>(body));
}

// Coordinator family: a failure answers -1, or null for the exports that answer a handle, with its
// message or the family's fixed text. The buffer is written only on failure; pop empties it itself
// first.
template <class Body>
auto coordinator_call(char* error, size_t error_size, Body&& body) noexcept -> decltype(body()) {
  // create and pop fail as null, the int exports as KAVOR_COORDINATOR_FAILURE.
  return guarded(failed_as<decltype(body())>(KAVOR_COORDINATOR_FAILURE), "unknown coordinator error", error,
                 error_size, std::forward<Body>(body));
}

// Acceptor family: a failure answers -1 with its message. The acceptor's own code throws only
// standard exceptions; anything else still answers -1, without a message, rather than cross the C
// boundary.
template <class Body>
int acceptor_call(char* error, size_t error_size, Body&& body) noexcept {
  // Session, hardware epoch and accept share this helper, so their failure statuses must be one
  // value.
  static_assert(int{KAVOR_ACCEPTOR_FAILURE} == int{KAVOR_ACCEPT_FAILURE}, "one failure status for the family");
  // A null `unknown` means a non-standard exception leaves the buffer untouched.
  return guarded(int{KAVOR_ACCEPTOR_FAILURE}, nullptr, error, error_size, std::forward<Body>(body));
}

// Output family, the single-observation documents included: a failure answers null, or 3 for the
// exports that answer a status, with its message or the export's `unknown`. The buffer is written
// only on failure (the reconstruction and the tracker, which the body hands it to, empty it
// themselves).
template <class Body>
auto output_call(char* error, size_t error_size, const char* unknown, Body&& body) noexcept -> decltype(body()) {
  // Only the failure value differs from the coordinator helper: KAVOR_OUTPUT_FAILURE, and an
  // `unknown` text chosen per export.
  return guarded(failed_as<decltype(body())>(KAVOR_OUTPUT_FAILURE), unknown, error, error_size,
                 std::forward<Body>(body));
}

// Journal family: a failure answers the export's `failed` (null, 1, or -1 from lower bound, false
// for a step of read) with its message, or the export's `unknown` when it carries none.
template <class T, class Body>
T journal_call(char* error, size_t error_size, const char* unknown, T failed, Body&& body) noexcept {
  // The failure value is passed explicitly because the journal exports answer a pointer, int,
  // int64_t or bool.
  return guarded(failed, unknown, error, error_size, std::forward<Body>(body));
}

// The object behind a handle that wraps it; null for null.
template <class Handle>
auto rep_of(Handle* handle) noexcept -> decltype(&handle->rep) {
  // The result type follows the handle's constness, so a const handle yields a pointer to const
  // rep; a null handle is passed on as null for the callee to judge.
  return handle != nullptr ? &handle->rep : nullptr;
}

// Fills `out` when given, copies the journal's error and answers whether it has failed.
int report_stats(const KavorJournalWriter& writer, KavorJournalWriterStats* out, char* error, size_t error_size) {
  std::array<char, kavor_journal::kMaxErrorBytes + 1> text;
  // The journal writes its current error text into `text` while producing the stats.
  const KavorJournalWriterStats stats = writer.stats(text);
  if (out != nullptr) *out = stats;
  // Copied on every call, success included, so the buffer always shows the journal's present
  // error, or an empty text when it holds none.
  kavor::error_out(error, error_size, text.data());
  // The status comes from the stats' failed flag, not from whether the text is empty.
  return stats.failed != 0 ? KAVOR_JOURNAL_FAILED : KAVOR_JOURNAL_OK;
}

}  // namespace

extern "C" {

// The wire version is a 64-bit constant; its value 1 fits an int.
KAVOR_RUNTIME_API int kavor_suite_wire_abi(void) { return static_cast<int>(kavor_wire::kVersion); }

KAVOR_RUNTIME_API int kavor_runtime_abi(void) { return kRuntimeAbi; }

// The size of the view record as compiled into the library, which a host can compare with its own.
KAVOR_RUNTIME_API uint32_t kavor_runtime_view_size(void) { return sizeof(KavorObservationView); }

KAVOR_RUNTIME_API KavorRuntime* kavor_runtime_create(const KavorInput* calibration,
                                                     const KavorStringView* camera_names, char* error,
                                                     size_t error_size) {
  // The explicit return type makes both returns KavorRuntime*, which runtime_call needs to deduce
  // a pointer result.
  return runtime_call(error, error_size, "unknown calibration error", [&]() -> KavorRuntime* {
    // make_calibration receives the caller's buffer directly; if it answers null, so does this
    // export, with whatever make_calibration wrote after the buffer was emptied.
    kavor::SharedCalibration made = kavor::make_calibration(calibration, camera_names, error, error_size);
    if (made == nullptr) return nullptr;
    return new KavorRuntime{std::move(made)};
  });
}

// Deleting null does nothing, so destroying a null runtime is harmless; the same holds for every
// destroy export below.
KAVOR_RUNTIME_API void kavor_runtime_destroy(KavorRuntime* runtime) { delete runtime; }

KAVOR_RUNTIME_API KavorOwnedObservation* kavor_runtime_decode(const uint8_t* data, size_t size, char* error,
                                                              size_t error_size) {
  return runtime_call(error, error_size, "unknown typed observation error", [&] {
    // A throw from decode_owned, or a failed allocation, answers null with its message.
    return new KavorOwnedObservation{kavor::decode_owned(data, size)};
  });
}

// This export has no buffer: null arguments answer KAVOR_RUNTIME_REFUSED alone.
KAVOR_RUNTIME_API int kavor_runtime_observation_view(const KavorOwnedObservation* observation,
                                                     KavorObservationView* out) {
  if (observation == nullptr || out == nullptr) return KAVOR_RUNTIME_REFUSED;
  kavor::fill_view(*observation->owned, *out);
  return KAVOR_RUNTIME_OK;
}

KAVOR_RUNTIME_API void kavor_runtime_observation_destroy(KavorOwnedObservation* observation) {
  delete observation;
}

KAVOR_RUNTIME_API KavorExposure* kavor_runtime_exposure_create(const KavorRuntime* runtime,
                                                               const KavorOwnedObservation* const* observations,
                                                               size_t observation_count, char* error,
                                                               size_t error_size) {
  return runtime_call(error, error_size, "unknown exposure error", [&] {
    // Ownership passes to the caller only once create_exposure has returned, so a throw leaves
    // nothing to free; the caller frees it with kavor_runtime_exposure_destroy.
    return kavor::create_exposure(runtime, observations, observation_count).release();
  });
}

KAVOR_RUNTIME_API void kavor_runtime_exposure_destroy(KavorExposure* exposure) { delete exposure; }

KAVOR_RUNTIME_API int kavor_runtime_reconstruct(const KavorExposure* exposure, KavorExecutor* executor,
                                                const KavorGuidance* guidance, KavorOutput* output,
                                                KavorSearchStats* stats, char* error, size_t error_size) {
  // Emptied first, so a success leaves an empty text unless reconstruct writes a message.
  kavor::error_out(error, error_size, "");
  // exposure and output are required, and guidance and stats must be given together or both
  // omitted. Example: guidance without stats is refused.
  if (exposure == nullptr || output == nullptr || (guidance == nullptr) != (stats == nullptr)) {
    // On refusal, the counts and stats are zeroed so the caller never reads earlier values.
    if (output != nullptr) {
      output->point_count = 0;
      output->ambiguous_candidates = 0;
    }
    if (stats != nullptr) std::memset(stats, 0, sizeof(*stats));
    kavor::error_out(error, error_size, "invalid runtime reconstruct arguments");
    return KAVOR_GEOMETRY_INVALID_ARGUMENT;
  }
  // reconstruct writes its own status and message; this export passes them on as they are.
  return kavor::reconstruct(exposure->rep, executor, guidance, *output, stats, error, error_size);
}

KAVOR_RUNTIME_API int kavor_exposure_group_info(const KavorExposure* exposure, KavorGroupInfo* info,
                                                KavorObservationView* views, size_t view_capacity) {
  // A null exposure reaches group_info as null.
  return kavor::group_info(rep_of(exposure), info, views, view_capacity);
}

/* ---- Coordinator family ---- */

KAVOR_RUNTIME_API int kavor_coordinator_abi(void) { return kCoordinatorAbi; }

KAVOR_RUNTIME_API uint32_t kavor_coordinator_stats_size(void) { return sizeof(KavorCoordinatorStats); }

KAVOR_RUNTIME_API KavorCoordinator* kavor_coordinator_create(const KavorRuntime* runtime, uint64_t timeout_ns,
                                                             char* error, size_t error_size) {
  // timeout_ns is handed on as given; create_coordinator judges it.
  return coordinator_call(error, error_size, [&] { return kavor::create_coordinator(runtime, timeout_ns).release(); });
}

KAVOR_RUNTIME_API void kavor_coordinator_destroy(KavorCoordinator* coordinator) { delete coordinator; }

KAVOR_RUNTIME_API void kavor_coordinator_reset(KavorCoordinator* coordinator) {
  // A null coordinator is a no-op.
  if (coordinator != nullptr) coordinator->reset();
}

KAVOR_RUNTIME_API int kavor_coordinator_context(KavorCoordinator* coordinator, int live, KavorStringView source_id,
                                                uint64_t playback_generation, KavorStringView take_id, char* error,
                                                size_t error_size) {
  return coordinator_call(error, error_size, [&] {
    if (coordinator == nullptr) throw std::invalid_argument("null coordinator");
    // Both views are copied before set_context runs, so a failed copy never reaches the
    // coordinator.
    std::string source = kavor::string_copy(source_id);
    std::string take = kavor::string_copy(take_id);
    coordinator->set_context(live != 0, std::move(source), playback_generation, std::move(take));
    // The cast makes the lambda return int, so failed_as picks the status rather than null.
    return static_cast<int>(KAVOR_COORDINATOR_OK);
  });
}

KAVOR_RUNTIME_API int kavor_coordinator_push(KavorCoordinator* coordinator, const KavorOwnedObservation* observation,
                                             uint64_t now_ns, uint64_t clock_ns, int start_at_clock, char* error,
                                             size_t error_size) {
  return coordinator_call(error, error_size, [&] {
    if (coordinator == nullptr || observation == nullptr) throw std::invalid_argument("null coordinator observation");
    // push's own status is the answer; the int flag becomes a bool.
    return coordinator->push(*observation, now_ns, clock_ns, start_at_clock != 0);
  });
}

KAVOR_RUNTIME_API int kavor_coordinator_flush(KavorCoordinator* coordinator, uint64_t now_ns, uint64_t clock_ns,
                                              int force, int single, char* error, size_t error_size) {
  return coordinator_call(error, error_size, [&] {
    if (coordinator == nullptr) throw std::invalid_argument("null coordinator");
    // force and single are nonzero for true.
    return coordinator->flush_from_host(now_ns, clock_ns, force != 0, single != 0);
  });
}

KAVOR_RUNTIME_API KavorExposure* kavor_coordinator_pop(KavorCoordinator* coordinator, char* error,
                                                       size_t error_size) {
  kavor::error_out(error, error_size, "");
  // A failed exposure creation reaches the caller's buffer with creation's own message.
  return coordinator_call(error, error_size, [&] {
    if (coordinator == nullptr) throw std::invalid_argument("null coordinator");
    // release passes ownership of the exposure to the caller, freed with
    // kavor_runtime_exposure_destroy.
    return coordinator->pop().release();
  });
}

KAVOR_RUNTIME_API int kavor_coordinator_pending(const KavorCoordinator* coordinator, uint64_t index,
                                                KavorGroupInfo* out) {
  // Null arguments answer the same status as an index with nothing pending.
  if (coordinator == nullptr || out == nullptr) return KAVOR_COORDINATOR_NOT_PENDING;
  return coordinator->pending_info(index, *out) ? KAVOR_COORDINATOR_OK : KAVOR_COORDINATOR_NOT_PENDING;
}

KAVOR_RUNTIME_API void kavor_coordinator_stats(const KavorCoordinator* coordinator, KavorCoordinatorStats* out) {
  // No status: with a null argument, out is left untouched.
  if (coordinator != nullptr && out != nullptr) coordinator->stats(*out);
}

KAVOR_RUNTIME_API int kavor_coordinator_record_start(KavorCoordinator* coordinator, uint64_t clock_ns,
                                                     KavorStringView take_id, KavorRecordingWindow* out,
                                                     char* error, size_t error_size) {
  return coordinator_call(error, error_size, [&] {
    if (coordinator == nullptr || out == nullptr) throw std::invalid_argument("null recording window");
    // If record_start throws, write_record never runs and out keeps its contents.
    coordinator->record_start(clock_ns, kavor::string_copy(take_id));
    // The window is read after record_start, so it reflects the state the start just made.
    kavor::write_record(coordinator->recording(), *out);
    return static_cast<int>(KAVOR_COORDINATOR_OK);
  });
}

KAVOR_RUNTIME_API void kavor_coordinator_record_window(const KavorCoordinator* coordinator,
                                                       KavorRecordingWindow* out) {
  // Writes the same record as record_start does, without changing any state.
  if (coordinator != nullptr && out != nullptr) kavor::write_record(coordinator->recording(), *out);
}

KAVOR_RUNTIME_API int kavor_coordinator_record_end(KavorCoordinator* coordinator, KavorRecordingWindow* out) {
  // Checked before the body, since without a buffer a thrown message would have nowhere to go.
  if (coordinator == nullptr || out == nullptr) return KAVOR_COORDINATOR_FAILURE;
  // This export has no error buffer: a failure is its status alone.
  return coordinator_call(nullptr, 0, [&] { return coordinator->record_end(*out); });
}

KAVOR_RUNTIME_API int kavor_coordinator_replay_window(KavorCoordinator* coordinator,
                                                      const KavorRecordingWindow* window, char* error,
                                                      size_t error_size) {
  return coordinator_call(error, error_size, [&] {
    if (coordinator == nullptr || window == nullptr) throw std::invalid_argument("invalid replay window");
    // The host record is converted before set_replay_window is called, so a conversion that throws
    // leaves the current replay window in place.
    coordinator->set_replay_window(kavor::replay_window_from(*window));
    return static_cast<int>(KAVOR_COORDINATOR_OK);
  });
}

KAVOR_RUNTIME_API KavorStringView kavor_json_blob_view(const KavorJsonBlob* blob) {
  // A null blob reads as an empty view.
  if (blob == nullptr) return KavorStringView{nullptr, 0};
  // The size excludes the trailing zero; the view stays valid until kavor_json_blob_destroy, since
  // the bytes never change.
  return KavorStringView{blob->bytes.data(), blob->bytes.size()};
}

KAVOR_RUNTIME_API void kavor_json_blob_destroy(KavorJsonBlob* blob) { delete blob; }

KAVOR_RUNTIME_API KavorJsonBlob* kavor_output_observation(const KavorOwnedObservation* observation, char* error,
                                                          size_t error_size) {
  return output_call(error, error_size, "observation output failed", [&] {
    if (observation == nullptr) throw std::invalid_argument("null output observation");
    // make_unique followed by release means a throw while building the document or the blob leaves
    // nothing allocated.
    return std::make_unique<KavorJsonBlob>(kavor::observation_document(*observation->owned)).release();
  });
}

KAVOR_RUNTIME_API KavorJsonBlob* kavor_output_observation_cbor(const KavorOwnedObservation* observation,
                                                               char* error, size_t error_size) {
  return output_call(error, error_size, "binary observation output failed", [&] {
    if (observation == nullptr) throw std::invalid_argument("null output observation");
    // The blob holds its own string of the encoded bytes, so it stays valid after the observation
    // is destroyed.
    return std::make_unique<KavorJsonBlob>(observation->owned->bytes).release();
  });
}

// nothrow new makes an allocation failure answer null instead of throwing across the C boundary.
KAVOR_RUNTIME_API KavorAcceptor* kavor_acceptor_create(void) { return new (std::nothrow) KavorAcceptor; }

KAVOR_RUNTIME_API void kavor_acceptor_destroy(KavorAcceptor* acceptor) { delete acceptor; }

KAVOR_RUNTIME_API int kavor_acceptor_session(KavorAcceptor* acceptor, const KavorSessionConfig* config, int reset,
                                             char* error, size_t error_size) {
  return acceptor_call(error, error_size, [&] {
    if (acceptor == nullptr || config == nullptr) throw std::invalid_argument("null session config");
    // reset is nonzero for true.
    kavor::acceptor_session(*acceptor, *config, reset != 0);
    return int{KAVOR_ACCEPTOR_OK};
  });
}

KAVOR_RUNTIME_API int kavor_acceptor_hardware_epoch(KavorAcceptor* acceptor, KavorStringView node_id,
                                                    KavorStringView epoch_id, char* error, size_t error_size) {
  return acceptor_call(error, error_size, [&] {
    if (acceptor == nullptr) throw std::invalid_argument("null acceptor");
    // Both views are handed on as given.
    kavor::acceptor_hardware_epoch(*acceptor, node_id, epoch_id);
    return int{KAVOR_ACCEPTOR_OK};
  });
}

KAVOR_RUNTIME_API int kavor_acceptor_accept(KavorAcceptor* acceptor, const KavorOwnedObservation* observation,
                                            KavorStringView node_id, int source_open, KavorStringView source_id,
                                            KavorAcceptance* out, char* error, size_t error_size) {
  return acceptor_call(error, error_size, [&] {
    if (acceptor == nullptr || observation == nullptr || out == nullptr) {
      throw std::invalid_argument("null acceptance arguments");
    }
    // accept's own status is the answer.
    return kavor::acceptor_accept(*acceptor, *observation->owned, node_id, source_open != 0, source_id, *out);
  });
}

// ---- Journal family ----
// Create, submit and the reader's queries write the buffer only when they fail; stats and finish
// always copy the journal's error. The journal's error-buffer writer is the runtime's error_out.

KAVOR_RUNTIME_API int kavor_journal_abi(void) { return kJournalAbi; }

KAVOR_RUNTIME_API KavorJournalWriter* kavor_journal_writer_create(const char* path, uint32_t max_records,
                                                                  uint64_t max_bytes, char* error,
                                                                  size_t error_size) {
  // The cast gives the failure value the writer's pointer type, so journal_call returns that type.
  return journal_call(error, error_size, "journal create failed", static_cast<KavorJournalWriter*>(nullptr), [&] {
    return KavorJournalWriter::create(path, max_records, max_bytes).release();
  });
}

KAVOR_RUNTIME_API int kavor_journal_submit(KavorJournalWriter* writer, const KavorOwnedObservation* observation,
                                           uint64_t offset, char* error, size_t error_size) {
  return journal_call(error, error_size, "journal submit failed", int{KAVOR_JOURNAL_FAILED}, [&] {
    if (writer == nullptr) throw std::invalid_argument("null journal writer");
    // Only the writer is checked here; submit receives the observation pointer as given.
    writer->submit(observation, offset);
    return int{KAVOR_JOURNAL_OK};
  });
}

KAVOR_RUNTIME_API void kavor_journal_writer_stats(const KavorJournalWriter* writer, KavorJournalWriterStats* out,
                                                  char* error, size_t error_size) {
  // report_stats' status is dropped: this export answers nothing, but still fills out and the
  // buffer.
  if (writer != nullptr) report_stats(*writer, out, error, error_size);
}

KAVOR_RUNTIME_API int kavor_journal_timings(const KavorJournalWriter* writer, KavorJournalTiming* out,
                                            size_t count) {
  // count must be exactly KAVOR_JOURNAL_STAGE_COUNT; one fewer or one more is refused without
  // touching out.
  if (writer == nullptr || out == nullptr || count != KAVOR_JOURNAL_STAGE_COUNT) return KAVOR_JOURNAL_FAILED;
  // Copying a stage's samples may fail to allocate; the export answers 1 then.
  return journal_call(nullptr, 0, nullptr, int{KAVOR_JOURNAL_FAILED},
                      [&] { return writer->timings(out) ? int{KAVOR_JOURNAL_OK} : int{KAVOR_JOURNAL_FAILED}; });
}

KAVOR_RUNTIME_API void kavor_journal_fail(KavorJournalWriter* writer, const char* reason) {
  // A null writer is a no-op.
  if (writer != nullptr) writer->fail_journal(reason);
}

KAVOR_RUNTIME_API int kavor_journal_finish(KavorJournalWriter* writer, KavorJournalWriterStats* out, char* error,
                                           size_t error_size) {
  // A null writer fails without touching out or the buffer.
  if (writer == nullptr) return KAVOR_JOURNAL_FAILED;
  // finish runs first, so the stats and error copied afterwards are those of the finished journal.
  writer->finish();
  return report_stats(*writer, out, error, error_size);
}

KAVOR_RUNTIME_API void kavor_journal_writer_destroy(KavorJournalWriter* writer) { delete writer; }

KAVOR_RUNTIME_API KavorJournalReader* kavor_journal_reader_create(const char* path, char* error,
                                                                  size_t error_size) {
  // Any throw from open, or from the allocation, answers null with its message.
  return journal_call(error, error_size, "journal reader create failed", static_cast<KavorJournalReader*>(nullptr),
                      [&] { return new KavorJournalReader{kavor_journal::Reader::open(path)}; });
}

KAVOR_RUNTIME_API uint64_t kavor_journal_count(const KavorJournalReader* reader) {
  // A null reader reads as an empty journal; the same holds for the duration below.
  return reader != nullptr ? reader->rep.count() : 0;
}

KAVOR_RUNTIME_API uint64_t kavor_journal_duration(const KavorJournalReader* reader) {
  return reader != nullptr ? reader->rep.duration() : 0;
}

KAVOR_RUNTIME_API int kavor_journal_offset(KavorJournalReader* reader, uint64_t index, uint64_t* offset,
                                           char* error, size_t error_size) {
  return journal_call(error, error_size, "journal index error", int{KAVOR_JOURNAL_FAILED}, [&] {
    // Since the right side of an assignment is evaluated first, an entry() that throws leaves
    // *offset unwritten.
    if (reader == nullptr || offset == nullptr) throw std::invalid_argument("null journal offset arguments");
    *offset = reader->rep.entry(index).offset;
    return int{KAVOR_JOURNAL_OK};
  });
}

KAVOR_RUNTIME_API int64_t kavor_journal_lower_bound(KavorJournalReader* reader, uint64_t offset, char* error,
                                                    size_t error_size) {
  // An int64_t failure value makes journal_call answer int64_t.
  return journal_call(error, error_size, "journal seek failed", int64_t{KAVOR_JOURNAL_LOWER_BOUND_FAILED}, [&] {
    if (reader == nullptr) throw std::invalid_argument("null journal reader");
    // At most (size - 16) / 17 records, so every index fits.
    return static_cast<int64_t>(reader->rep.lower_bound(offset));
  });
}

KAVOR_RUNTIME_API KavorOwnedObservation* kavor_journal_read(KavorJournalReader* reader, uint64_t index,
                                                            uint64_t* offset, char* error, size_t error_size) {
  // Declared outside the lambda so the entry and payload outlive the guarded step and reach the
  // decode below.
  kavor_journal::IndexEntry entry{};
  std::vector<std::uint8_t> payload;
  // false as the failure value makes this step answer a bool: whether the payload was read.
  const bool checked = journal_call(error, error_size, "journal read failed", false, [&] {
    if (reader == nullptr || offset == nullptr) throw std::invalid_argument("null journal read arguments");
    entry = reader->rep.entry(index);
    payload = reader->rep.read_payload(entry);
    return true;
  });
  if (!checked) return nullptr;
  // Decoding runs outside journal_call, because kavor_runtime_decode converts its own failures; it
  // empties the buffer and writes its own message.
  KavorOwnedObservation* observation = kavor_runtime_decode(payload.data(), payload.size(), error, error_size);
  // offset is written only when decoding succeeds. Example: a payload that is read but malformed
  // answers null and leaves *offset unwritten.
  if (observation != nullptr) *offset = entry.offset;
  return observation;
}

KAVOR_RUNTIME_API void kavor_journal_reader_destroy(KavorJournalReader* reader) { delete reader; }

/* ---- Output family ---- */

KAVOR_RUNTIME_API int kavor_output_abi(void) { return static_cast<int>(kavor::kOutputSettingsAbi); }

// The stage timing record's version, as the output code defines it.
KAVOR_RUNTIME_API int kavor_stage_timing_abi(void) { return kavor::kStageTimingAbi; }

KAVOR_RUNTIME_API KavorOutputOwner* kavor_output_owner_create(const KavorOutputSettings* settings,
                                                              KavorTracker* tracker, char* error,
                                                              size_t error_size) {
  // The tracker is handed on to the owner as given.
  return output_call(error, error_size, "output owner create failed",
                     [&] { return kavor::create_output_owner(settings, tracker).release(); });
}

KAVOR_RUNTIME_API void kavor_output_owner_destroy(KavorOutputOwner* owner) { delete owner; }

KAVOR_RUNTIME_API void kavor_output_reset(KavorOutputOwner* owner, uint64_t generation) {
  // A null owner is a no-op.
  if (owner != nullptr) kavor::reset_output(owner->rep, generation);
}

KAVOR_RUNTIME_API KavorOutputPlan* kavor_output_prepare(KavorOutputOwner* owner, const KavorExposure* exposure,
                                                        KavorStringView track_id_prefix, char* error,
                                                        size_t error_size) {
  return output_call(error, error_size, "output preparation failed", [&] {
    // prepare_output receives the caller's buffer as well as both reps.
    return kavor::prepare_output(rep_of(owner), rep_of(exposure), track_id_prefix, error, error_size).release();
  });
}

KAVOR_RUNTIME_API uint32_t kavor_output_force_full(const KavorOutputPlan* plan) {
  // A null plan answers 0.
  return plan != nullptr ? kavor::plan_force_full(plan->rep) : 0;
}

KAVOR_RUNTIME_API int kavor_output_compute(KavorOutputPlan* plan, const KavorExposure* exposure,
                                           KavorExecutor* executor, char* error, size_t error_size) {
  return output_call(error, error_size, "output compute failed", [&] {
    return kavor::compute_output(rep_of(plan), rep_of(exposure), executor, error, error_size);
  });
}

KAVOR_RUNTIME_API int kavor_output_search_stats(const KavorOutputPlan* plan, KavorSearchStats* out) {
  if (plan == nullptr || out == nullptr) return KAVOR_OUTPUT_REFUSED;
  // Also refused when the plan has no search statistics to give.
  return kavor::plan_search_stats(plan->rep, *out) ? KAVOR_OUTPUT_OK : KAVOR_OUTPUT_REFUSED;
}

KAVOR_RUNTIME_API int kavor_output_timings(const KavorOutputPlan* plan, uint64_t* out, size_t count) {
  // count must match exactly; the record is copied whole below.
  if (plan == nullptr || out == nullptr || count != KAVOR_OUTPUT_TIMING_COUNT) return KAVOR_OUTPUT_REFUSED;
  // The record is the caller's array of KAVOR_OUTPUT_TIMING_COUNT durations, in record order.
  KavorOutputTimings timings;
  // A false from plan_timings leaves out untouched.
  if (!kavor::plan_timings(plan->rep, timings)) return KAVOR_OUTPUT_REFUSED;
  std::memcpy(out, &timings, sizeof timings);
  return KAVOR_OUTPUT_OK;
}

KAVOR_RUNTIME_API int kavor_output_finish(KavorOutputOwner* owner, KavorOutputPlan* plan, uint64_t generation,
                                          uint64_t processing_start_ns, uint64_t processing_end_ns,
                                          KavorJsonBlob** out, char* error, size_t error_size) {
  return output_call(error, error_size, "output finalisation failed", [&] {
    // The JSON and CBOR exports share output_finish_impl and differ only in this profile argument.
    return kavor::output_finish_impl(rep_of(owner), rep_of(plan), generation, processing_start_ns,
                                     processing_end_ns, KavorStringView{nullptr, 0}, out, error, error_size);
  });
}

KAVOR_RUNTIME_API int kavor_output_finish_cbor(KavorOutputOwner* owner, KavorOutputPlan* plan, uint64_t generation,
                                               uint64_t processing_start_ns, uint64_t processing_end_ns,
                                               KavorStringView cbor_profile, KavorJsonBlob** out, char* error,
                                               size_t error_size) {
  // An empty profile would select the JSON document in the common body.
  if (cbor_profile.size == 0) {
    // On refusal, out is set to null so the host's pointer never holds an earlier blob; the answer
    // is KAVOR_OUTPUT_REFUSED, not the failure status.
    if (out != nullptr) *out = nullptr;
    kavor::error_out(error, error_size, "CBOR profile required");
    return KAVOR_OUTPUT_REFUSED;
  }
  return output_call(error, error_size, "output finalisation failed", [&] {
    return kavor::output_finish_impl(rep_of(owner), rep_of(plan), generation, processing_start_ns,
                                     processing_end_ns, cbor_profile, out, error, error_size);
  });
}

// Frees a plan from kavor_output_prepare; null does nothing.
KAVOR_RUNTIME_API void kavor_output_plan_destroy(KavorOutputPlan* plan) { delete plan; }

}  // extern "C"
