// The per-camera function table `CameraFtbl`: 87 entries inside the shared
// camera context, filled at hardware initialisation by the initialiser chain
// of the camera's family. An empty (null) entry means the family lacks the
// operation; the zt function that delegates to it then answers a fixed code.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZTDEVICEHANDLE;
struct _CAMERA;

// Request and result records of the frame, bitmap, mode and bad-pixel
// entries; their layouts belong to the frame and settings API.
struct ZTGETFRAME;
struct ZTGETFRAMEEX;
struct ZTGETBITMAP;
struct ZTGETBITMAPOPT;
struct BADPIXELSTATISTICS;
struct NOISE_PARAMS;
struct ZtModeDescriptor;
struct ZtModeDescriptorEx;
struct ZtModeEx;
struct ZtFieldRecord;
struct ZtFrameRecord;
struct ZtFieldInfo;
struct ZtInputImageFeatures;
struct ZtModeRecord;
struct TGModeDescriptor;

constexpr uint32_t kCameraFtblSlots = 87;

typedef ZTDEVICEHANDLE* ZtH;
typedef _CAMERA* ZtCam;

// The entries in their fixed order. Unless noted an entry answers a kvAPI
// code, 0 on success.
struct CameraFtbl {
  int32_t (*PollStatus)(ZtH, ZtCam);                                    // 0
  int32_t (*SaveCameraProfile)(ZtH, ZtCam, char* text);
  int32_t (*ParseProfileKeys)(ZtCam, const char* line);
  int32_t (*ParseTGProfileText)(ZtH, ZtCam, const char* text);
  int32_t (*ParseProfile)(ZtH, ZtCam, const char* text);
  int32_t (*ResetHardware)(ZtH, ZtCam);                                 // 5
  int32_t (*SetGain)(ZtH, ZtCam, uint16_t raw_gain);
  int32_t (*GetGainInfo)(ZtH, ZtCam, float* minimum, float* maximum,
                         uint32_t* steps, uint32_t* base);
  int32_t (*SetLED)(ZtH, ZtCam, uint8_t led, uint32_t value);
  int32_t (*SetTS_RST)(ZtH, ZtCam, uint32_t, uint32_t, uint32_t, uint32_t);
  int32_t (*PingTrigger)(ZtH, ZtCam);                                   // 10
  int32_t (*SetSWTriggerValue)(ZtH, ZtCam, uint32_t value);
  int32_t (*ResetCamera)(ZtH, ZtCam);
  int32_t (*CalculateBlackLevel)(ZtH, ZtCam, ZtFrameRecord* frame);
  int32_t (*SetExtention)(ZtH, ZtCam, uint32_t id, uint32_t value);
  int32_t (*GetExtention)(ZtH, ZtCam, uint32_t id, uint32_t* value);    // 15
  int32_t (*SetExtentionDouble)(ZtH, ZtCam, uint32_t id, double value);
  int32_t (*GetExtentionDouble)(ZtH, ZtCam, uint32_t id, double* value);
  int32_t (*GetModeDescriptor)(ZtH, ZtCam, uint32_t mode, ZtModeDescriptor*);
  int32_t (*GetModeDescriptorEx)(ZtH, ZtCam, uint32_t mode,
                                 ZtModeDescriptorEx*);
  int32_t (*GetCurrentModeDescriptorEx)(ZtH, ZtCam, ZtModeDescriptorEx*);  // 20
  int32_t (*GetModeSkipping)(ZtH, ZtCam, uint32_t mode, uint32_t*, uint32_t*,
                             uint32_t*);
  int32_t (*ApplyDefaultGain)(ZtH, ZtCam);
  int32_t (*SetMode)(ZtH, ZtCam, uint32_t exposure, uint32_t mode,
                     ZtModeDescriptor*, uint32_t offset_x, uint32_t offset_y,
                     uint32_t width, uint32_t height);
  int32_t (*PollTG)(ZtH, ZtCam);
  int32_t (*SetExposure)(ZtH, ZtCam, uint32_t exposure);                // 25
  int32_t (*SetOffsetX)(ZtH, ZtCam, uint32_t offset_x);
  int32_t (*SetOffsetY)(ZtH, ZtCam, uint32_t offset_y);
  int32_t (*SetWidth)(ZtH, ZtCam, uint32_t width);
  int32_t (*SetHeight)(ZtH, ZtCam, uint32_t height);
  int32_t (*SetGainAsync)(ZtH, ZtCam, float gain);                      // 30
  int32_t (*SetModeEx)(ZtH, ZtCam, ZtModeEx*);
  int32_t (*GetModeEx)(ZtH, ZtCam, ZtModeEx*);
  int32_t (*IsSetModeComplete)(ZtH, ZtCam);  // 1 complete, 0 not yet
  int32_t (*IsReady)(ZtH, ZtCam);
  int32_t (*Process)(ZtH, ZtCam, ZtFrameRecord** frame, ZtFieldRecord* field,
                     void* output);                                     // 35
  // The descriptor of the frame's mode (null: the current frame's) and the
  // feature flags.
  int32_t (*GetInputImageFeatures)(ZtCam, ZtInputImageFeatures* out,
                                   TGModeDescriptor* mode, uint32_t flags);
  int32_t (*UpdateFrame)(ZtCam, ZtFrameRecord** frame, ZtFieldRecord* field);
  int32_t (*UpdateBayerFrame)(ZtCam, ZtFrameRecord** frame,
                              ZtFieldRecord* field);
  int32_t (*ProcessFrame)(ZtH, ZtCam);
  int32_t (*RetrieveBitmapAdv)(ZtH, ZtCam, ZTGETBITMAP*, ZTGETBITMAPOPT*);  // 40
  int32_t (*RetrieveBitmapDn)(ZtH, ZtCam, ZTGETBITMAP*, ZTGETBITMAPOPT*,
                              NOISE_PARAMS*);
  int32_t (*PollCooler)(ZtH, ZtCam);
  int32_t (*SetCooling)(ZtH, int32_t on, float target);
  int32_t (*GetTemperature)(ZtH, uint32_t* temperature);
  int32_t (*GetTemperatureEx)(ZtH, float*, float*);                     // 45
  int32_t (*GetImageSensorTemperature)(ZtH, void* output);
  int32_t (*GetImageSensorTemperatureRaw)(ZtH, float*);
  int32_t (*CalibrateTemperature)(ZtH, float, float);
  int32_t (*CalibrateTemperature2P)(ZtH, float, float);
  int32_t (*IsFrameComplete)(ZtH, ZtCam);                               // 50
  int32_t (*RetrieveFrame)(ZtH, ZtCam, ZTGETFRAME*);
  int32_t (*RetrieveFrameEx)(ZtH, ZtCam, ZTGETFRAMEEX*);
  int32_t (*RetrieveFrameBayerEx)(ZtH, ZtCam, ZTGETFRAMEEX*);
  int32_t (*RetrieveFramePlaneEx)(ZtH, ZtCam, ZTGETFRAMEEX*, uint32_t plane);
  int32_t (*GetRawPixel)(ZtH, ZtCam, uint32_t x, uint32_t y, uint16_t*);  // 55
  int32_t (*GetRawPixelEx)(ZtH, ZtCam, uint32_t x, uint32_t y, uint16_t*);
  int32_t (*GetMeans)(ZtCam, uint32_t x, uint32_t y, uint32_t width,
                      uint32_t height, float* means);
  int32_t (*ParseProfileFFS)(ZtH, const char* text);
  int32_t (*ParseProfileNFFS)(ZtH, const char* text);
  int32_t (*ReadBadPixelsListText)(ZtH, ZtCam, char* buffer);           // 60
  int32_t (*GetFieldInfo)(ZtH, ZtCam, ZtFieldInfo*);
  int32_t (*CorrectBadPixels)(ZtH, BADPIXELSTATISTICS*);
  int32_t (*WriteBadPixelsListText)(ZtCam, char* text, size_t size, const char* sensor,
                                    uint32_t serial);
  int32_t (*GetTimestamp)(ZtH, ZtCam, uint32_t*, uint32_t*);
  int32_t (*WorkerFrameHook)(ZtCam, void* frame_data, void* packet);    // 65
  int32_t (*GetFactoryInfo)(ZtH, char*, char*, char*, char*, uint32_t*);
  int32_t (*UpdateFrameShading)(ZtCam, ZtFrameRecord** frame,
                                ZtFieldRecord* field, const void* offsets,
                                const void* gains);
  int32_t (*ReadReg)(ZtH, ZtCam, uint32_t address, uint32_t* value);
  int32_t (*ReadRegEx)(ZtH, ZtCam, uint32_t, uint32_t, uint8_t* out);
  int32_t (*WriteRegEx)(ZtH, ZtCam, uint32_t, uint32_t, uint32_t);      // 70
  int32_t (*SetGPIO)(ZtH, ZtCam, uint32_t line, uint32_t value);
  int32_t (*GetGPIO)(ZtH, ZtCam, uint32_t line, uint32_t*, uint32_t*);
  int32_t (*SaveBadPixelsList)(ZtH, ZtCam);
  uint32_t (*GetMaxBPLSize)(ZtH);  // the size itself, not a code
  int32_t (*SetLUT)(ZtH, ZtCam, const void* table);                     // 75
  int32_t (*SetLUTpoint)(ZtH, ZtCam, uint16_t index, uint16_t value);
  int32_t (*SetLUTenable)(ZtH, ZtCam, uint32_t enable);
  int32_t (*ExtentionHook1)(ZtH, ZtCam, uint32_t value, uint32_t selector);
  int32_t (*ExtentionHook2)(ZtH, ZtCam, uint32_t value, uint32_t selector);
  int32_t (*ExtentionHook3)(ZtH, ZtCam, uint32_t value, uint32_t selector);  // 80
  int32_t (*SetAcquisitionBufferSize)(ZtH, ZtCam, uint32_t size);
  int32_t (*GetDeviceUserID)(ZtH, char* buffer, uint32_t* size);  // 12: none
  int32_t (*SetDeviceUserID)(ZtH, const char* text);
  int32_t (*FramesCounters)(ZtH, ZtCam, uint32_t* count);
  void* (*WorkerThread)(void* handle);                                  // 85
  void* (*BusSpeedThread)(void* handle);
};

static_assert(sizeof(CameraFtbl) == kCameraFtblSlots * sizeof(void*));
static_assert(offsetof(CameraFtbl, ResetHardware) == 5 * sizeof(void*));
static_assert(offsetof(CameraFtbl, SetMode) == 23 * sizeof(void*));
static_assert(offsetof(CameraFtbl, Process) == 35 * sizeof(void*));
static_assert(offsetof(CameraFtbl, PollCooler) == 42 * sizeof(void*));
static_assert(offsetof(CameraFtbl, RetrieveFrame) == 51 * sizeof(void*));
static_assert(offsetof(CameraFtbl, ReadReg) == 68 * sizeof(void*));
static_assert(offsetof(CameraFtbl, GetMaxBPLSize) == 74 * sizeof(void*));
static_assert(offsetof(CameraFtbl, GetDeviceUserID) == 82 * sizeof(void*));
static_assert(offsetof(CameraFtbl, BusSpeedThread) == 86 * sizeof(void*));

// Slot positions by name, in table order.
enum ZtFtblSlot : uint32_t {
#define ZT_FTBL_SLOT(pos, name, answer, kind) kFtbl_##name = pos,
#include "legacy/ztCameraFtblSlots.def"
#undef ZT_FTBL_SLOT
};

// What the delegating zt function does when an entry is empty.
enum class ZtEmptySlotKind : uint8_t {
  kAnswer,           // answers `code`, outputs untouched
  kFallbackSetMode,  // calls SetMode with the current mode; 12 when empty too
  kSkipStep,         // the step is left out; the caller goes on
  kNoStatusThread,   // no camera status thread is started
  kSpecial,          // the caller's own rule (frame counters, frame update)
};

struct ZtEmptySlotAnswer {
  const char* name;
  int32_t code;  // the answer of a kAnswer slot
  ZtEmptySlotKind kind;
};

// The rule for an empty entry at pos (null beyond the table).
const ZtEmptySlotAnswer* ztFtblEmptyAnswer(uint32_t pos);

// Entry access by position, for the initialiser chain and tests.
using ZtAnyEntry = void (*)();
ZtAnyEntry ztFtblGetEntry(const CameraFtbl* table, uint32_t pos);
void ztFtblSetEntry(CameraFtbl* table, uint32_t pos, ZtAnyEntry entry);

// The table inside a context.
CameraFtbl* ztCameraFtblOf(_CAMERA* camera);

// Calls entry `slot` of `table` with the arguments, or answers the empty
// rule's code when it is null. Only for kAnswer slots.
#define ZT_FTBL_CALL(table, slot, ...)                                 \
  ((table)->slot != nullptr ? (table)->slot(__VA_ARGS__)               \
                            : ztFtblEmptyAnswer(kFtbl_##slot)->code)

// ---------------------------------------------------------------------------
// The family initialisers.
//
// Each writes entries of the camera's table after calling the initialiser it
// builds on. The functions an initialiser writes come from its family's entry
// set: a CameraFtbl holding that family's functions at their positions,
// installed by the family driver. A family whose driver is not installed
// writes empty entries where its functions would go.

enum ZtEntrySet : uint32_t {
  kEntrySetZf,
  kEntrySetZt,
  kEntrySetZl,
  kEntrySetZa,
  kEntrySetZy,
  kEntrySetZk,
  kEntrySetTg,
  kEntrySetZe,
  kEntrySetCommon,     // the common functions of every family
  kEntrySetSalBridge,  // the legacy sensor-layer bridge handlers
  kEntrySetCount,
};

// Installs a family's entry set (null uninstalls) and answers the previous.
const CameraFtbl* ztSetFamilyEntrySet(ZtEntrySet set, const CameraFtbl* entries);

extern "C" {

[[nodiscard]] int32_t zf_InitFtbl(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t zt_InitFtbl(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t zl_InitFtbl(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t za_InitFtbl(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t zy_InitFtbl(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t zk_InitFtbl(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t tg_InitFtbl(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t ze_InitFtbl(ZTDEVICEHANDLE* handle, _CAMERA* camera);
// The overlay for cameras whose sensor is not to be initialised.
[[nodiscard]] int32_t com_InitFtbl(ZTDEVICEHANDLE* handle, _CAMERA* camera);

// Takes any arguments and answers 12.
[[nodiscard]] int32_t ztNotSupportedStub(...);

}  // extern "C"
