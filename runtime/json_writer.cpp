#include "runtime/json_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

namespace kavor_json {
namespace {

__extension__ typedef unsigned __int128 Uint128;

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
constexpr std::size_t kLongestEscape = 6;
// The room made at a time beyond what an operation needs, so that zero-filling it costs about
// as much as the text itself and happens a few times per document.
constexpr std::size_t kGrowStep = 4096;

// The binary64 layout.
constexpr std::uint64_t kFractionMask = (std::uint64_t{1} << 52) - 1;
constexpr std::uint64_t kHiddenBit = std::uint64_t{1} << 52;
constexpr int kExponentBits = 0x7FF;
constexpr int kExponentBias = 1023;
constexpr int kFractionBits = 52;

// The 17 significant digits as an integer lie in [10^16, 10^17).
constexpr std::uint64_t kLeastDigits = 10'000'000'000'000'000;
constexpr std::uint64_t kDigitsBound = 100'000'000'000'000'000;
constexpr std::uint64_t kTenTo8 = 100'000'000;

// 5^k for the scales 10^k = 5^k * 2^k of the exact path, k = 16 - X for the decimal exponents
// X it covers; 5^27 is the largest power of five below 2^64.
constexpr int kMaxScale = 16 - kExactMinExponent;
constexpr auto kPowersOf5 = [] {
  std::array<std::uint64_t, kMaxScale + 1> powers{};
  std::uint64_t p = 1;
  for (auto& power : powers) {
    power = p;
    p *= 5;
  }
  return powers;
}();
static_assert(kMaxScale == 27 && kPowersOf5[kMaxScale] == 7'450'580'596'923'828'125u,
              "5^k must fit 64 bits, so that m * 5^k (m < 2^53) fits 128");

bool needs_escape(unsigned char byte) { return byte < kFirstPrintable || byte == '"' || byte == '\\'; }

// The decimal digits of `value` from `out` on; returns their end.
char* write_digits(char* out, std::uint64_t value) {
  int digits = 1;
  for (std::uint64_t bound = 10; digits < 20 && value >= bound; bound *= 10) ++digits;
  char* const end = out + digits;
  char* p = end;
  while (value >= 100) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * (value % 100)], 2);
    value /= 100;
  }
  if (value >= 10) {
    std::memcpy(p - 2, &kDigitPairs[2 * value], 2);
  } else {
    p[-1] = static_cast<char>('0' + value);
  }
  return end;
}

// Exactly eight digits of `value` < 10^8, leading zeros included.
void write_eight(char* out, std::uint32_t value) {
  const std::uint32_t high = value / 10000;
  const std::uint32_t low = value % 10000;
  std::memcpy(out, &kDigitPairs[2 * (high / 100)], 2);
  std::memcpy(out + 2, &kDigitPairs[2 * (high % 100)], 2);
  std::memcpy(out + 4, &kDigitPairs[2 * (low / 100)], 2);
  std::memcpy(out + 6, &kDigitPairs[2 * (low % 100)], 2);
}

// m * 2^e * 10^k split into its integer part and the side of one half its fraction lies on.
struct Scaled {
  Uint128 whole;
  int against_half;  // -1 below one half (also no fraction), 0 exactly one half, 1 above
};

// For 0 <= k <= kMaxScale and -128 < e + k < 128. m * 2^e * 10^k = m * 5^k * 2^(e + k): the
// product m * 5^k is exact in 128 bits, the power of two a shift, its fraction the bits shifted
// out.
Scaled scale(std::uint64_t m, int e, int k) {
  const Uint128 product = static_cast<Uint128>(m) * kPowersOf5[static_cast<std::size_t>(k)];
  const int shift = e + k;
  if (shift >= 0) return {product << shift, -1};
  const int right = -shift;
  const Uint128 whole = product >> right;
  const Uint128 fraction = product - (whole << right);
  const Uint128 half = static_cast<Uint128>(1) << (right - 1);
  return {whole, fraction < half ? -1 : (fraction == half ? 0 : 1)};
}

}  // namespace

char* exact_number(char* out, double value) noexcept {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const int biased = static_cast<int>(bits >> kFractionBits) & kExponentBits;
  // Zero, subnormals and non-finite values take the general path.
  if (biased == 0 || biased == kExponentBits) return nullptr;
  const std::uint64_t m = (bits & kFractionMask) | kHiddenBit;
  const int e = biased - kExponentBias - kFractionBits;  // |value| = m * 2^e
  const int binary_exponent = biased - kExponentBias;    // floor(log2 |value|)
  // floor(binary_exponent * log10 2), with 78913 / 2^18 for log10 2 (within 3e-6, which moves no
  // floor for the binary exponents that reach the scaling): the decimal exponent X of |value|
  // is this or one more. The checks after the scaling hold whatever the estimate.
  int x = (binary_exponent * 78913) >> 18;
  // Every case below keeps the shifts of `scale` far inside 128 bits: e lies in -89..4.
  if (x < kExactMinExponent || x > kExactMaxExponent) return nullptr;
  Scaled scaled = scale(m, e, 16 - x);
  if (scaled.whole >= kDigitsBound) {
    if (++x > kExactMaxExponent) return nullptr;
    scaled = scale(m, e, 16 - x);
  }
  // Not reached with the estimate above; the layout below relies on it.
  if (scaled.whole < kLeastDigits || scaled.whole >= kDigitsBound) return nullptr;

  // Round half to even on the exact remainder, as the general %g conversion does; rounding up to
  // 10^17 raises the exponent and leaves 1 followed by zeros.
  auto digits = static_cast<std::uint64_t>(scaled.whole);
  if (scaled.against_half > 0 || (scaled.against_half == 0 && (digits & 1) != 0)) ++digits;
  if (digits == kDigitsBound) {
    digits = kLeastDigits;
    ++x;
  }

  // The 17 digits, then zeros, so that fixed-size copies of 16 from any digit stay defined.
  char d[40] = {};
  const std::uint64_t top = digits / kTenTo8;  // the first nine digits
  d[0] = static_cast<char>('0' + top / kTenTo8);
  write_eight(d + 1, static_cast<std::uint32_t>(top % kTenTo8));
  write_eight(d + 9, static_cast<std::uint32_t>(digits - top * kTenTo8));
  int significant = kSignificantDigits;  // without trailing zeros; the first digit is not zero
  while (d[significant - 1] == '0') --significant;

  char* p = out;
  if ((bits >> 63) != 0) *p++ = '-';
  if (x >= 0 && x < kSignificantDigits) {
    // Fixed, X + 1 digits before the point; ".0" when no fraction digit remains.
    std::memcpy(p, d, kSignificantDigits);
    p += x + 1;
    *p++ = '.';
    const int fraction = significant - (x + 1);
    if (fraction <= 0) {
      *p++ = '0';
    } else {
      std::memcpy(p, d + x + 1, 16);
      p += fraction;
    }
  } else if (x >= -4 && x < 0) {
    // Fixed, "0." and -X - 1 zeros before the digits.
    std::memcpy(p, "0.000", 5);
    p += 1 - x;
    std::memcpy(p, d, kSignificantDigits);
    p += significant;
  } else {
    // Scientific: one digit, the others after a point when any remain, and an exponent of at
    // least two digits with its sign.
    *p++ = d[0];
    if (significant > 1) {
      *p++ = '.';
      std::memcpy(p, d + 1, 16);
      p += significant - 1;
    }
    *p++ = 'e';
    *p++ = x < 0 ? '-' : '+';
    int magnitude = x < 0 ? -x : x;
    if (magnitude >= 100) {
      *p++ = static_cast<char>('0' + magnitude / 100);
      magnitude %= 100;
    }
    std::memcpy(p, &kDigitPairs[2 * magnitude], 2);
    p += 2;
  }
  return p;
}

Writer& Writer::number(double value) {
  // Written so that a NaN fails the comparison too.
  if (!(std::fabs(value) <= DBL_MAX)) throw std::invalid_argument("non-finite output value");
  static_assert(kNumberBuffer + 2 >= kExactRoom, "room for either path");
  char* const start = room(kNumberBuffer + 2);
  char* end = exact_number(start, value);
  if (end == nullptr) {
    // std::to_chars is the %.17g conversion without the locale: the point is always '.'.
    const std::to_chars_result result =
        std::to_chars(start, start + kNumberBuffer, value, std::chars_format::general, kSignificantDigits);
    if (result.ec != std::errc{}) throw std::runtime_error("output number encoding failed");
    end = result.ptr;
    const bool reads_as_real = std::any_of(start, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; });
    if (!reads_as_real) {
      *end++ = '.';
      *end++ = '0';
    }
  }
  size_ += static_cast<std::size_t>(end - start);
  return *this;
}

Writer& Writer::long_integer(std::uint64_t value) {
  char* const start = room(kIntegerBuffer);
  size_ += static_cast<std::size_t>(write_digits(start, value) - start);
  return *this;
}

Writer& Writer::decimal_text(std::uint64_t value) {
  char* const start = room(kIntegerBuffer + 2);
  start[0] = '"';
  char* end = write_digits(start + 1, value);
  *end++ = '"';
  size_ += static_cast<std::size_t>(end - start);
  return *this;
}

Writer& Writer::quoted(std::string_view bytes) {
  const auto escape =
      std::find_if(bytes.begin(), bytes.end(), [](char c) { return needs_escape(static_cast<unsigned char>(c)); });
  if (escape == bytes.end()) {
    // The usual text: nothing to escape, copied whole.
    char* const start = room(bytes.size() + 2);
    start[0] = '"';
    std::memcpy(start + 1, bytes.data(), bytes.size());
    start[bytes.size() + 1] = '"';
    size_ += bytes.size() + 2;
    return *this;
  }
  char* const start = room(bytes.size() * kLongestEscape + 2);
  char* p = start;
  *p++ = '"';
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (!needs_escape(byte)) {
      *p++ = c;
    } else if (byte < kFirstPrintable) {
      const char escaped[] = {'\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
      std::memcpy(p, escaped, sizeof escaped);
      p += sizeof escaped;
    } else {
      *p++ = '\\';
      *p++ = c;
    }
  }
  *p++ = '"';
  size_ += static_cast<std::size_t>(p - start);
  return *this;
}

void Writer::grow(std::size_t bytes) {
  // Past its capacity the string grows geometrically, so the text is copied a few times at most.
  buffer_.resize(size_ + std::max(bytes, kGrowStep));
}

}  // namespace kavor_json
