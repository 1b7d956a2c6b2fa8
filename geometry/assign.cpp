#include "geometry/assign.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kavor {
namespace {

constexpr std::size_t kMaxColumns = 128;
constexpr double kMaxColumnSpanPx = 1e12;
constexpr double kMinDepthM = 1e-6;  // as in project()

// The expressions of project() and distort(), term for term and in their order, for the first
// `slots` camera slots (a multiple of four; slots past the Views hold zeros and give values nobody
// reads). Every slot is computed without a branch (a point behind a camera gives a meaningless
// pixel that in_front discards), so the compiler runs as many slots per instruction as the vector
// width allows; each lane rounds as the scalar code does, and no contraction into fused
// multiply-adds is allowed, so every width gives the same bits.
template <class Cameras>
[[gnu::always_inline]] inline void project_slots(const Cameras& c, std::size_t slots, double X0, double X1,
                                                 double X2, double* u, double* w, double* depth) {
  for (std::size_t v = 0; v < slots; ++v) {
    const double x0 = c.r[0][v] * X0 + c.r[1][v] * X1 + c.r[2][v] * X2 + c.t[0][v];
    const double x1 = c.r[3][v] * X0 + c.r[4][v] * X1 + c.r[5][v] * X2 + c.t[1][v];
    const double z = c.r[6][v] * X0 + c.r[7][v] * X1 + c.r[8][v] * X2 + c.t[2][v];
    const double x = x0 / z;
    const double y = x1 / z;
    const double r2 = x * x + y * y;
    const double r4 = r2 * r2;
    const double r6 = r4 * r2;
    const double rho = 1.0 + c.k1[v] * r2 + c.k2[v] * r4 + c.k3[v] * r6;
    const double xd = rho * x + 2.0 * c.p1[v] * x * y + c.p2[v] * (r2 + 2.0 * x * x);
    const double yd = rho * y + c.p1[v] * (r2 + 2.0 * y * y) + 2.0 * c.p2[v] * x * y;
    u[v] = c.fx[v] * xd + c.cx[v];
    w[v] = c.fy[v] * yd + c.cy[v];
    depth[v] = z;
  }
}

template <class Cameras>
void project_slots_sse2(const Cameras& c, std::size_t slots, double X0, double X1, double X2, double* u, double* w,
                        double* depth) {
  project_slots(c, slots, X0, X1, X2, u, w, depth);
}

#if KAVOR_AVX2_DISPATCH
// The same code for four slots per instruction, where the processor has AVX2.
template <class Cameras>
[[gnu::target("avx2")]] void project_slots_avx2(const Cameras& c, std::size_t slots, double X0, double X1, double X2,
                                                double* u, double* w, double* depth) {
  project_slots(c, slots, X0, X1, X2, u, w, depth);
}
#endif

}  // namespace

PixelIndex::PixelIndex(std::span<const View> views, double gate, VectorWidth width)
    : avx2_(width == VectorWidth::four && has_avx2()) {
  // First the columns of every View and where its entries and column starts go, then each View's
  // entries placed by column (a counting sort, stable in detection order).
  std::vector<std::size_t> entry_base(views.size());
  std::vector<std::size_t> last_column(views.size());
  std::size_t entry_count = 0;
  std::size_t start_count = 0;
  for (std::size_t v = 0; v < views.size(); ++v) {
    const View& view = views[v];
    Columns c;
    double lowest = view.detections.front().pixel(0);
    double highest = lowest;
    for (const ViewDetection& d : view.detections) {
      lowest = std::min(lowest, d.pixel(0));
      highest = std::max(highest, d.pixel(0));
    }
    // Twice the gate wide, so that a detection within the gate of x is at most one column away
    // from it whatever the rounding; wider when that would make too many columns.
    const double column_width = std::max(2.0 * gate, (highest - lowest) / static_cast<double>(kMaxColumns));
    c.origin = lowest;
    c.inverse = 1.0 / column_width;
    // Detections absurdly far apart (or a span that overflows) share one column, and so do those
    // of a gate so small that 1 / width overflows (a subnormal gate over detections that share one
    // x, or lie a subnormal apart): no column number is ever computed from a value out of range.
    if (!(highest - lowest < kMaxColumnSpanPx) ||
        !((highest - lowest) * c.inverse <= static_cast<double>(kMaxColumns) + 1.0)) {
      c.origin = 0.0;
      c.inverse = 0.0;
    }
    // The monotone column function of near() (columns 0 and 1 stay empty), here at most
    // kMaxColumns + 3.
    last_column[v] = column(c, highest);
    // near() reads up to two columns past the one of x, for x up to one column past the last.
    c.limit = static_cast<double>(last_column[v]) + 2.0;
    c.first = start_count;
    start_count += last_column[v] + 4;
    entry_base[v] = entry_count;
    entry_count += view.detections.size() + kPadding;
    c.sentinels = entry_count - kPadding;
    columns_.push_back(c);
    view_count_ = v + 1;
    for (int k = 0; k < 9; ++k) cameras_.r[k][v] = view.rotation(k / 3, k % 3);
    for (int k = 0; k < 3; ++k) cameras_.t[k][v] = view.translation(k);
    cameras_.fx[v] = view.focal(0);
    cameras_.fy[v] = view.focal(1);
    cameras_.cx[v] = view.principal(0);
    cameras_.cy[v] = view.principal(1);
    cameras_.k1[v] = view.k1;
    cameras_.k2[v] = view.k2;
    cameras_.p1[v] = view.p1;
    cameras_.p2[v] = view.p2;
    cameras_.k3[v] = view.k3;
  }
  entries_.resize(entry_count);
  detections_.resize(entry_count);
  starts_.resize(start_count);
  for (std::size_t v = 0; v < views.size(); ++v) {
    const View& view = views[v];
    const Columns& c = columns_[v];
    const std::size_t columns = last_column[v] + 3;
    std::uint16_t* starts = starts_.data() + c.first;
    std::array<std::uint16_t, kMaxColumns + 8> cursor{};
    for (const ViewDetection& d : view.detections) ++cursor[column(c, d.pixel(0))];
    // Column starts as entry offsets, the end after them.
    std::size_t at = entry_base[v];
    for (std::size_t col = 0; col <= columns; ++col) {
      starts[col] = static_cast<std::uint16_t>(at);
      at += col < columns ? cursor[col] : 0;
      if (col < columns) cursor[col] = starts[col];
    }
    for (std::size_t d = 0; d < view.detections.size(); ++d) {
      const Eigen::Vector2d& px = view.detections[d].pixel;
      const std::size_t slot = cursor[column(c, px(0))]++;
      entries_[slot] = Entry{px(0), px(1)};
      detections_[slot] = static_cast<std::int32_t>(d);
    }
    const double far = std::numeric_limits<double>::infinity();
    for (std::size_t p = c.sentinels; p < c.sentinels + kPadding; ++p) {
      entries_[p] = Entry{far, far};
      detections_[p] = -1;
    }
  }
}

namespace {

// The test of the first kPadding entries of each window: bit k set when entry k lies inside the
// gate, dx * dx + dy * dy <= gate2 with dx and dy the differences from the projection, each sum
// formed as x part plus y part. The four-wide form computes the same sums (hadd adds the two parts
// of an entry in that order) and the same verdicts, NaN included.
[[gnu::always_inline]] inline void first_inside_plain(std::size_t n, const PixelIndex::Entry* const* first,
                                                      const double* pu, const double* pw, double gate2,
                                                      std::uint64_t* inside) {
  for (std::size_t v = 0; v < n; ++v) {
    std::uint64_t bits = 0;
    for (std::size_t k = 0; k < PixelIndex::kPadding; ++k) {
      const double dx = pu[v] - first[v][k].x;
      const double dy = pw[v] - first[v][k].y;
      bits |= std::uint64_t{dx * dx + dy * dy <= gate2} << k;
    }
    inside[v] = bits;
  }
}

#if KAVOR_AVX2_DISPATCH
[[gnu::target("avx2")]] void first_inside_avx2(std::size_t n, const PixelIndex::Entry* const* first, const double* pu,
                                               const double* pw, double gate2, std::uint64_t* inside) {
  static_assert(PixelIndex::kPadding == 4 && sizeof(PixelIndex::Entry) == 2 * sizeof(double));
  const __m256d limit = _mm256_set1_pd(gate2);
  for (std::size_t v = 0; v < n; ++v) {
    const double* e = &first[v][0].x;
    const __m256d at = _mm256_setr_pd(pu[v], pw[v], pu[v], pw[v]);
    const __m256d d01 = _mm256_sub_pd(at, _mm256_loadu_pd(e));      // entries 0 and 1
    const __m256d d23 = _mm256_sub_pd(at, _mm256_loadu_pd(e + 4));  // entries 2 and 3
    // Lanes: entries 0, 2, 1, 3.
    const __m256d d2 = _mm256_hadd_pd(_mm256_mul_pd(d01, d01), _mm256_mul_pd(d23, d23));
    const auto lanes = static_cast<std::uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(d2, limit, _CMP_LE_OQ)));
    inside[v] = (lanes & 0b1001u) | ((lanes & 0b0010u) << 1) | ((lanes & 0b0100u) >> 1);
  }
}
#endif

}  // namespace

void PixelIndex::first_entries_inside(std::size_t n, const Entry* const* first, const double* pu, const double* pw,
                                      double gate2, std::uint64_t* inside) const {
#if KAVOR_AVX2_DISPATCH
  if (avx2_) {
    first_inside_avx2(n, first, pu, pw, gate2, inside);
    return;
  }
#endif
  first_inside_plain(n, first, pu, pw, gate2, inside);
}

void PixelIndex::project_all(const Eigen::Vector3d& X, double* u, double* w, bool* in_front) const {
  double su[KAVOR_MAX_CAMERAS];
  double sw[KAVOR_MAX_CAMERAS];
  double depth[KAVOR_MAX_CAMERAS];
  static_assert(KAVOR_MAX_CAMERAS % 4 == 0);
  const std::size_t slots = (view_count_ + 3) / 4 * 4;
#if KAVOR_AVX2_DISPATCH
  if (avx2_) {
    project_slots_avx2(cameras_, slots, X(0), X(1), X(2), su, sw, depth);
  } else {
    project_slots_sse2(cameras_, slots, X(0), X(1), X(2), su, sw, depth);
  }
#else
  project_slots_sse2(cameras_, slots, X(0), X(1), X(2), su, sw, depth);
#endif
  for (std::size_t v = 0; v < view_count_; ++v) {
    u[v] = su[v];
    w[v] = sw[v];
    in_front[v] = !(depth[v] <= kMinDepthM) && std::isfinite(su[v]) && std::isfinite(sw[v]);
  }
}

Assignment assign(const Eigen::Vector3d& point, std::span<const View> views, const PixelIndex& index,
                  double gate, Residuals* residuals) {
  Assignment result(views.size());
  if (residuals != nullptr) residuals->clear();
  const double gate2 = gate * gate;
  double pu[KAVOR_MAX_CAMERAS];
  double pw[KAVOR_MAX_CAMERAS];
  bool in_front[KAVOR_MAX_CAMERAS];
  index.project_all(point, pu, pw, in_front);
  // Three passes over the Views, each free of data-dependent branches but the last, so that the
  // loads and the arithmetic of different Views overlap instead of each View waiting for its own:
  // the windows (a point that does not project, or lands far from every detection, gets the
  // View's sentinels), the test of the first kPadding entries of every window as a bit mask (what
  // lies past a window is outside the gate), then the rest of the rare longer windows and the
  // result.
  const std::size_t n = views.size();
  const PixelIndex::Entry* first[KAVOR_MAX_CAMERAS] = {};  // set for every View below; zeroed for the compiler
  std::size_t size[KAVOR_MAX_CAMERAS];
  for (std::size_t v = 0; v < n; ++v) {
    const std::span<const PixelIndex::Entry> window = index.near(v, pu[v], in_front[v]);
    first[v] = window.data();
    size[v] = window.size();
  }
  // Bit k: entry k of the window is inside the gate (a window holds at most one View's detections).
  static_assert(KAVOR_MAX_CAMERA_DETECTIONS <= 64);
  std::uint64_t inside[KAVOR_MAX_CAMERAS];
  index.first_entries_inside(n, first, pu, pw, gate2, inside);
  for (std::size_t v = 0; v < n; ++v) {
    std::uint64_t bits = inside[v];
    const PixelIndex::Entry* e = first[v];
    for (std::size_t k = PixelIndex::kPadding; k < size[v]; ++k) {
      const double dx = pu[v] - e[k].x;
      const double dy = pw[v] - e[k].y;
      bits |= std::uint64_t{dx * dx + dy * dy <= gate2} << k;
    }
    // None, or two or more inside: the View stays -1.
    if (bits == 0 || (bits & (bits - 1)) != 0) continue;
    const std::size_t k = static_cast<std::size_t>(std::countr_zero(bits));
    result.set(v, index.detection(e + k));
    if (residuals != nullptr) {
      // The distance of the one entry inside, by the same expression as its test.
      const double dx = pu[v] - e[k].x;
      const double dy = pw[v] - e[k].y;
      residuals->push_back(std::sqrt(dx * dx + dy * dy));
    }
  }
  return result;
}

Assignment assign(const Eigen::Vector3d& point, std::span<const View> views, double gate,
                  Residuals* residuals) {
  return assign(point, views, PixelIndex(views, gate), gate, residuals);
}

}  // namespace kavor
