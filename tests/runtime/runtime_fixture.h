#pragma once

// What the runtime suites share: decoding through the export, a calibrated runtime over the
// synthetic rig, and a hardware-synchronised frame as a capture node sends it. The handles' owners
// and the views of texts come from support/handles.h.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kavor_runtime.h"
#include "support/handles.h"
#include "support/observation_builder.h"
#include "support/rig.h"

namespace kavor_test {

// Decodes through the export; fails the test with the message when the bytes are refused.
inline ObservationPtr decode(const Bytes& bytes) {
  char error[256] = "stale";
  ObservationPtr out(kavor_runtime_decode(bytes.data(), bytes.size(), error, sizeof error));
  EXPECT_NE(out, nullptr) << error;
  return out;
}

// "cam-0", "cam-1", ...
inline std::vector<std::string> camera_names(std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back("cam-" + std::to_string(i));
  return out;
}

// A runtime over `calibration` with `names`; fails the test with the message when refused.
inline RuntimePtr make_runtime(const KavorInput& calibration, const std::vector<std::string>& names) {
  std::vector<KavorStringView> views;
  for (const std::string& name : names) views.push_back(sv(name));
  char error[256] = "stale";
  RuntimePtr out(kavor_runtime_create(&calibration, views.data(), error, sizeof error));
  EXPECT_NE(out, nullptr) << error;
  return out;
}

// One camera's frame of trigger `trigger` as its capture node sends it, complete, with the given
// points; its exposure stamp carries an uncertainty, so every part of the context is present.
inline ObservationBuilder frame(const std::string& node, std::uint64_t trigger,
                                const std::vector<PointItem>& points = {}) {
  ObservationBuilder b = capture_frame(node, 0);
  b.frame_seq = 1000 + trigger;
  b.trigger_id = trigger;
  b.exposure_timestamp->uncertainty_ns = 40;
  b.points = points;
  return b;
}

// Valid guidance without priors: a guided reconstruction that runs a cold full search.
inline std::unique_ptr<KavorGuidance> cold_guidance() { return guidance({}); }

}  // namespace kavor_test
