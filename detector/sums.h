#pragma once

// Sums over one run of pixels: the inner loop of filling a large component, which takes its
// pixels a whole row segment at a time. Integers throughout, so every kernel gives the same sums.

#include <cstddef>
#include <cstdint>

namespace kavor {

struct RunSums {
  std::uint64_t sum = 0;       // sum of the values
  std::uint64_t weighted = 0;  // sum of k * value[k], k counted from the run's first pixel
  std::uint32_t peak = 0;      // largest value
};

// The sums of `count` pixels at `pixels`, 1 <= count <= 2^21 (a run lies within one frame).
using RunSummer = RunSums (*)(const std::uint8_t* pixels, std::size_t count);

// Portable, a pixel at a time. Inline: most runs of a ragged component are a few pixels long.
inline RunSums run_sums_portable(const std::uint8_t* pixels, std::size_t count) {
  RunSums sums;
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint32_t v = pixels[k];
    sums.sum += v;
    sums.weighted += k * v;
    sums.peak = v > sums.peak ? v : sums.peak;
  }
  return sums;
}

#if defined(__x86_64__)
// SSE2, which every x86-64 processor has: 16 pixels at a time.
RunSums run_sums_sse2(const std::uint8_t* pixels, std::size_t count);
#endif

// The SSE2 kernel on x86-64 for runs of a vector or more, else the portable one.
inline RunSums run_sums(const std::uint8_t* pixels, std::size_t count) {
#if defined(__x86_64__)
  if (count >= 16) return run_sums_sse2(pixels, count);
#endif
  return run_sums_portable(pixels, count);
}

}  // namespace kavor
