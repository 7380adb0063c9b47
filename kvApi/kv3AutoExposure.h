// Software automatic exposure and gain of legacy cameras: after a delivered
// image, exposure and gain move towards the target mean level.
#pragma once

#include <cstdint>

#include "kvApi/kv3State.h"

struct Kv3FrameRecord;
struct Kv3ProcessRequest;

// The sparse mean over the measuring window of an image.
struct Kv3AeMean {
  bool valid;     // false: the window held no samples (mean is then 0)
  double mean;    // whole frame: sum / (N / step), integer; window: sum / count
  uint32_t step;  // distance between the samples taken along a line
  uint32_t count; // samples summed
  uint64_t sum;   // their sum
};

// The sparse mean of the samples (8 or 16 bits each, `sample_bits`) of an
// image of `height` lines of `line_length` samples, of which `width` are
// the image's, over the window (x, y, w, h). A window of the image's size
// samples the whole frame linearly from index 0, every step-th sample (7, 9,
// 11, ...); any other window every step-th column (5, 7, 9, ...) of each of
// its lines. The step is the smallest for which (samples / step) times
// 2^bound_bits - 1 stays within 2^32. With split_lines, each line holds the
// even columns in its first half and the odd columns in its second, and a
// step takes the same index in both halves. The window is clamped to the
// image: nothing outside `height` lines of `line_length` samples is read.
// Pure: no camera, no state.
Kv3AeMean kv3API_AeSparseMean(const void* data, uint32_t sample_bits, uint32_t bound_bits,
                              uint32_t width, uint32_t height, uint32_t line_length,
                              uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                              bool split_lines);

// One step of exposure and gain control on a legacy frame (sample width 8
// or 16; split_lines: each line holds the even columns in its first half
// and the odd columns in its second).
void AutomaticAEAG(ZTDEVICEHANDLE* handle, const Kv3FrameRecord* frame,
                   kv3API_State* state, uint32_t sample_bits, uint32_t split_lines);
// The same on a processing result.
void AutomaticAEAG(ZTDEVICEHANDLE* handle, const Kv3ProcessRequest* request,
                   kv3API_State* state, uint32_t frame_counter);
