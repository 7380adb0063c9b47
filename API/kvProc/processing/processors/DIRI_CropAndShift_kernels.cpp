// Line kernels of the crop-and-shift processor. The 16-bit shifts and the
// 8/16-bit widenings run on SSE2 (AVX2 where the compiler targets it) with a
// scalar tail; the rest are plain loops the compiler vectorises.
#include "API/kvProc/processing/processors/DIRI_CropAndShift_kernels.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace {

// Unaligned typed access: lines start wherever the crop puts them.
template <typename T>
inline T Load(const void* base, uint32_t i) {
  // Copying through memcpy is defined for a misaligned address, where dereferencing a cast pointer
  // is not. The index is widened before the multiply so that a byte offset cannot wrap at 32 bits.
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(base) + static_cast<size_t>(i) * sizeof(T),
              sizeof(T));
  return value;
}

template <typename T>
inline void Store(void* base, uint32_t i, T value) {
  std::memcpy(static_cast<uint8_t*>(base) + static_cast<size_t>(i) * sizeof(T), &value, sizeof(T));
}

// 2^32, the first float above the unsigned 32-bit range.
constexpr float kU32Limit = 4294967296.0f;

// Limits the top end only: with k 0.5 and c 100, 300 becomes 150 and then 100, while a negative
// product passes unchanged. A NaN fails the comparison and is returned as it is.
inline float ScaleToFloat(float value, const CropShiftScaling& s) {
  const float v = value * s.k;
  return v > s.c ? s.c : v;
}

enum class ShiftDirection { kUp, kDown };

// Shifts every 16-bit sample of a line by `shift` towards the high bits
// (kUp) or the low bits (kDown); the bits shifted out are dropped.
template <ShiftDirection kDirection>
void ShiftU16(void* destination, const void* source, uint32_t shift, uint32_t samples) {
  constexpr bool kUp = kDirection == ShiftDirection::kUp;
  uint32_t i = 0;
  auto* out = static_cast<uint8_t*>(destination);
  const auto* in = static_cast<const uint8_t*>(source);
#if defined(__AVX2__)
  // The vector shifts take one count for the whole register from its low 64 bits; a count above 15
  // clears the lanes.
  const __m128i count256 = _mm_cvtsi32_si128(static_cast<int>(shift));
  // The loops share `i`, so each continues where the one before stopped: with AVX2, 29 samples go
  // 16 here, 8 in the SSE2 loop and 5 in the scalar tail. A block is loaded whole before it is
  // stored and the walk runs forward, so a destination at or before the source does not overwrite
  // samples still to be read.
  for (; i + 16 <= samples; i += 16) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i * 2u));
    v = kUp ? _mm256_sll_epi16(v, count256) : _mm256_srl_epi16(v, count256);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * 2u), v);
  }
#endif
#if defined(__SSE2__)
  const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
  for (; i + 8 <= samples; i += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * 2u));
    v = kUp ? _mm_sll_epi16(v, count) : _mm_srl_epi16(v, count);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 2u), v);
  }
#endif
  for (; i < samples; ++i) {
    const uint16_t sample = Load<uint16_t>(in, i);
    // The sample is promoted to int for the shift, and the cast drops what rose above bit 15:
    // 0xFFFF up by 4 is 0xFFFF0, stored as 0xFFF0, the same as the vector lanes give.
    Store<uint16_t>(out, i, static_cast<uint16_t>(kUp ? sample << shift : sample >> shift));
  }
}

}  // namespace

// Uses memmove because an in-place crop can make the two lines overlap. The unnamed shift argument
// is there to match CropShiftLineFn.
void CropShift_CopyU16(void* destination, const void* source, uint32_t, uint32_t samples) {
  std::memmove(destination, source, static_cast<size_t>(samples) * 2u);
}

void CropShift_U16Up(void* destination, const void* source, uint32_t shift, uint32_t samples) {
  ShiftU16<ShiftDirection::kUp>(destination, source, shift, samples);
}

void CropShift_U16Down(void* destination, const void* source, uint32_t shift, uint32_t samples) {
  ShiftU16<ShiftDirection::kDown>(destination, source, shift, samples);
}

// Output samples are twice the size of the input's, so converting in place would overwrite bytes
// that have not been read yet.
void CropShift_U8ToU16Up(void* destination, const void* source, uint32_t shift, uint32_t samples) {
  uint32_t i = 0;
  auto* out = static_cast<uint8_t*>(destination);
  const auto* in = static_cast<const uint8_t*>(source);
#if defined(__SSE2__)
  const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= samples; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    // Interleaving with zero bytes makes little-endian 16-bit values, 0xAB becoming 0x00AB and, up
    // by 4, 0x0AB0. The low half holds the first eight samples and the high half the next eight,
    // so their order is kept.
    __m128i lo = _mm_sll_epi16(_mm_unpacklo_epi8(v, zero), count);
    __m128i hi = _mm_sll_epi16(_mm_unpackhi_epi8(v, zero), count);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 2u), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 2u + 16u), hi);
  }
#endif
  for (; i < samples; ++i) {
    Store<uint16_t>(out, i, static_cast<uint16_t>(static_cast<uint32_t>(in[i]) << shift));
  }
}

// Takes the high bits of deeper samples when the shift is the difference in depth: 12-bit 0x0ABC
// down by 4 gives 0xAB.
void CropShift_U16ToU8Down(void* destination, const void* source, uint32_t shift,
                           uint32_t samples) {
  uint32_t i = 0;
  auto* out = static_cast<uint8_t*>(destination);
  const auto* in = static_cast<const uint8_t*>(source);
#if defined(__SSE2__)
  const __m128i count = _mm_cvtsi32_si128(static_cast<int>(shift));
  const __m128i low_byte = _mm_set1_epi16(0x00FF);
  for (; i + 16 <= samples; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * 2u));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i * 2u + 16u));
    // The low byte of each shifted sample, as the scalar truncation keeps it.
    a = _mm_and_si128(_mm_srl_epi16(a, count), low_byte);
    b = _mm_and_si128(_mm_srl_epi16(b, count), low_byte);
    // The pack saturates signed 16-bit lanes to 0..255. With the mask applied it has nothing to
    // saturate; without it 0x0123 would become 0xFF here but 0x23 in the scalar tail.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, b));
  }
#endif
  for (; i < samples; ++i) {
    out[i] = static_cast<uint8_t>(Load<uint16_t>(in, i) >> shift);
  }
}

// The byte is widened to unsigned 32 bits before the shift, so 0xFF up by 24 gives 0xFF000000
// without passing through a signed int.
void CropShift_U8ToU32Up(void* destination, const void* source, uint32_t shift, uint32_t samples) {
  const auto* in = static_cast<const uint8_t*>(source);
  for (uint32_t i = 0; i < samples; ++i) {
    Store<uint32_t>(destination, i, static_cast<uint32_t>(in[i]) << shift);
  }
}

// Widening first keeps the bits a 16-bit result would lose: 0xFFFF up by 16 is 0xFFFF0000.
void CropShift_U16ToU32Up(void* destination, const void* source, uint32_t shift, uint32_t samples) {
  for (uint32_t i = 0; i < samples; ++i) {
    Store<uint32_t>(destination, i, static_cast<uint32_t>(Load<uint16_t>(source, i)) << shift);
  }
}

// Bits pushed past bit 31 are dropped. The count must stay below 32 here and in the other 32-bit
// kernels, as C++ leaves larger shifts undefined.
void CropShift_U32Up(void* destination, const void* source, uint32_t shift, uint32_t samples) {
  for (uint32_t i = 0; i < samples; ++i) {
    Store<uint32_t>(destination, i, Load<uint32_t>(source, i) << shift);
  }
}

// The samples are unsigned, so zeros enter from the top: 0x80000000 down by 4 is 0x08000000.
void CropShift_U32Down(void* destination, const void* source, uint32_t shift, uint32_t samples) {
  for (uint32_t i = 0; i < samples; ++i) {
    Store<uint32_t>(destination, i, Load<uint32_t>(source, i) >> shift);
  }
}

// The cast keeps the low 16 bits after the shift: 0x00ABCDEF down by 8 gives 0xABCD.
void CropShift_U32ToU16Down(void* destination, const void* source, uint32_t shift,
                            uint32_t samples) {
  for (uint32_t i = 0; i < samples; ++i) {
    Store<uint16_t>(destination, i, static_cast<uint16_t>(Load<uint32_t>(source, i) >> shift));
  }
}

void CropShift_U32ToU8Down(void* destination, const void* source, uint32_t shift,
                           uint32_t samples) {
  auto* out = static_cast<uint8_t*>(destination);
  for (uint32_t i = 0; i < samples; ++i) {
    out[i] = static_cast<uint8_t>(Load<uint32_t>(source, i) >> shift);
  }
}

// Sign-extends first, then shifts the bit pattern as unsigned, because left-shifting a negative
// value is undefined before C++20. For -3 up by 4, 0xFFFD becomes 0xFFD0, which is -48.
void CropShift_S8ToS16Up(void* destination, const void* source, uint32_t shift, uint32_t samples) {
  const auto* in = static_cast<const int8_t*>(source);
  for (uint32_t i = 0; i < samples; ++i) {
    const auto widened = static_cast<uint16_t>(static_cast<int16_t>(in[i]));
    Store<int16_t>(destination, i, static_cast<int16_t>(static_cast<uint16_t>(widened << shift)));
  }
}

void CropShift_S16ToS8Down(void* destination, const void* source, uint32_t shift,
                           uint32_t samples) {
  auto* out = static_cast<int8_t*>(destination);
  for (uint32_t i = 0; i < samples; ++i) {
    // The signed shift rounds towards minus infinity: -1000 down by 8 is -4, where a division
    // would give -3.
    out[i] = static_cast<int8_t>(Load<int16_t>(source, i) >> shift);
  }
}

// Shifts the unsigned bit pattern for the same reason as CropShift_S8ToS16Up.
void CropShift_S16Up(void* destination, const void* source, uint32_t shift, uint32_t samples) {
  for (uint32_t i = 0; i < samples; ++i) {
    const auto bits = static_cast<uint16_t>(Load<int16_t>(source, i));
    Store<int16_t>(destination, i, static_cast<int16_t>(static_cast<uint16_t>(bits << shift)));
  }
}

void CropShift_S16Down(void* destination, const void* source, uint32_t shift, uint32_t samples) {
  for (uint32_t i = 0; i < samples; ++i) {
    Store<int16_t>(destination, i, static_cast<int16_t>(Load<int16_t>(source, i) >> shift));
  }
}

// Fills the low bits opened by the shift from a pseudo-random register. From 10 to 12 bits the
// shift is 2 and the mask 3: with seed 1 the register steps to 2, so sample 512 becomes 2048 | 2 =
// 2050.
void CropShift_DitherU16(void* destination, const void* source, const CropShiftDither* dither) {
  const uint16_t full_scale = dither->full_scale;
  const uint16_t saturated = dither->saturated;
  const uint16_t mask = dither->mask;
  const uint16_t taps = dither->taps;
  const uint32_t shift = dither->output_bits - dither->input_bits;
  // The register runs in a local copy, so the descriptor stays unchanged and the same seed and
  // samples give the same line again.
  uint16_t state = dither->seed;
  for (uint32_t i = 0; i < dither->samples; ++i) {
    const uint16_t sample = Load<uint16_t>(source, i);
    // Full scale maps straight to the output's full scale, 1023 to 4095 in the 10 to 12 bit case,
    // and does not advance the register.
    if (sample == full_scale) {
      Store<uint16_t>(destination, i, saturated);
      continue;
    }
    // The top bit is read before the shift discards it. From 0x8000 the shift leaves 0 and the
    // taps restore 0x100B; a register that starts at 0 would stay there, which is why the seed
    // must not be 0.
    const bool feedback = (state & 0x8000u) != 0;
    state = static_cast<uint16_t>(state << 1);
    if (feedback) state ^= taps;
    Store<uint16_t>(
        destination, i,
        static_cast<uint16_t>((static_cast<uint32_t>(sample) << shift) | (state & mask)));
  }
}

void CropShift_U8ToF32(void* destination, const void* source, uint32_t samples,
                       const CropShiftScaling* scaling) {
  const auto* in = static_cast<const uint8_t*>(source);
  // A local copy of the scaling lets the compiler keep k and c in registers, since stores to the
  // destination cannot change it.
  const CropShiftScaling s = *scaling;
  for (uint32_t i = 0; i < samples; ++i) {
    Store<float>(destination, i, ScaleToFloat(static_cast<float>(in[i]), s));
  }
}

void CropShift_U16ToF32(void* destination, const void* source, uint32_t samples,
                        const CropShiftScaling* scaling) {
  const CropShiftScaling s = *scaling;
  for (uint32_t i = 0; i < samples; ++i) {
    Store<float>(destination, i, ScaleToFloat(static_cast<float>(Load<uint16_t>(source, i)), s));
  }
}

// Float holds 24 significant bits, so larger samples are rounded before scaling: 16777217 becomes
// 16777216.
void CropShift_U32ToF32(void* destination, const void* source, uint32_t samples,
                        const CropShiftScaling* scaling) {
  const CropShiftScaling s = *scaling;
  for (uint32_t i = 0; i < samples; ++i) {
    Store<float>(destination, i, ScaleToFloat(static_cast<float>(Load<uint32_t>(source, i)), s));
  }
}

void CropShift_F32ToF32(void* destination, const void* source, uint32_t samples,
                        const CropShiftScaling* scaling) {
  const CropShiftScaling s = *scaling;
  for (uint32_t i = 0; i < samples; ++i) {
    Store<float>(destination, i, ScaleToFloat(Load<float>(source, i), s));
  }
}

void CropShift_F32ToU32(void* destination, const void* source, uint32_t samples,
                        const CropShiftScaling* scaling) {
  const CropShiftScaling s = *scaling;
  for (uint32_t i = 0; i < samples; ++i) {
    const float v = ScaleToFloat(Load<float>(source, i), s);
    uint32_t out = 0;
    // Converting a NaN or an out-of-range float to an integer is undefined, so the range is tested
    // first. A NaN fails both tests and leaves 0. The limit c does not replace this test:
    // 4294967295 has no float of its own and rounds to 2^32.
    if (v >= kU32Limit) {
      out = 0xFFFFFFFFu;
    } else if (v > 0.0f) {
      out = static_cast<uint32_t>(v);
    }
    Store<uint32_t>(destination, i, out);
  }
}
