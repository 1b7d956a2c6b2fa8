#include "detector/scan.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace kavor {

namespace {

constexpr std::uint64_t kTopBits = 0x8080808080808080ull;

std::uint64_t load_word(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof(w));
  return w;
}

}  // namespace

std::size_t find_foreground_words(const std::uint8_t* image, std::size_t first, std::size_t last) {
  for (std::size_t b = first; b < last; ++b) {
    const std::uint8_t* p = image + b * kScanBlock;
    std::uint64_t any = 0;
    for (std::size_t k = 0; k < kScanBlock; k += 8) any |= load_word(p + k);
    if ((any & kTopBits) != 0) return b;
  }
  return last;
}

#if defined(__x86_64__)

std::size_t find_foreground_sse2(const std::uint8_t* image, std::size_t first, std::size_t last) {
  for (std::size_t b = first; b < last; ++b) {
    const auto* p = reinterpret_cast<const __m128i*>(image + b * kScanBlock);
    const __m128i low = _mm_or_si128(_mm_loadu_si128(p), _mm_loadu_si128(p + 1));
    const __m128i high = _mm_or_si128(_mm_loadu_si128(p + 2), _mm_loadu_si128(p + 3));
    if (_mm_movemask_epi8(_mm_or_si128(low, high)) != 0) return b;
  }
  return last;
}

__attribute__((target("avx2"))) std::size_t find_foreground_avx2(const std::uint8_t* image, std::size_t first,
                                                                 std::size_t last) {
  for (std::size_t b = first; b < last; ++b) {
    const auto* p = reinterpret_cast<const __m256i*>(image + b * kScanBlock);
    const __m256i any = _mm256_or_si256(_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1));
    if (_mm256_movemask_epi8(any) != 0) return b;
  }
  return last;
}

// Asked of the processor directly, at the call: the compiler's feature query would add a load-time
// initialiser to the library.
bool avx2_available() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return false;
  // The operating system must save the vector registers' upper halves (XCR0 bits 1 and 2).
  unsigned xcr0 = 0, xcr0_high = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0_high) : "c"(0));
  if ((xcr0 & 6) != 6) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & bit_AVX2) != 0;
}

ForegroundSearch best_foreground_search() {
  return avx2_available() ? find_foreground_avx2 : find_foreground_sse2;
}

std::uint64_t foreground_bits(const std::uint8_t* block) {
  const auto* p = reinterpret_cast<const __m128i*>(block);
  const auto mask = [&](int k) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_loadu_si128(p + k))));
  };
  return mask(0) | mask(1) << 16 | mask(2) << 32 | mask(3) << 48;
}

std::uint64_t unmarked_bits(const std::uint8_t* block) {
  const auto* p = reinterpret_cast<const __m128i*>(block);
  const __m128i zero = _mm_setzero_si128();
  const auto mask = [&](int k) {
    return static_cast<std::uint64_t>(
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(p + k), zero))));
  };
  return mask(0) | mask(1) << 16 | mask(2) << 32 | mask(3) << 48;
}

#else

bool avx2_available() { return false; }

ForegroundSearch best_foreground_search() { return find_foreground_words; }

std::uint64_t foreground_bits(const std::uint8_t* block) {
  std::uint64_t bits = 0;
  for (std::size_t k = 0; k < kScanBlock; ++k) bits |= static_cast<std::uint64_t>(block[k] >> 7) << k;
  return bits;
}

std::uint64_t unmarked_bits(const std::uint8_t* block) {
  std::uint64_t bits = 0;
  for (std::size_t k = 0; k < kScanBlock; ++k) bits |= static_cast<std::uint64_t>(block[k] == 0) << k;
  return bits;
}

#endif

}  // namespace kavor
