#include "runtime/journal/writer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "runtime/intake/observation.h"
#include "runtime/timing/stage_clock.h"

namespace kavor_journal {
namespace {

// A failure of a write, flush or sync, after which the file may end in part of a record.
class FileFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum Stage : std::size_t {
  kQueue = KAVOR_JOURNAL_STAGE_QUEUE,
  kFrame = KAVOR_JOURNAL_STAGE_FRAME,
  kWrite = KAVOR_JOURNAL_STAGE_WRITE,
  kClose = KAVOR_JOURNAL_STAGE_CLOSE,
};

}  // namespace

std::uint64_t nearest_rank(const std::vector<std::uint64_t>& sorted, std::uint64_t q) noexcept {
  const std::uint64_t n = sorted.size();
  if (n == 0) return 0;
  return sorted[static_cast<std::size_t>((q * n + 99) / 100 - 1)];
}

void StageStats::add(std::uint64_t sample) noexcept {
  std::lock_guard lock(mutex_);
  if (samples_.size() < kStageWindow) {
    samples_.push_back(sample);  // reserved at creation: never allocates
  } else {
    samples_[static_cast<std::size_t>(count_ % kStageWindow)] = sample;
  }
  ++count_;
  total_ += sample;
  max_ = std::max(max_, sample);
}

KavorJournalTiming StageStats::snapshot() const {
  KavorJournalTiming out{};
  std::vector<std::uint64_t> sorted;
  {
    std::lock_guard lock(mutex_);
    sorted = samples_;
    out.count = count_;
    out.total = total_;
    out.max = max_;
  }
  std::sort(sorted.begin(), sorted.end());
  out.window = sorted.size();
  out.capacity = kStageWindow;
  out.p50 = nearest_rank(sorted, 50);
  out.p95 = nearest_rank(sorted, 95);
  out.p99 = nearest_rank(sorted, 99);
  return out;
}

}  // namespace kavor_journal

using kavor_journal::PendingRecord;

KavorJournalWriter::KavorJournalWriter(std::uint32_t max_records, std::uint64_t max_bytes, bool timings_enabled)
    : max_records_(max_records),
      max_bytes_(max_bytes),
      timings_enabled_(timings_enabled),
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kavor_journal::kWriteBufferBytes)) {
  if (timings_enabled_) {
    for (kavor_journal::StageStats& stage : stages_) stage.reserve_window();
  }
}

std::unique_ptr<KavorJournalWriter> KavorJournalWriter::create(const char* path, std::uint32_t max_records,
                                                               std::uint64_t max_bytes) {
  if (path == nullptr || max_records < 1 || max_records > kavor_journal::kMaxQueueRecords || max_bytes < 1 ||
      max_bytes > kavor_journal::kMaxQueueBytes) {
    throw std::invalid_argument("invalid journal settings");
  }
  std::unique_ptr<KavorJournalWriter> writer(
      new KavorJournalWriter(max_records, max_bytes, kavor::stage_timings_enabled()));
  kavor_journal::check_path(path);
  if (kavor_journal::entry_exists(path)) throw std::runtime_error("journal already exists");
  writer->directory_ = kavor_journal::open_parent_directory(path);
  writer->file_ = kavor_journal::create_exclusive(path);
  try {
    if (!kavor_journal::write_all(writer->file_.fd(), kavor_journal::magic.data(), kavor_journal::magic.size())) {
      throw std::runtime_error("journal header write failed");
    }
    KavorJournalWriter* self = writer.get();
    writer->thread_ = std::thread([self] { self->run(); });
  } catch (...) {
    // Nothing of the host's is in the file yet: take it away, so that a retry can succeed.
    kavor_journal::remove_created(path, writer->file_);
    throw;
  }
  return writer;
}

KavorJournalWriter::~KavorJournalWriter() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // Open only after a failed write, flush or sync, or when creation failed; errors change nothing now.
  file_.close();
  directory_.close();
}

void KavorJournalWriter::submit(const KavorOwnedObservation* observation, std::uint64_t offset) {
  std::shared_ptr<const std::vector<std::uint8_t>> payload;
  try {
    payload = kavor::kavor_observation_wire(observation);
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    fail(e.what());
    throw;
  }
  {
    // Declared after `payload`, so a refused record's reference is released outside the lock.
    std::lock_guard lock(mutex_);
    if (failed()) throw std::runtime_error(error_text_.data());
    if (stopping_) throw std::runtime_error("journal closed");
    if (has_last_ && offset < last_offset_) {
      fail("non-monotonic journal offsets");
      throw std::runtime_error(error_text_.data());
    }
    const std::uint64_t size = payload->size();
    if (pending_.size() >= max_records_ || size > max_bytes_ - queued_bytes_) {
      fail("recording queue overflow");
      throw std::runtime_error(error_text_.data());
    }
    try {
      pending_.push_back(PendingRecord{offset, stage_clock(), std::move(payload)});
    } catch (const std::exception& e) {
      fail(e.what());
      throw;
    }
    last_offset_ = offset;
    has_last_ = true;
    queued_bytes_ += size;
    peak_queued_ = std::max<std::uint64_t>(peak_queued_, pending_.size());
  }
  wake_.notify_one();
}

void KavorJournalWriter::fail(std::string_view message) noexcept {
  if (!failed()) {
    const std::size_t length = std::min(message.size(), kavor_journal::kMaxErrorBytes);
    std::memcpy(error_text_.data(), message.data(), length);
    error_text_[length] = '\0';
  }
  stopping_ = true;
  wake_.notify_all();
}

void KavorJournalWriter::fail_journal(const char* reason) noexcept {
  std::lock_guard lock(mutex_);
  fail(reason != nullptr ? reason : "journal failed");
}

void KavorJournalWriter::finish() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

KavorJournalWriterStats KavorJournalWriter::stats(
    std::array<char, kavor_journal::kMaxErrorBytes + 1>& error_text) const noexcept {
  std::lock_guard lock(mutex_);
  error_text = error_text_;
  return KavorJournalWriterStats{written_,   pending_.size(),     queued_bytes_, peak_queued_,
                                 failed() ? 1u : 0u, finished_ ? 1u : 0u};
}

bool KavorJournalWriter::timings(KavorJournalTiming* out) const {
  if (!timings_enabled_) return false;
  // Stage by stage, not one snapshot: each stage's lock is held only while it is copied.
  for (std::size_t k = 0; k < stages_.size(); ++k) out[k] = stages_[k].snapshot();
  return true;
}

void KavorJournalWriter::run() noexcept {
  try {
    while (std::optional<PendingRecord> record = take()) append(*record);
    close_file();
  } catch (const kavor_journal::FileFailure& e) {
    cut_back();
    std::lock_guard lock(mutex_);
    fail(e.what());
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    fail(e.what());
  } catch (...) {
    std::lock_guard lock(mutex_);
    fail("unknown journal writer error");
  }
  std::deque<PendingRecord> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(pending_);
    queued_bytes_ = 0;
    finished_ = true;
  }
  // `dropped` releases its references here, outside the lock; the last one frees its observation.
}

std::optional<PendingRecord> KavorJournalWriter::take() {
  std::unique_lock lock(mutex_);
  if (pending_.empty() && !stopping_ && buffered_ != 0) {
    // Nothing is waiting: hand the buffered records to the file now rather than holding them in
    // memory while the take pauses.
    lock.unlock();
    write_out("journal write failed");
    lock.lock();
  }
  wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
  // Stopped intact: write out what is queued. Failed: write nothing more.
  if (failed() || pending_.empty()) return std::nullopt;
  PendingRecord record = std::move(pending_.front());
  pending_.pop_front();
  queued_bytes_ -= record.payload->size();
  return record;
}

void KavorJournalWriter::append(const PendingRecord& record) {
  const std::uint64_t t0 = stage_clock();
  if (timings_enabled_) stages_[kavor_journal::kQueue].add(t0 - record.enqueued_at);

  const std::vector<std::uint8_t>& payload = *record.payload;
  const auto length = static_cast<std::uint32_t>(payload.size());
  std::uint8_t header[kavor_journal::kRecordHeaderBytes];
  kavor_journal::frame_record_header(header, record.offset, payload.data(), length);
  const std::uint64_t t1 = stage_clock();
  if (timings_enabled_) stages_[kavor_journal::kFrame].add(t1 - t0);

  if (kavor_journal::kWriteBufferBytes - buffered_ < sizeof header + length) write_out("journal write failed");
  std::memcpy(buffer_.get() + buffered_, header, sizeof header);
  std::memcpy(buffer_.get() + buffered_ + sizeof header, payload.data(), length);
  buffered_ += sizeof header + length;
  if (timings_enabled_) stages_[kavor_journal::kWrite].add(stage_clock() - t1);

  std::lock_guard lock(mutex_);
  ++written_;
}

void KavorJournalWriter::write_out(const char* message) {
  if (buffered_ == 0) return;
  if (!kavor_journal::write_all(file_.fd(), buffer_.get(), buffered_)) throw kavor_journal::FileFailure(message);
  committed_ += buffered_;
  buffered_ = 0;
}

void KavorJournalWriter::close_file() {
  const std::uint64_t start = stage_clock();
  write_out("journal flush failed");
  // The data, then the directory entry that names the new file: after this, the take survives a
  // power cut. Where the directory could not be opened, or its file system does not sync directories,
  // the entry is as durable as the file system makes it.
  if (!kavor_journal::sync(file_.fd()) ||
      (directory_.is_open() && !kavor_journal::sync_directory(directory_.fd()))) {
    throw kavor_journal::FileFailure("journal flush failed");
  }
  directory_.close();
  if (!file_.close()) throw std::runtime_error("journal close failed");
  if (timings_enabled_) stages_[kavor_journal::kClose].add(stage_clock() - start);
}

void KavorJournalWriter::cut_back() noexcept {
  // The file holds everything committed and possibly the front of the buffer, which starts at a
  // record boundary and holds whole records. Keep the whole records that reached the file.
  const std::optional<std::uint64_t> size = kavor_journal::file_size(file_.fd());
  // A file shorter than what was committed was cut by someone else: leave it as it is.
  if (!size || *size < committed_) return;
  const std::uint64_t in_file = *size - committed_;
  std::size_t kept = 0;
  while (buffered_ - kept >= kavor_journal::kRecordHeaderBytes) {
    const std::uint64_t record =
        kavor_journal::kRecordHeaderBytes + kavor_journal::parse_record_header(buffer_.get() + kept).length;
    if (kept + record > in_file) break;
    kept += static_cast<std::size_t>(record);
  }
  const std::uint64_t end = committed_ + kept;
  if (end < *size) kavor_journal::truncate(file_.fd(), end);
  // Best effort: the failure is reported whatever happens here.
  kavor_journal::sync(file_.fd());
  if (directory_.is_open()) kavor_journal::sync_directory(directory_.fd());
}
