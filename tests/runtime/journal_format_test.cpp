// The journal file format to the byte: the checksum against the byte-wise table, the file header
// and record framing as literal bytes, and a journal the writer makes compared whole with them.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "journal_fixture.h"
#include "runtime/journal/format.h"

namespace {

using kavor_test::Bytes;

// Checksums a whole buffer with the library's crc and no starting value; the calls below also pass
// a previous result as a third argument, to continue from it.
std::uint32_t library_crc(const Bytes& bytes) { return kavor_journal::crc(bytes.data(), bytes.size()); }

TEST(JournalChecksum, CheckValueOfTheStandardCrc32) {
  const Bytes message = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // oracle_crc is the fixture's byte-wise table; it and the library must both give the standard
  // CRC-32 check value for these nine digits, and the empty buffer gives 0.
  EXPECT_EQ(kavor_test::oracle_crc(message), 0xCBF43926u);
  EXPECT_EQ(library_crc(message), 0xCBF43926u);
  EXPECT_EQ(library_crc({}), 0u);
}

TEST(JournalChecksum, EqualsTheByteWiseTableAndContinuesAcrossRanges) {
  std::mt19937 random(7);
  // The fixed seed makes every run use the same bytes; the sizes fall on and beside 8, 16 and 64,
  // with two larger ones.
  for (std::size_t size : {1u, 2u, 3u, 7u, 8u, 15u, 16u, 63u, 64u, 65u, 1000u, 65548u}) {
    Bytes message(size);
    for (std::uint8_t& b : message) b = static_cast<std::uint8_t>(random());
    const std::uint32_t whole = kavor_test::oracle_crc(message);
    EXPECT_EQ(library_crc(message), whole) << size;
    // Checksumming the front and then continuing from that result over the rest must equal the
    // whole. A cut at 0 continues from the checksum of nothing, a cut at size continues over
    // nothing, and for size 1 the cuts at 0, size / 3 and size - 1 are the same.
    for (std::size_t cut : {std::size_t{0}, size / 3, size - 1, size}) {
      const std::uint32_t front = kavor_journal::crc(message.data(), cut);
      EXPECT_EQ(kavor_journal::crc(message.data() + cut, size - cut, front), whole) << size << " cut at " << cut;
    }
  }
}

// The file header is sixteen bytes: eight fixed magic bytes, then the version as a 64-bit
// little-endian 1.
TEST(JournalFormat, HeaderIsTheMagicTextThenVersionOneLittleEndian) {
  const Bytes header(kavor_journal::magic.begin(), kavor_journal::magic.end());
  EXPECT_EQ(header, (Bytes{0x4B, 0x41, 0x56, 0x4F, 0x52, 0x4A, 0x4E, 0x4C, 0x01, 0, 0, 0, 0, 0, 0, 0}));
  // The fixture's copy must agree, because the other tests build journals from it.
  EXPECT_EQ(header, kavor_test::kJournalHeader);
}

TEST(JournalFormat, RecordFramingToTheByte) {
  const Bytes payload = {0x61, 0x62, 0x63};
  std::uint8_t header[kavor_journal::kRecordHeaderBytes];
  // A record header is sixteen bytes: an 8-byte big-endian offset, a 4-byte big-endian length and
  // a 4-byte checksum. The checksum covers the first twelve header bytes and then the payload, but
  // not itself.
  kavor_journal::frame_record_header(header, 1, payload.data(), 3);
  // Offset 1, length 3, then the CRC-32 of 00 00 00 00 00 00 00 01 00 00 00 03 61 62 63.
  EXPECT_EQ(Bytes(header, header + sizeof header),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0xC3, 0xA9, 0x34, 0x47}));
  // The oracle confirms the literal on its own, and record_checksum gives the same value without
  // framing.
  EXPECT_EQ(kavor_test::oracle_crc({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0x61, 0x62, 0x63}), 0xC3A93447u);
  EXPECT_EQ(kavor_journal::record_checksum(1, payload.data(), 3), 0xC3A93447u);

  // Parsing the framed bytes gives back all three fields.
  const kavor_journal::RecordHeader parsed = kavor_journal::parse_record_header(header);
  EXPECT_EQ(parsed.offset, 1u);
  EXPECT_EQ(parsed.length, 3u);
  EXPECT_EQ(parsed.checksum, 0xC3A93447u);

  // Large fields keep their most significant byte first.
  kavor_journal::frame_record_header(header, 0x0102030405060708u, payload.data(), 3);
  // Only the offset field is compared: 0x0102030405060708 is stored as the bytes 1 through 8.
  EXPECT_EQ(Bytes(header, header + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(kavor_journal::parse_record_header(header).offset, 0x0102030405060708u);
}

TEST(JournalFormat, EveryChangedByteChangesTheChecksum) {
  const Bytes record = kavor_test::frame(42, kavor_test::observation(3));
  // Rebuilds exactly what the stored checksum covers: header bytes 0 to 11, then the payload from
  // byte 16, skipping the checksum field.
  Bytes message(record.begin(), record.begin() + 12);
  message.insert(message.end(), record.begin() + 16, record.end());
  const std::uint32_t stored = kavor_test::oracle_crc(message);
  // XOR with 0x5A changes four bits of one byte at a time, and each such change must give a
  // different checksum.
  for (std::size_t i = 0; i < message.size(); ++i) {
    Bytes changed = message;
    changed[i] ^= 0x5A;
    EXPECT_NE(library_crc(changed), stored) << "byte " << i;
  }
}

// The writer's file for two observations against literal bytes.
TEST(JournalFormat, GoldenBytesOfASmallJournal) {
  // The encoding of observation(0) is 52 bytes, which matches the length field 0, 0, 0, 52 in both
  // record headers below.
  const Bytes smallest = {0x92, 0x01, 0x61, 0x73, 0x85, 0x61, 0x6e, 0x61, 0x72, 0x61, 0x63, 0x61, 0x74,
                          0x00, 0xf4, 0xf6, 0x84, 0x00, 0x61, 0x64, 0x00, 0xf6, 0xf6, 0x83, 0x00, 0xf6,
                          0xf6, 0x86, 0x19, 0x05, 0xa0, 0x19, 0x04, 0x38, 0x00, 0x00, 0x19, 0x05, 0xa0,
                          0x19, 0x04, 0x38, 0x00, 0x61, 0x76, 0xf5, 0xf4, 0xf6, 0x00, 0xf6, 0x80, 0x00};
  ASSERT_EQ(smallest, kavor_test::observation(0));

  Bytes expected = {'K', 'A', 'V', 'O', 'R', 'J', 'N', 'L', 1, 0, 0, 0, 0, 0, 0, 0};
  // The two record headers differ only in offset and checksum, because the offset is among the
  // checksummed bytes.
  const Bytes first = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 52, 0x81, 0x24, 0x6a, 0x38};
  const Bytes second = {0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 52, 0xd2, 0xda, 0x87, 0x60};
  for (const Bytes* head : {&first, &second}) {
    expected.insert(expected.end(), head->begin(), head->end());
    expected.insert(expected.end(), smallest.begin(), smallest.end());
  }

  kavor_test::ScratchDir dir;
  const std::string path = dir / "take.kvj";
  kavor_test::WriterPtr writer = kavor_test::make_writer(path);
  // submit answers 0 when it accepts a record; finish with status 0 answers an empty message.
  ASSERT_EQ(kavor_test::submit(writer.get(), smallest, 1), 0);
  ASSERT_EQ(kavor_test::submit(writer.get(), smallest, 7), 0);
  EXPECT_EQ(kavor_test::finish(writer.get(), 0), "");
  // The file on disk must match the literal bytes exactly, and so must the fixture's
  // journal_bytes, which the other journal tests use to build their input.
  EXPECT_EQ(kavor_test::read_file(path), expected);
  EXPECT_EQ(kavor_test::journal_bytes({{1, smallest}, {7, smallest}}), expected);
}

}  // namespace
