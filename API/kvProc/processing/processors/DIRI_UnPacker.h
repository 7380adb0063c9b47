// The unpacker (type 24): turns packed transport formats (samples of 9 to 14
// bits without gaps) into one little-endian 16-bit word per sample, value in
// the low bits. The image is one continuous run of packing groups; groups do
// not restart at line ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "API/kvProc/processing/ImageProcessor.h"

// The group layouts. A group holds G samples in L bytes (d = 8L/G bits per
// sample):
// - LsbFirst<d>: an LSB-first bit stream, sample i at stream bits d*i to
//   d*i+d-1 (the PFNC "p" packing);
// - Csi2Raw10/12: one byte of bits d-1..d-8 per sample, then the low bits of
//   the samples as an LSB-first stream (MIPI CSI-2 RAW10 and RAW12);
// - MsbGroup10/12/14: 16 bytes of bits d-1..d-8, then the remainders as an
//   LSB-first stream;
// - LowByteGroup12: 8 bytes of bits 7..0, then bits 11..8 as a stream.
// An image whose sample count is not a group multiple ends in a short group
// holding only its g samples in the same arrangement (for the byte-per-
// sample layouts: their g bytes, then their g remainders), so that an image
// of N samples always occupies ceil(N*d/8) bytes.
enum class UnpackKernel : uint8_t {
  kNone = 0,
  kLsbFirst9,
  kLsbFirst10,
  kLsbFirst11,
  kLsbFirst12,
  kLsbFirst14,
  kCsi2Raw10,
  kCsi2Raw12,
  kMsbGroup10,
  kMsbGroup12,
  kMsbGroup14,
  kLowByteGroup12,
};

struct UnpackKernelShape {
  uint32_t group_samples;  // G
  uint32_t group_bytes;    // L
  uint32_t sample_bits;    // d
};

// Converts the samples of [output, output_end) (a whole number of 16-bit
// words) from packed bytes starting at input; never reads at or past
// input_end, never writes at or past output_end.
typedef void (*UnpackKernelFunction)(const uint8_t* input, uint8_t* output, uint8_t* output_end,
                                     const uint8_t* input_end);

// One partition of an image: its kernel and its ranges.
struct UnpackerPartition {
  UnpackKernelFunction kernel;
  const uint8_t* input;      // first packed byte of the partition
  uint8_t* output;           // first output byte
  uint8_t* output_end;       // one past the last output byte
  const uint8_t* input_end;  // one past the image's last packed byte
};

// How a kernel runs: plain scalar code; vector code where the kernel and the
// processor have it; vector code whose stores bypass the caches (for images
// too large to stay cached for the next stage).
enum class UnpackPath : uint8_t { kScalar, kVector, kVectorStreaming };

// Images with at least this many output bytes are written with the
// streaming path.
constexpr uint64_t kUnpackStreamingBytes = 16ull << 20;

// The kernel a packed input format is converted with; kNone for formats
// the unpacker does not know.
[[nodiscard]] UnpackKernel DIRI_UnPacker_KernelForInput(uint32_t input_format);
UnpackKernelShape DIRI_UnPacker_KernelShape(UnpackKernel kernel);
// The kernel's function for a path (kernels without vector code answer
// their scalar form for every path).
UnpackKernelFunction DIRI_UnPacker_KernelFunction(UnpackKernel kernel, UnpackPath path);
// True when this processor runs vector code for some kernel.
[[nodiscard]] bool DIRI_UnPacker_HasVectorKernels();

void DIRI_UnPacker_Fill(ImageProcessor* stage);
