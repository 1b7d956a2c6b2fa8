#include "detector/sums.h"

#include <algorithm>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace kavor {

#if defined(__x86_64__)

namespace {

std::uint64_t lanes_u64(__m128i v) {
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(v)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}

}  // namespace

RunSums run_sums_sse2(const std::uint8_t* pixels, std::size_t count) {
  // Chunk c of 16 pixels adds sum_j (16 c + j) v_j = 16 c S_c + sum_j j v_j. The first term sums to
  // 16 (m S - Q) over m chunks with S = sum_c S_c and Q = sum_c (S_0 + ... + S_c), so the loop
  // keeps running totals instead of multiplying. The second term adds at most 255 * 42 to a 32-bit
  // lane per chunk, so lanes hold 2^31 / 10710 > 2^17 chunks, more than a frame has.
  const __m128i zero = _mm_setzero_si128();
  const __m128i low_weights = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
  const __m128i high_weights = _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15);
  __m128i total = zero;    // two u64 lanes: S so far
  __m128i running = zero;  // two u64 lanes: Q so far
  __m128i inner = zero;    // four i32 lanes: sum_j j v_j so far
  __m128i peak = zero;
  const std::size_t chunks = count / 16;
  const auto* p = reinterpret_cast<const __m128i*>(pixels);
  for (std::size_t c = 0; c < chunks; ++c) {
    const __m128i x = _mm_loadu_si128(p + c);
    total = _mm_add_epi64(total, _mm_sad_epu8(x, zero));
    running = _mm_add_epi64(running, total);
    inner = _mm_add_epi32(inner, _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(x, zero), low_weights),
                                               _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), high_weights)));
    peak = _mm_max_epu8(peak, x);
  }
  RunSums sums;
  sums.sum = lanes_u64(total);
  const std::uint64_t inner_sum =
      lanes_u64(_mm_unpacklo_epi32(inner, zero)) + lanes_u64(_mm_unpackhi_epi32(inner, zero));
  sums.weighted = 16 * (chunks * sums.sum - lanes_u64(running)) + inner_sum;
  peak = _mm_max_epu8(peak, _mm_srli_si128(peak, 8));
  peak = _mm_max_epu8(peak, _mm_srli_si128(peak, 4));
  peak = _mm_max_epu8(peak, _mm_srli_si128(peak, 2));
  peak = _mm_max_epu8(peak, _mm_srli_si128(peak, 1));
  sums.peak = static_cast<std::uint32_t>(_mm_cvtsi128_si32(peak)) & 0xff;
  const std::size_t done = chunks * 16;
  const RunSums tail = run_sums_portable(pixels + done, count - done);
  sums.sum += tail.sum;
  sums.weighted += done * tail.sum + tail.weighted;
  sums.peak = std::max(sums.peak, tail.peak);
  return sums;
}

#endif

}  // namespace kavor
