// The fit's small solvers against the direct singular value decompositions they replace: the null
// vector of the triangulation rows against the right singular vectors of the whole tall system, and
// the refinement step against the thin-SVD least-squares solution with its rank rule.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "geometry/camera.h"
#include "geometry/factor.h"
#include "scene_fixture.h"

namespace {

using kavor::TallSystem;

Eigen::MatrixXd dense(const TallSystem<4>& s, int columns) {
  Eigen::MatrixXd m(s.rows, columns);
  for (int c = 0; c < columns; ++c) {
    for (int r = 0; r < s.rows; ++r) m(r, c) = s.column[c][r];
  }
  return m;
}

// The triangulation rows of `count` detections of one marker in different Views, times `scale`.
TallSystem<4> triangulation_rows(const kavor_test::Scene& s, int marker, int count, double scale) {
  TallSystem<4> a;
  for (const kavor::View& view : s.views) {
    for (const kavor::ViewDetection& d : view.detections) {
      if (a.rows == 2 * count || s.exposure.truth[view.camera][d.input_index] != marker) continue;
      for (int c = 0; c < 4; ++c) {
        a.column[c][a.rows] = scale * d.rows(0, c);
        a.column[c][a.rows + 1] = scale * d.rows(1, c);
      }
      a.rows += 2;
    }
  }
  return a;
}

// The direct form: the last right singular vector of the whole system.
Eigen::Vector4d direct_null_vector(const TallSystem<4>& a) {
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(dense(a, 4), Eigen::ComputeFullV);
  return svd.matrixV().col(3);
}

// The direct form: thin U and V, rank rule max(2n, 3) * epsilon, least-squares solve.
std::optional<Eigen::Vector3d> direct_step(const TallSystem<4>& s) {
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(dense(s, 3), Eigen::ComputeThinU | Eigen::ComputeThinV);
  svd.setThreshold(static_cast<double>(std::max(s.rows, 3)) * std::numeric_limits<double>::epsilon());
  if (svd.singularValues().size() == 0 || svd.rank() < 3) return std::nullopt;
  const Eigen::VectorXd b = dense(s, 4).col(3);
  return Eigen::Vector3d(svd.solve(b));
}

TEST(Factor, NullVectorMatchesTheFullDecomposition) {
  const kavor_test::Scene exact = kavor_test::scene(16, 20, 3);
  const kavor_test::Scene noisy = kavor_test::scene(16, 20, 4, 0.0, 0.3);
  for (const kavor_test::Scene* s : {&exact, &noisy}) {
    for (int marker = 0; marker < 20; ++marker) {
      for (int count : {2, 3, 5, 16}) {
        for (double scale : {1.0, 1e-150, 1e150}) {
          const TallSystem<4> a = triangulation_rows(*s, marker, count, scale);
          // Every marker of the ring is seen at least twice.
          if (count == 2) {
            ASSERT_EQ(a.rows, 4) << "marker " << marker;
          }
          if (a.rows < 4) continue;
          const Eigen::Vector4d d = direct_null_vector(a);
          TallSystem<4> work = a;
          const std::optional<Eigen::Vector4d> h = kavor::null_vector(work);
          ASSERT_TRUE(h);
          const double sign = h->dot(d) < 0 ? -1.0 : 1.0;
          EXPECT_LT((sign * *h - d).cwiseAbs().maxCoeff(), 1e-12) << "marker " << marker << ", " << count;
          EXPECT_NEAR(h->norm(), 1.0, 1e-15);
        }
      }
    }
  }
  TallSystem<4> broken = triangulation_rows(exact, 0, 3, 1.0);  // overwritten by the call
  broken.column[2][1] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(kavor::null_vector(broken));
}

struct StepCase {
  const char* name;
  void (*edit)(TallSystem<4>&);
  bool solvable;
  double tolerance;  // relative to the direct solution's length
};

const StepCase kStepCases[] = {
    {"general", [](TallSystem<4>&) {}, true, 1e-12},
    {"tiny entries", [](TallSystem<4>& s) {
       for (auto& c : s.column) for (int r = 0; r < s.rows; ++r) c[r] *= 1e-160;
     }, true, 1e-12},
    {"huge entries", [](TallSystem<4>& s) {
       for (auto& c : s.column) for (int r = 0; r < s.rows; ++r) c[r] *= 1e160;
     }, true, 1e-12},
    // Conditioned beyond what the bounds certify, still above the rank rule: the singular values
    // decide; with a consistent right-hand side the solutions agree as far as the conditioning
    // allows.
    {"nearly dependent",
     [](TallSystem<4>& s) {
       for (int r = 0; r < s.rows; ++r) {
         s.column[2][r] = (s.column[0][r] - 2.0 * s.column[1][r]) * (1.0 + 1e-13 * r);
         s.column[3][r] = s.column[0][r] + 2.0 * s.column[1][r] + 3.0 * s.column[2][r];
       }
     },
     true, 1e-1},
    {"zero column", [](TallSystem<4>& s) { for (int r = 0; r < s.rows; ++r) s.column[1][r] = 0.0; }, false, 0},
    {"equal columns",
     [](TallSystem<4>& s) {
       for (int r = 0; r < s.rows; ++r) s.column[2][r] = s.column[0][r];
     },
     false, 0},
    {"dependent far below the rank rule",
     [](TallSystem<4>& s) {
       for (int r = 0; r < s.rows; ++r) s.column[2][r] = s.column[0][r] - 2.0 * s.column[1][r];
       s.column[2][0] += 1e-17 * s.column[0][0];
     },
     false, 0},
    {"all zero",
     [](TallSystem<4>& s) {
       for (auto& c : s.column) {
         for (int r = 0; r < s.rows; ++r) c[r] = 0.0;
       }
     },
     false, 0},
    {"not finite", [](TallSystem<4>& s) { s.column[0][1] = std::numeric_limits<double>::quiet_NaN(); }, false, 0},
};

TEST(Factor, StepMatchesTheThinDecomposition) {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> gauss(0.0, 1.0);
  for (const StepCase& c : kStepCases) {
    for (int trial = 0; trial < 200; ++trial) {
      TallSystem<4> s;
      s.rows = 2 * (2 + trial % 15);
      // Jacobian-like columns of very different magnitudes, as pixels per metre at a few metres.
      const double column_scale[4] = {800.0, 300.0, 40.0, 0.5};
      for (int k = 0; k < 4; ++k) {
        for (int r = 0; r < s.rows; ++r) s.column[k][r] = column_scale[k] * gauss(rng);
      }
      c.edit(s);
      const std::optional<Eigen::Vector3d> direct = direct_step(s);
      const std::optional<Eigen::Vector3d> step = kavor::least_squares_step(s);
      ASSERT_EQ(step.has_value(), c.solvable) << c.name << " " << trial;
      ASSERT_EQ(direct.has_value(), c.solvable) << c.name << " " << trial;
      if (!c.solvable) continue;
      EXPECT_LT((*step - *direct).norm(), c.tolerance * direct->norm()) << c.name << " " << trial;
    }
  }
}

}  // namespace
