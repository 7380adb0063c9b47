// The frame handlers the zf family line shares (zf, zl and ze): whether the
// current field completes its frame, the frame, Bayer and plane retrievals,
// the bitmap buffer of a bitmap request and the bitmap retrieval; and the
// ProcessFrame handler of the za line (za, zy, zk).
//
// They work on the camera's frame buffer set (the acquisition state's
// current frame), its plane buffer and its bitmap context, under the camera
// context the zt API call holds.
#pragma once

#include <cstdint>

#include "legacy/ztBitmap.h"
#include "legacy/ztFrameBuffer.h"

struct ZTDEVICEHANDLE;
struct _CAMERA;

// The plane buffer: a 5120-byte header, the data at the first 128-byte
// boundary after it.
constexpr uint32_t kComPlaneHeaderSize = 5120;

extern "C" {

// 1 when the current field completes its frame (also 0 without a frame).
[[nodiscard]] int32_t com_IsFrameComplete(ZTDEVICEHANDLE* handle, _CAMERA* camera);
// 0, or 36 without a frame buffer set.
[[nodiscard]] int32_t com_RetrieveFrame(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZTGETFRAME* request);
[[nodiscard]] int32_t com_RetrieveFrameEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZTGETFRAMEEX* request);
[[nodiscard]] int32_t com_RetrieveFrameBayerEx(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                                 ZTGETFRAMEEX* request);
// Also 15 when the plane buffer cannot be allocated.
[[nodiscard]] int32_t com_RetrieveFramePlaneEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZTGETFRAMEEX* request,
                                 uint32_t plane);
// 1 when the request has a fitting buffer afterwards, 0 otherwise.
[[nodiscard]] int32_t com_AllocBitmapBuffer(ZTGETBITMAP* request, const ZtBitmapContext* context,
                              uint32_t width, uint32_t height, uint32_t bytes_per_pixel);
// 0; 36 without a bitmap context; 15 without a buffer; 11 for output bits
// other than 8 or 16.
[[nodiscard]] int32_t com_RetrieveBitmapAdv(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZTGETBITMAP* request,
                              ZTGETBITMAPOPT* options);
// 0; 36 without a frame buffer set; 44 when the image processors handled
// the frame already; 11 for an output format above 3; 15 without a bitmap
// context afterwards.
[[nodiscard]] int32_t za_ProcessFrame(ZTDEVICEHANDLE* handle, _CAMERA* camera);

}  // extern "C"

// Builds the camera's bitmap context from `frame` by the output format of
// its output settings (0: one context of four channels, 1: the colour
// context, 2: the colour context with format word 4, 3: one channel), with
// the output settings' white balance, colour matrix, gamma and sharpness,
// the contrast words and `decimation`; `model_flag` goes to the colour
// builder. 0; 11 for another output format; 15 without a bitmap context
// afterwards. The ProcessFrame handlers of the za and zf lines share it.
[[nodiscard]] int32_t com_BuildFrameBitmapContext(_CAMERA* camera, const ZTFRAMEBUFFER* frame,
                                    int32_t decimation, int32_t model_flag);

// Frees the camera's bitmap context and plane buffer (the last close of the
// camera).
void com_FreeFrameBuffers(_CAMERA* camera);

// Makes the frame record at *slot (a ZTFRAMEBUFFER's head) at least `size`
// bytes, zero-filled when new; a larger one is kept, a record of another
// owner (allocated size 0) is left to it. 0, or 15 without memory.
[[nodiscard]] int32_t com_EnsureFrameRecord(ZtFrameRecord** slot, uint64_t size);
// Keeps the frame record at *slot at exactly the header's 5376 bytes, for a
// frame whose samples stay where they were received (a record of another
// size is replaced): the record, or null without memory.
ZTFRAMEBUFFER* com_HeaderOnlyFrameRecord(ZtFrameRecord** slot);

// The frame records of the za line (za, zy, zk), whose lines follow the
// header: the line pitch of a frame `width` samples wide (width x 2 bytes
// raised to a multiple of 128) and the first line (the first 128-byte
// boundary after the header).
[[nodiscard]] uint32_t com_FrameLinePitch(uint32_t width);
uint8_t* com_FrameLineBlock(ZTFRAMEBUFFER* frame);
// The field copy a frame number takes in a frame record: the number modulo
// the timing set's field count (the number itself without a count), at most
// the last copy.
[[nodiscard]] uint32_t com_FieldCopySlot(const ZtFieldRecord* field);
// The frame record's header fields and the copy of the field at its slot,
// for a frame of `width` x `height` samples of `bytes_per_pixel` bytes,
// lines `pitch` bytes apart.
void com_DescribeFieldFrame(ZTFRAMEBUFFER* frame, const ZtFieldRecord* field, uint32_t width,
                            uint32_t height, uint32_t pitch, uint32_t bytes_per_pixel);

// Whether the camera's model code is one of the za line's colour models
// whose bitmap builder takes the model flag (legacy/zaColorModels.def).
[[nodiscard]] bool zaIsFlaggedColorModel(uint32_t model_code);
