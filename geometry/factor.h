#pragma once

// The two small dense problems of the point fit, solved on the stack: the null vector of the
// stacked triangulation rows, and the least-squares step of the robust refinement. Both first
// reduce their tall system (at most 32 rows) by Householder reflections to a square triangular
// factor with the same singular values and right singular vectors, and take the singular value
// decomposition of that fixed-size factor only: no left singular vectors where they are not used
// and no dynamic sizes.

#include <cstddef>
#include <optional>

#include <Eigen/Core>

#include "kavor_geometry.h"

namespace kavor {

// A tall system of 2 to 2 * KAVOR_MAX_CAMERAS rows, column by column; the rows beyond `rows` are
// never read.
template <int Columns>
struct TallSystem {
  static constexpr int kMaxRows = 2 * KAVOR_MAX_CAMERAS;
  double column[Columns][kMaxRows];
  int rows = 0;
};

// The right singular vector of the smallest singular value of a 2n x 4 triangulation system
// (n >= 2), of unit length; its sign is left open. None for a system that is not finite. The
// system is overwritten.
std::optional<Eigen::Vector4d> null_vector(TallSystem<4>& a);

// The least-squares solution delta of J delta = b for a 2n x 3 system J (columns 0 to 2) with its
// right-hand side b (column 3), n >= 2. None for a system that is not finite, and when the rank is
// below 3: the rank counts the singular values sigma_k >= max(sigma_1 * t, smallest normal double)
// with t = max(2n, 3) * epsilon. The system is overwritten.
std::optional<Eigen::Vector3d> least_squares_step(TallSystem<4>& system);

}  // namespace kavor
