/* A host built against an installed kavor tree: it calls one export of each library and checks
 * that the installed headers and libraries agree on the record sizes. */
#include <kavor_detector.h>
#include <kavor_geometry.h>
#include <kavor_runtime.h>
#include <stdio.h>

static int agree(const char* library, unsigned abi, unsigned library_size, size_t header_size) {
  printf("%s: abi %u, record %u bytes (header %zu)\n", library, abi, library_size, header_size);
  return abi != 0 && library_size == header_size;
}

int main(void) {
  int ok = agree("kavor_geometry", kavor_abi_version(), kavor_input_size(), sizeof(KavorInput));
  ok &= agree("kavor_runtime", (unsigned)kavor_runtime_abi(), kavor_runtime_view_size(),
              sizeof(KavorObservationView));
  ok &= agree("kavor_detector", kavor_detector_abi(), kavor_detections_size(), sizeof(KavorDetections));
  return ok ? 0 : 1;
}
