// The za family's driver (legacy USB 2.0 cameras with CMOS sensors) and the
// zy family's three replacements: the profile set-up and the mode and
// exposure timing sets, the settings handlers, temperature and factory
// texts, the EEPROM bad-pixel list, the stream scrambler, the acquisition
// worker and the bus-speed measurement, frame processing and the frame
// updates. The entry sets that put these handlers into a camera's table are
// legacy/zaEntrySet.h.
//
// Timing sets: the za family keeps its modes in the context's ring of 256
// TGModeDescriptor records (tgRingDescriptor, legacy/zfSequence.h); the
// current one is at *ztctx::descriptor_ring_index. A set whose sequence is
// -1 was never prepared. Every frame header names the set it was taken with
// (its byte 9).
//
// Field records (the worker's queue, the owning process's memory): a
// ZtFieldRecord whose `data` points at the payload inside the transfer ring
// (header + 16), `unpacked` at the unpack buffer (zaFieldUnpackSize bytes),
// `field_counter` is the frame number, `format` the header's format byte,
// `descriptor` the copy of the frame's timing set, and the za/zk members
// (unpack_size, header_word, payload_bytes, header_nibble, timestamp_us).
#pragma once

#include <cstddef>
#include <cstdint>

#include "legacy/tgModeDescriptor.h"
#include "legacy/w5api.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFrameBuffer.h"

struct ZtModeEx;

// ---- the frame header ----------------------------------------------------------------
// The 16 bytes at the start of a transfer that begins a frame (little-endian).
struct ZaFrameHeader {
  uint16_t version;       // za: not checked; the upper 16 bits of the first
  uint16_t time_high;     //   word are timestamp bits 32-47 (za)
  uint32_t time_low;      // timestamp bits 0-31, microseconds
  uint8_t format;         // bits 0-3 bit depth, bit 4 packed / scrambled data
  uint8_t timing_set;     // index in the timing-set ring
  uint16_t magic;
  uint32_t frame_number;
};
static_assert(sizeof(ZaFrameHeader) == 16);
constexpr uint32_t kZaHeaderSize = 16;
constexpr uint8_t kZaFormatPacked = 0x10;

// Magics of a za frame header.
constexpr uint16_t kZaMagicSnapshotNegative = 0xBABA;
constexpr uint16_t kZaMagicSnapshotPositive = 0xBEBE;
constexpr uint16_t kZaMagicFifoOverflow = 0xBEDA;
// The plain frame header's magic (the zk line's stream has it too).
constexpr uint16_t kZaMagicFrame = 0xDEAD;
// The u16 after a complete frame's payload.
constexpr uint16_t kZaEndMarker = 0xF000;

// ---- the scrambler ---------------------------------------------------------------------
// The first word of the scrambler sequence, shared with the camera
// firmware. Product data: a real installation's cameras use the maker's
// seed (README); the kit's cameras scramble with this one.
constexpr uint16_t kZaScramblerSeed = 0xACE1;
constexpr uint32_t kZaScramblerWords = 512;
// The sequence T[0..511] from a seed: T[0] = seed, T[i] = (T[i-1] << 1) |
// ((bit 1 ^ bit 2 ^ bit 15 ^ bit 4 of T[i-1]) & 1), 16 bits.
void zaBuildScramblerSequence(uint16_t seed, uint16_t* table);
// The process's sequence (built from kZaScramblerSeed at the first call of
// zaScramblerBuild; every za and zy camera shares it).
void zaScramblerBuild();
const uint16_t* zaScramblerSequence();
// XORs the `bytes` / 2 little-endian words at `data` with T[0], T[1], ...
// (a segment longer than 512 words wraps to T[0]); an odd last byte stays.
void zaDescrambleSegment(uint8_t* data, size_t bytes);

// ---- packets and buffers -----------------------------------------------------------------
constexpr uint32_t kZaPacketLarge = 1024;
constexpr uint32_t kZaPacketSmall = 512;
constexpr uint32_t kZaMinTransfers = 46;
constexpr uint32_t kZaWrapCopyPackets = 20000;
constexpr uint32_t kZaFieldExtraBytes = 1456;
constexpr uint32_t kZaBusSpeedMbps = 384;
constexpr uint32_t kZaDefaultPptb = 256;
constexpr uint32_t kZaDefaultTransfers = 256;
constexpr uint32_t kZaFieldBuffers = 4;
// The packet size of the camera's link: 1024 with the large-packet flag.
[[nodiscard]] uint32_t zaPacketSize(_CAMERA* camera);

// ---- the frame a timing set produces ---------------------------------------------------
// The set's readout window is `columns` x `rows` (the sensor window's width
// and height); its decimation d is the mode row's "dwSkpY" (0 counts as 1).
// The frame is W' = 2 x ceil(columns / 2d) by H' = 2 x ceil(rows / 2d)
// pixels of `effective_bits` bits.
[[nodiscard]] uint32_t zaDecimation(const TGModeDescriptor* set);
[[nodiscard]] uint32_t zaFrameWidth(const TGModeDescriptor* set);
[[nodiscard]] uint32_t zaFrameHeight(const TGModeDescriptor* set);
// The payload bytes after the 16-byte header: 10 bits W'H' x 5/4 raised to a
// multiple of 20, 12 bits W'H' x 3/2 raised to a multiple of 24, 8 bits
// W'H' + 2, other depths W'H' x 2. The end marker follows it.
[[nodiscard]] uint32_t zaExpectedPayload(const TGModeDescriptor* set);

// ---- registers and devices -------------------------------------------------------------------
constexpr uint8_t kZaRegGpioModes = 6;
constexpr uint8_t kZaRegLed = 5;
constexpr uint8_t kZaRegStatus = 8;        // bit 4: busy
constexpr uint16_t kZaStatusBusy = 0x10;
constexpr uint8_t kZaRegTrigger = 2;
constexpr uint8_t kZaRegPacketSize = 12;
constexpr uint8_t kZaRegGpioLevels = 16;
constexpr uint8_t kZaRegTsValue = 23;
constexpr uint8_t kZaRegTsCode = 24;
constexpr uint8_t kZaTemperatureDevice = 0x49;
constexpr uint16_t kZaTemperatureSensorId = 0x1026;  // register 1 of the sensor
// The EEPROM bad-pixel list: count at byte 256, points from byte 258.
constexpr uint32_t kZaBplCountAddress = 256;
constexpr uint32_t kZaBplListAddress = 258;
// Points an EEPROM of `size` bytes can hold.
[[nodiscard]] constexpr uint32_t zaBplCapacity(uint32_t size) {
  return size > kZaBplListAddress ? (size - kZaBplListAddress) * 8 / 23 : 0;
}

extern "C" {

// ---- profile, mode and exposure (zaProfile.cpp) -----------------------------------------
[[nodiscard]] int32_t za_ParseProfile(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* text);
[[nodiscard]] int32_t za_SetMode(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t exposure, uint32_t mode,
                   ZtModeDescriptor* descriptor, uint32_t offset_x, uint32_t offset_y,
                   uint32_t width, uint32_t height);
[[nodiscard]] int32_t za_SetExposure(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t exposure);
[[nodiscard]] int32_t za_SetModeEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtModeEx* mode);
[[nodiscard]] int32_t za_IsSetModeComplete(ZTDEVICEHANDLE* handle, _CAMERA* camera);
// Prepares the current timing set (the TG lock is held by the caller).
[[nodiscard]] int32_t za_ApplyMode(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t exposure, uint32_t mode,
                     uint32_t offset_x, uint32_t offset_y, uint32_t width, uint32_t height,
                     uint32_t update);

// ---- settings, temperature, factory texts (zaSettings.cpp) -----------------------------------
[[nodiscard]] int32_t za_SetLED(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint8_t led, uint32_t value);
[[nodiscard]] int32_t za_ResetCamera(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t za_PingTrigger(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t za_SetGPIO(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t index, uint32_t mode);
[[nodiscard]] int32_t za_GetGPIO(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t index, uint32_t* mode,
                   uint32_t* level);
[[nodiscard]] int32_t za_IsReady(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t za_SetTS_RST(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t source, uint32_t mode,
                     uint32_t value, uint32_t input);
[[nodiscard]] int32_t za_ReadReg(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t address, uint32_t* value);
[[nodiscard]] int32_t za_ReadRegEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t unit, uint32_t address,
                     uint8_t* out);
[[nodiscard]] int32_t za_WriteRegEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t unit, uint32_t address,
                      uint32_t value);
[[nodiscard]] int32_t za_SetExtention(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id, uint32_t value);
[[nodiscard]] int32_t za_GetExtention(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id, uint32_t* value);
[[nodiscard]] int32_t za_GetExtentionDouble(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id,
                              double* value);
[[nodiscard]] int32_t za_SetAcquisitionBufferSize(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t bytes);
[[nodiscard]] int32_t za_GetTimestamp(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t* seconds,
                        uint32_t* microseconds);
[[nodiscard]] int32_t za_CalculateBlackLevel(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtFrameRecord* frame);
[[nodiscard]] int32_t za_GetTemperatureEx(ZTDEVICEHANDLE* handle, float* housing, float* chip);
[[nodiscard]] int32_t za_GetFactoryInfo(ZTDEVICEHANDLE* handle, char* a, char* b, char* c, char* d,
                          uint32_t* value);

// ---- the extension values the za line (za, zy, zk) keeps alike (zaSettings.cpp) ------------
// The place of a plain extension value of the line (1400 DoBPC, 1402, 1404),
// null for another id.
uint32_t* zaPlainExtention(_CAMERA* camera, uint32_t id);
// Stores one of the line's shared extension values: 1005 the output bit depth
// (0, 8, 10, 12 or 14; another value is passed over), 1052 the recent-frame
// mode and the plain ones. False for another id (nothing stored).
[[nodiscard]] bool zaStoreSharedExtention(_CAMERA* camera, uint32_t id, uint32_t value);

// ---- the EEPROM bad-pixel list (zaBadPixels.cpp) ---------------------------------------------
[[nodiscard]] int32_t za_ReadBadPixelsListText(ZTDEVICEHANDLE* handle, _CAMERA* camera, char* text);
[[nodiscard]] int32_t za_WriteBadPixelsListText(_CAMERA* camera, char* text, size_t size, const char* sensor,
                                  uint32_t serial);

// ---- acquisition worker and bus speed (zaWorker.cpp, over legacy/comFieldWorker.h) -----------
// (Re)allocates and fills the field record at *entry for the frame header at
// `header`: 0, or 15 without memory.
[[nodiscard]] int32_t za_PrepareFrameSlot(_CAMERA* camera, ZtFieldRecord** entry, const uint8_t* header);
void* za_WorkerThread(void* handle);
void* za_BusSpeedThread(void* handle);

// ---- frames (zaFrames.cpp) -----------------------------------------------------------------
[[nodiscard]] int32_t za_Process(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtFrameRecord** frame,
                   ZtFieldRecord* field, void* request);
[[nodiscard]] int32_t za_GetInputImageFeatures(_CAMERA* camera, ZtInputImageFeatures* features,
                                 TGModeDescriptor* descriptor, uint32_t flags);
[[nodiscard]] int32_t za_UpdateFrame(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field);
[[nodiscard]] int32_t za_UpdateFrameShading(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field,
                              const void* offsets, const void* gains);
[[nodiscard]] int32_t za_UpdateBayerFrame(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field);
[[nodiscard]] int32_t zy_UpdateFrame(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field);
[[nodiscard]] int32_t zy_UpdateBayerFrame(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field);
// Descrambles one packet's payload in place and carries a split pixel group
// over to the next packet (the table's WorkerFrameHook; the za worker does
// not call it).
[[nodiscard]] int32_t za_WorkerFrameHook(_CAMERA* camera, void* field, void* packet);

}  // extern "C"
