// Writer::number against the general conversion it must reproduce byte for byte: std::to_chars
// with 17 significant digits plus the ".0" rule, for a table of boundaries (notation switches,
// exact ties, the ends of the exact integer path) and for millions of generated values. Set
// KAVOR_NUMBER_CHECK_SCALE=N to multiply the generated values by N for a longer manual check.

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "runtime/encoding/json_writer.h"

namespace {

using kavor_json::Writer;

// The bytes `number` wrote before it had an exact path of its own.
std::string reference(double value) {
  char buffer[64];
  const std::to_chars_result result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
  std::string text(buffer, result.ptr);
  if (text.find_first_of(".eE") == std::string::npos) text += ".0";
  return text;
}

std::string written(double value) {
  Writer out;
  out.number(value);
  return std::string(out.text());
}

bool takes_exact_path(double value) {
  char buffer[kavor_json::kExactRoom];
  return kavor_json::exact_number(buffer, value) != nullptr;
}

enum class Path { kExact, kGeneral, kEither };

struct Boundary {
  const char* name;
  double value;
  const char* text;
  Path path;
};

const Boundary kBoundaries[] = {
    // Fixed and scientific notation, either side of each switch.
    {"10^-4, fixed", 0.0001, "0.0001", Path::kExact},
    {"just below 10^-4, scientific", 9.9999999999999991e-05, "9.9999999999999991e-05", Path::kExact},
    {"10^-3", 0.001, "0.001", Path::kExact},
    {"below 10^16, one fraction digit left", 9999999999999998.0, "9999999999999998.0", Path::kExact},
    {"10^16, no fraction digit", 1e16, "10000000000000000.0", Path::kExact},
    {"largest double below 10^17", 99999999999999984.0, "99999999999999984.0", Path::kExact},
    {"10^17, scientific", 1e17, "1e+17", Path::kGeneral},
    {"just above 10^17", 100000000000000016.0, "1.0000000000000002e+17", Path::kGeneral},
    {"negative, fixed", -1439.5, "-1439.5", Path::kExact},
    {"negative, scientific", -1e-5, "-1.0000000000000001e-05", Path::kExact},
    {"integer part only", 123.0, "123.0", Path::kExact},
    {"every digit in the integer part", 12345678901234568.0, "12345678901234568.0", Path::kExact},
    // Exact ties at the 18th significant digit: dyadic rationals a / 2^j with 18 digits, the last
    // a 5. Round half to even: the 17th digit stays when even, goes up when odd.
    {"tie, 17th digit even", 1.00000762939453125, "1.0000076293945312", Path::kExact},
    {"tie, 17th digit odd", 1.00002288818359375, "1.0000228881835938", Path::kExact},
    {"tie below 10^-3, odd", 0.000100612640380859375, "0.00010061264038085938", Path::kExact},
    {"tie in scientific notation, odd", 1.02519989013671875e-05, "1.0251998901367188e-05", Path::kExact},
    {"tie in scientific notation, even", 1.07288360595703125e-05, "1.0728836059570312e-05", Path::kExact},
    {"tie at 10^15, even", 1000000000000000.25, "1000000000000000.2", Path::kExact},
    {"tie at 10^15, odd", 1000000000000000.75, "1000000000000000.8", Path::kExact},
    {"tie at 2^-25", 2.98023223876953125e-08, "2.9802322387695312e-08", Path::kExact},
    {"tie at 3 * 2^-25", 8.94069671630859375e-08, "8.9406967163085938e-08", Path::kExact},
    // The low end of the exact path: decimal exponent -10 always, -11 when the binary exponent
    // already says so.
    {"10^-10", 1e-10, "1e-10", Path::kExact},
    {"3 * 10^-11", 3e-11, "3e-11", Path::kEither},
    {"10^-11", 1e-11, "9.9999999999999994e-12", Path::kEither},
    {"10^-12", 1e-12, "9.9999999999999998e-13", Path::kGeneral},
    {"a double below 10^-14 rounding up to it", 1e-14, "1e-14", Path::kGeneral},
    // Zero, subnormals and the far ends take the general path.
    {"zero", 0.0, "0.0", Path::kGeneral},
    {"negative zero", -0.0, "-0.0", Path::kGeneral},
    {"smallest subnormal", std::numeric_limits<double>::denorm_min(), "4.9406564584124654e-324", Path::kGeneral},
    {"largest subnormal", 2.2250738585072009e-308, "2.2250738585072009e-308", Path::kGeneral},
    {"smallest normal", DBL_MIN, "2.2250738585072014e-308", Path::kGeneral},
    {"largest finite", DBL_MAX, "1.7976931348623157e+308", Path::kGeneral},
};

TEST(JsonNumber, Boundaries) {
  for (const Boundary& b : kBoundaries) {
    EXPECT_EQ(written(b.value), b.text) << b.name;
    EXPECT_EQ(reference(b.value), b.text) << b.name << ": the table disagrees with the general conversion";
    if (b.path != Path::kEither) {
      EXPECT_EQ(takes_exact_path(b.value), b.path == Path::kExact) << b.name;
    }
  }
}

// How many values each generator below yields: a few seconds in all, also under the sanitizers.
std::uint64_t generated(std::uint64_t base) {
  const char* scale = std::getenv("KAVOR_NUMBER_CHECK_SCALE");
  return scale == nullptr ? base : base * std::strtoull(scale, nullptr, 10);
}

// Checks `number` against the reference for one value, and that every value from 10^-10 up to
// below 10^17 takes the exact path. Stops the generator at the first difference.
class Checker {
 public:
  bool operator()(double value) {
    if (!std::isfinite(value)) return true;
    const std::size_t before = out_.text().size();
    out_.number(value);
    const std::string_view text = out_.text().substr(before);
    if (text != reference(value)) {
      ADD_FAILURE() << "bits 0x" << std::hex << std::bit_cast<std::uint64_t>(value) << ": wrote " << text
                    << ", expected " << reference(value);
      return false;
    }
    const double magnitude = std::fabs(value);
    if (magnitude >= 1e-10 && magnitude < 1e17 && !takes_exact_path(value)) {
      ADD_FAILURE() << "bits 0x" << std::hex << std::bit_cast<std::uint64_t>(value) << " missed the exact path";
      return false;
    }
    if (out_.text().size() > kRestart) out_ = Writer();
    return true;
  }

 private:
  static constexpr std::size_t kRestart = 1 << 16;
  Writer out_;
};

TEST(JsonNumber, RandomBitPatterns) {
  std::mt19937_64 rng(13);
  Checker check;
  for (std::uint64_t n = generated(1'000'000); n-- != 0;) {
    if (!check(std::bit_cast<double>(rng()))) return;
  }
}

// Random fractions with binary exponents from 2^-40 to 2^60: everything the exact path covers
// and a little beyond both of its ends.
TEST(JsonNumber, RandomBitPatternsAroundTheExactRange) {
  std::mt19937_64 rng(17);
  std::uniform_int_distribution<int> binary_exponent(-40, 60);
  Checker check;
  for (std::uint64_t n = generated(1'000'000); n-- != 0;) {
    const auto biased = static_cast<std::uint64_t>(binary_exponent(rng) + 1023);
    const std::uint64_t bits = (rng() & 0x800F'FFFF'FFFF'FFFFu) | biased << 52;
    if (!check(std::bit_cast<double>(bits))) return;
  }
}

// The doubles nearest each power of ten from 10^-15 to 10^18 and 64 neighbours on either side.
TEST(JsonNumber, NearPowersOfTen) {
  Checker check;
  for (int p = -15; p <= 18; ++p) {
    const std::string text = "1e" + std::to_string(p);
    double power = 0;
    std::from_chars(text.data(), text.data() + text.size(), power);
    double below = power;
    double above = power;
    for (int k = 0; k < 64; ++k) {
      below = std::nextafter(below, 0.0);
      above = std::nextafter(above, 1e300);
      if (!check(power) || !check(below) || !check(above) || !check(-below)) return;
    }
  }
}

// a / 2^j for odd a: exactly j decimals, the last a 5. With 18 significant digits (j = 17 - X)
// they are exact ties at the 17th; with more they lie just beside one.
TEST(JsonNumber, DyadicTiesAndNearTies) {
  std::mt19937_64 rng(19);
  Checker check;
  const std::uint64_t per_exponent = generated(20'000);
  for (int x = -10; x <= 15; ++x) {
    for (int extra = 0; extra <= 3; ++extra) {
      const int j = 17 - x + extra;
      // Odd numerators a with 10^x <= a / 2^j < 10^(x+1) and a < 2^53.
      const double least = std::ldexp(std::pow(10.0, x), j);
      const double bound = std::min(std::ldexp(std::pow(10.0, x + 1), j), 9007199254740992.0);
      if (bound <= least) continue;
      std::uniform_int_distribution<std::uint64_t> numerator(static_cast<std::uint64_t>(std::ceil(least)),
                                                             static_cast<std::uint64_t>(bound) - 1);
      for (std::uint64_t n = 0; n < per_exponent; ++n) {
        const double value = std::ldexp(static_cast<double>(numerator(rng) | 1), -j);
        if (!check(value) || !check(-value)) return;
      }
    }
  }
}

// What documents carry: metres, pixels, intensity sums, angles, residuals and milliseconds, as
// uniform reals and as the short decimals and binary fractions that measurements often are.
TEST(JsonNumber, TypicalMagnitudes) {
  std::mt19937_64 rng(23);
  Checker check;
  std::uniform_real_distribution<double> metres(-10.0, 10.0);
  std::uniform_real_distribution<double> pixels(0.0, 1440.0);
  std::uniform_real_distribution<double> sums(0.0, 1e7);
  std::uniform_real_distribution<double> degrees(0.0, 180.0);
  std::uniform_real_distribution<double> residuals(0.0, 2.0);
  std::uniform_int_distribution<std::uint64_t> nanoseconds(0, 100'000'000'000);
  std::uniform_int_distribution<std::uint64_t> sub_pixels(0, 1440 * 1024);
  std::uniform_int_distribution<std::uint64_t> decimals(0, 100'000'000);
  std::uniform_int_distribution<int> places(0, 8);
  for (std::uint64_t n = generated(200'000); n-- != 0;) {
    const double values[] = {
        metres(rng),
        pixels(rng),
        sums(rng),
        degrees(rng),
        residuals(rng),
        static_cast<double>(nanoseconds(rng)) / 1e6,
        static_cast<double>(sub_pixels(rng)) / 1024.0,
        static_cast<double>(decimals(rng)) / std::pow(10.0, places(rng)),
    };
    for (const double value : values) {
      if (!check(value)) return;
    }
  }
}

}  // namespace
