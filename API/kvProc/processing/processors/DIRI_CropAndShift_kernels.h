// Line kernels of the crop-and-shift processor: one call converts one line
// of samples from the input container and depth into the output's. Kernels
// never fail; a destination may equal its source when both have the same
// sample size (in-place cropping moves lines towards the image start).
#pragma once

#include <cstdint>

// Scaling to and from floating point: out = min(c, in x k).
struct CropShiftScaling {
  float k;
  float c;
};

// Dither of an upward shift between 16-bit containers, with the seed of the
// line it is called for.
struct CropShiftDither {
  uint16_t full_scale;  // largest input value, (1 << input bits) - 1
  uint16_t saturated;   // what the largest input value becomes, (1 << output bits) - 1
  uint16_t mask;        // the new low bits, (1 << shift) - 1
  uint16_t taps;        // feedback of the 16-bit Galois register
  uint32_t output_bits;
  uint32_t input_bits;
  uint32_t samples;
  uint16_t seed;  // register state at the line start, 1 to 65534
};

// Feedback taps of the dither register.
constexpr uint16_t kCropShiftDitherTaps = 0x100B;

typedef void (*CropShiftLineFn)(void* destination, const void* source, uint32_t shift,
                                uint32_t samples);
typedef void (*CropShiftDitherFn)(void* destination, const void* source,
                                  const CropShiftDither* dither);
typedef void (*CropShiftScalingFn)(void* destination, const void* source, uint32_t samples,
                                   const CropShiftScaling* scaling);

// Integer lines: U8, U16 and U32 are unsigned samples of 1, 2 and 4 bytes,
// S8 and S16 signed ones. "Up" shifts left by `shift`, "Down" shifts right
// (arithmetically for signed samples); results keep the low bits that fit.
void CropShift_CopyU16(void* destination, const void* source, uint32_t shift, uint32_t samples);
void CropShift_U8ToU16Up(void* destination, const void* source, uint32_t shift, uint32_t samples);
void CropShift_U16ToU8Down(void* destination, const void* source, uint32_t shift, uint32_t samples);
void CropShift_U16Up(void* destination, const void* source, uint32_t shift, uint32_t samples);
void CropShift_U16Down(void* destination, const void* source, uint32_t shift, uint32_t samples);
void CropShift_U8ToU32Up(void* destination, const void* source, uint32_t shift, uint32_t samples);
void CropShift_U16ToU32Up(void* destination, const void* source, uint32_t shift, uint32_t samples);
void CropShift_U32Up(void* destination, const void* source, uint32_t shift, uint32_t samples);
void CropShift_U32Down(void* destination, const void* source, uint32_t shift, uint32_t samples);
void CropShift_U32ToU16Down(void* destination, const void* source, uint32_t shift,
                            uint32_t samples);
void CropShift_U32ToU8Down(void* destination, const void* source, uint32_t shift, uint32_t samples);
void CropShift_S8ToS16Up(void* destination, const void* source, uint32_t shift, uint32_t samples);
void CropShift_S16ToS8Down(void* destination, const void* source, uint32_t shift, uint32_t samples);
void CropShift_S16Up(void* destination, const void* source, uint32_t shift, uint32_t samples);
void CropShift_S16Down(void* destination, const void* source, uint32_t shift, uint32_t samples);

// One dithered line of 16-bit samples.
void CropShift_DitherU16(void* destination, const void* source, const CropShiftDither* dither);

// Floating-point lines. Float results are min(c, in x k); the unsigned
// 32-bit result of a float is that value truncated, 0 for negative or NaN
// values and 4294967295 above the range.
void CropShift_U8ToF32(void* destination, const void* source, uint32_t samples,
                       const CropShiftScaling* scaling);
void CropShift_U16ToF32(void* destination, const void* source, uint32_t samples,
                        const CropShiftScaling* scaling);
void CropShift_U32ToF32(void* destination, const void* source, uint32_t samples,
                        const CropShiftScaling* scaling);
void CropShift_F32ToF32(void* destination, const void* source, uint32_t samples,
                        const CropShiftScaling* scaling);
void CropShift_F32ToU32(void* destination, const void* source, uint32_t samples,
                        const CropShiftScaling* scaling);
