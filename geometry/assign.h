#pragma once

// Detection assignment around a 3-D point: in every View, the one detection within a pixel gate of
// the point's projection, found through an index of the detections by pixel column.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "geometry/camera.h"
#include "geometry/cpu.h"
#include "kavor_geometry.h"

namespace kavor {

// A list of at most N values stored in place, so that filling one allocates nothing.
template <class T, std::size_t N>
class InlineList {
 public:
  void push_back(T value) { items_[size_++] = value; }
  void clear() { size_ = 0; }
  // Removes entry i, keeping the order of the others.
  void erase(std::size_t i) {
    std::copy(items_.begin() + static_cast<std::ptrdiff_t>(i) + 1, items_.begin() + static_cast<std::ptrdiff_t>(size_),
              items_.begin() + static_cast<std::ptrdiff_t>(i));
    --size_;
  }
  T* data() { return items_.data(); }
  const T* data() const { return items_.data(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return items_[i]; }
  const T& operator[](std::size_t i) const { return items_[i]; }
  T* begin() { return items_.data(); }
  T* end() { return items_.data() + size_; }
  const T* begin() const { return items_.data(); }
  const T* end() const { return items_.data() + size_; }

  friend bool operator==(const InlineList& a, const InlineList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::array<T, N> items_{};
  std::size_t size_ = 0;
};

// One entry per View, in View order: the chosen detection of that View, or -1. Ordered
// lexicographically as signed integers, so -1 sorts before every detection of the same View. Held
// as detection + 1 in a byte per View, which keeps that order byte by byte: making, copying and
// comparing one allocates nothing and compares as memory.
class Assignment {
 public:
  Assignment() = default;
  // Every View -1.
  explicit Assignment(std::size_t views) : size_(static_cast<std::uint8_t>(views)) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::int32_t operator[](std::size_t v) const { return static_cast<std::int32_t>(codes_[v]) - 1; }
  // detection: -1 or a position below KAVOR_MAX_CAMERA_DETECTIONS.
  void set(std::size_t v, std::int32_t detection) { codes_[v] = static_cast<std::uint8_t>(detection + 1); }
  void push_back(std::int32_t detection) { set(size_++, detection); }
  // Views with a detection.
  std::size_t assigned() const {
    std::size_t count = 0;
    for (std::size_t v = 0; v < size_; ++v) count += codes_[v] != 0 ? 1 : 0;
    return count;
  }

  friend bool operator==(const Assignment& a, const Assignment& b) {
    return a.size_ == b.size_ && std::memcmp(a.codes_.data(), b.codes_.data(), a.size_) == 0;
  }

  // Equal assignments hash equally (the bytes past size() are always 0).
  std::uint64_t hash() const {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    std::memcpy(&lo, codes_.data(), sizeof lo);
    std::memcpy(&hi, codes_.data() + sizeof lo, sizeof hi);
    std::uint64_t h = (lo * 0x9E3779B97F4A7C15ull) ^ (hi * 0xC2B2AE3D27D4EB4Full) ^ size_;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 29);
  }
  friend bool operator<(const Assignment& a, const Assignment& b) {
    if (a.size_ == b.size_) {
      // The bytes past size() are 0 in both, so all sixteen compare as the first size() do: as
      // two big-endian words.
      const auto [a_hi, a_lo] = a.words();
      const auto [b_hi, b_lo] = b.words();
      return a_hi != b_hi ? a_hi < b_hi : a_lo < b_lo;
    }
    const int c = std::memcmp(a.codes_.data(), b.codes_.data(), std::min(a.size_, b.size_));
    return c != 0 ? c < 0 : a.size_ < b.size_;
  }

 private:
  // The sixteen codes as two words whose integer order is the byte order of the codes.
  std::pair<std::uint64_t, std::uint64_t> words() const {
    std::uint64_t hi = 0;
    std::uint64_t lo = 0;
    std::memcpy(&hi, codes_.data(), sizeof hi);
    std::memcpy(&lo, codes_.data() + sizeof hi, sizeof lo);
    if constexpr (std::endian::native == std::endian::little) {
      hi = __builtin_bswap64(hi);
      lo = __builtin_bswap64(lo);
    }
    return {hi, lo};
  }

  std::array<std::uint8_t, KAVOR_MAX_CAMERAS> codes_{};
  std::uint8_t size_ = 0;
  static_assert(KAVOR_MAX_CAMERAS == 16, "hash() reads the codes as two 64-bit words");
};

// Pixel distances, one per assigned View, in View order.
using Residuals = InlineList<double, KAVOR_MAX_CAMERAS>;

// Every View's detection pixels sorted into columns at least twice the gate wide, so that the gate
// scan of assign looks only at the detections of the three columns around the projection. Built
// once per search for one gate, read-only afterwards.
class PixelIndex {
 public:
  struct Entry {
    double x = 0.0;
    double y = 0.0;
  };

  // `width`: how many Views project_all may project per instruction (four only where the
  // processor has it; one and two compile alike).
  PixelIndex(std::span<const View> views, double gate, VectorWidth width = VectorWidth::four);

  // project() of X into every View without a Jacobian, to the same bits, from the cameras laid out
  // View by View for each parameter, so that the loop runs over several Views at once: the gate
  // scan projects every seed into every View. in_front[v] is project()'s result; u and w are the
  // pixel where it is true.
  void project_all(const Eigen::Vector3d& X, double* u, double* w, bool* in_front) const;

  // Entries that a scan may read past the end of a window; they never pass a gate.
  static constexpr std::size_t kPadding = 4;

  // For the windows of n Views (their first entries and the projections u, w): bit k of inside[v]
  // set when entry k < kPadding of window v lies within the gate (squared distance at most gate2).
  // Four-wide where project_all is.
  void first_entries_inside(std::size_t n, const Entry* const* first, const double* pu, const double* pw,
                            double gate2, std::uint64_t* inside) const;

  // Position in its View's detections of the entry at e.
  std::int32_t detection(const Entry* e) const { return detections_[static_cast<std::size_t>(e - entries_.data())]; }

  // The entries of View v whose column is next to that of x: a superset of those within the gate,
  // followed by at least kPadding further entries of the same View (or sentinels) that a scan may
  // read, since any entry outside the window is outside the gate. Where the point does not
  // project (`usable` false) or x lies beyond the first or last detection's column by more than
  // one, the window is empty and starts at the View's sentinels. Chosen without a branch.
  std::span<const Entry> near(std::size_t v, double x, bool usable = true) const {
    const Columns& c = columns_[v];
    // The column of x, counted so that two empty columns lie before the first detection's and
    // enough after the last one's that the three columns around any x in range exist.
    const double q = (x - c.origin) * c.inverse + 2.0;
    const bool in_range = usable & (q >= 1.0) & (q < c.limit);
    // Clamped into [1, limit - 1] first (a NaN becomes 1), so the truncation is a floor of a
    // value in range and the starts read below belong to this View; out of range they are read and
    // discarded.
    const double clamped = std::min(q > 1.0 ? q : 1.0, c.limit - 1.0);
    const std::uint16_t* starts = starts_.data() + c.first + static_cast<std::size_t>(clamped);
    const std::size_t mask = std::size_t{0} - static_cast<std::size_t>(in_range);
    const std::size_t begin = (starts[-1] & mask) | (c.sentinels & ~mask);
    const std::size_t end = (starts[2] & mask) | (c.sentinels & ~mask);
    return std::span<const Entry>(entries_.data() + begin, end - begin);
  }

 private:
  // Each parameter for View 0, 1, ... in turn.
  struct Cameras {
    double r[9][KAVOR_MAX_CAMERAS];
    double t[3][KAVOR_MAX_CAMERAS];
    double fx[KAVOR_MAX_CAMERAS], fy[KAVOR_MAX_CAMERAS], cx[KAVOR_MAX_CAMERAS], cy[KAVOR_MAX_CAMERAS];
    double k1[KAVOR_MAX_CAMERAS], k2[KAVOR_MAX_CAMERAS], p1[KAVOR_MAX_CAMERAS], p2[KAVOR_MAX_CAMERAS];
    double k3[KAVOR_MAX_CAMERAS];
  };

  struct Columns {
    double origin = 0.0;    // smallest x of the View
    double inverse = 0.0;   // 1 / column width; 0 puts every detection into one column
    double limit = 0.0;     // q one past the last column that has a detection next to it
    std::size_t first = 0;  // offset of this View's column starts in starts_
    std::size_t sentinels = 0;  // offset of this View's kPadding sentinels in entries_
  };

  // The column of x as near() counts it, from 2 for the first detection's.
  static std::size_t column(const Columns& c, double x) {
    return static_cast<std::size_t>((x - c.origin) * c.inverse + 2.0);
  }

  std::vector<Entry> entries_;          // per View, ordered by column, then kPadding sentinels
  std::vector<std::int32_t> detections_;  // per entry, its position in the View's detections
  std::vector<std::uint16_t> starts_;   // per View, the entry offset of every column, and the end
  std::vector<Columns> columns_;
  std::size_t view_count_ = 0;
  Cameras cameras_{};
  bool avx2_ = false;  // project_all may run four Views per instruction
};

// Picks in every View the one detection within `gate` pixels of the point's projection (squared
// distance at most gate * gate); a View with none, with several, or where the point does not
// project stays -1. When `residuals` is given it receives the pixel distance of every assigned
// View, in View order. `index` must have been built from `views`.
Assignment assign(const Eigen::Vector3d& point, std::span<const View> views, const PixelIndex& index,
                  double gate, Residuals* residuals);

// The same, building the index for this one call.
Assignment assign(const Eigen::Vector3d& point, std::span<const View> views, double gate,
                  Residuals* residuals);

}  // namespace kavor
