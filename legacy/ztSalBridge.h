// The legacy core's bridge to the sensor layer of legacy USB 3.0 cameras:
// the device record's table of bridge operations (DeviceSalTable, the
// record's device_functions), the set-up that fills it (SAL_w5API_InitFtbl),
// and the operations that turn the family drivers' requests (stream start
// and stop, a whole mode, exposure, gain, region of interest, regions,
// enable and disable) into ordered calls of the camera's sensor handlers.
//
// The sensor layer (USB30/sensors) sits above this library: the core reaches
// it only through hooks it installs at start-up (the handler-table set-up,
// ztSetSalInitFtbl in ztTransportHooks.h, and the context call here).
//
// Mode records. A mode record is the timing-generator mode descriptor of
// legacy/zfSequence.h (TGModeDescriptor), kept in the context's ring of 256
// descriptors. The bridge builds it from a 640-byte row of the context's mode
// table: the row (its "ztMosaic" corrected for the flips), the mode index,
// sequence and ring slot, the exposure, gain and per-index values, the
// trigger set-up, the requested region and bit depths, the geometry (first
// column, columns, first row, rows, frame lines) and the re-initialise flag
// in the descriptor's own places, and its own values (flips, skipped rows,
// sensor window, sensor units per image step, frame time stamp, the
// exposure-only and limit-reset flags) in the descriptor's tail. What the
// sensor layer reads (SAL_SettingsRecord, the context's CurrentSettingsRecord)
// is made from the record by ztSalSettingsOf when the record takes effect;
// for model family 6 the CCD handlers' current and previous settings records
// are made from the current record and the context's previous one by the
// family's zePrepareSettingsRecords (legacy/zeFamily.h) just before the
// record goes to the sensor layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "USB30/ZtUsbDevice.h"
#include "legacy/comModeRecord.h"
#include "legacy/w5api.h"
#include "legacy/zfSequence.h"
#include "legacy/ztFamilyContext.h"
#include "legacy/ztSalBridgeGpio.h"
#include "legacy/ztSettings.h"

// ---- the device record's table of bridge operations -------------------------
enum DeviceSalPlace : uint32_t {
  kDeviceSalStartVideoStream = 0,
  kDeviceSalStopVideoStream = 1,
  kDeviceSalSetMode = 2,
  kDeviceSalEnableSensor = 3,
  kDeviceSalDisableSensor = 4,
  kDeviceSalDisableDevice = 5,
  kDeviceSalFrameBlackLevel = 6,
  kDeviceSalIsSensorReady = 7,
  kDeviceSalUnsupported = 8,
  // The set-up after the timing profile, which the zk family's set-up calls
  // when it is filled (the bridge leaves it empty); 10 to 12 stay empty.
  kDeviceSalPostProfile = 9,
  kDeviceSalApplyMode = 13,
  kDeviceSalSetExposure = 14,
  kDeviceSalSetOffsetX = 15,
  kDeviceSalSetOffsetY = 16,
  kDeviceSalSetWidth = 17,
  kDeviceSalSetHeight = 18,
  kDeviceSalSetGain = 19,
  kDeviceSalSelectRegion = 20,
  kDeviceSalSetRegionValue = 21,
  kDeviceSalGetRegionCount = 22,
  kDeviceSalTableSize = 23,
};
static_assert(kDeviceSalTableSize == kZtUsbDeviceFunctionCount);

// ---- the mode rows (ZtModeRecord, legacy/comModeRecord.h) ---------------------
// Byte places of the values this bridge and the sensor calculators read.
namespace ztrow {
#define ZT_ROW_PLACE(name) constexpr size_t name = offsetof(ZtModeRecord, name);
ZT_ROW_PLACE(dwCx) ZT_ROW_PLACE(dwCy) ZT_ROW_PLACE(dwBinX) ZT_ROW_PLACE(dwBinY)
ZT_ROW_PLACE(ztMosaic) ZT_ROW_PLACE(dwRDO) ZT_ROW_PLACE(minCy) ZT_ROW_PLACE(swBinX)
ZT_ROW_PLACE(swBinY) ZT_ROW_PLACE(HblackL) ZT_ROW_PLACE(HgapL) ZT_ROW_PLACE(Horigin)
ZT_ROW_PLACE(HgapR) ZT_ROW_PLACE(HblackR) ZT_ROW_PLACE(Htotal) ZT_ROW_PLACE(VblackT)
ZT_ROW_PLACE(VgapT) ZT_ROW_PLACE(Vorigin) ZT_ROW_PLACE(VgapB) ZT_ROW_PLACE(VblackB)
ZT_ROW_PLACE(HgarbL) ZT_ROW_PLACE(HgarbR) ZT_ROW_PLACE(VgarbT) ZT_ROW_PLACE(VgarbB)
ZT_ROW_PLACE(TG_Freq) ZT_ROW_PLACE(TG_FreqNext) ZT_ROW_PLACE(Clamp) ZT_ROW_PLACE(Gain)
ZT_ROW_PLACE(Vsub) ZT_ROW_PLACE(MULT) ZT_ROW_PLACE(dwSkpX) ZT_ROW_PLACE(dwSkpY)
ZT_ROW_PLACE(HSSEL) ZT_ROW_PLACE(CH_REV) ZT_ROW_PLACE(Frequency)
#undef ZT_ROW_PLACE
// The word after "Htotal": the record's total lines.
constexpr size_t HtotalNext = offsetof(ZtModeRecord, total_lines);
}  // namespace ztrow
constexpr uint32_t kZtRdoEightBit = 0x08;
constexpr uint32_t kZtRdoSensorWindow = 0x10;
constexpr uint32_t kZtRdoSecondSet = 0x20;

// Row m of the context's mode table (null beyond the 64 rows).
uint8_t* ztModeRowOf(_CAMERA* camera, uint32_t mode);
[[nodiscard]] uint32_t ztRowWord(const uint8_t* row, size_t place);
void ztSetRowWord(uint8_t* row, size_t place, uint32_t value);
double ztRowReal(const uint8_t* row, size_t place);
void ztSetRowReal(uint8_t* row, size_t place, double value);

// ---- mode records -----------------------------------------------------------
// What the sensor layer reads of a mode record: the region, exposure, gain
// and effective bit depth, the row's "Htotal" and the 8-bit flag of its
// "dwRDO", the frame lines, the sensor units per image step and the ring slot
// as the context id. The 10-bit packing and the active starts stay 0.
void ztSalSettingsOf(const TGModeDescriptor& record, SAL_SettingsRecord* settings);

// ---- the bridge's state in the context ----------------------------------------
// One region of the region table: its first word is the first row.
struct DeviceSalRegion {
  uint32_t offset_y;
  uint32_t height;
  uint32_t offset_x;
  uint32_t width;
  uint32_t active;
};
constexpr uint32_t kDeviceSalRegionCount = 8;

// What the frame black-level calculators (place 6) keep and read besides
// the current mode record: the paced sensor temperature and the per-camera
// calibration the family's set-up stores.
struct DeviceSalBlackLevelInputs {
  float temperature;             // the last sensor temperature read, degrees Celsius
  uint32_t reserved;
  uint64_t temperature_stamp;    // the frame time stamp of that read
  uint32_t ev_c[2];              // EV76C5x0: C0, C1 (the first pair)
  uint32_t ev_b[2];              // EV76C5x0: B0, B1 (the second pair)
  uint32_t ev_break;             // EV76C5x0: the break point A (0: the first pair applies)
  uint32_t python_offset;        // PYTHON1300: add the gain-dependent offset
  uint64_t calibration_kind;     // CMV2000/CMV4000: 15 when the four values below hold
  // CMV2000/CMV4000: offset and slope at 25 MHz, offset and slope at 48 MHz
  // (the zk family's BL25_offset, BL25_slope, BL48_offset, BL48_slope).
  float calibration[4];
};

struct DeviceSalState {
  uint32_t change_in_progress;   // single changes neither stop nor restart
  uint32_t second_mode_set;      // rows past the mode count are in use
  uint32_t reinitialise_request;
  uint32_t horizontal_change;    // the correctors hear "width"
  uint32_t vertical_change;      // the correctors hear "height"
  uint32_t current_mode;
  uint32_t mode_counter;
  uint32_t gain_clock_index;     // 0-3
  uint32_t region_count;         // entry 20's last answer
  uint32_t last_region[4];       // offset x, offset y, width, height
  uint32_t min_gap;              // the profile's "MinGap"
  float limit_minimum;           // entry 26's answers
  float limit_maximum;
  DeviceSalRegion regions[kDeviceSalRegionCount];
  TGModeDescriptor current;
  TGModeDescriptor previous;
  DeviceSalBlackLevelInputs black_level;
};
// Placed as the family context table's "sal_bridge_state" block.
constexpr size_t kDeviceSalStateOffset = ztctx::sal_bridge_state_offset;
static_assert(sizeof(DeviceSalState) <= ztctx::sal_bridge_state_size);
static_assert(kDeviceSalStateOffset % alignof(DeviceSalState) == 0);

DeviceSalState* ztSalStateOf(_CAMERA* camera);

// ---- the sensor layer's context call -----------------------------------------
// Installed by the sensor layer at start-up (null removes it); answers the
// previous one. Without one, the bridge does not tell the FPGA.
typedef int32_t (*ZtSalContextCallFn)(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                                      const SAL_SettingsRecord* record) __attribute__((warn_unused_result));
ZtSalContextCallFn ztSetSalContextCall(ZtSalContextCallFn call);

// Operation types of the places.
typedef int32_t (*DeviceSalHandleFn)(ZTDEVICEHANDLE* handle) __attribute__((warn_unused_result));
typedef int32_t (*DeviceSalContextFn)(ZTDEVICEHANDLE* handle, _CAMERA* camera) __attribute__((warn_unused_result));
typedef int32_t (*DeviceSalSetModeFn)(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                                      TGModeDescriptor* record) __attribute__((warn_unused_result));
typedef int32_t (*DeviceSalApplyModeFn)(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                                        uint32_t exposure_us, uint32_t mode, uint32_t offset_x,
                                        uint32_t offset_y, uint32_t width, uint32_t height) __attribute__((warn_unused_result));
typedef int32_t (*DeviceSalValueFn)(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value) __attribute__((warn_unused_result));
typedef int32_t (*DeviceSalGainFn)(ZTDEVICEHANDLE* handle, _CAMERA* camera, double gain_db) __attribute__((warn_unused_result));
typedef int32_t (*DeviceSalCountFn)(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t* count) __attribute__((warn_unused_result));
// Estimates the frame's black level into the frame record.
typedef int32_t (*DeviceSalBlackLevelFn)(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                                         ZtFrameRecord* frame) __attribute__((warn_unused_result));

extern "C" {

// Sensor-layer result -> kvAPI code (0 0, 1 11, 2 21, 3 3, 4 40, 5 26,
// 6 49, else 1000).
[[nodiscard]] int32_t ParseSALErrorToAPIError(int32_t result);

[[nodiscard]] int32_t DeviceSal_StartVideoStream(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t DeviceSal_StopVideoStream(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t DeviceSal_EnableSensor(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t DeviceSal_DisableSensor(ZTDEVICEHANDLE* handle, _CAMERA* camera);
[[nodiscard]] int32_t DeviceSal_DisableDevice(ZTDEVICEHANDLE* handle, _CAMERA* camera);
// Writes 0 into the frame record's black level (sensor types without their
// own estimate).
[[nodiscard]] int32_t DeviceSal_FrameBlackLevel(ZTDEVICEHANDLE* handle, _CAMERA* camera, ZtFrameRecord* frame);
// KV_NOT_IMPLEMENTED (26).
[[nodiscard]] int32_t DeviceSal_Unsupported(ZTDEVICEHANDLE* handle, _CAMERA* camera);

// A whole mode record to the sensor.
[[nodiscard]] int32_t DeviceSal_SetMode(ZTDEVICEHANDLE* handle, _CAMERA* camera, TGModeDescriptor* record);
// Builds the next mode record from mode row `mode` and sets it.
[[nodiscard]] int32_t DeviceSal_ApplyMode(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t exposure_us,
                            uint32_t mode, uint32_t offset_x, uint32_t offset_y, uint32_t width,
                            uint32_t height);
// The record's geometry from a window (the record's row must be filled).
void DeviceSal_ComputeModeGeometry(_CAMERA* camera, uint32_t offset_x, uint32_t offset_y,
                                   uint32_t width, uint32_t height, TGModeDescriptor* record);

// Single changes. Width and offset x must be multiples of 4, height and
// offset y even (11 before any sensor entry is called).
[[nodiscard]] int32_t DeviceSal_SetExposure(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t exposure_us);
[[nodiscard]] int32_t DeviceSal_SetOffsetX(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value);
[[nodiscard]] int32_t DeviceSal_SetOffsetY(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value);
[[nodiscard]] int32_t DeviceSal_SetWidth(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value);
[[nodiscard]] int32_t DeviceSal_SetHeight(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value);
[[nodiscard]] int32_t DeviceSal_SetGain(ZTDEVICEHANDLE* handle, _CAMERA* camera, double gain_db);

// Regions.
[[nodiscard]] int32_t DeviceSal_SelectRegion(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value);
[[nodiscard]] int32_t DeviceSal_SetRegionValue(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t value);
[[nodiscard]] int32_t DeviceSal_GetRegionCount(ZTDEVICEHANDLE* handle, _CAMERA* camera, uint32_t* count);

}  // extern "C"
