// The demosaic processor (type 32): turns a Bayer image, or a mono image,
// into a colour or mono image in one pass. Colours are interpolated at the
// centre of 2x2 pixel cells; then the black level is subtracted, the
// white-balance gains and a 4x4 colour matrix applied, green detail added
// (sharpening), a luminance gamma and a colour-difference gain applied, and
// the result clamped and packed into one of fifteen output formats.
//
// The stage (DIRI_Demosaic.cpp) checks every image, sizes the working
// buffers, builds the coefficient table and splits the image into bands of
// whole lines; the engine (DIRI_Demosaic_Engine.cpp) converts input lines
// into intermediate lines of two 16-bit planes with synthesised borders,
// computes colour lines two at a time on 8-lane 16-bit vectors and packs
// them; for the 8-bit interleaved outputs its AVX2 and AVX-512 paths write
// the pixels of a line pair straight into the output, with the worker's
// inner intermediate lines in a small ring that stays in the cache. The
// records are here so that tests can drive the engine directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "API/kvProc/processing/ImageProcessor.h"

// Columns synthesised on each side of a line, and lines above and below the
// image, in the intermediate buffer.
constexpr uint32_t kDemosaicPaddingColumns = 4;
constexpr uint32_t kDemosaicFirstInnerLine = 2;
// Smallest image the stage accepts.
constexpr uint32_t kDemosaicMinWidth = 64;
constexpr uint32_t kDemosaicMinHeight = 8;
// Spare bytes before the first and after the last intermediate line: the
// line-pair kernels read one element beyond either end.
constexpr size_t kDemosaicSpareBytes = 32;
// Intermediate lines a worker keeps of its inner lines when it writes 8-bit
// outputs directly: a pair reads six lines, so eight slots never overwrite
// a line still to be read.
constexpr uint32_t kDemosaicRingLines = 8;

// Per-image constants of the engine, every value replicated over the lanes
// of a 16-byte vector. Matrix row r holds two vectors for the pairwise
// multiply-add: (odd-line colour, green) pairs and (even-line colour,
// constant) pairs.
struct alignas(32) DemosaicCoefficients {
  int16_t DetailGainGreen[8];
  int16_t DetailGainRed[8];
  int16_t DetailGainBlue[8];
  // The gains of the odd-line and even-line colours (red or blue by pattern).
  int16_t DetailGainOddLine[8];
  int16_t DetailGainEvenLine[8];
  int16_t Matrix[3][2][8];
  int16_t ChromaShift[8];
  int16_t MaxValue[8];
  uint16_t Alpha[8];
  float GammaOffset[4];
  float GammaScale[4];
  float GammaBase[4];
  float GainFloor[4];
  float ChromaBase[4];
  float ChromaScale[4];
};

// Row r of the matrix: odd-line colour, green, even-line colour, constant.
[[nodiscard]] inline int16_t DemosaicMatrixOdd(const DemosaicCoefficients& k, int r) { return k.Matrix[r][0][0]; }
[[nodiscard]] inline int16_t DemosaicMatrixGreen(const DemosaicCoefficients& k, int r) { return k.Matrix[r][0][1]; }
[[nodiscard]] inline int16_t DemosaicMatrixEven(const DemosaicCoefficients& k, int r) { return k.Matrix[r][1][0]; }
[[nodiscard]] inline int16_t DemosaicMatrixConstant(const DemosaicCoefficients& k, int r) {
  return k.Matrix[r][1][1];
}

// One band of whole lines, worked by one worker.
struct DemosaicPartition {
  uint32_t left_padding;    // columns synthesised on the left (4, or 0 from margins)
  uint32_t right_padding;   // columns synthesised on the right
  int32_t first_column;     // first input column read, in pixels
  const uint8_t* input_line;  // the partition's first input line
  uint32_t input_pitch_pixels;
  uint32_t input_pitch_bytes;
  uint8_t* inter_line;        // intermediate line of the partition's first line
  uint32_t plane_size;        // bytes of one plane, L/2
  uint32_t line_size;         // bytes of one intermediate line, L
  uint8_t* colour_line;       // colour line of the partition's first line; the
                              // engine passes every line pair through it and
                              // the next one
  uint32_t colour_line_size;  // 4L
  uint32_t partition_lines;
  uint32_t lines_per_partition;
  uint32_t partition_index;
  uint16_t* scratch;          // one line of L bytes
  size_t scratch_capacity;
  uint8_t* ring;              // kDemosaicRingLines intermediate lines of L bytes for the
                              // inner lines on the direct 8-bit path, or null (they
                              // then go to inter_buffer)
  uint32_t output_format;
  uint32_t input_format;      // the pattern the engine works with
  uint32_t working_bits;      // c = min(b, 12)
  uint32_t input_bits;        // b
  uint32_t output_bits;
  uint32_t input_bytes_per_pixel;
  uint32_t width;
  uint32_t height;
  const DemosaicCoefficients* coefficients;
  uint8_t* output;            // first byte of the output image
  uint32_t output_stride;     // d, in pixels
  uint32_t padding_columns;   // 4
  uint32_t first_inner_line;  // 2
};

// The stage's working environment, from Initialize to DeInitialize.
struct DemosaicEnv {
  double gain_red, gain_green, gain_blue;
  double matrix[4][4];
  double sharpening;
  double gamma_intensity;
  double gamma_color;
  uint8_t normalize;
  uint16_t alpha;

  DemosaicCoefficients* coefficients;
  uint8_t* inter_allocation;   // inter_buffer with its spare bytes at both ends
  uint8_t* inter_buffer;       // first intermediate line
  size_t inter_capacity;       // bytes usable from inter_buffer on
  uint8_t* inter_buffer_rgb;
  size_t rgb_capacity;
  uint16_t* inter_buffer_raw;

  uint32_t plane_size;
  uint32_t line_size;
  uint32_t line_count;
  uint32_t colour_line_size;

  DemosaicPartition partitions[kMaxProcessorThreads];
  uint16_t* scratch[kMaxProcessorThreads];
  size_t scratch_capacity[kMaxProcessorThreads];
  uint8_t* ring[kMaxProcessorThreads];
  size_t ring_capacity[kMaxProcessorThreads];
};

// ---- the engine ----

// True for the Bayer formats whose first pixel is green (GR and GB at every
// depth).
[[nodiscard]] bool IsGreenFirst(uint32_t format);

// Converts one input line, or the truncating average of two, into an
// intermediate line of the partition's geometry.
void ConvertInputLine(const DemosaicPartition* partition, uint8_t* inter_line,
                      const uint8_t* source, const uint8_t* second_source);

// Computes the colour lines of image lines y and y + 1; inter_line is the
// intermediate line of y, colour_line the colour line of y.
typedef void (*DemosaicLinePairFunction)(const uint8_t* inter_line, uint8_t* colour_line,
                                         uint32_t plane_size, uint32_t colour_line_size,
                                         uint32_t steps, const DemosaicCoefficients* k);
void DemosaicLinePair_GFirst_BGRA(const uint8_t* inter_line, uint8_t* colour_line,
                                  uint32_t plane_size, uint32_t colour_line_size, uint32_t steps,
                                  const DemosaicCoefficients* k);
void DemosaicLinePair_RBFirst_BGRA(const uint8_t* inter_line, uint8_t* colour_line,
                                   uint32_t plane_size, uint32_t colour_line_size, uint32_t steps,
                                   const DemosaicCoefficients* k);
void DemosaicLinePair_GFirst_RGBA(const uint8_t* inter_line, uint8_t* colour_line,
                                  uint32_t plane_size, uint32_t colour_line_size, uint32_t steps,
                                  const DemosaicCoefficients* k);
void DemosaicLinePair_RBFirst_RGBA(const uint8_t* inter_line, uint8_t* colour_line,
                                   uint32_t plane_size, uint32_t colour_line_size, uint32_t steps,
                                   const DemosaicCoefficients* k);

// Packs `count` colour lines, starting at colour_lines, into the output as
// the partition's lines first, first + 1, ...
void PackDemosaicLines(const DemosaicPartition* partition, const uint8_t* colour_lines,
                       uint32_t first, uint32_t count);

// The body of the stage's ProcessPartition slot.
void ProcessDemosaicPartition(const DemosaicPartition* partition);

// Kernel paths of the line-pair variants. Automatic picks the fastest the
// processor runs; the others exist so that tests can compare them.
enum class DemosaicKernelPath : uint32_t {
  kAutomatic = 0,
  kScalar = 1,
  kSse2 = 2,
  kSse2Fma = 3,
  kAvx2 = 4,
  kAvx512 = 5,  // direct 8-bit outputs on 32 lanes, colour lines as kAvx2
};
// Selects a path for every later call; false (nothing changed) when the
// path is not built or the processor lacks it.
[[nodiscard]] bool SetDemosaicKernelPath(DemosaicKernelPath path);

// What the vector paths leave out for a coefficient table, where leaving it
// out gives the same results: 0 nothing; 1 the wrapping of the shifted
// colour differences to 16 bits (they fit); 2 in addition the per-pixel
// gamma division and colour gain (the gain is one value for every
// reachable sum, as when the gamma is off).
[[nodiscard]] uint32_t DemosaicFinishModeOf(const DemosaicCoefficients* k);

// ---- the stage ----

// Fills the coefficient table from the working copies, for an input of
// `input_bits` data bits with the pattern of `pattern_format` and the output
// format given; false when the table cannot be built (gamma exponent not
// above 0, a zero or non-finite matrix).
[[nodiscard]] bool BuildDemosaicCoefficients(const DemosaicEnv& env, uint32_t black_level,
                               uint32_t input_bits, uint32_t pattern_format,
                               uint32_t output_format, uint32_t output_bits,
                               DemosaicCoefficients* k);

// Output line stride in pixels for an output format and active width.
[[nodiscard]] uint32_t DemosaicOutputStride(uint32_t output_format, uint32_t width);

void DIRI_Demosaic_Fill(ImageProcessor* stage);
