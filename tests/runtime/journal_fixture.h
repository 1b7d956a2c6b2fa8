#pragma once

// What the journal suites share: an independent test-side framing of journal records with the
// byte-wise CRC-32 table as the checksum oracle, byte editing helpers for damaged files, writers and
// readers made through the exports, and reading a whole journal back. Scratch directories and
// whole-file reads and writes come from support/files.h.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kavor_runtime.h"
#include "runtime/intake/observation.h"
#include "runtime_fixture.h"
#include "support/files.h"
#include "support/observation_builder.h"

namespace kavor_test {

// ---- Checksum oracle: the CRC-32 computed one byte at a time with the 256-entry table ----------

inline const std::array<std::uint32_t, 256>& crc_table() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

inline std::uint32_t oracle_crc(const Bytes& message) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t byte : message) c = crc_table()[(c ^ byte) & 0xFFu] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// ---- Test-side framing ---------------------------------------------------------------------------

inline const Bytes kJournalHeader = {'K', 'A', 'V', 'O', 'R', 'J', 'N', 'L', 1, 0, 0, 0, 0, 0, 0, 0};

inline void put_big_endian(Bytes& out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// One record: offset, length, checksum (oracle), payload.
inline Bytes frame(std::uint64_t offset, const Bytes& payload) {
  Bytes head;
  put_big_endian(head, offset, 8);
  put_big_endian(head, payload.size(), 4);
  Bytes message = head;
  message.insert(message.end(), payload.begin(), payload.end());
  Bytes out = head;
  put_big_endian(out, oracle_crc(message), 4);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

struct Record {
  std::uint64_t offset = 0;
  Bytes payload;
  bool operator==(const Record&) const = default;
};

inline Bytes journal_bytes(const std::vector<Record>& records) {
  Bytes out = kJournalHeader;
  for (const Record& r : records) {
    const Bytes framed = frame(r.offset, r.payload);
    out.insert(out.end(), framed.begin(), framed.end());
  }
  return out;
}

// A valid observation that differs from others by `seq` (52 bytes up to seq 23).
inline Bytes observation(std::uint64_t seq, std::size_t points = 0) {
  ObservationBuilder b = points == 0 ? ObservationBuilder{} : capture_frame("cam-0", points);
  b.frame_seq = seq;
  return b.encode();
}

// ---- Byte editing for damaged files --------------------------------------------------------------

inline Bytes truncated(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

inline Bytes flipped(Bytes bytes, std::size_t bit) {
  bytes[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  return bytes;
}

// Rewrites the checksum of the record that starts at `start` to match its (edited) content.
inline Bytes checksum_fixed(Bytes bytes, std::size_t start) {
  std::uint64_t length = 0;
  for (int i = 0; i < 4; ++i) length = length << 8 | bytes[start + 8 + i];
  Bytes message(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                bytes.begin() + static_cast<std::ptrdiff_t>(start + 12));
  message.insert(message.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start + 16),
                 bytes.begin() + static_cast<std::ptrdiff_t>(start + 16 + length));
  const std::uint32_t c = oracle_crc(message);
  for (int i = 0; i < 4; ++i) bytes[start + 12 + i] = static_cast<std::uint8_t>(c >> (8 * (3 - i)));
  return bytes;
}

// ---- Handles -------------------------------------------------------------------------------------

// The exact bytes an observation keeps.
inline Bytes bytes_of(const KavorOwnedObservation* observation) { return *kavor::kavor_observation_wire(observation); }

// A writer with roomy queue bounds; fails the test with the message when refused.
inline WriterPtr make_writer(const std::string& path, std::uint32_t max_records = 65536,
                             std::uint64_t max_bytes = std::uint64_t{1} << 30) {
  char error[256] = "";
  WriterPtr out(kavor_journal_writer_create(path.c_str(), max_records, max_bytes, error, sizeof error));
  EXPECT_NE(out, nullptr) << error;
  return out;
}

// Submits the payload decoded, with `offset`; answers the status and leaves the message in `message`.
inline int submit(KavorJournalWriter* writer, const Bytes& payload, std::uint64_t offset,
                  std::string* message = nullptr) {
  ObservationPtr owned = decode(payload);
  char error[256] = "untouched";
  const int status = kavor_journal_submit(writer, owned.get(), offset, error, sizeof error);
  if (message != nullptr) *message = error;
  return status;
}

inline std::string finish(KavorJournalWriter* writer, int expected_status, KavorJournalWriterStats* stats = nullptr) {
  char error[256] = "untouched";
  EXPECT_EQ(kavor_journal_finish(writer, stats, error, sizeof error), expected_status) << error;
  return error;
}

// Opens `path`; on refusal answers null with the message in `message`.
inline ReaderPtr open_reader(const std::string& path, std::string* message = nullptr) {
  char error[256] = "untouched";
  ReaderPtr out(kavor_journal_reader_create(path.c_str(), error, sizeof error));
  if (message != nullptr) *message = error;
  return out;
}

// What reading record `index` gives: the record, or the refusal's message.
struct ReadResult {
  bool ok = false;
  Record record;
  std::string message;
};

inline ReadResult read_record(KavorJournalReader* reader, std::uint64_t index) {
  ReadResult out;
  std::uint64_t offset = 0xABABABABABABABABu;
  char error[256] = "untouched";
  ObservationPtr observation(kavor_journal_read(reader, index, &offset, error, sizeof error));
  if (observation == nullptr) {
    out.message = error;
    EXPECT_EQ(offset, 0xABABABABABABABABu) << "a failed read stored an offset";
    return out;
  }
  out.ok = true;
  out.record = {offset, bytes_of(observation.get())};
  EXPECT_STREQ(error, "");
  return out;
}

// Every record of a journal that must open and read back whole.
inline std::vector<Record> read_all(const std::string& path) {
  std::string message;
  ReaderPtr reader = open_reader(path, &message);
  EXPECT_NE(reader, nullptr) << message;
  std::vector<Record> out;
  if (reader == nullptr) return out;
  for (std::uint64_t i = 0; i < kavor_journal_count(reader.get()); ++i) {
    const ReadResult r = read_record(reader.get(), i);
    EXPECT_TRUE(r.ok) << "record " << i << ": " << r.message;
    out.push_back(r.record);
  }
  return out;
}

}  // namespace kavor_test
