// Row kernels of the digital-gain processor. Each corrects one row of
// samples in place: samples at even positions take `even_gain`, samples at
// odd positions `odd_gain`; a sample p becomes
//   v = (p - black) x gain + black  (single precision, one rounding),
// limited to `largest`, truncated toward zero, 0 when negative or not a
// number. Every variant gives the same result as the scalar one.
#pragma once

#include <cstdint>

typedef void (*GainRowFn)(void* row, uint32_t samples, float even_gain, float odd_gain,
                          float largest, float black);

// Scalar rows of 8-bit and 16-bit samples.
void Gain_RowU8_Scalar(void* row, uint32_t samples, float even_gain, float odd_gain, float largest,
                       float black);
void Gain_RowU16_Scalar(void* row, uint32_t samples, float even_gain, float odd_gain, float largest,
                        float black);

#if defined(__SSE2__)
#define KV_GAIN_HAS_SSE2 1
// SSE2 rows: the fused multiply-add is computed exactly in double precision
// and rounded once to single precision, which holds while every gain is 0
// or of magnitude 1/16 to 256 and the black level is at most 65535
// (Gain_Sse2IsExact); other values take the scalar rows.
void Gain_RowU8_Sse2(void* row, uint32_t samples, float even_gain, float odd_gain, float largest,
                     float black);
void Gain_RowU16_Sse2(void* row, uint32_t samples, float even_gain, float odd_gain, float largest,
                      float black);
[[nodiscard]] bool Gain_Sse2IsExact(float gain, float black);
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define KV_GAIN_HAS_AVX2_FMA 1
// AVX2 rows with the processor's fused multiply-add, compiled for those
// instruction sets and used only where the processor has them, for black
// levels below 2^24 (Gain_Avx2IsExact).
void Gain_RowU8_Avx2Fma(void* row, uint32_t samples, float even_gain, float odd_gain, float largest,
                        float black);
void Gain_RowU16_Avx2Fma(void* row, uint32_t samples, float even_gain, float odd_gain,
                         float largest, float black);
[[nodiscard]] bool Gain_CpuHasAvx2Fma();
[[nodiscard]] bool Gain_Avx2IsExact(float black);
#endif

// The fastest row of the sample size (1 or 2 bytes) that is exact for these
// four gains and black level.
GainRowFn Gain_SelectRow(uint32_t sample_bytes, const float gains[4], float black);
