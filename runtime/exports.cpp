// The C boundary of kavor_runtime: argument checks, record conversion and the place where
// exceptions become statuses and messages. No logic lives here.

#include "kavor_runtime.h"
#include "runtime/wire_format.h"

extern "C" {

KAVOR_RUNTIME_API int kavor_suite_wire_abi(void) { return static_cast<int>(kavor_wire::kVersion); }

}  // extern "C"
