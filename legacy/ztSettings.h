// Settings API of the legacy library: modes and their descriptions, exposure
// and region, frame timing and frame rate, gain, trigger, LEDs, GPIO lines,
// flash mode, extensions, factory information, look-up table, timestamps,
// cooling and temperatures, bad-pixel correction, frame counters and the
// flat-field (shading) tables. Each zt function follows the common frame of
// the library (trace points, handle check, argument checks, context form,
// entry call, release) and delegates to the camera function table wherever a
// family decides.
#pragma once

#include <cstddef>
#include <cstdint>

#include "legacy/w5api.h"
#include "legacy/ztAcquisition.h"

// ---------------------------------------------------------------------------
// Records exchanged with callers and with the family entries.

// The mode descriptor of a mode: the first seven words of its mode record.
struct ZtModeDescriptor {
  uint32_t width;
  uint32_t height;
  uint32_t fields;        // 1 = progressive
  uint32_t bin_x;
  uint32_t bin_y;
  uint32_t color_filter;  // 0 to 6: "BW", "RGGB", "CMYG", "RGR", "BGGR", "GRBG", "GBRG"
  uint32_t flags;         // bit 3: 8 bits per pixel
};
static_assert(sizeof(ZtModeDescriptor) == 28);
constexpr uint32_t kZtModeFlag8Bit = 1u << 3;
constexpr uint32_t kZtColorFilterCount = 7;

// The extended mode descriptor: the first 168 bytes of a mode record.
struct ZtModeDescriptorEx {
  ZtModeDescriptor base;
  uint32_t min_cy;
  uint32_t sw_bin_x;
  uint32_t sw_bin_y;
  char description[64];
  uint32_t layout[16];  // horizontal and vertical layout words
};
static_assert(sizeof(ZtModeDescriptorEx) == 168);

// The extended mode record of ztSetModeEx and ztGetModeEx.
struct ZtModeEx {
  uint32_t size;
  uint32_t exposure;
  uint32_t mode;
  uint32_t offset_x;
  uint32_t offset_y;
  uint32_t width;
  uint32_t height;
  uint32_t family_fields[25];
};
static_assert(sizeof(ZtModeEx) == 128);

// The trigger record of ztSetTriggerEx.
struct ZtTriggerRecord {
  uint32_t size;
  uint32_t mode;
  uint16_t negative;
  uint16_t apply;  // set the current mode again (families other than zt)
};
static_assert(sizeof(ZtTriggerRecord) == 12);

// The shading record: the offset and gain tables of a flat-field correction,
// each width x (height + 16) entries allocated with malloc by the shading
// functions (a previous table in the record is freed first; the caller frees
// the last ones). A gain of 16384 is 1.0.
struct ZtShadingData {
  uint32_t width;
  uint32_t height;
  uint16_t* offsets;
  uint16_t* gains;
};
constexpr uint16_t kZtShadingUnityGain = 16384;
constexpr uint32_t kZtShadingGainLimit = 32767;
constexpr uint32_t kZtShadingMaxLevel = 4000;
constexpr uint32_t kZtShadingMinLevel = 255;

// Size of each of the four factory-information texts a caller passes.
constexpr uint32_t kZtFactoryInfoTextSize = 256;
// Size of the mode text of ztGetModeDescriptorString before it is copied.
constexpr uint32_t kZtModeTextSize = 128;
// The completion wait of the single settings: calls and the sleep between.
constexpr uint32_t kZtSetModeCompleteCalls = 1000;
constexpr uint32_t kZtSetModeCompleteSleepMs = 1;

// ---------------------------------------------------------------------------
// Settings kept in the context.

struct ZtSettingsState {
  uint32_t mode;
  uint32_t exposure;
  uint32_t min_exposure;
  uint32_t max_exposure;
  uint32_t offset_x;
  uint32_t offset_y;
  uint32_t width;
  uint32_t height;
  // Written by the family; the fourth word of each group is a float: the
  // frame time and the longest frame time in seconds.
  uint32_t mode_timing[4];
  uint32_t mode_timing_max[4];
  float requested_fps;
  // The exposure granularity a family reports (za: the sensor's row time).
  uint32_t exposure_step_us;
  uint32_t pixel_clock_mhz;  // families other than ze (which keep Hz)
  uint32_t raw_gain;         // 16 bits used
  float gain_value;
  uint32_t trigger_mode;     // 0 to 4
  uint32_t trigger_negative;
  uint32_t trigger_option;   // bit 4 of the mode the caller gave
  uint32_t flash_mode;
  // Kept for the set and get sides of the third-generation API.
  int32_t shutter_type;            // 0 global, 1 rolling, 2 global reset release
  uint32_t rgb32_alpha;            // alpha value of the 32-bit RGB output
  uint16_t output_channel_count;   // sensor output channels
  uint16_t ze_feature_switch;      // ze sensor feature 2
  uint32_t ze_feature_value;       // ze sensor feature 1
  // The timing profile's horizontal layout, for the reference columns of
  // the shading calculation ("Hdummy", "HblackRight", "HblackLeft",
  // "Htotal").
  uint32_t h_dummy;
  uint32_t h_black_right;
  uint32_t h_black_left;
  uint32_t h_total;
  // The zf family's extended-feature value ("ext_feature").
  uint32_t zf_ext_feature_value;
};
constexpr size_t kZtSettingsStateOffset = 40000;
static_assert(kZtSettingsStateOffset >=
              kZtAcquisitionStateOffset + sizeof(ZtAcquisitionState));
static_assert(kZtSettingsStateOffset + sizeof(ZtSettingsState) <=
              offsetof(_CAMERA, event_63896));
ZtSettingsState* ztSettingsStateOf(_CAMERA* camera);
// Records the mode a camera runs from now on, as the settings API reports
// it and re-applies it: mode, exposure and window.
void ztRecordCurrentMode(_CAMERA* camera, uint32_t mode, uint32_t exposure, uint32_t offset_x,
                         uint32_t offset_y, uint32_t width, uint32_t height);

// The context's mode table: 64 rows of 640 bytes that the profile parser
// fills; the flags word ("dwRDO", byte 24 of a row) carries the RAW flag in
// bit 5. It sits on bytes that no family uses (the family context table,
// legacy/ztFamilyContext.def); the zf family's "ModeCnt" counts its rows.
constexpr size_t kZtModeTableOffset = ztctx::mode_rows_offset;
constexpr uint32_t kZtModeTableRows = 64;
constexpr uint32_t kZtModeRowSize = 640;
constexpr size_t kZtModeRowFlagsOffset = 24;
constexpr uint32_t kZtModeFlagRaw = 1u << 5;
static_assert(size_t{kZtModeTableRows} * kZtModeRowSize == ztctx::mode_rows_size);
// The flags word of a mode row (null beyond the table).
uint32_t* ztModeRowFlagsOf(_CAMERA* camera, uint32_t mode);

// The model codes whose shading gains keep unity on the reference columns
// (product data, legacy/ztShadingReferenceModels.def, shipped empty).
struct ZtModelCodeList {
  const uint32_t* codes;
  size_t count;
};
// Replaces the list (null restores the built-in one) and answers the previous.
const ZtModelCodeList* ztSetShadingReferenceModels(const ZtModelCodeList* list);

// The mode text of a descriptor into text (size bytes, always terminated):
// 0, or 11 for a colour filter beyond the name table or no room.
[[nodiscard]] int32_t ztFormatModeText(uint32_t mode, const ZtModeDescriptor& descriptor, bool raw,
                         char* text, size_t size);

extern "C" {

[[nodiscard]] int32_t ztResetHardware(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t ztGetModeDescriptor(ZTDEVICEHANDLE* handle, uint32_t mode, ZtModeDescriptor* out);
[[nodiscard]] int32_t ztGetModeDescriptorString(ZTDEVICEHANDLE* handle, uint32_t mode, char* text,
                                  uint32_t length);
[[nodiscard]] int32_t ztGetModeDescriptorEx(ZTDEVICEHANDLE* handle, uint32_t mode, ZtModeDescriptorEx* out);
[[nodiscard]] int32_t ztGetCurrentModeDescriptorEx(ZTDEVICEHANDLE* handle, ZtModeDescriptorEx* out);
[[nodiscard]] uint32_t ztIsCooledCamera(ZTDEVICEHANDLE* handle);
[[nodiscard]] uint32_t ztIsColorCamera(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t ztGetModeSkipping(ZTDEVICEHANDLE* handle, uint32_t mode, uint32_t* first,
                          uint32_t* second, uint32_t* third);
[[nodiscard]] int32_t ztSetMode(ZTDEVICEHANDLE* handle, uint32_t exposure, uint32_t mode, uint32_t offset_x,
                  uint32_t offset_y, uint32_t width, uint32_t height);
[[nodiscard]] uint32_t ztGetExposure(ZTDEVICEHANDLE* handle);
[[nodiscard]] uint32_t ztGetMinExposure(ZTDEVICEHANDLE* handle);
[[nodiscard]] uint32_t ztGetMaxExposure(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t ztSetModeEx(ZTDEVICEHANDLE* handle, ZtModeEx* record);
[[nodiscard]] int32_t ztGetModeEx(ZTDEVICEHANDLE* handle, ZtModeEx* record);
[[nodiscard]] int32_t ztIsSetModeComplete(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t ztSetExposure(ZTDEVICEHANDLE* handle, uint32_t exposure);
[[nodiscard]] int32_t ztSetOffsetX(ZTDEVICEHANDLE* handle, uint32_t value);
[[nodiscard]] int32_t ztSetOffsetY(ZTDEVICEHANDLE* handle, uint32_t value);
[[nodiscard]] int32_t ztSetWidth(ZTDEVICEHANDLE* handle, uint32_t value);
[[nodiscard]] int32_t ztSetHeight(ZTDEVICEHANDLE* handle, uint32_t value);
[[nodiscard]] int32_t ztIsReady(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t ztGetModeTiming(ZTDEVICEHANDLE* handle, uint32_t* first, uint32_t* second,
                        uint32_t* third, uint32_t* fourth);
[[nodiscard]] uint32_t ztGetPixelClock(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t ztGetModeTimingMaximum(ZTDEVICEHANDLE* handle, uint32_t* first, uint32_t* second,
                               uint32_t* third, uint32_t* fourth);
[[nodiscard]] int32_t ztSetFPS(ZTDEVICEHANDLE* handle, float rate);
[[nodiscard]] int32_t ztGetFPS(ZTDEVICEHANDLE* handle, float* rate);
[[nodiscard]] int32_t ztGetGain(ZTDEVICEHANDLE* handle, uint16_t* raw_gain);
[[nodiscard]] int32_t ztGetGainInfo(ZTDEVICEHANDLE* handle, float* minimum, float* maximum, uint32_t* steps,
                      uint32_t* base);
[[nodiscard]] int32_t ztSetGainVal(ZTDEVICEHANDLE* handle, float gain);
[[nodiscard]] int32_t ztSetGain(ZTDEVICEHANDLE* handle, uint16_t raw_gain);
[[nodiscard]] int32_t ztSetGainAsync(ZTDEVICEHANDLE* handle, float gain);
[[nodiscard]] int32_t ztGetGainVal(ZTDEVICEHANDLE* handle, float* gain);
[[nodiscard]] int32_t ztSetLED(ZTDEVICEHANDLE* handle, uint32_t led, uint32_t value);
[[nodiscard]] int32_t ztSetTS_RST(ZTDEVICEHANDLE* handle, uint32_t first, uint32_t second, uint32_t third,
                    uint32_t fourth);
[[nodiscard]] int32_t ztInitializeShading(ZTDEVICEHANDLE* handle, ZtShadingData* record, uint32_t width,
                            uint32_t height, uint16_t offset_value, uint16_t gain_value);
[[nodiscard]] int32_t ztCalculateShading(ZTDEVICEHANDLE* handle, ZtShadingData* record, uint32_t width,
                           uint32_t height, const uint16_t* dark, const uint16_t* bright);
[[nodiscard]] int32_t ztSetTrigger(ZTDEVICEHANDLE* handle, uint32_t mode, uint32_t negative);
[[nodiscard]] int32_t ztSetTriggerEx(ZTDEVICEHANDLE* handle, const ZtTriggerRecord* record);
[[nodiscard]] int32_t ztGetTrigger(ZTDEVICEHANDLE* handle, uint32_t* mode, uint32_t* negative);
[[nodiscard]] int32_t ztSetSWTriggerValue(ZTDEVICEHANDLE* handle, uint32_t value);
[[nodiscard]] int32_t ztPingTrigger(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t ztSetGPIO(ZTDEVICEHANDLE* handle, uint32_t line, uint32_t value);
[[nodiscard]] int32_t ztGetGPIO(ZTDEVICEHANDLE* handle, uint32_t line, uint32_t* first, uint32_t* second);
[[nodiscard]] int32_t ztSetFlashMode(ZTDEVICEHANDLE* handle, uint32_t mode);
[[nodiscard]] int32_t ztGetFlashMode(ZTDEVICEHANDLE* handle, uint32_t* mode);
[[nodiscard]] int32_t ztResetCamera(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t ztSetExtention(ZTDEVICEHANDLE* handle, uint32_t id, uint32_t value);
[[nodiscard]] int32_t ztGetExtention(ZTDEVICEHANDLE* handle, uint32_t id, uint32_t* value);
[[nodiscard]] int32_t ztSetExtentionDouble(ZTDEVICEHANDLE* handle, uint32_t id, double value);
[[nodiscard]] int32_t ztGetExtentionDouble(ZTDEVICEHANDLE* handle, uint32_t id, double* value);
// Each text must have room for kZtFactoryInfoTextSize bytes.
[[nodiscard]] int32_t ztGetFactoryInfo(ZTDEVICEHANDLE* handle, char* first, char* second, char* third,
                         char* fourth, uint32_t* number);
[[nodiscard]] int32_t ztSetLUT(ZTDEVICEHANDLE* handle, const void* table);
[[nodiscard]] int32_t ztSetLUTpoint(ZTDEVICEHANDLE* handle, uint32_t index, uint32_t value);
[[nodiscard]] int32_t ztSetLUTenable(ZTDEVICEHANDLE* handle, uint32_t enable);
[[nodiscard]] int32_t ztGetTimestamp(ZTDEVICEHANDLE* handle, uint32_t* first, uint32_t* second);
[[nodiscard]] int32_t ztSetCooling(ZTDEVICEHANDLE* handle, int32_t on, float target);
[[nodiscard]] int32_t ztGetTemperature(ZTDEVICEHANDLE* handle, uint32_t* temperature);
[[nodiscard]] int32_t ztGetTemperatureEx(ZTDEVICEHANDLE* handle, float* first, float* second);
[[nodiscard]] int32_t ztGetImageSensorTemperature(ZTDEVICEHANDLE* handle, void* output);
[[nodiscard]] int32_t ztGetImageSensorTemperatureRaw(ZTDEVICEHANDLE* handle, float* output);
[[nodiscard]] int32_t ztCalibrateTemperature(ZTDEVICEHANDLE* handle, float first, float second);
[[nodiscard]] int32_t ztCalibrateTemperature2P(ZTDEVICEHANDLE* handle, float first, float second);
[[nodiscard]] int32_t ztCorrectBadPixels(ZTDEVICEHANDLE* handle, BADPIXELSTATISTICS* statistics);
[[nodiscard]] int32_t ztGetMaxBPLSize(ZTDEVICEHANDLE* handle, uint32_t* size);
[[nodiscard]] int32_t ztCheckPrivileges(ZTDEVICEHANDLE* handle);
[[nodiscard]] int32_t ztFramesCounters(ZTDEVICEHANDLE* handle, uint32_t* queued, uint32_t* second,
                         uint32_t* third);

}  // extern "C"
