#pragma once

// The journal reader: opens a journal file (runtime/journal/format.h) for replay, checks every
// record header once and keeps a private index of the records in a temporary file, so its memory
// does not grow with the take. Payloads and checksums are examined only when a record is read.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/journal/files.h"
#include "runtime/journal/format.h"

namespace kavor_journal {

// One record in the index file: entry i at byte kIndexEntryBytes * i, native byte order, no header.
struct IndexEntry {
  std::uint64_t offset;    // the record's offset
  std::uint64_t position;  // where its payload starts in the journal: the record's start + 16
  std::uint32_t length;    // payload bytes, 1..kMaxPayload
  std::uint32_t checksum;  // the record's stored CRC-32
};
inline constexpr std::size_t kIndexEntryBytes = 24;
static_assert(sizeof(IndexEntry) == kIndexEntryBytes, "IndexEntry layout");
static_assert(offsetof(IndexEntry, offset) == 0 && offsetof(IndexEntry, position) == 8 &&
                  offsetof(IndexEntry, length) == 16 && offsetof(IndexEntry, checksum) == 20,
              "IndexEntry layout");

// Opening reads the record headers through a window of this size rather than one read per record.
inline constexpr std::size_t kWalkWindowBytes = 256 * 1024;
// Index entries gather in memory up to this many before they are written.
inline constexpr std::size_t kIndexBatchEntries = 4096;

static_assert(kWalkWindowBytes >= kRecordHeaderBytes, "a window holds at least one record header");

// An opened journal. Used by one thread at a time; every query reads the journal or the index at
// explicit positions and changes nothing, so a failed query leaves the reader as it was.
class Reader {
 public:
  // Opens and indexes the journal at `path` (UTF-8). Refusals throw with their message:
  // std::invalid_argument("null journal path"), the path check's message, "journal open failed"
  // (also for anything but a regular file), "truncated journal header", "unsupported journal format",
  // "journal temporary index open failed", "truncated journal record header", "journal header read
  // failed", "invalid/truncated journal record", "non-monotonic journal offsets", "journal index write
  // failed", "journal index flush failed". Nothing is left behind on failure.
  static Reader open(const char* path);

  std::uint64_t count() const noexcept { return record_count_; }
  // The last record's offset; 0 for an empty journal.
  std::uint64_t duration() const noexcept { return last_offset_; }

  // Entry `index`: std::out_of_range("journal record index") at or past the count, "journal index
  // overflow", "journal index seek failed", "journal index read failed" (also for an entry that
  // does not lie inside the journal).
  IndexEntry entry(std::uint64_t index) const;

  // The first record whose offset is at or above `offset`; the count when there is none.
  std::uint64_t lower_bound(std::uint64_t offset) const;

  // The payload of `entry`, checked against its checksum: "journal payload read failed",
  // "journal checksum mismatch".
  std::vector<std::uint8_t> read_payload(const IndexEntry& entry) const;

 private:
  Reader() = default;
  // Walks every record header from the first record on and writes the index.
  void index_records();

  File file_;
  File index_;               // unnamed: the system frees it when it is closed
  std::uint64_t size_ = 0;  // the journal's size when it was opened
  std::uint64_t record_count_ = 0;
  std::uint64_t last_offset_ = 0;
};

}  // namespace kavor_journal

// The handle the host holds: the reader, which closes both files when it goes.
struct KavorJournalReader {
  kavor_journal::Reader rep;
};
