/*
 * Holds the Reader steps too long to sit in the header. head() hands any additional information of
 * 24 or more to long_argument, which reads the following bytes and refuses reserved forms and
 * heads longer than needed. text() reads its length through head(kText) and passes the bytes to
 * check_text before moving pos_.
 */
#include "runtime/encoding/cbor_reader.h"

#include <cstddef>

namespace kavor_wire {
namespace {

// The smallest argument each following-byte width may carry; anything smaller has a shorter head.
constexpr std::uint64_t kShortestFrom[] = {24, 256, 65536, 4294967296};

std::uint64_t load_big_endian(const std::uint8_t* p, std::size_t width) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | p[i];
  return value;
}

}  // namespace

std::uint64_t Reader::long_argument(unsigned info) {
  if (info > kLongestWidth) fail("CBOR length");
  // Additional information 24 to 27 becomes form 0 to 3 and width 1, 2, 4 or 8 bytes; for example,
  // 25 gives width 2, and an argument of 200 there is refused because it is below 256.
  const unsigned form = info - kDirectLimit;
  const std::size_t width = std::size_t{1} << form;
  if (static_cast<std::size_t>(end_ - pos_) < width) fail("truncated CBOR");
  const std::uint64_t argument = load_big_endian(pos_, width);
  pos_ += width;
  if (argument < kShortestFrom[form]) fail("noncanonical integer");
  return argument;
}

std::string Reader::text(std::uint64_t max_characters) {
  const std::uint64_t length = head(kText);
  // The length is compared as a 64-bit value before the cast, so an oversized length fails here
  // and is never narrowed.
  if (length > static_cast<std::uint64_t>(end_ - pos_)) fail("text length");
  const std::string_view bytes(reinterpret_cast<const char*>(pos_), static_cast<std::size_t>(length));
  check_text(bytes, max_characters);
  pos_ += length;
  return std::string(bytes);
}

}  // namespace kavor_wire
