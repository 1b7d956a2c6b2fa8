#include "runtime/output/profile.h"

#include <vector>

#include "runtime/encoding/cbor.h"
#include "runtime/encoding/utf8.h"

namespace kavor {
namespace {

// ---- JSON ------------------------------------------------------------------------------------

bool json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool json_digit(char c) { return c >= '0' && c <= '9'; }
bool json_hex(char c) { return json_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A cursor over the profile that recognises the scalar productions of RFC 8259. Each scanner
// consumes one production and answers false, with the position undefined, when the bytes break it.
class JsonCursor {
 public:
  explicit JsonCursor(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void advance() { ++pos_; }

  void skip_whitespace() {
    while (!at_end() && json_whitespace(text_[pos_])) ++pos_;
  }

  // string = quotation-mark *char quotation-mark, the opening mark next.
  bool string() {
    ++pos_;
    while (!at_end()) {
      const auto c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (at_end()) return false;
      switch (text_[pos_++]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          break;
        case 'u':
          for (int i = 0; i < 4; ++i) {
            if (at_end() || !json_hex(text_[pos_])) return false;
            ++pos_;
          }
          break;
        default:
          return false;
      }
    }
    return false;
  }

  // number = [ minus ] int [ frac ] [ exp ], int without leading zeros.
  bool number() {
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (peek() == '.') {
      ++pos_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digits()) return false;
    }
    return true;
  }

  bool word(std::string_view w) {
    if (text_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

 private:
  bool digits() {
    if (!json_digit(peek())) return false;
    while (json_digit(peek())) ++pos_;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// What the parser expects next, outside strings and numbers.
enum class JsonExpect { kValue, kValueOrClose, kNameOrClose, kName, kCommaOrClose };

// One scalar value or the opening of a container at the cursor; containers are pushed on `open`.
bool json_value_start(JsonCursor& in, std::vector<char>& open, JsonExpect& next) {
  switch (in.peek()) {
    case '{':
      in.advance();
      open.push_back('{');
      next = JsonExpect::kNameOrClose;
      return true;
    case '[':
      in.advance();
      open.push_back('[');
      next = JsonExpect::kValueOrClose;
      return true;
    case '"': next = JsonExpect::kCommaOrClose; return in.string();
    case 't': next = JsonExpect::kCommaOrClose; return in.word("true");
    case 'f': next = JsonExpect::kCommaOrClose; return in.word("false");
    case 'n': next = JsonExpect::kCommaOrClose; return in.word("null");
    default: next = JsonExpect::kCommaOrClose; return in.number();
  }
}

// ---- CBOR ------------------------------------------------------------------------------------

// An enclosing item whose content is still being read. A definite container counts down the
// items it still needs; an indefinite one counts the items it has, until a break closes it.
struct CborOpen {
  unsigned major = 0;          // an array, map or tag, or a string major for chunks
  bool indefinite = false;
  std::uint64_t items = 0;     // definite: items still to read; indefinite: items read so far
};

class CborCursor {
 public:
  explicit CborCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t left() const { return bytes_.size() - pos_; }
  const std::uint8_t* here() const { return bytes_.data() + pos_; }
  std::uint8_t take() { return bytes_[pos_++]; }
  void skip(std::size_t count) { pos_ += count; }

  // The argument of additional information 24..27, read big-endian; false when truncated.
  bool argument(unsigned info, std::uint64_t& value) {
    const std::size_t width = std::size_t{1} << (info - kavor_wire::kOneByte);
    if (left() < width) return false;
    value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes_[pos_++];
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// True when the `size` bytes at `p` are strict UTF-8, judged by the runtime's own text check.
bool cbor_utf8(const std::uint8_t* p, std::size_t size) {
  try {
    kavor_wire::utf8_characters(p, size);
    return true;
  } catch (const kavor_wire::Malformed&) {
    return false;
  }
}

// Counts one finished item into the enclosing items, closing every definite one it completes.
void cbor_item_done(std::vector<CborOpen>& open) {
  while (!open.empty()) {
    CborOpen& top = open.back();
    if (top.indefinite) {
      ++top.items;
      return;
    }
    if (--top.items != 0) return;
    open.pop_back();
  }
}

// Reads one head at the cursor and what it implies: a finished item, a new enclosing item, or
// the break that closes an indefinite one. False when the bytes are not well-formed there.
bool cbor_head(CborCursor& in, std::vector<CborOpen>& open) {
  const std::uint8_t initial = in.take();
  const unsigned major = initial >> 5;
  const unsigned info = initial & 0x1Fu;
  // Inside an indefinite string only definite chunks of the same major type, or the break.
  const bool in_chunks = !open.empty() && (open.back().major == kavor_wire::kBytes || open.back().major == kavor_wire::kText);
  if (in_chunks && initial != kavor_wire::kBreak && (major != open.back().major || info == kavor_wire::kIndefinite)) return false;

  if (info == kavor_wire::kIndefinite) {
    switch (major) {
      case kavor_wire::kBytes:
      case kavor_wire::kText:
      case kavor_wire::kArray:
      case kavor_wire::kMap:
        open.push_back({major, true, 0});
        return true;
      case kavor_wire::kSimple: {
        // The break: closes the innermost indefinite item, a map only after whole pairs.
        if (open.empty() || !open.back().indefinite) return false;
        if (open.back().major == kavor_wire::kMap && open.back().items % 2 != 0) return false;
        open.pop_back();
        cbor_item_done(open);
        return true;
      }
      default:
        return false;
    }
  }
  if (info > kavor_wire::kLongestWidth) return false;
  std::uint64_t value = info;
  if (info >= kavor_wire::kDirectLimit && !in.argument(info, value)) return false;

  switch (major) {
    case kavor_wire::kUnsigned:
    case kavor_wire::kNegative:
      break;
    case kavor_wire::kBytes:
    case kavor_wire::kText:
      if (value > in.left()) return false;
      // A text, or one chunk of an indefinite text, must be UTF-8 on its own: a strict decoder
      // refuses the whole document otherwise.
      if (major == kavor_wire::kText && !cbor_utf8(in.here(), static_cast<std::size_t>(value))) return false;
      in.skip(static_cast<std::size_t>(value));
      break;
    case kavor_wire::kArray:
    case kavor_wire::kMap:
      // Every item takes at least one byte, so a count above the bytes left cannot be met; this
      // also keeps the pair count of a map from overflowing when doubled.
      if (value > in.left()) return false;
      if (value != 0) {
        open.push_back({major, false, major == kavor_wire::kMap ? 2 * value : value});
        return true;
      }
      break;
    case kavor_wire::kTag:
      open.push_back({major, false, 1});
      return true;
    default:  // kavor_wire::kSimple: a simple value or a real of 2, 4 or 8 bytes, already consumed
      if (info == kavor_wire::kOneByte && value < kavor_wire::kFirstExtendedSimple) return false;
      break;
  }
  cbor_item_done(open);
  return true;
}

}  // namespace

bool json_object_profile(std::string_view text) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  JsonCursor in(text);
  std::vector<char> open;  // the containers entered and not yet closed, innermost last
  JsonExpect next = JsonExpect::kValue;
  // The first value is the object itself; the walk ends when it closes.
  if (!json_value_start(in, open, next)) return false;
  while (!open.empty()) {
    in.skip_whitespace();
    if (in.at_end()) return false;
    const char c = in.peek();
    const char close = open.back() == '{' ? '}' : ']';
    switch (next) {
      case JsonExpect::kNameOrClose:
      case JsonExpect::kValueOrClose:
        if (c == close) {
          in.advance();
          open.pop_back();
          next = JsonExpect::kCommaOrClose;
          break;
        }
        if (next == JsonExpect::kValueOrClose) {
          if (!json_value_start(in, open, next)) return false;
          break;
        }
        [[fallthrough]];
      case JsonExpect::kName:
        if (c != '"' || !in.string()) return false;
        in.skip_whitespace();
        if (in.peek() != ':') return false;
        in.advance();
        next = JsonExpect::kValue;
        break;
      case JsonExpect::kValue:
        if (!json_value_start(in, open, next)) return false;
        break;
      case JsonExpect::kCommaOrClose:
        in.advance();
        if (c == close) {
          open.pop_back();
        } else if (c == ',') {
          next = open.back() == '{' ? JsonExpect::kName : JsonExpect::kValue;
        } else {
          return false;
        }
        break;
    }
  }
  // The object closed; its '}' must be the last byte.
  return in.at_end();
}

bool cbor_map_profile(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes[0] >> 5 != kavor_wire::kMap) return false;
  CborCursor in(bytes);
  std::vector<CborOpen> open;  // the items entered and not yet complete, innermost last
  do {
    if (in.left() == 0 || !cbor_head(in, open)) return false;
  } while (!open.empty());
  // The first item is complete; nothing may follow it.
  return in.left() == 0;
}

}  // namespace kavor
