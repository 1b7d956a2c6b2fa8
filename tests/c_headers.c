/* Compiled as C: every public header must stay valid C and keep its layouts. */
#include "kavor_detector.h"
#include "kavor_geometry.h"
#include "kavor_runtime.h"

int main(void) { return sizeof(KavorInput) == 27560 ? 0 : 1; }
