// The resizer's kernels: binning (sum or average) and decimation,
// horizontal and vertical, adjacent ("Mono") or same-colour ("Bayer")
// grouping, over unsigned 8-, 16- and 32-bit and single-precision samples.
//
// Each operation is one template over the sample type. A kernel tests its
// factor once and runs a loop instantiated for that factor (2, 4, 8 or 16);
// any other factor writes nothing. Outputs are produced in increasing
// order and no output position lies after the first input it is made from,
// so every kernel is safe in place. The SSE2 paths load every input of a
// step before they store its outputs, which keeps that property.
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "API/kvProc/processing/processors/DIRI_Resizer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define KV_RESIZER_SSE2 1
#else
#define KV_RESIZER_SSE2 0
#endif

namespace {

// ---- combination of the samples of one output ----

template <typename T>
using Accumulator = std::conditional_t<std::is_same_v<T, float>, float, uint32_t>;

template <uint32_t A>
[[nodiscard]] constexpr uint32_t Log2() {
  static_assert(A == 2 || A == 4 || A == 8 || A == 16);
  return A == 2 ? 1 : A == 4 ? 2 : A == 8 ? 3 : 4;
}

// Samples are read and written through memcpy: an image's first sample
// need not be aligned to its size.
template <typename T>
inline Accumulator<T> Sample(const T* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return static_cast<Accumulator<T>>(value);
}

template <typename T>
inline void Put(T* p, T value) {
  std::memcpy(p, &value, sizeof(T));
}

// Sum of A samples, `step` apart, added in increasing order.
template <typename T, uint32_t A, uint32_t kStep>
inline Accumulator<T> Reduce(const T* p) {
  Accumulator<T> acc = Sample(p);
  for (uint32_t i = 1; i < A; ++i) acc += Sample(p + i * kStep);
  return acc;
}

// Sum of one column over A rows, in increasing row order.
template <typename T, uint32_t A>
inline Accumulator<T> ReduceColumn(const T* const* rows, uint32_t x) {
  Accumulator<T> acc = Sample(rows[0] + x);
  for (uint32_t i = 1; i < A; ++i) acc += Sample(rows[i] + x);
  return acc;
}

// Sum: limited to the saturation value (a NaN sum is written unchanged).
// Average: integer sums shifted right, dropping the remainder; floating
// sums scaled by 1/A.
template <typename T, uint32_t A, bool kSum>
inline T Finish(Accumulator<T> acc, uint32_t saturation) {
  if constexpr (std::is_same_v<T, float>) {
    if constexpr (kSum) {
      const float limit = static_cast<float>(saturation);
      return acc > limit ? limit : acc;
    } else {
      return acc * (1.0f / static_cast<float>(A));
    }
  } else {
    if constexpr (kSum) {
      return static_cast<T>(acc > saturation ? saturation : acc);
    } else {
      return static_cast<T>(acc >> Log2<A>());
    }
  }
}

// Sum kernels take their vector path only while the saturation value fits
// the sample, so that limiting and narrowing agree with the scalar path.
template <typename T>
[[nodiscard]] inline bool SaturationFitsSample(uint32_t saturation) {
  if constexpr (std::is_same_v<T, uint8_t>) return saturation <= 0xFFu;
  if constexpr (std::is_same_v<T, uint16_t>) return saturation <= 0xFFFFu;
  return false;
}

#if KV_RESIZER_SSE2

inline __m128i Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

// 32-bit lanes holding values 0..65535 narrowed to 16-bit lanes.
inline __m128i PackU32ToU16(__m128i a, __m128i b) {
  const __m128i bias32 = _mm_set1_epi32(0x8000);
  const __m128i bias16 = _mm_set1_epi16(static_cast<short>(0x8000));
  return _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(a, bias32), _mm_sub_epi32(b, bias32)), bias16);
}

// min(a, limit) for 32-bit lanes below 2^31.
inline __m128i MinI32(__m128i a, __m128i limit) {
  const __m128i above = _mm_cmpgt_epi32(a, limit);
  return _mm_or_si128(_mm_and_si128(above, limit), _mm_andnot_si128(above, a));
}

// Finishes 16-bit lane sums of an 8-bit kernel (sums below 32768).
template <uint32_t A, bool kSum>
inline __m128i Finish16(__m128i sums, __m128i limit) {
  if constexpr (kSum) {
    return _mm_min_epi16(sums, limit);
  } else {
    return _mm_srli_epi16(sums, static_cast<int>(Log2<A>()));
  }
}

// Finishes 32-bit lane sums of a 16-bit kernel (sums below 2^31).
template <uint32_t A, bool kSum>
inline __m128i Finish32(__m128i sums, __m128i limit) {
  if constexpr (kSum) {
    return MinI32(sums, limit);
  } else {
    return _mm_srli_epi32(sums, static_cast<int>(Log2<A>()));
  }
}

// Sums of the 2x horizontal groups of one vector step, in output order:
// 8-bit samples: 32 inputs give 16 sums in two vectors of 16-bit lanes;
// 16-bit samples: 16 inputs give 8 sums in two vectors of 32-bit lanes.
// Same-colour groups of four give their even and odd sums side by side.
template <typename T>
constexpr uint32_t kPairStep = sizeof(T) == 1 ? 16 : 8;

template <typename T, bool kBayer>
inline void PairSums(const T* s, __m128i* lo, __m128i* hi) {
  const __m128i v0 = Load(s);
  const __m128i v1 = Load(s + kPairStep<T>);
  if constexpr (std::is_same_v<T, uint8_t>) {
    const __m128i low16 = _mm_set1_epi16(0x00FF);
    __m128i* out[2] = {lo, hi};
    const __m128i v[2] = {v0, v1};
    for (int half = 0; half < 2; ++half) {
      const __m128i even = _mm_and_si128(v[half], low16);  // p0 p2 p4 ... as 16 bits
      const __m128i odd = _mm_srli_epi16(v[half], 8);      // p1 p3 p5 ...
      if constexpr (kBayer) {
        const __m128i low32 = _mm_set1_epi32(0xFFFF);
        const __m128i es = _mm_add_epi32(_mm_and_si128(even, low32), _mm_srli_epi32(even, 16));
        const __m128i os = _mm_add_epi32(_mm_and_si128(odd, low32), _mm_srli_epi32(odd, 16));
        *out[half] = _mm_or_si128(es, _mm_slli_epi32(os, 16));
      } else {
        *out[half] = _mm_add_epi16(even, odd);
      }
    }
  } else {
    const __m128i low32 = _mm_set1_epi32(0xFFFF);
    if constexpr (kBayer) {
      // Sample pairs (p0 p1) (p2 p3) ... as 32-bit lanes: the first and the
      // second pair of every group side by side.
      const __m128 f0 = _mm_castsi128_ps(v0);
      const __m128 f1 = _mm_castsi128_ps(v1);
      const __m128i first = _mm_castps_si128(_mm_shuffle_ps(f0, f1, _MM_SHUFFLE(2, 0, 2, 0)));
      const __m128i second = _mm_castps_si128(_mm_shuffle_ps(f0, f1, _MM_SHUFFLE(3, 1, 3, 1)));
      const __m128i es = _mm_add_epi32(_mm_and_si128(first, low32), _mm_and_si128(second, low32));
      const __m128i os = _mm_add_epi32(_mm_srli_epi32(first, 16), _mm_srli_epi32(second, 16));
      *lo = _mm_unpacklo_epi32(es, os);
      *hi = _mm_unpackhi_epi32(es, os);
    } else {
      *lo = _mm_add_epi32(_mm_and_si128(v0, low32), _mm_srli_epi32(v0, 16));
      *hi = _mm_add_epi32(_mm_and_si128(v1, low32), _mm_srli_epi32(v1, 16));
    }
  }
}

template <typename T>
inline __m128i LimitVector(uint32_t saturation) {
  if constexpr (std::is_same_v<T, uint8_t>) return _mm_set1_epi16(static_cast<short>(saturation));
  return _mm_set1_epi32(static_cast<int>(saturation));
}

template <typename T, uint32_t A, bool kSum>
inline __m128i FinishLanes(__m128i sums, __m128i limit) {
  if constexpr (std::is_same_v<T, uint8_t>) return Finish16<A, kSum>(sums, limit);
  return Finish32<A, kSum>(sums, limit);
}

template <typename T>
inline __m128i AddLanes(__m128i a, __m128i b) {
  if constexpr (std::is_same_v<T, uint8_t>) return _mm_add_epi16(a, b);
  return _mm_add_epi32(a, b);
}

template <typename T>
inline __m128i PackLanes(__m128i lo, __m128i hi) {
  if constexpr (std::is_same_v<T, uint8_t>) return _mm_packus_epi16(lo, hi);
  return PackU32ToU16(lo, hi);
}

// Averages of lane sums: shifted right, the remainder dropped.
template <typename T, uint32_t A>
inline __m128i AverageLanes(__m128i sums) {
  if constexpr (std::is_same_v<T, uint8_t>) return _mm_srli_epi16(sums, Log2<A>());
  return _mm_srli_epi32(sums, Log2<A>());
}

// The saturation value in narrow lanes (it fits the sample).
template <typename T>
inline __m128i NarrowLimit(uint32_t saturation) {
  if constexpr (std::is_same_v<T, uint8_t>) return _mm_set1_epi8(static_cast<char>(saturation));
  return _mm_set1_epi16(static_cast<short>(saturation));
}

// Narrows lane results to samples. Packing saturates at the sample's
// maximum, so sums are then limited in narrow lanes.
template <typename T, bool kSum>
inline __m128i PackFinish(__m128i lo, __m128i hi, __m128i narrow_limit) {
  __m128i packed = PackLanes<T>(lo, hi);
  if constexpr (kSum) {
    if constexpr (std::is_same_v<T, uint8_t>) {
      packed = _mm_min_epu8(packed, narrow_limit);
    } else {
      packed = _mm_sub_epi16(packed, _mm_subs_epu16(packed, narrow_limit));
    }
  }
  return packed;
}

// Horizontal 2x binning; returns the outputs written.
template <typename T, bool kSum, bool kBayer>
[[nodiscard]] inline uint32_t Horizontal2Simd(const T* s, T* d, uint32_t outputs, uint32_t saturation) {
  const __m128i narrow = NarrowLimit<T>(saturation);
  uint32_t x = 0;
  for (; x + kPairStep<T> <= outputs; x += kPairStep<T>) {
    __m128i lo, hi;
    PairSums<T, kBayer>(s + 2 * x, &lo, &hi);
    if constexpr (!kSum) {
      lo = AverageLanes<T, 2>(lo);
      hi = AverageLanes<T, 2>(hi);
    }
    Store(d + x, PackFinish<T, kSum>(lo, hi, narrow));
  }
  return x;
}

// 2x horizontal binning of two rows, then 2x vertical binning of the two
// results; returns the outputs written. A sum of two limited sums equals
// the limited sum of all four samples, so sums in both directions are
// limited once.
template <typename T, bool kBayerH, bool kSumH, bool kSumV>
[[nodiscard]] inline uint32_t Binning2x2Simd(const T* r0, const T* r1, T* d, uint32_t outputs,
                               uint32_t saturation) {
  const __m128i limit = LimitVector<T>(saturation);
  const __m128i narrow = NarrowLimit<T>(saturation);
  uint32_t x = 0;
  for (; x + kPairStep<T> <= outputs; x += kPairStep<T>) {
    __m128i a_lo, a_hi, b_lo, b_hi;
    PairSums<T, kBayerH>(r0 + 2 * x, &a_lo, &a_hi);
    PairSums<T, kBayerH>(r1 + 2 * x, &b_lo, &b_hi);
    if constexpr (kSumH && !kSumV) {
      a_lo = FinishLanes<T, 2, true>(a_lo, limit);
      a_hi = FinishLanes<T, 2, true>(a_hi, limit);
      b_lo = FinishLanes<T, 2, true>(b_lo, limit);
      b_hi = FinishLanes<T, 2, true>(b_hi, limit);
    } else if constexpr (!kSumH) {
      a_lo = AverageLanes<T, 2>(a_lo);
      a_hi = AverageLanes<T, 2>(a_hi);
      b_lo = AverageLanes<T, 2>(b_lo);
      b_hi = AverageLanes<T, 2>(b_hi);
    }
    __m128i lo = AddLanes<T>(a_lo, b_lo);
    __m128i hi = AddLanes<T>(a_hi, b_hi);
    if constexpr (!kSumV) {
      lo = AverageLanes<T, 2>(lo);
      hi = AverageLanes<T, 2>(hi);
    }
    Store(d + x, PackFinish<T, kSumV>(lo, hi, narrow));
  }
  return x;
}

// One output row from A input rows, column by column; returns the columns
// written.
template <typename T, uint32_t A, bool kSum>
[[nodiscard]] inline uint32_t VerticalSimd(const T* const* rows, T* d, uint32_t width, uint32_t saturation) {
  constexpr uint32_t kStep = 16 / sizeof(T);
  const __m128i zero = _mm_setzero_si128();
  const __m128i narrow = NarrowLimit<T>(saturation);
  uint32_t x = 0;
  for (; x + kStep <= width; x += kStep) {
    __m128i lo = zero;
    __m128i hi = zero;
    for (uint32_t i = 0; i < A; ++i) {
      const __m128i v = Load(rows[i] + x);
      if constexpr (std::is_same_v<T, uint8_t>) {
        lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(v, zero));
        hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(v, zero));
      } else {
        lo = _mm_add_epi32(lo, _mm_unpacklo_epi16(v, zero));
        hi = _mm_add_epi32(hi, _mm_unpackhi_epi16(v, zero));
      }
    }
    if constexpr (!kSum) {
      lo = AverageLanes<T, A>(lo);
      hi = AverageLanes<T, A>(hi);
    }
    Store(d + x, PackFinish<T, kSum>(lo, hi, narrow));
  }
  return x;
}

// Keeps the first of every A elements of kBytes bytes; returns the
// elements written.
template <uint32_t kBytes, uint32_t A>
[[nodiscard]] inline uint32_t KeepSimd(const uint8_t* s, uint8_t* d, uint32_t outputs) {
  uint32_t x = 0;
  if constexpr (kBytes == 1 && A == 2) {
    const __m128i low = _mm_set1_epi16(0x00FF);
    for (; x + 16 <= outputs; x += 16) {
      const __m128i v0 = _mm_and_si128(Load(s + 2 * x), low);
      const __m128i v1 = _mm_and_si128(Load(s + 2 * x + 16), low);
      Store(d + x, _mm_packus_epi16(v0, v1));
    }
  } else if constexpr (kBytes == 1 && A == 4) {
    const __m128i low = _mm_set1_epi32(0xFF);
    for (; x + 16 <= outputs; x += 16) {
      const __m128i v0 = _mm_and_si128(Load(s + 4 * x), low);
      const __m128i v1 = _mm_and_si128(Load(s + 4 * x + 16), low);
      const __m128i v2 = _mm_and_si128(Load(s + 4 * x + 32), low);
      const __m128i v3 = _mm_and_si128(Load(s + 4 * x + 48), low);
      Store(d + x, _mm_packus_epi16(_mm_packs_epi32(v0, v1), _mm_packs_epi32(v2, v3)));
    }
  } else if constexpr (kBytes == 2 && A == 2) {
    const __m128i low = _mm_set1_epi32(0xFFFF);
    for (; x + 8 <= outputs; x += 8) {
      const __m128i v0 = _mm_and_si128(Load(s + 4 * x), low);
      const __m128i v1 = _mm_and_si128(Load(s + 4 * x + 16), low);
      Store(d + 2 * x, PackU32ToU16(v0, v1));
    }
  } else if constexpr (kBytes == 2 && A == 4) {
    const __m128i low = _mm_set_epi32(0, 0xFFFF, 0, 0xFFFF);
    for (; x + 8 <= outputs; x += 8) {
      __m128i v[4];
      for (int i = 0; i < 4; ++i) {
        v[i] = _mm_shuffle_epi32(_mm_and_si128(Load(s + 8 * x + 16 * i), low),
                                 _MM_SHUFFLE(3, 1, 2, 0));
      }
      Store(d + 2 * x,
            PackU32ToU16(_mm_unpacklo_epi64(v[0], v[1]), _mm_unpacklo_epi64(v[2], v[3])));
    }
  } else if constexpr (kBytes == 4 && A == 2) {
    for (; x + 4 <= outputs; x += 4) {
      const __m128i v0 = _mm_shuffle_epi32(Load(s + 8 * x), _MM_SHUFFLE(3, 1, 2, 0));
      const __m128i v1 = _mm_shuffle_epi32(Load(s + 8 * x + 16), _MM_SHUFFLE(3, 1, 2, 0));
      Store(d + 4 * x, _mm_unpacklo_epi64(v0, v1));
    }
  } else if constexpr (kBytes == 4 && A == 4) {
    for (; x + 4 <= outputs; x += 4) {
      const __m128i v0 = Load(s + 16 * x);
      const __m128i v1 = Load(s + 16 * x + 16);
      const __m128i v2 = Load(s + 16 * x + 32);
      const __m128i v3 = Load(s + 16 * x + 48);
      Store(d + 4 * x, _mm_unpacklo_epi64(_mm_unpacklo_epi32(v0, v1), _mm_unpacklo_epi32(v2, v3)));
    }
  }
  return x;
}

#endif  // KV_RESIZER_SSE2

// ---- binning ----

// Horizontal: a Mono output x comes from samples A x .. A x + A - 1; a
// Bayer group k of 2A samples gives output 2k from its even samples and
// 2k + 1 from its odd ones. Output rows are width / A samples apart.
template <typename T, uint32_t A, bool kSum, bool kBayer>
void BinHorizontalLoop(const ResizerPartition& r) {
  const uint32_t width = r.width;
  const uint32_t out_width = width / A;
  const uint32_t outputs = kBayer ? 2 * (width / (2 * A)) : width / A;
  const uint32_t saturation = r.saturation;
  const T* source = reinterpret_cast<const T*>(r.source);
  T* work = reinterpret_cast<T*>(r.work_buffer);
  for (uint32_t y = 0; y < r.rows; ++y) {
    const T* s = source + static_cast<size_t>(y) * width;
    T* d = work + static_cast<size_t>(y) * out_width;
    uint32_t x = 0;
#if KV_RESIZER_SSE2
    if constexpr (A == 2 && (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t>)) {
      if (!kSum || SaturationFitsSample<T>(saturation)) {
        x = Horizontal2Simd<T, kSum, kBayer>(s, d, outputs, saturation);
      }
    }
#endif
    if constexpr (kBayer) {
      // Two groups per step, then the remaining group.
      for (; x + 4 <= outputs; x += 4) {
        const T* g = s + static_cast<size_t>(x) * A;
        const Accumulator<T> a0 = Reduce<T, A, 2>(g);
        const Accumulator<T> a1 = Reduce<T, A, 2>(g + 1);
        const Accumulator<T> a2 = Reduce<T, A, 2>(g + 2 * A);
        const Accumulator<T> a3 = Reduce<T, A, 2>(g + 2 * A + 1);
        Put(d + x, Finish<T, A, kSum>(a0, saturation));
        Put(d + x + 1, Finish<T, A, kSum>(a1, saturation));
        Put(d + x + 2, Finish<T, A, kSum>(a2, saturation));
        Put(d + x + 3, Finish<T, A, kSum>(a3, saturation));
      }
      for (; x < outputs; x += 2) {
        const T* g = s + static_cast<size_t>(x) * A;
        const Accumulator<T> a0 = Reduce<T, A, 2>(g);
        const Accumulator<T> a1 = Reduce<T, A, 2>(g + 1);
        Put(d + x, Finish<T, A, kSum>(a0, saturation));
        Put(d + x + 1, Finish<T, A, kSum>(a1, saturation));
      }
    } else {
      // Four outputs per step, then the remaining ones.
      for (; x + 4 <= outputs; x += 4) {
        const T* g = s + static_cast<size_t>(x) * A;
        const Accumulator<T> a0 = Reduce<T, A, 1>(g);
        const Accumulator<T> a1 = Reduce<T, A, 1>(g + A);
        const Accumulator<T> a2 = Reduce<T, A, 1>(g + 2 * A);
        const Accumulator<T> a3 = Reduce<T, A, 1>(g + 3 * A);
        Put(d + x, Finish<T, A, kSum>(a0, saturation));
        Put(d + x + 1, Finish<T, A, kSum>(a1, saturation));
        Put(d + x + 2, Finish<T, A, kSum>(a2, saturation));
        Put(d + x + 3, Finish<T, A, kSum>(a3, saturation));
      }
      for (; x < outputs; ++x) {
        const Accumulator<T> a0 = Reduce<T, A, 1>(s + static_cast<size_t>(x) * A);
        Put(d + x, Finish<T, A, kSum>(a0, saturation));
      }
    }
  }
}

// One output row from the A rows of one group.
template <typename T, uint32_t A, bool kSum>
inline void CombineRows(const T* const* rows, T* d, uint32_t width, uint32_t saturation) {
  uint32_t x = 0;
#if KV_RESIZER_SSE2
  if constexpr (std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t>) {
    if (!kSum || SaturationFitsSample<T>(saturation)) {
      x = VerticalSimd<T, A, kSum>(rows, d, width, saturation);
    }
  }
#endif
  for (; x + 4 <= width; x += 4) {
    const Accumulator<T> a0 = ReduceColumn<T, A>(rows, x);
    const Accumulator<T> a1 = ReduceColumn<T, A>(rows, x + 1);
    const Accumulator<T> a2 = ReduceColumn<T, A>(rows, x + 2);
    const Accumulator<T> a3 = ReduceColumn<T, A>(rows, x + 3);
    Put(d + x, Finish<T, A, kSum>(a0, saturation));
    Put(d + x + 1, Finish<T, A, kSum>(a1, saturation));
    Put(d + x + 2, Finish<T, A, kSum>(a2, saturation));
    Put(d + x + 3, Finish<T, A, kSum>(a3, saturation));
  }
  for (; x < width; ++x) {
    Put(d + x, Finish<T, A, kSum>(ReduceColumn<T, A>(rows, x), saturation));
  }
}

// Vertical: a Mono output row y comes from rows A y .. A y + A - 1; a Bayer
// group k of 2A rows gives output row 2k from its even rows and 2k + 1 from
// its odd ones. Rows are width samples apart.
template <typename T, uint32_t A, bool kSum, bool kBayer>
void BinVerticalLoop(const ResizerPartition& r) {
  const size_t width = r.width;
  const T* source = reinterpret_cast<const T*>(r.source);
  T* work = reinterpret_cast<T*>(r.work_buffer);
  const T* rows[A];
  if constexpr (kBayer) {
    const uint32_t groups = r.rows / (2 * A);
    for (uint32_t k = 0; k < groups; ++k) {
      for (uint32_t parity = 0; parity < 2; ++parity) {
        const size_t first = static_cast<size_t>(k) * 2 * A + parity;
        for (uint32_t i = 0; i < A; ++i) rows[i] = source + (first + 2 * i) * width;
        CombineRows<T, A, kSum>(rows, work + (2 * static_cast<size_t>(k) + parity) * width, r.width,
                                r.saturation);
      }
    }
  } else {
    const uint32_t out_rows = r.rows / A;
    for (uint32_t y = 0; y < out_rows; ++y) {
      for (uint32_t i = 0; i < A; ++i) {
        rows[i] = source + (static_cast<size_t>(y) * A + i) * width;
      }
      CombineRows<T, A, kSum>(rows, work + static_cast<size_t>(y) * width, r.width, r.saturation);
    }
  }
}

// ---- 2 x 2 binning in one pass ----

// The outputs of horizontal then vertical 2x binning, row pair by row pair:
// each output combines the horizontal results of its two rows exactly as
// the vertical kernel combines the rows the horizontal kernel wrote.
template <typename T, bool kBayerH, bool kSumH, bool kBayerV, bool kSumV>
void Binning2x2Band(const T* source, uint32_t width, uint32_t rows, T* destination,
                    uint32_t saturation) {
  const uint32_t out_width = width / 2;
  const uint32_t outputs = kBayerH ? 2 * (width / 4) : width / 2;
  auto row_pair = [&](const T* r0, const T* r1, T* d) {
    uint32_t x = 0;
#if KV_RESIZER_SSE2
    x = Binning2x2Simd<T, kBayerH, kSumH, kSumV>(r0, r1, d, outputs, saturation);
#endif
    for (; x < outputs; ++x) {
      // Mono output x: samples 2x, 2x + 1; Bayer: 4k + parity, + 2.
      const size_t first = kBayerH ? 4 * static_cast<size_t>(x / 2) + x % 2 : 2 * size_t{x};
      constexpr uint32_t kStep = kBayerH ? 2 : 1;
      const Accumulator<T> h0 = Finish<T, 2, kSumH>(Reduce<T, 2, kStep>(r0 + first), saturation);
      const Accumulator<T> h1 = Finish<T, 2, kSumH>(Reduce<T, 2, kStep>(r1 + first), saturation);
      Put(d + x, Finish<T, 2, kSumV>(h0 + h1, saturation));
    }
  };
  if constexpr (kBayerV) {
    for (uint32_t k = 0; k < rows / 4; ++k) {
      for (uint32_t parity = 0; parity < 2; ++parity) {
        const size_t first = 4 * static_cast<size_t>(k) + parity;
        row_pair(source + first * width, source + (first + 2) * width,
                 destination + (2 * static_cast<size_t>(k) + parity) * out_width);
      }
    }
  } else {
    for (uint32_t y = 0; y < rows / 2; ++y) {
      row_pair(source + 2 * static_cast<size_t>(y) * width,
               source + (2 * static_cast<size_t>(y) + 1) * width,
               destination + static_cast<size_t>(y) * out_width);
    }
  }
}

template <typename T, bool kBayerH, bool kSumH, bool kBayerV, bool kSumV>
void Binning2x2(const ResizerPartition& r, const uint8_t* source, uint32_t rows,
                uint8_t* destination) {
  Binning2x2Band<T, kBayerH, kSumH, kBayerV, kSumV>(reinterpret_cast<const T*>(source), r.width,
                                                    rows, reinterpret_cast<T*>(destination),
                                                    r.saturation);
}

// ---- decimation (bit-for-bit copies) ----

// Keeps the first element (kBytes bytes: one sample for Mono, a sample pair
// for Bayer) of every A elements of each row; rows hold `elements`
// elements and the outputs are out_pitch bytes apart.
template <uint32_t kBytes, uint32_t A>
void KeepLoop(const uint8_t* source, uint8_t* work, uint32_t rows, size_t in_pitch,
              size_t out_pitch, uint32_t elements) {
  const uint32_t outputs = elements / A;
  for (uint32_t y = 0; y < rows; ++y) {
    const uint8_t* s = source + y * in_pitch;
    uint8_t* d = work + y * out_pitch;
    uint32_t x = 0;
#if KV_RESIZER_SSE2
    x = KeepSimd<kBytes, A>(s, d, outputs);
#endif
    for (; x + 4 <= outputs; x += 4) {
      uint8_t element[4][kBytes];
      for (uint32_t i = 0; i < 4; ++i) {
        std::memcpy(element[i], s + (static_cast<size_t>(x) + i) * A * kBytes, kBytes);
      }
      std::memcpy(d + static_cast<size_t>(x) * kBytes, element, sizeof(element));
    }
    for (; x < outputs; ++x) {
      uint8_t element[kBytes];
      std::memcpy(element, s + static_cast<size_t>(x) * A * kBytes, kBytes);
      std::memcpy(d + static_cast<size_t>(x) * kBytes, element, kBytes);
    }
  }
}

template <typename T, uint32_t A, bool kBayer>
void DecimateHorizontalLoop(const ResizerPartition& r) {
  constexpr uint32_t kElementBytes = (kBayer ? 2 : 1) * sizeof(T);
  const uint32_t elements = kBayer ? r.width / 2 : r.width;
  const size_t in_pitch = static_cast<size_t>(r.width) * sizeof(T);
  const size_t out_pitch = static_cast<size_t>(r.width / A) * sizeof(T);
  KeepLoop<kElementBytes, A>(r.source, r.work_buffer, r.rows, in_pitch, out_pitch, elements);
}

// Copies one row; a row copied onto itself stays as it is.
inline void MoveRow(uint8_t* d, const uint8_t* s, size_t bytes) {
  if (d != s && bytes != 0) std::memmove(d, s, bytes);
}

template <typename T, uint32_t A, bool kBayer>
void DecimateVerticalLoop(const ResizerPartition& r) {
  const size_t pitch = static_cast<size_t>(r.width) * sizeof(T);
  if constexpr (kBayer) {
    const uint32_t groups = r.rows / (2 * A);
    for (uint32_t k = 0; k < groups; ++k) {
      const size_t first = static_cast<size_t>(k) * 2 * A;
      MoveRow(r.work_buffer + 2 * k * pitch, r.source + first * pitch, 2 * pitch);
    }
  } else {
    const uint32_t out_rows = r.rows / A;
    for (uint32_t y = 0; y < out_rows; ++y) {
      MoveRow(r.work_buffer + y * pitch, r.source + static_cast<size_t>(y) * A * pitch, pitch);
    }
  }
}

// ---- dispatch by factor ----

template <template <uint32_t> class Loop>
inline void ByFactor(uint32_t factor, const ResizerPartition& r) {
  switch (factor) {
    case 2:
      Loop<2>::Run(r);
      break;
    case 4:
      Loop<4>::Run(r);
      break;
    case 8:
      Loop<8>::Run(r);
      break;
    case 16:
      Loop<16>::Run(r);
      break;
    default:
      break;  // any other factor writes nothing
  }
}

template <typename T, bool kSum, bool kBayer>
struct BinH {
  template <uint32_t A>
  struct Loop {
    static void Run(const ResizerPartition& r) { BinHorizontalLoop<T, A, kSum, kBayer>(r); }
  };
};
template <typename T, bool kSum, bool kBayer>
struct BinV {
  template <uint32_t A>
  struct Loop {
    static void Run(const ResizerPartition& r) { BinVerticalLoop<T, A, kSum, kBayer>(r); }
  };
};
template <typename T, bool kBayer>
struct DecH {
  template <uint32_t A>
  struct Loop {
    static void Run(const ResizerPartition& r) { DecimateHorizontalLoop<T, A, kBayer>(r); }
  };
};
template <typename T, bool kBayer>
struct DecV {
  template <uint32_t A>
  struct Loop {
    static void Run(const ResizerPartition& r) { DecimateVerticalLoop<T, A, kBayer>(r); }
  };
};

template <typename T, bool kSum, bool kBayer>
void BinningHorizontal(ResizerPartition* r) {
  if (r != nullptr) ByFactor<BinH<T, kSum, kBayer>::template Loop>(r->binning_horizontal, *r);
}
template <typename T, bool kSum, bool kBayer>
void BinningVertical(ResizerPartition* r) {
  if (r != nullptr) ByFactor<BinV<T, kSum, kBayer>::template Loop>(r->binning_vertical, *r);
}
template <typename T, bool kBayer>
void DecimationHorizontal(ResizerPartition* r) {
  if (r != nullptr) ByFactor<DecH<T, kBayer>::template Loop>(r->decimation_horizontal, *r);
}
template <typename T, bool kBayer>
void DecimationVertical(ResizerPartition* r) {
  if (r != nullptr) ByFactor<DecV<T, kBayer>::template Loop>(r->decimation_vertical, *r);
}

}  // namespace

// ---- the 48 members ----

#define KV_RESIZER_BINNING(operation, direction, sum, bayer)                        \
  void operation##_U8(ResizerPartition* r) { direction<uint8_t, sum, bayer>(r); }   \
  void operation##_U16(ResizerPartition* r) { direction<uint16_t, sum, bayer>(r); } \
  void operation##_U32(ResizerPartition* r) { direction<uint32_t, sum, bayer>(r); } \
  void operation##_F32(ResizerPartition* r) { direction<float, sum, bayer>(r); }

KV_RESIZER_BINNING(BinningHorizontalMonoSum, BinningHorizontal, true, false)
KV_RESIZER_BINNING(BinningHorizontalMonoAverage, BinningHorizontal, false, false)
KV_RESIZER_BINNING(BinningHorizontalBayerSum, BinningHorizontal, true, true)
KV_RESIZER_BINNING(BinningHorizontalBayerAverage, BinningHorizontal, false, true)
KV_RESIZER_BINNING(BinningVerticalMonoSum, BinningVertical, true, false)
KV_RESIZER_BINNING(BinningVerticalMonoAverage, BinningVertical, false, false)
KV_RESIZER_BINNING(BinningVerticalBayerSum, BinningVertical, true, true)
KV_RESIZER_BINNING(BinningVerticalBayerAverage, BinningVertical, false, true)
#undef KV_RESIZER_BINNING

// Decimation copies bits: the 32-bit integer and floating-point members
// share one kernel.
#define KV_RESIZER_DECIMATION(operation, direction, bayer)                     \
  void operation##_U8(ResizerPartition* r) { direction<uint8_t, bayer>(r); }   \
  void operation##_U16(ResizerPartition* r) { direction<uint16_t, bayer>(r); } \
  void operation##_U32(ResizerPartition* r) { direction<uint32_t, bayer>(r); } \
  void operation##_F32(ResizerPartition* r) { operation##_U32(r); }

KV_RESIZER_DECIMATION(DecimationHorizontalMono, DecimationHorizontal, false)
KV_RESIZER_DECIMATION(DecimationHorizontalBayer, DecimationHorizontal, true)
KV_RESIZER_DECIMATION(DecimationVerticalMono, DecimationVertical, false)
KV_RESIZER_DECIMATION(DecimationVerticalBayer, DecimationVertical, true)
#undef KV_RESIZER_DECIMATION

// ---- 2 x 2 binning in one pass ----

namespace {

typedef void (*Binning2x2Pass)(const ResizerPartition&, const uint8_t*, uint32_t, uint8_t*);

// One pass for a horizontal kernel and a vertical kernel of one sample type.
struct Binning2x2Row {
  ResizerKernel horizontal;
  ResizerKernel vertical;
  Binning2x2Pass pass;
};

#define KV_RESIZER_2X2(T, suffix, h_op, bayer_h, sum_h, v_op, bayer_v, sum_v) \
  { h_op##suffix, v_op##suffix, Binning2x2<T, bayer_h, sum_h, bayer_v, sum_v> }
#define KV_RESIZER_2X2_V(T, suffix, h_op, bayer_h, sum_h)                                        \
  KV_RESIZER_2X2(T, suffix, h_op, bayer_h, sum_h, BinningVerticalMonoSum, false, true),          \
      KV_RESIZER_2X2(T, suffix, h_op, bayer_h, sum_h, BinningVerticalMonoAverage, false, false), \
      KV_RESIZER_2X2(T, suffix, h_op, bayer_h, sum_h, BinningVerticalBayerSum, true, true),      \
      KV_RESIZER_2X2(T, suffix, h_op, bayer_h, sum_h, BinningVerticalBayerAverage, true, false)
#define KV_RESIZER_2X2_TYPE(T, suffix)                                         \
  KV_RESIZER_2X2_V(T, suffix, BinningHorizontalMonoSum, false, true),          \
      KV_RESIZER_2X2_V(T, suffix, BinningHorizontalMonoAverage, false, false), \
      KV_RESIZER_2X2_V(T, suffix, BinningHorizontalBayerSum, true, true),      \
      KV_RESIZER_2X2_V(T, suffix, BinningHorizontalBayerAverage, true, false)

const Binning2x2Row kBinning2x2Rows[] = {
    KV_RESIZER_2X2_TYPE(uint8_t, _U8),
    KV_RESIZER_2X2_TYPE(uint16_t, _U16),
};
#undef KV_RESIZER_2X2_TYPE
#undef KV_RESIZER_2X2_V
#undef KV_RESIZER_2X2

[[nodiscard]] bool IsSumKernel(ResizerKernel kernel) {
  return kernel == BinningHorizontalMonoSum_U8 || kernel == BinningHorizontalBayerSum_U8 ||
         kernel == BinningVerticalMonoSum_U8 || kernel == BinningVerticalBayerSum_U8 ||
         kernel == BinningHorizontalMonoSum_U16 || kernel == BinningHorizontalBayerSum_U16 ||
         kernel == BinningVerticalMonoSum_U16 || kernel == BinningVerticalBayerSum_U16;
}

}  // namespace

bool ResizerBinning2x2InOnePass(const ResizerPartition& r, const uint8_t* source, uint32_t rows,
                                uint8_t* destination) {
  if (r.binning_horizontal != 2 || r.binning_vertical != 2) return false;
  for (const Binning2x2Row& row : kBinning2x2Rows) {
    if (row.horizontal != r.binning_horizontal_kernel ||
        row.vertical != r.binning_vertical_kernel) {
      continue;
    }
    const bool eight_bits = row.horizontal == BinningHorizontalMonoSum_U8 ||
                            row.horizontal == BinningHorizontalMonoAverage_U8 ||
                            row.horizontal == BinningHorizontalBayerSum_U8 ||
                            row.horizontal == BinningHorizontalBayerAverage_U8;
    // Sums take this path while their limit fits the sample, as the
    // kernels' vector paths do.
    const bool sums = IsSumKernel(row.horizontal) || IsSumKernel(row.vertical);
    if (sums && r.saturation > (eight_bits ? 0xFFu : 0xFFFFu)) return false;
    row.pass(r, source, rows, destination);
    return true;
  }
  return false;
}
