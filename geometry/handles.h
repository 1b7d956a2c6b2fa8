#pragma once

// The opaque handles of kavor_geometry's C interface. A tracker handle wraps the tracker; a pool
// handle is the pool itself, so that it passes to the search as a kavor::Executor unconverted.

#include "geometry/executor.h"
#include "geometry/tracking.h"
#include "kavor_geometry.h"

struct KavorExecutor final : kavor::Executor {
  using kavor::Executor::Executor;
};

struct KavorTracker {
  kavor::Tracker rep;
};
