#include "geometry/assign.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace kavor {
namespace {

constexpr std::size_t kMaxColumns = 128;
constexpr double kMaxColumnSpanPx = 1e12;
constexpr double kMinDepthM = 1e-6;  // as in project()

}  // namespace

PixelIndex::PixelIndex(std::span<const View> views, double gate) {
  for (const View& view : views) {
    Columns c;
    c.first = starts_.size();
    double lowest = view.detections.front().pixel(0);
    double highest = lowest;
    for (const ViewDetection& d : view.detections) {
      lowest = std::min(lowest, d.pixel(0));
      highest = std::max(highest, d.pixel(0));
    }
    // Twice the gate wide, so that a detection within the gate of x is at most one column away
    // from it whatever the rounding; wider when that would make too many columns.
    const double width = std::max(2.0 * gate, (highest - lowest) / static_cast<double>(kMaxColumns));
    c.origin = lowest;
    c.inverse = 1.0 / width;
    // Detections absurdly far apart (or a span that overflows) get no columns, and so does a gate
    // so small that 1 / width overflows (a subnormal gate over detections that share one x, or lie
    // a subnormal apart): no column number is ever computed from a value out of range.
    c.whole = !(highest - lowest < kMaxColumnSpanPx) ||
              !((highest - lowest) * c.inverse <= static_cast<double>(kMaxColumns) + 1.0);
    // The same monotone column function as near(), numbered from 1.
    auto column = [&](double x) {
      return c.whole ? std::size_t{0} : static_cast<std::size_t>((x - c.origin) * c.inverse + 1.0);
    };
    const std::size_t last = column(highest);
    c.count = last + 1;
    c.limit = static_cast<double>(last) + 1.0;
    std::vector<std::pair<std::size_t, std::pair<Entry, std::int32_t>>> keyed;
    for (std::size_t d = 0; d < view.detections.size(); ++d) {
      const Eigen::Vector2d& px = view.detections[d].pixel;
      keyed.push_back({column(px(0)), {Entry{px(0), px(1)}, static_cast<std::int32_t>(d)}});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t k = 0;
    for (std::size_t col = 0; col <= c.count; ++col) {
      starts_.push_back(static_cast<std::uint16_t>(entries_.size()));
      for (; k < keyed.size() && keyed[k].first == col; ++k) {
        entries_.push_back(keyed[k].second.first);
        detections_.push_back(keyed[k].second.second);
      }
    }
    const double far = std::numeric_limits<double>::infinity();
    for (std::size_t p = 0; p < kPadding; ++p) {
      entries_.push_back(Entry{far, far});
      detections_.push_back(-1);
    }
    columns_.push_back(c);
    const std::size_t v = view_count_++;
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
}

// The expressions of project() and distort(), term for term and in their order. Every View is
// computed without a branch (a point behind a camera gives a meaningless pixel that in_front
// discards), so the compiler may run two Views per instruction; each lane rounds as the scalar
// code does.
void PixelIndex::project_all(const Eigen::Vector3d& X, double* u, double* w, bool* in_front) const {
  const Cameras& c = cameras_;
  const double X0 = X(0);
  const double X1 = X(1);
  const double X2 = X(2);
  double depth[KAVOR_MAX_CAMERAS];
  for (std::size_t v = 0; v < view_count_; ++v) {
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
  for (std::size_t v = 0; v < view_count_; ++v) {
    in_front[v] = !(depth[v] <= kMinDepthM) && std::isfinite(u[v]) && std::isfinite(w[v]);
  }
}

Assignment assign(const Eigen::Vector3d& point, std::span<const View> views, const PixelIndex& index,
                  double gate, Residuals* residuals) {
  Assignment result(views.size());
  if (residuals != nullptr) residuals->clear();
  const double gate2 = gate * gate;
  // All projections first, then all scans: the two phases overlap across Views instead of each
  // View waiting for its own projection.
  double pu[KAVOR_MAX_CAMERAS];
  double pw[KAVOR_MAX_CAMERAS];
  bool in_front[KAVOR_MAX_CAMERAS];
  index.project_all(point, pu, pw, in_front);
  std::array<std::span<const PixelIndex::Entry>, KAVOR_MAX_CAMERAS> windows;
  for (std::size_t v = 0; v < views.size(); ++v) {
    windows[v] = in_front[v] ? index.near(v, pu[v]) : std::span<const PixelIndex::Entry>();
  }
  std::array<int, KAVOR_MAX_CAMERAS> inside;
  std::array<const PixelIndex::Entry*, KAVOR_MAX_CAMERAS> found;
  std::array<double, KAVOR_MAX_CAMERAS> found_d2;
  for (std::size_t v = 0; v < views.size(); ++v) {
    inside[v] = 0;
    found[v] = nullptr;
    found_d2[v] = 0.0;
    if (windows[v].empty()) continue;
    const double u = pu[v];
    const double w = pw[v];
    auto visit = [&](const PixelIndex::Entry& e) {
      const double dx = u - e.x;
      const double dy = w - e.y;
      const double d2 = dx * dx + dy * dy;
      const bool in = d2 <= gate2;
      inside[v] += in ? 1 : 0;
      found[v] = in ? &e : found[v];
      found_d2[v] = in ? d2 : found_d2[v];
    };
    // A window rarely holds more than a few entries: read a fixed number without a data-dependent
    // branch (what lies past the window is outside the gate), then whatever remains.
    const PixelIndex::Entry* e = windows[v].data();
    for (std::size_t k = 0; k < PixelIndex::kPadding; ++k) visit(e[k]);
    for (std::size_t k = PixelIndex::kPadding; k < windows[v].size(); ++k) visit(e[k]);
  }
  for (std::size_t v = 0; v < views.size(); ++v) {
    if (inside[v] != 1) continue;
    result.set(v, index.detection(found[v]));
    if (residuals != nullptr) residuals->push_back(std::sqrt(found_d2[v]));
  }
  return result;
}

Assignment assign(const Eigen::Vector3d& point, std::span<const View> views, double gate,
                  Residuals* residuals) {
  return assign(point, views, PixelIndex(views, gate), gate, residuals);
}

}  // namespace kavor
