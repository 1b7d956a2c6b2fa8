#include "documents.h"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace kavor_road {
namespace {

constexpr std::size_t kBinaryItems = 21;
constexpr std::size_t kPlaybackItem = 1;
constexpr std::size_t kPointsItem = 10;
constexpr std::size_t kFirstTimeItem = 18;
// The documents nest five deep (document, points, point, position or observations, entry); the
// profile the host passes adds little.
constexpr int kMaxDepth = 32;

// A cursor over CBOR as the runtime writes its documents: definite lengths, float64 reals.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t position() const { return at_; }
  bool at_end() const { return at_ == bytes_.size(); }

  // Reads one head; answers its major type and argument.
  std::pair<unsigned, std::uint64_t> head() {
    const std::uint8_t initial = byte();
    const unsigned major = initial >> 5;
    const unsigned info = initial & 31u;
    if (info < 24) return {major, info};
    if (info > 27) throw std::runtime_error("binary document: indefinite or reserved length");
    const unsigned length = 1u << (info - 24);
    std::uint64_t value = 0;
    for (unsigned k = 0; k < length; ++k) value = value << 8 | byte();
    return {major, value};
  }

  // Skips one whole item.
  void skip(int depth = 0) {
    if (depth > kMaxDepth) throw std::runtime_error("binary document: nested too deep");
    const auto [major, argument] = head();
    switch (major) {
      case 2:
      case 3:
        advance(argument);
        break;
      case 4:
        for (std::uint64_t k = 0; k < argument; ++k) skip(depth + 1);
        break;
      case 5:
        for (std::uint64_t k = 0; k < 2 * argument; ++k) skip(depth + 1);
        break;
      case 6:
        skip(depth + 1);
        break;
      default:
        break;  // integers, simple values and reals: the head is the whole item
    }
  }

  std::uint64_t array() {
    const auto [major, count] = head();
    if (major != 4) throw std::runtime_error("binary document: array expected");
    return count;
  }

  double real() {
    if (peek() != 0xfb) throw std::runtime_error("binary document: float64 expected");
    return std::bit_cast<double>(head().second);
  }

 private:
  std::uint8_t peek() const {
    if (at_end()) throw std::runtime_error("binary document: truncated");
    return bytes_[at_];
  }
  std::uint8_t byte() {
    const std::uint8_t b = peek();
    ++at_;
    return b;
  }
  void advance(std::uint64_t count) {
    if (count > bytes_.size() - at_) throw std::runtime_error("binary document: truncated");
    at_ += count;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// The document without the member `key` (its leading comma, key and value), in a JSON document
// written without whitespace whose value is a number or a decimal text. A comma followed by a
// quote never stands inside a JSON text, whose quotes are all escaped; it may stand inside the
// solver profile, which is raw JSON, so a member before the profile is the first match and one
// after it the last.
std::string cut_member(std::string_view document, std::string_view key, bool before_profile) {
  const std::string mark = ",\"" + std::string(key) + "\":";
  const std::size_t from = before_profile ? document.find(mark) : document.rfind(mark);
  if (from == std::string_view::npos) throw std::runtime_error("JSON document without \"" + std::string(key) + "\"");
  std::size_t to = from + mark.size();
  if (to < document.size() && document[to] == '"') {
    to = document.find('"', to + 1);  // a decimal text: digits only
    if (to == std::string_view::npos) throw std::runtime_error("JSON document cut short");
    ++to;
  } else {
    while (to < document.size() && document[to] != ',' && document[to] != '}') ++to;
  }
  std::string out(document.substr(0, from));
  out.append(document.substr(to));
  return out;
}

std::string without_time(std::string_view document) {
  std::string out = cut_member(document, "playback_generation", true);
  for (const char* key : {"assembly_ms", "queue_wait_ms", "processing_ms"}) out = cut_member(out, key, false);
  return out;
}

}  // namespace

std::vector<std::span<const std::uint8_t>> binary_items(std::span<const std::uint8_t> document) {
  Cursor cursor(document);
  if (cursor.array() != kBinaryItems) throw std::runtime_error("binary document: not an array of 21 items");
  std::vector<std::span<const std::uint8_t>> items;
  for (std::size_t k = 0; k < kBinaryItems; ++k) {
    const std::size_t start = cursor.position();
    cursor.skip();
    items.push_back(document.subspan(start, cursor.position() - start));
  }
  if (!cursor.at_end()) throw std::runtime_error("binary document: bytes after the document");
  return items;
}

std::vector<Vec3> binary_points(std::span<const std::uint8_t> document) {
  Cursor cursor(binary_items(document)[kPointsItem]);
  std::vector<Vec3> points(cursor.array());
  for (Vec3& p : points) {
    if (cursor.array() != 6 || cursor.array() != 3) throw std::runtime_error("binary document: point expected");
    for (double& x : p) x = cursor.real();
    for (int rest = 0; rest < 5; ++rest) cursor.skip();
  }
  return points;
}

std::string binary_difference(std::span<const std::uint8_t> live, std::span<const std::uint8_t> replay) {
  const auto a = binary_items(live);
  const auto b = binary_items(replay);
  for (std::size_t k = 0; k < kBinaryItems; ++k) {
    if (k == kPlaybackItem || k >= kFirstTimeItem) continue;
    if (a[k].size() != b[k].size() || std::memcmp(a[k].data(), b[k].data(), a[k].size()) != 0) {
      return "binary item " + std::to_string(k) + " differs";
    }
  }
  return {};
}

std::string json_difference(std::string_view live, std::string_view replay) {
  const std::string a = without_time(live);
  const std::string b = without_time(replay);
  if (a == b) return {};
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const std::size_t from = at > 40 ? at - 40 : 0;
  return "JSON differs at byte " + std::to_string(at) + " after the time members are taken out: live ..." +
         a.substr(from, 80) + " replay ..." + b.substr(from, 80);
}

}  // namespace kavor_road
