// The zt family: an interlaced CCD camera whose timing generator is
// programmed through quadlet registers and a waveform memory, and whose image
// arrives as fixed-size packets that each carry a part of one field.
//
// - The timing-profile chain (set-up words, the fourteen scalar keys, the
//   program loader) and the sequence builder of a mode (steps, flags by
//   trigger mode, exposure fitting).
// - The status poll that sends a built sequence to the TG, switching between
//   the two halves of its step memory while the TG runs.
// - The settings handlers (gain, LED, trigger ping, extensions, mode
//   descriptors, field information, the camera-profile text).
// - The acquisition worker, the family's own field buffers and frame record,
//   frame retrieval, pixel access, means and bitmaps.
//
// The family reaches the camera only through the handle's WriteQlet,
// WriteTGBlock, ReadTGMemory and WriteTGMemory operations; a transport that
// lacks the one an operation needs makes it answer 12 (no call is made).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "legacy/comModeRecord.h"
#include "legacy/w5api.h"
#include "legacy/ztFamilyContext.h"

struct ZtModeDescriptor;

// ---- camera registers of the zt family (quadlet addresses) -------------------------
constexpr uint32_t kZtRegTgControl = 0x48C0;     // TG control
constexpr uint32_t kZtRegTgIndirect = 0x48C4;    // indirect TG register port: value << 8 | register
constexpr uint32_t kZtRegProgramWords = 0x5400;  // program words, 16-word blocks 32 apart
constexpr uint32_t kZtRegStepTable = 0x5000;     // step tables at 0x5000 and 0x5200
constexpr uint32_t kZtRegStepTable2 = 0x5200;
constexpr uint32_t kZtRegVsub = 0x4880;          // VSUB code
constexpr uint32_t kZtRegLed = 0x48CC;           // LED
constexpr uint32_t kZtRegResetCamera = 0x48FC;   // camera reset
constexpr uint32_t kZtRegStartBlock = 0x5808;    // start blocks at 0x5808 and 0x5908
constexpr uint32_t kZtRegStartBlock2 = 0x5908;
constexpr uint32_t kZtTriggerPingBit = 0x40;     // in the TG control word
// The second half of the step memory: its step offset and loop-mark bit.
constexpr uint32_t kZtHalfOffset = 64;
constexpr uint32_t kZtHalfLoopBit = 0x4000;
// The TG memory address extension 1007 reads.
constexpr uint32_t kZtExtension1007Address = 0xCD0000;

// ---- the context's places (legacy/ztFamilyContext.def) ------------------------------
constexpr uint32_t kZtMaxPrograms = 32;
constexpr uint32_t kZtMaxProgramWords = 512;
constexpr uint32_t kZtMaxSteps = 127;  // the step-timing table's rows
constexpr double kZtTgClockHz = 24576000.0;

// One step of the sequence: the four words sent to the TG.
struct ZtTgStep {
  uint32_t words[4];
};
static_assert(sizeof(ZtTgStep) == 16);

// The repeat count and the duration of one repetition of each step.
struct ZtTgStepTiming {
  int32_t repeat;
  int32_t reserved;
  double duration;  // seconds
  uint8_t spare[24];
};
static_assert(sizeof(ZtTgStepTiming) == 40);

// One field description (two per context, the active and the inactive).
constexpr size_t kZtFieldDescriptionSize = 128;

// What a field description records of the mode that a sequence reads out; field
// buffers and frame records carry a copy of it.
struct ZtFieldDescription {
  double exposure;          // seconds
  uint32_t mode;
  uint32_t offset_x;
  uint32_t width;
  uint32_t offset_y;
  uint32_t height;
  uint32_t bin_x;
  uint32_t bin_y;           // S
  uint32_t fields;          // P
  uint32_t bits_per_pixel;  // 12
  uint32_t sixth_value;     // the mode descriptor's sixth word
  uint32_t readout_schema;
  uint32_t reserved;        // 0
  uint32_t line_length;     // Htotal, in pixels
  uint32_t start_line;
  uint32_t lines_per_field;
  uint32_t h_divisor;       // 1
  uint32_t bin_y_again;
  uint32_t data_bits;       // 12
  uint32_t unset;           // not written by the sequence builder
  uint32_t field_number;    // written into the copies only
};
static_assert(sizeof(ZtFieldDescription) <= kZtFieldDescriptionSize);
static_assert(ztctx::field_descriptions_size == 2 * kZtFieldDescriptionSize);
inline ZtFieldDescription* ztFieldDescription(_CAMERA* camera, uint32_t index) {
  return reinterpret_cast<ZtFieldDescription*>(ztctx::field_descriptions(camera) +
                                               (index & 1) * kZtFieldDescriptionSize);
}

// Packet geometry of the zt family's image stream.
constexpr uint32_t kZtPacketSize = 4640;
constexpr uint32_t kZtPacketHeaderSize = 32;
constexpr uint32_t kZtPixelsPerPacket = (kZtPacketSize - kZtPacketHeaderSize) * 8 / 12;  // 3072
// The step table's rows (the timing table holds kZtMaxSteps of them).
constexpr uint32_t kZtStepTableRows = 129;
static_assert(ztctx::tg_steps_size == kZtStepTableRows * sizeof(ZtTgStep));

inline ZtTgStep* ztTgSteps(_CAMERA* camera) {
  return reinterpret_cast<ZtTgStep*>(ztctx::tg_steps(camera));
}
inline ZtProgramEntry* ztTgPrograms(_CAMERA* camera) {
  return reinterpret_cast<ZtProgramEntry*>(ztctx::tg_programs(camera));
}
// The timing table starts 4 bytes past an 8-byte boundary, so its rows are
// copied in and out rather than used in place.
inline ZtTgStepTiming ztTgStepTimingAt(_CAMERA* camera, uint32_t row) {
  ZtTgStepTiming timing;
  memcpy(&timing, ztctx::tg_step_timing(camera) + row * sizeof(ZtTgStepTiming), sizeof(timing));
  return timing;
}
inline void ztSetTgStepTiming(_CAMERA* camera, uint32_t row, const ZtTgStepTiming& timing) {
  memcpy(ztctx::tg_step_timing(camera) + row * sizeof(ZtTgStepTiming), &timing, sizeof(timing));
}
static_assert(ztctx::tg_programs_size == kZtMaxPrograms * sizeof(ZtProgramEntry));
static_assert(ztctx::tg_step_timing_size >= kZtMaxSteps * sizeof(ZtTgStepTiming));

// ---- the family's field buffers and frame record -----------------------------------
// A field buffer is a ZtFieldRecord-shaped header of kZtztFieldDataOffset
// bytes (so that the frame API's copy of a taken field is the whole header),
// then the field's pixels as 16-bit values from the first 64-byte boundary at
// least kZtztFieldDataOffset bytes in; allocated zero-filled with line length
// x lines per field x 2 + kZtztFieldExtraBytes bytes. Header members used:
//   data              the pixel data (unpacked stays null: the pixels are part
//                     of the buffer, not an unpack buffer of their own)
//   field_counter     the field number
//   header_word       the field number again
//   header_nibble     the flags byte (byte 6) of the field's first packet
//   allocated_size    bytes of the whole buffer
//   packets_received  packets stored
//   format            12 (bits per pixel)
// and from kZtztFieldDescriptionAt the 128-byte copy of the field
// description of the packet's parity (its field_number set).
// The frame record is ZtztFrameRecord (legacy/ztFrameBuffer.h): its head's
// data, width (the line length), height (lines), line_pitch (bytes), format
// (12) and exposure (µs) describe its pixels.
constexpr size_t kZtztFieldDescriptionAt = 1168;
constexpr size_t kZtztFieldAlignment = 64;

// The pixel layout of a line: even columns in its first half, odd ones in
// the second. The 16-bit index of frame pixel (x, y) in a record whose lines
// are `line_length` long, with the sensor's absolute column of x given by
// `absolute_x` (x + Horigin + Hdummy + offset x + HblackRight), the binning
// and the horizontal divisor (0: the column term is 0).
[[nodiscard]] inline uint64_t ztztPixelIndex(uint32_t x, uint32_t y, uint32_t line_length, uint64_t absolute_x,
                               uint32_t bin_x, uint32_t divisor) {
  const uint64_t column = divisor == 0 ? 0 : absolute_x * bin_x / divisor / 2;
  return uint64_t{y} * line_length + ((x & 1) != 0 ? line_length / 2 : 0) + column;
}

// The TG load lock as the zt family uses it: zt_SetMode builds a sequence
// and zt_PollStatus sends it under the lock, so that the worker's poll never
// sends a step table that a set-mode on another thread is rewriting. A
// context without the lock object (a bare context of a unit) goes without.
class ZtSequenceLock {
 public:
  ZtSequenceLock(_CAMERA* camera, DWORD wait_ms)
      : lock_(camera != nullptr ? ztTgLoadLock(camera) : nullptr),
        held_(lock_ == nullptr || WaitForSingleObject(lock_, wait_ms) == WAIT_OBJECT_0) {}
  ~ZtSequenceLock() {
    // Releasing a mutex this thread holds cannot fail.
    if (lock_ != nullptr && held_) (void)ReleaseMutex(lock_);
  }
  ZtSequenceLock(const ZtSequenceLock&) = delete;
  ZtSequenceLock& operator=(const ZtSequenceLock&) = delete;
  [[nodiscard]] bool held() const { return held_; }

 private:
  HANDLE lock_;
  bool held_;
};

// True when the handle's transport has the quadlet write and the TG block
// write a zt camera's TG needs (the USB transports have no block write).
[[nodiscard]] inline bool ztHasTgOperations(const ZTDEVICEHANDLE* handle) {
  return handle != nullptr && handle->transport.WriteQlet != nullptr &&
         handle->transport.WriteTGBlock != nullptr;
}

// The line buffer of the profile chain: a line keeps 255 characters.
constexpr size_t kZtProfileLineSize = 256;
// zt_LoadTGProgram's refusals: a program header with fewer than two fields,
// or more than kZtMaxPrograms programs or kZtMaxProgramWords words (nothing
// is written to the TG); a handle whose transport lacks WriteQlet or
// WriteTGBlock (nothing is done).
constexpr int32_t kZtLoadRefused = -2;
constexpr int32_t kZtLoadNoTransport = -1;
// The TG did not take the load: its control word or a block of program
// words failed on the transport (the word count stays 0).
constexpr int32_t kZtLoadWriteFailed = -3;

extern "C" {

// Profile chain (legacy/ztFamilyProfile.cpp).
[[nodiscard]] int32_t zt_ParseProfile(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* text);
[[nodiscard]] int32_t zt_ParseTGProfileText(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* text);
[[nodiscard]] int32_t zt_ParseProfileKeys(_CAMERA* camera, const char* line);
[[nodiscard]] int32_t zt_ReadProfileInt(const char* line, int32_t* value);
[[nodiscard]] int32_t zt_LoadTGProgram(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* text);

// Sequence builder (legacy/ztFamilySequence.cpp).
[[nodiscard]] int32_t zt_AddTGStep(_CAMERA* camera, uint32_t* counter, uint32_t* line_counter,
                     int32_t repeat, const char* name, uint32_t flags, int32_t link,
                     int32_t loop_mark);
[[nodiscard]] int32_t zt_SetMode(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t exposure_us,
                   uint32_t mode, ZtModeDescriptor* descriptor, uint32_t offset_x,
                   uint32_t offset_y, uint32_t width, uint32_t height);

// Settings handlers (legacy/ztFamilySettings.cpp).
[[nodiscard]] int32_t zt_SaveCameraProfile(ZTDEVICEHANDLE* handle, _CAMERA* camera, char* text);
[[nodiscard]] int32_t zt_ResetHardware(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t zt_GetGainInfo(ZTDEVICEHANDLE* handle, _CAMERA* camera, float* minimum, float* maximum,
                       uint32_t* steps, uint32_t* base);
[[nodiscard]] int32_t zt_SetGain(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint16_t gain);
[[nodiscard]] int32_t zt_SetLED(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint8_t led, uint32_t value);
[[nodiscard]] int32_t zt_PingTrigger(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t zt_ResetCamera(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t zt_ApplyDefaultGain(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t zt_SetExtention(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t type, uint32_t value);
[[nodiscard]] int32_t zt_GetExtention(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t type, uint32_t* value);
[[nodiscard]] int32_t zt_GetModeDescriptor(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t mode,
                             ZtModeDescriptor* descriptor);
[[nodiscard]] int32_t zt_GetFieldInfo(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtFieldInfo* info);

// The status poll (legacy/ztFamilyPoll.cpp).
[[nodiscard]] int32_t zt_PollStatus(ZTDEVICEHANDLE* handle, _CAMERA* camera);

// Frames, pixels and means (legacy/ztFamilyFrames.cpp).
[[nodiscard]] int32_t UpdateFrameBuffer(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field);
[[nodiscard]] int32_t UpdateBayerFrameBuffer(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field);
[[nodiscard]] int32_t UpdateFrameBufferShading(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field,
                                 const void* offsets, const void* gains);
[[nodiscard]] int32_t zt_IsFrameComplete(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t zt_RetrieveFrame(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZTGETFRAME* request);
[[nodiscard]] int32_t zt_RetrieveFrameEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZTGETFRAMEEX* request);
[[nodiscard]] int32_t zt_RetrieveFrameBayerEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZTGETFRAMEEX* request);
[[nodiscard]] int32_t zt_RetrieveFramePlaneEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZTGETFRAMEEX* request,
                                uint32_t plane);
[[nodiscard]] int32_t zt_GetRawPixel(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t x, uint32_t y,
                       uint16_t* value);
[[nodiscard]] int32_t zt_GetRawPixelEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t x, uint32_t y,
                         uint16_t* value);
[[nodiscard]] int32_t zt_GetMeans(_CAMERA* camera, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                    float* means);
[[nodiscard]] int32_t zt_CalculateBlackLevel(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtFrameRecord* frame);

// Processing and bitmaps (legacy/ztFamilyBitmap.cpp).
[[nodiscard]] int32_t zt_ProcessFrame(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t zt_RetrieveBitmapAdv(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZTGETBITMAP* bitmap,
                             ZTGETBITMAPOPT* options);

// The acquisition worker (legacy/ztFamilyWorker.cpp).
void* zt_WorkerThread(void* handle);

}  // extern "C"
