/* kavor_runtime: observation decoding, exposure assembly, output documents and the journal.
 *
 * Built on kavor_geometry, whose records it fills and whose reconstruction and tracker it drives;
 * the same conventions hold: records are fixed-size, natively aligned little-endian layouts owned
 * by the caller, every alignment gap is a field named `reserved`, and exports that report
 * messages take `error` and `error_size` last. */
#ifndef KAVOR_RUNTIME_H
#define KAVOR_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#include "kavor_geometry.h"

#if defined(KAVOR_BUILDING_LIBRARY)
#define KAVOR_RUNTIME_API __attribute__((visibility("default")))
#else
#define KAVOR_RUNTIME_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Binary observation encoding -------------------------------------------------------- */

/* Version of the binary observation encoding that the runtime decodes: item 0 of every
 * observation. The host encodes observations itself: one CBOR array of 18 positional items,
 * 1 to 65536 bytes, shortest integer heads, float64 reals, definite lengths only. */
KAVOR_RUNTIME_API int kavor_suite_wire_abi(void);

#ifdef __cplusplus
}
#endif

#endif /* KAVOR_RUNTIME_H */
