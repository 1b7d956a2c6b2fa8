// The writer's output against hand-written byte strings.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "runtime/encoding/cbor_writer.h"
#include "support/observation_builder.h"

namespace {

using kavor_test::Bytes;

// Each row gives a head and its exact bytes. The argument moves from the initial byte into 1, 2, 4
// and then 8 big-endian bytes at the 24, 256, 65536 and 2^32 boundaries. For example, major 3 with
// argument 300 is 0x79, that is (3 << 5) | 25, then 0x01 0x2c. Major 7 with argument 22 yields
// 0xf6, the null simple value.
TEST(WireWriter, HeadsTakeTheShortestForm) {
  struct Case {
    unsigned major;
    std::uint64_t argument;
    Bytes expected;
  };
  const Case cases[] = {
      {0, 0, {0x00}},
      {0, 23, {0x17}},
      {0, 24, {0x18, 0x18}},
      {0, 255, {0x18, 0xff}},
      {0, 256, {0x19, 0x01, 0x00}},
      {0, 65535, {0x19, 0xff, 0xff}},
      {0, 65536, {0x1a, 0x00, 0x01, 0x00, 0x00}},
      {0, 0xffffffff, {0x1a, 0xff, 0xff, 0xff, 0xff}},
      {0, 0x100000000, {0x1b, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {0, 0x0102030405060708, {0x1b, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
      {0, std::numeric_limits<std::uint64_t>::max(), {0x1b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {3, 0, {0x60}},
      {3, 300, {0x79, 0x01, 0x2c}},
      {4, 21, {0x95}},
      {4, 512, {0x99, 0x02, 0x00}},
      {5, 2, {0xa2}},
      {7, 22, {0xf6}},
  };
  for (const Case& c : cases) {
    kavor_wire::Writer writer;
    writer.head(c.major, c.argument);
    EXPECT_EQ(writer.bytes(), c.expected) << "major " << c.major << " argument " << c.argument;
  }
}

// Each double becomes 0xfb followed by its IEEE 754 bits, most significant byte first, even where
// a shorter float would hold it exactly, as for 1.0 or 0.0. The sign of -0.0 survives as 0x80 in
// the top byte.
TEST(WireWriter, RealsAreAlwaysFloat64) {
  struct Case {
    double value;
    Bytes expected;
  };
  const Case cases[] = {
      {1.0, {0xfb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
      {0.0, {0xfb, 0, 0, 0, 0, 0, 0, 0, 0}},
      {-0.0, {0xfb, 0x80, 0, 0, 0, 0, 0, 0, 0}},
      {-2.5, {0xfb, 0xc0, 0x04, 0, 0, 0, 0, 0, 0}},
      {1439.75, {0xfb, 0x40, 0x96, 0x7f, 0, 0, 0, 0, 0}},
      {0.1, {0xfb, 0x3f, 0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a}},
      {std::numeric_limits<double>::denorm_min(), {0xfb, 0, 0, 0, 0, 0, 0, 0, 0x01}},
      {std::numeric_limits<double>::max(), {0xfb, 0x7f, 0xef, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const Case& c : cases) {
    kavor_wire::Writer writer;
    writer.real(c.value);
    EXPECT_EQ(writer.bytes(), c.expected) << c.value;
  }
}

TEST(WireWriter, NonfiniteRealIsRefusedAndAppendsNothing) {
  for (double value : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
    kavor_wire::Writer writer;
    // The array head 0x81 is written first, so the byte check after the throw shows the refused
    // real left no partial item behind.
    writer.head(4, 1);
    try {
      writer.real(value);
      ADD_FAILURE() << "accepted " << value;
    } catch (const kavor_wire::Malformed& e) {
      EXPECT_STREQ(e.what(), "nonfinite real");
    }
    EXPECT_EQ(writer.bytes(), Bytes{0x81});
  }
}

// Only the length head is added and the bytes are copied as given: an overlong pair and an
// embedded NUL pass through. 24 bytes need the one-byte length form 0x78 0x18.
TEST(WireWriter, TextsAreWrittenUnchecked) {
  struct Case {
    std::string text;
    Bytes expected;
  };
  const Case cases[] = {
      {"abc", {0x63, 0x61, 0x62, 0x63}},
      {"", {0x60}},
      {"\xC0\x80", {0x62, 0xc0, 0x80}},
      {std::string("a\0b", 3), {0x63, 0x61, 0x00, 0x62}},
      {std::string(24, 'x'), kavor_test::cbor::cat({{0x78, 0x18}, Bytes(24, 'x')})},
  };
  for (const Case& c : cases) {
    kavor_wire::Writer writer;
    writer.text(c.text);
    EXPECT_EQ(writer.bytes(), c.expected) << c.text;
  }
}

TEST(WireWriter, AppendsInOrderWithPlainOneByteItems) {
  kavor_wire::Writer writer;
  writer.head(4, 3);
  writer.text("x");
  // bytes() gives mutable access, so a raw one-byte item can be pushed between writer calls; all
  // items must appear in call order with nothing between them.
  writer.bytes().push_back(0xf5);
  writer.real(1.0);
  EXPECT_EQ(writer.bytes(), (Bytes{0x83, 0x61, 0x78, 0xf5, 0xfb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
