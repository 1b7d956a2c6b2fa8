/*
 * Gives the tests their own readers for the two output documents of one exposure and compares the
 * documents item by item through gtest expectations. CborReader walks a byte vector with one
 * cursor and decodes only definite-length, shortest-head CBOR: unsigned integers, texts, arrays,
 * maps with text keys, false, true, null and float64. JsonReader walks a string_view the same way
 * and keeps the solver_profile member as its raw text. decode_binary_document and
 * read_json_document turn any thrown parse error into a test failure and an empty result.
 * expect_same_content runs both readers, then hands each pair of items to the same_* helpers,
 * which report failures with a path such as "point 2.observations[0]".
 */
#include "output_document_fixture.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace kavor_test {

// A linear scan that returns the first member whose name matches, so a repeated key always
// resolves to its first occurrence.
const DocValue* DocValue::find(std::string_view key) const {
  for (const auto& [name, value] : members) {
    if (name == key) return &value;
  }
  return nullptr;
}

namespace {

using Kind = DocValue::Kind;

// ---- Binary document -------------------------------------------------------------------------

class CborReader {
 public:
  // Only a reference to the bytes is kept, so the vector must outlive the reader.
  explicit CborReader(const Bytes& bytes) : bytes_(bytes) {}

  // True only when every byte has been consumed; the decoder uses it to reject trailing bytes.
  bool at_end() const { return pos_ == bytes_.size(); }

  // One value of the document's own subset.
  DocValue value() {
    const std::uint8_t initial = byte();
    DocValue v;
    // The CBOR simple values false (0xf4), true (0xf5), null (0xf6) and the float64 head (0xfb)
    // are matched as whole bytes first, since all of them carry major type 7, which the second
    // switch rejects.
    switch (initial) {
      case 0xf4: v.kind = Kind::kBool; return v;
      case 0xf5: v.kind = Kind::kBool; v.boolean = true; return v;
      case 0xf6: return v;
      case 0xfb: {
        std::uint64_t bits = 0;
        // The eight bytes are big-endian, so each byte is shifted in below the previous ones
        // before the bits are reinterpreted as a double.
        for (int i = 0; i < 8; ++i) bits = bits << 8 | byte();
        v.kind = Kind::kNumber;
        v.number = std::bit_cast<double>(bits);
        return v;
      }
      default: break;
    }
    // The head splits into a 3-bit major type and 5 bits of additional info; for example 0x95
    // gives major 4 (array) with count 21.
    const unsigned major = initial >> 5;
    const std::uint64_t argument = head_argument(initial & 0x1fu);
    switch (major) {
      case 0:
        v.kind = Kind::kUnsigned;
        v.unsigned_value = argument;
        return v;
      case 3:
        v.kind = Kind::kText;
        // Compared against the bytes still left, rather than adding the length to pos_, so a huge
        // length cannot wrap the sum.
        if (argument > bytes_.size() - pos_) throw std::runtime_error("text beyond the end");
        v.text.assign(reinterpret_cast<const char*>(bytes_.data() + pos_), argument);
        pos_ += argument;
        return v;
      case 4:
        v.kind = Kind::kArray;
        // Arrays and maps recurse into value() once per declared element; there is no
        // indefinite-length form to end on a break byte.
        for (std::uint64_t i = 0; i < argument; ++i) v.items.push_back(value());
        return v;
      case 5:
        v.kind = Kind::kMap;
        for (std::uint64_t i = 0; i < argument; ++i) {
          DocValue key = value();
          // Only text keys are accepted, and members stay in document order, duplicates included,
          // so later comparisons can check key order.
          if (key.kind != Kind::kText) throw std::runtime_error("map key is not a text");
          v.members.push_back({key.text, value()});
        }
        return v;
      default:
        throw std::runtime_error("item outside the document's subset");
    }
  }

  // The raw bytes `expected` at the cursor.
  DocValue raw(const Bytes& expected) {
    // The length is checked first so that std::equal never reads past the end of the buffer.
    if (expected.size() > bytes_.size() - pos_ ||
        !std::equal(expected.begin(), expected.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(pos_))) {
      throw std::runtime_error("item 4 is not the profile");
    }
    // The matched bytes are consumed and kept as the value's text, so item 4 is never parsed as
    // CBOR.
    pos_ += expected.size();
    DocValue v;
    v.kind = Kind::kRaw;
    v.text.assign(expected.begin(), expected.end());
    return v;
  }

 private:
  // Every read goes through here, so running out of bytes anywhere in a value throws "truncated".
  std::uint8_t byte() {
    if (at_end()) throw std::runtime_error("truncated");
    return bytes_[pos_++];
  }

  // Every head of the document is in its shortest form.
  std::uint64_t head_argument(unsigned info) {
    // Info 0 to 23 is the argument itself; 24 to 27 announce 1, 2, 4 or 8 following bytes; 31 is
    // the indefinite form, which is rejected with the reserved values 28 to 30.
    if (info < 24) return info;
    if (info > 27) throw std::runtime_error("indefinite or reserved head");
    const int width = 1 << (info - 24);
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | byte();
    // The smallest value that needs each width; for example info 25 (two bytes) carrying 200 is
    // refused because 200 fits in one byte.
    const std::uint64_t shortest_from[] = {24, 256, 65536, 4294967296};
    if (value < shortest_from[info - 24]) throw std::runtime_error("head not in its shortest form");
    return value;
  }

  // Cursor into bytes_; every value starts where the previous one ended.
  const Bytes& bytes_;
  std::size_t pos_ = 0;
};

// ---- JSON document ---------------------------------------------------------------------------

class JsonReader {
 public:
  // The view must outlive the reader; raw slices are copied out into std::string.
  explicit JsonReader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  DocValue value() {
    whitespace();
    DocValue v;
    const char c = peek();
    if (c == '{') return object();
    if (c == '[') {
      ++pos_;
      v.kind = Kind::kArray;
      // An empty array is handled before the loop, which always expects at least one value.
      if (peek() == ']') {
        ++pos_;
        return v;
      }
      for (;;) {
        v.items.push_back(value());
        whitespace();
        // take() consumes the separator: a ']' ends the array, otherwise back_if_not checks that
        // the consumed character was a comma.
        if (take() == ']') return v;
        back_if_not(',');
      }
    }
    if (c == '"') {
      v.kind = Kind::kText;
      v.text = string();
      return v;
    }
    // Literals are matched by prefix only, and anything that is not an object, array, string or
    // literal is handed to number().
    if (word("true")) {
      v.kind = Kind::kBool;
      v.boolean = true;
      return v;
    }
    if (word("false")) {
      v.kind = Kind::kBool;
      return v;
    }
    if (word("null")) return v;
    return number();
  }

 private:
  // Only a solver profile holds whitespace; the documents themselves have none.
  void whitespace() {
    while (!at_end() && std::string_view(" \t\n\r").find(text_[pos_]) != std::string_view::npos) ++pos_;
  }
  char peek() const {
    if (at_end()) throw std::runtime_error("truncated JSON");
    return text_[pos_];
  }
  char take() {
    const char c = peek();
    ++pos_;
    return c;
  }
  // Checks the character take() just consumed, which is why it looks one position back.
  void back_if_not(char expected) {
    if (text_[pos_ - 1] != expected) throw std::runtime_error(std::string("expected ") + expected);
  }
  // substr clamps at the end of the text, so a literal cut short simply does not match.
  bool word(std::string_view w) {
    if (text_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  // Entered with the cursor on '{', which the increment skips.
  DocValue object() {
    DocValue v;
    v.kind = Kind::kMap;
    ++pos_;
    whitespace();
    if (peek() == '}') {
      ++pos_;
      return v;
    }
    for (;;) {
      whitespace();
      std::string key = string();
      whitespace();
      if (take() != ':') throw std::runtime_error("expected ':'");
      // This member is not decoded into a value but kept as text, so the comparison can check it
      // without knowing its layout.
      if (key == "solver_profile") {
        v.members.push_back({key, raw_value()});
      } else {
        v.members.push_back({key, value()});
      }
      whitespace();
      if (take() == '}') return v;
      back_if_not(',');
    }
  }

  // The profile's text as it stands: one value, whatever it holds.
  DocValue raw_value() {
    // The cursor is on the first character after ':'; value() is run only to move past the member,
    // and its result is discarded.
    const std::size_t start = pos_;
    (void)value();
    DocValue v;
    v.kind = Kind::kRaw;
    // The slice runs from right after the colon to the end of the value, so any whitespace in
    // front of the value is part of the raw text.
    v.text = std::string(text_.substr(start, pos_ - start));
    return v;
  }

  // The writer's escapes: \" \\ and \u00xx for control bytes.
  std::string string() {
    if (take() != '"') throw std::runtime_error("expected a string");
    std::string out;
    // Characters other than a backslash are copied byte for byte; the loop ends at the first
    // unescaped quote.
    for (char c = take(); c != '"'; c = take()) {
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      const char e = take();
      if (e == 'u') {
        const std::string hex(text_.substr(pos_, 4));
        pos_ += 4;
        out.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
      } else {
        // Any other escape yields the escaped character itself, which covers \" and \\.
        out.push_back(e);
      }
    }
    return out;
  }

  // The run of sign, digit, point and exponent characters is taken greedily; from_chars then
  // rejects a malformed run.
  DocValue number() {
    const std::size_t start = pos_;
    while (!at_end() && std::string_view("-+.eE0123456789").find(text_[pos_]) != std::string_view::npos) ++pos_;
    const std::string_view digits = text_.substr(start, pos_ - start);
    DocValue v;
    // Text without '.', 'e' or 'E' is read as an unsigned integer ("12" gives kUnsigned 12);
    // "1.5e3" gives kNumber 1500.
    if (digits.find_first_of(".eE") == std::string_view::npos) {
      v.kind = Kind::kUnsigned;
      if (std::from_chars(digits.data(), digits.data() + digits.size(), v.unsigned_value).ec != std::errc{}) {
        throw std::runtime_error("bad integer");
      }
    } else {
      v.kind = Kind::kNumber;
      // from_chars for double rounds to the nearest double, which is what lets same_number compare
      // reals bit for bit.
      if (std::from_chars(digits.data(), digits.data() + digits.size(), v.number).ec != std::errc{}) {
        throw std::runtime_error("bad number");
      }
    }
    return v;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// ---- Comparison ------------------------------------------------------------------------------

std::string kind_name(Kind kind) {
  // Indexed by the enum value, so this list must keep the order of Kind.
  constexpr const char* names[] = {"null", "bool", "unsigned", "number", "text", "array", "map", "raw"};
  return names[static_cast<int>(kind)];
}

// The JSON member `key` of `object`; fails the test when it is missing.
const DocValue& member(const DocValue& object, std::string_view key, const std::string& where) {
  // A missing member yields this default null value, so the caller's checks carry on and fail on
  // its kind instead of dereferencing null.
  static const DocValue missing;
  const DocValue* found = object.find(key);
  EXPECT_NE(found, nullptr) << where << ": no member " << key;
  return found != nullptr ? *found : missing;
}

// Records a failure with readable kind names and returns the result, so callers can skip checks
// that need the expected kind.
bool same_kind(const DocValue& cbor, Kind kind, const std::string& where) {
  EXPECT_EQ(kind_name(cbor.kind), kind_name(kind)) << where;
  return cbor.kind == kind;
}

// A text item and a JSON text.
void same_text(const DocValue& cbor, const DocValue& json, const std::string& where) {
  if (!same_kind(cbor, Kind::kText, where) || !same_kind(json, Kind::kText, where + " (JSON)")) return;
  EXPECT_EQ(cbor.text, json.text) << where;
}

// An unsigned item and a JSON decimal text.
void same_identifier(const DocValue& cbor, const DocValue& json, const std::string& where) {
  if (!same_kind(cbor, Kind::kUnsigned, where) || !same_kind(json, Kind::kText, where + " (JSON)")) return;
  EXPECT_EQ(std::to_string(cbor.unsigned_value), json.text) << where;
}

// An unsigned item and a JSON integer.
void same_count(const DocValue& cbor, const DocValue& json, const std::string& where) {
  if (!same_kind(cbor, Kind::kUnsigned, where) || !same_kind(json, Kind::kUnsigned, where + " (JSON)")) return;
  EXPECT_EQ(cbor.unsigned_value, json.unsigned_value) << where;
}

// A real item and a JSON number, to the bit.
void same_number(const DocValue& cbor, const DocValue& json, const std::string& where) {
  if (!same_kind(cbor, Kind::kNumber, where) || !same_kind(json, Kind::kNumber, where + " (JSON)")) return;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(cbor.number), std::bit_cast<std::uint64_t>(json.number))
      << where << ": " << cbor.number << " against " << json.number;
}

// A text item or null, and a JSON text or null.
void same_text_or_null(const DocValue& cbor, const DocValue& json, const std::string& where) {
  // A null text item must face a JSON null, not an absent member.
  if (cbor.kind == Kind::kNull) {
    EXPECT_EQ(kind_name(json.kind), "null") << where;
  } else {
    same_text(cbor, json, where);
  }
}

void same_stamp(const DocValue& cbor, const DocValue& json, const std::string& where) {
  if (cbor.kind == Kind::kNull) {
    EXPECT_EQ(kind_name(json.kind), "null") << where;
    return;
  }
  // The binary stamp is a 4-item array [value, domain, source code, uncertainty]; the JSON stamp
  // is an object with an extra constant unit.
  if (!same_kind(cbor, Kind::kArray, where) || !same_kind(json, Kind::kMap, where)) return;
  // ASSERT ends only this helper, so a wrongly sized stamp does not index past the items.
  ASSERT_EQ(cbor.items.size(), 4u) << where;
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.members) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"value", "unit", "domain", "source", "uncertainty_ns"})) << where;
  same_identifier(cbor.items[0], member(json, "value", where), where + ".value");
  EXPECT_EQ(member(json, "unit", where).text, "ns") << where;
  same_text(cbor.items[1], member(json, "domain", where), where + ".domain");
  // The source code indexes this list: code 1 must appear as "camera_exposure", and codes of 5 or
  // more fail.
  const char* sources[] = {"host_receive", "camera_exposure", "trigger_controller", "simulation_exposure",
                           "simulation_receive"};
  if (same_kind(cbor.items[2], Kind::kUnsigned, where + ".source") && cbor.items[2].unsigned_value < 5) {
    EXPECT_EQ(member(json, "source", where).text, sources[cbor.items[2].unsigned_value]) << where;
  } else {
    ADD_FAILURE() << where << ": source code out of range";
  }
  const DocValue& uncertainty = member(json, "uncertainty_ns", where);
  if (cbor.items[3].kind == Kind::kNull) {
    EXPECT_EQ(kind_name(uncertainty.kind), "null") << where;
  } else {
    same_identifier(cbor.items[3], uncertainty, where + ".uncertainty_ns");
  }
}

// The binary point is [xyz, rms, angle, track id, tracking status, observations]; `synthetic` and
// `tracked` come from items 6 and 16 of the whole document.
void same_point(const DocValue& cbor, const DocValue& json, bool synthetic, bool tracked, const std::string& where) {
  if (!same_kind(cbor, Kind::kArray, where) || !same_kind(json, Kind::kMap, where)) return;
  ASSERT_EQ(cbor.items.size(), 6u) << where;
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.members) keys.push_back(key);
  std::vector<std::string> expected_keys = {"xyz_m", "reprojection_rms_px", "max_ray_angle_deg", "status",
                                            "synthetic", "track_id"};
  // tracking_status sits between track_id and observations only when a tracker ran.
  if (tracked) expected_keys.push_back("tracking_status");
  expected_keys.push_back("observations");
  EXPECT_EQ(keys, expected_keys) << where;

  const DocValue& xyz = member(json, "xyz_m", where);
  if (same_kind(cbor.items[0], Kind::kArray, where + ".xyz") && same_kind(xyz, Kind::kArray, where + ".xyz")) {
    ASSERT_EQ(cbor.items[0].items.size(), 3u) << where;
    ASSERT_EQ(xyz.items.size(), 3u) << where;
    for (int k = 0; k < 3; ++k) same_number(cbor.items[0].items[k], xyz.items[k], where + ".xyz");
  }
  same_number(cbor.items[1], member(json, "reprojection_rms_px", where), where + ".rms");
  same_number(cbor.items[2], member(json, "max_ray_angle_deg", where), where + ".angle");
  // Status and synthetic have no item in the binary point, so they are checked against the fixed
  // text and the document's flag.
  EXPECT_EQ(member(json, "status", where).text, "measured") << where;
  EXPECT_EQ(member(json, "synthetic", where).boolean, synthetic) << where;
  same_text_or_null(cbor.items[3], member(json, "track_id", where), where + ".track_id");
  if (tracked) {
    same_text(cbor.items[4], member(json, "tracking_status", where), where + ".tracking_status");
  } else {
    EXPECT_EQ(kind_name(cbor.items[4].kind), "null") << where << ": tracking status without a tracker";
  }
  const DocValue& observations = member(json, "observations", where);
  if (!same_kind(cbor.items[5], Kind::kArray, where + ".observations") ||
      !same_kind(observations, Kind::kArray, where + ".observations")) {
    return;
  }
  // Observations are compared by position, each binary pair being [frame_index, point_index].
  ASSERT_EQ(cbor.items[5].items.size(), observations.items.size()) << where;
  for (std::size_t k = 0; k < observations.items.size(); ++k) {
    const DocValue& pair = cbor.items[5].items[k];
    const std::string at = where + ".observations[" + std::to_string(k) + "]";
    if (!same_kind(pair, Kind::kArray, at)) continue;
    ASSERT_EQ(pair.items.size(), 2u) << at;
    same_count(pair.items[0], member(observations.items[k], "frame_index", at), at + ".frame_index");
    same_count(pair.items[1], member(observations.items[k], "point_index", at), at + ".point_index");
  }
}

// A statistics map and the JSON object with the same keys in the same order.
void same_statistics(const DocValue& cbor, const DocValue* json, const std::string& where) {
  // A null binary item means the JSON member must be absent; find() returns null pointer then.
  if (cbor.kind == Kind::kNull) {
    EXPECT_EQ(json, nullptr) << where << ": null in the binary document, present in the JSON one";
    return;
  }
  ASSERT_NE(json, nullptr) << where << ": absent from the JSON document";
  if (!same_kind(cbor, Kind::kMap, where) || !same_kind(*json, Kind::kMap, where)) return;
  // Members are paired by position, so both key order and count must match.
  ASSERT_EQ(cbor.members.size(), json->members.size()) << where;
  for (std::size_t k = 0; k < cbor.members.size(); ++k) {
    const auto& [key, value] = cbor.members[k];
    EXPECT_EQ(key, json->members[k].first) << where;
    // Text values are compared as texts; every other value is expected to be an unsigned count on
    // both sides.
    if (value.kind == Kind::kText) {
      same_text(value, json->members[k].second, where + "." + key);
    } else {
      same_count(value, json->members[k].second, where + "." + key);
    }
  }
}

}  // namespace

// Any exception below is turned into a test failure and an empty vector, which the size assertion
// in expect_same_content then stops on.
std::vector<DocValue> decode_binary_document(const Bytes& document, const Bytes& profile) {
  try {
    // The head of the outer array is read alone, since item 4 is taken raw.
    if (document.empty() || document[0] != 0x95) throw std::runtime_error("not an array of 21");
    CborReader in(document);
    (void)in.raw(Bytes{0x95});
    std::vector<DocValue> items;
    // Items are read one at a time so that item 4 goes through raw() and the rest through value().
    for (int i = 0; i < 21; ++i) items.push_back(i == 4 ? in.raw(profile) : in.value());
    if (!in.at_end()) throw std::runtime_error("bytes after the document");
    return items;
  } catch (const std::exception& e) {
    // The empty result makes callers stop rather than index into missing items.
    ADD_FAILURE() << "binary document: " << e.what();
    return {};
  }
}

// On failure the default DocValue is null, which fails expect_same_content's check for a map.
DocValue read_json_document(std::string_view text) {
  try {
    JsonReader in(text);
    DocValue document = in.value();
    if (!in.at_end()) throw std::runtime_error("text after the document");
    return document;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "JSON document: " << e.what();
    return {};
  }
}

// Both documents are parsed first; the assertions stop the comparison when either could not be
// read.
void expect_same_content(std::string_view json_text, const Bytes& cbor, const Bytes& cbor_profile) {
  const std::vector<DocValue> items = decode_binary_document(cbor, cbor_profile);
  const DocValue json = read_json_document(json_text);
  ASSERT_EQ(items.size(), 21u);
  ASSERT_EQ(kind_name(json.kind), "map");

  // Item 16 being non-null means a tracker ran, which changes both the expected keys and each
  // point's keys.
  const bool tracked = items[16].kind != Kind::kNull;
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.members) keys.push_back(key);
  std::vector<std::string> expected_keys = {
      "schema_version",     "source_id",   "playback_generation", "calibration_id", "solver_revision",
      "solver_profile",     "recording_take_id", "synthetic",     "epoch_id",       "trigger_id",
      "exposure_timestamp", "units",       "world_axes",          "points",         "ambiguous_candidates",
      "camera_count",       "min_views",   "missing_nodes",       "input_frames"};
  if (tracked) expected_keys.push_back("tracking");
  // Item 17 alone decides whether association_search is expected.
  if (items[17].kind != Kind::kNull) expected_keys.push_back("association_search");
  for (const char* key : {"assembly_ms", "queue_wait_ms", "processing_ms"}) expected_keys.push_back(key);
  EXPECT_EQ(keys, expected_keys);

  // These three members have no binary item, so they are checked against fixed texts; the "0"
  // labels only name the item for failure messages.
  EXPECT_EQ(member(json, "schema_version", "0").text, "0.2");
  EXPECT_EQ(member(json, "units", "0").text, "m");
  EXPECT_EQ(member(json, "world_axes", "0").text, "right_handed_z_up");
  same_text(items[0], member(json, "source_id", "0"), "item 0");
  same_identifier(items[1], member(json, "playback_generation", "1"), "item 1");
  same_text(items[2], member(json, "calibration_id", "2"), "item 2");
  same_text(items[3], member(json, "solver_revision", "3"), "item 3");
  EXPECT_EQ(kind_name(member(json, "solver_profile", "4").kind), "raw");
  same_text_or_null(items[5], member(json, "recording_take_id", "5"), "item 5");
  if (same_kind(items[6], Kind::kBool, "item 6")) {
    EXPECT_EQ(items[6].boolean, member(json, "synthetic", "6").boolean) << "item 6";
  }
  same_text(items[7], member(json, "epoch_id", "7"), "item 7");
  same_identifier(items[8], member(json, "trigger_id", "8"), "item 8");
  same_stamp(items[9], member(json, "exposure_timestamp", "9"), "item 9");

  const DocValue& points = member(json, "points", "10");
  if (same_kind(items[10], Kind::kArray, "item 10") && same_kind(points, Kind::kArray, "item 10")) {
    ASSERT_EQ(items[10].items.size(), points.items.size());
    for (std::size_t i = 0; i < points.items.size(); ++i) {
      // Item 6 is passed as read; if it is not a bool its default false is used, and item 6's own
      // check has already failed.
      same_point(items[10].items[i], points.items[i], items[6].boolean, tracked, "point " + std::to_string(i));
    }
  }
  same_count(items[11], member(json, "ambiguous_candidates", "11"), "item 11");
  same_count(items[12], member(json, "camera_count", "12"), "item 12");
  same_count(items[13], member(json, "min_views", "13"), "item 13");

  const DocValue& missing = member(json, "missing_nodes", "14");
  if (same_kind(items[14], Kind::kArray, "item 14") && same_kind(missing, Kind::kArray, "item 14")) {
    ASSERT_EQ(items[14].items.size(), missing.items.size());
    for (std::size_t i = 0; i < missing.items.size(); ++i) same_text(items[14].items[i], missing.items[i], "item 14");
  }
  const DocValue& frames = member(json, "input_frames", "15");
  if (same_kind(items[15], Kind::kArray, "item 15") && same_kind(frames, Kind::kArray, "item 15")) {
    ASSERT_EQ(items[15].items.size(), frames.items.size());
    for (std::size_t i = 0; i < frames.items.size(); ++i) {
      const DocValue& key = items[15].items[i];
      const std::string at = "input frame " + std::to_string(i);
      if (!same_kind(key, Kind::kArray, at)) continue;
      // Each binary frame key is a 5-item array: four texts and the frame sequence, which the JSON
      // writes as a decimal text.
      ASSERT_EQ(key.items.size(), 5u) << at;
      const char* names[] = {"node_id", "node_run_id", "camera_serial", "camera_stream_id"};
      for (int k = 0; k < 4; ++k) same_text(key.items[k], member(frames.items[i], names[k], at), at + "." + names[k]);
      same_identifier(key.items[4], member(frames.items[i], "frame_seq", at), at + ".frame_seq");
    }
  }
  // find() is used rather than member() because these members may be absent.
  same_statistics(items[16], json.find("tracking"), "item 16");
  same_statistics(items[17], json.find("association_search"), "item 17");
  same_number(items[18], member(json, "assembly_ms", "18"), "item 18");
  same_number(items[19], member(json, "queue_wait_ms", "19"), "item 19");
  // Item 20 and processing_ms are each only checked to be non-negative reals, not compared with
  // each other.
  if (same_kind(items[20], Kind::kNumber, "item 20")) {
    EXPECT_GE(items[20].number, 0.0);
  }
  const DocValue& processing = member(json, "processing_ms", "20");
  if (same_kind(processing, Kind::kNumber, "item 20 (JSON)")) {
    EXPECT_GE(processing.number, 0.0);
  }
}

}  // namespace kavor_test
