#pragma once

// The synthetic take a host captures: a ring of cameras around markers that move together with a
// little sway of their own, each camera's 1440 x 1080 Mono8 frame rendered with sensor noise and a
// few fixed bright distractors (reflections that no marker makes), and the truth to score the
// reconstructed points against.

#include <cstdint>
#include <memory>
#include <vector>

#include "kavor_geometry.h"
#include "support/frames.h"
#include "support/rig.h"

namespace kavor_road {

using kavor_test::Frame;
using kavor_test::Vec3;

inline constexpr int kGlareBlobs = 64;

class Scene {
 public:
  // Markers are placed so that, at rest, every two of them lie at least 14 px apart in every
  // camera: blobs of the rendered size merge only closer than about 7 px, and the common motion
  // keeps the spacing, so every marker stays a blob of its own.
  // The camera `glare_camera` (none when negative) also sees kGlareBlobs more distractors, more
  // than an observation may carry into an exposure.
  Scene(int cameras, int markers, int distractors, int glare_camera, std::uint64_t seed);

  const kavor_test::Rig& rig() const { return rig_; }
  int cameras() const { return static_cast<int>(rig_.cameras.size()); }

  // The reconstruction settings with the rig's calibration: min_views 3 from 8 cameras on, which
  // keeps two-view ghosts out, else 2.
  std::unique_ptr<KavorInput> calibration() const;

  // The true marker positions at `time_s`, metres.
  std::vector<Vec3> markers_at(double time_s) const;

  // Camera `camera`'s frame of `markers` into `frame` (resized to a full frame): its background
  // with the distractors, then every marker that projects into the image.
  void render(int camera, const std::vector<Vec3>& markers, Frame& frame) const;

 private:
  kavor_test::Rig rig_;
  std::vector<Vec3> rest_;               // marker positions at time 0 without the sway
  std::vector<double> phases_;           // each marker's sway phase
  std::vector<kavor_test::Marker> looks_;  // each marker's radius and level; x and y unused
  std::vector<Frame> backgrounds_;       // per camera: noise and distractors
};

// Reconstructed points against the true markers of their exposure.
struct Score {
  int matched = 0;  // markers with a point within the match radius, each counted once
  int extra = 0;    // points that match no marker (ghosts, or a second point on one marker)
  std::vector<double> errors_m;  // distance of each matched point from its marker
};

// A point matches the nearest marker when it lies within 1 cm of it: markers move a few
// millimetres between exposures and lie centimetres apart.
Score score(const std::vector<Vec3>& points, const std::vector<Vec3>& markers);

}  // namespace kavor_road
