// Sample kernels of the reconstruction processor: the dual-gain merges and
// their re-layouts, the floating-point code decoders, and the widening,
// narrowing and sign extension of the two-component formats.
//
// Pixel-range kernels get their first input pixel, their first output pixel
// and the end of their output; the line-sequential ones get whole lines.
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "API/kvProc/processing/processors/DIRI_Reconstruct.h"

namespace reconstruct {
namespace {

[[nodiscard]] inline int32_t Load8(const uint8_t* p) { return *p; }

[[nodiscard]] inline int32_t Load16(const uint8_t* p) {
  uint16_t value;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

inline void Store16(uint8_t* p, uint32_t value) {
  const auto word = static_cast<uint16_t>(value);
  std::memcpy(p, &word, sizeof(word));
}

inline void Store32(uint8_t* p, uint32_t value) { std::memcpy(p, &value, sizeof(value)); }

[[nodiscard]] inline size_t PixelsBetween(const uint8_t* begin, const uint8_t* end, size_t pixel_bytes) {
  return end > begin ? static_cast<size_t>(end - begin) / pixel_bytes : 0;
}

// The merge of one pixel from its low-gain value L and high-gain value Hs
// (black level kept at B in both) and the dither bits of the generator's
// new state.
struct Merger {
  explicit Merger(const ReconstructMergeParams& p)
      : shift(static_cast<float>(1u << p.s)),
        mask(p.dither_mask),
        d(p.d),
        e(p.e),
        m(p.m),
        scale(p.scale),
        omax(p.omax) {}

  inline uint32_t operator()(int32_t low, int32_t high, uint32_t dither) const {
    // y = L x 2^s OR the dither bits below it: a sum of two values exact in
    // single precision, rounded once as the integer would be.
    const float y = static_cast<float>(low > 0 ? low : 0) * shift +
                    static_cast<float>(static_cast<int32_t>(dither));
    const float x = static_cast<float>(high > 0 ? high : 0);
    const float t = 1.0f - x / m;
    const float q = d * y - e;
    const float fade = t * x + (1.0f - t) * q;
    const float v = t < 0.0f ? q : fade;
    float r = v * scale;
    // NaN and negative values give 0.
    r = r > 0.0f ? r : 0.0f;
    r = r > omax ? omax : r;
    return static_cast<uint32_t>(static_cast<int32_t>(r));
  }

  float shift;
  uint32_t mask;
  float d, e, m, scale, omax;
};

// Merges n pixels whose L and Hs are gathered in `low` and `high`, with the
// generator states `states`, into 16-bit samples.
void MergeBlock(const Merger& merge, const int32_t* low, const int32_t* high,
                const uint16_t* states, size_t n, uint8_t* out) {
  size_t i = 0;
#if defined(__SSE2__)
  // Four pixels at a time, the same operations in the same order as the
  // scalar merge, so the results are identical.
  const __m128 shift = _mm_set1_ps(merge.shift);
  const __m128 d = _mm_set1_ps(merge.d);
  const __m128 e = _mm_set1_ps(merge.e);
  const __m128 m = _mm_set1_ps(merge.m);
  const __m128 scale = _mm_set1_ps(merge.scale);
  const __m128 omax = _mm_set1_ps(merge.omax);
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 zero = _mm_setzero_ps();
  const __m128i mask = _mm_set1_epi32(static_cast<int32_t>(merge.mask));
  const __m128i bias32 = _mm_set1_epi32(32768);
  const __m128i bias16 = _mm_set1_epi16(static_cast<int16_t>(0x8000));
  for (; i + 4 <= n; i += 4) {
    const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low + i));
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(high + i));
    const __m128i words = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(states + i));
    const __m128i dither = _mm_and_si128(_mm_unpacklo_epi16(words, _mm_setzero_si128()), mask);
    // max(v, 0) of signed words: v with its sign spread over it cleared.
    const __m128i l0 = _mm_andnot_si128(_mm_srai_epi32(l, 31), l);
    const __m128i h0 = _mm_andnot_si128(_mm_srai_epi32(h, 31), h);
    const __m128 y = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(l0), shift), _mm_cvtepi32_ps(dither));
    const __m128 x = _mm_cvtepi32_ps(h0);
    const __m128 t = _mm_sub_ps(one, _mm_div_ps(x, m));
    const __m128 q = _mm_sub_ps(_mm_mul_ps(d, y), e);
    const __m128 fade = _mm_add_ps(_mm_mul_ps(t, x), _mm_mul_ps(_mm_sub_ps(one, t), q));
    const __m128 below = _mm_cmplt_ps(t, zero);
    const __m128 v = _mm_or_ps(_mm_and_ps(below, q), _mm_andnot_ps(below, fade));
    // maxps gives its second operand for a NaN: NaN and negatives give 0.
    const __m128 r = _mm_min_ps(_mm_max_ps(_mm_mul_ps(v, scale), zero), omax);
    // 0 to 65535 into unsigned words through the signed pack.
    const __m128i samples = _mm_sub_epi32(_mm_cvttps_epi32(r), bias32);
    const __m128i packed = _mm_xor_si128(_mm_packs_epi32(samples, samples), bias16);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2u * i), packed);
  }
#endif
  for (; i < n; ++i) Store16(out + 2u * i, merge(low[i], high[i], states[i] & merge.mask));
}

// The generator's states in cycle order: one cycle through every non-zero
// state, element k being the state k steps after state 1, and the place of
// every state in it. A pixel's state is then a table read, so the merge
// loops carry no dependency from pixel to pixel.
struct DitherTables {
  DitherTables() {
    uint16_t state = 1;
    for (uint32_t k = 0; k < kDitherCycleLength; ++k) {
      states[k] = state;
      index[state] = k;
      state = DitherStep(state, kDitherPolynomial);
    }
  }
  uint16_t states[kDitherCycleLength];
  uint32_t index[65536] = {};
};

const DitherTables& Tables() {
  static const DitherTables tables;
  return tables;
}

// Pixels gathered per merge block.
constexpr size_t kMergeBlock = 256;

// Merges `count` pixels into 16-bit samples from `output` on; `values`
// gives L and Hs of pixel i. `position` is the cycle index of the first
// pixel's generator state and moves on past the last one.
template <typename Values>
inline void MergeRun(size_t count, uint8_t* output, const Merger& merge, uint32_t* position,
                     Values values) {
  const uint16_t* cycle = DitherCycle();
  int32_t low[kMergeBlock];
  int32_t high[kMergeBlock];
  size_t done = 0;
  while (done < count) {
    size_t n = count - done;
    if (n > kMergeBlock) n = kMergeBlock;
    if (n > kDitherCycleLength - *position) n = kDitherCycleLength - *position;
    for (size_t i = 0; i < n; ++i) values(done + i, &low[i], &high[i]);
    MergeBlock(merge, low, high, cycle + *position, n, output + 2u * done);
    done += n;
    *position = static_cast<uint32_t>((*position + n) % kDitherCycleLength);
  }
}

// One partition of pixels, the generator restarting from the seed.
template <typename Values>
inline void MergePixels(size_t count, uint8_t* output, const ReconstructMergeParams& p,
                        Values values) {
  const Merger merge(p);
  uint32_t position = p.dither_start;
  MergeRun(count, output, merge, &position, values);
}

[[nodiscard]] inline int32_t Offset(int32_t sample, int32_t offset) { return sample + offset; }

}  // namespace

const uint16_t* DitherCycle() { return Tables().states; }

uint32_t DitherCycleIndex(uint16_t state) { return Tables().index[state]; }

// ---- merges ----

void MergeDualGain8(const uint8_t* input, uint8_t* output, uint8_t* output_end,
                    const ReconstructParams* p) {
  const ReconstructMergeParams& mp = p->merge;
  MergePixels(PixelsBetween(output, output_end, 2), output, mp,
              [&](size_t i, int32_t* low, int32_t* high) {
                *low = Offset(Load8(input + 2u * i), mp.low_offset);
                *high = Offset(Load8(input + 2u * i + 1u), mp.high_offset);
              });
}

void MergeDualGain16(const uint8_t* input, uint8_t* output, uint8_t* output_end,
                     const ReconstructParams* p) {
  const ReconstructMergeParams& mp = p->merge;
  MergePixels(PixelsBetween(output, output_end, 2), output, mp,
              [&](size_t i, int32_t* low, int32_t* high) {
                *low = Offset(Load16(input + 4u * i), mp.low_offset);
                *high = Offset(Load16(input + 4u * i + 2u), mp.high_offset);
              });
}

// Whole lines of W high-gain words followed by W low-gain words; the
// generator runs on through the partition's lines.
void MergeDualGainLineSequential(const uint8_t* input, uint8_t* output, uint8_t*,
                                 const ReconstructParams* p) {
  const ReconstructMergeParams& mp = p->merge;
  const Merger merge(mp);
  const size_t width = p->width;
  uint32_t position = mp.dither_start;
  for (size_t line = 0; line < p->lines; ++line) {
    const uint8_t* high_words = input + line * width * 4u;
    const uint8_t* low_words = high_words + width * 2u;
    MergeRun(width, output + line * width * 2u, merge, &position,
             [&](size_t x, int32_t* low, int32_t* high) {
               *low = Offset(Load16(low_words + 2u * x), mp.low_offset);
               *high = Offset(Load16(high_words + 2u * x), mp.high_offset);
             });
  }
}

// Two planes of (low, high) sample pairs; each channel's value is its
// sample of the second plane minus that of the first.
void MergeDualSamplePlanar8(const uint8_t* input, uint8_t* output, uint8_t* output_end,
                            const ReconstructParams* p) {
  const ReconstructMergeParams& mp = p->merge;
  const uint8_t* second = input + p->plane_offset;
  MergePixels(PixelsBetween(output, output_end, 2), output, mp,
              [&](size_t i, int32_t* low, int32_t* high) {
                *low = Offset(Load8(second + 2u * i) - Load8(input + 2u * i), mp.low_offset);
                *high = Offset(Load8(second + 2u * i + 1u) - Load8(input + 2u * i + 1u),
                               mp.high_offset);
              });
}

void MergeDualSamplePlanar16(const uint8_t* input, uint8_t* output, uint8_t* output_end,
                             const ReconstructParams* p) {
  const ReconstructMergeParams& mp = p->merge;
  const uint8_t* second = input + p->plane_offset;
  MergePixels(PixelsBetween(output, output_end, 2), output, mp,
              [&](size_t i, int32_t* low, int32_t* high) {
                *low = Offset(Load16(second + 4u * i) - Load16(input + 4u * i), mp.low_offset);
                *high = Offset(Load16(second + 4u * i + 2u) - Load16(input + 4u * i + 2u),
                               mp.high_offset);
              });
}

// Per pixel: first low, first high, second low, second high.
void MergeDualSampleInterleaved8(const uint8_t* input, uint8_t* output, uint8_t* output_end,
                                 const ReconstructParams* p) {
  const ReconstructMergeParams& mp = p->merge;
  MergePixels(PixelsBetween(output, output_end, 2), output, mp,
              [&](size_t i, int32_t* low, int32_t* high) {
                const uint8_t* pixel = input + 4u * i;
                *low = Offset(Load8(pixel + 2) - Load8(pixel), mp.low_offset);
                *high = Offset(Load8(pixel + 3) - Load8(pixel + 1), mp.high_offset);
              });
}

void MergeDualSampleInterleaved16(const uint8_t* input, uint8_t* output, uint8_t* output_end,
                                  const ReconstructParams* p) {
  const ReconstructMergeParams& mp = p->merge;
  MergePixels(PixelsBetween(output, output_end, 2), output, mp,
              [&](size_t i, int32_t* low, int32_t* high) {
                const uint8_t* pixel = input + 8u * i;
                *low = Offset(Load16(pixel + 4) - Load16(pixel), mp.low_offset);
                *high = Offset(Load16(pixel + 6) - Load16(pixel + 2), mp.high_offset);
              });
}

// ---- re-layouts ----

void InterleaveDualSample8(const uint8_t* input, uint8_t* output, uint8_t* output_end,
                           const ReconstructParams* p) {
  const uint8_t* second = input + p->plane_offset;
  const size_t count = PixelsBetween(output, output_end, 4);
  for (size_t i = 0; i < count; ++i) {
    output[4u * i] = input[2u * i];
    output[4u * i + 1u] = input[2u * i + 1u];
    output[4u * i + 2u] = second[2u * i];
    output[4u * i + 3u] = second[2u * i + 1u];
  }
}

void InterleaveDualSample16(const uint8_t* input, uint8_t* output, uint8_t* output_end,
                            const ReconstructParams* p) {
  const uint8_t* second = input + p->plane_offset;
  const size_t count = PixelsBetween(output, output_end, 8);
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(output + 8u * i, input + 4u * i, 4);
    std::memcpy(output + 8u * i + 4u, second + 4u * i, 4);
  }
}

// Pixel j of a line: low gain from word W + j, high gain from word j.
void InterleaveLineSequential(const uint8_t* input, uint8_t* output, uint8_t*,
                              const ReconstructParams* p) {
  const size_t width = p->width;
  for (size_t line = 0; line < p->lines; ++line) {
    const uint8_t* source = input + line * width * 4u;
    uint8_t* destination = output + line * width * 4u;
    for (size_t x = 0; x < width; ++x) {
      Store16(destination + 4u * x, Load16(source + 2u * (width + x)));
      Store16(destination + 4u * x + 2u, Load16(source + 2u * x));
    }
  }
}

// ---- floating-point codes ----

uint32_t FloatCode12Bits(uint32_t code) {
  // At and above the knee the code, moved into the exponent and mantissa
  // fields, lands on 2^(e-1) * (512 + f); below it the code is its value.
  if (code >= 512u) return 0x43800000u + code * 16384u;
  const float value = static_cast<float>(code);
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

uint32_t FloatCode16Bits(uint32_t code) {
  if (code >= 8192u) return 0x43800000u + code * 1024u;
  const float value = static_cast<float>(code) * 0.0625f;  // exact: c / 16
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

// The integer value of a 12-bit code: (512 + f) << (e - 1) from the knee
// on, the code itself below it.
void DecodeFloatCode12ToInt(const uint8_t* input, uint8_t* output, uint8_t* output_end,
                            const ReconstructParams*) {
  const size_t count = PixelsBetween(output, output_end, 2);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t code = Load16(input + 2u * i) & 0x0FFFu;
    const uint32_t e = code >> 9;
    const uint32_t value = e != 0 ? (512u + (code & 511u)) << (e - 1u) : code;
    Store16(output + 2u * i, value);
  }
}

void DecodeFloatCode12ToFloat(const uint8_t* input, uint8_t* output, uint8_t* output_end,
                              const ReconstructParams*) {
  const size_t count = PixelsBetween(output, output_end, 4);
  for (size_t i = 0; i < count; ++i) {
    Store32(output + 4u * i, FloatCode12Bits(Load16(input + 2u * i) & 0x0FFFu));
  }
}

void DecodeFloatCode16ToFloat(const uint8_t* input, uint8_t* output, uint8_t* output_end,
                              const ReconstructParams*) {
  const size_t count = PixelsBetween(output, output_end, 4);
  for (size_t i = 0; i < count; ++i) {
    Store32(output + 4u * i, FloatCode16Bits(Load16(input + 2u * i)));
  }
}

// ---- widening, narrowing, sign extension ----

void ExpandToTwoComponents8(const uint8_t* input, uint8_t* output, uint8_t* output_end,
                            const ReconstructParams*) {
  const size_t count = PixelsBetween(output, output_end, 2);
  for (size_t i = 0; i < count; ++i) {
    output[2u * i] = input[i];
    output[2u * i + 1u] = 0;
  }
}

void ExpandToTwoComponents16(const uint8_t* input, uint8_t* output, uint8_t* output_end,
                             const ReconstructParams*) {
  const size_t count = PixelsBetween(output, output_end, 4);
  for (size_t i = 0; i < count; ++i) {
    Store16(output + 4u * i, Load16(input + 2u * i));
    Store16(output + 4u * i + 2u, 0);
  }
}

void KeepFirstComponent(const uint8_t* input, uint8_t* output, uint8_t* output_end,
                        const ReconstructParams*) {
  const size_t count = PixelsBetween(output, output_end, 2);
  for (size_t i = 0; i < count; ++i) Store16(output + 2u * i, Load16(input + 4u * i));
}

// Each `bits`-bit sample as a 16-bit two's-complement number.
void SignExtend(const uint8_t* input, uint8_t* output, uint8_t* output_end,
                const ReconstructParams* p) {
  const uint32_t bits = p->bits >= 1 && p->bits <= 16 ? p->bits : 16;
  const uint32_t mask = (1u << bits) - 1u;
  const uint32_t sign = 1u << (bits - 1u);
  const uint32_t high = 0xFFFFu & ~mask;
  const size_t count = PixelsBetween(output, output_end, 2);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t sample = Load16(input + 2u * i) & mask;
    Store16(output + 2u * i, (sample & sign) != 0 ? sample | high : sample);
  }
}

}  // namespace reconstruct
