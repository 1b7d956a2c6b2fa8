/*
 * Checks JSON strictly by recursive descent over one cursor, `pos_`. Each grammar routine consumes
 * what it accepts and advances the cursor. The first problem throws a `Problem` holding a message
 * and the cursor, and `json_problem` turns it into text. `string()` returns the unescaped bytes,
 * which is how `object()` compares keys after unescaping.
 */
#include "support/json_check.h"

#include <cstddef>
#include <cstdint>
#include <set>
#include <stdexcept>

namespace kavor_test {
namespace {

// Nesting deeper than this is refused rather than risking the stack.
constexpr int kMaxDepth = 256;

struct Problem {
  std::string what;
  // Byte offset reported; usually the cursor where the check failed.
  std::size_t at;
};

class Checker {
 public:
  // Only a view is kept, so the text must outlive the checker.
  explicit Checker(std::string_view text) : text_(text) {}

  // Empty or all-whitespace text fails inside `value` with "value expected at the end".
  void document() {
    whitespace();
    value(0);
    whitespace();
    if (pos_ != text_.size()) fail("text after the value");
  }

 private:
  // Reports the current cursor; callers that want the offset of a token's start move `pos_` back
  // before calling.
  [[noreturn]] void fail(const std::string& what) const { throw Problem{what, pos_}; }

  bool at_end() const { return pos_ >= text_.size(); }
  // Returns 0 at the end, which none of the tests below match, so scanning loops stop at the end
  // without a separate check.
  unsigned char peek() const { return at_end() ? 0 : static_cast<unsigned char>(text_[pos_]); }

  void expect(char c) {
    if (at_end() || text_[pos_] != c) fail(std::string("expected '") + c + "'");
    ++pos_;
  }

  void whitespace() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
  }

  void value(int depth) {
    // Depth counts enclosing containers, so 257 nested arrays are refused before any further
    // recursion.
    if (depth > kMaxDepth) fail("nesting too deep");
    if (at_end()) fail("value expected at the end");
    switch (peek()) {
      case '{': object(depth); return;
      case '[': array(depth); return;
      case '"': string(); return;
      case 't': word("true"); return;
      case 'f': word("false"); return;
      case 'n': word("null"); return;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          number();
          return;
        }
        fail("not a value");
    }
  }

  void word(std::string_view w) {
    // `substr` stops at the end of the text, so a cut-off literal such as "nul" compares unequal
    // instead of reading past it.
    if (text_.substr(pos_, w.size()) != w) fail("bad literal");
    pos_ += w.size();
  }

  void digits() {
    if (!(peek() >= '0' && peek() <= '9')) fail("digit expected");
    while (peek() >= '0' && peek() <= '9') ++pos_;
  }

  // Either a single 0 or a run beginning with 1 to 9, then an optional fraction and exponent that
  // each need a digit: "01", "-", "1." and "1e" all fail.
  void number() {
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
      if (peek() >= '0' && peek() <= '9') fail("leading zero");
    } else {
      digits();
    }
    if (peek() == '.') {
      ++pos_;
      digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      digits();
    }
  }

  // Comma-separated items up to `close`, the opening bracket already read.
  template <class Item>
  void items(char close, Item&& item) {
    whitespace();
    // An empty container closes at once; otherwise a trailing comma, as in "[1,]", sends the close
    // bracket to `item`, which refuses it.
    if (peek() == static_cast<unsigned char>(close)) {
      ++pos_;
      return;
    }
    for (;;) {
      whitespace();
      item();
      whitespace();
      if (peek() != ',') break;
      ++pos_;
    }
    expect(close);
  }

  void object(int depth) {
    expect('{');
    std::set<std::string> keys;
    items('}', [&] {
      const std::size_t key_at = pos_;
      if (peek() != '"') fail("key expected");
      if (!keys.insert(string()).second) {
        // Moves back to the key's opening quote so that the offset names the repeated key, not the
        // byte after it.
        pos_ = key_at;
        fail("duplicate key");
      }
      whitespace();
      expect(':');
      whitespace();
      value(depth + 1);
    });
  }

  void array(int depth) {
    expect('[');
    items(']', [&] { value(depth + 1); });
  }

  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      // At the end `peek` gives 0, which is not a hex digit, so a short escape fails here.
      const unsigned char c = peek();
      unsigned d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else fail("bad \\u escape");
      v = v * 16 + d;
      ++pos_;
    }
    return v;
  }

  // Encodes one scalar value as 1 to 4 UTF-8 bytes. U+00E9 gives 0xC3 0xA9; callers pass only
  // values up to U+10FFFF.
  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // One well-formed UTF-8 sequence of two to four bytes, copied to `out`.
  void multibyte(std::string& out) {
    const unsigned char lead = peek();
    int length;
    std::uint32_t cp;
    // Leads 0xC0, 0xC1 and 0xF5 and above are refused outright.
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, cp = lead & 0x1F;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, cp = lead & 0x0F;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, cp = lead & 0x07;
    else fail("bad UTF-8 lead byte");
    const std::size_t start = pos_++;
    for (int i = 1; i < length; ++i) {
      if (at_end() || (peek() & 0xC0) != 0x80) fail("bad UTF-8 continuation");
      cp = cp << 6 | (peek() & 0x3F);
      ++pos_;
    }
    // The smallest code point each length may carry, indexed by length. E0 80 80 decodes to 0,
    // below 0x800, so it is refused as overlong, as are surrogates and values above U+10FFFF.
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      pos_ = start;
      fail("bad UTF-8 code point");
    }
    // The bytes are copied as they stand, not re-encoded.
    out.append(text_.substr(start, pos_ - start));
  }

  // A string; returns its unescaped bytes.
  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      if (at_end()) fail("unterminated string");
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Raw bytes below 0x20 must appear escaped inside a string.
      if (c < 0x20) fail("unescaped control byte");
      if (c >= 0x80) {
        multibyte(out);
        continue;
      }
      ++pos_;
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      // At the end `peek` gives 0, which falls to the bad-escape case.
      const unsigned char e = peek();
      ++pos_;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone low surrogate escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") fail("lone high surrogate escape");
            pos_ += 2;
            const std::uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("lone high surrogate escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          // Steps back onto the escape letter so that the offset points at it.
          --pos_;
          fail("bad escape");
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string json_problem(std::string_view text) {
  try {
    Checker(text).document();
    return {};
  } catch (const Problem& p) {
    return p.what + " at byte " + std::to_string(p.at);
  }
}

}  // namespace kavor_test
