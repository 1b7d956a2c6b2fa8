#include "runtime/output/output_document.h"

#include <array>
#include <charconv>
#include <stdexcept>

#include "runtime/encoding/cbor_writer.h"
#include "runtime/encoding/json_writer.h"
#include "runtime/output/observation_document.h"
#include "runtime/timing/stage_clock.h"

namespace kavor {
namespace {

// Room for a few hundred points before the text has to grow.
constexpr std::size_t kJsonReserve = 32768;
constexpr std::size_t kCborReserve = 16384;

// The binary document is one array of this many positional items.
constexpr std::uint64_t kBinaryItems = 21;
// Binary records: a point entry, a pair of counts (one of its observations), an input frame, a
// stamp.
constexpr std::uint64_t kPointItems = 6;
constexpr std::uint64_t kPairItems = 2;
constexpr std::uint64_t kFrameKeyItems = 5;
constexpr std::uint64_t kStampItems = 4;
// Pairs of the two statistics maps.
constexpr std::uint64_t kTrackingPairs = 4;
constexpr std::uint64_t kSearchPairs = 6;

constexpr double kNsPerMs = 1e6;

// Names of the KavorSearchMode values 1..5 and the KavorTrackingStatus values 1..4.
constexpr std::string_view kSearchModeNames[] = {"full_cold", "full_periodic", "full_no_match", "guided_residual",
                                                 "full_conflict"};
constexpr std::string_view kTrackingStatusNames[] = {"new", "matched", "reacquired", "ambiguous"};
static_assert(std::size(kSearchModeNames) == KAVOR_SEARCH_FULL_CONFLICT, "one name per search mode");
static_assert(std::size(kTrackingStatusNames) == KAVOR_TRACKING_AMBIGUOUS, "one name per tracking status");

std::string_view tracking_status_name(std::uint32_t status) {
  if (status < KAVOR_TRACKING_NEW || status > KAVOR_TRACKING_AMBIGUOUS) {
    throw std::runtime_error("invalid native tracking status");
  }
  return kTrackingStatusNames[status - KAVOR_TRACKING_NEW];
}

constexpr std::size_t kCacheLine = 64;

// Camera c's observation in the plan, if any, and its frame index: the number of cameras below c
// that have one.
struct FrameTable {
  std::array<const Owned*, KAVOR_MAX_CAMERAS> frames{};
  std::array<std::uint32_t, KAVOR_MAX_CAMERAS> frame_index{};
  std::size_t cameras = 0;  // the calibration's camera names
  std::size_t present = 0;  // cameras with an observation

  explicit FrameTable(const DocumentContent& c) : cameras(c.calibration.cameras_by_name.size()) {
    // The observations were decoded long before and are rarely still in cache: asking for the
    // lines of their frame keys all at once overlaps the misses that the lookups below and the
    // input frames would otherwise take one after another.
    for (const SharedObservation& owned : c.observations) {
      const kavor_wire::Observation& o = owned->observation;
      const auto* first = reinterpret_cast<const char*>(&o.node_id);
      const auto* last = reinterpret_cast<const char*>(&o.frame_seq + 1);
      for (const char* line = first; line < last; line += kCacheLine) __builtin_prefetch(line);
      __builtin_prefetch(last - 1);
    }
    for (const SharedObservation& owned : c.observations) {
      const auto found = c.calibration.cameras_by_name.find(owned->observation.node_id);
      if (found == c.calibration.cameras_by_name.end() || found->second >= cameras) {
        throw std::out_of_range("output frame without a calibration camera");
      }
      frames[found->second] = owned.get();
    }
    for (std::size_t camera = 0; camera < cameras; ++camera) {
      if (frames[camera] != nullptr) frame_index[camera] = static_cast<std::uint32_t>(present++);
    }
  }

  std::uint32_t index_of(std::uint32_t camera) const {
    if (camera >= cameras || frames[camera] == nullptr) throw std::runtime_error("missing native provenance frame");
    return frame_index[camera];
  }
};

// The owner's prefix followed by the decimal track id, in a buffer of the call.
class TrackIdText {
 public:
  TrackIdText(std::string_view prefix, std::uint64_t track_id) {
    // Prefixes are validated output strings of at most kPrefixBytes bytes.
    if (prefix.size() > kPrefixBytes) throw std::length_error("track id prefix");
    prefix.copy(buffer_.data(), prefix.size());
    size_ = static_cast<std::size_t>(
        std::to_chars(buffer_.data() + prefix.size(), buffer_.data() + buffer_.size(), track_id).ptr - buffer_.data());
  }
  std::string_view text() const { return {buffer_.data(), size_}; }

 private:
  static constexpr std::size_t kPrefixBytes = 512;
  static constexpr std::size_t kDigits = 20;  // of a u64
  std::array<char, kPrefixBytes + kDigits> buffer_;
  std::size_t size_ = 0;
};

double assembly_ms(const DocumentContent& c) {
  return static_cast<double>(c.group.assembly_end_ns - c.group.assembly_start_ns) / kNsPerMs;
}

double queue_wait_ms(const DocumentContent& c) {
  if (c.processing_start_ns <= c.group.assembly_end_ns) return 0.0;
  return static_cast<double>(c.processing_start_ns - c.group.assembly_end_ns) / kNsPerMs;
}

// The host's processing span plus the time spent inside finishing up to this reading, which is
// taken when the value is written, after everything before it.
double processing_ms(const DocumentContent& c) {
  const auto inside_ns = static_cast<std::int64_t>(monotonic_ns() - c.finish_start_ns);
  return static_cast<double>(inside_ns) / kNsPerMs +
         static_cast<double>(c.processing_end_ns - c.processing_start_ns) / kNsPerMs;
}

// A member's key in the two forms the documents need: the bare name (keys of the binary
// document's maps) and the JSON fragment `,"name":`, separator included, written in one piece.
struct Key {
  std::string_view name;
  std::string_view json;
};

// An array element: no name, only the separator.
constexpr Key kElement{{}, ","};

// The text `,"name":` of a key, made at compile time from the name's literal.
template <std::size_t N>
struct KeyFragment {
  std::array<char, N + 3> text{};  // the N - 1 bytes of the name and four of punctuation

  consteval KeyFragment(const char (&name)[N]) {
    text[0] = ',';
    text[1] = '"';
    for (std::size_t i = 0; i + 1 < N; ++i) text[i + 2] = name[i];
    text[N + 1] = '"';
    text[N + 2] = ':';
  }
};

template <KeyFragment F>
constexpr Key operator""_key() {
  return {std::string_view(F.text.data() + 2, F.text.size() - 4), std::string_view(F.text.data(), F.text.size())};
}

// The JSON form: members keyed and comma-separated, identifiers as decimal texts, absent members
// left out. Keys are the document's own fragments and never need escaping.
class JsonFormat {
 public:
  explicit JsonFormat(std::string_view solver_profile) : out_(kJsonReserve), profile_(solver_profile) {}

  void open_document(std::uint64_t) { open("{"); }
  void close_document() { close("}"); }
  void json_only(const Key& key, std::string_view literal) { member(key).literal(literal); }
  void json_only_boolean(const Key& key, bool value) { member(key).boolean(value); }
  void text(const Key& key, std::string_view value) { member(key).quoted(value); }
  void text_or_null(const Key& key, std::string_view value) {
    if (value.empty()) {
      member(key).null();
    } else {
      member(key).quoted(value);
    }
  }
  void identifier(const Key& key, std::uint64_t value) { member(key).decimal_text(value); }
  // The scalars and the fixed-layout records below are written into one piece of room each.
  void count(const Key& key, std::uint64_t value) {
    out_.compose(key.json.size() + kavor_json::kIntegerRoom,
                 [&](char* p) { return kavor_json::put_integer(put_key(p, key), value); });
  }
  // An element {"first":a,"second":b}.
  void count_pair(const Key& first, std::uint64_t a, const Key& second, std::uint64_t b) {
    const std::size_t room = 3 + first.json.size() + second.json.size() + 2 * kavor_json::kIntegerRoom;
    out_.compose(room, [&](char* p) {
      p = put_key(p, kElement);
      *p++ = '{';
      p = kavor_json::put(p, first.json.substr(1));
      p = kavor_json::put_integer(p, a);
      p = kavor_json::put(p, second.json);
      p = kavor_json::put_integer(p, b);
      *p++ = '}';
      return p;
    });
  }
  void number(const Key& key, double value) {
    out_.compose(key.json.size() + kavor_json::kNumberRoom,
                 [&](char* p) { return kavor_json::put_number(put_key(p, key), value); });
  }
  // An array of reals.
  void reals(const Key& key, std::span<const double> values) {
    out_.compose(key.json.size() + 2 + values.size() * (kavor_json::kNumberRoom + 1), [&](char* p) {
      p = put_key(p, key);
      *p++ = '[';
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) *p++ = ',';
        p = kavor_json::put_number(p, values[i]);
      }
      *p++ = ']';
      return p;
    });
  }
  void boolean(const Key& key, bool value) { member(key).boolean(value); }
  void stamp(const Key& key, const kavor_wire::Stamp& value) { json_stamp(member(key), value); }
  void profile(const Key& key) { member(key).literal(profile_); }
  void frame_key(const kavor_wire::Observation& o) { json_key(member(kElement), o); }
  void absent(const Key&) {}
  void open_array(const Key& key, std::uint64_t) {
    member(key);
    open("[");
  }
  void close_array() { close("]"); }
  // Records are objects, and so are the statistics maps.
  void open_record(const Key& key, std::uint64_t) {
    member(key);
    open("{");
  }
  void close_record() { close("}"); }
  void open_map(const Key& key, std::uint64_t pairs) { open_record(key, pairs); }
  void close_map() { close_record(); }

  std::string release() { return out_.release(); }

 private:
  // The document nests at most five deep: document, points, point, observations, observation.
  static constexpr std::size_t kMaxDepth = 8;

  // The key's fragment, without its comma for the first member of an object or array.
  kavor_json::Writer& member(const Key& key) {
    return out_.compose(key.json.size(), [&](char* p) { return put_key(p, key); });
  }
  // Writes what member() appends at `p`; returns its end.
  char* put_key(char* p, const Key& key) {
    if (first_[depth_]) {
      first_[depth_] = false;
      return kavor_json::put(p, key.json.substr(1));
    }
    return kavor_json::put(p, key.json);
  }
  void open(std::string_view bracket) {
    out_.literal(bracket);
    first_[++depth_] = true;
  }
  void close(std::string_view bracket) {
    --depth_;
    out_.literal(bracket);
  }

  kavor_json::Writer out_;
  std::string_view profile_;
  std::array<bool, kMaxDepth> first_{true};
  std::size_t depth_ = 0;
};

// The CBOR form: positional, keys only inside the two statistics maps, identifiers as unsigned
// integers, null where the JSON document leaves a member out. Every byte goes through the
// runtime's one CBOR writer, the one-byte items as plain bytes.
class CborFormat {
 public:
  explicit CborFormat(std::span<const std::uint8_t> cbor_profile) : profile_(cbor_profile) {
    out_.bytes().reserve(kCborReserve);
  }

  void open_document(std::uint64_t items) { out_.head(kavor_wire::kArray, items); }
  void close_document() {}
  void json_only(const Key&, std::string_view) {}
  void json_only_boolean(const Key&, bool) {}
  void text(const Key& key, std::string_view value) {
    member(key);
    out_.text(value);
  }
  void text_or_null(const Key& key, std::string_view value) {
    if (value.empty()) {
      absent(key);
    } else {
      text(key, value);
    }
  }
  void identifier(const Key& key, std::uint64_t value) { count(key, value); }
  void count(const Key& key, std::uint64_t value) {
    member(key);
    out_.head(kavor_wire::kUnsigned, value);
  }
  void reals(const Key& key, std::span<const double> values) {
    member(key);
    out_.head(kavor_wire::kArray, values.size());
    for (const double value : values) out_.real(value);
  }
  // An element [a, b].
  void count_pair(const Key&, std::uint64_t a, const Key&, std::uint64_t b) {
    out_.head(kavor_wire::kArray, kPairItems);
    out_.head(kavor_wire::kUnsigned, a);
    out_.head(kavor_wire::kUnsigned, b);
  }
  void number(const Key& key, double value) {
    member(key);
    out_.real(value);
  }
  void boolean(const Key& key, bool value) {
    member(key);
    out_.bytes().push_back(value ? kavor_wire::kTrue : kavor_wire::kFalse);
  }
  // [value, domain, source code, uncertainty or null], or null when absent.
  void stamp(const Key& key, const kavor_wire::Stamp& value) {
    if (!value.present) return absent(key);
    member(key);
    out_.head(kavor_wire::kArray, kStampItems);
    out_.head(kavor_wire::kUnsigned, value.value);
    out_.text(value.domain);
    out_.head(kavor_wire::kUnsigned, value.source);
    if (value.uncertainty_ns.present) {
      out_.head(kavor_wire::kUnsigned, value.uncertainty_ns.value);
    } else {
      out_.bytes().push_back(kavor_wire::kNull);
    }
  }
  void profile(const Key& key) {
    member(key);
    out_.bytes().insert(out_.bytes().end(), profile_.begin(), profile_.end());
  }
  void frame_key(const kavor_wire::Observation& o) {
    out_.head(kavor_wire::kArray, kFrameKeyItems);
    out_.text(o.node_id);
    out_.text(o.node_run_id);
    out_.text(o.camera_serial);
    out_.text(o.camera_stream_id);
    out_.head(kavor_wire::kUnsigned, o.frame_seq);
  }
  void absent(const Key& key) {
    member(key);
    out_.bytes().push_back(kavor_wire::kNull);
  }
  void open_array(const Key& key, std::uint64_t items) {
    member(key);
    out_.head(kavor_wire::kArray, items);
  }
  void close_array() {}
  void open_record(const Key& key, std::uint64_t items) { open_array(key, items); }
  void close_record() {}
  void open_map(const Key& key, std::uint64_t pairs) {
    member(key);
    out_.head(kavor_wire::kMap, pairs);
    in_map_ = true;
  }
  void close_map() { in_map_ = false; }

  std::vector<std::uint8_t> release() { return std::move(out_.bytes()); }

 private:
  void member(const Key& key) {
    if (in_map_) out_.text(key.name);
  }

  kavor_wire::Writer out_;
  std::span<const std::uint8_t> profile_;
  bool in_map_ = false;  // the two maps hold only keys and scalar values
};

// Writes the document's content in document order through `f`.
template <class Format>
void write_document(Format& f, const DocumentContent& c, const FrameTable& frames) {
  const bool synthetic = c.observations.front()->observation.synthetic;
  f.open_document(kBinaryItems);
  f.json_only("schema_version"_key, R"("0.2")");
  f.text("source_id"_key, c.group.source_id);
  f.identifier("playback_generation"_key, c.group.playback_generation);
  f.text("calibration_id"_key, c.calibration_id);
  f.text("solver_revision"_key, c.solver_revision);
  f.profile("solver_profile"_key);
  f.text_or_null("recording_take_id"_key, c.group.recording_take_id);
  f.boolean("synthetic"_key, synthetic);
  f.text("epoch_id"_key, c.group.epoch_id);
  f.identifier("trigger_id"_key, c.group.trigger_id);
  f.stamp("exposure_timestamp"_key, c.group.exposure_timestamp);
  f.json_only("units"_key, R"("m")");
  f.json_only("world_axes"_key, R"("right_handed_z_up")");

  std::uint64_t ambiguous_points = 0;  // points without a track id text
  f.open_array("points"_key, c.output.point_count);
  for (std::uint32_t i = 0; i < c.output.point_count; ++i) {
    const KavorOutputPoint& point = c.output.points[i];
    f.open_record(kElement, kPointItems);
    f.reals("xyz_m"_key, point.xyz_m);
    f.number("reprojection_rms_px"_key, point.reprojection_rms_px);
    f.number("max_ray_angle_deg"_key, point.max_ray_angle_deg);
    f.json_only("status"_key, R"("measured")");
    f.json_only_boolean("synthetic"_key, synthetic);
    if (c.tracking != nullptr && c.tracking->points[i].track_id != 0) {
      f.text("track_id"_key, TrackIdText(c.track_id_prefix, c.tracking->points[i].track_id).text());
    } else {
      f.text_or_null("track_id"_key, {});
      ++ambiguous_points;
    }
    if (c.tracking != nullptr) {
      f.text("tracking_status"_key, tracking_status_name(c.tracking->points[i].tracking_status));
    } else {
      f.absent("tracking_status"_key);
    }
    f.open_array("observations"_key, point.support_count);
    for (std::uint32_t k = 0; k < point.support_count; ++k) {
      const KavorProvenance& seen = point.observations[k];
      f.count_pair("frame_index"_key, frames.index_of(seen.camera), "point_index"_key, seen.point_index);
    }
    f.close_array();
    f.close_record();
  }
  f.close_array();

  f.count("ambiguous_candidates"_key, c.output.ambiguous_candidates);
  f.count("camera_count"_key, c.observations.size());
  f.count("min_views"_key, c.calibration.input.min_views);
  f.open_array("missing_nodes"_key, frames.cameras - frames.present);
  // The map's order is the documents' order: names bytewise as unsigned bytes, a prefix first.
  for (const auto& [name, camera] : c.calibration.cameras_by_name) {
    if (frames.frames[camera] == nullptr) f.text(kElement, name);
  }
  f.close_array();
  f.open_array("input_frames"_key, frames.present);
  for (std::size_t camera = 0; camera < frames.cameras; ++camera) {
    if (frames.frames[camera] != nullptr) f.frame_key(frames.frames[camera]->observation);
  }
  f.close_array();

  if (c.tracking != nullptr) {
    f.open_map("tracking"_key, kTrackingPairs);
    f.count("active_tracks"_key, c.tracking->active_tracks);
    f.count("missing_tracks"_key, c.tracking->missing_tracks);
    f.count("retired_tracks"_key, c.tracking->retired_tracks);
    f.count("ambiguous_points"_key, ambiguous_points);
    f.close_map();
  } else {
    f.absent("tracking"_key);
  }
  if (c.search != nullptr) {
    f.open_map("association_search"_key, kSearchPairs);
    f.text("mode"_key, search_mode(c.search->mode));
    f.count("prior_count"_key, c.search->prior_count);
    f.count("accepted_priors"_key, c.search->accepted_priors);
    f.count("residual_detections"_key, c.search->residual_detections);
    f.count("seed_count"_key, c.search->seed_count);
    f.count("pair_tests"_key, c.search->pair_tests);
    f.close_map();
  } else {
    f.absent("association_search"_key);
  }
  f.number("assembly_ms"_key, assembly_ms(c));
  f.number("queue_wait_ms"_key, queue_wait_ms(c));
  f.number("processing_ms"_key, processing_ms(c));
  f.close_document();
}

void check_size(std::size_t bytes) {
  if (bytes > kMaxDocumentBytes) throw std::runtime_error("native output capacity exceeded");
}

}  // namespace

std::string_view search_mode(std::uint32_t mode) {
  if (mode < KAVOR_SEARCH_FULL_COLD || mode > KAVOR_SEARCH_FULL_CONFLICT) {
    throw std::invalid_argument("invalid native search mode");
  }
  return kSearchModeNames[mode - KAVOR_SEARCH_FULL_COLD];
}

std::string json_document(const DocumentContent& content, std::string_view solver_profile) {
  const FrameTable frames(content);
  JsonFormat format(solver_profile);
  write_document(format, content, frames);
  std::string document = format.release();
  check_size(document.size());
  return document;
}

std::vector<std::uint8_t> cbor_document(const DocumentContent& content, std::span<const std::uint8_t> cbor_profile) {
  const FrameTable frames(content);
  CborFormat format(cbor_profile);
  write_document(format, content, frames);
  std::vector<std::uint8_t> document = format.release();
  check_size(document.size());
  return document;
}

}  // namespace kavor
