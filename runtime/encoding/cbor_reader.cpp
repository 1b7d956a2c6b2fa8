#include "runtime/encoding/cbor_reader.h"

#include <cstddef>

namespace kavor_wire {
namespace {

// Additional information 24..27 announces 1, 2, 4 or 8 big-endian argument bytes; 28..31
// (reserved values and indefinite length) never occur.
constexpr unsigned kLongestWidth = 27;

// The smallest argument each following-byte width may carry; anything smaller has a shorter head.
constexpr std::uint64_t kShortestFrom[] = {24, 256, 65536, 4294967296};

// Smallest code point each UTF-8 sequence length may carry, indexed by length.
constexpr std::uint32_t kMinCodePoint[] = {0, 0, 0x80, 0x800, 0x10000};
constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;
constexpr std::uint32_t kSurrogateFirst = 0xD800;
constexpr std::uint32_t kSurrogateLast = 0xDFFF;

std::uint64_t load_big_endian(const std::uint8_t* p, std::size_t width) noexcept {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | p[i];
  return value;
}

// Validates `size` bytes of UTF-8 from the start and returns the number of characters. Checks
// each sequence's lead, length, continuation bytes and code point, in that order. Marked inline so
// that Reader::text keeps it inlined beside the exported entry below.
inline std::uint64_t count_characters(const std::uint8_t* p, std::size_t size) {
  std::uint64_t characters = 0;
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t lead = p[i];
    ++characters;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t code_point;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      code_point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      code_point = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code_point = lead & 0x07u;
    } else {
      fail("UTF-8 lead");
    }
    if (size - i < length) fail("UTF-8 truncation");
    for (std::size_t k = 1; k < length; ++k) {
      const std::uint8_t next = p[i + k];
      if ((next & 0xC0u) != 0x80u) fail("UTF-8 continuation");
      code_point = code_point << 6 | (next & 0x3Fu);
    }
    if (code_point < kMinCodePoint[length] || (code_point >= kSurrogateFirst && code_point <= kSurrogateLast) ||
        code_point > kMaxCodePoint) {
      fail("UTF-8 codepoint");
    }
    i += length;
  }
  return characters;
}

}  // namespace

std::uint64_t utf8_characters(const std::uint8_t* p, std::size_t size) { return count_characters(p, size); }

std::uint64_t Reader::long_argument(unsigned info) {
  if (info > kLongestWidth) fail("CBOR length");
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
  // length > kMaxCharacterBytes * max_characters, written so that no limit can overflow it.
  const bool too_long = length != 0 && (length - 1) / kMaxCharacterBytes >= max_characters;
  if (length == 0 || too_long || length > static_cast<std::uint64_t>(end_ - pos_)) fail("text length");
  std::string copy(reinterpret_cast<const char*>(pos_), static_cast<std::size_t>(length));
  pos_ += length;
  const std::uint64_t characters =
      count_characters(reinterpret_cast<const std::uint8_t*>(copy.data()), copy.size());
  if (characters > max_characters) fail("text characters");
  return copy;
}

}  // namespace kavor_wire
