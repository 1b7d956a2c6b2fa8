/* Compiled as C: every public header must stay valid C and keep its layouts. */
#if __has_include("kavor_geometry.h")
#include "kavor_geometry.h"
#endif
#if __has_include("kavor_runtime.h")
#include "kavor_runtime.h"
#endif
#if __has_include("kavor_detector.h")
#include "kavor_detector.h"
#endif

int main(void) { return sizeof(KavorInput) == 27560 ? 0 : 1; }
