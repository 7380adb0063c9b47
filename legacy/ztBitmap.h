// The bitmap helpers of the legacy families: the bitmap context a family's
// ProcessFrame handler builds from the frame buffer set (the frame's samples
// converted to four 16-bit channels or one per pixel), the colour set-up with
// its tone curve, the copies and conversions into the caller's bitmap
// request, the frame row copies of the zt family and the means of a
// rectangle.
//
// Channels of a context with 8 bytes per pixel: 0 blue, 1 green, 2 red,
// 3 luma. A packed copy writes them in that order (the byte order of a
// 24-bit bitmap), a planar copy red first.
//
// The colour table and the tone curve belong to the context: two cameras
// converting at once each keep their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "legacy/ztFrameBuffer.h"

// The options a ProcessFrame handler builds for each frame.
struct ZtProcessingOptions {
  double white_balance[3];     // red, green, blue
  double color_matrix[16];     // 4 x 4, row by row
  double gamma[2];             // the first is the tone curve's power (> 0.999: none)
  double sharpness;            // carried
  int32_t decimation;          // divisor of the frame width (below 1 counts as 1)
  int32_t bytes_per_pixel;     // 8 (four 16-bit channels) or 2 (one)
  int32_t format_word;         // 0, or 4 for the colour output of format 2
  uint32_t words[2];           // carried (the contrast window)
};

// The colour conversion table: three output rows (luma and two colour
// differences) of four Q14 coefficients (three colour inputs and the
// offset), and the shift.
struct ZtColorTable {
  int16_t coefficients[3][4];
  uint16_t shift;
};

// The tone curve gain(x) = A / (x / F + K) + B over samples x of full scale F.
struct ZtToneCurve {
  double K;
  double A;
  double B;
};

// The processing parameters copied from the frame: the black level first, in
// units of the data's bit depth.
struct ZtProcessingParams {
  double black_level;
  double reserved[3];
};

// The per-camera bitmap context (GlobalAlloc'd, zero-filled; the samples in
// the same allocation at a 128-byte boundary after the members).
struct ZtBitmapContext {
  uint16_t* samples;
  uint32_t field_counter;      // the frame's field counter of the last update
  int32_t active_field;        // index of the active field record
  uint64_t info[kZtFrameInfoWords];  // frame information block
  ZtFieldRecord fields[kZtFrameBufferFields];
  uint32_t pitch;              // bytes per line of the sample area
  int32_t width;               // frame width / decimation
  int32_t rows;                // lines of the active field
  uint32_t reserved_pad;
  size_t capacity;             // bytes of the allocation
  ZtProcessingOptions options;
  ZtProcessingParams params;
  uint32_t sequence;           // handed to the bitmap request (the frame's field counter)
  uint32_t reserved_sequence;
  uint64_t output[4];          // D0 to D3 of the request's information area
  ZtColorTable color;          // written by the colour set-up of this context
  ZtToneCurve tone;
};

// The active field record of a context (or of a frame buffer set).
const ZtFieldRecord* ztActiveFieldRecord(const ZtBitmapContext* context);

// Sample bit depth of a context (low four bits of the active record's format
// word; 14-bit data counts as such here).
[[nodiscard]] uint32_t ztContextBitDepth(const ZtBitmapContext* context);

// ---- building a context -------------------------------------------------------------
// Both answer 0 for a null frame and 15 when the allocation failed (the slot
// is then empty); otherwise ztBuildBitmapContext answers 1 and
// ztBuildColorBitmapContext 0. A context whose capacity fits is reused.
[[nodiscard]] int32_t ztBuildBitmapContext(ZtBitmapContext** slot, const ZTFRAMEBUFFER* frame,
                             const ZtProcessingOptions* options);
[[nodiscard]] int32_t ztBuildColorBitmapContext(ZtBitmapContext** slot, const ZTFRAMEBUFFER* frame,
                                  const ZtProcessingOptions* options, int32_t model_flag);
// Frees a context and empties the slot.
void ztFreeBitmapContext(ZtBitmapContext** slot);

// ---- colour set-up and tone curve ---------------------------------------------------
// Fills `table` and `tone` for the frame's active field; answers K.
double ztSetupColorTransform(const ZTFRAMEBUFFER* frame, const ZtProcessingOptions* options,
                             double black, ZtColorTable* table, ZtToneCurve* tone);
ZtToneCurve ztFitToneCurve(double a, double b, double c, double p, double full_scale);
double ztToneGain(double v, double p, double full_scale);
// D := M x D (4 x 4, row by row).
void ztMatrixLeftMultiply(double D[16], const double M[16]);
// D := D x 2^n with the largest magnitude in [1, 2); answers n.
[[nodiscard]] int ztMatrixNormalize(double D[16]);

// ---- into the caller's bitmap request -----------------------------------------------
// 0 when the context is null, else 1.
[[nodiscard]] int32_t ztCopyPlanar8(ZTGETBITMAP* request, const ZtBitmapContext* context);
[[nodiscard]] int32_t ztCopyPlanar16(ZTGETBITMAP* request, const ZtBitmapContext* context);
[[nodiscard]] int32_t ztCopyPacked8(ZTGETBITMAP* request, const ZtBitmapContext* context);
[[nodiscard]] int32_t ztCopyPacked16(ZTGETBITMAP* request, const ZtBitmapContext* context);
// 0 when the context is null, else 1.
[[nodiscard]] int32_t ztConvertColor8(ZTGETBITMAP* request, const ZtBitmapContext* context);
[[nodiscard]] int32_t ztConvertColor16(ZTGETBITMAP* request, const ZtBitmapContext* context);
[[nodiscard]] int32_t ztConvertMono8(ZTGETBITMAP* request, const ZtBitmapContext* context);
[[nodiscard]] int32_t ztConvertMono16(ZTGETBITMAP* request, const ZtBitmapContext* context);
[[nodiscard]] int32_t ztConvertGrey8(ZTGETBITMAP* request, const ZtBitmapContext* context);
[[nodiscard]] int32_t ztConvertGrey16(ZTGETBITMAP* request, const ZtBitmapContext* context);
[[nodiscard]] int32_t zt_ConvertBitmap(ZTGETBITMAP* request, const ZtBitmapContext* context);

// ---- frame rows and means -----------------------------------------------------------
// Copies `lines` rows of `bytes_per_line` from the caller's samples into the
// frame from `destination` on, one row every `fields` rows (the lines of one
// field of an interlaced frame).
void zt_CopyFrameRows(void* destination, const void* samples, uint32_t bytes_per_line,
                      uint32_t lines, uint32_t fields);
// The same with shading correction: offsets and gains are 16-bit images at
// the same positions as the samples.
void zt_CopyFrameRowsShading(void* destination, const void* samples, const void* offsets,
                             const void* gains, uint32_t bytes_per_line, uint32_t lines,
                             uint32_t fields);
// Means of the four mosaic positions of a rectangle: 0 no frame, else 1.
[[nodiscard]] int32_t zt_ComputeMeans(const ZtztFrameRecord* frame, uint32_t x, uint32_t y, uint32_t width,
                        uint32_t height, float means[4]);
// The same on a frame buffer set: 11 no frame or rectangle outside, else 0.
[[nodiscard]] int32_t zf_ComputeMeans(const ZTFRAMEBUFFER* frame, uint32_t x, uint32_t y, uint32_t width,
                        uint32_t height, float means[4]);
