// Software white balance of legacy cameras: the factors of the state's
// filter record, computed once on request or continuously from the images
// the third-generation API delivers.
//
// The automatic run measures the image in a grid of whole 64 x 64 blocks
// (pixels past the last whole block of a line or column are left out, and
// the grid is as large as the image needs), picks a reference colour from
// the blocks (high contrast, saturated, palette or grey, in that order),
// and moves each factor halfway towards the one that makes that colour
// grey. Every read stays inside the image's own width, height and line
// length; no function here reports an error.
#pragma once

#include <cstdint>

#include "kvApi/kv3State.h"

struct Kv3FrameRecord;
struct Kv3ProcessRequest;

// White balance on a processing result, with its black level.
void kv3API_AutoWhiteBalance(const Kv3ProcessRequest* request, kv3API_State* state,
                             uint32_t black_level);
// White balance on a legacy frame.
void kv3API_AutoWhiteBalance(const Kv3FrameRecord* frame, kv3API_State* state);
// The white balance of the legacy bitmap path: automatic on every frame
// whose counter is 2 modulo 4, or one-shot from the camera's means.
void kv3API_LegacyWhiteBalance(ZTDEVICEHANDLE* handle, const Kv3FrameRecord* frame,
                               kv3API_State* state);
// White balance (automatic or one-shot) and then automatic exposure on the
// processing path.
void kv3API_AnalyseProcessedImage(ZTDEVICEHANDLE* handle, kv3API_State* state,
                                  const Kv3ProcessRequest* request, uint32_t black_level);

// One-shot white balance on a processing result: the 2 x 2 cells of the
// central eighth of the image (one in 16 across, every second row). A
// channel mean at or below the black level leaves the factors as they were.
// ManualWbRequest is left to the caller.
void kv3API_OneShotWhiteBalance(const Kv3ProcessRequest* request, kv3API_State* state,
                                uint32_t black_level);
// One-shot white balance of the legacy path from the camera's four means of
// the central eighth of the bitmap; clears ManualWbRequest. A failed read
// keeps the request for the next frame.
void kv3API_LegacyOneShotWhiteBalance(ZTDEVICEHANDLE* handle, const Kv3FrameRecord* frame,
                                      kv3API_State* state);
