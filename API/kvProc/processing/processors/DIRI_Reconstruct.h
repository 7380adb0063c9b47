// The reconstruction processor (type 33, DIRI_Reconstruct): puts the lines
// of sensors with unusual readouts back into their places (line pairs,
// 32-line blocks, split fields, alternate lines and line groups) and runs
// the sample conversions: the merge of the low-gain and high-gain channels
// of dual-gain sensors, the decoding of floating-point sample codes, and the
// widening, narrowing and sign extension of the two-component formats.
//
// PrepareProcessing chooses one kernel per image from the input and output
// formats, fills one ReconstructPartition per partition and sets the active
// partition count; ProcessPartition runs the kernel of its record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "API/kvProc/processing/ImageProcessor.h"

// Per-image values of the dual-gain merge (single precision, as the kernels
// compute).
struct ReconstructMergeParams {
  float B;      // the input image's black level
  float Lb;     // low-gain black level
  float Hb;     // high-gain black level
  float Lr;     // low-gain range
  float Hr;     // high-gain range
  float G;      // gain ratio of the two channels
  uint32_t s;   // shift of the low-gain value: 17 - input data bits
  uint32_t dither_mask;  // 2^s - 1
  float d;      // G / 2^s
  float e;      // (G - 1) * B
  float omax;   // largest output sample
  float scale;  // omax / ((Lr + B) * G - e)
  float m;      // Hr + B
  // Added to a sample to give L and Hs: B - Lb and B - Hb for the
  // two-component formats, B for the two-sample formats (their second
  // sample minus their first); kept within +-2^24, where single precision
  // still counts in units.
  int32_t low_offset;
  int32_t high_offset;
  uint16_t seed;        // start of the dither generator in every partition
  uint16_t polynomial;  // 0x100B
  // Place in the generator's cycle (reconstruct::DitherCycle) of the state
  // one step after the seed: the state of every partition's first pixel.
  uint32_t dither_start;
};

// What a kernel needs besides its three addresses.
struct ReconstructParams {
  uint32_t width;         // W, pixels of a line
  uint32_t lines;         // lines of this partition
  uint32_t first_line;    // first source line of the partition
  uint32_t last_line;     // last source line of the partition (inclusive)
  uint32_t last_index;    // H - 1
  uint32_t group;         // lines of a line group (16)
  uint32_t sample_bytes;  // 1 or 2 for the line layouts
  uint32_t bits;          // significant bits of a sign-extended sample
  uint64_t plane_offset;  // bytes from the first plane to the second
  ReconstructMergeParams merge;
};

// A kernel: (input start, output start, output end, parameter block). The
// meaning of the output end depends on the kernel: the end of the pixel
// range; the start of the second output region of the split fields; for
// the blocks, the line from which the bottom half fills upwards; unused
// otherwise.
typedef void (*ReconstructKernel)(const uint8_t* input, uint8_t* output, uint8_t* output_end,
                                  const ReconstructParams* params);

// One partition's work; the processor keeps one per partition index and
// points each partition context at its record.
struct ReconstructPartition {
  ReconstructKernel kernel;
  const uint8_t* input;
  uint8_t* output;
  uint8_t* output_end;
  ReconstructParams params;
};

// Destination of line j of a 32-line block: the top half (filled from the
// top down) or the bottom half (filled from the bottom up), k lines in.
struct ReconstructBlockSlot {
  uint8_t bottom;
  uint8_t k;
};

// The four block layouts (0x8033 to 0x8036 in this order), from the rule:
// j = 8q + 2p + s goes to position 4p + q (0x8033, 0x8035) and
// j = 16h + 8q + 2p + s to 8q + 4(p mod 2) + 2(p div 2) + h (0x8034, 0x8036);
// s = 0 is the top half for 0x8033 and 0x8034, the bottom half for 0x8035
// and 0x8036.
constexpr ReconstructBlockSlot ReconstructBlockSlotOf(uint32_t family, uint32_t j) {
  const uint32_t s = j & 1u;
  uint32_t position = 0;
  if (family == 0 || family == 2) {
    const uint32_t q = j / 8u;
    const uint32_t p = (j % 8u) / 2u;
    position = 4u * p + q;
  } else {
    const uint32_t h = j / 16u;
    const uint32_t q = (j % 16u) / 8u;
    const uint32_t p = (j % 8u) / 2u;
    position = 8u * q + 4u * (p % 2u) + 2u * (p / 2u) + h;
  }
  const uint32_t bottom = (family < 2) ? s : 1u - s;
  return ReconstructBlockSlot{static_cast<uint8_t>(bottom), static_cast<uint8_t>(position)};
}

struct ReconstructBlockTable {
  ReconstructBlockSlot slot[32];
};

constexpr ReconstructBlockTable MakeReconstructBlockTable(uint32_t family) {
  ReconstructBlockTable table{};
  for (uint32_t j = 0; j < 32; ++j) table.slot[j] = ReconstructBlockSlotOf(family, j);
  return table;
}

// Indexed 0 to 3 for 0x8033 to 0x8036.
inline constexpr ReconstructBlockTable kReconstructBlockTables[4] = {
    MakeReconstructBlockTable(0), MakeReconstructBlockTable(1), MakeReconstructBlockTable(2),
    MakeReconstructBlockTable(3)};

// The kernels.
namespace reconstruct {

// Line layouts.
void LinePairsEvenUpper8(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);
void LinePairsEvenUpper16(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);
void LinePairsEvenLower8(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);
void LinePairsEvenLower16(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);
void Blocks8033(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);
void Blocks8034(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);
void Blocks8035(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);
void Blocks8036(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);
void SplitFields(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);
void AlternateLines(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);
void AlternateLineGroups(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);

// Dual-gain merges and their re-layouts.
void MergeDualGain8(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);
void MergeDualGain16(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);
void MergeDualGainLineSequential(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);
void MergeDualSamplePlanar8(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);
void MergeDualSamplePlanar16(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);
void MergeDualSampleInterleaved8(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);
void MergeDualSampleInterleaved16(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);
void InterleaveDualSample8(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);
void InterleaveDualSample16(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);
void InterleaveLineSequential(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);

// Floating-point sample codes.
void DecodeFloatCode12ToInt(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);
void DecodeFloatCode12ToFloat(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);
void DecodeFloatCode16ToFloat(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);

// Widening, narrowing, sign extension.
void ExpandToTwoComponents8(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);
void ExpandToTwoComponents16(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);
void KeepFirstComponent(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);
void SignExtend(const uint8_t*, uint8_t*, uint8_t*, const ReconstructParams*);

// The value of one floating-point code: 12-bit codes at and above 512 are
// 2^(e-1) * (512 + f) (e = c div 512, f = c mod 512), below it the code
// itself; 16-bit codes at and above 8192 are 2^(e-1) * (8192 + f) / 16
// (e = c div 8192, f = c mod 8192), below it c / 16. Both are worked out on
// the single-precision bit pattern.
[[nodiscard]] uint32_t FloatCode12Bits(uint32_t code);
[[nodiscard]] uint32_t FloatCode16Bits(uint32_t code);

// One step of the 16-bit Galois dither generator: the state doubled, with
// the polynomial added when its top bit was set. From a non-zero state it
// never reaches 0.
constexpr uint16_t kDitherPolynomial = 0x100B;
[[nodiscard]] inline uint16_t DitherStep(uint16_t state, uint16_t polynomial) {
  const uint16_t shifted = static_cast<uint16_t>(state << 1);
  return (state & 0x8000u) != 0 ? static_cast<uint16_t>(shifted ^ polynomial) : shifted;
}

// With 0x100B the generator runs through all 65535 non-zero states in one
// cycle. DitherCycle gives them in order, element k being the state k steps
// after state 1; DitherCycleIndex the place of a non-zero state in it.
constexpr uint32_t kDitherCycleLength = 65535;
const uint16_t* DitherCycle();
[[nodiscard]] uint32_t DitherCycleIndex(uint16_t state);

}  // namespace reconstruct

void DIRI_Reconstruct_Fill(ImageProcessor* stage);
