// The C boundary of kavor_runtime: argument checks, record conversion and the place where
// exceptions become statuses and messages. No logic lives here.

#include <array>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include "kavor_runtime.h"
#include "runtime/calibration.h"
#include "runtime/exposure.h"
#include "runtime/host_text.h"
#include "runtime/journal_reader.h"
#include "runtime/journal_writer.h"
#include "runtime/observation.h"
#include "runtime/wire_format.h"

namespace {

constexpr int kRuntimeAbi = 1;

bool has_buffer(const char* error, size_t error_size) { return error != nullptr && error_size != 0; }

void empty_error(char* error, size_t error_size) {
  if (has_buffer(error, error_size)) error[0] = '\0';
}

void write_error(char* error, size_t error_size, const char* message) {
  if (has_buffer(error, error_size)) kavor::error_out(error, error_size, message);
}

// Runs `body`, which makes a new handle (or answers null on a refusal it has reported itself),
// with the error buffer emptied first; every failure answers null with its message, or
// `unknown` when the failure carries none.
template <class Body>
auto make_handle(char* error, size_t error_size, const char* unknown, Body&& body) -> decltype(body()) {
  empty_error(error, error_size);
  try {
    return body();
  } catch (const std::exception& e) {
    write_error(error, error_size, e.what());
  } catch (...) {
    write_error(error, error_size, unknown);
  }
  return nullptr;
}

}  // namespace

extern "C" {

KAVOR_RUNTIME_API int kavor_suite_wire_abi(void) { return static_cast<int>(kavor_wire::kVersion); }

KAVOR_RUNTIME_API int kavor_runtime_abi(void) { return kRuntimeAbi; }

KAVOR_RUNTIME_API uint32_t kavor_runtime_view_size(void) { return sizeof(KavorObservationView); }

KAVOR_RUNTIME_API KavorRuntime* kavor_runtime_create(const KavorInput* calibration,
                                                     const KavorStringView* camera_names, char* error,
                                                     size_t error_size) {
  return make_handle(error, error_size, "unknown calibration error", [&]() -> KavorRuntime* {
    kavor::SharedCalibration made = kavor::make_calibration(calibration, camera_names, error, error_size);
    if (made == nullptr) return nullptr;
    return new KavorRuntime{std::move(made)};
  });
}

KAVOR_RUNTIME_API void kavor_runtime_destroy(KavorRuntime* runtime) { delete runtime; }

KAVOR_RUNTIME_API KavorOwnedObservation* kavor_runtime_decode(const uint8_t* data, size_t size, char* error,
                                                              size_t error_size) {
  return make_handle(error, error_size, "unknown typed observation error", [&] {
    return new KavorOwnedObservation{kavor::decode_owned(data, size)};
  });
}

KAVOR_RUNTIME_API int kavor_runtime_observation_view(const KavorOwnedObservation* observation,
                                                     KavorObservationView* out) {
  if (observation == nullptr || out == nullptr) return 1;
  kavor::fill_view(*observation->owned, *out);
  return 0;
}

KAVOR_RUNTIME_API void kavor_runtime_observation_destroy(KavorOwnedObservation* observation) {
  delete observation;
}

KAVOR_RUNTIME_API KavorExposure* kavor_runtime_exposure_create(const KavorRuntime* runtime,
                                                               const KavorOwnedObservation* const* observations,
                                                               size_t observation_count, char* error,
                                                               size_t error_size) {
  return make_handle(error, error_size, "unknown exposure error", [&] {
    return kavor::create_exposure(runtime, observations, observation_count).release();
  });
}

KAVOR_RUNTIME_API void kavor_runtime_exposure_destroy(KavorExposure* exposure) { delete exposure; }

KAVOR_RUNTIME_API int kavor_runtime_reconstruct(const KavorExposure* exposure, KavorExecutor* executor,
                                                const KavorGuidance* guidance, KavorOutput* output,
                                                KavorSearchStats* stats, char* error, size_t error_size) {
  empty_error(error, error_size);
  if (exposure == nullptr || output == nullptr || (guidance == nullptr) != (stats == nullptr)) {
    if (output != nullptr) {
      output->point_count = 0;
      output->ambiguous_candidates = 0;
    }
    if (stats != nullptr) std::memset(stats, 0, sizeof(*stats));
    write_error(error, error_size, "invalid runtime reconstruct arguments");
    return KAVOR_GEOMETRY_INVALID_ARGUMENT;
  }
  return kavor::reconstruct(*exposure, executor, guidance, *output, stats, error, error_size);
}

KAVOR_RUNTIME_API int kavor_exposure_group_info(const KavorExposure* exposure, KavorGroupInfo* info,
                                                KavorObservationView* views, size_t view_capacity) {
  return kavor::group_info(exposure, info, views, view_capacity);
}

// ---- Journal family ----
// Create, submit and the reader's queries write the buffer only when they fail; stats and finish
// always copy the journal's error. The journal's error-buffer writer is the runtime's error_out.

extern "C++" {
namespace {

constexpr int kJournalAbi = 1;

// Runs `body`; every failure answers `failed` with its message, or `unknown` when it carries none.
template <class T, class Body>
T journal_call(char* error, size_t error_size, const char* unknown, T failed, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    write_error(error, error_size, e.what());
  } catch (...) {
    write_error(error, error_size, unknown);
  }
  return failed;
}

// Fills `out` when given, copies the journal's error and answers whether it has failed.
int report_stats(const KavorJournalWriter& writer, KavorJournalWriterStats* out, char* error, size_t error_size) {
  std::array<char, kavor_journal::kMaxErrorBytes + 1> text;
  const KavorJournalWriterStats stats = writer.stats(text);
  if (out != nullptr) *out = stats;
  write_error(error, error_size, text.data());
  return stats.failed != 0 ? KAVOR_JOURNAL_FAILED : KAVOR_JOURNAL_OK;
}

}  // namespace
}  // extern "C++"

KAVOR_RUNTIME_API int kavor_journal_abi(void) { return kJournalAbi; }

KAVOR_RUNTIME_API KavorJournalWriter* kavor_journal_writer_create(const char* path, uint32_t max_records,
                                                                  uint64_t max_bytes, char* error,
                                                                  size_t error_size) {
  return journal_call(error, error_size, "journal create failed", static_cast<KavorJournalWriter*>(nullptr), [&] {
    return KavorJournalWriter::create(path, max_records, max_bytes).release();
  });
}

KAVOR_RUNTIME_API int kavor_journal_submit(KavorJournalWriter* writer, const KavorOwnedObservation* observation,
                                           uint64_t offset, char* error, size_t error_size) {
  return journal_call(error, error_size, "journal submit failed", int{KAVOR_JOURNAL_FAILED}, [&] {
    if (writer == nullptr) throw std::invalid_argument("null journal writer");
    writer->submit(observation, offset);
    return int{KAVOR_JOURNAL_OK};
  });
}

KAVOR_RUNTIME_API void kavor_journal_writer_stats(const KavorJournalWriter* writer, KavorJournalWriterStats* out,
                                                  char* error, size_t error_size) {
  if (writer != nullptr) report_stats(*writer, out, error, error_size);
}

KAVOR_RUNTIME_API int kavor_journal_timings(const KavorJournalWriter* writer, KavorJournalTiming* out,
                                            size_t count) {
  if (writer == nullptr || out == nullptr || count != KAVOR_JOURNAL_STAGE_COUNT) return KAVOR_JOURNAL_FAILED;
  // Copying a stage's samples may fail to allocate; the export answers 1 then.
  return journal_call(nullptr, 0, "", int{KAVOR_JOURNAL_FAILED},
                      [&] { return writer->timings(out) ? int{KAVOR_JOURNAL_OK} : int{KAVOR_JOURNAL_FAILED}; });
}

KAVOR_RUNTIME_API void kavor_journal_fail(KavorJournalWriter* writer, const char* reason) {
  if (writer != nullptr) writer->fail_journal(reason);
}

KAVOR_RUNTIME_API int kavor_journal_finish(KavorJournalWriter* writer, KavorJournalWriterStats* out, char* error,
                                           size_t error_size) {
  if (writer == nullptr) return KAVOR_JOURNAL_FAILED;
  writer->finish();
  return report_stats(*writer, out, error, error_size);
}

KAVOR_RUNTIME_API void kavor_journal_writer_destroy(KavorJournalWriter* writer) { delete writer; }

KAVOR_RUNTIME_API KavorJournalReader* kavor_journal_reader_create(const char* path, char* error,
                                                                  size_t error_size) {
  return journal_call(error, error_size, "journal reader create failed", static_cast<KavorJournalReader*>(nullptr),
                      [&] { return KavorJournalReader::open(path).release(); });
}

KAVOR_RUNTIME_API uint64_t kavor_journal_count(const KavorJournalReader* reader) {
  return reader != nullptr ? reader->count() : 0;
}

KAVOR_RUNTIME_API uint64_t kavor_journal_duration(const KavorJournalReader* reader) {
  return reader != nullptr ? reader->duration() : 0;
}

KAVOR_RUNTIME_API int kavor_journal_offset(KavorJournalReader* reader, uint64_t index, uint64_t* offset,
                                           char* error, size_t error_size) {
  return journal_call(error, error_size, "journal index error", int{KAVOR_JOURNAL_FAILED}, [&] {
    if (reader == nullptr || offset == nullptr) throw std::invalid_argument("null journal offset arguments");
    *offset = reader->entry(index).offset;
    return int{KAVOR_JOURNAL_OK};
  });
}

KAVOR_RUNTIME_API int64_t kavor_journal_lower_bound(KavorJournalReader* reader, uint64_t offset, char* error,
                                                    size_t error_size) {
  return journal_call(error, error_size, "journal seek failed", int64_t{-1}, [&] {
    if (reader == nullptr) throw std::invalid_argument("null journal reader");
    // At most (size - 16) / 17 records, so every index fits.
    return static_cast<int64_t>(reader->lower_bound(offset));
  });
}

KAVOR_RUNTIME_API KavorOwnedObservation* kavor_journal_read(KavorJournalReader* reader, uint64_t index,
                                                            uint64_t* offset, char* error, size_t error_size) {
  kavor_journal::IndexEntry entry{};
  std::vector<std::uint8_t> payload;
  const bool checked = journal_call(error, error_size, "journal read failed", false, [&] {
    if (reader == nullptr || offset == nullptr) throw std::invalid_argument("null journal read arguments");
    entry = reader->entry(index);
    payload = reader->read_payload(entry);
    return true;
  });
  if (!checked) return nullptr;
  KavorOwnedObservation* observation = kavor_runtime_decode(payload.data(), payload.size(), error, error_size);
  if (observation != nullptr) *offset = entry.offset;
  return observation;
}

KAVOR_RUNTIME_API void kavor_journal_reader_destroy(KavorJournalReader* reader) { delete reader; }

}  // extern "C"
