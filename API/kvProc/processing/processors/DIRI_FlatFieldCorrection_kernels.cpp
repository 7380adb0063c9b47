// Correction kernels of the flat-field processor: scalar, SSE2 and AVX2 with
// FMA.
#include "API/kvProc/processing/processors/DIRI_FlatFieldCorrection_kernels.h"

#include <cmath>
#include <cstring>

#if defined(KV_FLAT_FIELD_HAS_SSE2)
#include <emmintrin.h>
#endif
#if defined(KV_FLAT_FIELD_HAS_AVX2_FMA)
#include <immintrin.h>
#endif

namespace {

// Truncation toward zero and the limits, taken on the float: for a value
// below 0 (down to -1, which truncates to 0) the result is 0 either way,
// above `largest` (a whole number) it is `largest` either way.
[[nodiscard]] inline uint32_t Limit(float v, uint32_t largest) {
  // Negated so that a value that is not a number also gives 0. The two early returns leave only
  // values the cast can represent.
  if (!(v > 0.0f)) return 0;
  // With a limit of 4095, 4095.7 gives 4095 and 12.9 gives 12.
  if (v >= static_cast<float>(largest)) return largest;
  return static_cast<uint32_t>(v);
}

// Both samples have at most 16 bits, so their difference is exact in single precision and the
// fused step rounds once. The vector kernels finish their tails with this, so it has to round as
// they do. Input 110, dark 30, gain 1.25 and black 12 give 80 x 1.25 + 12 = 112.
[[nodiscard]] inline uint32_t WithGain(uint32_t p, uint32_t d, float g, float black, uint32_t largest) {
  return Limit(std::fma(static_cast<float>(p) - static_cast<float>(d), g, black), largest);
}

// The correction for a gain of 1. Input 20, dark 50 and black 12 give -18, which Limit turns into
// 0.
[[nodiscard]] inline uint32_t OffsetOnly(uint32_t p, uint32_t d, float black, uint32_t largest) {
  return Limit((static_cast<float>(p) - static_cast<float>(d)) + black, largest);
}

// Copied byte by byte because the sample pointers are byte pointers with no promise of alignment.
[[nodiscard]] inline uint16_t LoadU16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// The cast keeps the low 16 bits; callers pass values already limited to the largest sample.
inline void StoreU16(uint8_t* p, uint32_t v) {
  const auto w = static_cast<uint16_t>(v);
  std::memcpy(p, &w, 2);
}

inline float LoadF32(const float* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

// Each pixel is read before it is written and no other pixel is needed, so input and output may be
// the same buffer.
void FlatField_GainU8_Scalar(const uint8_t* input, uint8_t* output, const float* gain,
                             const uint8_t* dark, uint32_t count, float black, uint32_t largest) {
  for (uint32_t i = 0; i < count; ++i) {
    output[i] =
        static_cast<uint8_t>(WithGain(input[i], dark[i], LoadF32(gain + i), black, largest));
  }
}

// Samples are addressed in bytes and gains in elements, hence the doubled offset for the one and
// the plain index for the other.
void FlatField_GainU16_Scalar(const uint8_t* input, uint8_t* output, const float* gain,
                              const uint8_t* dark, uint32_t count, float black, uint32_t largest) {
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = static_cast<size_t>(i) * 2u;
    StoreU16(output + at,
             WithGain(LoadU16(input + at), LoadU16(dark + at), LoadF32(gain + i), black, largest));
  }
}

// The gain argument is there only to share the signature of the other kernels. It is never read,
// so it may be null.
void FlatField_OffsetU8_Scalar(const uint8_t* input, uint8_t* output, const float*,
                               const uint8_t* dark, uint32_t count, float black, uint32_t largest) {
  for (uint32_t i = 0; i < count; ++i) {
    output[i] = static_cast<uint8_t>(OffsetOnly(input[i], dark[i], black, largest));
  }
}

void FlatField_OffsetU16_Scalar(const uint8_t* input, uint8_t* output, const float*,
                                const uint8_t* dark, uint32_t count, float black,
                                uint32_t largest) {
  for (uint32_t i = 0; i < count; ++i) {
    const size_t at = static_cast<size_t>(i) * 2u;
    StoreU16(output + at, OffsetOnly(LoadU16(input + at), LoadU16(dark + at), black, largest));
  }
}

// Decides whether double arithmetic gives the fused result. A gain of at least 2^-9 is a multiple
// of 2^-32, and a 16-bit difference times 8 plus a whole 16-bit black value stays below 2^20, so
// the exact sum needs at most 52 bits and fits a double's 53. A gain of 0.001 is refused: its
// lowest bits may fall outside.
bool FlatField_Sse2IsExact(float gain) {
  return gain == 0.0f || (gain >= 0.001953125f && gain <= 8.0f);
}

#if defined(KV_FLAT_FIELD_HAS_SSE2)

namespace {

// Four differences (32-bit integers) and four gains through the correction
// in double precision (exact for the gains FlatField_Sse2IsExact accepts),
// one rounding to single precision, then the limits.
struct Sse2Correction {
  // Held in double precision, as it is added before the result is rounded to single.
  __m128d black;
  __m128 largest;
  __m128 zero;

  __m128i Four(__m128i difference, __m128 gains) const {
    const __m128d d_lo = _mm_cvtepi32_pd(difference);
    // A conversion to double takes only the two lower integers, so the shuffle first brings the
    // upper two down. The gains get the same treatment below.
    const __m128d d_hi = _mm_cvtepi32_pd(_mm_shuffle_epi32(difference, 0xEE));
    const __m128d g_lo = _mm_cvtps_pd(gains);
    const __m128d g_hi = _mm_cvtps_pd(_mm_movehl_ps(gains, gains));
    const __m128d v_lo = _mm_add_pd(_mm_mul_pd(d_lo, g_lo), black);
    const __m128d v_hi = _mm_add_pd(_mm_mul_pd(d_hi, g_hi), black);
    // The single rounding of the whole calculation. Rounding the product earlier would make
    // results differ from the fused kernels.
    const __m128 v = _mm_movelh_ps(_mm_cvtpd_ps(v_lo), _mm_cvtpd_ps(v_hi));
    // The limits are applied before the conversion, which truncates toward zero as the scalar code
    // does.
    return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(v, zero), largest));
  }

  // Eight 16-bit inputs and darks with their eight gains to eight 16-bit
  // results.
  __m128i Eight(__m128i in, __m128i dk, const float* gains) const {
    // Interleaving with zero widens each 16-bit sample to 32 bits as an unsigned number, so the
    // differences keep their sign.
    const __m128i z = _mm_setzero_si128();
    const __m128i lo = _mm_sub_epi32(_mm_unpacklo_epi16(in, z), _mm_unpacklo_epi16(dk, z));
    const __m128i hi = _mm_sub_epi32(_mm_unpackhi_epi16(in, z), _mm_unpackhi_epi16(dk, z));
    const __m128i r_lo = Four(lo, _mm_loadu_ps(gains));
    const __m128i r_hi = Four(hi, _mm_loadu_ps(gains + 4));
    // Unsigned pack of 0 to 65535 with the signed pack of SSE2.
    const __m128i bias = _mm_set1_epi32(32768);
    // The signed pack would saturate above 32767. Shifted down, 65535 packs as 0x7FFF and flipping
    // the top bit gives 0xFFFF; 0 packs as 0x8000 and returns to 0.
    const __m128i packed = _mm_packs_epi32(_mm_sub_epi32(r_lo, bias), _mm_sub_epi32(r_hi, bias));
    return _mm_xor_si128(packed, _mm_set1_epi16(static_cast<short>(0x8000)));
  }
};

// Spreads the constants once per call, outside the pixel loop.
Sse2Correction MakeSse2Correction(float black, uint32_t largest) {
  Sse2Correction c;
  c.black = _mm_set1_pd(black);
  c.largest = _mm_set1_ps(static_cast<float>(largest));
  c.zero = _mm_setzero_ps();
  return c;
}

}  // namespace

void FlatField_GainU16_Sse2(const uint8_t* input, uint8_t* output, const float* gain,
                            const uint8_t* dark, uint32_t count, float black, uint32_t largest) {
  // Equals the scalar result only for gains that FlatField_Sse2IsExact accepts, which the caller
  // must have checked for the whole map.
  const Sse2Correction c = MakeSse2Correction(black, largest);
  uint32_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const size_t at = static_cast<size_t>(i) * 2u;
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + at));
    const __m128i dk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dark + at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(output + at), c.Eight(in, dk, gain + i));
  }
  const size_t at = static_cast<size_t>(i) * 2u;
  // The rest goes to the scalar kernel, so nothing is read or written past the run: of 21 pixels,
  // 16 are done above and 5 here.
  FlatField_GainU16_Scalar(input + at, output + at, gain + i, dark + at, count - i, black, largest);
}

void FlatField_GainU8_Sse2(const uint8_t* input, uint8_t* output, const float* gain,
                           const uint8_t* dark, uint32_t count, float black, uint32_t largest) {
  // Widens bytes to 16 bits and reuses the same calculation, so the condition on the gains holds
  // here too.
  const Sse2Correction c = MakeSse2Correction(black, largest);
  const __m128i z = _mm_setzero_si128();
  uint32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + i));
    const __m128i dk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dark + i));
    // Interleaving keeps the order: the low half holds pixels 0 to 7 and the high half 8 to 15,
    // matching the gain offsets.
    const __m128i lo = c.Eight(_mm_unpacklo_epi8(in, z), _mm_unpacklo_epi8(dk, z), gain + i);
    const __m128i hi = c.Eight(_mm_unpackhi_epi8(in, z), _mm_unpackhi_epi8(dk, z), gain + i + 8);
    // Results are at most 255, so the unsigned byte pack keeps them.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(output + i), _mm_packus_epi16(lo, hi));
  }
  FlatField_GainU8_Scalar(input + i, output + i, gain + i, dark + i, count - i, black, largest);
}

#endif  // KV_FLAT_FIELD_HAS_SSE2

#if defined(KV_FLAT_FIELD_HAS_AVX2_FMA)

namespace {

struct Avx2Correction {
  __m256 black;
  __m256 largest;
  __m256 zero;
};

// The attribute allows these instructions in this function alone, whatever the rest of the file is
// built for. Such functions may run only on a processor that has them, which
// FlatField_SelectKernel checks.
__attribute__((target("avx2,fma"))) Avx2Correction MakeAvx2Correction(float black,
                                                                      uint32_t largest) {
  Avx2Correction c;
  c.black = _mm256_set1_ps(black);
  c.largest = _mm256_set1_ps(static_cast<float>(largest));
  c.zero = _mm256_setzero_ps();
  return c;
}

// Eight inputs and darks (as 32-bit integers) with their gains: the
// difference is exact in single precision, then one fused multiply-add.
__attribute__((target("avx2,fma"))) inline __m256i Avx2Eight(const Avx2Correction& c, __m256i in,
                                                             __m256i dk, const float* gains) {
  const __m256 d = _mm256_cvtepi32_ps(_mm256_sub_epi32(in, dk));
  // Fused in hardware, so it rounds once for any gain and needs no exactness test.
  const __m256 v = _mm256_fmadd_ps(d, _mm256_loadu_ps(gains), c.black);
  return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(v, c.zero), c.largest));
}

// Sixteen results (two times eight 32-bit integers) as sixteen 16-bit
// values, in order.
__attribute__((target("avx2,fma"))) inline __m256i Avx2Pack16(__m256i lo, __m256i hi) {
  // The pack works within each 128-bit half and yields low 0-3, high 0-3, low 4-7, high 4-7. The
  // permutation swaps the two middle quarters to restore pixel order.
  return _mm256_permute4x64_epi64(_mm256_packus_epi32(lo, hi), 0xD8);
}

}  // namespace

__attribute__((target("avx2,fma"))) void FlatField_GainU16_Avx2Fma(
    const uint8_t* input, uint8_t* output, const float* gain, const uint8_t* dark, uint32_t count,
    float black, uint32_t largest) {
  const Avx2Correction c = MakeAvx2Correction(black, largest);
  uint32_t i = 0;
  // Sixteen pixels are 32 bytes, loaded as two halves because the widening to 32 bits takes eight
  // samples at a time.
  for (; i + 16 <= count; i += 16) {
    const size_t at = static_cast<size_t>(i) * 2u;
    const __m128i in_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + at));
    const __m128i in_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + at + 16));
    const __m128i dk_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dark + at));
    const __m128i dk_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dark + at + 16));
    const __m256i lo =
        Avx2Eight(c, _mm256_cvtepu16_epi32(in_lo), _mm256_cvtepu16_epi32(dk_lo), gain + i);
    const __m256i hi =
        Avx2Eight(c, _mm256_cvtepu16_epi32(in_hi), _mm256_cvtepu16_epi32(dk_hi), gain + i + 8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(output + at), Avx2Pack16(lo, hi));
  }
  const size_t at = static_cast<size_t>(i) * 2u;
  // The scalar fused step rounds like the vector one, so a pixel's result does not depend on
  // whether it falls in the tail or on how the image was split.
  FlatField_GainU16_Scalar(input + at, output + at, gain + i, dark + at, count - i, black, largest);
}

__attribute__((target("avx2,fma"))) void FlatField_GainU8_Avx2Fma(
    const uint8_t* input, uint8_t* output, const float* gain, const uint8_t* dark, uint32_t count,
    float black, uint32_t largest) {
  const Avx2Correction c = MakeAvx2Correction(black, largest);
  uint32_t i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + i));
    const __m128i dk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dark + i));
    const __m256i lo = Avx2Eight(c, _mm256_cvtepu8_epi32(in), _mm256_cvtepu8_epi32(dk), gain + i);
    // The widening reads only the lower eight bytes, so the upper eight are shifted down for the
    // second half.
    const __m256i hi = Avx2Eight(c, _mm256_cvtepu8_epi32(_mm_srli_si128(in, 8)),
                                 _mm256_cvtepu8_epi32(_mm_srli_si128(dk, 8)), gain + i + 8);
    const __m256i sixteen = Avx2Pack16(lo, hi);
    // Results are at most 255, so the unsigned byte pack keeps them.
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(output + i),
        _mm_packus_epi16(_mm256_castsi256_si128(sixteen), _mm256_extracti128_si256(sixteen, 1)));
  }
  FlatField_GainU8_Scalar(input + i, output + i, gain + i, dark + i, count - i, black, largest);
}

bool FlatField_CpuHasAvx2Fma() {
  // Asked once and kept; the language makes the initialisation of a local static safe when several
  // threads arrive together.
  static const bool has = [] {
    __builtin_cpu_init();
    // Both are needed, since the kernels mix integer AVX2 with fused operations and the two are
    // separate processor features.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
}

#endif  // KV_FLAT_FIELD_HAS_AVX2_FMA

// Kernels are tried from the widest down. Those with gain agree bit for bit wherever they are
// chosen, so the choice affects speed and not the image.
FlatFieldCorrectFn FlatField_SelectKernel(uint32_t sample_bytes, bool with_gain, bool sse2_exact) {
  const bool bytes = sample_bytes == 1;
  // The offset-only correction has scalar kernels alone, and this must come first because the
  // kernels below read the gains.
  if (!with_gain) return bytes ? FlatField_OffsetU8_Scalar : FlatField_OffsetU16_Scalar;
#if defined(KV_FLAT_FIELD_HAS_AVX2_FMA)
  // Comes before the SSE2 test because it holds for any gain of the map.
  if (FlatField_CpuHasAvx2Fma())
    return bytes ? FlatField_GainU8_Avx2Fma : FlatField_GainU16_Avx2Fma;
#endif
#if defined(KV_FLAT_FIELD_HAS_SSE2)
  // A map with even one gain outside the exact range falls through to the scalar kernels.
  if (sse2_exact) return bytes ? FlatField_GainU8_Sse2 : FlatField_GainU16_Sse2;
#else
  (void)sse2_exact;
#endif
  return bytes ? FlatField_GainU8_Scalar : FlatField_GainU16_Scalar;
}
