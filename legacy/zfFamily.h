// The zf family's driver: the profile set-up and its configuration keys, the
// camera-profile text, the extensions, temperature and cooling, the frame
// assembly and processing, pixel access, the bad-pixel list text, the
// factory texts, the packet store and the acquisition worker. The mode queue
// and the timing-generator loading are legacy/zfModeQueue.h; the entry set
// that puts these handlers into a camera's table is legacy/zfEntrySet.h.
//
// Field buffers (one per ring entry, the owning process's memory): a
// ZtFieldRecord header, then the field's 16-bit pixels at the first 64-byte
// boundary at least kZfFieldDataOffset bytes in; "Hfield" x "Vfield" x 2 +
// kZfFieldExtraBytes bytes. The header's `unpacked` (and `data`) point at the
// pixels, `field_counter` is the field number, `format` the packet flags
// byte (bits 0-3 the pixel code), `descriptor` the mode of the packet's ring
// slot.
//
// The frame record (the context's current frame): a ZTFRAMEBUFFER header,
// then (total lines + 2) lines of `line_pitch` = (2 x "Htotal" + 127) & ~127
// bytes at the first 128-byte boundary at least kZfFrameDataOffset bytes in;
// even columns in the first half of a line, odd ones in the second.
#pragma once

#include <cstddef>
#include <cstdint>

#include "legacy/tgModeDescriptor.h"
#include "legacy/w5api.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFrameBuffer.h"

// ---- the packet ------------------------------------------------------------------------
// The 16-byte header of every transfer packet, then the packed pixels.
struct ZfPacketHeader {
  uint32_t index;        // packet index within the field
  uint32_t time_word;    // camera timestamp word
  uint8_t flags;         // bits 0-3 pixel code 8, 10, 12 or 14; bit 7 first of a block
  uint8_t ring_slot;     // the mode's slot in the descriptor ring
  uint8_t reserved[2];
  int32_t field_number;
};
static_assert(sizeof(ZfPacketHeader) == 16);
constexpr uint32_t kZfPacketHeaderSize = 16;
constexpr uint8_t kZfPacketFirstOfBlock = 0x80;

// ---- buffers ---------------------------------------------------------------------------
constexpr size_t kZfFieldDataOffset = 1328;
constexpr size_t kZfFieldExtraBytes = 1456;
constexpr size_t kZfFrameDataOffset = kZtFrameBufferHeaderSize;
constexpr size_t kZfFrameExtraBytes = kZtFrameBufferHeaderSize + 128;
// The line pitch of a frame record for a mode of `htotal` columns.
[[nodiscard]] inline uint32_t zfFrameStride(int32_t htotal) {
  return (2u * static_cast<uint32_t>(htotal > 0 ? htotal : 0) + 127u) & ~127u;
}

// Process flags (the processing record's flags word).
constexpr uint32_t kZfProcessNoFinish = 0x01;
constexpr uint32_t kZfProcessWoven = 0x02;
constexpr uint32_t kZfProcessCorrected = 0x04;
constexpr uint32_t kZfProcessStoreOnly = 0x08;
constexpr uint32_t kZfProcessFinished = 0x20;

// TG addresses of the family's own values.
constexpr uint32_t kZfCameraTimeAddress = 0x8C000C;
constexpr uint32_t kZfGainWordAddress = 0x8D0000;
constexpr uint32_t kZfPeltierAddress = 0x9F0000;

// The cooler regulation's spacing.
constexpr uint32_t kZfCoolerStepMs = 1000;

// The worker's ring of field buffers after a profile parse.
constexpr uint32_t kZfFieldRingSize = 4;

extern "C" {

// ---- profile, extensions, small handlers (zfProfile.cpp) ------------------------------
[[nodiscard]] int32_t zf_ParseProfile(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* text);
[[nodiscard]] int32_t zf_ParseProfileFFS(ZTDEVICEHANDLE* handle, const char* text);
[[nodiscard]] int32_t zf_SaveCameraProfile(ZTDEVICEHANDLE* handle, _CAMERA* camera, char* text);
[[nodiscard]] int32_t zf_ResetHardware(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t zf_SetLED(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint8_t led, uint32_t value);
[[nodiscard]] int32_t zf_ResetCamera(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t zf_SetExtention(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id, uint32_t value);
[[nodiscard]] int32_t zf_GetExtention(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id, uint32_t* value);
[[nodiscard]] int32_t zf_GetExtentionDouble(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id,
                              double* value);

// ---- temperature and cooling (zfCooling.cpp) -------------------------------------------
[[nodiscard]] int32_t zf_GetTemperature(ZTDEVICEHANDLE* handle, uint32_t* temperature);
[[nodiscard]] int32_t zf_GetTemperatureEx(ZTDEVICEHANDLE* handle, float* housing, float* chip);
[[nodiscard]] int32_t zf_CalibrateTemperature(ZTDEVICEHANDLE* handle, float first, float second);
[[nodiscard]] int32_t zf_CalibrateTemperature2P(ZTDEVICEHANDLE* handle, float first, float second);
[[nodiscard]] int32_t zf_SetCooling(ZTDEVICEHANDLE* handle, int32_t on, float target);
[[nodiscard]] int32_t zf_PollCooler(ZTDEVICEHANDLE* handle, _CAMERA* camera);

// ---- bad-pixel list text and factory texts (zfFactory.cpp) -----------------------------
[[nodiscard]] int32_t zf_WriteBadPixelsListText(_CAMERA* camera, char* text, size_t size, const char* sensor,
                                  uint32_t serial);
[[nodiscard]] int32_t zf_GetFactoryInfo(ZTDEVICEHANDLE* handle, char* first, char* second, char* third,
                          char* fourth, uint32_t* number);

// ---- frames (zfFrames.cpp) --------------------------------------------------------------
[[nodiscard]] int32_t zf_UpdateFrame(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field);
[[nodiscard]] int32_t zf_UpdateBayerFrame(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field);
[[nodiscard]] int32_t zf_UpdateFrameShading(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field,
                              const void* offsets, const void* gains);
[[nodiscard]] int32_t zf_Process(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtFrameRecord** frame,
                   ZtFieldRecord* field, void* request);
[[nodiscard]] int32_t zf_GetInputImageFeatures(_CAMERA* camera, ZtInputImageFeatures* features,
                                 TGModeDescriptor* descriptor, uint32_t flags);
[[nodiscard]] int32_t zf_ProcessFrame(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t zf_RetrieveBitmapDn(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZTGETBITMAP* bitmap,
                            ZTGETBITMAPOPT* options, NOISE_PARAMS* noise);
[[nodiscard]] int32_t zf_GetRawPixel(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t x, uint32_t y,
                       uint16_t* value);
[[nodiscard]] int32_t zf_GetRawPixelEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t x, uint32_t y,
                         uint16_t* value);
[[nodiscard]] int32_t zf_GetTimestamp(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t* seconds,
                        uint32_t* microseconds);

// ---- the packet store (zfFrameHook.cpp) -------------------------------------------------
// Stores one packet's pixels into the field buffer `field` (a ZtFieldRecord*)
// from `packet` (header and payload of chunk size bytes): 1 when the field
// is complete, else 0.
[[nodiscard]] int32_t zf_WorkerFrameHook(_CAMERA* camera, void* field, void* packet);

// ---- the acquisition worker (zfWorker.cpp) ----------------------------------------------
// (Re)allocates the field buffer at *entry for the packet's mode and starts
// it: 0, or 15 without memory.
[[nodiscard]] int32_t zf_PrepareFrameRecord(_CAMERA* camera, ZtFieldRecord** entry, const uint8_t* packet);
void* zf_WorkerThread(void* handle);

}  // extern "C"
