// The zf family's mode queue and timing-generator loading: an API call builds
// a mode descriptor, compiles it once as a dry run and queues it; the camera
// status thread (the PollStatus slot) reads the camera's status block and
// uploads as many queued modes as the camera's sequence queue takes, each
// with its AFE block. Also the TG program memory load from the timing
// profile, the one-time AFE set-up, the software trigger, the ready query
// and the GPIO mode.
//
// The TG load lock (the context's mutex at 359504) orders the API paths
// (5000 ms wait) and the loader (5 ms wait); each time-out counts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "legacy/w5api.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztSettings.h"

// TG addresses.
constexpr uint32_t kZfStatusAddress = 0xFF0024;
constexpr uint32_t kZfStatusSize = 12;
constexpr uint32_t kZfControlAddress = 0x830000;
constexpr uint32_t kZfProgramSlotAddress = 0x860000;
constexpr uint32_t kZfSequenceAddress = 0xC80000;
constexpr uint32_t kZfProgramWordAddress = 0xC80000 + 1024;
constexpr uint32_t kZfAfeAddress = 0xFD001C;
constexpr uint32_t kZfSpeedCodeAddress = 0xFE0001;
constexpr uint32_t kZfChunkSelectAddress = 0xFF003C;

// Lock waits.
constexpr uint32_t kZfApiLockWaitMs = 5000;
constexpr uint32_t kZfLoaderLockWaitMs = 5;

// The extended mode record as this family reads it: a view of the first 56
// bytes of ZtModeEx (the version and size share its leading word).
struct ZfModeExRecord {
  uint16_t version;
  uint16_t size;
  uint32_t exposure;
  uint32_t mode;
  uint32_t offset_x;
  uint32_t offset_y;
  uint32_t width;
  uint32_t height;
  uint32_t repeat;
  uint32_t sequence_kind;
  uint32_t trigger_steps;
  uint16_t flush;
  uint16_t reserved_42;
  uint32_t pptb;
  uint16_t chunk_select;
  uint16_t no_flush;
  uint16_t trigger_wait;
  uint16_t load_hold;
};
static_assert(sizeof(ZfModeExRecord) == 56);
static_assert(offsetof(ZfModeExRecord, exposure) == offsetof(ZtModeEx, exposure) &&
              offsetof(ZfModeExRecord, mode) == offsetof(ZtModeEx, mode) &&
              offsetof(ZfModeExRecord, offset_x) == offsetof(ZtModeEx, offset_x) &&
              offsetof(ZfModeExRecord, offset_y) == offsetof(ZtModeEx, offset_y) &&
              offsetof(ZfModeExRecord, width) == offsetof(ZtModeEx, width) &&
              offsetof(ZfModeExRecord, height) == offsetof(ZtModeEx, height) &&
              offsetof(ZfModeExRecord, repeat) == offsetof(ZtModeEx, family_fields));
static_assert(offsetof(ZfModeExRecord, flush) == 40 && offsetof(ZfModeExRecord, pptb) == 44 &&
              offsetof(ZfModeExRecord, chunk_select) == 48 &&
              offsetof(ZfModeExRecord, no_flush) == 50 &&
              offsetof(ZfModeExRecord, trigger_wait) == 52 &&
              offsetof(ZfModeExRecord, load_hold) == 54);
static_assert(sizeof(ZfModeExRecord) <= sizeof(ZtModeEx));

extern "C" {

// Builds the descriptor of a mode request from the context's queue settings
// (sequence kind, repeat, trigger steps, flush and keep flags, output bits),
// compiles it as a dry run and queues it; wakes the status thread. Runs under
// the TG load lock. Answers the dry run's result (0 or 11); a descriptor
// whose sequence would not fit the builder is refused with the compile's 58
// and nothing is queued; 15 without memory for a new descriptor.
[[nodiscard]] int32_t zf_QueueMode(_CAMERA* camera, uint32_t exposure_us, uint32_t mode, uint32_t offset_x,
                     uint32_t offset_y, uint32_t width, uint32_t height);

// Slot SetMode: the queue settings by trigger mode, then the queue. 0, 10 on
// a lock time-out, 11 for a mode not below "ModeCnt" or a height of 1-31, or
// the queue's result.
[[nodiscard]] int32_t zf_SetMode(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t exposure_us, uint32_t mode,
                   ZtModeDescriptor* descriptor, uint32_t offset_x, uint32_t offset_y,
                   uint32_t width, uint32_t height);
// Slots SetModeEx and GetModeEx on the record's 56-byte view.
[[nodiscard]] int32_t zf_SetModeEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtModeEx* record);
[[nodiscard]] int32_t zf_GetModeEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtModeEx* record);

// Slot PollStatus: loads queued modes into the TG. 0, 10 (lock busy), 39
// (nothing could be loaded: the camera's queue is full or the next sequence
// does not fit it) or the code of the first failed write. A mode counts as
// loaded (leaves the queue, its in-flight count drops) only once all its
// writes went through; the first failed write ends the pass and leaves the
// mode at the head, and the next poll loads it again from the same point
// (the steps the camera already took are not written twice).
[[nodiscard]] int32_t zf_LoadTG(ZTDEVICEHANDLE* handle, _CAMERA* camera);

// Slot ParseTGProfileText: the profile's tables, the chunk select, the read
// programs' line-time stretch and the program words into TG memory.
[[nodiscard]] int32_t zf_ParseTGProfileText(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* text);

// Whether the camera's AFE kind has a one-time set-up (9970 and 29970).
[[nodiscard]] bool zf_HasAfeSetup(_CAMERA* camera);
// The one-time AFE set-up (11 for an AFE kind without one) and its register
// words.
[[nodiscard]] int32_t zf_InitAfe(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t zf_WriteAfeSetup(ZTDEVICEHANDLE* handle, _CAMERA* camera);

// Slots PingTrigger (0, 49 when the camera never got ready, or the code of a
// failed pulse write), IsReady (1
// ready, else 0), SetGPIO and GetGPIO (port 1 only; 11 otherwise).
[[nodiscard]] int32_t zf_PingTrigger(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t zf_IsReady(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t zf_SetGPIO(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t port, uint32_t mode);
[[nodiscard]] int32_t zf_GetGPIO(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t port, uint32_t* result,
                   uint32_t* unused);

}  // extern "C"

// TG memory of the camera through the handle's transport (the timing
// generator's channel): KV_INVALID_HANDLE without the transport's entry, else
// its answer. The control byte ((b << 7) | i sets or clears control bit i) is
// one byte at kZfControlAddress.
[[nodiscard]] DWORD zfWriteTg(ZTDEVICEHANDLE* handle, uint32_t address, uint32_t length, const void* data);
[[nodiscard]] DWORD zfReadTg(ZTDEVICEHANDLE* handle, uint32_t address, uint32_t length, void* out);
[[nodiscard]] DWORD zfWriteControl(ZTDEVICEHANDLE* handle, uint8_t byte);

// The bytes per pixel of a read program's line-time stretch: for a name
// "RD<D><c><E>" E / 8, for "RD<D>" (or a second number missing) 1.75; false
// for a name that is not a read program with a number.
[[nodiscard]] bool zf_ReadProgramShape(const char* name, double* lines_divisor, double* bytes_per_pixel);

// The TG load lock as the mode and exposure setters of the zf line, the za
// line and the zk family take it: waits kZfApiLockWaitMs; on a time-out
// counts it in tg_lock_timeouts, logs "LoadTG dwLoadTGTimeout" and answers
// false. Release with ReleaseMutex(ztTgLoadLock(camera)).
[[nodiscard]] bool tgTakeApiLock(_CAMERA* camera);
