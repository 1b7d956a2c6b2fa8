#include "runtime/encoding/json_writer.h"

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

// The eight decimal digits of `value` < 10^8, leading zeros included, one a byte, the first in
// the lowest: digit values 0..9, not yet characters. Each step divides all lanes of the word at
// once: by 10^4 into two 32-bit lanes, by 100 (n * 10486 >> 20 is n / 100 for n < 10^4) into
// four 16-bit lanes, by 10 (n * 103 >> 10 is n / 10 for n < 100) into eight bytes; no lane
// overflows into the next.
std::uint64_t eight_digits(std::uint32_t value) {
  const std::uint64_t quarters = (value / 10000) | std::uint64_t{value % 10000} << 32;
  const std::uint64_t hundreds = (quarters * 10486 >> 20) & 0x0000'007F'0000'007Fu;
  const std::uint64_t pairs = hundreds | (quarters - hundreds * 100) << 16;
  const std::uint64_t tens = (pairs * 103 >> 10) & 0x000F'000F'000F'000Fu;
  return tens | (pairs - tens * 10) << 8;
}

constexpr std::uint64_t kZeroCharacters = 0x3030'3030'3030'3030u;  // '0' in every byte

// Stores the bytes of `value`, lowest first; the digit words are laid out for that order.
static_assert(std::endian::native == std::endian::little, "digit words are stored lowest byte first");
void store(char* out, Uint128 value) { std::memcpy(out, &value, sizeof value); }
void store(char* out, std::uint64_t value) { std::memcpy(out, &value, sizeof value); }

// m * 2^e * 10^k split into its integer part and the side of one half its fraction lies on.
struct Scaled {
  bool fits = false;  // false: the integer part needs more than 64 bits, or the fraction more than 63
  std::uint64_t whole = 0;
  int against_half = 0;  // -1 below one half (also no fraction), 0 exactly one half, 1 above
};

// For 0 <= k <= kMaxScale. m * 2^e * 10^k = m * 5^k * 2^(e + k): the product m * 5^k is exact
// in 128 bits, the power of two a shift, the fraction the bits shifted out. For the exponents
// the exact path takes the fraction has at most 62 bits and the integer part below 10^18, so
// the `fits` checks never fail there; they keep every shift defined whatever the arguments.
[[gnu::always_inline]] inline Scaled scale(std::uint64_t m, int e, int k) {
  const Uint128 product = static_cast<Uint128>(m) * kPowersOf5[static_cast<std::size_t>(k)];
  const auto high = static_cast<std::uint64_t>(product >> 64);
  const auto low = static_cast<std::uint64_t>(product);
  const int shift = e + k;
  if (shift >= 0) {
    if (high != 0 || shift >= 64 || low > (~std::uint64_t{0} >> shift)) return {};
    return {true, low << shift, -1};
  }
  const int right = -shift;
  if (right >= 64 || (high >> right) != 0) return {};
  const std::uint64_t whole = low >> right | high << (64 - right);
  const std::uint64_t fraction = low & ((std::uint64_t{1} << right) - 1);
  const std::uint64_t half = std::uint64_t{1} << (right - 1);
  return {true, whole, fraction < half ? -1 : (fraction == half ? 0 : 1)};
}

// The body of exact_number, inlined into put_number.
[[gnu::always_inline]] inline char* exact(char* out, double value) noexcept {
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
  if (x < kExactMinExponent || x > kExactMaxExponent) return nullptr;
  Scaled scaled = scale(m, e, 16 - x);
  if (scaled.fits && scaled.whole >= kDigitsBound) {
    if (++x > kExactMaxExponent) return nullptr;
    scaled = scale(m, e, 16 - x);
  }
  // Not reached with the estimate above; the layout below relies on it.
  if (!scaled.fits || scaled.whole < kLeastDigits || scaled.whole >= kDigitsBound) return nullptr;

  // Round half to even on the exact remainder, as the general %g conversion does; rounding up to
  // 10^17 raises the exponent and leaves 1 followed by zeros.
  std::uint64_t digits = scaled.whole;
  if (scaled.against_half > 0 || (scaled.against_half == 0 && (digits & 1) != 0)) ++digits;
  if (digits == kDigitsBound) {
    digits = kLeastDigits;
    ++x;
  }

  // The first digit, and the other 16 as characters in one 128-bit word, first in the lowest byte.
  // Everything below is stored straight into `out`, never read back: 16-byte stores at any
  // offset, later ones overwriting what earlier ones put beyond the text.
  const std::uint64_t top = digits / kTenTo8;  // the first nine digits
  const char first = static_cast<char>('0' + top / kTenTo8);
  const std::uint64_t middle = eight_digits(static_cast<std::uint32_t>(top % kTenTo8));
  const std::uint64_t last = eight_digits(static_cast<std::uint32_t>(digits % kTenTo8));
  // Without trailing zeros; the first digit is never zero.
  int significant = 1;
  if (last != 0) {
    significant = 17 - std::countl_zero(last) / 8;
  } else if (middle != 0) {
    significant = 9 - std::countl_zero(middle) / 8;
  }
  const Uint128 rest = static_cast<Uint128>(last + kZeroCharacters) << 64 | (middle + kZeroCharacters);

  char* p = out;
  if ((bits >> 63) != 0) *p++ = '-';
  p[0] = first;
  if (x >= 0 && x < kSignificantDigits) {
    // Fixed, X + 1 digits before the point; ".0" when no fraction digit remains.
    store(p + 1, rest);
    const int fraction = significant - (x + 1);
    if (fraction <= 0) {
      std::memcpy(p + x + 1, ".0", 2);
      return p + x + 3;
    }
    p[x + 1] = '.';
    store(p + x + 2, rest >> (8 * x));
    return p + x + 2 + fraction;
  }
  if (x >= -4 && x < 0) {
    // Fixed, "0." and -X - 1 zeros before the digits.
    store(p, std::uint64_t{0x3030'3030'3030'2E30u});  // "0.000000"
    p[1 - x] = first;
    store(p + 2 - x, rest);
    return p + 1 - x + significant;
  }
  // Scientific: one digit, the others after a point when any remain, and an exponent of at least
  // two digits with its sign.
  if (significant > 1) {
    p[1] = '.';
    store(p + 2, rest);
    p += significant + 1;
  } else {
    ++p;
  }
  *p++ = 'e';
  *p++ = x < 0 ? '-' : '+';
  int magnitude = x < 0 ? -x : x;
  if (magnitude >= 100) {
    *p++ = static_cast<char>('0' + magnitude / 100);
    magnitude %= 100;
  }
  std::memcpy(p, &kDigitPairs[2 * magnitude], 2);
  return p + 2;
}

}  // namespace

char* exact_number(char* out, double value) noexcept { return exact(out, value); }

char* put_number(char* out, double value) {
  // Written so that a NaN fails the comparison too.
  if (!(std::fabs(value) <= DBL_MAX)) throw std::invalid_argument("non-finite output value");
  static_assert(kNumberRoom >= kNumberBuffer + 2 && kNumberRoom >= kExactRoom, "room for either path");
  if (char* const end = exact(out, value)) return end;
  // std::to_chars is the %.17g conversion without the locale: the point is always '.'.
  const std::to_chars_result result =
      std::to_chars(out, out + kNumberBuffer, value, std::chars_format::general, kSignificantDigits);
  if (result.ec != std::errc{}) throw std::runtime_error("output number encoding failed");
  char* end = result.ptr;
  if (std::none_of(out, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; })) end = put(end, ".0");
  return end;
}

char* put_long_integer(char* out, std::uint64_t value) {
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

Writer& Writer::decimal_text(std::uint64_t value) {
  return compose(kIntegerRoom + 2, [value](char* out) {
    *out = '"';
    char* end = put_integer(out + 1, value);
    *end = '"';
    return end + 1;
  });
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
