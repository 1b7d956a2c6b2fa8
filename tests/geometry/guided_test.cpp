// The guided search through kavor_reconstruct_guided: the statistics of every mode, priors at the
// markers confirmed without changing the points, unsupported priors changing nothing, the conflict
// fallback on a frozen scene, the limits that count the priors, the stage timings of a fallback, and
// independence from the pool. Expected counts come from the seeding and the truth of each scene,
// not from the guided code.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "geometry/assign.h"
#include "geometry/camera.h"
#include "geometry/fit.h"
#include "geometry/guided.h"
#include "geometry/search.h"
#include "geometry/seeds.h"
#include "kavor_geometry.h"
#include "scene_fixture.h"
#include "support/rig.h"

namespace {

using kavor::View;
using kavor_test::Vec3;

using kavor_test::Scene;
using kavor_test::visited_pairs;

Scene scene(int cameras, int markers, std::uint64_t seed, double noise_px, double clutter, std::uint32_t min_views) {
  Scene s = kavor_test::scene(cameras, markers, seed, clutter, noise_px);
  s.exposure.input->min_views = min_views;
  return s;
}

// Frozen scene that provokes the conflict fallback. Four cameras, min_views 4. Marker 1 lies on
// camera 3's ray through marker 0, so camera 3 sees the two as one detection (marker 1's slot there
// is excluded); cameras 0 to 2 see them apart. A prior at marker 0 alone is confirmed with that
// shared detection, while the seeds of marker 1 give a rival four-view candidate through it: the
// selection drops both, the prior is not covered, and the full search must replace the result.
Scene conflict_scene() {
  const kavor_test::Rig rig = kavor_test::ring_rig(4);
  std::mt19937_64 rng(11);
  Scene s;
  s.markers = {{0.1, 0.2, 1.0}};
  const kavor_test::RigCamera& c3 = rig.cameras[3];
  Vec3 centre{};
  for (int k = 0; k < 3; ++k) {
    for (int r = 0; r < 3; ++r) centre[k] -= c3.rotation[3 * r + k] * c3.translation[r];
  }
  const Vec3& m = s.markers[0];
  s.markers.push_back({m[0] + 0.3 * (centre[0] - m[0]), m[1] + 0.3 * (centre[1] - m[1]), m[2] + 0.3 * (centre[2] - m[2])});
  for (const Vec3& other : kavor_test::separated_markers(rig, 6, rng, 12.0, {0.0, 0.0, 1.0}, {0.9, 0.9, 0.5})) {
    s.markers.push_back(other);
  }
  kavor_test::ObserveOptions options;
  options.shuffle = false;
  s.exposure = kavor_test::observe(rig, s.markers, options);
  s.exposure.input->min_views = 4;
  const auto& truth = s.exposure.truth[3];
  for (std::size_t k = 0; k < truth.size(); ++k) {
    if (truth[k] == 1) s.exposure.input->cameras[3].detections[k].excluded = 1;
  }
  s.views = kavor::prepare(*s.exposure.input);
  return s;
}

using kavor_test::guidance;

struct Call {
  int status = -1;
  std::string message;
  std::unique_ptr<KavorOutput> output;
  KavorSearchStats stats{};
};

std::unique_ptr<KavorOutput> zeroed_output() {
  auto output = std::make_unique<KavorOutput>();
  std::memset(output.get(), 0, sizeof(KavorOutput));
  return output;
}

Call guided(const KavorInput& input, const KavorGuidance& g, KavorExecutor* pool = nullptr) {
  Call r;
  r.output = zeroed_output();
  std::memset(&r.stats, 0xCD, sizeof r.stats);
  char error[256] = "stale";
  r.status = kavor_reconstruct_guided(pool, &input, &g, r.output.get(), &r.stats, error, sizeof error);
  r.message = error;
  return r;
}

Call unguided(const KavorInput& input) {
  Call r;
  r.output = zeroed_output();
  char error[256] = "stale";
  r.status = kavor_reconstruct(&input, r.output.get(), error, sizeof error);
  r.message = error;
  return r;
}

bool same_output(const KavorOutput& a, const KavorOutput& b) { return std::memcmp(&a, &b, sizeof(KavorOutput)) == 0; }

// Markers with a detection in at least `views` Views: those a prior at them can confirm.
std::vector<int> seen_by(const Scene& s, const std::vector<int>& markers, std::size_t views) {
  std::vector<int> out;
  for (int m : markers) {
    std::size_t count = 0;
    for (const View& v : s.views) {
      for (const kavor::ViewDetection& d : v.detections) count += s.exposure.truth[v.camera][d.input_index] == m ? 1 : 0;
    }
    if (count >= views) out.push_back(m);
  }
  return out;
}

// The labels that accepted priors at `accepted` (in this order) put on the detections.
kavor::Labels labels_of(const Scene& s, const std::vector<int>& accepted) {
  kavor::Labels labels(s.views.size());
  for (std::size_t v = 0; v < s.views.size(); ++v) {
    for (const kavor::ViewDetection& d : s.views[v].detections) {
      const int m = s.exposure.truth[s.views[v].camera][d.input_index];
      std::int32_t label = -1;
      for (std::size_t k = 0; k < accepted.size(); ++k) label = accepted[k] == m ? static_cast<std::int32_t>(k) : label;
      labels[v].push_back(label);
    }
  }
  return labels;
}

std::uint32_t detection_count(const Scene& s) {
  std::uint32_t n = 0;
  for (const View& v : s.views) n += static_cast<std::uint32_t>(v.detections.size());
  return n;
}

std::size_t seed_count(const Scene& s, const kavor::Labels* labels, bool same) {
  return kavor::seed_points(s.views, *s.exposure.input, nullptr, labels, same).size();
}

std::vector<int> all_markers(const Scene& s) {
  std::vector<int> out;
  for (std::size_t m = 0; m < s.markers.size(); ++m) out.push_back(static_cast<int>(m));
  return out;
}

std::vector<Vec3> positions(const Scene& s, const std::vector<int>& markers) {
  std::vector<Vec3> out;
  for (int m : markers) out.push_back(s.markers[static_cast<std::size_t>(m)]);
  return out;
}

// The priors of the conflict scene: every marker but marker 1.
std::vector<int> conflict_priors(const Scene& s) {
  std::vector<int> markers = all_markers(s);
  markers.erase(markers.begin() + 1);
  return markers;
}

enum class Priors { kNone, kMarkers, kOutside, kMarkersTooFewViews };

struct ModeCase {
  const char* name;
  bool conflict;        // the frozen conflict scene, priors at every marker but marker 1
  Priors priors;
  std::uint32_t force_full;
  std::uint32_t mode;
};

const ModeCase kModeCases[] = {
    {"no priors", false, Priors::kNone, 0, KAVOR_SEARCH_FULL_COLD},
    {"periodic full search", false, Priors::kMarkers, 1, KAVOR_SEARCH_FULL_PERIODIC},
    {"priors outside every image", false, Priors::kOutside, 0, KAVOR_SEARCH_FULL_NO_MATCH},
    {"prior_min_views above the views", false, Priors::kMarkersTooFewViews, 0, KAVOR_SEARCH_FULL_NO_MATCH},
    {"priors at the markers", false, Priors::kMarkers, 0, KAVOR_SEARCH_GUIDED_RESIDUAL},
    {"prior not covered", true, Priors::kMarkers, 0, KAVOR_SEARCH_FULL_CONFLICT},
};

// Every row of the statistics table on exact detections with clutter, each with the output of the
// unguided search.
TEST(GuidedSearch, StatisticsOfEveryMode) {
  for (const ModeCase& c : kModeCases) {
    SCOPED_TRACE(c.name);
    const Scene s = c.conflict ? conflict_scene() : scene(6, 14, 5, 0.0, 0.1, 3);
    std::vector<int> prior_markers;
    if (c.priors != Priors::kNone) prior_markers = c.conflict ? conflict_priors(s) : all_markers(s);
    std::unique_ptr<KavorGuidance> g = guidance(positions(s, prior_markers));
    if (c.priors == Priors::kOutside) {
      for (std::uint32_t i = 0; i < g->prior_count; ++i) g->priors[i][0] += 40.0;
    }
    if (c.priors == Priors::kMarkersTooFewViews) g->prior_min_views = 7;
    g->force_full = c.force_full;

    const Call run = guided(*s.exposure.input, *g);
    ASSERT_EQ(run.status, 0) << run.message;
    EXPECT_EQ(run.message, "");

    // The priors the first pass confirms: at the markers that enough Views see.
    std::vector<int> accepted;
    if (c.mode == KAVOR_SEARCH_GUIDED_RESIDUAL || c.mode == KAVOR_SEARCH_FULL_CONFLICT) {
      accepted = seen_by(s, prior_markers, g->prior_min_views);
      ASSERT_FALSE(accepted.empty());
    }
    const kavor::Labels labels = labels_of(s, accepted);
    std::uint32_t labelled = 0;
    std::uint64_t same_label_pairs = 0;
    for (std::size_t k = 0; k < accepted.size(); ++k) {
      std::uint64_t n = 0;
      for (const auto& view_labels : labels) n += static_cast<std::uint64_t>(std::count(view_labels.begin(), view_labels.end(), static_cast<std::int32_t>(k)));
      labelled += static_cast<std::uint32_t>(n);
      same_label_pairs += n * (n - 1) / 2;
    }

    KavorSearchStats expected{};
    expected.mode = c.mode;
    expected.prior_count = g->prior_count;
    expected.residual_detections = detection_count(s);
    expected.pair_tests = visited_pairs(s.views);
    expected.seed_count = static_cast<std::uint32_t>(seed_count(s, nullptr, false));
    if (c.mode == KAVOR_SEARCH_GUIDED_RESIDUAL) {
      expected.accepted_priors = static_cast<std::uint32_t>(accepted.size());
      expected.residual_detections -= labelled;
      expected.pair_tests -= same_label_pairs;
      expected.seed_count = static_cast<std::uint32_t>(seed_count(s, &labels, false) + accepted.size());
    }
    if (c.mode == KAVOR_SEARCH_FULL_CONFLICT) {
      // The first seeding, the prior candidates and the fallback's seeds of the skipped pairs.
      expected.seed_count += static_cast<std::uint32_t>(accepted.size());
      EXPECT_EQ(seed_count(s, &labels, false) + seed_count(s, &labels, true), seed_count(s, nullptr, false));
    }
    EXPECT_EQ(run.stats.mode, expected.mode);
    EXPECT_EQ(run.stats.prior_count, expected.prior_count);
    EXPECT_EQ(run.stats.accepted_priors, expected.accepted_priors);
    EXPECT_EQ(run.stats.residual_detections, expected.residual_detections);
    EXPECT_EQ(run.stats.seed_count, expected.seed_count);
    EXPECT_EQ(run.stats.pair_tests, expected.pair_tests);
    EXPECT_EQ(run.stats.reserved, 0u);

    // Exact detections: in guided mode too the points are those of the unguided search.
    const Call plain = unguided(*s.exposure.input);
    ASSERT_EQ(plain.status, 0);
    EXPECT_TRUE(same_output(*run.output, *plain.output));
  }
}

// The frozen conflict: the guided pass's own result would have lost marker 0 to the rival through
// the shared detection; the full search drops both as ambiguous, as the unguided search does.
TEST(GuidedSearch, ConflictFallbackGivesTheUnguidedOutput) {
  const Scene s = conflict_scene();
  const Call run = guided(*s.exposure.input, *guidance(positions(s, conflict_priors(s))));
  ASSERT_EQ(run.status, 0) << run.message;
  EXPECT_EQ(run.stats.mode, static_cast<std::uint32_t>(KAVOR_SEARCH_FULL_CONFLICT));
  const Call plain = unguided(*s.exposure.input);
  EXPECT_TRUE(same_output(*run.output, *plain.output));
  EXPECT_EQ(run.output->point_count, s.markers.size() - 2);
  EXPECT_EQ(run.output->ambiguous_candidates, plain.output->ambiguous_candidates);
  EXPECT_GE(run.output->ambiguous_candidates, 2u);

  // A prior at marker 1 as well makes the two confirmed priors claim one detection: both are
  // dropped before the search, so nothing conflicts afterwards.
  const Call both = guided(*s.exposure.input, *guidance(s.markers));
  ASSERT_EQ(both.status, 0) << both.message;
  EXPECT_EQ(both.stats.mode, static_cast<std::uint32_t>(KAVOR_SEARCH_GUIDED_RESIDUAL));
  EXPECT_EQ(both.stats.accepted_priors, s.markers.size() - 2);
  EXPECT_TRUE(same_output(*both.output, *plain.output));
}

// Priors 1 mm off the markers: every marker seen by prior_min_views cameras is confirmed. With exact
// detections the points are those of the unguided search to the bit. With noise they may differ in
// support: the fit's first outlier cut is made against its start point, a seed's ray midpoint in
// the unguided search and the fitted prior here, so the guided points may keep views that the
// unguided search cut; both stay on the markers.
TEST(GuidedSearch, PriorsAtTheMarkersGiveTheUnguidedPoints) {
  for (const double noise_px : {0.0, 0.2}) {
    SCOPED_TRACE(noise_px);
    const Scene s = scene(8, 30, 9, noise_px, 0.05, 3);
    const std::unique_ptr<KavorGuidance> g = guidance(s.markers, {0.001, -0.001, 0.001});
    const Call run = guided(*s.exposure.input, *g);
    ASSERT_EQ(run.status, 0) << run.message;
    EXPECT_EQ(run.stats.mode, static_cast<std::uint32_t>(KAVOR_SEARCH_GUIDED_RESIDUAL));
    EXPECT_EQ(run.stats.accepted_priors, seen_by(s, all_markers(s), g->prior_min_views).size());
    const kavor_test::Score score = kavor_test::score(s.exposure, s.markers, *run.output, 3);
    EXPECT_EQ(score.recovered, score.expected);
    EXPECT_EQ(score.extra, 0);
    const Call plain = unguided(*s.exposure.input);
    ASSERT_EQ(plain.status, 0);
    EXPECT_EQ(run.output->point_count, plain.output->point_count);
    if (noise_px == 0.0) {
      EXPECT_TRUE(same_output(*run.output, *plain.output));
    } else {
      const kavor_test::Score plain_score = kavor_test::score(s.exposure, s.markers, *plain.output, 3);
      EXPECT_EQ(plain_score.recovered, score.recovered);
      EXPECT_LT(score.max_error_m, 2e-3);
      EXPECT_LE(score.short_support, plain_score.short_support);
    }
  }
}

// The priors count as seeds and as hypotheses, in the first seeding and in the fallback's.
TEST(GuidedSearch, PriorsCountTowardTheSearchLimits) {
  const Scene s = scene(6, 14, 5, 0.0, 0.1, 3);
  const std::unique_ptr<KavorGuidance> g = guidance(s.markers);
  const std::vector<int> accepted = seen_by(s, all_markers(s), g->prior_min_views);
  const kavor::Labels labels = labels_of(s, accepted);
  const std::vector<kavor::GeometricSeed> seeds = kavor::seed_points(s.views, *s.exposure.input, nullptr, &labels, false);
  const kavor::PixelIndex index(s.views, s.exposure.input->max_reprojection_px);
  const std::size_t hypotheses = kavor::hypotheses(seeds, s.views, index, *s.exposure.input, nullptr, 0).size();

  const Scene conflict = conflict_scene();
  const std::vector<int> confirmed = seen_by(conflict, conflict_priors(conflict), 4);
  const std::unique_ptr<KavorGuidance> cg = guidance(positions(conflict, conflict_priors(conflict)));
  const kavor::Labels conflict_labels = labels_of(conflict, confirmed);
  const std::size_t first_pass = seed_count(conflict, &conflict_labels, false) + confirmed.size();
  const std::size_t fresh = seed_count(conflict, &conflict_labels, true);
  ASSERT_GT(fresh, 0u);

  const std::string seed_limit = "combined guided/fallback seed limit exceeded";
  struct Case {
    const char* name;
    bool conflict;
    std::size_t max_seeds, max_hypotheses;
    std::string message;  // empty: success
  };
  const Case cases[] = {
      {"seeds and priors at the limit", false, seeds.size() + accepted.size(), 1024, ""},
      {"seeds and priors one above", false, seeds.size() + accepted.size() - 1, 1024, seed_limit},
      {"hypotheses and priors at the limit", false, 16384, hypotheses + accepted.size(), ""},
      {"hypotheses and priors one above", false, 16384, hypotheses + accepted.size() - 1,
       "association hypothesis limit exceeded (" + std::to_string(hypotheses + accepted.size() - 1) + ")"},
      {"fallback seeds at the limit", true, first_pass + fresh, 1024, ""},
      {"fallback seeds one above", true, first_pass + fresh - 1, 1024, seed_limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KavorInput input = c.conflict ? *conflict.exposure.input : *s.exposure.input;
    input.max_seeds = static_cast<std::uint32_t>(c.max_seeds);
    input.max_hypotheses = static_cast<std::uint32_t>(c.max_hypotheses);
    const Call run = guided(input, c.conflict ? *cg : *g);
    const std::string& message = c.message;
    EXPECT_EQ(run.status, message.empty() ? 0 : 2);
    EXPECT_EQ(run.message, message);
    if (!message.empty()) {
      const KavorSearchStats zero{};
      EXPECT_EQ(std::memcmp(&run.stats, &zero, sizeof zero), 0);
      EXPECT_EQ(run.output->point_count, 0u);
      EXPECT_EQ(run.output->ambiguous_candidates, 0u);
    } else {
      EXPECT_EQ(run.stats.seed_count, c.conflict ? first_pass + fresh : seeds.size() + accepted.size());
    }
  }
}

// Coverage is inclusion in one accepted candidate, which may hold more detections; spread over two
// accepted candidates, or held only in part, the prior is not covered.
TEST(GuidedSearch, CoverageIsInclusionInOneAcceptedCandidate) {
  const Scene s = scene(5, 10, 3, 0.0, 0.0, 3);
  auto candidate = [](std::vector<kavor::Observation> observations) {
    kavor::Candidate c;
    c.point.setZero();
    c.observations = std::move(observations);
    return c;
  };
  const kavor::Candidate prior = candidate({{0, 1}, {2, 3}, {3, 0}});
  const kavor::Candidate other = candidate({{0, 2}, {1, 2}, {4, 2}});
  struct Case {
    const char* name;
    std::vector<kavor::Candidate> accepted;
    bool covered;
  };
  const Case cases[] = {
      {"itself", {other, prior}, true},
      {"a larger candidate", {candidate({{0, 1}, {1, 4}, {2, 3}, {3, 0}, {4, 0}})}, true},
      {"split over two", {candidate({{0, 1}, {2, 3}}), candidate({{3, 0}, {4, 1}})}, false},
      {"in part", {candidate({{0, 1}, {1, 1}, {2, 3}, {4, 0}})}, false},
      {"nowhere", {other}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kavor::priors_covered(s.views, {prior}, c.accepted), c.covered);
  }
  // Every prior must be covered.
  EXPECT_TRUE(kavor::priors_covered(s.views, {other, prior}, {prior, other}));
  EXPECT_FALSE(kavor::priors_covered(s.views, {other, prior}, {prior}));
}

// prior_candidates against a direct transcription of the rules (both fits always run, conflicts
// found by comparing every pair of confirmed priors), on noisy exposures with priors near, off and
// between the markers, some sharing detections.
TEST(GuidedSearch, PriorCandidatesMatchTheRulesWrittenOut) {
  auto naive = [](const Scene& s, const KavorGuidance& g) {
    const KavorInput& input = *s.exposure.input;
    std::vector<std::optional<kavor::Candidate>> slots(g.prior_count);
    for (std::uint32_t i = 0; i < g.prior_count; ++i) {
      const Eigen::Vector3d prior(g.priors[i][0], g.priors[i][1], g.priors[i][2]);
      const kavor::Assignment a1 = kavor::assign(prior, s.views, g.prior_radius_px, nullptr);
      if (a1.assigned() < g.prior_min_views) continue;
      const std::optional<kavor::Candidate> c1 = kavor::fit(a1, s.views, input, prior);
      if (!c1) continue;
      const kavor::Assignment a2 = kavor::assign(c1->point, s.views, input.max_reprojection_px, nullptr);
      if (a2.assigned() < g.prior_min_views) continue;
      const std::optional<kavor::Candidate> c2 = kavor::fit(a2, s.views, input, c1->point);
      if (c2 && c2->observations.size() >= g.prior_min_views &&
          c2->reprojection_rms_px <= input.max_reprojection_px * g.prior_rms_ratio) {
        slots[i] = c2;
      }
    }
    std::vector<kavor::Candidate> out;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i]) continue;
      bool shared = false;
      for (std::size_t j = 0; j < slots.size(); ++j) {
        if (j == i || !slots[j]) continue;
        for (const kavor::Observation& o : slots[i]->observations) {
          shared = shared || std::find(slots[j]->observations.begin(), slots[j]->observations.end(), o) !=
                                 slots[j]->observations.end();
        }
      }
      if (!shared) out.push_back(*slots[i]);
    }
    return out;
  };
  std::size_t confirmed = 0;
  for (const std::uint64_t seed : {31u, 32u, 33u}) {
    const Scene s = scene(8, 40, seed, 0.4, 0.1, 3);
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> offset(0.0, 0.004);
    std::vector<Vec3> priors;
    for (const Vec3& m : s.markers) priors.push_back({m[0] + offset(rng), m[1] + offset(rng), m[2] + offset(rng)});
    // Between two markers, and twice at one marker.
    priors.push_back({(s.markers[0][0] + s.markers[1][0]) / 2, (s.markers[0][1] + s.markers[1][1]) / 2,
                      (s.markers[0][2] + s.markers[1][2]) / 2});
    priors.push_back(s.markers[2]);
    const std::unique_ptr<KavorGuidance> g = guidance(priors);
    g->prior_rms_ratio = 0.2;
    const std::vector<kavor::Candidate> expected = naive(s, *g);
    const std::vector<kavor::Candidate> got = kavor::prior_candidates(s.views, *s.exposure.input, *g, nullptr);
    ASSERT_EQ(got.size(), expected.size()) << "seed " << seed;
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].observations, expected[k].observations);
      EXPECT_EQ(std::memcmp(got[k].point.data(), expected[k].point.data(), 3 * sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(&got[k].reprojection_rms_px, &expected[k].reprojection_rms_px, sizeof(double)), 0);
      EXPECT_EQ(std::memcmp(&got[k].max_ray_angle_deg, &expected[k].max_ray_angle_deg, sizeof(double)), 0);
    }
    confirmed += got.size();
  }
  EXPECT_GT(confirmed, 20u);
}

// A fallback's timings add the first pass, its extra seeding and the whole nested search, so every
// slot holds time, the output slot included, though only the nested search writes the output.
TEST(GuidedSearch, FallbackTimingsCoverBothPasses) {
  ASSERT_EQ(setenv("KAVOR_STAGE_TIMINGS", "1", 1), 0);
  const Scene s = conflict_scene();
  const Call run = guided(*s.exposure.input, *guidance(positions(s, conflict_priors(s))));
  ASSERT_EQ(run.status, 0) << run.message;
  ASSERT_EQ(run.stats.mode, static_cast<std::uint32_t>(KAVOR_SEARCH_FULL_CONFLICT));
  std::uint64_t t[KAVOR_GEOMETRY_TIMING_COUNT];
  ASSERT_EQ(kavor_geometry_last_timings(t, KAVOR_GEOMETRY_TIMING_COUNT), 0);
  for (int k = 0; k < KAVOR_GEOMETRY_TIMING_COUNT; ++k) EXPECT_GT(t[k], 0u) << "slot " << k;
  ASSERT_EQ(unsetenv("KAVOR_STAGE_TIMINGS"), 0);
}

// The prior loop runs on the pool one prior a chunk; the result and the statistics do not depend on
// the pool, in the guided mode and in the fallback.
TEST(GuidedSearch, SameResultWithAndWithoutPools) {
  const Scene noisy = scene(8, 40, 21, 0.2, 0.05, 3);
  const Scene conflict = conflict_scene();
  struct Case {
    const Scene* scene;
    std::unique_ptr<KavorGuidance> guidance;
    std::uint32_t mode;
  };
  Case cases[] = {
      {&noisy, guidance(noisy.markers, {0.001, 0.001, -0.001}), KAVOR_SEARCH_GUIDED_RESIDUAL},
      {&conflict, guidance(positions(conflict, conflict_priors(conflict))), KAVOR_SEARCH_FULL_CONFLICT},
  };
  char error[256];
  for (const Case& c : cases) {
    const Call reference = guided(*c.scene->exposure.input, *c.guidance);
    ASSERT_EQ(reference.status, 0) << reference.message;
    ASSERT_EQ(reference.stats.mode, c.mode);
    for (const std::uint32_t workers : {1u, 2u, 8u}) {
      SCOPED_TRACE(workers);
      KavorExecutor* pool = kavor_executor_create(workers, 1, error, sizeof error);
      ASSERT_NE(pool, nullptr) << error;
      const Call run = guided(*c.scene->exposure.input, *c.guidance, pool);
      kavor_executor_destroy(pool);
      ASSERT_EQ(run.status, 0) << run.message;
      EXPECT_TRUE(same_output(*run.output, *reference.output));
      EXPECT_EQ(std::memcmp(&run.stats, &reference.stats, sizeof(KavorSearchStats)), 0);
    }
  }
}

}  // namespace
