// The journal reader through its exports: every refusal of opening, the queries on good journals,
// and damaged journals (cut at every byte, every bit flipped) with the exact outcome of each: the
// refusal with its message, or the records that still read back byte for byte and the one that
// fails with its message. The private index leaves nothing behind.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "journal_fixture.h"
#include "runtime/journal/files.h"

namespace {

using kavor_test::Bytes;
using kavor_test::journal_bytes;
using kavor_test::observation;
using kavor_test::open_reader;
using kavor_test::read_record;
using kavor_test::ReaderPtr;
using kavor_test::ReadResult;
using kavor_test::Record;
using kavor_test::ScratchDir;

// Used as the most extreme offset and record index in the queries.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Points TMPDIR at a scratch directory for the scope, so the reader's temporary files can be seen.
class TemporaryDirectory {
 public:
  // Saves any earlier TMPDIR so the destructor can restore it. dir_ is built before this body
  // runs, so its path exists by the time TMPDIR is pointed at it.
  TemporaryDirectory() {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  // Runs before dir_ is destroyed, so TMPDIR never names a removed directory once this scope ends;
  // an unset TMPDIR is unset again.
  ~TemporaryDirectory() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  const ScratchDir& dir() const { return dir_; }

 private:
  ScratchDir dir_;
  std::optional<std::string> old_;
};

// Each call overwrites the same file name in dir. It answers the reader's message on refusal, or
// the word "opened"; an opened reader is released on return.
std::string open_refusal(const ScratchDir& dir, const Bytes& bytes) {
  const std::string path = dir / "journal";
  kavor_test::write_file(path, bytes);
  std::string message;
  ReaderPtr reader = open_reader(path, &message);
  return reader == nullptr ? message : "opened";
}

// Builds the file header and one record header with a zero checksum, followed by payload_bytes of
// 0x80. Opening still succeeds with that checksum, so these cases test only the framing checks
// that opening makes.
Bytes with_record_header(std::uint64_t offset, std::uint32_t length, std::size_t payload_bytes) {
  Bytes out = kavor_test::kJournalHeader;
  kavor_test::put_big_endian(out, offset, 8);
  kavor_test::put_big_endian(out, length, 4);
  kavor_test::put_big_endian(out, 0, 4);
  out.resize(out.size() + payload_bytes, 0x80);
  return out;
}

// ---- Opening ----------------------------------------------------------------------------------------

TEST(JournalReaderOpen, RefusesMalformedFilesWithTheFirstFault) {
  ScratchDir dir;
  // Offsets 7 then 5 make this journal fail only at its second record; its first bytes also supply
  // the truncated files below.
  const Bytes good = journal_bytes({{7, observation(0)}, {5, observation(1)}});
  Bytes version_two = kavor_test::kJournalHeader;
  // The version is at byte 8. Swapping bytes 8 and 15 moves the 1 into the last byte, which is
  // version 1 written big-endian, and that is refused as well.
  version_two[8] = 2;
  Bytes big_endian_version = kavor_test::kJournalHeader;
  std::swap(big_endian_version[8], big_endian_version[15]);
  Bytes other_magic = kavor_test::kJournalHeader;
  other_magic[0] = 'k';
  Bytes one_record = journal_bytes({{3, observation(0)}});

  struct Case {
    std::string name;
    Bytes bytes;
    const char* message;
  };
  // The length must be between 1 and 65536 and must fit in what is left of the file: 65537 is
  // refused even with every payload byte present, and 10 is refused with only 9.
  std::vector<Case> cases = {
      {"version 2", version_two, "unsupported journal format"},
      {"version big-endian", big_endian_version, "unsupported journal format"},
      {"magic text", other_magic, "unsupported journal format"},
      {"length 0", with_record_header(1, 0, 4), "invalid/truncated journal record"},
      {"length 65537", with_record_header(1, 65537, 65537), "invalid/truncated journal record"},
      {"length past the end", with_record_header(1, 10, 9), "invalid/truncated journal record"},
      {"offsets 7 then 5", good, "non-monotonic journal offsets"},
  };
  // Every file shorter than the sixteen-byte header, including the empty file, gets the same
  // message.
  for (std::size_t n = 0; n < 16; ++n) {
    cases.push_back({"file of " + std::to_string(n) + " bytes", kavor_test::truncated(good, n), "truncated journal header"});
  }
  // One to fifteen bytes after a complete record, or after the file header, form a partial record
  // header. Both cases are refused, not ignored as trailing data.
  for (std::size_t extra = 1; extra < 16; ++extra) {
    Bytes tail = one_record;
    tail.resize(one_record.size() + extra, 0);
    cases.push_back({std::to_string(extra) + " bytes after the last record", tail, "truncated journal record header"});
    cases.push_back({std::to_string(extra) + " bytes after the header", kavor_test::truncated(good, 16 + extra),
                     "truncated journal record header"});
  }
  for (const Case& c : cases) EXPECT_EQ(open_refusal(dir, c.bytes), c.message) << c.name;

  // The largest payload and equal offsets are fine.
  EXPECT_EQ(open_refusal(dir, with_record_header(1, 65536, 65536)), "opened");
  EXPECT_EQ(open_refusal(dir, journal_bytes({{5, observation(0)}, {5, observation(1)}})), "opened");
}

TEST(JournalReaderOpen, RefusesPathsAndAnythingButARegularFileWithoutBlocking) {
  ScratchDir dir;
  char error[256] = "";
  // With a null path the reader writes its message into the caller's buffer and returns null.
  EXPECT_EQ(kavor_journal_reader_create(nullptr, error, sizeof error), nullptr);
  EXPECT_STREQ(error, "null journal path");

  std::string message;
  // The reader's path conversion rejects this byte sequence, and its message passes on the
  // conversion error text.
  EXPECT_EQ(open_reader(dir.path() + "/\xED\xA0\x80", &message), nullptr);
  EXPECT_NE(message.find("Cannot convert character sequence"), std::string::npos) << message;

  // Opening a FIFO for reading with no writer would wait, so the loop below would hang if the
  // reader did not refuse it first.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((dir / "directory").c_str(), 0755), 0);
  // A missing file, FIFO, directory, character device and empty path all get one and the same
  // message.
  for (const std::string& path : {dir / "missing", dir / "fifo", dir / "directory", std::string("/dev/null"),
                                  std::string("")}) {
    EXPECT_EQ(open_reader(path, &message), nullptr) << path;
    EXPECT_EQ(message, "journal open failed") << path;
  }

  // A symbolic link to a journal is read like the journal.
  kavor_test::write_file(dir / "take", journal_bytes({{1, observation(0)}}));
  ASSERT_EQ(::symlink((dir / "take").c_str(), (dir / "link").c_str()), 0);
  // read_all opens through the link and must return the target journal's single record.
  EXPECT_EQ(kavor_test::read_all(dir / "link"), (std::vector<Record>{{1, observation(0)}}));
}

TEST(JournalReaderOpen, TemporaryIndexLeavesNothingBehind) {
  // If journals were inside the temporary directory, the journal files themselves would count as
  // entries.
  ScratchDir journals;  // made before TMPDIR moves, so it lies elsewhere
  TemporaryDirectory tmp;
  kavor_test::write_file(journals / "take", journal_bytes({{1, observation(0)}, {2, observation(1)}}));
  {
    ReaderPtr reader = open_reader(journals / "take");
    ASSERT_NE(reader, nullptr);
    // The index is already in use but has no name in the temporary directory while the reader is
    // open.
    EXPECT_TRUE(kavor_test::entries(tmp.dir().path()).empty()) << "the index has a name";
    EXPECT_TRUE(read_record(reader.get(), 1).ok);
  }
  // Destroying the reader leaves the directory empty as well.
  EXPECT_TRUE(kavor_test::entries(tmp.dir().path()).empty());

  // A refused journal leaves nothing either.
  kavor_test::write_file(journals / "bad", kavor_test::truncated(journal_bytes({{1, observation(0)}}), 40));
  EXPECT_EQ(open_reader(journals / "bad"), nullptr);
  EXPECT_TRUE(kavor_test::entries(tmp.dir().path()).empty());

  // Where a file system has no unnamed files, the named form is unlinked as soon as it is open.
  kavor_journal::File named = kavor_journal::temporary_file(tmp.dir().path(), false);
  // The file is still usable through its descriptor after its name is gone: bytes written there
  // read back from position 0.
  ASSERT_TRUE(named.is_open());
  EXPECT_TRUE(kavor_test::entries(tmp.dir().path()).empty());
  const Bytes data = {1, 2, 3};
  Bytes back(3);
  EXPECT_TRUE(kavor_journal::write_all(named.fd(), data.data(), data.size()));
  EXPECT_TRUE(kavor_journal::read_at(named.fd(), back.data(), back.size(), 0));
  EXPECT_EQ(back, data);
}

TEST(JournalReaderOpen, NoTemporaryDirectory) {
  ScratchDir journals;
  kavor_test::write_file(journals / "take", journal_bytes({{1, observation(0)}}));
  const char* old = std::getenv("TMPDIR");
  const std::optional<std::string> saved = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TMPDIR", (journals / "missing").c_str(), 1);
  std::string message;
  EXPECT_EQ(open_reader(journals / "take", &message), nullptr);
  EXPECT_EQ(message, "journal temporary index open failed");
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

// ---- Queries ----------------------------------------------------------------------------------------

TEST(JournalReaderQueries, HeaderOnlyJournal) {
  ScratchDir dir;
  kavor_test::write_file(dir / "take", kavor_test::kJournalHeader);
  ReaderPtr reader = open_reader(dir / "take");
  ASSERT_NE(reader, nullptr);
  // An empty journal has count 0 and duration 0, and lower_bound answers 0 for any offset.
  EXPECT_EQ(kavor_journal_count(reader.get()), 0u);
  EXPECT_EQ(kavor_journal_duration(reader.get()), 0u);
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{1}, kU64Max}) {
    EXPECT_EQ(kavor_journal_lower_bound(reader.get(), offset, nullptr, 0), 0);
  }
  std::uint64_t offset = 99;
  char error[256] = "";
  // An out-of-range index answers 1, writes the message and leaves the offset output at its
  // earlier value, 99.
  EXPECT_EQ(kavor_journal_offset(reader.get(), 0, &offset, error, sizeof error), 1);
  EXPECT_STREQ(error, "journal record index");
  EXPECT_EQ(offset, 99u);
  EXPECT_EQ(read_record(reader.get(), 0).message, "journal record index");
}

TEST(JournalReaderQueries, OffsetsLowerBoundsAndReads) {
  ScratchDir dir;
  // Offsets 5, 5, 7 give a run of equal offsets; the second argument of observation comes back as
  // point_count, which is 512 for the third record.
  const std::vector<Record> records = {{5, observation(0)}, {5, observation(1, 3)}, {7, observation(2, 512)}};
  kavor_test::write_file(dir / "take", journal_bytes(records));
  ReaderPtr reader = open_reader(dir / "take");
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(kavor_journal_count(reader.get()), 3u);
  // The duration is the last record's offset, 7, not the record count.
  EXPECT_EQ(kavor_journal_duration(reader.get()), 7u);

  // lower_bound answers the first index whose offset is at least the probe. 5 gives 0 (the first
  // of the equal pair), 6 and 7 give 2, and 8 or more give 3, the count. On success the error
  // buffer is not touched.
  const std::pair<std::uint64_t, std::int64_t> bounds[] = {{0, 0}, {5, 0}, {6, 2}, {7, 2}, {8, 3}, {kU64Max, 3}};
  for (const auto& [offset, index] : bounds) {
    char error[64] = "untouched";
    EXPECT_EQ(kavor_journal_lower_bound(reader.get(), offset, error, sizeof error), index) << offset;
    EXPECT_STREQ(error, "untouched");
  }
  for (std::uint64_t i = 0; i < 3; ++i) {
    std::uint64_t offset = 0;
    char error[64] = "untouched";
    EXPECT_EQ(kavor_journal_offset(reader.get(), i, &offset, error, sizeof error), 0);
    EXPECT_EQ(offset, records[i].offset);
    EXPECT_STREQ(error, "untouched");
    const ReadResult r = read_record(reader.get(), i);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.record, records[i]);
  }
  // The index equal to the count and much larger indices all fail with the same message.
  for (std::uint64_t index : {std::uint64_t{3}, kU64Max / 24 + 1, kU64Max}) {
    EXPECT_EQ(read_record(reader.get(), index).message, "journal record index") << index;
  }

  // A read observation belongs to the host and outlives the reader.
  std::uint64_t offset = 0;
  // The reader is reset before the observation is viewed, so the view must still work with no
  // reader left.
  kavor_test::ObservationPtr kept(kavor_journal_read(reader.get(), 2, &offset, nullptr, 0));
  reader.reset();
  KavorObservationView view{};
  ASSERT_EQ(kavor_runtime_observation_view(kept.get(), &view), 0);
  EXPECT_EQ(view.point_count, 512u);
}

TEST(JournalReaderQueries, NullArguments) {
  ScratchDir dir;
  kavor_test::write_file(dir / "take", journal_bytes({{1, observation(0)}}));
  ReaderPtr reader = open_reader(dir / "take");
  ASSERT_NE(reader, nullptr);
  char error[256] = "";
  std::uint64_t offset = 0;
  // With a null reader, count and duration answer 0, offset answers 1, lower_bound answers -1 and
  // read answers null. A null offset output is refused the same way, and destroying null does
  // nothing.
  EXPECT_EQ(kavor_journal_count(nullptr), 0u);
  EXPECT_EQ(kavor_journal_duration(nullptr), 0u);
  EXPECT_EQ(kavor_journal_offset(nullptr, 0, &offset, error, sizeof error), 1);
  EXPECT_STREQ(error, "null journal offset arguments");
  EXPECT_EQ(kavor_journal_offset(reader.get(), 0, nullptr, error, sizeof error), 1);
  EXPECT_STREQ(error, "null journal offset arguments");
  EXPECT_EQ(kavor_journal_lower_bound(nullptr, 0, error, sizeof error), -1);
  EXPECT_STREQ(error, "null journal reader");
  EXPECT_EQ(kavor_journal_read(nullptr, 0, &offset, error, sizeof error), nullptr);
  EXPECT_STREQ(error, "null journal read arguments");
  EXPECT_EQ(kavor_journal_read(reader.get(), 0, nullptr, error, sizeof error), nullptr);
  EXPECT_STREQ(error, "null journal read arguments");
  kavor_journal_reader_destroy(nullptr);
}

TEST(JournalReaderQueries, ManyRecordsAcrossWindowsAndIndexBatches) {
  ScratchDir dir;
  std::mt19937 random(11);
  std::vector<Record> records;
  std::uint64_t offset = 0;
  for (std::uint64_t k = 0; k < 9000; ++k) {
    // Each step adds 0, 1 or 2 to the offset, which gives runs of equal offsets and gaps. About a
    // quarter of the observations get 1 to 60 points and the rest get none.
    offset += random() % 3;  // runs of equal offsets
    records.push_back({offset, observation(k, random() % 4 == 0 ? 1 + random() % 60 : 0)});
  }
  kavor_test::write_file(dir / "take", journal_bytes(records));
  ReaderPtr reader = open_reader(dir / "take");
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(kavor_journal_count(reader.get()), records.size());
  EXPECT_EQ(kavor_journal_duration(reader.get()), records.back().offset);
  std::vector<std::uint64_t> offsets;
  for (const Record& r : records) offsets.push_back(r.offset);
  // Probes in steps of 1 to 5, up to one past the last offset, and each answer must equal
  // std::lower_bound over the same offsets.
  for (std::uint64_t probe = 0; probe <= offset + 1; probe += 1 + random() % 5) {
    const auto expected = std::lower_bound(offsets.begin(), offsets.end(), probe) - offsets.begin();
    ASSERT_EQ(kavor_journal_lower_bound(reader.get(), probe, nullptr, 0), expected) << probe;
  }
  for (int n = 0; n < 300; ++n) {
    const std::uint64_t i = random() % records.size();
    const ReadResult r = read_record(reader.get(), i);
    ASSERT_TRUE(r.ok) << r.message;
    ASSERT_EQ(r.record, records[i]) << i;
  }
}

// ---- Damage -----------------------------------------------------------------------------------------

TEST(JournalReaderDamage, ChangedPayloadOrChecksumFailsOnlyThatRecord) {
  ScratchDir dir;
  const std::vector<Record> records = {{1, observation(0)}, {2, observation(1, 2)}, {3, observation(2)}};
  const Bytes good = journal_bytes(records);
  // The byte where record 1 starts: the file header, record 0's header and record 0's payload.
  const std::size_t second = 16 + 16 + records[0].payload.size();
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  } cases[] = {
      {"payload byte", kavor_test::flipped(good, 8 * (second + 16 + 5)), "journal checksum mismatch"},
      {"checksum byte", kavor_test::flipped(good, 8 * (second + 13) + 3), "journal checksum mismatch"},
      // The checksum matches, but the payload is no observation any more: the decoder's message.
      {"bad encoding", kavor_test::checksum_fixed(kavor_test::flipped(good, 8 * (second + 16) + 0), second),
       "CBOR array length"},
  };
  // Opening never verifies checksums or decodes payloads, so every case opens and only reading
  // record 1 fails. In the last case, checksum_fixed makes the stored checksum right again after a
  // payload bit is flipped, so the decoder is what fails.
  for (const Case& c : cases) {
    kavor_test::write_file(dir / "take", c.bytes);
    ReaderPtr reader = open_reader(dir / "take");
    ASSERT_NE(reader, nullptr) << c.name;
    EXPECT_EQ(read_record(reader.get(), 1).message, c.message) << c.name;
    // A failed read changes nothing: the others still read.
    for (std::uint64_t i : {0u, 2u}) {
      const ReadResult r = read_record(reader.get(), i);
      EXPECT_TRUE(r.ok) << c.name << ": " << r.message;
      EXPECT_EQ(r.record, records[i]) << c.name;
    }
    // A second read of the damaged record fails with the same message; the failure is not
    // remembered as a success.
    EXPECT_EQ(read_record(reader.get(), 1).message, c.message) << c.name;
  }
}

TEST(JournalReaderDamage, JournalChangedAfterOpening) {
  ScratchDir dir;
  const std::vector<Record> records = {{1, observation(0)}, {2, observation(1)}};
  const Bytes good = journal_bytes(records);
  kavor_test::write_file(dir / "take", good);
  ReaderPtr reader = open_reader(dir / "take");
  ASSERT_NE(reader, nullptr);
  // Cutting one byte off the open file removes the last payload byte of record 1, and reading it
  // then fails. This shows the payload is read from the file when it is asked for, while record 0
  // still reads back.
  ASSERT_EQ(::truncate((dir / "take").c_str(), static_cast<off_t>(good.size() - 1)), 0);
  EXPECT_EQ(read_record(reader.get(), 1).message, "journal payload read failed");
  EXPECT_EQ(read_record(reader.get(), 0).record, records[0]);
}

// The three-record journal the damage sweeps edit.
const std::vector<Record>& three_records() {
  // Offsets 100, 200 and 300 are kept in one static so every sweep edits the same journal.
  static const std::vector<Record> records = {{100, observation(1)}, {200, observation(2, 3)}, {300, observation(3)}};
  return records;
}

TEST(JournalReaderDamage, CutAtEveryByte) {
  ScratchDir dir;
  const std::vector<Record>& records = three_records();
  const Bytes good = journal_bytes(records);
  // Holds the end of the file header and then the end of each record; the last entry must be the
  // file size.
  std::vector<std::size_t> boundaries = {16};
  for (const Record& r : records) boundaries.push_back(boundaries.back() + 16 + r.payload.size());
  ASSERT_EQ(boundaries.back(), good.size());

  // Covers every length from empty to whole, including the whole file.
  for (std::size_t n = 0; n <= good.size(); ++n) {
    kavor_test::write_file(dir / "take", kavor_test::truncated(good, n));
    std::string message;
    ReaderPtr reader = open_reader(dir / "take", &message);
    if (n < 16) {
      EXPECT_EQ(message, "truncated journal header") << n;
      continue;
    }
    // Counts the complete records in the first n bytes: the last boundary at or below n. For
    // example, n = 16 gives whole 0 and past 0, which opens with no records; n = 20 gives past 4,
    // a partial record header.
    const std::size_t whole = static_cast<std::size_t>(
        std::upper_bound(boundaries.begin(), boundaries.end(), n) - boundaries.begin() - 1);
    const std::size_t past = n - boundaries[whole];
    if (past == 0) {
      ASSERT_NE(reader, nullptr) << n << ": " << message;
      EXPECT_EQ(kavor_test::read_all(dir / "take"),
                std::vector<Record>(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(whole)))
          << n;
    } else {
      EXPECT_EQ(reader, nullptr) << n;
      EXPECT_EQ(message, past < 16 ? "truncated journal record header" : "invalid/truncated journal record") << n;
    }
  }
}

// What a journal must give, by a plain reading of the format: the refusal of opening, or for each
// record its bytes or the message its read fails with.
struct Outcome {
  // refusal is empty when the journal opens; reads then holds one entry per record.
  std::string refusal;
  std::vector<ReadResult> reads;
};

Outcome expected_outcome(const Bytes& file) {
  Outcome out;
  // Makes the same checks as the reader, in the same order, and stops at the first refusal; the
  // header is compared whole, version included.
  if (file.size() < 16) return {"truncated journal header", {}};
  if (!std::equal(kavor_test::kJournalHeader.begin(), kavor_test::kJournalHeader.end(), file.begin())) {
    return {"unsupported journal format", {}};
  }
  std::size_t p = 16;
  std::optional<std::uint64_t> last;
  while (p < file.size()) {
    // What remains is at least 16 here, so the subtraction in the length check cannot wrap.
    if (file.size() - p < 16) return {"truncated journal record header", {}};
    std::uint64_t offset = 0, length = 0, checksum = 0;
    for (int i = 0; i < 8; ++i) offset = offset << 8 | file[p + i];
    for (int i = 8; i < 12; ++i) length = length << 8 | file[p + i];
    for (int i = 12; i < 16; ++i) checksum = checksum << 8 | file[p + i];
    if (length == 0 || length > 65536 || length > file.size() - p - 16) return {"invalid/truncated journal record", {}};
    // Only a decrease is refused; an equal offset passes.
    if (last && offset < *last) return {"non-monotonic journal offsets", {}};
    last = offset;
    const Bytes payload(file.begin() + static_cast<std::ptrdiff_t>(p + 16),
                        file.begin() + static_cast<std::ptrdiff_t>(p + 16 + length));
    // The checksummed bytes: the twelve offset and length bytes, then the payload.
    Bytes message(file.begin() + static_cast<std::ptrdiff_t>(p), file.begin() + static_cast<std::ptrdiff_t>(p + 12));
    message.insert(message.end(), payload.begin(), payload.end());
    ReadResult read;
    // A checksum mismatch is reported without decoding; only a payload whose checksum matches goes
    // to the decoder, and its error text is used.
    if (kavor_test::oracle_crc(message) != checksum) {
      read.message = "journal checksum mismatch";
    } else {
      char error[256] = "";
      kavor_test::ObservationPtr decoded(kavor_runtime_decode(payload.data(), payload.size(), error, sizeof error));
      read.ok = decoded != nullptr;
      read.message = read.ok ? "" : error;
      // A failed read keeps a default record, which the real reader's result is compared against
      // as well.
      if (read.ok) read.record = {offset, payload};
    }
    out.reads.push_back(read);
    p += 16 + length;
  }
  return out;
}

TEST(JournalReaderDamage, EveryBitFlipped) {
  ScratchDir dir;
  const std::vector<Record>& records = three_records();
  const Bytes good = journal_bytes(records);
  std::vector<std::size_t> starts = {16};
  for (const Record& r : records) starts.push_back(starts.back() + 16 + r.payload.size());

  for (std::size_t bit = 0; bit < 8 * good.size(); ++bit) {
    const std::size_t byte = bit / 8;
    const Bytes damaged = kavor_test::flipped(good, bit);
    const Outcome expected = expected_outcome(damaged);

    // Where the flip lands decides the outcome in plain terms as well.
    if (byte < 16) {
      EXPECT_EQ(expected.refusal, "unsupported journal format") << bit;
    } else {
      // Finds the record holding the flipped byte by the same upper_bound step used for the cuts.
      const std::size_t k = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), byte) -
                                                      starts.begin() - 1);
      const std::size_t at = byte - starts[k];
      // The length is untouched, so the layout holds and opening succeeds; the checksum covers the
      // changed bit, so that record alone fails.
      if (at >= 12) {  // checksum or payload: only record k fails
        ASSERT_EQ(expected.refusal, "") << bit;
        ASSERT_EQ(expected.reads.size(), 3u) << bit;
        for (std::size_t i = 0; i < 3; ++i) {
          if (i == k) {
            EXPECT_EQ(expected.reads[i].message, "journal checksum mismatch") << bit;
          } else {
            EXPECT_EQ(expected.reads[i].record, records[i]) << bit;
          }
        }
      } else if (at < 8 && expected.refusal.empty()) {  // offset still in order: that record fails
        EXPECT_EQ(expected.reads.size(), 3u) << bit;
        EXPECT_EQ(expected.reads[k].message, "journal checksum mismatch") << bit;
      }
    }

    // The real reader must then match the plain reading exactly: the same refusal, or the same
    // count and the same result for every record.
    kavor_test::write_file(dir / "take", damaged);
    std::string message;
    ReaderPtr reader = open_reader(dir / "take", &message);
    if (!expected.refusal.empty()) {
      EXPECT_EQ(reader, nullptr) << bit;
      EXPECT_EQ(message, expected.refusal) << bit;
      continue;
    }
    ASSERT_NE(reader, nullptr) << bit << ": " << message;
    ASSERT_EQ(kavor_journal_count(reader.get()), expected.reads.size()) << bit;
    for (std::size_t i = 0; i < expected.reads.size(); ++i) {
      const ReadResult r = read_record(reader.get(), i);
      EXPECT_EQ(r.ok, expected.reads[i].ok) << bit << " record " << i;
      EXPECT_EQ(r.message, expected.reads[i].message) << bit << " record " << i;
      EXPECT_EQ(r.record, expected.reads[i].record) << bit << " record " << i;
    }
  }
}

}  // namespace
