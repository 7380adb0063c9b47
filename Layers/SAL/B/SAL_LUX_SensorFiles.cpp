// The parts of the LUX13HS, LUX160 and LUX19HS sensor files that they
// share: power-stage tables, the mode list, the Initialize frame and the
// fill of the family slots.
#include "Layers/SAL/B/SAL_LUX_SensorFiles.h"

#include <array>
#include <cstddef>
#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_LUX.h"
#include "Layers/SAL/B/SAL_PCIe_Common.h"
#include "platform/hardware_wait.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

// ---------------------------------------------------------------------------
// Tables

namespace {

// Holds what three LUX sensor files have in common, so that each one supplies only a description
// and two callbacks. The power tables are built at compile time from one list of rows.
// SAL_LUX_RunSensorFileInitialize stores pointers to the tables in the context, fills the
// line-period range, and runs the common start-up, the sensor's steps, the frame buffer and the
// closing register, stopping at the first reported failure. The handlers it calls through slots
// must already be installed, which SAL_LUX_FillFamilySlots does for the family's own.
constexpr size_t kPowerColumns = 3;

// One line of sal_lux_power.def.
struct PowerRow {
  uint32_t dac_select;
  uint32_t dac_addr;
  uint32_t dac_channel;
  uint32_t voltage_calculator;
  // Indexed by SAL_LUX_PowerColumn, so the order is LUX13HS, LUX160, LUX19HS. The other fields of
  // a row are the same for the three sensors.
  double volts[kPowerColumns];
  uint32_t ldac;
  uint32_t power_enable;
};

// Each SAL_LUX_POWER_ROW line of the included list expands to one initialiser. The macro is
// defined just for this include and removed afterwards.
constexpr PowerRow kPowerRows[] = {
#define SAL_LUX_POWER_ROW(select, addr, channel, calculator, v13hs, v160, v19hs, ldac, enable) \
  {select, addr, channel, calculator, {v13hs, v160, v19hs}, ldac, enable},
#include "Layers/SAL/B/sal_lux_power.def"
#undef SAL_LUX_POWER_ROW
};
static_assert(std::size(kPowerRows) == SAL_LUX_POWER_STEPS, "sal_lux_power.def holds 19 rows");

// Picks one sensor's voltage out of every row and copies the shared fields, all during
// compilation. The last field of each step is 0.
template <size_t Column>
constexpr std::array<PowerStageStep, SAL_LUX_POWER_STEPS> PowerColumn() {
  std::array<PowerStageStep, SAL_LUX_POWER_STEPS> steps{};
  for (size_t i = 0; i < SAL_LUX_POWER_STEPS; ++i) {
    const PowerRow& row = kPowerRows[i];
    // Filled by position, so this order must follow the fields of PowerStageStep.
    steps[i] = {row.dac_select, row.dac_addr, row.dac_channel, row.voltage_calculator,
                row.volts[Column], row.ldac, row.power_enable, 0};
  }
  return steps;
}

// The position in this array is the numeric value of the enumerator; a new sensor needs its column
// in the same place here, in PowerRow and in the enum.
constexpr std::array<std::array<PowerStageStep, SAL_LUX_POWER_STEPS>, kPowerColumns> kPowerTables =
    {PowerColumn<0>(), PowerColumn<1>(), PowerColumn<2>()};

}  // namespace

const PowerStageStep* SAL_LUX_PowerStages(SAL_LUX_PowerColumn column) {
  // There is no range check, so column must be one of the enumerators. The table has static
  // storage, so the context can keep the pointer and nobody frees it.
  return kPowerTables[static_cast<size_t>(column)].data();
}

// Binning 1 with pattern 1 or 2, decimation 1 with pattern 1 or 2.
const BinDecEntry SAL_LUX_SensorModes[SAL_LUX_SENSOR_MODE_COUNT] = {
    {1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 2}, {1, 1, 2, 1, 1, 1}, {1, 1, 2, 1, 1, 2}};
const uint32_t SAL_LUX_SensorModeParams[SAL_LUX_SENSOR_MODE_COUNT * SAL_LUX_MODE_FIELDS] = {};

// ---------------------------------------------------------------------------
// Initialize

namespace {

constexpr uint32_t kExposureModeTimed = 1;
constexpr float kGainStepUnity = 1.0f;
constexpr uint32_t kFrameBufferKindStarted = 1;
constexpr uint32_t kFrameBufferKindCommon = 2;
constexpr uint32_t kFrameBufferPauseMs = 10;

// The frame buffer's wait: read, 10 ms, then the bound (the operation
// timer, or 5000 ms of its own while the timer is disarmed), then the bits.
constexpr KvPollRule kFrameBufferRule = {KV_POLL_TIMER_FIRST, KV_POLL_PAUSE_NONE, 0, 1};

// Sets everything the later steps may take from the context, before any slot is called. The
// sensor's own callback comes last so that it can override the shared values.
void SetContext(SAL_Context* ctx, const SAL_LUX_SensorFileInit& init) {
  ctx->definition.ExposureMode.value = kExposureModeTimed;
  ctx->lux_analog_gain_step = kGainStepUnity;
  ctx->sensor_mode_table = SAL_LUX_SensorModes;
  ctx->sensor_mode_count = SAL_LUX_SENSOR_MODE_COUNT;
  ctx->sensor_mode_params = SAL_LUX_SensorModeParams;
  ctx->power_stage_table = SAL_LUX_PowerStages(init.power);
  ctx->power_stage_table_size = SAL_LUX_POWER_TABLE_BYTES;
  if (init.set_context != nullptr) init.set_context(ctx);
}

// SensorLinePeriod's range from its getters, the value at the minimum.
[[nodiscard]] int32_t FillLinePeriodRange(SAL_Context* ctx, const SAL_LUX_SensorFileInit& init) {
  // A reference into the definition: the getters write straight into the stored range.
  SAL_FeatureRangeF32& period = ctx->definition.SensorLinePeriod;
  const int32_t min = SAL_Kit_CallSlot(ctx->handlers.GetSensorLinePeriod_Min, ctx, &period.min);
  // Without the flag a failing getter is neither logged nor reported; start-up continues with
  // whatever min and max then hold.
  if (min != GC_ERR_SUCCESS && init.line_period_range_failure_ends) {
    return SAL_Kit_Expect(init.file, min, init.function, init.lines.line_period_min);
  }
  const int32_t max = SAL_Kit_CallSlot(ctx->handlers.GetSensorLinePeriod_Max, ctx, &period.max);
  if (max != GC_ERR_SUCCESS && init.line_period_range_failure_ends) {
    return SAL_Kit_Expect(init.file, max, init.function, init.lines.line_period_max);
  }
  period.value = period.min;
  return GC_ERR_SUCCESS;
}

// Register 74 itself tells which kind of buffer the camera has, and exactly one of three paths
// follows: start it and wait, leave it to the common handler, or switch it off.
[[nodiscard]] int32_t StartFrameBuffer(SAL_Context* ctx, const SAL_LUX_SensorFileInit& init) {
  const SAL_LUX_InitLines& lines = init.lines;
  uint32_t word = 0;
  int32_t r = SAL_Kit_ReadCameraRegister(ctx, SAL_LUX_REG_FRAME_BUFFER, &word);
  if (r != GC_ERR_SUCCESS) {
    return SAL_Kit_Expect(init.file, r, init.function, lines.frame_buffer_read);
  }
  // The shift leaves the top three bits, a kind from 0 to 7: a word of 0x20000003 gives 1 and
  // 0x40000000 gives 2.
  const uint32_t kind = word >> SAL_LUX_FRAME_BUFFER_KIND_SHIFT;
  if (kind == kFrameBufferKindStarted) {
    r = SAL_Kit_WriteCameraRegister(ctx, SAL_LUX_REG_FRAME_BUFFER, init.frame_buffer_enable);
    if (r != GC_ERR_SUCCESS) {
      return SAL_Kit_Expect(init.file, r, init.function, lines.frame_buffer_enable);
    }
    // One poll round. Both ready bits must be set, so a status of 0x1 keeps waiting and 0x3 ends
    // the wait; a failed read hands back its own code.
    const auto ready = [&](bool* done) -> int32_t {
      uint32_t status = 0;
      const int32_t read = SAL_Kit_ReadCameraRegister(ctx, SAL_LUX_REG_FRAME_BUFFER, &status);
      if (read != GC_ERR_SUCCESS) return read;
      // The pause sits here because kFrameBufferRule has none. It follows every successful read,
      // even one that already shows the buffer ready.
      Sleep(kFrameBufferPauseMs);
      *done = (status & SAL_LUX_FRAME_BUFFER_READY) == SAL_LUX_FRAME_BUFFER_READY;
      return GC_ERR_SUCCESS;
    };
    r = KvHardwareWait_Poll(ctx->op_timer, init.function, kFrameBufferRule, ready);
    return SAL_Kit_Expect(init.file, r, init.function, lines.frame_buffer_wait);
  }
  if (kind == kFrameBufferKindCommon) {
    return SAL_Kit_Expect(init.file, SAL_Common_SetFrameBufferEnabled(ctx, 1), init.function,
                          lines.frame_buffer_common);
  }
  // Reached for kind 0 and kinds 3 to 7. The text goes through "%s" so that a percent sign in it
  // is not taken as a format.
  if (init.frame_buffer_warning != nullptr) KV_LOG(KV_DL_WARNING, "%s", init.frame_buffer_warning);
  r = SAL_Kit_WriteCameraRegister(ctx, SAL_LUX_REG_FRAME_BUFFER, SAL_LUX_FRAME_BUFFER_DISABLED);
  return SAL_Kit_Expect(init.file, r, init.function, lines.frame_buffer_disable);
}

}  // namespace

int32_t SAL_LUX_RunSensorFileInitialize(SAL_Context* ctx, const SAL_LUX_SensorFileInit& init) {
  const SAL_LUX_InitLines& lines = init.lines;
  if (ctx == nullptr) return SAL_Kit_CtxZero(init.file, init.function, lines.ctx);

  // Has to precede the getters and the common start-up, which work on this context.
  SetContext(ctx, init);
  int32_t r = FillLinePeriodRange(ctx, init);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_Expect(init.file, SAL_Common_Initialize(ctx), init.function, lines.common);
  if (r != GC_ERR_SUCCESS) return r;
  // Called without a null check, unlike set_context, so every description must supply
  // sensor_steps.
  r = init.sensor_steps(ctx);
  if (r != GC_ERR_SUCCESS) return r;
  // The same flag that makes the sensor files skip their bring-up also keeps register 74 untouched
  // here.
  if (ctx->sensor_init_disabled == 0) {
    r = StartFrameBuffer(ctx, init);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Sends the mode stored in the context, which SetContext put at 1 before the common start-up.
  if (init.exposure_mode_after_frame_buffer) {
    r = SAL_Kit_Expect(init.file,
                       SAL_Kit_CallSlot(ctx->handlers.SetExposureMode, ctx,
                                        ctx->definition.ExposureMode.value),
                       init.function, lines.exposure_mode);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Written even when sensor initialisation is disabled, but not after a step that ended
  // Initialize.
  return SAL_Kit_Expect(init.file,
                        SAL_Kit_WriteCameraRegister(ctx, SAL_LUX_REG_FINAL,
                                                    init.final_register_value),
                        init.function, lines.final_register);
}

// Both calls log the same line number, so the log alone does not tell which of the two counts
// failed by its line.
int32_t SAL_LUX_ResetFrameCounts(const SAL_SensorFile& file, SAL_Context* ctx,
                                 const char* function, int line) {
  if (ctx == nullptr) return SAL_Kit_CtxZero(file, function, line);
  const int32_t r = SAL_Kit_Expect(
      file, SAL_Kit_CallSlot(ctx->handlers.SetAcquisitionFrameCount, ctx, 0u), function, line);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_Kit_Expect(file, SAL_Kit_CallSlot(ctx->handlers.SetAcquisitionBurstFrameCount, ctx, 1u),
                        function, line);
}

// ---------------------------------------------------------------------------
// Fill

void SAL_LUX_FillFamilySlots(SAL_Context* ctx, bool with_test_pattern) {
  if (ctx == nullptr) return;
  // Only the slots named below change; others, such as SetOffsetX and SetWidth, keep the handler
  // they had.
  SAL_Handlers& s = ctx->handlers;
  s.SetExposureMode = &SAL_LUX_SetExposureMode;
  s.SetExposureTime = &SAL_LUX_SetExposureTime;
  s.GetExposureTime = &SAL_LUX_GetExposureTime;
  s.GetExposureTime_Min = &SAL_LUX_GetExposureTime_Min;
  s.GetExposureTime_Max = &SAL_LUX_GetExposureTime_Max;
  s.SetGainSelector = &SAL_LUX_SetGainSelector;
  s.SetGain = &SAL_LUX_SetGain;
  s.GetGain = &SAL_LUX_GetGain;
  s.SetSensorLinePeriod = &SAL_LUX_SetSensorLinePeriod;
  s.GetSensorLinePeriod = &SAL_LUX_GetSensorLinePeriod;
  s.GetSensorLinePeriod_Min = &SAL_LUX_GetSensorLinePeriod_Min;
  s.GetSensorLinePeriod_Max = &SAL_LUX_GetSensorLinePeriod_Max;
  s.SetHeight = &SAL_LUX_SetHeight;
  s.IsHeight_Settable = &SAL_LUX_IsHeight_Settable;
  s.SetOffsetY = &SAL_LUX_SetOffsetY;
  s.IsOffsetY_Settable = &SAL_LUX_IsOffsetY_Settable;
  s.SetSensorBitDepth = &SAL_LUX_SetSensorBitDepth;
  s.SetSensorRegister = &SAL_LUX_SetSensorRegister;
  s.GetSensorRegister = &SAL_LUX_GetSensorRegister;
  // When false, both slots keep their present handlers, so those must have been installed before
  // this call.
  if (with_test_pattern) {
    s.SetTestPattern = &SAL_LUX_SetTestPattern;
    s.SetTestPatternGeneratorSelector = &SAL_LUX_SetTestPatternGeneratorSelector;
  }
}
