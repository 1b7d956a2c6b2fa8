#pragma once

// Tracker options a capture host would use at 100 Hz: a 2 cm gate, up to 5 m/s and 100 m/s²,
// tracks kept 0.1 s without a match, a 5 mm ambiguity margin.

#include "kavor_geometry.h"

namespace kavor_test {

inline KavorTrackingOptions capture_tracking_options() {
  KavorTrackingOptions o{};
  o.abi_version = 1;
  o.gate_radius_m = 0.02;
  o.max_speed_m_s = 5.0;
  o.max_acceleration_m_s2 = 100.0;
  o.max_missing_s = 0.1;
  o.ambiguity_margin_m = 0.005;
  o.velocity_smoothing = 0.7;
  return o;
}

}  // namespace kavor_test
