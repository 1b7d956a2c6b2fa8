#pragma once

// Foreground search over a frame in blocks of 64 bytes. A typical frame is almost all
// background, so the scan spends nearly all its time proving blocks empty; these kernels do that
// a vector at a time. A byte is foreground when its top bit is set (value >= 128), which is
// exactly what a byte-wise sign mask reads.

#include <cstddef>
#include <cstdint>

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

// Bit k set when block[k] >= 128, for the 64 bytes at block.
std::uint64_t foreground_bits(const std::uint8_t* block);

// Bit k set when block[k] == 0, for the 64 bytes at block.
std::uint64_t unmarked_bits(const std::uint8_t* block);

}  // namespace kavor
