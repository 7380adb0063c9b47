// What the LUX13HS, LUX160 and LUX19HS sensor files share:
//  - their power-stage tables, 19 rows each (sal_lux_power.def), which
//    SAL_LUX_InitializeSensor walks through SAL_CMV_PowerStageInit;
//  - the sensor mode list (4 rows, the same for the three sensors) and the
//    zeroed per-mode records;
//  - the frame of their Initialize: the context values, the line-period
//    range, the common start-up, the sensor's own steps, the frame buffer by
//    its kind, the sensor's closing steps and register 87;
//  - the fill of the family handlers (SAL_LUX.h) into a camera's slots.
//
// Camera registers (unit 4) written here:
//   74  frame buffer: kind in bits 29 to 31 (read); the sensor's enable word
//       starts a kind-1 buffer, which is ready when bits 0 and 1 read 1; the
//       disabled word switches any kind but 1 and 2 off;
//   87  written last with the sensor's value.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"

// The sensor columns of the power-stage tables.
enum class SAL_LUX_PowerColumn : uint32_t { k13HS = 0, k160 = 1, k19HS = 2 };

inline constexpr uint32_t SAL_LUX_POWER_STEPS = 19;
inline constexpr uint32_t SAL_LUX_POWER_TABLE_BYTES = SAL_LUX_POWER_STEPS * sizeof(PowerStageStep);
static_assert(SAL_LUX_POWER_TABLE_BYTES == 760, "a LUX power table is 19 rows of 40 bytes");

// The power-stage table of one sensor (SAL_LUX_POWER_STEPS rows).
const PowerStageStep* SAL_LUX_PowerStages(SAL_LUX_PowerColumn column);

// The sensor mode list and its per-mode records (five zero words each).
inline constexpr uint32_t SAL_LUX_SENSOR_MODE_COUNT = 4;
inline constexpr uint32_t SAL_LUX_MODE_FIELDS = 5;
extern const BinDecEntry SAL_LUX_SensorModes[SAL_LUX_SENSOR_MODE_COUNT];
extern const uint32_t SAL_LUX_SensorModeParams[SAL_LUX_SENSOR_MODE_COUNT * SAL_LUX_MODE_FIELDS];

// Camera registers of the sensor files.
inline constexpr uint32_t SAL_LUX_REG_FRAME_BUFFER = 74;
inline constexpr uint32_t SAL_LUX_REG_FINAL = 87;

inline constexpr uint32_t SAL_LUX_FRAME_BUFFER_KIND_SHIFT = 29;
inline constexpr uint32_t SAL_LUX_FRAME_BUFFER_READY = 0x3u;  // bits 0 and 1
// The word of a frame buffer that stays off, the same for the three sensors.
inline constexpr uint32_t SAL_LUX_FRAME_BUFFER_DISABLED = 0x2C71C6u;

// Where the failure forms of an Initialize point.
struct SAL_LUX_InitLines {
  int ctx;
  int line_period_min;
  int line_period_max;
  int common;
  int frame_buffer_read;
  int frame_buffer_enable;
  int frame_buffer_wait;
  int frame_buffer_common;
  int frame_buffer_disable;
  int exposure_mode;
  int final_register;
};

// One sensor's Initialize.
struct SAL_LUX_SensorFileInit {
  SAL_SensorFile file;
  const char* function;                   // the handler's name in the forms
  SAL_LUX_PowerColumn power;
  uint32_t frame_buffer_enable;           // register 74 word of a kind-1 buffer
  const char* frame_buffer_warning;       // logged before the disabled word; null: none
  uint32_t final_register_value;          // register 87
  bool line_period_range_failure_ends;    // a failing range getter ends Initialize
  bool exposure_mode_after_frame_buffer;  // the SetExposureMode slot after the frame buffer
  void (*set_context)(SAL_Context* ctx);  // the sensor's own context values; null: none
  // The sensor's steps after the common start-up: an answer other than 0
  // ends Initialize with it (the steps log their own forms).
  int32_t (*sensor_steps)(SAL_Context* ctx);
  SAL_LUX_InitLines lines;
};

// Initialize of a LUX13HS, LUX160 or LUX19HS camera:
//  1. ExposureMode 1, analog gain step 1, the mode list and records, the
//     power-stage table, then the sensor's own values;
//  2. the SensorLinePeriod minimum and maximum through their getter slots,
//     the value := the minimum;
//  3. SAL_Common_Initialize;
//  4. the sensor's steps;
//  5. unless sensor_init_disabled, the frame buffer by its kind: 1 the
//     enable word and the wait for bits 0 and 1 (read, 10 ms, then the
//     bound: the operation timer, at most 5000 ms while it is disarmed;
//     -1011), 2 SAL_Common_SetFrameBufferEnabled with 1, any other the
//     disabled word;
//  6. the SetExposureMode slot with the stored mode (when the sensor asks);
//  7. register 87 := the sensor's value.
// The first failing step answers its code after its Expected form; null
// context -1009.
[[nodiscard]] int32_t SAL_LUX_RunSensorFileInitialize(SAL_Context* ctx, const SAL_LUX_SensorFileInit& init);

// The SetAcquisitionFrameCount slot with 0, then the
// SetAcquisitionBurstFrameCount slot with 1; a failure logs the Expected form
// at line and ends the step.
[[nodiscard]] int32_t SAL_LUX_ResetFrameCounts(const SAL_SensorFile& file, SAL_Context* ctx,
                                 const char* function, int line);

// Installs the family handlers of SAL_LUX.h: exposure mode and time with its
// getters, gain selector, gain and its getter, line period with its getters,
// height and vertical offset with their checks, bit depth and the two
// sensor-register stubs; with_test_pattern also the test pattern and its
// generator selector (the LUX13HS keeps the common ones).
void SAL_LUX_FillFamilySlots(SAL_Context* ctx, bool with_test_pattern);
