// The examples of docs/journal-file.md against journals the library writes: the start of a small
// journal to the byte, the checksum computed with the documented pipeline, and the procedure that
// cuts a damaged journal back to its last whole record, run on journals damaged as a crash or a
// power cut leaves them, after which the reader opens them with every earlier record intact; the
// checksums it checks where the page says, and a walk that cannot check them cuts nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <string>
#include <vector>

#include "kavor_runtime.h"
#include "support/doc_blocks.h"
#include "support/doc_text.h"
#include "support/files.h"
#include "support/handles.h"
#include "support/observation_builder.h"

namespace {

using kavor_test::BlobPtr;
using kavor_test::Bytes;
using kavor_test::ObservationPtr;
using kavor_test::read_file;
using kavor_test::ReaderPtr;
using kavor_test::ScratchDir;
using kavor_test::write_file;
using kavor_test::WriterPtr;

constexpr const char* kFile = "journal-file.md";
constexpr std::size_t kFileHeader = 16;
constexpr std::size_t kRecordHeader = 16;

void write_text(const std::string& path, const std::string& text) {
  write_file(path, Bytes(text.begin(), text.end()));
}

struct Record {
  std::uint64_t offset = 0;
  Bytes payload;
  bool operator==(const Record&) const = default;
};

Bytes encoded_bytes(const KavorOwnedObservation* observation) {
  char error[256] = "";
  BlobPtr blob(kavor_output_observation_cbor(observation, error, sizeof error));
  EXPECT_NE(blob, nullptr) << error;
  if (blob == nullptr) return {};
  return kavor_test::blob_bytes(blob.get());
}

// Writes the records through a journal writer and finishes it; fails the test on any refusal.
void record(const std::string& path, const std::vector<Record>& records) {
  char error[256] = "";
  WriterPtr writer(kavor_journal_writer_create(path.c_str(), 64, 1 << 20, error, sizeof error));
  ASSERT_NE(writer, nullptr) << error;
  for (const Record& r : records) {
    ObservationPtr observation(
        kavor_runtime_decode(r.payload.data(), r.payload.size(), error, sizeof error));
    ASSERT_NE(observation, nullptr) << error;
    ASSERT_EQ(kavor_journal_submit(writer.get(), observation.get(), r.offset, error, sizeof error), 0) << error;
  }
  ASSERT_EQ(kavor_journal_finish(writer.get(), nullptr, error, sizeof error), 0) << error;
}

// What the reader makes of the file: the message of its refusal, or every record read back.
struct Opened {
  std::string refusal;
  std::vector<Record> records;
};
Opened open(const std::string& path) {
  Opened out;
  char error[256] = "";
  ReaderPtr reader(kavor_journal_reader_create(path.c_str(), error, sizeof error));
  if (reader == nullptr) {
    out.refusal = error;
    return out;
  }
  for (std::uint64_t i = 0; i < kavor_journal_count(reader.get()); ++i) {
    std::uint64_t offset = 0;
    ObservationPtr observation(kavor_journal_read(reader.get(), i, &offset, error, sizeof error));
    if (observation == nullptr) {
      out.refusal = error;
      return out;
    }
    out.records.push_back({offset, encoded_bytes(observation.get())});
  }
  return out;
}

// Runs `script` with bash in `directory`, with `path` (when given) ahead of PATH; answers its exit
// status and leaves what it printed in `output`.
int run_script(const ScratchDir& directory, const std::string& script, std::string& output,
               const std::string& path = "") {
  write_text(directory / "example.sh", script);
  const std::string environment = path.empty() ? "" : "PATH='" + path + "':\"$PATH\" ";
  const int status = std::system(
      ("cd '" + directory.path() + "' && " + environment + "bash example.sh > example.out 2>&1").c_str());
  const Bytes printed = read_file(directory / "example.out");
  output.assign(printed.begin(), printed.end());
  return status;
}

// Runs shell examples of the document one after the other, as one script.
int run_examples(const ScratchDir& directory, const std::vector<std::string>& names, std::string& output) {
  std::string script;
  for (const std::string& name : names) script += kavor_test::doc_example(kFile, name);
  return run_script(directory, script, output);
}

// The documented walk with its `tail=` line set to `tail`, then the cut.
std::string walk_and_cut(const std::string& tail) {
  std::string walk = kavor_test::doc_example(kFile, "walk");
  const std::size_t line = walk.find("\ntail=");
  if (line == std::string::npos) throw std::runtime_error("the walk sets no tail");
  walk.replace(line + 1, walk.find('\n', line + 1) - line - 1, "tail=" + tail);
  return walk + kavor_test::doc_example(kFile, "cut");
}

std::string without_spaces(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
  return text;
}

// The smallest observation: unsynchronised, no points, 52 bytes.
Bytes smallest(std::uint64_t frame_seq) {
  kavor_test::ObservationBuilder b;
  b.frame_seq = frame_seq;
  return b.encode();
}

TEST(JournalFileExamples, StartOfASmallJournal) {
  ScratchDir dir;
  const std::string path = dir / "take.journal";
  const std::vector<Record> records = {{1'002'000'000, smallest(0)}, {1'002'400'000, smallest(1)}};
  record(path, records);
  const Bytes file = read_file(path);
  const Bytes example = kavor_test::hex_bytes(kavor_test::doc_example(kFile, "journal-start"));
  ASSERT_EQ(example.size(), kFileHeader + kRecordHeader + records[0].payload.size());
  ASSERT_GE(file.size(), example.size());
  EXPECT_EQ(kavor_test::hex_line(example), kavor_test::hex_line(Bytes(file.begin(), file.begin() + example.size())));

  // The documented pipeline prints the checksum that the record header holds.
  std::string printed;
  ASSERT_EQ(run_examples(dir, {"first-record-crc"}, printed), 0) << printed;
  const Bytes checksum(example.begin() + 28, example.begin() + 32);
  EXPECT_EQ(without_spaces(printed), without_spaces(kavor_test::hex_line(checksum)));
}

// A take of five records written by the library, the third of them large enough to span several
// of the lines in which the walk reads the file; `ends` holds where each record ends, by the
// documented framing.
struct FiveRecords {
  FiveRecords() {
    // Offsets on both sides of 2^63, which the walk must compare as unsigned.
    const std::uint64_t offsets[] = {5, (1ull << 63) - 1, 1ull << 63, (1ull << 63) + 7, ~0ull};
    const std::size_t points[] = {0, 7, 512, 21, 28};
    for (std::size_t k = 0; k < 5; ++k) {
      take.push_back({offsets[k], kavor_test::capture_frame("cam-a", points[k]).encode()});
    }
    ScratchDir source;
    record(source / "take.journal", take);
    whole = read_file(source / "take.journal");
    for (std::size_t p = kFileHeader; p < whole.size();) {
      const std::size_t length = std::size_t{whole[p + 8]} << 24 | std::size_t{whole[p + 9]} << 16 |
                                 std::size_t{whole[p + 10]} << 8 | whole[p + 11];
      p += kRecordHeader + length;
      ends.push_back(p);
    }
  }

  // The first `count` records, as the file holds them and as the reader reads them back.
  Bytes file_of(std::size_t count) const {
    const std::size_t end = count == 0 ? kFileHeader : ends[count - 1];
    return Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(end));
  }
  std::vector<Record> first(std::size_t count) const {
    return std::vector<Record>(take.begin(), take.begin() + static_cast<std::ptrdiff_t>(count));
  }

  std::vector<Record> take;
  Bytes whole;
  std::vector<std::size_t> ends;
};

// The take damaged at its end as a crash or a power cut leaves it; the documented walk finds the
// last whole record and the cut makes the reader open the file again with every record before the
// damage intact.
TEST(JournalFileExamples, CuttingBackADamagedJournal) {
  const FiveRecords five;
  const Bytes& whole = five.whole;
  const std::vector<std::size_t>& ends = five.ends;
  ASSERT_EQ(ends.size(), five.take.size());
  ASSERT_EQ(ends.back(), whole.size());
  ASSERT_GT(ends[2] - ends[1], std::size_t{3 * 3072}) << "the third record spans several lines of the walk";

  auto cut_at = [](std::size_t size) { return [size](Bytes b) { return b.resize(size), b; }; };
  const struct {
    const char* name;
    std::function<Bytes(Bytes)> damage;
    const char* refusal;  // the reader's answer to the damaged file; "" when it opens
    std::size_t kept;     // whole records left by the cut
  } cases[] = {
      {"intact", [](Bytes b) { return b; }, "", 5},
      {"cut inside the last payload", cut_at(ends[3] + kRecordHeader + 10), "invalid/truncated journal record", 4},
      {"cut inside a record header", cut_at(ends[2] + 7), "truncated journal record header", 3},
      {"cut one byte short", cut_at(ends[4] - 1), "invalid/truncated journal record", 4},
      {"cut inside the first record", cut_at(kFileHeader + 20), "invalid/truncated journal record", 0},
      {"zeros after the last record",
       [](Bytes b) {
         b.resize(b.size() + 4096, 0);
         return b;
       },
       "invalid/truncated journal record", 5},
      {"the first record again after the fourth",
       [&](Bytes b) {
         b.resize(ends[3]);
         b.insert(b.end(), whole.begin() + kFileHeader, whole.begin() + static_cast<std::ptrdiff_t>(ends[0]));
         return b;
       },
       "non-monotonic journal offsets", 4},
      {"last payload overwritten",
       [&](Bytes b) {
         b[ends[3] + kRecordHeader + 5] ^= 0xFF;
         return b;
       },
       "journal checksum mismatch", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string path = dir / "take.journal";
    write_file(path, c.damage(whole));
    EXPECT_EQ(open(path).refusal, c.refusal);

    std::string printed;
    ASSERT_EQ(run_examples(dir, {"walk", "cut"}, printed), 0) << printed;
    EXPECT_EQ(read_file(path), five.file_of(c.kept)) << printed;
    const Opened after = open(path);
    EXPECT_EQ(after.refusal, "");
    EXPECT_EQ(after.records, five.first(c.kept));
  }
}

// The walk checks the checksums of the records that end in the file's last `tail` bytes, or of
// every record with tail=all; damage before that is left to the reader, which refuses only the
// damaged record.
TEST(JournalFileExamples, CuttingBackChecksTheChecksumsOfTheTail) {
  const FiveRecords five;
  Bytes damaged = five.whole;
  damaged[five.ends[1] + kRecordHeader + 4000] ^= 0x01;  // inside the third record's payload
  const std::string size = std::to_string(damaged.size());
  const std::string from_third = std::to_string(damaged.size() - five.ends[1]);
  const std::string after_third = std::to_string(damaged.size() - five.ends[2]);
  const struct {
    std::string tail;
    std::size_t kept;  // whole records left by the cut
  } cases[] = {
      {after_third, 5},  // the third record ends where the checked bytes begin
      {from_third, 2},
      {"all", 2},
      {"0", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("tail=" + c.tail);
    ScratchDir dir;
    const std::string path = dir / "take.journal";
    write_file(path, damaged);
    std::string printed;
    ASSERT_EQ(run_script(dir, walk_and_cut(c.tail), printed), 0) << printed;
    if (c.kept == 5) {
      EXPECT_EQ(printed, "5 whole records in the first " + size + " of " + size + " bytes\n");
      EXPECT_EQ(read_file(path), damaged);
      EXPECT_EQ(open(path).refusal, "journal checksum mismatch");  // on reading the third record
    } else {
      EXPECT_EQ(printed, "2 whole records in the first " + std::to_string(five.ends[1]) + " of " + size +
                             " bytes, then: checksum\n");
      EXPECT_EQ(read_file(path), five.file_of(2));
      const Opened after = open(path);
      EXPECT_EQ(after.refusal, "");
      EXPECT_EQ(after.records, five.first(2));
    }
  }
}

// The walk reads the file as base64 in lines of 3072 bytes (base64 -w 4096). Records placed on
// those boundaries: a record header that ends where a line ends, and records that end one and two
// bytes into a line; the walk passes them all, checksums included.
TEST(JournalFileExamples, CuttingBackWalksRecordsOnItsLineBoundaries) {
  constexpr std::size_t kLine = 3072;
  // A library observation of exactly `size` bytes: a capture frame with a node id of fitting length.
  auto observation_of = [](std::size_t size) {
    for (std::size_t points = 0; points < 512; ++points) {
      const std::size_t shortest = kavor_test::capture_frame("n", points).encode().size();
      if (shortest > size) break;
      if (size - shortest > 130) continue;  // a longer name adds at most 128 bytes
      for (std::size_t name = 1; name <= 128; ++name) {
        Bytes bytes = kavor_test::capture_frame(std::string(name, 'n'), points).encode();
        if (bytes.size() == size) return bytes;
      }
    }
    ADD_FAILURE() << "no observation of " << size << " bytes";
    return Bytes{};
  };
  const std::size_t ends[] = {kLine - kRecordHeader, 2 * kLine + 1, 3 * kLine + 2};
  std::vector<Record> take;
  std::size_t at = kFileHeader;
  for (std::size_t k = 0; k < 3; ++k) {
    take.push_back({k, observation_of(ends[k] - at - kRecordHeader)});
    at = ends[k];
  }
  take.push_back({3, kavor_test::capture_frame("cam-a", 5).encode()});
  ScratchDir dir;
  const std::string path = dir / "take.journal";
  record(path, take);
  const Bytes whole = read_file(path);
  std::string printed;
  ASSERT_EQ(run_examples(dir, {"walk", "cut"}, printed), 0) << printed;
  const std::string size = std::to_string(whole.size());
  EXPECT_EQ(printed, "4 whole records in the first " + size + " of " + size + " bytes\n");
  EXPECT_EQ(read_file(path), whole);
  EXPECT_EQ(open(path).records, take);
}

// A walk whose gzip fails cannot tell whether the checksums agree: it says so and the cut leaves
// the file as it is, even a file whose end is damaged.
TEST(JournalFileExamples, CuttingBackWithoutGzipCutsNothing) {
  const FiveRecords five;
  ScratchDir tools;
  write_text(tools / "gzip", "#!/bin/sh\nexit 1\n");
  ASSERT_EQ(std::system(("chmod +x '" + (tools / "gzip") + "'").c_str()), 0);
  Bytes cut = five.whole;
  cut.resize(cut.size() - 1);
  for (const Bytes& content : {five.whole, cut}) {
    ScratchDir dir;
    const std::string path = dir / "take.journal";
    write_file(path, content);
    std::string printed;
    ASSERT_EQ(run_script(dir, walk_and_cut("all"), printed, tools.path()), 0) << printed;
    const std::string size = std::to_string(content.size());
    EXPECT_EQ(printed, "0 whole records in the first 0 of " + size +
                           " bytes, then: the checksums could not be checked, nothing to cut\n");
    EXPECT_EQ(read_file(path), content);
  }
}

// A file that holds no journal header (a power cut can leave it empty) has nothing to keep: the
// procedure leaves it as it is.
TEST(JournalFileExamples, CuttingBackLeavesAFileWithoutHeaderAlone) {
  for (const Bytes& content : {Bytes{}, Bytes{'K', 'A', 'V', 'O', 'R'}, Bytes(40, 0)}) {
    SCOPED_TRACE(content.size());
    ScratchDir dir;
    write_file(dir / "take.journal", content);
    std::string printed;
    ASSERT_EQ(run_examples(dir, {"walk", "cut"}, printed), 0) << printed;
    EXPECT_EQ(read_file(dir / "take.journal"), content) << printed;
  }
}

}  // namespace
