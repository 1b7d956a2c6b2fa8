/*
 * Test helpers for annotated hex dumps and JSON text: hex_bytes reads two-digit bytes with #
 * comments, hex_line writes bytes back, and the JSON functions strip, query or re-lay-out a JSON
 * text. Parser builds a Node tree without interpreting scalars, which are kept as written, strings
 * with their quotes. json_keys, json_null_members and json_laid_out each parse afresh and then
 * walk that tree. lay_out puts a container on one line when all its members are scalars and the
 * line fits kColumns; otherwise it puts one member per line, indented two spaces per level.
 */
#include "support/doc_text.h"

#include <cctype>
#include <cstddef>
#include <stdexcept>
#include <utility>

namespace kavor_test {
namespace {

// -1 marks a character that is not a hex digit; the caller checks for it before combining two
// digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The end of the JSON string that opens at text[begin].
std::size_t string_end(std::string_view text, std::size_t begin) {
  // A backslash skips the character after it, so \" does not end the string. The result is the
  // index just past the closing quote.
  std::size_t i = begin + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  if (i >= text.size()) throw std::runtime_error("unterminated JSON string");
  return i + 1;
}

// One value of a JSON text: a scalar as written, or a container with its members (keys as
// written, quotes included; empty for array elements).
struct Item;
struct Node {
  // 0 marks a scalar; only then is `scalar` used, and only a container fills `items`.
  char open = 0;  // '{' or '[' for a container
  std::string scalar;
  std::vector<Item> items;  // a struct of its own: a pair of an incomplete Node does not build with clang
};
struct Item {
  std::string key;
  Node value;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Recursive descent with no whitespace skipping, here or in scalar(), so the text is expected
  // with no layout between tokens. On return pos_ is just past the value.
  Node value() {
    if (pos_ >= text_.size()) throw std::runtime_error("JSON text ends early");
    const char c = text_[pos_];
    if (c != '{' && c != '[') return Node{0, scalar(), {}};
    Node node{c, {}, {}};
    const char close = c == '{' ? '}' : ']';
    ++pos_;
    // An empty container returns with no items.
    if (peek() == close) {
      ++pos_;
      return node;
    }
    while (true) {
      std::string key;
      if (c == '{') {
        key = scalar();
        expect(':');
      }
      // Array elements keep an empty key, which member() later prints as nothing.
      node.items.push_back(Item{std::move(key), value()});
      if (peek() == close) {
        ++pos_;
        return node;
      }
      expect(',');
    }
  }

  bool at_end() const { return pos_ == text_.size(); }

 private:
  // '\0' at the end lets expect() and the close checks fail without reading past the text.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void expect(char c) {
    if (peek() != c) throw std::runtime_error(std::string("JSON text: expected '") + c + "'");
    ++pos_;
  }
  std::string scalar() {
    const std::size_t begin = pos_;
    if (peek() == '"') {
      pos_ = string_end(text_, pos_);
    } else {
      while (pos_ < text_.size() && std::string_view(",:]}").find(text_[pos_]) == std::string_view::npos) ++pos_;
    }
    // Catches a missing value such as the second element of `[1,,2]`.
    if (pos_ == begin) throw std::runtime_error("JSON text: empty value");
    return std::string(text_.substr(begin, pos_ - begin));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Width a laid-out line may take, counting its indent, its key and a following comma.
constexpr std::size_t kColumns = 100;

std::string member(const std::string& key) { return key.empty() ? "" : key + ": "; }

// `node` laid out at `depth`, its first line starting `lead` columns in.
std::string lay_out(const Node& node, std::size_t depth, std::size_t lead) {
  if (node.open == 0) return node.scalar;
  const char close = node.open == '{' ? '}' : ']';
  if (node.items.empty()) return std::string{node.open, close};
  bool flat = true;
  for (const auto& [key, child] : node.items) flat = flat && child.open == 0;
  if (flat) {
    std::string line(1, node.open);
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      if (i != 0) line += ", ";
      line += member(node.items[i].key) + node.items[i].value.scalar;
    }
    line += close;
    // A comma may follow the line.
    if (lead + line.size() + 1 <= kColumns) return line;
  }
  // Members sit two spaces deeper than their container. A child's lead is that indent plus its
  // "key: " text, which the child uses for its own one-line test.
  const std::string inner(2 * (depth + 1), ' ');
  std::string out(1, node.open);
  out += '\n';
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    const std::string head = member(node.items[i].key);
    out += inner + head + lay_out(node.items[i].value, depth + 1, inner.size() + head.size());
    out += i + 1 < node.items.size() ? ",\n" : "\n";
  }
  // The closing bracket goes back to the container's own indent.
  return out + std::string(2 * depth, ' ') + close;
}

void null_members(const Node& node, std::vector<std::string>& path, std::vector<std::vector<std::string>>& out) {
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    const Item& item = node.items[i];
    // Object keys are stored with their quotes, which are cut off here; array positions become
    // decimal text. For example, {"a":[1,null]} yields the path a, 1.
    path.push_back(node.open == '{' ? item.key.substr(1, item.key.size() - 2) : std::to_string(i));
    if (item.value.open != 0) {
      null_members(item.value, path, out);
    } else if (item.value.scalar == "null") {
      out.push_back(path);
    }
    path.pop_back();
  }
}

}  // namespace

// Each line is cut at its first '#'. The remaining whitespace-separated tokens must each be
// exactly two hex digits, in either case. For example, "a1 0B  # head" gives 0xa1 0x0b, while "a"
// or "abc" throws.
std::vector<std::uint8_t> hex_bytes(std::string_view annotated) {
  std::vector<std::uint8_t> out;
  std::size_t line_start = 0;
  while (line_start < annotated.size()) {
    std::size_t line_end = annotated.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = annotated.size();
    std::string_view line = annotated.substr(line_start, line_end - line_start);
    line = line.substr(0, line.find('#'));
    std::size_t i = 0;
    while (i < line.size()) {
      if (std::isspace(static_cast<unsigned char>(line[i])) != 0) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < line.size() && std::isspace(static_cast<unsigned char>(line[end])) == 0) ++end;
      const std::string_view token = line.substr(i, end - i);
      if (token.size() != 2 || hex_digit(token[0]) < 0 || hex_digit(token[1]) < 0) {
        throw std::runtime_error("not a hex byte: '" + std::string(token) + "'");
      }
      out.push_back(static_cast<std::uint8_t>(hex_digit(token[0]) * 16 + hex_digit(token[1])));
      i = end;
    }
    // When the last line has no '\n', line_end is the size, so the +1 ends the loop.
    line_start = line_end + 1;
  }
  return out;
}

// Lowercase digits, with single spaces between bytes and no trailing space.
std::string hex_line(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

// Space, tab, CR and LF are dropped outside strings only. A string is copied whole, escapes and
// inner spaces included, because string_end skips past it.
std::string json_without_layout(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      const std::size_t end = string_end(text, i);
      out.append(text.substr(i, end - i));
      i = end;
    } else {
      if (std::string_view(" \t\r\n").find(text[i]) == std::string_view::npos) out += text[i];
      ++i;
    }
  }
  return out;
}

std::vector<std::string> json_keys(std::string_view text, const std::vector<std::string>& path) {
  Parser parser(text);
  const Node root = parser.value();
  const Node* node = &root;
  // Array steps are indices parsed by stoul, which throws on non-digits; an index out of range is
  // reported as a missing member. Object steps are compared against the quoted key, and with
  // duplicate keys the last match wins because the loop does not stop.
  for (const std::string& step : path) {
    const Node* next = nullptr;
    if (node->open == '[') {
      const std::size_t index = std::stoul(step);
      if (index < node->items.size()) next = &node->items[index].value;
    } else {
      for (const auto& [key, child] : node->items) {
        if (key == '"' + step + '"') next = &child;
      }
    }
    if (next == nullptr) throw std::runtime_error("JSON text: no member " + step);
    node = next;
  }
  // The node the path ends at must be an object; its keys come out in text order without quotes.
  if (node->open != '{') throw std::runtime_error("JSON text: not an object");
  std::vector<std::string> out;
  for (const auto& item : node->items) out.push_back(item.key.substr(1, item.key.size() - 2));
  return out;
}

std::vector<std::vector<std::string>> json_null_members(std::string_view text) {
  Parser parser(text);
  const Node root = parser.value();
  std::vector<std::string> path;
  std::vector<std::vector<std::string>> out;
  null_members(root, path, out);
  return out;
}

std::string json_laid_out(std::string_view text) {
  Parser parser(text);
  const Node root = parser.value();
  // Only this function refuses trailing text; json_keys and json_null_members ignore whatever
  // follows the first value.
  if (!parser.at_end()) throw std::runtime_error("JSON text: something follows the value");
  return lay_out(root, 0, 0) + "\n";
}

}  // namespace kavor_test
