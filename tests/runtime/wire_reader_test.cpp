// The reader's heads and texts, the writer's heads read back, the text check, and the limits it
// must not overflow.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>

#include "runtime/encoding/cbor_reader.h"
#include "runtime/encoding/cbor_writer.h"
#include "runtime/encoding/observation_decoder.h"
#include "support/observation_builder.h"

namespace {

using kavor_test::Bytes;
using kavor_test::repeat;
namespace cbor = kavor_test::cbor;

// The largest argument a head can carry; the eight-byte form 0x1b followed by 0xff bytes must read
// back as it.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// What a read gives: the value (with every byte consumed) or the refusal's message.
using Outcome = std::variant<std::uint64_t, std::string>;

// Turns each read into a comparable Outcome. A head that leaves bytes unread becomes its own
// message, so a read that stops early cannot pass as a value; a Malformed becomes its what() text.
Outcome read_head(const Bytes& bytes, unsigned major) {
  kavor_wire::Reader in(bytes.data(), bytes.data() + bytes.size());
  try {
    const std::uint64_t value = in.head(major);
    if (!in.at_end()) return std::string("bytes left over");
    return value;
  } catch (const kavor_wire::Malformed& e) {
    return std::string(e.what());
  }
}

// Maps check_text to "accepted" or the refusal's message, so each case compares a single string.
std::string text_refusal(std::string_view text, std::uint64_t max) {
  try {
    kavor_wire::check_text(text, max);
    return "accepted";
  } catch (const kavor_wire::Malformed& e) {
    return e.what();
  }
}

struct HeadCase {
  const char* name;
  Bytes bytes;
  unsigned major;
  Outcome expected;
};

TEST(WireReader, HeadsAreReadStrictlyInShortestForm) {
  // The initial byte holds the major type in its top three bits and the additional info in its low
  // five. Values 0–23 are the argument itself, and 24–27 announce 1, 2, 4 or 8 argument bytes. A
  // value that fits a shorter form is refused: 0x19 0x00 0xff carries 255 in two bytes where 0x18
  // 0xff holds it. 28–30 and 31 (indefinite length, as in 0x9f and 0x7f) give "CBOR length". 0x3f
  // expects the type to be refused before its additional 31 is looked at.
  const HeadCase cases[] = {
      {"direct 0", {0x00}, 0, std::uint64_t{0}},
      {"direct 23", {0x17}, 0, std::uint64_t{23}},
      {"23 in one byte", {0x18, 0x17}, 0, std::string("noncanonical integer")},
      {"24 in one byte", {0x18, 0x18}, 0, std::uint64_t{24}},
      {"255 in one byte", {0x18, 0xff}, 0, std::uint64_t{255}},
      {"255 in two bytes", {0x19, 0x00, 0xff}, 0, std::string("noncanonical integer")},
      {"256 in two bytes", {0x19, 0x01, 0x00}, 0, std::uint64_t{256}},
      {"65535 in four bytes", {0x1a, 0x00, 0x00, 0xff, 0xff}, 0, std::string("noncanonical integer")},
      {"65536 in four bytes", {0x1a, 0x00, 0x01, 0x00, 0x00}, 0, std::uint64_t{65536}},
      {"2^32-1 in eight bytes", {0x1b, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, 0, std::string("noncanonical integer")},
      {"2^32 in eight bytes", {0x1b, 0, 0, 0, 1, 0, 0, 0, 0}, 0, std::uint64_t{1} << 32},
      {"largest", {0x1b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0, kU64Max},
      {"text length", {0x78, 0x20}, 3, std::uint64_t{32}},
      {"array count", {0x95}, 4, std::uint64_t{21}},
      {"empty", {}, 0, std::string("truncated CBOR")},
      {"argument cut", {0x19, 0x01}, 0, std::string("truncated CBOR")},
      {"argument missing", {0x1b}, 0, std::string("truncated CBOR")},
      {"other major type", {0x61}, 0, std::string("CBOR type")},
      {"negative integer", {0x20}, 0, std::string("CBOR type")},
      {"null where unsigned", {0xf6}, 0, std::string("CBOR type")},
      {"type before length", {0x3f}, 0, std::string("CBOR type")},
      {"additional 28", {0x1c}, 0, std::string("CBOR length")},
      {"additional 30", {0x1e}, 0, std::string("CBOR length")},
      {"indefinite array", {0x9f}, 4, std::string("CBOR length")},
      {"indefinite text", {0x7f}, 3, std::string("CBOR length")},
  };
  for (const HeadCase& c : cases) {
    // Names the failing row, since all rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_head(c.bytes, c.major), c.expected);
  }
}

TEST(WireReader, WriterHeadsReadBack) {
  // The values sit on both sides of each form boundary. Every value must come back exact with no
  // bytes left, for the unsigned, text and array major types alike.
  for (std::uint64_t value : {std::uint64_t{0}, std::uint64_t{23}, std::uint64_t{24}, std::uint64_t{255},
                              std::uint64_t{256}, std::uint64_t{65535}, std::uint64_t{65536},
                              std::uint64_t{0xffffffff}, std::uint64_t{1} << 32, kU64Max}) {
    for (unsigned major : {0u, 3u, 4u}) {
      kavor_wire::Writer writer;
      writer.head(major, value);
      EXPECT_EQ(read_head(writer.bytes(), major), Outcome(value)) << value << " major " << major;
    }
  }
}

struct TextCase {
  const char* name;
  std::string text;
  std::uint64_t max;
  const char* expected;
};

TEST(WireReader, TextsAreValidatedBeforeTheirCharactersAreCounted) {
  // A single four-byte sequence; 128 copies fill exactly 512 bytes, the byte bound of 4 × 128.
  const std::string smiley = "\xF0\x9F\x98\x80";
  // The order of the checks shows in the messages. An empty text, or more bytes than 4 × max (513
  // bytes at 128, "abcde" at 1, anything at 0), fails on length first. Encoding errors come next:
  // 129 'a's plus a bad pair report the bad lead, not the count. Only valid text is counted in
  // characters, so "ab" at limit 1 fits in bytes but fails on characters.
  const TextCase cases[] = {
      {"ascii", "abc", 128, "accepted"},
      {"empty", "", 128, "text length"},
      {"128 ascii", repeat("a", 128), 128, "accepted"},
      {"129 ascii", repeat("a", 129), 128, "text characters"},
      {"128 four-byte characters", repeat(smiley, 128), 128, "accepted"},
      {"513 bytes", repeat(smiley, 128) + "a", 128, "text length"},
      {"boundary code points",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", 128,
       "accepted"},
      {"overlong two bytes", "\xC0\x80", 128, "UTF-8 lead"},
      {"lone continuation", "a\x80", 128, "UTF-8 lead"},
      {"lead F5", "\xF5\x80\x80\x80", 128, "UTF-8 lead"},
      {"lead FF", "\xFF", 128, "UTF-8 lead"},
      {"overlong three bytes", "\xE0\x80\x80", 128, "UTF-8 codepoint"},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 128, "UTF-8 codepoint"},
      {"surrogate", "\xED\xA0\x80", 128, "UTF-8 codepoint"},
      {"last surrogate", "\xED\xBF\xBF", 128, "UTF-8 codepoint"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 128, "UTF-8 codepoint"},
      {"bad continuation", "\xC3\x41", 128, "UTF-8 continuation"},
      {"bad last continuation", "\xF0\x9F\x98\x41", 128, "UTF-8 continuation"},
      {"ends after lead", "ab\xE2", 128, "UTF-8 truncation"},
      {"ends inside sequence", "\xE2\x82", 128, "UTF-8 truncation"},
      {"truncation before continuation", "\xF0\x41", 128, "UTF-8 truncation"},
      {"130 characters with a bad sequence", repeat("a", 129) + "\xC0\x80", 128, "UTF-8 lead"},
      {"limit 0", "a", 0, "text length"},
      {"limit 1, four bytes", smiley, 1, "accepted"},
      {"limit 1, two characters", "ab", 1, "text characters"},
      {"limit 1, five bytes", "abcde", 1, "text length"},
      // 4 x limit wraps around in 64 bits for these: the check must not.
      {"limit 2^62", repeat("a", 600), std::uint64_t{1} << 62, "accepted"},
      {"limit 2^62 + 1", repeat("a", 600), (std::uint64_t{1} << 62) + 1, "accepted"},
      {"limit 2^63", repeat("a", 600), std::uint64_t{1} << 63, "accepted"},
      {"largest limit", repeat("a", 600), kU64Max, "accepted"},
  };
  for (const TextCase& c : cases) {
    // Each row is traced by its name on failure.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_refusal(c.text, c.max), c.expected);
  }
}

TEST(WireReader, TextReturnsItsBytesAndStopsAtItsEnd) {
  // "h\xC3\xA9llo" is six bytes with one two-byte sequence, followed by a separate unsigned 7.
  const Bytes bytes = cbor::cat({cbor::text("h\xC3\xA9llo"), cbor::uint(7)});
  kavor_wire::Reader in(bytes.data(), bytes.data() + bytes.size());
  EXPECT_EQ(in.text(128), "h\xC3\xA9llo");
  // The text read must stop exactly at its declared length so that the next head starts at the 7.
  EXPECT_EQ(in.head(0), 7u);
  EXPECT_TRUE(in.at_end());
}

TEST(WireReader, TextLongerThanTheDataIsRefused) {
  // 0x63 announces a three-byte text, but only two bytes follow; the read is expected to refuse it
  // with "text length".
  const Bytes bytes = {0x63, 'a', 'b'};
  kavor_wire::Reader in(bytes.data(), bytes.data() + bytes.size());
  try {
    in.text(128);
    FAIL() << "accepted";
  } catch (const kavor_wire::Malformed& e) {
    EXPECT_STREQ(e.what(), "text length");
  }
}

}  // namespace
