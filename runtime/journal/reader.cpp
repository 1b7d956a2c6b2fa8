/*
 * Opening checks the path, the journal's size and its 16-byte header, then walks every record
 * header once, from the first record to the end of the file, and writes one IndexEntry per record
 * to a temporary file in batches. The count, the last offset and the size fixed during that walk
 * bound every later query. Queries read single entries back from the index by position:
 * lower_bound binary-searches them by offset, which works only because the walk refused decreasing
 * offsets, and read_payload rereads one payload and checks its CRC.
 */
#include "runtime/journal/reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace kavor_journal {
namespace {

// Writes the gathered entries to the index; false when not all of them are written.
bool write_entries(const File& index, std::vector<IndexEntry>& entries) {
  const bool ok = write_all(index.fd(), entries.data(), entries.size() * sizeof(IndexEntry));
  // Cleared whatever the result, so the next batch refills the vector from the start; on failure
  // the caller throws anyway.
  entries.clear();
  return ok;
}

}  // namespace

Reader Reader::open(const char* path) {
  if (path == nullptr) throw std::invalid_argument("null journal path");
  check_path(path);
  Reader reader;
  reader.file_ = open_regular(path);

  const std::optional<std::uint64_t> size = file_size(reader.file_.fd());
  if (!size || *size < kFileHeaderBytes) throw std::runtime_error("truncated journal header");
  reader.size_ = *size;

  std::uint8_t header[kFileHeaderBytes] = {};
  // A failed read leaves an all-zero header, which cannot match the magic text, so it is reported
  // as an unsupported format.
  if (!read_at(reader.file_.fd(), header, sizeof header, 0)) std::memset(header, 0, sizeof header);
  // The magic text, then the version as a little-endian u64: both are the constant's bytes.
  if (std::memcmp(header, magic.data(), sizeof header) != 0) {
    throw std::runtime_error("unsupported journal format");
  }

  reader.index_ = temporary_file(temporary_directory());
  if (!reader.index_.is_open()) throw std::runtime_error("journal temporary index open failed");
  reader.index_records();
  return reader;
}

void Reader::index_records() {
  // Never larger than the journal: a 100-byte journal gets a 100-byte window.
  std::vector<std::uint8_t> window(static_cast<std::size_t>(std::min<std::uint64_t>(kWalkWindowBytes, size_)));
  std::uint64_t window_start = 0;
  std::uint64_t window_end = 0;  // nothing read yet
  std::vector<IndexEntry> entries;
  entries.reserve(kIndexBatchEntries);

  std::uint64_t p = kFileHeaderBytes;
  while (p < size_) {
    // After this check at least 16 bytes remain, so each refill below reads a whole header and the
    // subtraction in the length check cannot wrap.
    if (size_ - p < kRecordHeaderBytes) throw std::runtime_error("truncated journal record header");
    // p only grows, so the window starts at or before it; refill when the header runs past its end.
    if (p + kRecordHeaderBytes > window_end) {
      const std::uint64_t bytes = std::min<std::uint64_t>(kWalkWindowBytes, size_ - p);
      if (!read_at(file_.fd(), window.data(), static_cast<std::size_t>(bytes), p)) {
        throw std::runtime_error("journal header read failed");
      }
      window_start = p;
      window_end = p + bytes;
    }
    const RecordHeader header = parse_record_header(window.data() + (p - window_start));
    // Example: size_ 100, p 16 leaves 68 payload bytes, so a length of 70 is refused.
    if (header.length == 0 || header.length > kMaxPayload || header.length > size_ - p - kRecordHeaderBytes) {
      throw std::runtime_error("invalid/truncated journal record");
    }
    // The first record may carry any offset; equal offsets are accepted.
    if (record_count_ > 0 && header.offset < last_offset_) throw std::runtime_error("non-monotonic journal offsets");
    entries.push_back(IndexEntry{header.offset, p + kRecordHeaderBytes, header.length, header.checksum});
    // Writing every 4096 entries keeps memory bounded however many records the journal holds.
    if (entries.size() == kIndexBatchEntries && !write_entries(index_, entries)) {
      throw std::runtime_error("journal index write failed");
    }
    ++record_count_;
    last_offset_ = header.offset;
    p += kRecordHeaderBytes + header.length;
  }
  if (!entries.empty() && !write_entries(index_, entries)) throw std::runtime_error("journal index flush failed");
}

IndexEntry Reader::entry(std::uint64_t index) const {
  if (index >= record_count_) throw std::out_of_range("journal record index");
  if (index > std::numeric_limits<std::uint64_t>::max() / kIndexEntryBytes) {
    throw std::out_of_range("journal index overflow");
  }
  const std::uint64_t position = index * kIndexEntryBytes;
  // Positions above the largest signed 64-bit value are refused before the read.
  if (position > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw std::runtime_error("journal index seek failed");
  }
  IndexEntry entry;
  if (!read_at(index_.fd(), &entry, sizeof entry, position)) throw std::runtime_error("journal index read failed");
  // Whatever comes back from a file is checked before it is used: the payload must lie inside the
  // journal, after a file header and a record header.
  const std::uint64_t first_payload = kFileHeaderBytes + kRecordHeaderBytes;
  // first_payload is 32: the earliest payload follows the file header and one record header.
  if (entry.length == 0 || entry.length > kMaxPayload || entry.position < first_payload || entry.position > size_ ||
      entry.length > size_ - entry.position) {
    throw std::runtime_error("journal index read failed");
  }
  return entry;
}

std::uint64_t Reader::lower_bound(std::uint64_t offset) const {
  std::uint64_t lo = 0;
  std::uint64_t hi = record_count_;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    // Each probe reads one entry from the index file, so 1000 records cost about ten reads.
    if (entry(mid).offset < offset) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // With duplicate offsets this is the first of them.
  return lo;
}

std::vector<std::uint8_t> Reader::read_payload(const IndexEntry& entry) const {
  std::vector<std::uint8_t> bytes(entry.length);
  if (!read_at(file_.fd(), bytes.data(), bytes.size(), entry.position)) {
    throw std::runtime_error("journal payload read failed");
  }
  // The checksum covers the offset and length as stored big-endian, then the payload, as framed by
  // the writer.
  if (record_checksum(entry.offset, bytes.data(), entry.length) != entry.checksum) {
    throw std::runtime_error("journal checksum mismatch");
  }
  return bytes;
}

}  // namespace kavor_journal
