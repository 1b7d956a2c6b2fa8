#pragma once

#include "kavor_geometry.h"

namespace kavor {

// Header checks of a reconstruction, in order; std::invalid_argument
// "invalid reconstruction settings" on the first failure.
void check_settings(const KavorInput& input);

// Guidance header checks ("invalid guidance settings"), then every coordinate of the first
// prior_count priors ("invalid prior coordinates").
void check_guidance(const KavorInput& input, const KavorGuidance& guidance);

}  // namespace kavor
