// The IMX54x and IMX53x sensor file: the fill and the select overrides,
// Initialize, the sensor start-up and shut-down, and the horizontal window
// of the select groups. The readout modes are in SAL_IMX542_Modes.cpp, the
// exposure and the burst in SAL_IMX542_Exposure.cpp.
#include "Layers/SAL/B/SAL_IMX542_Handlers.h"

#include <cstdint>
#include <iterator>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_General.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common.h"
#include "Layers/SAL/B/SAL_IMX5xx_Internal.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "Layers/SAL/B/sal_imx542_init.gen.h"
#include "platform/kv_log.h"
#include "platform/os_layer.h"

namespace {

// Handed to the SAL_Kit helpers with the function name and a line constant, so a failure can be
// traced to this sensor file and to one check.
constexpr const SAL_SensorFile& kFile = SAL_IMX542_FILE;

// Source lines quoted by the failure forms, one per check.
constexpr int kLineInitCtx = 118;
constexpr int kLineInitFamily = 123;
constexpr int kLineInitCommon = 126;
constexpr int kLineInitDisable = 131;
constexpr int kLineInitClock = 137;
constexpr int kLineInitEnable = 140;
constexpr int kLineInitGain = 144;
constexpr int kLineInitReapply = 150;
constexpr int kLineInitExposureMode = 154;
constexpr int kLineInitPixelFormat = 157;
constexpr int kLineInitModes = 164;
constexpr int kLineInitBurst = 169;
constexpr int kLineInitDualAdc = 174;
constexpr int kLineInitShutter = 178;
constexpr int kLineInitDivider = 183;
constexpr int kLineInitCheck = 187;
// Filled by position, so the order here has to follow the fields of InitLines. Initialize passes
// the set to InitializeReapply, which carries out these steps for it.
constexpr sal_imx5xx::InitLines kInitLines = {kLineInitEnable,      kLineInitGain,
                                               kLineInitReapply,     kLineInitExposureMode,
                                               kLineInitPixelFormat, kLineInitModes};
constexpr int kLineEnableCtx = 196;
constexpr int kLineEnableWords = 202;
constexpr int kLineEnableInit = 206;
constexpr int kLineDisableCtx = 213;
constexpr int kLineDisableStandby = 217;
constexpr int kLineDisableControl = 221;
constexpr int kLineSensorCtx = 229;
constexpr int kLineSensorControl = 234;
constexpr int kLineSensorBurstByte = 240;
// Shared by both program loops and by the missing table row in InitSensor, so this line in a
// failure does not tell which of the three it was.
constexpr int kLineSensorPrograms = 245;
constexpr int kLineSensorFixed = 262;
constexpr int kLineSensorLinePeriod = 270;
constexpr int kLineSensorUpdate = 274;
constexpr int kLineSensorStandby = 279;
constexpr int kLineWindowCtx = 290;
constexpr int kLineWindowSettable = 294;
// Quoted by each step after the entry checks, in both window paths. The function name and the code
// have to tell the steps apart.
constexpr int kLineWindowStep = 310;
constexpr int kLineDepaddingCtx = 331;
constexpr int kLineDepaddingMax = 332;
constexpr int kLineDepaddingWidth = 333;
constexpr int kLineDepaddingEnable = 334;
constexpr int kLineDepaddingShift = 335;

// Sensor registers of the start-up.
constexpr uint32_t kSensorBurstMode = 0x063C;
// InitSensor picks between these two bytes by its normal argument, together with the NORMAL bit of
// the control register. The two settings have to change together.
constexpr uint8_t kBurstModeNormal = 0xF0;
constexpr uint8_t kBurstModeBurst = 0xC0;

// The fixed words of EnableSensor, in their order.
struct CameraWrite {
  uint32_t reg;
  uint32_t value;
};
// EnableSensor writes the rows from top to bottom and stops at the first failure. The control word
// comes last and is written whole; InitSensor then changes single bits of that register.
constexpr CameraWrite kEnableWords[] = {
    {SAL_IMX542_REG_READOUT, SAL_IMX542_READOUT_BASE | SAL_IMX542_READOUT_NORMAL},
    {SAL_IMX542_REG_WORD_67, 0xFFF0},
    {SAL_IMX542_REG_WORD_68, 0xAB008000},
    {SAL_IMX542_REG_WORD_69, 0xB6009D00},
    {SAL_IMX542_REG_CONTROL, 0xC82},
};

// The register programs of the start-up: every type runs keys 0 and 1 of
// its group's initialisation table and then its own blocks c and d, all in
// the 12-bit column; its column of the fixed writes (sal_imx542_init.csv)
// holds its readout and AD constants.
constexpr uint32_t kCommonKeyA = 0;
constexpr uint32_t kCommonKeyB = 1;
constexpr uint32_t kProgramColumn = 2;
struct TypeStartup {
  uint32_t sensor_type;
  uint32_t block_c;
  uint32_t block_d;
  uint32_t fixed_column;
};
// A new sensor type needs a row here, and its last number has to match its column in the generated
// fixed writes. Type 41, for example, runs keys 0, 1, 4 and 7 and then the fixed writes of column
// 0; type 52 runs 0, 1, 14 and 15 and then column 6.
constexpr TypeStartup kTypeStartups[] = {
    {41, 4, 7, 0},    {42, 3, 6, 1},    {43, 2, 5, 2},    {46, 10, 13, 3},  {47, 9, 12, 4},
    {48, 8, 11, 5},   {52, 14, 15, 6},  {63, 16, 19, 7},  {64, 17, 20, 8},  {65, 18, 21, 9},
    {66, 22, 25, 10}, {67, 23, 26, 11}, {68, 24, 27, 12},
};
// Keys of the fixed writes: before 0x080D, 0x080D (not on type 52), after.
constexpr uint32_t kFixedBefore = 0;
constexpr uint32_t kFixedAddress080D = 1;
constexpr uint32_t kFixedAfter = 2;
constexpr uint32_t kTypeWithout080D = 52;

// Initialize: the two other clocks of SAL_Common_SetClock (MHz).
constexpr float kSecondClockMhz = 200.0f;
constexpr float kThirdClockMhz = 0.0f;
// DeviceClockFrequency is held in Hz while SAL_Common_SetClock takes MHz: 74250000 becomes 74.25.
constexpr float kHzPerMhz = 1000000.0f;
constexpr uint32_t kTypeWithoutDivider = 52;

// The horizontal window: the FPGA crops and depads in groups of 8 pixels;
// the FPGA's own test pattern fills whole groups.
constexpr uint32_t kGroupPixels = 8;
constexpr uint32_t kFpgaTestPattern = 11;

// Supplies kFile to the shared check, so callers give only the code, their name and their line.
// Callers compare the result with GC_ERR_SUCCESS and leave at the first failure.
[[nodiscard]] int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

// The factor between the pixel values of the definition and the horizontal pixels sent to the
// FPGA: 2 when the dual ADC images are not combined, otherwise 1. Offset, width and maximum have
// to be scaled by the same factor, or the window no longer fits its line.
[[nodiscard]] uint32_t Doubling(const SAL_Context* ctx) {
  return ctx->definition.DualADCMode.value == SAL_DUAL_ADC_NON_COMBINED ? 2u : 1u;
}

// The entry checks of the window handlers: refused while acquiring, then
// the feature's settable check.
[[nodiscard]] int32_t WindowEntry(SAL_Context* ctx, const char* function, const char* acquiring,
                    bool is_width, uint32_t value) {
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, function, kLineWindowCtx, acquiring);
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_Handlers& h = ctx->handlers;
  return Expect(is_width ? SAL_Kit_CallSlot(h.IsWidth_Settable, ctx, value)
                         : SAL_Kit_CallSlot(h.IsOffsetX_Settable, ctx, value),
                function, kLineWindowSettable);
}

// Group B: the window in whole groups of 8 pixels as the values give it.
[[nodiscard]] int32_t SetGroupWindow(SAL_Context* ctx, bool is_width, uint32_t value, const char* function) {
  SAL_CameraDefinition& d = ctx->definition;
  const uint32_t k = Doubling(ctx);
  // The value being set replaces its stored counterpart, and the other half of the window comes
  // from the definition. Both setters can therefore program the complete window through this one
  // path.
  const uint32_t x = (is_width ? d.OffsetX.value : value) * k;
  const uint32_t w = (is_width ? value : d.Width.value) * k;
  // With offset 16, width 1000 and maximum 2000, a factor of 1 crops from group 2 to group 127 of
  // 250. A factor of 2 gives 4, 254 and 500. The second cropping argument is the end of the
  // window, not its width, and the divisions drop any remainder.
  const uint32_t m = d.WidthMax.value * k;
  // Stored once the FPGA took the window: a failed write leaves the value
  // the camera crops with.
  int32_t r = Expect(SAL_Common_SetCropping(ctx, x / kGroupPixels, (x + w) / kGroupPixels,
                                            m / kGroupPixels),
                     function, kLineWindowStep);
  if (r != GC_ERR_SUCCESS) return r;
  (is_width ? d.Width.value : d.OffsetX.value) = value;
  // These updates run after the value is stored. If one of them fails, the new value stays in the
  // definition, in step with the cropping the FPGA already has.
  r = Expect(is_width ? SAL_Common_UpdateDimensionsIncrementsAndRanges(ctx)
                      : SAL_Common_UpdateDimensionsMAxRanges(ctx),
             function, kLineWindowStep);
  if (r != GC_ERR_SUCCESS) return r;
  // Moving the offset leaves the image as large as it was, so the stream image size is worked out
  // again for a new width only.
  if (is_width) {
    r = Expect(SAL_Common_UpdateStreamImageSize(ctx), function, kLineWindowStep);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return Expect(SAL_Common_UpdateAPIHeaderDat(ctx), function, kLineWindowStep);
}

// Groups C and D: the window widened to whole groups and depadded again.
[[nodiscard]] int32_t SetDepaddedWindow(SAL_Context* ctx, bool is_width, uint32_t value, const char* function) {
  const SAL_CameraDefinition& d = ctx->definition;
  // Local copies, because GetDepaddingSettings overwrites the width and the maximum with their
  // widened sizes. The definition keeps the width the user asked for.
  uint32_t width = is_width ? value : d.Width.value;
  uint32_t width_max = d.WidthMax.value;
  uint32_t offset = is_width ? d.OffsetX.value : value;
  uint32_t depadding = 0;
  uint32_t shift = 0;
  int32_t r = Expect(SAL_IMX4xx_GetDepaddingSettings(ctx, &width_max, &width, &depadding, &shift),
                     function, kLineWindowStep);
  if (r != GC_ERR_SUCCESS) return r;
  // Scaling has to follow the depadding calculation. Width 1004 leaves a rest of 4 and is widened
  // to 1008, then doubled to 2016. Doubled first it would be 2008, which divides evenly by 8, and
  // the padding would go unnoticed. The pixel shift stays unscaled.
  const uint32_t k = Doubling(ctx);
  offset *= k;
  width *= k;
  width_max *= k;
  // The requested value goes along unscaled, with the flag that says which feature it belongs to,
  // beside the widened and scaled window. The width is a multiple of 8 by now, so the group count
  // is exact: 2016 gives 252.
  return Expect(SAL_IMX53x_SetHorizontalDimension(ctx, is_width ? 1u : 0u, value, offset, width,
                                                  width_max, depadding, shift,
                                                  width / kGroupPixels),
                function, kLineWindowStep);
}

}  // namespace

// ---------------------------------------------------------------------------
// Fill and select overrides

void SAL_IMX542_Fill_Handlers(SAL_Context* ctx) {
  if (ctx == nullptr) return;
  // The family's handlers go in first, so that the assignments below replace them where this
  // sensor differs. In the opposite order the family fill could overwrite them.
  SAL_IMX5xx_Common_Fill_Handlers(ctx);
  SAL_Handlers& h = ctx->handlers;
  h.SetExposureTime = &SAL_IMX542_SetExposureTime;
  h.GetExposureTime = &SAL_IMX542_GetExposureTime;
  h.SetExposureBurstCount = &SAL_IMX542_SetExposureBurstCount;
  h.Initialize = &SAL_IMX542_Initialize;
  h.EnableSensor = &SAL_IMX542_EnableSensor;
  h.DisableSensor = &SAL_IMX542_DisableSensor;
  h.UpdateSensorMode = &SAL_IMX542_UpdateSensorMode;
  h.GetSensorSpecificValues = &SAL_IMX542_GetGMRWT_Values;
}

// Use this together with the IMX53x offset override. Both halves of the window are written by
// either setter, and the two paths treat an uneven width differently: at offset 0 and a factor of
// 1, width 1004 ends at group 125 here but is widened to 126 groups in the IMX4xx path.
void SAL_IMX542_Override_SetWidth_IMX53x(SAL_Context* ctx) {
  if (ctx != nullptr) ctx->handlers.SetWidth = &SAL_IMX53x_SetWidth;
}

void SAL_IMX542_Override_SetOffsetX_IMX53x(SAL_Context* ctx) {
  if (ctx != nullptr) ctx->handlers.SetOffsetX = &SAL_IMX53x_SetOffsetX;
}

// Belongs with the IMX4xx offset override. Mixed with the other path, a later offset change would
// program the stored width without its depadding.
void SAL_IMX542_Override_SetWidth_IMX4xx(SAL_Context* ctx) {
  if (ctx != nullptr) ctx->handlers.SetWidth = &SAL_IMX4xx_SetWidth;
}

void SAL_IMX542_Override_SetOffsetX_IMX4xx(SAL_Context* ctx) {
  if (ctx != nullptr) ctx->handlers.SetOffsetX = &SAL_IMX4xx_SetOffsetX;
}

void SAL_IMX542_Override_SetGain_IMX53x(SAL_Context* ctx) {
  if (ctx != nullptr) ctx->handlers.SetGain = &SAL_IMX53x_SetGain;
}

// ---------------------------------------------------------------------------
// Initialize

int32_t SAL_IMX542_Initialize(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX542_Initialize";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineInitCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX542_Initialize\n");
  SAL_Handlers& h = ctx->handlers;
  SAL_CameraDefinition& d = ctx->definition;

  int32_t r = Expect(SAL_IMX5xx_Initialize(ctx), kFn, kLineInitFamily);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Common_Initialize(ctx), kFn, kLineInitCommon);
  if (r != GC_ERR_SUCCESS) return r;

  // With sensor_init_disabled set, the sensor is neither shut down nor given a clock, and
  // Initialize ends right after the reapply step.
  const bool sensor_steps = ctx->sensor_init_disabled == 0;
  if (sensor_steps) {
    // The sensor is put in standby and its control bits are cleared before the clock changes
    // underneath it. An empty slot counts as a failure here instead of being skipped.
    r = Expect(h.DisableSensor != nullptr ? h.DisableSensor(ctx) : GC_ERR_NOT_IMPLEMENTED, kFn,
               kLineInitDisable);
    if (r != GC_ERR_SUCCESS) return r;
    // SetClock takes its clocks by pointer, so it gets locals. Anything it writes back through
    // them is dropped here.
    float sensor_mhz = static_cast<float>(d.DeviceClockFrequency.value) / kHzPerMhz;
    float second_mhz = kSecondClockMhz;
    float third_mhz = kThirdClockMhz;
    r = Expect(SAL_Common_SetClock(ctx, &sensor_mhz, &second_mhz, &third_mhz), kFn,
               kLineInitClock);
    if (r != GC_ERR_SUCCESS) return r;
  }

  // Runs in both cases and is told through sensor_steps whether the sensor itself may be touched.
  // The steps further down rely on the sensor having been brought up by then.
  r = sal_imx5xx::InitializeReapply(kFile, ctx, sensor_steps, kFn, kInitLines);
  if (r != GC_ERR_SUCCESS) return r;
  if (!sensor_steps) {
    KV_LOG(KV_DL_TRACE, "SAL_IMX542_Initialize finished\n");
    return GC_ERR_SUCCESS;
  }
  // Cameras without the burst feature skip this step, as a refused call would end the whole
  // initialisation.
  if (d.ExposureBurstCount.available != 0) {
    r = Expect(SAL_Kit_CallSlot(h.SetExposureBurstCount, ctx, d.ExposureBurstCount.value), kFn,
               kLineInitBurst);
    if (r != GC_ERR_SUCCESS) return r;
  }
  if (SAL_IMX54x_IsIMX53x(ctx) != 0) {
    r = SAL_IMX53x_InitializeDualADC(kFile, ctx, kFn, kLineInitDualAdc);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // The short interval mode is set to 0 on each full initialisation, whatever was in use before,
  // while the burst count and the divider position are taken from the definition.
  r = Expect(SAL_Kit_CallSlot(h.SetShortIntervalShutterMode, ctx, 0u), kFn, kLineInitShutter);
  if (r != GC_ERR_SUCCESS) return r;
  if (sal_imx5xx::SensorType(ctx) != kTypeWithoutDivider) {
    r = Expect(SAL_Kit_CallSlot(h.SetDualTriggerExposureZoneDividerPosition, ctx,
                                d.DualTriggerExposureZoneDividerPosition.value),
               kFn, kLineInitDivider);
    if (r != GC_ERR_SUCCESS) return r;
  }
  // Comes last, so a failure here is reported after the earlier steps have already taken effect;
  // nothing is rolled back.
  r = Expect(SAL_IMX5xx_CheckSensorType(ctx), kFn, kLineInitCheck);
  if (r != GC_ERR_SUCCESS) return r;
  KV_LOG(KV_DL_TRACE, "SAL_IMX542_Initialize finished\n");
  return GC_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Start-up and shut-down

int32_t SAL_IMX542_EnableSensor(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX542_EnableSensor";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineEnableCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX542_EnableSensor\n");
  for (const CameraWrite& w : kEnableWords) {
    const int32_t r = Expect(SAL_Common_WriteReg(ctx, w.reg, w.value), kFn, kLineEnableWords);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return Expect(SAL_IMX542_InitSensor(ctx, 1), kFn, kLineEnableInit);
}

int32_t SAL_IMX542_DisableSensor(SAL_Context* ctx) {
  static constexpr const char* kFn = "SAL_IMX542_DisableSensor";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineDisableCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX542_DisableSensor\n");
  // Standby comes first, so the sensor is quiet before its control bits are cleared. If standby
  // fails, the control register is left as it was.
  const int32_t r = Expect(SAL_IMX5xx_SetSensorStandby(ctx, 1), kFn, kLineDisableStandby);
  if (r != GC_ERR_SUCCESS) return r;
  return SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_IMX542_REG_CONTROL,
                                      SAL_IMX542_CONTROL_RUNNING | SAL_IMX542_CONTROL_BIT8, 0,
                                      kFn, kLineDisableControl, kLineDisableControl);
}

// Brings the sensor from standby to running in normal mode, or in burst mode when normal is 0. The
// order is control bits, mode byte, register programs, fixed writes, line period, update bit and
// then the release from standby. The first failure returns at once, so the release is reached only
// when everything before it succeeded, and earlier writes are not undone.
int32_t SAL_IMX542_InitSensor(SAL_Context* ctx, uint32_t normal) {
  static constexpr const char* kFn = "SAL_IMX542_InitSensor";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSensorCtx);
  KV_LOG(KV_DL_TRACE, "SAL_IMX542_InitSensor\n");
  const bool is_normal = normal != 0;
  // The mask names the NORMAL bit and the value sets or clears it, so a switch to burst also
  // removes a bit left over from normal mode. RUNNING is set in a separate write afterwards.
  int32_t r = SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_IMX542_REG_CONTROL,
                                           SAL_IMX542_CONTROL_NORMAL,
                                           is_normal ? SAL_IMX542_CONTROL_NORMAL : 0u, kFn,
                                           kLineSensorControl, kLineSensorControl);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_IMX542_REG_CONTROL, SAL_IMX542_CONTROL_RUNNING,
                                   SAL_IMX542_CONTROL_RUNNING, kFn, kLineSensorControl,
                                   kLineSensorControl);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Kit_WriteSensorRegister(ctx, kSensorBurstMode,
                                         is_normal ? kBurstModeNormal : kBurstModeBurst),
             kFn, kLineSensorBurstByte);
  if (r != GC_ERR_SUCCESS) return r;
  // The common tables go before the type's own blocks, so a register present in both ends up with
  // the value of the type.
  for (uint32_t key : {kCommonKeyA, kCommonKeyB}) {
    r = Expect(SAL_IMX5xx_InitRegisters(ctx, key, kProgramColumn), kFn, kLineSensorPrograms);
    if (r != GC_ERR_SUCCESS) return r;
  }

  // InitRegisters has refused any other type already.
  const uint32_t type = sal_imx5xx::SensorType(ctx);
  const TypeStartup* startup = nullptr;
  for (const TypeStartup& t : kTypeStartups) {
    if (t.sensor_type == type) startup = &t;
  }
  // Protects the accesses below if a type is known to InitRegisters but has no row in
  // kTypeStartups.
  if (startup == nullptr) return Expect(GC_ERR_INVALID_VALUE, kFn, kLineSensorPrograms);
  for (uint32_t key : {startup->block_c, startup->block_d}) {
    r = Expect(SAL_IMX5xx_InitRegisters(ctx, key, kProgramColumn), kFn, kLineSensorPrograms);
    if (r != GC_ERR_SUCCESS) return r;
  }

  // The keys keep the fixed writes in order around 0x080D. Type 52 runs keys 0 and 2 only.
  for (uint32_t key : {kFixedBefore, kFixedAddress080D, kFixedAfter}) {
    if (key == kFixedAddress080D && type == kTypeWithout080D) continue;
    r = Expect(SAL_Kit_RunProgram(ctx, &SAL_IMX542_StartupRegisters, key, startup->fixed_column),
               kFn, kLineSensorFixed);
    if (r != GC_ERR_SUCCESS) return r;
  }

  // Sent after the tables, so that the line period of the definition has the last word over
  // anything they wrote.
  r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetSensorLinePeriod, ctx,
                              ctx->definition.SensorLinePeriod.value),
             kFn, kLineSensorLinePeriod);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_IMX542_REG_UPDATE, SAL_IMX542_UPDATE_SENSOR,
                                   SAL_IMX542_UPDATE_SENSOR, kFn, kLineSensorUpdate,
                                   kLineSensorUpdate);
  if (r != GC_ERR_SUCCESS) return r;
  // The sensor gets a millisecond between the update bit and its release from standby.
  Sleep(1);
  return Expect(SAL_IMX5xx_SetSensorStandby(ctx, 0), kFn, kLineSensorStandby);
}

// ---------------------------------------------------------------------------
// Horizontal window

int32_t SAL_IMX53x_SetWidth(SAL_Context* ctx, uint32_t width) {
  static constexpr const char* kFn = "SAL_IMX53x_SetWidth";
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_SetWidth %d\n", static_cast<int>(width));
  const int32_t r = WindowEntry(ctx, kFn, "SAL_IMX53x_SetWidth ERROR: acquisition is running\n",
                                true, width);
  if (r != GC_ERR_SUCCESS) return r;
  return SetGroupWindow(ctx, true, width, kFn);
}

// Shares the path of SetWidth with the roles exchanged: the stored width is combined with the new
// offset. Only the maximum ranges are refreshed, as an offset changes neither the increments nor
// the image size.
int32_t SAL_IMX53x_SetOffsetX(SAL_Context* ctx, uint32_t offset_x) {
  static constexpr const char* kFn = "SAL_IMX53x_SetOffsetX";
  KV_LOG(KV_DL_TRACE, "SAL_IMX53x_SetOffsetX %d\n", static_cast<int>(offset_x));
  const int32_t r = WindowEntry(
      ctx, kFn, "SAL_IMX53x_SetOffsetX ERROR: acquisition is running\n", false, offset_x);
  if (r != GC_ERR_SUCCESS) return r;
  return SetGroupWindow(ctx, false, offset_x, kFn);
}

int32_t SAL_IMX4xx_SetWidth(SAL_Context* ctx, uint32_t width) {
  static constexpr const char* kFn = "SAL_IMX4xx_SetWidth";
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_SetWidth %d\n", static_cast<int>(width));
  const int32_t r = WindowEntry(ctx, kFn, "SAL_IMX4xx_SetWidth ERROR: acquisition is running\n",
                                true, width);
  if (r != GC_ERR_SUCCESS) return r;
  return SetDepaddedWindow(ctx, true, width, kFn);
}

// The stored width is widened again on each offset change. It is kept as requested, so the
// depadding settings have to be derived afresh whenever the window is written.
int32_t SAL_IMX4xx_SetOffsetX(SAL_Context* ctx, uint32_t offset_x) {
  static constexpr const char* kFn = "SAL_IMX4xx_SetOffsetX";
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_SetOffsetX %d\n", static_cast<int>(offset_x));
  const int32_t r = WindowEntry(
      ctx, kFn, "SAL_IMX4xx_SetOffsetX ERROR: acquisition is running\n", false, offset_x);
  if (r != GC_ERR_SUCCESS) return r;
  return SetDepaddedWindow(ctx, false, offset_x, kFn);
}

// The width and the maximum are read and then overwritten; the other two pointers are pure
// outputs. All pointers are checked before the first write, so a refused call leaves the caller's
// values alone. Width 1004 returns 1008 with depadding on and a shift of 4; width 1000 stays 1000
// with depadding off and a shift of 0.
int32_t SAL_IMX4xx_GetDepaddingSettings(SAL_Context* ctx, uint32_t* fpga_width_max,
                                        uint32_t* fpga_width, uint32_t* depadding_en,
                                        uint32_t* depadding_pixel_shift) {
  static constexpr const char* kFn = "SAL_IMX4xx_GetDepaddingSettings";
  KV_LOG(KV_DL_TRACE, "SAL_IMX4xx_GetDepaddingSettings\n");
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineDepaddingCtx);
  if (fpga_width_max == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "fpga_width_max", kFn, kLineDepaddingMax);
  }
  if (fpga_width == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "fpga_width", kFn, kLineDepaddingWidth);
  }
  if (depadding_en == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "depadding_en", kFn, kLineDepaddingEnable);
  }
  if (depadding_pixel_shift == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "depadding_pixel_shift", kFn, kLineDepaddingShift);
  }
  // Rounds up to the next whole group and leaves multiples of 8 unchanged: 1001 becomes 1008, 1008
  // stays 1008.
  const auto round_up = [](uint32_t pixels) {
    return (pixels + kGroupPixels - 1) / kGroupPixels * kGroupPixels;
  };
  *fpga_width_max = round_up(*fpga_width_max);
  // Taken before the width is widened, since afterwards the rest would be 0. An uneven maximum is
  // rounded too but does not turn depadding on.
  const uint32_t rest = *fpga_width % kGroupPixels;
  *depadding_en = 0;
  if (rest != 0) {
    *depadding_en = 1;
    *fpga_width = round_up(*fpga_width);
  }
  *depadding_pixel_shift = rest;
  // The FPGA pattern has no padding to remove, so only the enable is cleared. The widened width
  // and the shift are still returned, and the caller programs whole groups.
  if (ctx->definition.TestPattern.value == kFpgaTestPattern) *depadding_en = 0;
  return GC_ERR_SUCCESS;
}
