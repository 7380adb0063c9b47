// The resizer (type 31): reduces an image in software by binning (sum or
// average of neighbouring samples) and decimation (keeping one sample, or
// one colour-filter pair, of each group), horizontally and vertically, each
// by 1, 2, 4, 8 or 16. Monochrome and 2x2 Bayer images of 8, 9 to 16 and 24
// data bits and 32-bit floating-point monochrome images.
//
// The stage splits the image into bands of rows (partitions); each band is
// reduced by up to four kernels, the first reading the input, every later
// one working in place in the band's work buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "API/kvProc/processing/ImageProcessor.h"

struct ResizerPartition;

// One kernel of the family: reduces the record's rows (each `width`
// samples, rows `width` samples apart, from `source`) into `work_buffer`
// from its start. It reads its own factor from the record and changes no
// field of it. Every kernel is safe in place (source == work_buffer).
typedef void (*ResizerKernel)(ResizerPartition* record);

// One band of rows of an image and the kernels that reduce it.
struct ResizerPartition {
  uint8_t* output_address;  // where the band's result is copied at the end
  const uint8_t* source;    // where the next kernel reads
  uint8_t* work_buffer;     // where every kernel writes; kept from image to image
  // Byte counts are kept in size_t: a band of attached caller memory may
  // exceed 32 bits even though the stage's own buffers never do.
  size_t input_bytes;
  size_t output_bytes;
  size_t work_buffer_capacity;
  uint32_t width;  // samples per row the next kernel reads
  uint32_t rows;   // rows the next kernel reads
  uint32_t binning_horizontal;
  uint32_t binning_vertical;
  uint32_t decimation_horizontal;
  uint32_t decimation_vertical;
  uint32_t saturation;                    // upper limit of the sum kernels
  uint32_t subsampling_horizontal_order;  // 0: binning first, else decimation first
  uint32_t subsampling_vertical_order;
  ResizerKernel binning_horizontal_kernel;
  ResizerKernel binning_vertical_kernel;
  ResizerKernel decimation_horizontal_kernel;
  ResizerKernel decimation_vertical_kernel;
  // Bytes of one sample (1, 2 or 4); set by the stage for its own use when
  // it runs the kernels.
  uint32_t sample_bytes;
};

// Settings the stage works with, as accepted from its parameters.
struct ResizerSettings {
  uint32_t binning_horizontal;
  uint32_t binning_vertical;
  uint32_t binning_horizontal_pattern;
  uint32_t binning_vertical_pattern;
  uint32_t binning_horizontal_mode;
  uint32_t decimation_horizontal;
  uint32_t decimation_vertical;
  uint32_t decimation_horizontal_pattern;
  uint32_t decimation_vertical_pattern;
  uint32_t binning_vertical_mode;
  uint32_t subsampling_horizontal_order;
  uint32_t subsampling_vertical_order;
};

// The stage's private data.
struct ResizerContext {
  ResizerSettings accepted;
  ResizerPartition partitions[kMaxProcessorThreads];
};

void DIRI_Resizer_Fill(ImageProcessor* stage);

// The kernel family: twelve operations for four sample types (_U8 exactly
// 8 data bits, _U16 9 to 16, _U32 integer above 16, _F32 floating point).
#define KV_RESIZER_KERNEL_OPERATIONS(X) \
  X(BinningHorizontalMonoSum)           \
  X(BinningHorizontalMonoAverage)       \
  X(BinningHorizontalBayerSum)          \
  X(BinningHorizontalBayerAverage)      \
  X(BinningVerticalMonoSum)             \
  X(BinningVerticalMonoAverage)         \
  X(BinningVerticalBayerSum)            \
  X(BinningVerticalBayerAverage)        \
  X(DecimationHorizontalMono)           \
  X(DecimationHorizontalBayer)          \
  X(DecimationVerticalMono)             \
  X(DecimationVerticalBayer)

#define KV_RESIZER_DECLARE_KERNEL(operation)      \
  void operation##_U8(ResizerPartition* record);  \
  void operation##_U16(ResizerPartition* record); \
  void operation##_U32(ResizerPartition* record); \
  void operation##_F32(ResizerPartition* record);
KV_RESIZER_KERNEL_OPERATIONS(KV_RESIZER_DECLARE_KERNEL)
#undef KV_RESIZER_DECLARE_KERNEL

// Horizontal then vertical 2x binning of `rows` rows of the record's width
// from `source` in a single pass over pairs of rows, the reduced rows
// written one after the other from `destination`: the same samples as the
// record's two binning kernels one after the other. Only for 8- and 16-bit
// kernels with both factors 2 (and sums limited within the sample); false
// and nothing written otherwise.
[[nodiscard]] bool ResizerBinning2x2InOnePass(const ResizerPartition& record, const uint8_t* source,
                                uint32_t rows, uint8_t* destination);
