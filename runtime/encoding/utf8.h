#pragma once

// Texts of the encoding: the one strict UTF-8 check of the runtime, and the text rule of the
// observation encoding built on it. The CBOR reader, the CBOR profile check, calibration names,
// output texts and journal paths all judge text here.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/encoding/cbor.h"

namespace kavor_wire {

// A UTF-8 character is at most this many bytes, which bounds a text's byte length.
inline constexpr std::uint64_t kMaxCharacterBytes = 4;

namespace utf8_detail {
// Smallest code point each UTF-8 sequence length may carry, indexed by length.
inline constexpr std::uint32_t kMinCodePoint[] = {0, 0, 0x80, 0x800, 0x10000};
inline constexpr std::uint32_t kMaxCodePoint = 0x10FFFF;
inline constexpr std::uint32_t kSurrogateFirst = 0xD800;
inline constexpr std::uint32_t kSurrogateLast = 0xDFFF;
}  // namespace utf8_detail

// Validates the `size` bytes at `p` as strict UTF-8 and returns their number of characters (0 for
// none). Checks each sequence's lead, length, continuation bytes and code point, in that order:
// overlong forms, surrogates, code points above U+10FFFF and cut sequences throw Malformed ("UTF-8
// lead", "UTF-8 truncation", "UTF-8 continuation", "UTF-8 codepoint"); no byte outside the range
// is read. Inline, so that the reader's text loop keeps it inlined.
inline std::uint64_t utf8_characters(const std::uint8_t* p, std::size_t size) {
  using namespace utf8_detail;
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

// The encoding's rule for a text: 1 to kMaxCharacterBytes x `max_characters` bytes of strict UTF-8
// holding at most `max_characters` characters. Throws Malformed ("text length", a UTF-8 message or
// "text characters"), the messages of the reader's text; any limit is accepted without overflow.
inline void check_text(std::string_view text, std::uint64_t max_characters) {
  const std::uint64_t length = text.size();
  // length > kMaxCharacterBytes * max_characters, written so that no limit can overflow it.
  const bool too_long = length != 0 && (length - 1) / kMaxCharacterBytes >= max_characters;
  if (length == 0 || too_long) fail("text length");
  if (utf8_characters(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) > max_characters) {
    fail("text characters");
  }
}

}  // namespace kavor_wire
