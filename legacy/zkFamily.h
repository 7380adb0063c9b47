// The zk family's driver (legacy USB 3.0 cameras with an FPGA and a CMOS
// sensor driven by the legacy sensor handlers): hardware set-up from the
// timing profile, the camera-memory calibration profile, the settings
// handlers and the extension values. The family's acquisition slots come
// with its worker; the entry set that puts these handlers into a camera's
// table is legacy/zkEntrySet.h.
//
// The calibration the legacy sensor handlers read lives in the context's
// sensor-object places (legacy/ztFamilyContext.def): the frequency range
// CalibHeader[4] (freq_min, freq_max, freq_max_16bit, freq_step), table A
// CalibTable (three u16 per frequency step) and table B CalibTable2 (four
// u16 per step), both owned by the context; bl_1p, bl_2p_990ms, kpe and xms
// in CalibExtValues[4]; the two-point offs in BlackLevelBase.
#pragma once

#include <cstddef>
#include <cstdint>

#include "legacy/tgModeDescriptor.h"
#include "legacy/w5api.h"
#include "legacy/ztCameraFtbl.h"
#include "legacy/ztFrameBuffer.h"

struct ZtModeEx;

// ---- the FPGA ------------------------------------------------------------------------------
constexpr uint32_t kZkFpgaRegisterUnit = 1;
constexpr uint32_t kZkFpgaSubUnit = 255;
constexpr uint32_t kZkSensorRegisterUnit = 2;
constexpr uint16_t kZkRegDeviceState = 2;
constexpr uint16_t kZkRegTrigger = 4;
constexpr uint16_t kZkRegLed = 7;
constexpr uint16_t kZkRegFrameCounter = 44;
constexpr uint16_t kZkRegFpgaType = 127;
constexpr uint16_t kZkFpgaTypeZk = 0x5A4B;
constexpr uint16_t kZkFpgaTypeCl = 0x434C;

// ---- the camera-memory profile area ------------------------------------------------------
constexpr uint32_t kZkSectorAddress = 0x50000;  // flash sector 5
constexpr uint32_t kZkSectorSize = 0x10000;
constexpr uint32_t kZkSectorNumber = 5;
constexpr uint32_t kZkProfileArea = 0x51000;
constexpr uint32_t kZkProfileAreaEnd = 0x2FFF;  // last offset a record may reach
constexpr uint16_t kZkRecordEnd = 0xFFFF;
constexpr uint32_t kZkRecordHeaderSize = 4;  // u16 length (header included), u16 type

// Reads camera memory of the flash unit into out; true when the read succeeded.
[[nodiscard]] bool zkReadProfileArea(ZTDEVICEHANDLE* handle, uint32_t address, void* out, uint32_t length);
// Called for each record of the area with its type, its length (header
// included, at least the header's size) and the camera-memory address of its
// data; a record's failure goes into *result. False stops the walk.
using ZkRecordVisitor = bool (*)(void* user, uint16_t type, uint32_t length,
                                 uint32_t data_address, int32_t* result);
// Walks the records from 0x51000 on: 0, or 2 after an unreadable header (the
// walk ends there: no length to go on with), 34 for a record that would end
// beyond offset 0x2FFF (unless erased) or that is shorter than its header,
// or the result a visit left. The walk ends at an erased header.
[[nodiscard]] int32_t zkWalkProfileRecords(ZTDEVICEHANDLE* handle, ZkRecordVisitor visit, void* user);
// Rewrites flash sector 5 with `bytes` of records at the area's start and an
// erased header behind them; the rest of the sector is kept. The sector is
// read whole first (2 when that fails: nothing is erased), erased, written
// (3 when either fails) and read back (2) and compared (3 on a difference);
// 15 without memory, 34 when the records and the end marker overrun the
// area, else 0.
[[nodiscard]] int32_t zkRewriteProfileArea(ZTDEVICEHANDLE* handle, const uint8_t* records, size_t bytes);
// Appends a printf-formatted line to the NUL-terminated profile text.
__attribute__((format(printf, 2, 3))) void zkAppendProfileText(char* text, const char* format,
                                                                ...);

// ---- the user id and the temperature sensor -----------------------------------------------
constexpr uint8_t kZkUserIdDevice = 160;
constexpr uint16_t kZkUserIdOffset = 512;
constexpr uint32_t kZkUserIdRecordSize = 64;
constexpr uint32_t kZkUserIdMaxText = 56;
constexpr uint32_t kZkUserIdValidWord = 67549;  // tag 2013 and 1
constexpr uint8_t kZkTemperatureDevice = 0x92;

// The device record the open really filled (null for none or a failed open)
// and its device SAL operation at `place` (null when that place is empty).
ZTUSBDEVICE* zkDeviceOf(ZTDEVICEHANDLE* handle);
// The device state word (FPGA register 2) after the sensor start-up: 0 when
// it reads 0 or is written back as 0; a stale state on controller firmware
// up to 2.6 resets the camera (ResetCamera slot) and answers 55; a failed
// read or write 2.
[[nodiscard]] int32_t zkSettleDeviceState(ZTDEVICEHANDLE* handle, _CAMERA* camera);
void* zkDeviceFunction(ZTDEVICEHANDLE* handle, uint32_t place);

extern "C" {

// ---- hardware set-up and the FPN geometry (zkProfile.cpp) ----------------------------------
// The ParseProfile slot of the zk family.
[[nodiscard]] int32_t ParseProfileNFFS(ZTDEVICEHANDLE* handle, _CAMERA* camera, const char* text);

// ---- the camera-memory profile (zkCameraProfile.cpp) ---------------------------------------
[[nodiscard]] int32_t zk_ParseProfileNFFS(ZTDEVICEHANDLE* handle, const char* text);
[[nodiscard]] int32_t zk_SaveCameraProfile(ZTDEVICEHANDLE* handle, _CAMERA* camera, char* text);

}  // extern "C"

// The entries of tables A and B for the stored frequency range: (freq_max -
// freq_min + freq_step) / freq_step when freq_step is not 0 and freq_max lies
// above freq_min, else 0.
[[nodiscard]] uint32_t zkCalibrationEntries(_CAMERA* camera);
// Frees table A or B (the context owns them) and, with `entries` > 0,
// allocates it again zero-filled for that many entries; every table records
// its entry count (ztctx::zk_table_entries). False when the allocation failed
// (the table is then absent).
[[nodiscard]] bool zkReplaceCalibrationTable(_CAMERA* camera, bool table_b, uint32_t entries);
// Frees a table whose recorded entry count is not the stored range's (the
// range changed after it was allocated), so that no reader indexing it by the
// range runs past its end.
void zkDropTablesOutsideRange(_CAMERA* camera);

extern "C" {

// ---- settings, registers, user id, factory texts, temperatures (zkSettings.cpp) ------------
[[nodiscard]] int32_t zk_SetMode(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t exposure, uint32_t mode,
                   ZtModeDescriptor* descriptor, uint32_t offset_x, uint32_t offset_y,
                   uint32_t width, uint32_t height);
[[nodiscard]] int32_t zk_SetExposure(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value);
[[nodiscard]] int32_t zk_SetOffsetX(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value);
[[nodiscard]] int32_t zk_SetOffsetY(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value);
[[nodiscard]] int32_t zk_SetWidth(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value);
[[nodiscard]] int32_t zk_SetHeight(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value);
[[nodiscard]] int32_t zk_SetGain(ZTDEVICEHANDLE* handle, _CAMERA* camera, float gain);
[[nodiscard]] int32_t zk_SetModeEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtModeEx* mode);
[[nodiscard]] int32_t zk_IsSetModeComplete(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t zk_SetLED(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint8_t led, uint32_t mode);
[[nodiscard]] int32_t zk_PingTrigger(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t zk_SetSWTriggerValue(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t on);
[[nodiscard]] int32_t zk_ResetCamera(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t zk_FramesCounters(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t* out);
[[nodiscard]] int32_t zk_ReadRegEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t unit, uint32_t address,
                     uint8_t* out);
[[nodiscard]] int32_t zk_WriteRegEx(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t unit, uint32_t address,
                      uint32_t value);
[[nodiscard]] int32_t zk_SetLUTpoint(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint16_t index, uint16_t value);
[[nodiscard]] int32_t zk_SetLUTenable(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t enable);
[[nodiscard]] int32_t zk_GetDeviceUserID(ZTDEVICEHANDLE* handle, char* text, uint32_t* size);
[[nodiscard]] int32_t zk_SetDeviceUserID(ZTDEVICEHANDLE* handle, const char* text);
[[nodiscard]] int32_t zk_GetFactoryInfo(ZTDEVICEHANDLE* handle, char* a, char* b, char* c, char* d,
                          uint32_t* value);
[[nodiscard]] int32_t zk_GetTemperatureEx(ZTDEVICEHANDLE* handle, float* housing, float* chip);
[[nodiscard]] int32_t zk_GetImageSensorTemperatureRaw(ZTDEVICEHANDLE* handle, float* out);
[[nodiscard]] int32_t zk_WorkerFrameHook(_CAMERA* camera, void* field, void* packet);
// The sub-unit of the image-sensor registers for a sensor model id (255 for
// an id of no bus).
[[nodiscard]] uint32_t zk_SensorRegisterBus(uint32_t sensor_model_id);

// ---- extension values (zkExtensions.cpp) -------------------------------------------------
[[nodiscard]] int32_t zk_SetExtention(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id, uint32_t value);
[[nodiscard]] int32_t zk_GetExtention(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id, uint32_t* value);
[[nodiscard]] int32_t zk_SetExtentionDouble(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id, double value);
[[nodiscard]] int32_t zk_GetExtentionDouble(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t id,
                              double* value);

}  // extern "C"

// ---- the frame stream ------------------------------------------------------------------------
// A frame starts a transfer with a 16-byte header (little-endian): u16
// header version, then bits 16-19 of the first word a 4-bit field, byte 3
// timestamp bits 32-39, u32 timestamp bits 0-31 (microseconds), byte 8 the
// format (bits 0-3 the bit depth 8, 10 or 12 as a header; bit 4 packed
// data), byte 9 the timing-set index, u16 magic, u32 frame number. The
// payload follows, then the u16 end marker.
struct ZkFrameHeader {
  uint16_t version;
  uint8_t nibble;         // bits 0-3: the 4-bit field
  uint8_t time_high;      // timestamp bits 32-39
  uint32_t time_low;
  uint8_t format;
  uint8_t timing_set;
  uint16_t magic;
  uint32_t frame_number;
};
static_assert(sizeof(ZkFrameHeader) == 16);
constexpr uint32_t kZkHeaderSize = 16;
constexpr uint8_t kZkFormatPacked = 0x10;
constexpr uint16_t kZkHeaderVersion = 0xFE01;
constexpr uint16_t kZkMagicFrame = 0xDEAD;
constexpr uint16_t kZkMagicAlternate = 0xBEDA;
constexpr uint16_t kZkEndMarker = 0xFFF0;
// Capability bit 4: the header version is checked and carries timestamp
// bits 32-39.
constexpr uint64_t kZkCapabilityHeaderVersion = uint64_t{1} << 4;
constexpr uint32_t kZkWrapCopyPackets = 24000;
constexpr uint32_t kZkPacketLarge = 1024;
constexpr uint32_t kZkPacketSmall = 512;
constexpr uint32_t kZkMaxTransfers = 2048;
constexpr uint32_t kZkFieldRecordBytes = 1456;
constexpr uint32_t kZkUnpackExtraBytes = 128;

// The frame of a timing set: its region's width x height pixels of
// `effective_bits` bits.
[[nodiscard]] inline uint32_t zkFrameWidth(const TGModeDescriptor* set) { return set->width; }
[[nodiscard]] inline uint32_t zkFrameHeight(const TGModeDescriptor* set) { return set->height; }
// The payload bytes of a frame of that set with the header's format byte:
// width x height x (1 for an 8-bit set, else 2); packed, 12 bits x 3/4 raised
// to a multiple of 24, 14 bits x 7/8, 10 bits x 5/8 raised to a multiple of
// 20. The end marker follows it.
[[nodiscard]] uint32_t zkExpectedPayload(const TGModeDescriptor* set, uint8_t format);
// The USB packet size of the camera's link (512 on a USB 2.0 link).
[[nodiscard]] uint32_t zkPacketSize(ZTDEVICEHANDLE* handle);

struct ComFieldWorkerRules;
// The zk rules of the shared field worker (zkWorker.cpp).
const ComFieldWorkerRules& zkWorkerRules();
// The bus speed (Mbit/s) of `transfers` transfers of `transfer_bytes` bytes
// in `elapsed_ms` milliseconds (0 for no time), in 64-bit integers.
[[nodiscard]] uint32_t zkBusSpeedMbits(uint64_t transfer_bytes, uint64_t transfers, uint32_t elapsed_ms);

extern "C" {

// ---- acquisition worker, bus speed, buffers and timestamp (zkWorker.cpp) --------------------
// (Re)allocates and fills the field record at *entry for the frame header at
// `header`: 0, or 15 without memory.
[[nodiscard]] int32_t zk_PrepareFrameSlot(_CAMERA* camera, ZtFieldRecord** entry, const uint8_t* header);
void* zk_WorkerThread(void* handle);
void* zk_BusSpeedThread(void* handle);
[[nodiscard]] int32_t zk_SetAcquisitionBufferSize(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t bytes);
[[nodiscard]] int32_t zk_GetTimestamp(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t* seconds,
                        uint32_t* microseconds);
[[nodiscard]] int32_t zk_CalculateBlackLevel(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtFrameRecord* frame);

// ---- frames (zkFrames.cpp) -----------------------------------------------------------------
[[nodiscard]] int32_t zk_GetInputImageFeatures(_CAMERA* camera, ZtInputImageFeatures* features,
                                 TGModeDescriptor* descriptor, uint32_t flags);
[[nodiscard]] int32_t zk_Process(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtFrameRecord** frame,
                   ZtFieldRecord* field, void* request);
[[nodiscard]] int32_t zk_UpdateFrame(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field);
[[nodiscard]] int32_t zk_UpdateFrameShading(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field,
                              const void* offsets, const void* gains);
[[nodiscard]] int32_t zk_UpdateBayerFrame(_CAMERA* camera, ZtFrameRecord** frame, ZtFieldRecord* field);

}  // extern "C"
