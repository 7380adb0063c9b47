// Correction kernels of the flat-field processor. Each corrects `count`
// consecutive pixels: input sample p, dark sample d (of the same width) and
// gain g of the same pixel give
//   with gain:   v = fused multiply-add (p - d) x g + black  (single precision)
//   offset only: v = (p - d) + black
// truncated toward zero and limited to 0 .. largest. Input and output may
// be the same memory. The black value is a whole number below 2^16 (the
// mean of a field of 8- or 16-bit samples). Every variant gives the result
// of the scalar one.
#pragma once

#include <cstdint>

typedef void (*FlatFieldCorrectFn)(const uint8_t* input, uint8_t* output, const float* gain,
                                   const uint8_t* dark, uint32_t count, float black,
                                   uint32_t largest);

// Scalar kernels for 8-bit and 16-bit samples (the gain is not read by the
// offset-only ones).
void FlatField_GainU8_Scalar(const uint8_t* input, uint8_t* output, const float* gain,
                             const uint8_t* dark, uint32_t count, float black, uint32_t largest);
void FlatField_GainU16_Scalar(const uint8_t* input, uint8_t* output, const float* gain,
                              const uint8_t* dark, uint32_t count, float black, uint32_t largest);
void FlatField_OffsetU8_Scalar(const uint8_t* input, uint8_t* output, const float* gain,
                               const uint8_t* dark, uint32_t count, float black, uint32_t largest);
void FlatField_OffsetU16_Scalar(const uint8_t* input, uint8_t* output, const float* gain,
                                const uint8_t* dark, uint32_t count, float black, uint32_t largest);

// True for a gain with which the SSE2 kernels give the fused result: 0, or
// 2^-9 to 8 (the product and sum are then exact in double precision and the
// one rounding to single precision is that of the fused operation).
[[nodiscard]] bool FlatField_Sse2IsExact(float gain);

#if defined(__SSE2__)
#define KV_FLAT_FIELD_HAS_SSE2 1
// SSE2 kernels with gain, for maps whose every gain passes
// FlatField_Sse2IsExact.
void FlatField_GainU8_Sse2(const uint8_t* input, uint8_t* output, const float* gain,
                           const uint8_t* dark, uint32_t count, float black, uint32_t largest);
void FlatField_GainU16_Sse2(const uint8_t* input, uint8_t* output, const float* gain,
                            const uint8_t* dark, uint32_t count, float black, uint32_t largest);
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define KV_FLAT_FIELD_HAS_AVX2_FMA 1
// AVX2 kernels with the processor's fused multiply-add, compiled for those
// instruction sets and used only where the processor has them.
void FlatField_GainU8_Avx2Fma(const uint8_t* input, uint8_t* output, const float* gain,
                              const uint8_t* dark, uint32_t count, float black, uint32_t largest);
void FlatField_GainU16_Avx2Fma(const uint8_t* input, uint8_t* output, const float* gain,
                               const uint8_t* dark, uint32_t count, float black, uint32_t largest);
[[nodiscard]] bool FlatField_CpuHasAvx2Fma();
#endif

// The fastest kernel for the sample size (1 or 2 bytes), with or without
// gains; `sse2_exact` tells whether every gain of the map passes
// FlatField_Sse2IsExact.
FlatFieldCorrectFn FlatField_SelectKernel(uint32_t sample_bytes, bool with_gain, bool sse2_exact);
