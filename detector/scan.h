#pragma once

// Foreground search over a frame in blocks of 64 bytes. A typical frame is almost all
// background, so the scan spends nearly all its time proving blocks empty; these kernels do that
// a vector at a time. A byte is foreground when its top bit is set (value >= 128), which is
// exactly what a byte-wise sign mask reads.

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace kavor {

inline constexpr std::size_t kScanBlock = 64;

// Returns the first block index b in [first, last) whose bytes image[b * 64, b * 64 + 64) hold a
// foreground value, or last when there is none. The image is read with unaligned loads.
using ForegroundSearch = std::size_t (*)(const std::uint8_t* image, std::size_t first, std::size_t last);

// Portable, a 64-bit word at a time.
std::size_t find_foreground_words(const std::uint8_t* image, std::size_t first, std::size_t last);
#if defined(__x86_64__)
// SSE2, which every x86-64 processor has.
std::size_t find_foreground_sse2(const std::uint8_t* image, std::size_t first, std::size_t last);
// AVX2; call only when avx2_available().
std::size_t find_foreground_avx2(const std::uint8_t* image, std::size_t first, std::size_t last);
#endif

// True when the running processor executes AVX2.
bool avx2_available();

// The widest kernel the running processor supports; every kernel gives the same answers.
ForegroundSearch best_foreground_search();

// Bit k set when block[k] >= 128, for the 64 bytes at block: the portable loop, and the function
// the detector calls, SSE2 on x86-64. Inline: the fills call it for every word they look at.
inline std::uint64_t foreground_bits_portable(const std::uint8_t* block) {
  std::uint64_t bits = 0;
  for (std::size_t k = 0; k < kScanBlock; ++k) bits |= static_cast<std::uint64_t>(block[k] >> 7) << k;
  return bits;
}

#if defined(__x86_64__)
inline std::uint64_t foreground_bits(const std::uint8_t* block) {
  const auto* p = reinterpret_cast<const __m128i*>(block);
  const auto mask = [&](int k) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_loadu_si128(p + k))));
  };
  return mask(0) | mask(1) << 16 | mask(2) << 32 | mask(3) << 48;
}
#else
inline std::uint64_t foreground_bits(const std::uint8_t* block) { return foreground_bits_portable(block); }
#endif

// The number of bits set. By halves, nibbles and one multiply: the library may not assume a
// population count instruction, and without one std::popcount is a call into the runtime.
inline std::uint32_t bit_count(std::uint64_t bits) {
  bits -= (bits >> 1) & 0x5555555555555555ull;
  bits = (bits & 0x3333333333333333ull) + ((bits >> 2) & 0x3333333333333333ull);
  bits = (bits + (bits >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<std::uint32_t>((bits * 0x0101010101010101ull) >> 56);
}

// Bit k set when pixel base + k of the frame at image is foreground and none of its four
// neighbours is: a component of one pixel, known from masks alone. `column` is the column of pixel
// base. Needs a whole row above and below the block (width <= base, base + 64 + width <= frame
// size) and width >= 64, so that at most one row begins inside the block.
std::uint64_t lone_bits(const std::uint8_t* image, std::size_t base, std::uint32_t width,
                        std::uint32_t column);

}  // namespace kavor
