/*
 * The search kernels find the first 64-byte block in a range that holds a byte of 128 or more.
 * They OR the block's bytes together and test the top bits: eight-byte words in the portable
 * kernel, 16- or 32-byte vectors on x86-64. The AVX2 kernel is chosen only after the processor and
 * the operating system both report support for it. lone_bits takes the foreground masks of a block
 * and of the rows above and below it, and clears every pixel that has a foreground neighbour.
 */
#include "detector/scan.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "detector/frame.h"

namespace kavor {

static_assert(kForegroundThreshold == 0x80, "the kernels read the threshold as a byte's top bit");

namespace {

// The top bit of each of a word's eight bytes; a byte is foreground exactly when its bit here is
// set.
constexpr std::uint64_t kTopBits = 0x8080808080808080ull;

std::uint64_t load_word(const std::uint8_t* p) {
  std::uint64_t w;
  // memcpy reads the eight bytes at any alignment.
  std::memcpy(&w, p, sizeof(w));
  return w;
}

}  // namespace

std::size_t find_foreground_words(const std::uint8_t* image, std::size_t first, std::size_t last) {
  for (std::size_t b = first; b < last; ++b) {
    const std::uint8_t* p = image + b * kScanBlock;
    std::uint64_t any = 0;
    // A top bit survives the OR only if some byte of the block had it, so one test per block is
    // enough.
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
    // movemask gathers the top bit of each of the 16 bytes, so a nonzero result means some byte is
    // 128 or more.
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
  // Leaf 7, subleaf 0, reports AVX2 in EBX.
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & bit_AVX2) != 0;
}

ForegroundSearch best_foreground_search() {
  return avx2_available() ? find_foreground_avx2 : find_foreground_sse2;
}

#else

bool avx2_available() { return false; }

// Off x86-64 the portable kernel is the only one.
ForegroundSearch best_foreground_search() { return find_foreground_words; }

#endif

std::uint64_t lone_bits(const std::uint8_t* image, std::size_t base, std::uint32_t width,
                        std::uint32_t column) {
  const std::uint64_t here = foreground_bits(image + base);
  const std::uint64_t up = foreground_bits(image + base - width);
  const std::uint64_t down = foreground_bits(image + base + width);
  // In memory a row's last pixel is followed by the next row's first; they are not neighbours.
  const std::uint32_t next_row = width - column;  // offset of the next row's first pixel, >= 1
  // With width 1440 and column 1400, next_row is 40: bit 40 starts the next row and loses its left
  // neighbour, and bit 39 ends this row and loses its right one. When next_row is 64, only bit 63
  // ends a row.
  const std::uint64_t first_columns =
      (column == 0 ? 1 : 0) | (next_row < kScanBlock ? std::uint64_t{1} << next_row : 0);
  const std::uint64_t last_columns = next_row <= kScanBlock ? std::uint64_t{1} << (next_row - 1) : 0;
  // Bit k takes pixel k - 1; bit 0 takes the top bit of the byte just before the block.
  const std::uint64_t left = (here << 1 | static_cast<std::uint64_t>(image[base - 1] >> 7)) & ~first_columns;
  // Bit k takes pixel k + 1; bit 63 takes the byte just past the block.
  const std::uint64_t right =
      (here >> 1 | static_cast<std::uint64_t>(image[base + kScanBlock] >> 7) << 63) & ~last_columns;
  // up and down need no shift, since the same bit in the rows above and below is the same column.
  return here & ~(left | right | up | down);
}

}  // namespace kavor
