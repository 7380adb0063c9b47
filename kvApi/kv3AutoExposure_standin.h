// Stand-in for the software automatic exposure, automatic gain and white
// balance that the third-generation API runs on the images of legacy
// cameras, which this library does not have yet: every function takes its
// arguments and does nothing, so exposure, gain and the white-balance
// factors of the state block stay as the parameters set them.
#pragma once

#include <cstdint>

#include "kvApi/kv3State.h"

struct Kv3FrameRecord;
struct Kv3ProcessRequest;

// One step of exposure and gain control on a legacy frame (sample width 8
// or 16; split_lines: the frame's lines alternate two gains).
void AutomaticAEAG(ZTDEVICEHANDLE* handle, const Kv3FrameRecord* frame,
                   kv3API_State* state, uint32_t sample_bits, uint32_t split_lines);
// The same on a processing result.
void AutomaticAEAG(ZTDEVICEHANDLE* handle, const Kv3ProcessRequest* request,
                   kv3API_State* state, uint32_t frame_counter);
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
