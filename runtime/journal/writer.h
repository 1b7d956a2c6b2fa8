#pragma once

// The journal writer: records a take into a new journal file (runtime/journal/format.h) through
// a bounded queue and one thread of its own.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "kavor_runtime.h"
#include "runtime/journal/files.h"
#include "runtime/journal/format.h"
#include "runtime/timing/stage_clock.h"

namespace kavor_test {
struct JournalWriterPeer;
}

namespace kavor_journal {

// Queue bounds a writer may be created with.
inline constexpr std::uint32_t kMaxQueueRecords = 65536;
inline constexpr std::uint64_t kMaxQueueBytes = std::uint64_t{1} << 30;
// The first error is kept to this many bytes.
inline constexpr std::size_t kMaxErrorBytes = 255;
// Each stage keeps its most recent samples for the percentiles.
inline constexpr std::size_t kStageWindow = 4096;
// Framed records gather in a buffer of this size before the thread hands them to the file.
inline constexpr std::size_t kWriteBufferBytes = 256 * 1024;

static_assert(kWriteBufferBytes >= kMaxRecordBytes, "every record fits the write buffer whole");
static_assert(KAVOR_JOURNAL_STAGE_COUNT == 4, "queue, frame, write, close");

// The nearest-rank percentile `q` (1..100) of `sorted` (ascending): the smallest sample with at
// least q percent of the samples at or below it; 0 for no samples.
std::uint64_t nearest_rank(const std::vector<std::uint64_t>& sorted, std::uint64_t q) noexcept;

// Duration statistics of one stage: every sample's count, sum (modulo 2^64) and maximum, and the
// most recent kStageWindow samples for percentiles. Its mutex guards this record only.
class StageStats {
 public:
  // Reserves the window, so that adding never allocates.
  void reserve_window() { samples_.reserve(kStageWindow); }
  void add(std::uint64_t sample) noexcept;
  // Copies the window and sorts the copy; the copy may fail to allocate.
  KavorJournalTiming snapshot() const;

 private:
  friend struct kavor_test::JournalWriterPeer;

  mutable std::mutex mutex_;
  std::vector<std::uint64_t> samples_;  // a ring once full: sample k lives at k mod kStageWindow
  std::uint64_t count_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t max_ = 0;
};

// One submitted record waiting for the thread. The payload shares the observation's reference
// count, so the observation lives until the record is written or dropped.
struct PendingRecord {
  std::uint64_t offset = 0;
  std::uint64_t enqueued_at = 0;  // monotonic ns at submission with timings on, else 0
  std::shared_ptr<const std::vector<std::uint8_t>> payload;
};

}  // namespace kavor_journal

// One journal file being recorded. Submission only queues a shared reference to the observation's
// bytes; the writer's own thread frames each record, checksums it and appends it.
//
// States (`mutex_` guards them):
//   accepting  not `stopping_`: submissions are queued up to `max_records_` and `max_bytes_`.
//   draining   `stopping_` without an error (finish, destroy, a failure with an empty message): submissions
//              are refused with "journal closed"; the thread writes out the queue, then flushes, syncs
//              and closes the file.
//   failed     `error_text_` set (a host failure, a non-monotonic offset, a queue overflow, a refused
//              observation, or the thread's own write, flush, sync or close): submissions are refused with
//              the error; the thread writes nothing more and drops the queue. After a failure from outside
//              the thread, what it had written is flushed, synced and closed; after a failed write, flush or
//              sync it cuts the file back to its last whole record, so the records before the failure stay
//              readable, and the file stays open until destroy.
//   ended      `finished_`: the thread has returned; the state it ended in is kept.
// No state leads back, and the first error is the one kept.
//
// Threads and locks: any number of host threads may submit, query and fail concurrently, also during
// a finish; finish comes from one thread at a time and destroy overlaps no other call. `mutex_` guards
// the queue, the counters, the flags and the error; the thread holds it only to wait, to take one record
// and to count it, never across framing, writing or syncing, so a slow disk never blocks a submission.
// Each StageStats has its own mutex; no code holds two of the writer's mutexes at once, so there is no
// lock order. The file, the write buffer and `committed_` belong to the thread from its start until it
// is joined; the settings and `timings_enabled_` never change after creation.
//
// Shutdown: finish and destroy set `stopping_`, wake the thread and join it; destroy then closes the file
// if a failure left it open and releases what is still queued.
struct KavorJournalWriter {
 public:
  // Creates the file at `path` (UTF-8) exclusively, writes the file header and starts the thread.
  // Refusals throw: std::invalid_argument("invalid journal settings"); the path check's message;
  // "journal already exists" for any existing entry; the status query's message; "journal open failed";
  // "journal header write failed". A file this call created is removed again when creation fails.
  static std::unique_ptr<KavorJournalWriter> create(const char* path, std::uint32_t max_records,
                                                    std::uint64_t max_bytes);
  ~KavorJournalWriter();
  KavorJournalWriter(const KavorJournalWriter&) = delete;
  KavorJournalWriter& operator=(const KavorJournalWriter&) = delete;

  // Queues the observation's bytes with `offset`. Refusals throw with their message: the journal's
  // error, "journal closed", or, failing the journal, "null journal observation",
  // "non-monotonic journal offsets", "recording queue overflow" or an allocation failure.
  void submit(const KavorOwnedObservation* observation, std::uint64_t offset);

  // Fails the journal with `reason` ("journal failed" when null); an empty reason only stops it.
  void fail_journal(const char* reason) noexcept;

  // Stops accepting submissions and waits until the thread has ended. May be repeated.
  void finish() noexcept;

  // The counters now, and the journal's error (empty while intact) into `error_text`.
  KavorJournalWriterStats stats(std::array<char, kavor_journal::kMaxErrorBytes + 1>& error_text) const noexcept;

  // The four stages in order; false, writing nothing, when timings are off.
  bool timings(KavorJournalTiming* out) const;

 private:
  friend struct kavor_test::JournalWriterPeer;

  KavorJournalWriter(std::uint32_t max_records, std::uint64_t max_bytes, bool timings_enabled);

  // The thread's body: take, frame and append records until stopped, then flush and close.
  void run() noexcept;
  // The oldest queued record, or nothing once stopped with an empty queue or failed.
  std::optional<kavor_journal::PendingRecord> take();
  void append(const kavor_journal::PendingRecord& record);
  // Hands the buffered records to the file; throws FileFailure(message) when it cannot.
  void write_out(const char* message);
  void close_file();
  // After a failed write, flush or sync: cuts the file back to the end of its last whole record.
  void cut_back() noexcept;
  // Records `message` as the journal's error unless one is kept already, and stops the journal.
  // `mutex_` must be held.
  void fail(std::string_view message) noexcept;
  bool failed() const noexcept { return error_text_[0] != '\0'; }
  std::uint64_t stage_clock() const noexcept { return timings_enabled_ ? kavor::monotonic_ns() : 0; }

  mutable std::mutex mutex_;
  std::condition_variable wake_;  // the thread waits on it: for a record, or for a stop
  std::deque<kavor_journal::PendingRecord> pending_;
  const std::uint32_t max_records_;
  const std::uint64_t max_bytes_;
  std::uint64_t queued_bytes_ = 0;
  std::uint64_t peak_queued_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t last_offset_ = 0;
  bool has_last_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  const bool timings_enabled_;
  std::array<kavor_journal::StageStats, KAVOR_JOURNAL_STAGE_COUNT> stages_;
  std::array<char, kavor_journal::kMaxErrorBytes + 1> error_text_{};  // NUL-terminated; empty while intact

  // The thread's own, from its start until it is joined.
  kavor_journal::File file_;
  // The directory that holds the file, synced with it; closed when it may not be read (a drop box).
  kavor_journal::File directory_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t buffered_ = 0;
  std::uint64_t committed_ = kavor_journal::kFileHeaderBytes;  // bytes handed to the file whole

  std::thread thread_;
};
