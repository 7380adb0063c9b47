// Fast 8-bit BGR and BGRA transform workers of the colour-management stage,
// attached to Little CMS through its transform plug-in interface.
//
// The plug-in is registered on a context of the stage's own (never on the
// library's default context). When the library creates a transform on such a
// context, the factory optimises a copy of the transform's pipeline as the
// library would and chooses:
// - the table worker when both formats are TYPE_BGRA_8 or both TYPE_BGR_8
//   and flag bit 0x00200000 is set: every one of the 2^24 colours is looked
//   up in a table built now from the optimised pipeline;
// - the tetrahedral worker when the same formats, flag bit 0x00100000, the
//   library would have chosen its cached 16-bit worker (neither
//   cmsFLAGS_NOCACHE nor cmsFLAGS_GAMUTCHECK) and the optimised pipeline is
//   the library's 8-bit pre-linearised grid (three tone curves, then a
//   3-to-3 grid): the grid and the curves are sampled into the worker's own
//   grid and per-axis offset, fraction and step tables.
// Otherwise the factory declines, leaving the pipeline and flags untouched,
// and the library's own worker is used.
#pragma once

#include <lcms2_plugin.h>

#include <cstdint>

// What a context carrying the plug-in tells the factory about the transform
// being created (the factory's arguments do not include the intent, which
// the optimiser needs). Contexts created with CmsFastWorkersPlugin() carry
// a pointer to one of these as their user data.
struct CmsFastContextData {
  uint32_t intent;  // rendering intent of the transform being created
};

// The plug-in, for cmsCreateContext (its Next link is null; another plug-in
// may link to it).
cmsPluginBase* CmsFastWorkersPlugin();

// Text reported through the library's error handler when the table cannot be
// allocated (the factory then declines).
inline constexpr const char* kCmsLutAllocationError = "Couldn't allocate LUT memory";

// The data a fast transform owns (its user data in the library), freed when
// the transform is deleted. Transforms that run the library's own worker
// have none.
struct CmsFastWorkerData {
  // The worker the factory chose.
  _cmsTransform2Fn worker;
  // Table worker: 2^24 entries indexed by R x 65536 + G x 256 + B, holding
  // the output B, G, R bytes (and a zero byte for BGRA).
  uint8_t* table;
  // Tetrahedral worker: the grid (three 16-bit outputs per node, the first
  // axis red with the largest step), and per axis and input byte the offset
  // of the node at or below it and the 16-bit fraction towards the next.
  uint16_t* grid;
  uint32_t offsets[3][256];
  uint32_t fractions[3][256];
  uint32_t steps[3];
};

// The four workers, as the library calls them.
void FastEvalBGRA8Lut(struct _cmstransform_struct* transform, const void* input, void* output,
                      cmsUInt32Number pixels_per_line, cmsUInt32Number line_count,
                      const cmsStride* stride);
void FastEvalBGR8Lut(struct _cmstransform_struct* transform, const void* input, void* output,
                     cmsUInt32Number pixels_per_line, cmsUInt32Number line_count,
                     const cmsStride* stride);
void FastEvalBGRA8Tetrahedral(struct _cmstransform_struct* transform, const void* input,
                              void* output, cmsUInt32Number pixels_per_line,
                              cmsUInt32Number line_count, const cmsStride* stride);
void FastEvalBGR8Tetrahedral(struct _cmstransform_struct* transform, const void* input,
                             void* output, cmsUInt32Number pixels_per_line,
                             cmsUInt32Number line_count, const cmsStride* stride);

// The table lookup of a run of BGRA pixels, portable and (where the
// processor has it) AVX2; exposed so that both can be compared.
void CmsLutRunBGRA8Scalar(const uint8_t* table, const uint8_t* input, uint8_t* output,
                          uint32_t pixels);
void CmsLutRunBGRA8(const uint8_t* table, const uint8_t* input, uint8_t* output, uint32_t pixels);
void CmsLutRunBGR8Scalar(const uint8_t* table, const uint8_t* input, uint8_t* output,
                         uint32_t pixels);
void CmsLutRunBGR8(const uint8_t* table, const uint8_t* input, uint8_t* output, uint32_t pixels);
