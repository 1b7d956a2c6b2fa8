/*
 * Turns argv into a CommandLine in two passes: the first records, for each known flag, whether it
 * appeared and what value followed it, and the second checks those values in a fixed order against
 * the ranges and fills Options. The ranges come from road.h, and marker_range depends on the
 * camera count already settled. --out is checked against the file system last. usage builds the
 * help text from the same ranges, flags and file names, so the help and the refusals name the same
 * limits.
 */
#include "command_line.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace kavor_road {
namespace {

// The enumerators index both kFlags and the given array, so their order must match kFlags.
enum Option { kCameras, kMarkers, kExposures, kWorkers, kOut, kOptionCount };
constexpr std::array<std::string_view, kOptionCount> kFlags = {"--cameras", "--markers", "--exposures", "--workers",
                                                               "--out"};

// What an option was given: nothing, a flag without its value, or a value.
struct Given {
  // Kept apart from value so a flag given without its value can be told from a flag not given at
  // all.
  bool flag = false;
  std::optional<std::string_view> value;
};

// The text is wrapped in double quotes as it stands, without escaping.
std::string quoted(std::string_view text) {
  std::string out(1, '"');
  out.append(text).push_back('"');
  return out;
}

std::string whole_number(Range range) { return "a whole number from " + to_string(range); }

std::string directory_text() {
  // Builds "a directory without A, B, C, D or E in it" from the file names alone; the last name
  // gets " or " and the others ", ".
  const std::array<std::string, 5> files = Paths::in(".").files();
  std::string text = "a directory without ";
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (k > 0) text += k + 1 == files.size() ? " or " : ", ";
    text += std::filesystem::path(files[k]).filename().string();
  }
  return text + " in it";
}

// Digits only: no sign, no blanks, nothing after them.
std::optional<int> number(std::string_view text) {
  int value = 0;
  // from_chars on an int accepts a leading minus, so the first character is checked first: "-3",
  // "+3" and " 3" are refused. "3x" fails the end check, and digits beyond int give an error.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The path, or the first directory above it that exists, is a directory, and none of the road's
// files is there yet (a dangling link counts: it would be followed).
bool can_hold_the_take(const std::string& directory) {
  namespace fs = std::filesystem;
  if (directory.empty()) return false;
  std::error_code error;
  // Walks up to the nearest path that exists; fs::status with an error_code reports a missing path
  // without throwing. A relative path with no existing ancestor ends at an empty path and passes.
  for (fs::path p(directory); !p.empty(); p = p.parent_path()) {
    const fs::file_status status = fs::status(p, error);
    if (fs::exists(status)) {
      if (!fs::is_directory(status)) return false;
      break;
    }
    // The parent of a root is itself, so without this check the loop would never end.
    if (p == p.parent_path()) break;
  }
  const std::array<std::string, 5> files = Paths::in(directory).files();
  return std::none_of(files.begin(), files.end(),
                      [&](const std::string& file) { return fs::exists(fs::symlink_status(file, error)); });
}

CommandLine refused(std::string message) {
  CommandLine line;
  line.exit_status = kUsageError;
  line.message = std::move(message);
  return line;
}

}  // namespace

CommandLine read_command_line(int argc, const char* const* argv, const Options& defaults) {
  std::array<Given, kOptionCount> given{};
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // --help returns at once with run false and status 0, but an unknown option earlier on the
    // line is refused first.
    if (argument == "--help" || argument == "-h") {
      CommandLine line;
      line.options = defaults;
      return line;
    }
    const auto flag = std::find(kFlags.begin(), kFlags.end(), argument);
    if (flag == kFlags.end()) {
      return refused("unknown option " + quoted(argument) +
                     ": the options are --cameras, --markers, --exposures, --workers, --out and --help");
    }
    Given& g = given[static_cast<std::size_t>(flag - kFlags.begin())];
    g.flag = true;
    // A value that looks like an option is one: the value before it is missing.
    const bool has_value = i + 1 < argc && !std::string_view(argv[i + 1]).starts_with("--");
    // A repeated flag overwrites its earlier entry, so the last one wins even when the last has no
    // value.
    g.value = has_value ? std::optional<std::string_view>(argv[++i]) : std::nullopt;
  }

  CommandLine line;
  line.options = defaults;
  Options& o = line.options;
  // Returns an empty string when the option was absent, leaving the default in place, or when the
  // value was stored; otherwise it returns the refusal line.
  const auto take = [&](Option option, int& field, Range range, const std::string& range_text) {
    const Given& g = given[option];
    if (!g.flag) return std::string();
    const std::string_view flag = kFlags[option];
    if (!g.value) return std::string(flag) + " needs a value: " + range_text;
    const std::optional<int> value = number(*g.value);
    if (!value || !range.holds(*value)) {
      return std::string(flag) + " takes " + range_text + ", not " + quoted(*g.value);
    }
    field = *value;
    return std::string();
  };
  std::string refusal = take(kCameras, o.cameras, kCameraRange, whole_number(kCameraRange));
  if (refusal.empty()) {
    // Cameras are settled first, so the markers' range uses the given camera count, or the default
    // one.
    const Range markers = marker_range(o);
    refusal =
        take(kMarkers, o.markers, markers, whole_number(markers) + " with " + std::to_string(o.cameras) + " cameras");
  }
  if (refusal.empty()) refusal = take(kExposures, o.exposures, kExposureRange, whole_number(kExposureRange));
  if (refusal.empty()) refusal = take(kWorkers, o.workers, kWorkerRange, whole_number(kWorkerRange));
  // --out is checked only when given; without it the directory stays as in the defaults.
  if (refusal.empty() && given[kOut].flag) {
    const Given& g = given[kOut];
    if (!g.value) {
      refusal = "--out needs a value: " + directory_text();
    } else if (!can_hold_the_take(std::string(*g.value))) {
      refusal = "--out takes " + directory_text() + ", not " + quoted(*g.value);
    } else {
      o.directory = *g.value;
    }
  }
  // Only the first refusal in the fixed order is reported.
  if (!refusal.empty()) return refused(std::move(refusal));
  line.run = true;
  return line;
}

std::string usage(const Options& defaults) {
  const auto defaulted = [](int value) { return " (default " + std::to_string(value) + ")\n"; };
  // The camera counts whose markers stop short of the others'.
  Options probe = defaults;
  int most = 0;
  // First pass: the largest marker limit over every camera count, which the --markers line shows
  // as its upper bound.
  for (probe.cameras = kCameraRange.low; probe.cameras <= kCameraRange.high; ++probe.cameras) {
    most = std::max(most, marker_range(probe).high);
  }
  std::string fewer;
  for (probe.cameras = kCameraRange.low; probe.cameras <= kCameraRange.high; ++probe.cameras) {
    // Second pass: camera counts whose limit is below that largest one are listed, for example "at
    // most 30 with 4 cameras" when only 4 cameras stop short.
    if (const int high = marker_range(probe).high; high < most) {
      // The first entry is indented so it lines up under the option descriptions.
      fewer += fewer.empty() ? "               at most " : ", ";
      fewer += std::to_string(high) + " with " + std::to_string(probe.cameras) + " cameras";
    }
  }
  std::string text = "usage: kavor_capture [--cameras N] [--markers N] [--exposures N] [--workers N] [--out DIR]\n";
  text += "  --cameras    cameras on the ring, " + to_string(kCameraRange) + defaulted(defaults.cameras);
  text +=
      "  --markers    moving markers, seen by every camera, 1 to " + std::to_string(most) + defaulted(defaults.markers);
  if (!fewer.empty()) text += fewer + "\n";
  text += "  --exposures  live exposures at 100 Hz, the middle nine tenths recorded, " + to_string(kExposureRange) +
          defaulted(defaults.exposures);
  // Measured with 16 cameras and 60 markers: 230 MB at 3000 exposures.
  text += "               the take's documents stay in memory for the comparison with the replay:\n"
          "               about 56 kB an exposure with 16 cameras and 60 markers, 3.4 GB at 60000\n";
  text += "  --workers    reconstruction pool, the calling thread included, " + to_string(kWorkerRange) +
          defaulted(defaults.workers);
  text += "  --out        " + directory_text() + "\n               (default: a new one in $TMPDIR)\n";
  return text;
}

}  // namespace kavor_road
