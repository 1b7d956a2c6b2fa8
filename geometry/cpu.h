#pragma once

// Which vector width the processor offers the few kernels that have a four-wide form.

// The C library's record of the processor's features is read through a header that only GCC
// compiles as C++; other compilers build the two-wide kernels alone (same results, more time).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && __has_include(<sys/platform/x86.h>)
#include <sys/platform/x86.h>
#define KAVOR_AVX2_DISPATCH 1
#else
#define KAVOR_AVX2_DISPATCH 0
#endif

namespace kavor {

// How many values the kernels with a vector form may handle per instruction: one (plain loops),
// two (SSE2, every x86-64) or four (AVX2, where the processor has it). Every width gives the same
// bits; tests compare them.
enum class VectorWidth { one, two, four };

// True where the processor and the operating system support AVX2, as the C library recorded when
// the program started: no instruction query per call and no load-time selection, so nothing of
// this library runs when it is loaded. The four-wide kernels compute the same bits as the others
// (no fused multiply-add is ever formed), so the choice changes only the time.
inline bool has_avx2() {
#if KAVOR_AVX2_DISPATCH
  return CPU_FEATURE_ACTIVE(AVX2);
#else
  return false;
#endif
}

}  // namespace kavor
