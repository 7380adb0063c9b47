// Line-layout kernels of the reconstruction processor. Lines move whole,
// one block copy each, except in the line pairs, whose two lines arrive
// with their samples interleaved.
#include <cstring>

#include "API/kvProc/processing/processors/DIRI_Reconstruct.h"

namespace reconstruct {
namespace {

[[nodiscard]] inline size_t Pitch(const ReconstructParams* p) {
  return static_cast<size_t>(p->width) * p->sample_bytes;
}

// One double-length line of 2W samples into two lines: the samples at even
// positions form the first output line when even_upper, the second
// otherwise.
template <typename Sample, bool even_upper>
void LinePairs(const uint8_t* input, uint8_t* output, const ReconstructParams* p) {
  const size_t width = p->width;
  const size_t pairs = p->lines / 2u;
  for (size_t k = 0; k < pairs; ++k) {
    const uint8_t* source = input + k * 2u * width * sizeof(Sample);
    uint8_t* upper = output + k * 2u * width * sizeof(Sample);
    uint8_t* lower = upper + width * sizeof(Sample);
    uint8_t* even = even_upper ? upper : lower;
    uint8_t* odd = even_upper ? lower : upper;
    for (size_t x = 0; x < width; ++x) {
      Sample a, b;
      std::memcpy(&a, source + (2u * x) * sizeof(Sample), sizeof(Sample));
      std::memcpy(&b, source + (2u * x + 1u) * sizeof(Sample), sizeof(Sample));
      std::memcpy(even + x * sizeof(Sample), &a, sizeof(Sample));
      std::memcpy(odd + x * sizeof(Sample), &b, sizeof(Sample));
    }
  }
}

// The blocks of 32 source lines of one partition, in source order: block b
// of the image fills top lines 16b + k downwards from `top` and bottom lines
// H - 1 - 16b - k upwards from `bottom`.
template <uint32_t family>
void Blocks(const uint8_t* input, uint8_t* top, uint8_t* bottom, const ReconstructParams* p) {
  constexpr const ReconstructBlockTable& table = kReconstructBlockTables[family];
  const size_t pitch = Pitch(p);
  // Byte offsets of the 32 destinations from their half's base line, the
  // bottom half counting upwards.
  ptrdiff_t offset[32];
  for (uint32_t j = 0; j < 32; ++j) {
    const ptrdiff_t distance = static_cast<ptrdiff_t>(table.slot[j].k) * static_cast<ptrdiff_t>(pitch);
    offset[j] = table.slot[j].bottom != 0 ? -distance : distance;
  }
  const size_t blocks = p->lines / 32u;
  for (size_t b = 0; b < blocks; ++b) {
    const uint8_t* source = input + b * 32u * pitch;
    uint8_t* half[2] = {top + b * 16u * pitch, bottom - static_cast<ptrdiff_t>(b * 16u * pitch)};
    for (uint32_t j = 0; j < 32; ++j) {
      std::memcpy(half[table.slot[j].bottom] + offset[j], source + j * pitch, pitch);
    }
  }
}

}  // namespace

void LinePairsEvenUpper8(const uint8_t* input, uint8_t* output, uint8_t*,
                         const ReconstructParams* p) {
  LinePairs<uint8_t, true>(input, output, p);
}

void LinePairsEvenUpper16(const uint8_t* input, uint8_t* output, uint8_t*,
                          const ReconstructParams* p) {
  LinePairs<uint16_t, true>(input, output, p);
}

void LinePairsEvenLower8(const uint8_t* input, uint8_t* output, uint8_t*,
                         const ReconstructParams* p) {
  LinePairs<uint8_t, false>(input, output, p);
}

void LinePairsEvenLower16(const uint8_t* input, uint8_t* output, uint8_t*,
                          const ReconstructParams* p) {
  LinePairs<uint16_t, false>(input, output, p);
}

void Blocks8033(const uint8_t* input, uint8_t* top, uint8_t* bottom, const ReconstructParams* p) {
  Blocks<0>(input, top, bottom, p);
}

void Blocks8034(const uint8_t* input, uint8_t* top, uint8_t* bottom, const ReconstructParams* p) {
  Blocks<1>(input, top, bottom, p);
}

void Blocks8035(const uint8_t* input, uint8_t* top, uint8_t* bottom, const ReconstructParams* p) {
  Blocks<2>(input, top, bottom, p);
}

void Blocks8036(const uint8_t* input, uint8_t* top, uint8_t* bottom, const ReconstructParams* p) {
  Blocks<3>(input, top, bottom, p);
}

// Even source lines to the upper half, odd ones to the lower half starting
// at `second`, both in source order, two lines at a time.
void SplitFields(const uint8_t* input, uint8_t* first, uint8_t* second,
                 const ReconstructParams* p) {
  const size_t pitch = Pitch(p);
  const size_t pairs = p->lines / 2u;
  for (size_t k = 0; k < pairs; ++k) {
    std::memcpy(first + k * pitch, input + 2u * k * pitch, pitch);
    std::memcpy(second + k * pitch, input + (2u * k + 1u) * pitch, pitch);
  }
}

// Source lines first_line to last_line of the whole image at `input`, into
// the whole image at `output`: even line i to i / 2, odd line i to
// H - 1 - (i - 1) / 2.
void AlternateLines(const uint8_t* input, uint8_t* output, uint8_t*, const ReconstructParams* p) {
  const size_t pitch = Pitch(p);
  for (size_t i = p->first_line; i <= p->last_line; ++i) {
    const size_t line = (i % 2u == 0) ? i / 2u : p->last_index - (i - 1u) / 2u;
    std::memcpy(output + line * pitch, input + i * pitch, pitch);
  }
}

// As AlternateLines with groups of `group` lines: source line i of group
// g = i div group, row r = i mod group, goes to group * (g div 2) + r for an
// even g and to H - 1 - (group * (g div 2) + r) for an odd one.
void AlternateLineGroups(const uint8_t* input, uint8_t* output, uint8_t*,
                         const ReconstructParams* p) {
  const size_t pitch = Pitch(p);
  const size_t group = p->group;
  for (size_t i = p->first_line; i <= p->last_line; ++i) {
    const size_t g = i / group;
    const size_t place = group * (g / 2u) + i % group;
    const size_t line = (g % 2u == 0) ? place : p->last_index - place;
    std::memcpy(output + line * pitch, input + i * pitch, pitch);
  }
}

}  // namespace reconstruct
