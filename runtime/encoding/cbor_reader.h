#pragma once

// Strict reader of the CBOR subset of the observation encoding: shortest unsigned heads, definite
// texts and arrays, one-byte booleans and null, float64 reals. Every deviation is refused with
// Malformed; nothing is ever read at or beyond the end of the range.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/encoding/cbor.h"
#include "runtime/encoding/observation_format.h"
#include "runtime/encoding/utf8.h"

namespace kavor_wire {

class Reader {
 public:
  // [begin, end) is borrowed and must stay live while the Reader is in use.
  Reader(const std::uint8_t* begin, const std::uint8_t* end) noexcept : pos_(begin), end_(end) {}

  // Reads one head of major type `major` and returns its argument: an unsigned integer's value,
  // a text's byte length or an array's item count.
  std::uint64_t head(unsigned major) {
    if (pos_ == end_) fail("truncated CBOR");
    const std::uint8_t initial = *pos_++;
    if (initial >> 5 != major) fail("CBOR type");
    const unsigned info = initial & 0x1Fu;
    if (info < kDirectLimit) return info;
    return long_argument(info);
  }

  // Reads one text of 1 to 4 x max_characters bytes holding valid UTF-8 of at most
  // `max_characters` characters; any limit is accepted without overflow.
  std::string text(std::uint64_t max_characters);

  // Reads one boolean byte.
  bool boolean() {
    if (pos_ == end_) fail("truncated CBOR");
    const std::uint8_t byte = *pos_;
    if (byte != kFalse && byte != kTrue) fail("CBOR bool");
    ++pos_;
    return byte == kTrue;
  }

  // Reads one finite float64 item.
  double real() {
    if (pos_ == end_) fail("truncated CBOR");
    if (*pos_ != kFloat64) fail("expected binary64");
    ++pos_;
    if (end_ - pos_ < 8) fail("truncated CBOR");
    const std::uint64_t bits = load_big_endian64(pos_);
    pos_ += 8;
    if (!finite_bits(bits)) fail("nonfinite real");
    return std::bit_cast<double>(bits);
  }

  // Consumes a null byte when one is next; false and nothing consumed otherwise, also at the end.
  bool null() noexcept {
    if (pos_ != end_ && *pos_ == kNull) {
      ++pos_;
      return true;
    }
    return false;
  }

  // A null item (absent) or an unsigned head (present).
  OptionalU64 optional_unsigned() {
    if (null()) return {};
    return {true, head(kUnsigned)};
  }

  // Reads an array head and refuses any count but `items`.
  void array(std::uint64_t items) {
    if (head(kArray) != items) fail("CBOR array length");
  }

  bool at_end() const noexcept { return pos_ == end_; }

 private:
  static std::uint64_t load_big_endian64(const std::uint8_t* p) noexcept {
    std::uint64_t value;
    std::memcpy(&value, p, sizeof value);
    if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
    return value;
  }

  // The argument announced by additional information `info` >= 24, read from the following bytes.
  std::uint64_t long_argument(unsigned info);

  const std::uint8_t* pos_;
  const std::uint8_t* end_;
};

}  // namespace kavor_wire
