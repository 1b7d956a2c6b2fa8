// Rules of the search that the end-to-end path cannot show on its own: the seed visiting order
// and label filter, the gate scan against a direct transcription, the fit's outlier removal, the
// refit onto another hypothesis, the candidate map's ties, the selection rounds and the output limit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "geometry/assign.h"
#include "geometry/camera.h"
#include "geometry/errors.h"
#include "geometry/executor.h"
#include "geometry/fit.h"
#include "geometry/search.h"
#include "geometry/seeds.h"
#include "geometry/selection.h"
#include "scene_fixture.h"
#include "support/rig.h"

namespace {

using kavor::Assignment;
using kavor::Candidate;
using kavor::GeometricSeed;
using kavor::Observation;
using kavor::View;
using kavor_test::Vec3;

using kavor_test::Scene;
using kavor_test::scene;
using kavor_test::visited_pairs;

// The detection of marker m in view v, or -1.
std::int32_t detection_of(const Scene& s, std::size_t v, int m) {
  const auto& truth = s.exposure.truth[s.views[v].camera];
  for (std::size_t d = 0; d < s.views[v].detections.size(); ++d) {
    if (truth[s.views[v].detections[d].input_index] == m) return static_cast<std::int32_t>(d);
  }
  return -1;
}

Assignment assignment_of(const Scene& s, int m) {
  Assignment a;
  for (std::size_t v = 0; v < s.views.size(); ++v) a.push_back(detection_of(s, v, m));
  return a;
}

void expect_same_seeds(const std::vector<GeometricSeed>& a, const std::vector<GeometricSeed>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) {
    EXPECT_EQ(a[k].pair_index, b[k].pair_index);
    EXPECT_EQ(std::memcmp(a[k].point.data(), b[k].point.data(), sizeof(double) * 3), 0);
  }
}

// The two label-filtered passes visit complementary pairs with the pair indices of an unfiltered
// pass; merged by pair index they are that pass, and their pair tests add up to every pair.
TEST(Seeds, LabelPassesInterleaveIntoTheUnfilteredPass) {
  const Scene s = scene(5, 15, 1);
  const KavorInput& input = *s.exposure.input;
  KavorSearchStats all{};
  const std::vector<GeometricSeed> unfiltered = kavor::seed_points(s.views, input, &all, nullptr, false);
  EXPECT_EQ(all.pair_tests, visited_pairs(s.views));
  ASSERT_FALSE(unfiltered.empty());
  EXPECT_TRUE(std::is_sorted(unfiltered.begin(), unfiltered.end(),
                             [](const auto& a, const auto& b) { return a.pair_index < b.pair_index; }));

  // Markers 0..4 play accepted priors: their detections carry labels 0..4, the rest -1.
  kavor::Labels labels(s.views.size());
  for (std::size_t v = 0; v < s.views.size(); ++v) {
    for (const kavor::ViewDetection& d : s.views[v].detections) {
      const int m = s.exposure.truth[s.views[v].camera][d.input_index];
      labels[v].push_back(m >= 0 && m < 5 ? m : -1);
    }
  }
  KavorSearchStats first{};
  KavorSearchStats second{};
  std::vector<GeometricSeed> merged = kavor::seed_points(s.views, input, &first, &labels, false);
  const std::vector<GeometricSeed> same = kavor::seed_points(s.views, input, &second, &labels, true);
  EXPECT_FALSE(same.empty());
  EXPECT_GT(second.pair_tests, 0u);
  EXPECT_EQ(first.pair_tests + second.pair_tests, all.pair_tests);
  merged.insert(merged.end(), same.begin(), same.end());
  std::sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.pair_index < b.pair_index; });
  expect_same_seeds(merged, unfiltered);
}

// Views whose centres coincide make no pairs and use no pair indices.
TEST(Seeds, CoincidentCentresAreSkipped) {
  Scene s = scene(4, 10, 2);
  KavorSearchStats stats{};
  const std::vector<GeometricSeed> four = kavor::seed_points(s.views, *s.exposure.input, &stats, nullptr, false);
  // View 1 moved onto the centre of view 0 (same rotation): the pair (0, 1) disappears, and every
  // later pair index falls by the pairs it had.
  std::vector<View> moved = s.views;
  moved[1].translation = moved[0].translation;
  moved[1].rotation = moved[0].rotation;
  moved[1].center = moved[0].center;
  KavorSearchStats fewer{};
  const std::vector<GeometricSeed> three = kavor::seed_points(moved, *s.exposure.input, &fewer, nullptr, false);
  const std::uint64_t skipped = s.views[0].detections.size() * s.views[1].detections.size();
  EXPECT_EQ(fewer.pair_tests, stats.pair_tests - skipped);
  std::vector<GeometricSeed> expected;
  for (const GeometricSeed& seed : four) {
    if (seed.pair_index >= skipped) expected.push_back({seed.point, seed.pair_index - skipped});
  }
  // The view pairs that do not touch view 1, (0, 2), (0, 3) and (2, 3), keep their seeds.
  std::vector<GeometricSeed> kept_three;
  std::vector<GeometricSeed> kept_four;
  const std::uint64_t n0 = s.views[0].detections.size(), n1 = s.views[1].detections.size();
  const std::uint64_t n2 = s.views[2].detections.size(), n3 = s.views[3].detections.size();
  auto outside_view1 = [&](std::uint64_t index) {  // index in the numbering without pair (0, 1)
    return index < n0 * n2 + n0 * n3 || index >= n0 * n2 + n0 * n3 + n1 * n2 + n1 * n3;
  };
  for (const GeometricSeed& seed : three) {
    if (outside_view1(seed.pair_index)) kept_three.push_back(seed);
  }
  for (const GeometricSeed& seed : expected) {
    if (outside_view1(seed.pair_index)) kept_four.push_back(seed);
  }
  ASSERT_FALSE(kept_four.empty());
  expect_same_seeds(kept_three, kept_four);
}

// Exactly max_seeds seeds can be produced; one more fails the whole pass, with the pairs tested so
// far counted.
TEST(Seeds, SeedLimitIsExact) {
  const Scene s = scene(4, 10, 3);
  KavorInput input = *s.exposure.input;
  const std::vector<GeometricSeed> all = kavor::seed_points(s.views, input, nullptr, nullptr, false);
  input.max_seeds = static_cast<std::uint32_t>(all.size());
  EXPECT_EQ(kavor::seed_points(s.views, input, nullptr, nullptr, false).size(), all.size());
  input.max_seeds = static_cast<std::uint32_t>(all.size() - 1);
  KavorSearchStats stats{};
  try {
    kavor::seed_points(s.views, input, &stats, nullptr, false);
    ADD_FAILURE() << "no limit";
  } catch (const kavor::Limit& e) {
    EXPECT_EQ(std::string(e.what()), "association seed limit exceeded (" + std::to_string(all.size() - 1) + ")");
  }
  EXPECT_EQ(stats.pair_tests, all.back().pair_index + 1);
}

struct PoolShape {
  std::uint32_t workers;
  std::uint32_t threshold;
};

// What one seeding pass gives: its seeds, or the failure's message; and pair_tests either way.
struct Seeding {
  std::vector<GeometricSeed> seeds;
  std::string failure;
  std::uint64_t pair_tests = 0;
};

Seeding seeding(const Scene& s, const KavorInput& input, const kavor::Labels* labels, bool same,
                kavor::Executor* pool) {
  Seeding out;
  KavorSearchStats stats{};
  try {
    out.seeds = kavor::seed_points(s.views, input, &stats, labels, same, pool);
  } catch (const kavor::Limit& e) {
    out.failure = e.what();
  }
  out.pair_tests = stats.pair_tests;
  return out;
}

// The view pairs seeded on pools of any size give the pass in visiting order: the same seeds, the
// same pair_tests, and the seed limit failing at the same seed with the same message and the pairs
// up to it counted, whether the seeds beyond it lie in the same view pair or in later ones.
TEST(Seeds, SameOnEveryPool) {
  const Scene s = scene(7, 24, 13, 0.1, 0.2);
  kavor::Labels labels(s.views.size());
  for (std::size_t v = 0; v < s.views.size(); ++v) {
    for (const kavor::ViewDetection& d : s.views[v].detections) {
      const int m = s.exposure.truth[s.views[v].camera][d.input_index];
      labels[v].push_back(m >= 0 && m < 8 ? m : -1);
    }
  }
  const std::vector<GeometricSeed> all = kavor::seed_points(s.views, *s.exposure.input, nullptr, nullptr, false);
  ASSERT_GT(all.size(), 100u);
  struct Pass {
    const char* name;
    const kavor::Labels* labels;
    bool same;
  };
  for (const Pass pass : {Pass{"unfiltered", nullptr, false}, Pass{"other labels", &labels, false},
                          Pass{"same label", &labels, true}}) {
    for (const std::uint32_t max_seeds : {16384u, static_cast<std::uint32_t>(all.size() - 1),
                                          static_cast<std::uint32_t>(all.size() / 2), 5u, 1u}) {
      KavorInput input = *s.exposure.input;
      input.max_seeds = max_seeds;
      const Seeding reference = seeding(s, input, pass.labels, pass.same, nullptr);
      for (const PoolShape p : {PoolShape{1, 1}, PoolShape{2, 1}, PoolShape{8, 1}, PoolShape{16, 3}}) {
        kavor::Executor pool(p.workers, p.threshold);
        const Seeding run = seeding(s, input, pass.labels, pass.same, &pool);
        const std::string where = std::string(pass.name) + ", max_seeds " + std::to_string(max_seeds) + ", " +
                                  std::to_string(p.workers) + " workers";
        EXPECT_EQ(run.failure, reference.failure) << where;
        EXPECT_EQ(run.pair_tests, reference.pair_tests) << where;
        expect_same_seeds(run.seeds, reference.seeds);
      }
      if (pass.labels == nullptr && max_seeds < all.size()) {
        // Without labels every visited pair is tested: through the first seed too many.
        EXPECT_EQ(reference.failure, "association seed limit exceeded (" + std::to_string(max_seeds) + ")");
        EXPECT_TRUE(reference.seeds.empty());
        EXPECT_EQ(reference.pair_tests, all[max_seeds].pair_index + 1);
      }
    }
  }
}

// The seeds of a pass held as the view pairs' lists, empty ones among them, read seed by seed in
// any range and as one list.
TEST(Seeds, ListsReadAsOneSequence) {
  auto seed = [](std::uint64_t pair) { return GeometricSeed{Eigen::Vector3d(0.5 * pair, 1.0, 2.0), pair}; };
  std::vector<std::vector<GeometricSeed>> lists = {{}, {seed(3), seed(4)}, {}, {}, {seed(9)}, {seed(12), seed(13)}, {}};
  const kavor::SeedLists seeds(std::move(lists), {0, 0, 2, 2, 2, 3, 5, 5});
  const std::vector<std::uint64_t> all = {3, 4, 9, 12, 13};
  ASSERT_EQ(seeds.size(), all.size());
  const std::vector<GeometricSeed> flat = seeds.flatten();
  for (std::size_t begin = 0; begin <= all.size(); ++begin) {
    for (std::size_t end = begin; end <= all.size(); ++end) {
      std::vector<std::uint64_t> seen;
      seeds.visit(begin, end, [&](std::size_t k, const GeometricSeed& s) {
        EXPECT_EQ(s.pair_index, all[k]);
        seen.push_back(s.pair_index);
      });
      EXPECT_EQ(seen, std::vector<std::uint64_t>(all.begin() + begin, all.begin() + end));
    }
  }
  for (std::size_t k = 0; k < all.size(); ++k) {
    EXPECT_EQ(seeds[k].pair_index, all[k]);
    EXPECT_EQ(flat[k].pair_index, all[k]);
  }
}

// The epipolar pre-pass gives the plain loop's mask in every width: at the bounds exactly, for
// NaN distances and bounds (which no rejection catches), and for every padded count.
TEST(Seeds, NearLineMaskIsTheSameInEveryWidth) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (int trial = 0; trial < 2000; ++trial) {
    kavor::EpipolarRows rows;
    rows.padded = 4 * (1 + static_cast<std::size_t>(trial) % 16);
    const double n[3] = {unit(rng), unit(rng), trial % 50 == 0 ? nan : unit(rng)};
    for (std::size_t b = 0; b < rows.padded; ++b) {
      rows.x[b] = unit(rng);
      rows.y[b] = unit(rng);
      rows.z[b] = unit(rng);
      const double e = std::fabs(n[0] * rows.x[b] + n[1] * rows.y[b] + n[2] * rows.z[b]);
      // A third of the bounds exactly at the distance, some NaN, the rest around it.
      rows.bound[b] = b % 3 == 0 ? e : b % 7 == 0 ? nan : std::fabs(unit(rng));
    }
    const double bound_a = trial % 3 == 0 ? 0.5 : trial % 3 == 1 ? 2.0 : nan;
    const std::uint64_t plain = kavor::near_line_mask(kavor::VectorWidth::one, rows, n, bound_a);
    EXPECT_EQ(kavor::near_line_mask(kavor::VectorWidth::two, rows, n, bound_a), plain) << trial;
    EXPECT_EQ(kavor::near_line_mask(kavor::VectorWidth::four, rows, n, bound_a), plain) << trial;
  }
  // And whole passes.
  const Scene s = scene(6, 30, 8, 0.2, 0.3);
  const std::vector<GeometricSeed> plain =
      kavor::seed_points(s.views, *s.exposure.input, nullptr, nullptr, false, nullptr, kavor::VectorWidth::one);
  ASSERT_FALSE(plain.empty());
  for (const kavor::VectorWidth width : {kavor::VectorWidth::two, kavor::VectorWidth::four}) {
    expect_same_seeds(kavor::seed_points(s.views, *s.exposure.input, nullptr, nullptr, false, nullptr, width), plain);
  }
}

// The gate scan as written out in the rules: every detection of every View, in order.
Assignment assign_direct(const Eigen::Vector3d& point, const std::vector<View>& views, double gate,
                         kavor::Residuals& residuals) {
  Assignment result(views.size());
  residuals.clear();
  for (std::size_t v = 0; v < views.size(); ++v) {
    Eigen::Vector2d uv;
    if (!kavor::project(point, views[v], uv)) continue;
    int inside = 0;
    std::size_t last = 0;
    double last_d2 = 0.0;
    for (std::size_t d = 0; d < views[v].detections.size(); ++d) {
      const double dx = uv(0) - views[v].detections[d].pixel(0);
      const double dy = uv(1) - views[v].detections[d].pixel(1);
      const double d2 = dx * dx + dy * dy;
      if (d2 <= gate * gate) {
        ++inside;
        last = d;
        last_d2 = d2;
      }
    }
    if (inside == 1) {
      result.set(v, static_cast<std::int32_t>(last));
      residuals.push_back(std::sqrt(last_d2));
    }
  }
  return result;
}

// The column index gives exactly the direct scan's answers, also for crowded detections, detections
// at the rim of the gate, detections far outside the image and points behind a camera.
TEST(Assign, ColumnIndexMatchesTheDirectScan) {
  Scene s = scene(6, 30, 4, 0.3);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> jitter(-3.0, 3.0);
  for (View& view : s.views) {
    // Near-duplicates of existing detections, some far outside the image.
    const std::size_t n = view.detections.size();
    for (std::size_t k = 0; k < 6 && view.detections.size() < 64; ++k) {
      kavor::ViewDetection d = view.detections[k % n];
      d.pixel += Eigen::Vector2d(jitter(rng), jitter(rng));
      view.detections.push_back(d);
    }
    kavor::ViewDetection far = view.detections[0];
    far.pixel = Eigen::Vector2d(-1e7, 3e6);
    if (view.detections.size() < 64) view.detections.push_back(far);
  }
  // A view whose detections span more than any double can hold.
  s.views[1].detections[0].pixel(0) = -1.7e308;
  s.views[1].detections[1].pixel(0) = 1.7e308;
  std::uniform_real_distribution<double> spread(-0.03, 0.03);
  std::uniform_real_distribution<double> box(-6.0, 6.0);
  kavor::Residuals r1, r2;
  int assigned = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    Eigen::Vector3d p;
    if (trial % 4 == 3) {
      p = Eigen::Vector3d(box(rng), box(rng), box(rng));
    } else {
      const Vec3& m = s.markers[static_cast<std::size_t>(trial) % s.markers.size()];
      p = Eigen::Vector3d(m[0] + spread(rng), m[1] + spread(rng), m[2] + spread(rng));
    }
    for (double gate : {0.5, 2.0, 4.0, 9.0, 20.0, 60.0}) {
      const Assignment direct = assign_direct(p, s.views, gate, r1);
      const Assignment indexed = kavor::assign(p, s.views, gate, &r2);
      ASSERT_EQ(indexed, direct) << "trial " << trial << " gate " << gate;
      ASSERT_TRUE(r1 == r2);
      assigned += static_cast<int>(direct.assigned());
    }
  }
  EXPECT_GT(assigned, 5000);
}

// The projection of a point into all Views at once, two or four Views per instruction, gives
// project()'s bits and verdict, also behind a camera, at its plane and far outside the image; the
// gate scan of either index answers as the direct one.
TEST(Assign, ProjectAllMatchesProject) {
  for (const int cameras : {3, 9, 16}) {
    const Scene s = scene(cameras, 20, static_cast<std::uint64_t>(cameras), 0.0, 0.0);
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> box(-8.0, 8.0);
    for (const kavor::VectorWidth width : {kavor::VectorWidth::two, kavor::VectorWidth::four}) {
      const kavor::PixelIndex index(s.views, 2.0, width);
      for (int trial = 0; trial < 3000; ++trial) {
        Eigen::Vector3d p(box(rng), box(rng), box(rng) * 0.5);
        // On the plane of View 0's camera: depth exactly 0 there.
        if (trial % 10 == 0) p = s.views[0].center + s.views[0].rotation.row(0).transpose() * box(rng);
        double u[KAVOR_MAX_CAMERAS], w[KAVOR_MAX_CAMERAS];
        bool in_front[KAVOR_MAX_CAMERAS];
        index.project_all(p, u, w, in_front);
        for (std::size_t v = 0; v < s.views.size(); ++v) {
          Eigen::Vector2d uv;
          const bool ok = kavor::project(p, s.views[v], uv);
          ASSERT_EQ(in_front[v], ok) << "trial " << trial << " view " << v;
          if (!ok) continue;
          ASSERT_EQ(std::memcmp(&u[v], &uv(0), sizeof(double)), 0);
          ASSERT_EQ(std::memcmp(&w[v], &uv(1), sizeof(double)), 0);
        }
        kavor::Residuals r1, r2;
        ASSERT_EQ(kavor::assign(p, s.views, index, 2.0, &r2), assign_direct(p, s.views, 2.0, r1));
        ASSERT_TRUE(r1 == r2);
      }
    }
  }
}

// Assignments order as their entries do, one by one as signed integers (-1 first), a shorter list
// before a longer one it begins; equal ones hash alike.
TEST(Assign, OrderIsTheEntriesInOrder) {
  std::mt19937_64 rng(8);
  std::uniform_int_distribution<int> entry(-1, 63);
  for (int trial = 0; trial < 20000; ++trial) {
    const std::size_t na = 1 + static_cast<std::size_t>(trial) % 16;
    const std::size_t nb = trial % 5 == 0 ? 1 + static_cast<std::size_t>(rng() % 16) : na;
    std::vector<int> a(na), b(nb);
    Assignment x, y;
    for (std::size_t k = 0; k < na; ++k) x.push_back(a[k] = entry(rng));
    for (std::size_t k = 0; k < nb; ++k) {
      // Often equal up to some entry, so that late entries decide.
      b[k] = k < na && rng() % 4 != 0 ? a[k] : entry(rng);
      y.push_back(b[k]);
    }
    const bool less = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    ASSERT_EQ(x < y, less) << "trial " << trial;
    ASSERT_EQ(x == y, a == b) << "trial " << trial;
    if (a == b) {
      ASSERT_EQ(x.hash(), y.hash());
    }
  }
}

// Gates down to the smallest subnormal, over Views whose detections share one x, lie a subnormal
// apart or are alone: the index stays sound and answers as the direct scan, also for a projection
// that lands exactly on a detection (squared distance 0, inside every gate).
TEST(Assign, TinyGatesMatchTheDirectScan) {
  Scene s = scene(5, 12, 9);
  const Eigen::Vector3d marker(s.markers[0][0], s.markers[0][1], s.markers[0][2]);
  auto pin = [&](std::size_t v, std::size_t d) {  // detection d of View v moved onto the marker's pixel
    Eigen::Vector2d uv;
    ASSERT_TRUE(kavor::project(marker, s.views[v], uv));
    s.views[v].detections[d].pixel = uv;
  };
  s.views[0].detections.resize(1);
  pin(0, 0);
  for (kavor::ViewDetection& d : s.views[1].detections) d.pixel(0) = 640.0;
  pin(1, 2);
  for (std::size_t k = 0; k < s.views[2].detections.size(); ++k) s.views[2].detections[k].pixel(0) = k % 2 * 1e-310;
  pin(3, 0);
  std::vector<Eigen::Vector3d> points{marker};
  for (const Vec3& m : s.markers) points.emplace_back(m[0] + 1e-3, m[1], m[2]);
  kavor::Residuals r1, r2;
  for (const double gate : {std::numeric_limits<double>::denorm_min(), 1e-310, std::numeric_limits<double>::min(),
                            1e-300, 1e-9}) {
    std::size_t assigned = 0;
    for (const Eigen::Vector3d& p : points) {
      const Assignment direct = assign_direct(p, s.views, gate, r1);
      ASSERT_EQ(kavor::assign(p, s.views, gate, &r2), direct) << "gate " << gate;
      ASSERT_TRUE(r1 == r2);
      assigned += direct.assigned();
    }
    EXPECT_GE(assigned, 3u) << "gate " << gate;  // the pinned detections, at distance 0
  }
}

// The counting median gives the bits of the sorting one, ties included.
TEST(Search, MedianOfFewMatchesMedian) {
  std::mt19937_64 rng(12);
  std::uniform_int_distribution<int> count(1, 16);
  std::uniform_int_distribution<int> coarse(0, 5);
  std::uniform_real_distribution<double> fine(0.0, 2.0);
  for (int trial = 0; trial < 2000; ++trial) {
    std::vector<double> v(static_cast<std::size_t>(count(rng)));
    for (double& x : v) x = trial % 2 == 0 ? coarse(rng) * 0.25 : fine(rng);
    const double expected = kavor::median(v);
    EXPECT_EQ(kavor::median_of_few(v), expected) << "trial " << trial;
  }
}

// Gross outliers: with five or more observations the initial cut removes them against the start
// point; with four there is no cut and the failed acceptance removes the worst one.
TEST(Fit, RemovesAWrongDetection) {
  const Scene s = scene(6, 12, 6);
  KavorInput input = *s.exposure.input;
  input.min_views = 3;
  const Eigen::Vector3d marker(s.markers[0][0], s.markers[0][1], s.markers[0][2]);
  Assignment a = assignment_of(s, 0);
  ASSERT_EQ(a.assigned(), a.size());
  Assignment wrong = a;
  wrong.set(2, detection_of(s, 2, 1));
  ASSERT_GE(wrong[2], 0);

  const std::optional<Candidate> cut = kavor::fit(wrong, s.views, input, marker);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->observations.size(), 5u);
  for (const Observation& o : cut->observations) EXPECT_NE(o.view, 2u);
  EXPECT_LT((cut->point - marker).norm(), 1e-9);

  Assignment four = wrong;
  four.set(4, -1);
  four.set(5, -1);
  const std::optional<Candidate> dropped = kavor::fit(four, s.views, input, marker);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->observations, (std::vector<Observation>{{0, static_cast<std::uint32_t>(a[0])},
                                                              {1, static_cast<std::uint32_t>(a[1])},
                                                              {3, static_cast<std::uint32_t>(a[3])}}));
  EXPECT_LT((dropped->point - marker).norm(), 1e-9);
  input.min_views = 4;
  EXPECT_FALSE(kavor::fit(four, s.views, input, marker));
}

// The merge as written out in the rules: an ordered map filled in seed order, the limit tested
// once at the end. Empty when the limit is exceeded.
std::optional<kavor::HypothesisMap> merge_direct(const std::vector<GeometricSeed>& seeds,
                                                 const std::vector<kavor::Scored>& scored, std::size_t prior_count,
                                                 std::uint32_t max_hypotheses) {
  kavor::HypothesisMap map;
  for (std::size_t i = 0; i < scored.size(); ++i) {
    if (scored[i].assignment.empty()) continue;
    const kavor::Seed seed{seeds[i].point, scored[i].median_error_px, 0};
    auto [it, inserted] = map.try_emplace(scored[i].assignment, seed);
    if (!inserted && it->second.median_error_px > scored[i].median_error_px) {
      it->second.point = seeds[i].point;
      it->second.median_error_px = scored[i].median_error_px;
    }
  }
  if (prior_count + map.size() > max_hypotheses) return std::nullopt;
  return map;
}

// The hashed merge, block by block and on pools, keeps for every assignment the earliest seed of
// the smallest median error, in key order, and fails exactly where the direct merge fails.
TEST(Search, HashedMergeMatchesTheDirectMerge) {
  std::mt19937_64 rng(21);
  kavor::Executor three(3, 1);
  kavor::Executor eight(8, 1);
  kavor::Executor* const pools[] = {nullptr, &three, &eight};
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t views = 2 + static_cast<std::size_t>(trial) % 15;
    // Few detections per View, so that assignments repeat; a coarse median grid, so that ties do.
    std::uniform_int_distribution<int> detection(-1, trial % 3 == 0 ? 1 : 6);
    std::uniform_int_distribution<int> grid(0, 4);
    // Up to several merge blocks of seeds.
    const std::size_t count = 1 + static_cast<std::size_t>(trial) * 37 % 5000;
    std::vector<GeometricSeed> seeds(count);
    std::vector<kavor::Scored> scored(count);
    for (std::size_t i = 0; i < count; ++i) {
      seeds[i].point = Eigen::Vector3d(static_cast<double>(i), 0.5, -1.0);
      if (rng() % 5 == 0) continue;  // a dropped seed
      for (std::size_t v = 0; v < views; ++v) scored[i].assignment.push_back(detection(rng));
      scored[i].median_error_px = 0.25 * grid(rng);
    }
    const std::size_t prior_count = trial % 4 == 0 ? static_cast<std::size_t>(trial % 9) : 0;
    for (const std::uint32_t limit : {1024u, 300u, 40u, 1u}) {
      const std::optional<kavor::HypothesisMap> direct = merge_direct(seeds, scored, prior_count, limit);
      try {
        const kavor::Hypotheses hashed =
            kavor::merge_hypotheses(seeds, scored, prior_count, limit, pools[trial % 3]);
        ASSERT_TRUE(direct) << "trial " << trial << " limit " << limit;
        ASSERT_EQ(hashed.size(), direct->size());
        auto b = direct->begin();
        for (const kavor::Hypothesis& a : hashed) {
          ASSERT_EQ(a.key, b->first);
          EXPECT_EQ(a.seed.point, b->second.point);
          EXPECT_EQ(a.seed.median_error_px, b->second.median_error_px);
          ++b;
        }
      } catch (const kavor::Limit& e) {
        ASSERT_FALSE(direct) << "trial " << trial << " limit " << limit;
        EXPECT_EQ(std::string(e.what()), "association hypothesis limit exceeded (" + std::to_string(limit) + ")");
      }
    }
  }
}

// A hypothesis missing one view refits onto the full assignment of another hypothesis and takes
// that hypothesis's fit unchanged.
TEST(Search, RefitTakesTheFitOfTheMatchingHypothesis) {
  const Scene s = scene(4, 6, 7);
  KavorInput input = *s.exposure.input;
  input.min_views = 2;
  const Eigen::Vector3d marker(s.markers[0][0], s.markers[0][1], s.markers[0][2]);
  const Assignment full = assignment_of(s, 0);
  Assignment partial = full;
  partial.set(3, -1);
  kavor::HypothesisMap map;
  map[full] = kavor::Seed{marker, 0.0, 0};
  map[partial] = kavor::Seed{marker, 0.0, 0};
  const kavor::PixelIndex index(s.views, input.max_reprojection_px);
  const auto refitted = kavor::fit_and_refit(map, s.views, index, input, nullptr);
  ASSERT_EQ(refitted.size(), 2u);
  EXPECT_EQ(map[partial].index, 0u);  // -1 sorts before every detection number
  EXPECT_EQ(map[full].index, 1u);
  ASSERT_TRUE(refitted[0] && refitted[1]);
  EXPECT_EQ(refitted[0]->observations.size(), 4u);
  EXPECT_EQ(refitted[0]->observations, refitted[1]->observations);
  EXPECT_EQ(std::memcmp(refitted[0]->point.data(), refitted[1]->point.data(), sizeof(double) * 3), 0);
  EXPECT_EQ(refitted[0]->reprojection_rms_px, refitted[1]->reprojection_rms_px);
}

Candidate candidate(std::vector<Observation> observations, double rms, double x = 0.0, double y = 0.0,
                    double z = 0.0) {
  Candidate c;
  c.point = Eigen::Vector3d(x, y, z);
  c.observations = std::move(observations);
  c.reprojection_rms_px = rms;
  c.max_ray_angle_deg = 30.0;
  return c;
}

// One candidate per observation set: equal rms keeps the earlier entry (a prior candidate before
// every refit), a strictly lower rms replaces it.
TEST(Search, CandidateMapKeepsTheEarlierOnEqualRms) {
  const std::vector<Observation> key{{0, 1}, {2, 3}};
  const std::vector<Observation> other{{0, 1}, {2, 3}, {3, 0}};
  const std::vector<std::optional<Candidate>> refits = {
      candidate(key, 0.5, 1.0), std::nullopt, candidate(other, 0.7, 5.0), candidate(key, 0.5, 2.0),
  };
  kavor::CandidateMap map = kavor::candidate_map({}, refits);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin()->first, key);  // a proper prefix sorts first
  EXPECT_EQ(map.at(key).point(0), 1.0);

  map = kavor::candidate_map({candidate(key, 0.5, 9.0)}, refits);
  EXPECT_EQ(map.at(key).point(0), 9.0);

  std::vector<std::optional<Candidate>> lower = refits;
  lower.push_back(candidate(key, 0.25, 3.0));
  map = kavor::candidate_map({candidate(key, 0.5, 9.0)}, lower);
  EXPECT_EQ(map.at(key).point(0), 3.0);
  EXPECT_EQ(map.at(key).reprojection_rms_px, 0.25);
}

// The candidates the search orders by sorting compact keys are those of the candidate map, in its
// order, with the same winner for every observation set (prefixes, equal and lower rms, priors);
// the selection over them accepts and counts what the selection over the map does.
TEST(Search, CandidateOrderIsTheCandidateMap) {
  std::mt19937_64 rng(17);
  for (int trial = 0; trial < 300; ++trial) {
    const std::uint32_t views = 2 + static_cast<std::uint32_t>(trial) % 15;
    std::uniform_int_distribution<std::uint32_t> detection(0, trial % 2 == 0 ? 1 : 63);
    auto random_candidate = [&](double x) {
      std::vector<Observation> obs;
      for (std::uint32_t v = 0; v < views; ++v) {
        if (rng() % 3 != 0) obs.push_back({v, detection(rng)});
      }
      if (obs.size() < 2) obs = {{0, detection(rng)}, {views - 1, detection(rng)}};
      return candidate(obs, 0.25 * static_cast<double>(rng() % 3), x);
    };
    std::vector<Candidate> priors;
    for (int k = 0; k < trial % 4; ++k) priors.push_back(random_candidate(-1.0 - k));
    std::vector<std::optional<Candidate>> refits;
    for (int h = 0; h < 60; ++h) {
      if (rng() % 7 == 0) {
        refits.push_back(std::nullopt);
      } else if (!refits.empty() && rng() % 3 == 0) {
        // A set seen before, and a proper prefix of one.
        const std::optional<Candidate>& earlier = refits[rng() % refits.size()];
        Candidate again = earlier ? *earlier : random_candidate(h);
        if (rng() % 4 == 0 && again.observations.size() > 2) again.observations.pop_back();
        again.reprojection_rms_px = 0.25 * static_cast<double>(rng() % 3);
        again.point(0) = h;
        refits.push_back(again);
      } else {
        refits.push_back(random_candidate(h));
      }
    }
    const kavor::CandidateMap map = kavor::candidate_map(priors, refits);
    const std::vector<const Candidate*> ordered = kavor::candidate_order(priors, refits);
    ASSERT_EQ(ordered.size(), map.size()) << "trial " << trial;
    std::size_t k = 0;
    for (const auto& [key, kept] : map) {
      EXPECT_EQ(ordered[k]->observations, key) << "trial " << trial;
      EXPECT_EQ(ordered[k]->point(0), kept.point(0)) << "trial " << trial;
      ++k;
    }
    for (std::size_t min_views : {2u, 3u}) {
      auto a = std::make_unique<KavorOutput>();
      auto b = std::make_unique<KavorOutput>();
      a->ambiguous_candidates = b->ambiguous_candidates = 0;
      const std::vector<Candidate> from_map = kavor::select_candidates(map, views, min_views, *a);
      const std::vector<Candidate> from_order = kavor::select_candidates(ordered, views, min_views, *b);
      EXPECT_EQ(a->ambiguous_candidates, b->ambiguous_candidates) << "trial " << trial;
      ASSERT_EQ(from_map.size(), from_order.size()) << "trial " << trial;
      for (std::size_t i = 0; i < from_map.size(); ++i) {
        EXPECT_EQ(from_map[i].observations, from_order[i].observations);
        EXPECT_EQ(from_map[i].point(0), from_order[i].point(0));
      }
    }
  }
}

struct SelectionCase {
  const char* name;
  std::vector<std::vector<Observation>> candidates;  // point x is the position in this list
  std::vector<double> accepted;                      // x of the accepted candidates, in order
  std::uint32_t ambiguous;
};

// Rounds from the most observations down: a round's candidates that share a detection drop one
// another together, and the detections of dropped candidates block later rounds like used ones.
TEST(Selection, RoundsFromMostToFewestObservations) {
  const std::vector<SelectionCase> cases = {
      {"empty", {}, {}, 0},
      {"larger wins a shared detection", {{{0, 0}, {1, 0}}, {{0, 0}, {1, 1}, {2, 0}}}, {1.0}, 1},
      {"conflict drops both, blocks later",
       {{{0, 0}, {1, 0}, {2, 0}},   // A
        {{0, 1}, {1, 0}, {3, 0}},   // B: shares (1, 0) with A
        {{0, 2}, {1, 2}, {2, 2}},   // C: disjoint
        {{0, 0}, {3, 5}},           // uses A's (0, 0), which no accepted point holds
        {{2, 7}, {3, 7}}},          // disjoint
       {2.0, 4.0},
       3},
      {"map order within a round", {{{1, 0}, {2, 0}}, {{0, 0}, {2, 1}}}, {1.0, 0.0}, 0},
  };
  for (const SelectionCase& c : cases) {
    kavor::CandidateMap map;
    for (std::size_t k = 0; k < c.candidates.size(); ++k) {
      map.emplace(c.candidates[k], candidate(c.candidates[k], 0.1, static_cast<double>(k)));
    }
    auto output = std::make_unique<KavorOutput>();
    output->ambiguous_candidates = 5;
    const std::vector<Candidate> accepted = kavor::select_candidates(map, 4, 2, *output);
    std::vector<double> xs;
    for (const Candidate& a : accepted) xs.push_back(a.point(0));
    EXPECT_EQ(xs, c.accepted) << c.name;
    EXPECT_EQ(output->ambiguous_candidates, 5 + c.ambiguous) << c.name;
  }
}

// Sorting by x, then y, then z; provenance in KavorInput numbering; the output limit is checked
// before anything is written.
TEST(Output, SortsAndChecksTheLimitFirst) {
  std::vector<View> views(3);
  const std::uint32_t cameras[] = {0, 3, 7};
  for (std::size_t v = 0; v < 3; ++v) {
    views[v].camera = cameras[v];
    views[v].detections.resize(4);
    for (std::uint32_t d = 0; d < 4; ++d) views[v].detections[d].input_index = 10 * d + 1;
  }
  auto output = std::make_unique<KavorOutput>();
  std::memset(output.get(), 0x77, sizeof(KavorOutput));
  std::vector<Candidate> accepted = {candidate({{0, 1}, {1, 2}, {2, 3}}, 0.3, 1.0, 2.0, 3.0),
                                     candidate({{0, 0}, {2, 0}}, 0.2, 1.0, 2.0, -1.0),
                                     candidate({{1, 3}, {2, 1}}, 0.1, 1.0, -5.0, 9.0),
                                     candidate({{0, 2}, {1, 1}}, 0.4, -2.0, 8.0, 8.0)};
  kavor::write_points(accepted, views, *output);
  ASSERT_EQ(output->point_count, 4u);
  const double order[4][3] = {{-2, 8, 8}, {1, -5, 9}, {1, 2, -1}, {1, 2, 3}};
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(output->points[i].xyz_m[k], order[i][k]) << i;
  }
  const KavorOutputPoint& last = output->points[3];
  EXPECT_EQ(last.support_count, 3u);
  EXPECT_EQ(last.reprojection_rms_px, 0.3);
  EXPECT_EQ(last.max_ray_angle_deg, 30.0);
  const KavorProvenance expected[] = {{0, 11}, {3, 21}, {7, 31}};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(last.observations[k].camera, expected[k].camera);
    EXPECT_EQ(last.observations[k].point_index, expected[k].point_index);
  }
  EXPECT_EQ(last.observations[3].camera, 0x77777777u);

  std::vector<Candidate> many(KAVOR_MAX_OUTPUT_POINTS + 1, candidate({{0, 0}, {1, 0}}, 0.1));
  for (std::size_t k = 0; k < many.size(); ++k) many[k].point(0) = static_cast<double>(k);
  std::memset(output.get(), 0x77, sizeof(KavorOutput));
  EXPECT_THROW(kavor::write_points(many, views, *output), kavor::Limit);
  const auto* bytes = reinterpret_cast<const unsigned char*>(output.get());
  EXPECT_TRUE(std::all_of(bytes, bytes + sizeof(KavorOutput), [](unsigned char b) { return b == 0x77; }));
  many.pop_back();
  kavor::write_points(many, views, *output);
  EXPECT_EQ(output->point_count, static_cast<std::uint32_t>(KAVOR_MAX_OUTPUT_POINTS));
  EXPECT_EQ(output->points[KAVOR_MAX_OUTPUT_POINTS - 1].xyz_m[0], 1023.0);
}

}  // namespace
