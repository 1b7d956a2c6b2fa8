#include "runtime/json_writer.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

namespace kavor_json {
namespace {

// Every number carries 17 significant digits, enough to read back the same double, and never
// the shortest text that would: documents of the same values are the same bytes everywhere.
constexpr int kSignificantDigits = 17;
// The longest %.17g text is 24 characters ("-1.2345678901234567e-308"); 64 leaves room.
constexpr std::size_t kNumberBuffer = 64;
// A u64 has at most 20 decimal digits.
constexpr std::size_t kIntegerBuffer = 20;
// Control bytes are escaped as \u00 followed by two lower-case hex digits.
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr unsigned char kFirstPrintable = 0x20;

bool needs_escape(unsigned char byte) { return byte < kFirstPrintable || byte == '"' || byte == '\\'; }

}  // namespace

Writer& Writer::number(double value) {
  // Written so that a NaN fails the comparison too.
  if (!(std::fabs(value) <= DBL_MAX)) throw std::invalid_argument("non-finite output value");
  char buffer[kNumberBuffer];
  // std::to_chars is the %.17g conversion without the locale: the point is always '.'.
  const std::to_chars_result result =
      std::to_chars(buffer, buffer + kNumberBuffer, value, std::chars_format::general, kSignificantDigits);
  if (result.ec != std::errc{}) throw std::runtime_error("output number encoding failed");
  text_.append(buffer, result.ptr);
  const bool reads_as_real =
      std::any_of(buffer, result.ptr, [](char c) { return c == '.' || c == 'e' || c == 'E'; });
  if (!reads_as_real) text_.append(".0");
  return *this;
}

Writer& Writer::integer(std::uint64_t value) {
  char buffer[kIntegerBuffer];
  const std::to_chars_result result = std::to_chars(buffer, buffer + kIntegerBuffer, value);
  text_.append(buffer, result.ptr);
  return *this;
}

Writer& Writer::decimal_text(std::uint64_t value) {
  char buffer[kIntegerBuffer + 2];
  buffer[0] = '"';
  char* end = std::to_chars(buffer + 1, buffer + 1 + kIntegerBuffer, value).ptr;
  *end++ = '"';
  text_.append(buffer, end);
  return *this;
}

Writer& Writer::quoted(std::string_view bytes) {
  text_.push_back('"');
  // Runs of bytes that need no escape are appended whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (!needs_escape(byte)) continue;
    text_.append(bytes.data() + run, i - run);
    if (byte < kFirstPrintable) {
      const char escape[] = {'\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
      text_.append(escape, sizeof escape);
    } else {
      const char escape[] = {'\\', static_cast<char>(byte)};
      text_.append(escape, sizeof escape);
    }
    run = i + 1;
  }
  text_.append(bytes.data() + run, bytes.size() - run);
  text_.push_back('"');
  return *this;
}

}  // namespace kavor_json
