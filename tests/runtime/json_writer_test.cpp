// The JSON writer: numbers against a table (also under a comma-decimal locale), integers, texts
// with every escape, chaining and refusals; and the strict checker the document tests rely on.

#include <gtest/gtest.h>

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale>
#include <optional>
#include <stdexcept>
#include <string>

#include "runtime/encoding/json_writer.h"
#include "support/json_check.h"

#if defined(__SANITIZE_ADDRESS__)
// KAVOR_TEST_LEAK_CHECK is defined when AddressSanitizer is on, whether GCC reports it through
// __SANITIZE_ADDRESS__ or Clang through __has_feature. It gates the LeakSanitizer header and the
// scoped disabler in CommaLocale.
#define KAVOR_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// __has_feature is tested only inside its own nested #if because a compiler that lacks it could
// not evaluate a combined condition.
#define KAVOR_TEST_LEAK_CHECK 1
#endif
#endif
#ifdef KAVOR_TEST_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using kavor_json::Writer;

// One table row: the double handed to Writer::number and the exact text that call must append.
struct NumberCase {
  double value;
  const char* text;
};

// Every value gets 17 significant digits before trailing zeros go, never the shortest text.
const NumberCase kNumbers[] = {
    {1.0, "1.0"},
    {100.0, "100.0"},
    {2.0, "2.0"},
    {0.0, "0.0"},
    {-0.0, "-0.0"},
    {-1.5, "-1.5"},
    {0.5, "0.5"},
    {0.1, "0.10000000000000001"},
    {0.3, "0.29999999999999999"},
    {1439.5, "1439.5"},
    {1234.5678, "1234.5678"},
    {1439.999999999999, "1439.9999999999991"},
    // Around the switch to exponent form: fixed for decimal exponents -4 to 16.
    {1e15, "1000000000000000.0"},
    {9999999999999998.0, "9999999999999998.0"},
    {1e16, "10000000000000000.0"},
    {99999999999999990.0, "99999999999999984.0"},
    {1e17, "1e+17"},
    {123456789012345678.0, "1.2345678901234568e+17"},
    {1e22, "1e+22"},
    {1e23, "9.9999999999999992e+22"},
    {1e100, "1e+100"},
    {0.001, "0.001"},
    {0.0001, "0.0001"},
    {0.00010000000000000002, "0.00010000000000000002"},
    {9.9999999999999995e-05, "9.9999999999999991e-05"},
    {0.000099999, "9.9999000000000003e-05"},
    {1e-5, "1.0000000000000001e-05"},
    {-1e-7, "-9.9999999999999995e-08"},
    {1e-100, "1e-100"},
    // The ends of the range: largest finite, smallest normal, subnormals.
    {DBL_MAX, "1.7976931348623157e+308"},
    {-DBL_MAX, "-1.7976931348623157e+308"},
    {DBL_MIN, "2.2250738585072014e-308"},
    {2.2250738585072009e-308, "2.2250738585072009e-308"},
    {3.0e-310, "2.9999999999999908e-310"},
    {std::numeric_limits<double>::denorm_min(), "4.9406564584124654e-324"},
};

// Each row gets a fresh Writer so that no text carries over from the row before and a failure
// names its value. The plain test and the comma-locale test share this function, so both check the
// identical table.
void expect_number_table() {
  for (const NumberCase& c : kNumbers) {
    Writer out;
    out.number(c.value);
    EXPECT_EQ(out.text(), c.text) << "value " << c.value;
  }
}

TEST(JsonWriter, NumberTable) { expect_number_table(); }

// The comma-decimal locale that the build makes under KAVOR_TEST_LOCALE_DIR, made current for the
// scope. LOCPATH is set to that directory whatever the environment holds, so the binary run by hand
// loads the same locale as under ctest; the environment's LOCPATH comes back at the end.
class CommaLocale {
 public:
  // The same name goes to both setlocale and std::locale. The snprintf check in the test, not this
  // name, proves that the decimal separator is a comma.
  static constexpr const char* kName = "de_DE.UTF-8";

  // The name that setlocale(LC_ALL, nullptr) returns is copied into a std::string at once, because
  // the next setlocale call may overwrite the text it points to.
  CommaLocale() : saved_c_(std::setlocale(LC_ALL, nullptr)) {
    // When LOCPATH was unset, saved_path_ stays empty, so the destructor unsets it again instead
    // of leaving an empty value behind.
    if (const char* path = std::getenv("LOCPATH")) saved_path_ = path;
    // The last argument, 1, overwrites any LOCPATH that the environment already holds.
    setenv("LOCPATH", KAVOR_TEST_LOCALE_DIR, 1);
    // The C++ global locale is replaced only after the C locale has loaded. loaded_ records this
    // so that the destructor restores saved_cpp_ only when it was actually replaced.
    if (std::setlocale(LC_ALL, kName) != nullptr) {
      loaded_ = true;
#ifdef KAVOR_TEST_LEAK_CHECK
      // glibc's newlocale, under std::locale, never frees its copy of the LOCPATH search list.
      const __lsan::ScopedDisabler the_search_list_leaks;
#endif
      // std::locale::global returns the previous global locale, which is kept for the destructor.
      saved_cpp_ = std::locale::global(std::locale(kName));
    }
  }
  // State is restored in reverse order: first the C++ global locale, then the C locale by its
  // saved name, then LOCPATH.
  ~CommaLocale() {
    if (loaded_) std::locale::global(saved_cpp_);
    std::setlocale(LC_ALL, saved_c_.c_str());
    if (saved_path_) {
      setenv("LOCPATH", saved_path_->c_str(), 1);
    } else {
      unsetenv("LOCPATH");
    }
  }
  bool loaded() const { return loaded_; }

 private:
  std::string saved_c_;
  std::optional<std::string> saved_path_;
  std::locale saved_cpp_;
  bool loaded_ = false;
};

// A missing locale makes the test skip instead of fail. Once the locale loads, formatting 1.5 with
// "%.1f" must give "1,5", which proves the locale is in effect. Only then does the table run, so a
// pass shows that the writer's output does not depend on the C locale.
TEST(JsonWriter, NumberTableUnderACommaDecimalLocale) {
  const CommaLocale locale;
  if (!locale.loaded()) {
    GTEST_SKIP() << "the locale " << CommaLocale::kName << " is not under " << KAVOR_TEST_LOCALE_DIR
                 << ": the build makes it with localedef, which needs the Debian package locales";
  }
  // Sixteen bytes are plenty for "1,5" and its terminator.
  char formatted[16];
  std::snprintf(formatted, sizeof formatted, "%.1f", 1.5);
  ASSERT_STREQ(formatted, "1,5") << "the locale " << CommaLocale::kName << " is not in effect";
  expect_number_table();
}

// NaN and both infinities must each throw std::invalid_argument with the fixed message. The text
// must stay exactly the "[" written before the call, so a refused value leaves no partial number
// behind.
TEST(JsonWriter, NonFiniteNumbersAreRefusedAndAppendNothing) {
  for (const double value : {std::nan(""), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()}) {
    Writer out;
    out.literal("[");
    try {
      out.number(value);
      ADD_FAILURE() << value << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "non-finite output value");
    }
    EXPECT_EQ(out.text(), "[");
  }
}

// integer writes bare digits and decimal_text writes the same digits inside quotes. The cases
// cover zero, the first two-digit value, 2^32 (one past the 32-bit range) and the largest
// uint64_t. For example, 10 gives the text 10,"10".
TEST(JsonWriter, IntegersAndDecimalTexts) {
  const struct {
    std::uint64_t value;
    const char* digits;
  } cases[] = {{0, "0"}, {7, "7"}, {10, "10"}, {4294967296u, "4294967296"},
               {18446744073709551615u, "18446744073709551615"}};
  for (const auto& c : cases) {
    Writer out;
    // Each call returns the writer, so the three writes chain onto one text.
    out.integer(c.value).literal(",").decimal_text(c.value);
    EXPECT_EQ(out.text(), std::string(c.digits) + ",\"" + c.digits + "\"");
  }
}

TEST(JsonWriter, QuotedEscapesEveryControlByteQuoteAndBackslash) {
  const char hex[] = "0123456789abcdef";
  for (int byte = 0; byte < 0x20; ++byte) {
    Writer out;
    out.quoted(std::string(1, static_cast<char>(byte)));
    EXPECT_EQ(out.text(), std::string("\"\\u00") + hex[byte >> 4] + hex[byte & 0xF] + "\"") << "byte " << byte;
  }
  const struct {
    const char* name;
    std::string bytes;
    const char* quoted;
  } cases[] = {
      {"empty", "", R"("")"},
      {"tab, quote, backslash, e acute", "\t\"\\\xC3\xA9", "\"\\u0009\\\"\\\\\xC3\xA9\""},
      {"line feed is never \\n", "a\nb", R"("a\u000ab")"},
      {"zero byte inside", std::string("a\0b", 3), R"("a\u0000b")"},
      {"printable ASCII, slash and DEL unchanged", " !#/~\x7F", "\" !#/~\x7F\""},
      {"four-byte UTF-8 unchanged", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"bytes from 0x80 unchecked", "\x80\xFF", "\"\x80\xFF\""},
      {"escapes at both ends", "\"x\\", R"("\"x\\")"},
  };
  // The named cases pin what must stay unchanged: the slash, DEL, multi-byte UTF-8 and any byte
  // from 0x80 up, which the writer passes through without validation.
  for (const auto& c : cases) {
    Writer out;
    out.quoted(c.bytes);
    EXPECT_EQ(out.text(), c.quoted) << c.name;
  }
}

// Every kind of write is chained into one object. release must return the whole text and leave the
// writer holding an empty text, which the last check shows.
TEST(JsonWriter, OperationsChainAndReleaseTheText) {
  Writer out(8);
  out.literal(R"({"a":)").number(0.25).literal(R"(,"b":)").integer(3).literal(R"(,"c":)").quoted("x");
  out.literal(R"(,"d":)").boolean(true).literal(R"(,"e":)").boolean(false).literal(R"(,"f":)").null().literal("}");
  const std::string expected = R"({"a":0.25,"b":3,"c":"x","d":true,"e":false,"f":null})";
  EXPECT_EQ(out.text(), expected);
  // json_problem returns an empty string for valid JSON, as the JsonCheck test below establishes.
  EXPECT_EQ(kavor_test::json_problem(out.text()), "");
  EXPECT_EQ(out.release(), expected);
  EXPECT_EQ(out.text(), "");
}

TEST(JsonCheck, AcceptsValidJsonAndNamesWhatIsWrong) {
  const char* valid[] = {
      "0", "-0", "-0.5e-3", "1E+2", "\"\"", "true", " [ 1 , null ] ", R"({"a":{"a":[]}})",
      R"({"k":"\u00e9\ud83d\ude00\/\b\f\n\r\t"})", "\"\xC3\xA9\xF0\x9F\x98\x80\"",
      R"({"\u0061":1,"b":2})",
  };
  // Each valid text is reported with the failure, so a wrong refusal shows its input.
  for (const char* text : valid) EXPECT_EQ(kavor_test::json_problem(text), "") << text;

  const struct {
    const char* text;
    const char* problem;
  } refused[] = {
      {"", "value expected at the end at byte 0"},
      {"01", "leading zero at byte 1"},
      {"1.", "digit expected at byte 2"},
      {".5", "not a value at byte 0"},
      {"+1", "not a value at byte 0"},
      {"1 2", "text after the value at byte 2"},
      {"[1,]", "not a value at byte 3"},
      {R"({"a":1,})", "key expected at byte 7"},
      {R"({"a":1,"a":2})", "duplicate key at byte 7"},
      {R"({"a":1,"\u0061":2})", "duplicate key at byte 7"},
      {"\"a\nb\"", "unescaped control byte at byte 2"},
      {R"("\x")", "bad escape at byte 2"},
      {R"("\ud800")", "lone high surrogate escape at byte 7"},
      {R"("\udc00")", "lone low surrogate escape at byte 7"},
      {"\"\xC0\x80\"", "bad UTF-8 lead byte at byte 1"},
      {"\"\xED\xA0\x80\"", "bad UTF-8 code point at byte 1"},
      {"\"\xC3\"", "bad UTF-8 continuation at byte 2"},
      {"\"abc", "unterminated string at byte 4"},
      {"nul", "bad literal at byte 0"},
      {"NaN", "not a value at byte 0"},
  };
  // The message and the byte offset must both match exactly.
  for (const auto& r : refused) EXPECT_EQ(kavor_test::json_problem(r.text), r.problem) << r.text;
}

}  // namespace
