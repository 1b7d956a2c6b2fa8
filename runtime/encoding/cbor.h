#pragma once

// CBOR (RFC 8949) as the runtime reads and writes it: the major types, the forms of a head's
// additional information, the one-byte items, and the one error every refusal of the encoding
// raises. The observation encoding, the output documents and the profile check all take them from
// here.

#include <cstdint>
#include <stdexcept>

namespace kavor_wire {

// Major types, the top three bits of an initial byte.
inline constexpr unsigned kUnsigned = 0;
inline constexpr unsigned kNegative = 1;
inline constexpr unsigned kBytes = 2;
inline constexpr unsigned kText = 3;
inline constexpr unsigned kArray = 4;
inline constexpr unsigned kMap = 5;
inline constexpr unsigned kTag = 6;
inline constexpr unsigned kSimple = 7;

// Additional information, the low five bits: below kDirectLimit the argument itself; kOneByte to
// kLongestWidth one, two, four or eight following big-endian bytes; 28 to 30 reserved (malformed);
// kIndefinite an indefinite length, or under major type 7 the break that ends one.
inline constexpr unsigned kDirectLimit = 24;
inline constexpr unsigned kOneByte = 24;
inline constexpr unsigned kLongestWidth = 27;
inline constexpr unsigned kIndefinite = 31;
inline constexpr std::uint8_t kBreak = 0xff;

// Items recognised by their single initial byte, never by a head read.
inline constexpr std::uint8_t kFalse = 0xf4;
inline constexpr std::uint8_t kTrue = 0xf5;
inline constexpr std::uint8_t kNull = 0xf6;
// Lead byte of a float64 real, the only real form the system writes; eight big-endian bytes follow.
inline constexpr std::uint8_t kFloat64 = 0xfb;
// A simple value in the one-byte extension is at least this; below it the form is malformed.
inline constexpr std::uint64_t kFirstExtendedSimple = 32;

static_assert(kFalse >> 5 == kSimple && kTrue >> 5 == kSimple && kNull >> 5 == kSimple && kFloat64 >> 5 == kSimple &&
                  kBreak >> 5 == kSimple,
              "one-byte items, reals and the break are major type 7, never confused with another head");

// A float64 is finite unless every exponent bit is set (an infinity or a NaN). Decided on the
// bits, so no floating-point mode can change the answer.
inline constexpr std::uint64_t kFloat64Exponent = 0x7FF0000000000000u;
constexpr bool finite_bits(std::uint64_t bits) noexcept { return (bits & kFloat64Exponent) != kFloat64Exponent; }

// Every refusal of the reader, the writer and the decoder: a malformed-data error whose message
// is one fixed phrase naming the first check that failed.
class Malformed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raises Malformed with `message`, which must be one of the encoding's fixed phrases.
[[noreturn, gnu::cold]] inline void fail(const char* message) { throw Malformed(message); }

}  // namespace kavor_wire
