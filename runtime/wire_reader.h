#pragma once

// Strict reader of the CBOR subset of the observation encoding: shortest unsigned heads, definite
// texts and arrays, one-byte booleans and null, float64 reals. Every deviation is refused with
// Malformed; nothing is ever read at or beyond the end of the range.

#include <cstdint>
#include <string>

#include "runtime/wire_format.h"

namespace kavor_wire {

class Reader {
 public:
  // [begin, end) is borrowed and must stay live while the Reader is in use.
  Reader(const std::uint8_t* begin, const std::uint8_t* end) noexcept : pos_(begin), end_(end) {}

  // Reads one head of major type `major` and returns its argument: an unsigned integer's value,
  // a text's byte length or an array's item count.
  std::uint64_t head(unsigned major);

  // Reads one text of 1 to 4 x max_characters bytes holding valid UTF-8 of at most
  // `max_characters` characters; any limit is accepted without overflow.
  std::string text(std::uint64_t max_characters);

  // Reads one boolean byte.
  bool boolean();

  // Reads one finite float64 item.
  double real();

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
  void array(std::uint64_t items);

  bool at_end() const noexcept { return pos_ == end_; }

 private:
  const std::uint8_t* pos_;
  const std::uint8_t* end_;
};

}  // namespace kavor_wire
