#pragma once

// The association search behind every reconstruction export.

#include <vector>

#include "kavor_geometry.h"

namespace kavor {

class Executor;
struct GeometricSeed;

// Fills output (and stats, for a guided call) from input, or throws. A null executor runs every
// parallel stage as a plain loop on the calling thread. `seeds`, when given, replaces the epipolar
// seeding (used by the guided search's fallback).
void solve(const KavorInput& input, KavorOutput& output, Executor* executor,
           const KavorGuidance* guidance, KavorSearchStats* stats,
           const std::vector<GeometricSeed>* seeds);

}  // namespace kavor
