// Example host: drives kavor_geometry the way a capture application does.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "kavor_geometry.h"
#include "support/rig.h"

int main() {
  setenv("KAVOR_STAGE_TIMINGS", "1", 1);
  std::printf("solver   %s\nguided   %s\nbuild    %s\n", kavor_solver_revision(), kavor_guided_revision(),
              kavor_build_info());
  char error[256];
  KavorExecutor* pool = kavor_executor_create(4, 2, error, sizeof error);
  if (pool == nullptr) {
    std::fprintf(stderr, "pool: %s\n", error);
    return 1;
  }
  const kavor_test::Rig rig = kavor_test::ring_rig(8);
  std::unique_ptr<KavorInput> calibration = kavor_test::calibration(rig);
  auto output = std::make_unique<KavorOutput>();
  const int status = kavor_reconstruct_with_executor(pool, calibration.get(), output.get(), error, sizeof error);
  std::printf("calibration of %u cameras: status %d %s\n", calibration->calibrated_camera_count, status,
              status == 0 ? "valid" : error);
  uint64_t timings[KAVOR_GEOMETRY_TIMING_COUNT];
  if (kavor_geometry_last_timings(timings, KAVOR_GEOMETRY_TIMING_COUNT) == 0) {
    std::printf("stage timings (ns):");
    for (uint64_t t : timings) std::printf(" %llu", static_cast<unsigned long long>(t));
    std::printf("\n");
  }
  kavor_executor_destroy(pool);
  return status == 0 ? 0 : 1;
}
