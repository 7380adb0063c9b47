// Row kernels of the digital-gain processor: scalar, SSE2 and AVX2 with FMA.
#include "API/kvProc/processing/processors/DIRI_Gain_kernels.h"

#include <cmath>
#include <cstring>

#if defined(KV_GAIN_HAS_SSE2)
#include <emmintrin.h>
#endif
#if defined(KV_GAIN_HAS_AVX2_FMA)
#include <immintrin.h>
#endif

namespace {

[[nodiscard]] inline uint32_t GainSample(uint32_t p, float gain, float largest, float black) {
  float v = std::fma(static_cast<float>(p) - black, gain, black);
  if (v > largest) v = largest;
  if (!(v > 0.0f)) return 0;  // negative, or not a number
  return static_cast<uint32_t>(v);
}

[[nodiscard]] inline uint16_t LoadU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

inline void StoreU16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

}  // namespace

void Gain_RowU8_Scalar(void* row, uint32_t samples, float even_gain, float odd_gain, float largest,
                       float black) {
  auto* p = static_cast<uint8_t*>(row);
  for (uint32_t i = 0; i < samples; ++i) {
    p[i] = static_cast<uint8_t>(GainSample(p[i], (i & 1u) ? odd_gain : even_gain, largest, black));
  }
}

void Gain_RowU16_Scalar(void* row, uint32_t samples, float even_gain, float odd_gain, float largest,
                        float black) {
  auto* p = static_cast<uint8_t*>(row);
  for (uint32_t i = 0; i < samples; ++i) {
    uint8_t* at = p + static_cast<size_t>(i) * 2u;
    StoreU16(at, static_cast<uint16_t>(
                     GainSample(LoadU16(at), (i & 1u) ? odd_gain : even_gain, largest, black)));
  }
}

#if defined(KV_GAIN_HAS_SSE2)

namespace {

// Eight samples (as four and four 32-bit integers) through the correction:
// the products and sums are exact in double precision, so one rounding to
// single precision gives the fused result.
struct Sse2Gain {
  __m128d gains;  // even, odd
  __m128d black;
  __m128 largest;
  __m128 zero;

  __m128 Half(__m128i four) const {
    const __m128d a = _mm_cvtepi32_pd(four);
    const __m128d b = _mm_cvtepi32_pd(_mm_shuffle_epi32(four, 0xEE));
    const __m128d ea = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(a, black), gains), black);
    const __m128d eb = _mm_add_pd(_mm_mul_pd(_mm_sub_pd(b, black), gains), black);
    const __m128 v = _mm_movelh_ps(_mm_cvtpd_ps(ea), _mm_cvtpd_ps(eb));
    // max first: a NaN becomes 0, as in the scalar row.
    return _mm_min_ps(_mm_max_ps(v, zero), largest);
  }

  // Eight 16-bit samples in, eight 16-bit results out.
  __m128i Eight(__m128i samples) const {
    const __m128i z = _mm_setzero_si128();
    const __m128i lo = _mm_cvttps_epi32(Half(_mm_unpacklo_epi16(samples, z)));
    const __m128i hi = _mm_cvttps_epi32(Half(_mm_unpackhi_epi16(samples, z)));
    // Unsigned pack of values 0 to 65535 with the signed pack of SSE2.
    const __m128i bias = _mm_set1_epi32(32768);
    const __m128i packed = _mm_packs_epi32(_mm_sub_epi32(lo, bias), _mm_sub_epi32(hi, bias));
    return _mm_xor_si128(packed, _mm_set1_epi16(static_cast<short>(0x8000)));
  }
};

Sse2Gain MakeSse2Gain(float even_gain, float odd_gain, float largest, float black) {
  Sse2Gain g;
  g.gains = _mm_setr_pd(even_gain, odd_gain);
  g.black = _mm_set1_pd(black);
  g.largest = _mm_set1_ps(largest);
  g.zero = _mm_setzero_ps();
  return g;
}

}  // namespace

bool Gain_Sse2IsExact(float gain, float black) {
  const float magnitude = std::fabs(gain);
  const bool gain_ok = magnitude == 0.0f || (magnitude >= 0.0625f && magnitude < 256.0f);
  return gain_ok && black >= 0.0f && black <= 65535.0f;
}

void Gain_RowU16_Sse2(void* row, uint32_t samples, float even_gain, float odd_gain, float largest,
                      float black) {
  auto* p = static_cast<uint8_t*>(row);
  const Sse2Gain g = MakeSse2Gain(even_gain, odd_gain, largest, black);
  uint32_t i = 0;
  for (; i + 8 <= samples; i += 8) {
    auto* at = reinterpret_cast<__m128i*>(p + static_cast<size_t>(i) * 2u);
    _mm_storeu_si128(at, g.Eight(_mm_loadu_si128(at)));
  }
  Gain_RowU16_Scalar(p + static_cast<size_t>(i) * 2u, samples - i, even_gain, odd_gain, largest,
                     black);
}

void Gain_RowU8_Sse2(void* row, uint32_t samples, float even_gain, float odd_gain, float largest,
                     float black) {
  auto* p = static_cast<uint8_t*>(row);
  const Sse2Gain g = MakeSse2Gain(even_gain, odd_gain, largest, black);
  const __m128i z = _mm_setzero_si128();
  uint32_t i = 0;
  for (; i + 16 <= samples; i += 16) {
    auto* at = reinterpret_cast<__m128i*>(p + i);
    const __m128i v = _mm_loadu_si128(at);
    // Results are at most 255, so the unsigned byte pack keeps them.
    const __m128i lo = g.Eight(_mm_unpacklo_epi8(v, z));
    const __m128i hi = g.Eight(_mm_unpackhi_epi8(v, z));
    _mm_storeu_si128(at, _mm_packus_epi16(lo, hi));
  }
  Gain_RowU8_Scalar(p + i, samples - i, even_gain, odd_gain, largest, black);
}

#endif  // KV_GAIN_HAS_SSE2

#if defined(KV_GAIN_HAS_AVX2_FMA)

namespace {

// The black level is subtracted as an integer (exact, as the float
// subtraction is for black levels below 2^24); the limit is taken with the
// largest value first so that a NaN stays NaN, and the truncated results
// saturate to 0 in the unsigned pack, as negative and NaN values must.
struct Avx2Gain {
  __m256 gains;  // even, odd, even, odd, ...
  __m256 black;
  __m256i black_int;
  __m256 largest;
};

__attribute__((target("avx2,fma"))) inline __m256i Avx2Eight(const Avx2Gain& g, __m256i eight) {
  const __m256 d = _mm256_cvtepi32_ps(_mm256_sub_epi32(eight, g.black_int));
  const __m256 v = _mm256_min_ps(g.largest, _mm256_fmadd_ps(d, g.gains, g.black));
  return _mm256_cvttps_epi32(v);
}

// Sixteen samples (as two times eight 32-bit integers) to sixteen 16-bit
// results, in order.
__attribute__((target("avx2,fma"))) inline __m256i Avx2Sixteen(const Avx2Gain& g, __m256i lo,
                                                               __m256i hi) {
  const __m256i packed = _mm256_packus_epi32(Avx2Eight(g, lo), Avx2Eight(g, hi));
  return _mm256_permute4x64_epi64(packed, 0xD8);
}

__attribute__((target("avx2,fma"))) Avx2Gain MakeAvx2Gain(float even_gain, float odd_gain,
                                                          float largest, float black) {
  Avx2Gain g;
  g.gains = _mm256_setr_ps(even_gain, odd_gain, even_gain, odd_gain, even_gain, odd_gain, even_gain,
                           odd_gain);
  g.black = _mm256_set1_ps(black);
  g.black_int = _mm256_set1_epi32(static_cast<int32_t>(black));
  g.largest = _mm256_set1_ps(largest);
  return g;
}

}  // namespace

bool Gain_Avx2IsExact(float black) { return black >= 0.0f && black < 16777216.0f; }

__attribute__((target("avx2,fma"))) void Gain_RowU16_Avx2Fma(void* row, uint32_t samples,
                                                             float even_gain, float odd_gain,
                                                             float largest, float black) {
  auto* p = static_cast<uint8_t*>(row);
  const Avx2Gain g = MakeAvx2Gain(even_gain, odd_gain, largest, black);
  uint32_t i = 0;
  for (; i + 16 <= samples; i += 16) {
    uint8_t* at = p + static_cast<size_t>(i) * 2u;
    const __m256i lo = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<__m128i*>(at)));
    const __m256i hi = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<__m128i*>(at + 16)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), Avx2Sixteen(g, lo, hi));
  }
  Gain_RowU16_Scalar(p + static_cast<size_t>(i) * 2u, samples - i, even_gain, odd_gain, largest,
                     black);
}

__attribute__((target("avx2,fma"))) void Gain_RowU8_Avx2Fma(void* row, uint32_t samples,
                                                            float even_gain, float odd_gain,
                                                            float largest, float black) {
  auto* p = static_cast<uint8_t*>(row);
  const Avx2Gain g = MakeAvx2Gain(even_gain, odd_gain, largest, black);
  uint32_t i = 0;
  for (; i + 16 <= samples; i += 16) {
    auto* at = reinterpret_cast<__m128i*>(p + i);
    const __m128i v = _mm_loadu_si128(at);
    const __m256i sixteen =
        Avx2Sixteen(g, _mm256_cvtepu8_epi32(v), _mm256_cvtepu8_epi32(_mm_srli_si128(v, 8)));
    // Results are at most 255, so the unsigned byte pack keeps them.
    _mm_storeu_si128(at, _mm_packus_epi16(_mm256_castsi256_si128(sixteen),
                                          _mm256_extracti128_si256(sixteen, 1)));
  }
  Gain_RowU8_Scalar(p + i, samples - i, even_gain, odd_gain, largest, black);
}

bool Gain_CpuHasAvx2Fma() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
}

#endif  // KV_GAIN_HAS_AVX2_FMA

GainRowFn Gain_SelectRow(uint32_t sample_bytes, const float gains[4], float black) {
  const bool bytes = sample_bytes == 1;
#if defined(KV_GAIN_HAS_AVX2_FMA)
  if (Gain_CpuHasAvx2Fma() && Gain_Avx2IsExact(black)) {
    return bytes ? Gain_RowU8_Avx2Fma : Gain_RowU16_Avx2Fma;
  }
#endif
#if defined(KV_GAIN_HAS_SSE2)
  bool exact = true;
  for (int i = 0; i < 4; ++i) exact = exact && Gain_Sse2IsExact(gains[i], black);
  if (exact) return bytes ? Gain_RowU8_Sse2 : Gain_RowU16_Sse2;
#else
  (void)gains;
  (void)black;
#endif
  return bytes ? Gain_RowU8_Scalar : Gain_RowU16_Scalar;
}
