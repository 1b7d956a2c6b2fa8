#pragma once

// CBOR writer for the system's own documents: shortest heads, float64 reals, definite texts.
// One-byte items (false, true, null) have no operation; a document writer appends them to
// bytes() as plain bytes.

#include <cstdint>
#include <string_view>
#include <vector>

#include "runtime/encoding/cbor.h"

namespace kavor_wire {

class Writer {
 public:
  // Appends a head of major type `major` (0 to 7) with `argument` in the shortest form.
  void head(unsigned major, std::uint64_t argument);

  // Appends a float64 item, whatever the value; an infinity or NaN is refused with Malformed
  // ("nonfinite real") and appends nothing.
  void real(double value);

  // Appends a text item: the byte length, then the bytes unchecked (any bytes, also empty).
  void text(std::string_view text);

  std::vector<std::uint8_t>& bytes() noexcept { return bytes_; }
  const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace kavor_wire
