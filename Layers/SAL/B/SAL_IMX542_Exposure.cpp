// IMX542 family: exposure and frame timing with the dual-trigger exposure
// zones, the exposure burst with its switch between normal and burst
// start-up, and the fast trigger that the burst runs on.
//
// The exposure counts lines of the sensor's line period (in exposure-burst
// operation steps of 4 ns) and programs the FPGA's exposure and frame
// counters: 77 lines after the exposure, 76 the exposure count plus one, 74
// the frame length, 80 the zone word, then the update strobe (65 bit 1).
#include <array>
#include <cmath>
#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_DefinitionCodes.h"
#include "Layers/SAL/B/SAL_IMX542_Handlers.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common_Exposure.h"
#include "Layers/SAL/B/SAL_IMX5xx_Internal.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Program.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "Layers/SAL/B/SAL_SensorKit_Templates.h"
#include "Layers/SAL/B/sal_imx542_exposure.gen.h"
#include "platform/kv_log.h"

namespace {

constexpr const SAL_SensorFile& kFile = SAL_IMX542_FILE;

using sal_imx5xx::ExposureLines;
using sal_imx5xx::IsMono;
using sal_imx5xx::IsType52Or66To68;
using sal_imx5xx::SensorType;
using sal_imx5xx::Timing;
using sal_imx5xx::WriteCamera;
using sal_imx5xx::WriteSensor;

// Source lines quoted by the failure forms, one per check.
constexpr int kLineLinesCtx = 3112;
constexpr int kLineLinesOut = 3115;
constexpr int kLineSetExposureCtx = 3141;
constexpr int kLineSetExposureSettable = 3152;
constexpr int kLineSetExposureTiming = 3171;
constexpr int kLineSetExposureWrite = 3218;
constexpr int kLineGetExposureOut = 3262;
constexpr int kLineGetExposureCtx = 3265;
constexpr int kLineBurstCtx = 3291;
constexpr int kLineBurstSettable = 3296;
constexpr int kLineBurstWait = 3312;
constexpr int kLineBurstSwitch = 3330;
constexpr int kLineBurstRegisters = 3345;
constexpr int kLineBurstEnd = 3372;
constexpr int kLineSwitchCtx = 3401;
constexpr int kLineSwitchRead = 3406;
constexpr int kLineSwitchControl = 3412;
constexpr int kLineSwitchStartUp = 3415;
constexpr int kLineSwitchReapply = 3419;
constexpr int kLineSwitchWriteBack = 3423;
constexpr int kLineFastCtx = 3441;
constexpr int kLineFastControl = 3448;
constexpr int kLineFastSensor = 3455;

// Register 73 is the kit's burst unit.
static_assert(SAL_IMX542_REG_BURST == SAL_KIT_REG_BURST_UNIT);

// Register 80, the dual-trigger zone word.
constexpr uint32_t kZoneWordOn = 0x80000000u;
constexpr uint32_t kZoneWordLongShift = 30;
constexpr uint32_t kZoneWordLinesMask = 0x0FFFFFFFu;

// Sensor registers of the burst and the trigger mode.
constexpr uint32_t kSensorBurstHold = 0x0210;
constexpr uint32_t kSensorBurst0234 = 0x0234;
constexpr uint32_t kSensorBurstRestart = 0x040C;
constexpr uint32_t kSensorBurstCountLow = 0x040E;   // count bits 0-7
constexpr uint32_t kSensorBurstCountHigh = 0x040F;  // count bits 8-11
constexpr uint32_t kSensorTriggerMode = 0x0600;
constexpr uint32_t kTriggerModeNormal = 9;
constexpr uint32_t kTriggerModeFast = 10;

// Burst exposure counts are in 4 ns steps (250 a microsecond), at least 13.
constexpr float kBurstStepsPerUs = 250.0f;
constexpr double kBurstStepsPerUsD = 250.0;
constexpr uint32_t kBurstCountMin = 13;
constexpr uint32_t kBurstCountMax = 0xFFFFFFF0u;
// Lines of a burst frame beyond the image and the timing values.
constexpr uint32_t kBurstFrameExtra = 100;

// Lines after the exposure beyond GMRWT and GMTWT in normal operation.
constexpr uint32_t kLinesAfterWide = 9;
constexpr uint32_t kLinesAfterNarrow = 5;

// The readout registers kept over a switch between normal and burst
// start-up: read in the first order, written back in the second.
constexpr std::array<uint32_t, 11> kKeptReadOrder = {
    0x0715, 0x0714, 0x023C, 0x02E5, 0x02E0, 0x02E1, 0x043E, 0x043C, 0x0721, 0x0722, 0x0746};
constexpr std::array<uint32_t, 11> kKeptWriteOrder = {
    0x0714, 0x0715, 0x023C, 0x02E5, 0x02E0, 0x02E1, 0x043E, 0x043C, 0x0721, 0x0722, 0x0746};

[[nodiscard]] constexpr uint32_t IndexOfKept(uint32_t address) {
  for (uint32_t i = 0; i < kKeptReadOrder.size(); ++i) {
    if (kKeptReadOrder[i] == address) return i;
  }
  return static_cast<uint32_t>(kKeptReadOrder.size());
}
[[nodiscard]] constexpr bool WriteOrderIsReadOrderRearranged() {
  for (uint32_t i = 0; i < kKeptWriteOrder.size(); ++i) {
    if (IndexOfKept(kKeptWriteOrder[i]) == kKeptReadOrder.size()) return false;
    for (uint32_t j = 0; j < i; ++j) {
      if (kKeptWriteOrder[j] == kKeptWriteOrder[i]) return false;
    }
  }
  return true;
}
static_assert(WriteOrderIsReadOrderRearranged(),
              "the switch writes back exactly the registers it read");

// The features the sensor start-up forgets, applied again after a switch.
constexpr SAL_KitReapplyStep kSwitchSteps[] = {
    SAL_KIT_REAPPLY(SensorBitDepth), SAL_KIT_REAPPLY(SensorBlackLevelOffsetRaw),
    SAL_KIT_REAPPLY(OffsetY),        SAL_KIT_REAPPLY(Height),
    SAL_KIT_REAPPLY(ReverseX),       SAL_KIT_REAPPLY(ReverseY),
    SAL_KIT_REAPPLY(SensorLinePeriod)};
constexpr uint32_t kSwitchStepCount = sizeof(kSwitchSteps) / sizeof(kSwitchSteps[0]);
static_assert(kSwitchStepCount == 7);

// Columns of IMX542_AdditionalLinesTable (key: horizontal reduction,
// address: sensor type).
constexpr uint32_t kLinesColumnColour = 0;  // 0 colour, 1 mono, 2 either
constexpr uint32_t kLinesColumnDualADC = 1; // the DualADCMode value, 3 any
constexpr uint32_t kLinesColumnLines = 2;
constexpr uint32_t kLinesEitherColour = 2;
constexpr uint32_t kLinesAnyDualADC = 3;

[[nodiscard]] int32_t Expect(int32_t code, const char* function, int line) {
  return SAL_Kit_Expect(kFile, code, function, line);
}

[[nodiscard]] bool HorizontallyReduced(const SAL_Context* ctx) {
  return ctx->definition.BinningHorizontal.value == 2 ||
         ctx->definition.DecimationHorizontal.value == 2;
}

[[nodiscard]] bool InBurstOperation(const SAL_Context* ctx) {
  return ctx->definition.ExposureBurstCount.value >= 2;
}

float LinesToMicroseconds(uint32_t lines, float line_us, float error_us) {
  return static_cast<float>(lines) * line_us + error_us;
}

// The burst exposure count of a requested time in 4 ns steps past the
// GMRWT lines: rounded with halves away from zero (negative gives 0), then
// between 13 and 0xFFFFFFF0.
[[nodiscard]] uint32_t BurstExposureCount(float exposure_us, float error_us, float line_us, uint32_t gmrwt) {
  const float steps =
      ((exposure_us - error_us) - line_us * static_cast<float>(gmrwt)) * kBurstStepsPerUs;
  const double rounded = std::round(static_cast<double>(steps));
  if (!(rounded >= static_cast<double>(kBurstCountMin))) return kBurstCountMin;  // also NaN
  if (rounded > static_cast<double>(kBurstCountMax)) return kBurstCountMax;
  return static_cast<uint32_t>(rounded);
}

// The two exposures of the dual-trigger zones: the longer one runs the
// frame, the shorter one ends early in its zone.
struct Zones {
  float long_us = 0.0f;
  float short_us = 0.0f;
  bool zone1_long = false;
};

Zones ZonesFor(SAL_Context* ctx, float exposure_us) {
  const uint32_t selector = ctx->definition.ExposureTimeSelector.value;
  if (selector == IMX5XX_EXPOSURE_TIME_SELECTOR_COMMON) return {exposure_us, 0.0f, false};
  float* zone = ctx->zone_exposure_time;
  zone[selector == IMX5XX_EXPOSURE_TIME_SELECTOR_DUAL_TRG_EXP_ZONE_1 ? 0 : 1] = exposure_us;
  const bool zone1_long = zone[0] >= zone[1];
  return zone1_long ? Zones{zone[0], zone[1], true} : Zones{zone[1], zone[0], false};
}

}  // namespace

// ---- frame lines ----

int32_t SAL_IMX542_GetNumAdditionalLines(SAL_Context* ctx, uint32_t* num_lines) {
  static constexpr const char* kFn = "SAL_IMX542_GetNumAdditionalLines";
  int32_t r = SAL_Kit_GuardGetter(kFile, ctx, num_lines,
                                  {kFn, kLineLinesCtx, kLineLinesOut, "num_lines"});
  if (r != GC_ERR_SUCCESS) return r;
  const SAL_KitProgram* p = &IMX542_AdditionalLinesTable;
  const uint32_t key = HorizontallyReduced(ctx) ? 1 : 0;
  const uint32_t type = SensorType(ctx);
  const uint32_t mono = IsMono(ctx) ? 1 : 0;
  const uint32_t dual_adc = ctx->definition.DualADCMode.value;
  uint32_t row = 0;
  r = SAL_Kit_FindRow(
      p->rows, p->row_count, SAL_KIT_FIRST_MATCH,
      [&](const SAL_KitProgramRow& candidate) {
        const uint32_t i = static_cast<uint32_t>(&candidate - p->rows);
        const uint32_t colour = SAL_Kit_ProgramValue(p, i, kLinesColumnColour);
        const uint32_t dual = SAL_Kit_ProgramValue(p, i, kLinesColumnDualADC);
        return candidate.key == key && candidate.address == type &&
               (colour == kLinesEitherColour || colour == mono) &&
               (dual == kLinesAnyDualADC || dual == dual_adc);
      },
      SAL_KitNoMatch{GC_ERR_INVALID_VALUE, 0, nullptr, KV_DL_FATAL}, &row);
  if (r != GC_ERR_SUCCESS) {
    KV_LOG(KV_DL_FATAL, "SAL_IMX542_GetNumAdditionalLines Error: invalid sensor_type:%d\n",
           static_cast<int>(type));
    return r;
  }
  *num_lines = SAL_Kit_ProgramValue(p, row, kLinesColumnLines);
  return GC_ERR_SUCCESS;
}

// ---- exposure ----

int32_t SAL_IMX542_SetExposureTime(SAL_Context* ctx, float exposure_us) {
  static constexpr const char* kFn = "SAL_IMX542_SetExposureTime";
  KV_LOG(KV_DL_TRACE, "SAL_IMX542_SetExposureTime %.3f\n", static_cast<double>(exposure_us));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSetExposureCtx);
  SAL_CameraDefinition& d = ctx->definition;
  float requested = exposure_us;
  if (requested < d.ExposureTime.min) {
    requested = d.ExposureTime.min;
    KV_LOG(KV_DL_WARNING,
           "SAL_IMX542_SetExposureTime Warning: Exposure time is limited by min (%.2f)\n",
           static_cast<double>(requested));
  }
  int32_t r = Expect(SAL_Kit_CallSlot(ctx->handlers.IsExposureTime_Settable, ctx, requested), kFn,
                     kLineSetExposureSettable);
  if (r != GC_ERR_SUCCESS) return r;

  // The zone times take the request now; a failed step puts them back, so
  // that the zones keep the times the camera was programmed with.
  struct ZoneTimes {
    float* zone;
    float saved[2];
    bool keep = false;
    ~ZoneTimes() {
      if (!keep) {
        zone[0] = saved[0];
        zone[1] = saved[1];
      }
    }
  } zone_times{ctx->zone_exposure_time, {ctx->zone_exposure_time[0], ctx->zone_exposure_time[1]}};
  Zones zones = ZonesFor(ctx, requested);
  float error_us = 0.0f;
  Timing t{};
  r = sal_imx5xx::ReadExposureTiming(kFile, ctx, kFn, kLineSetExposureTiming, &error_us, &t);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t additional = 0;
  r = Expect(SAL_IMX542_GetNumAdditionalLines(ctx, &additional), kFn, kLineSetExposureTiming);
  if (r != GC_ERR_SUCCESS) return r;

  // Rows and the lines after the exposure of the readout: the non-combined
  // dual ADC at full width reads every row twice; the monochrome IMX53x
  // readouts with the wider ADC setting need more lines after it.
  const uint32_t type = SensorType(ctx);
  const bool reduced = HorizontallyReduced(ctx);
  const bool mono = IsMono(ctx);
  const uint32_t row_factor =
      SAL_IMX54x_IsIMX53x(ctx) != 0 && !reduced && d.DualADCMode.value == SAL_DUAL_ADC_NON_COMBINED
          ? 2
          : 1;
  const bool wide_after =
      mono && (IsType52Or66To68(type) || ((type >= 46 && type <= 48) && reduced));
  const uint32_t after_min = t.gmrwt + t.gmtwt + (wide_after ? kLinesAfterWide : kLinesAfterNarrow);
  const bool divided = d.DualTriggerExposureZoneDividerPosition.value != 0;
  const uint32_t frame = t.gmrwt + additional + row_factor * d.Height.value + t.gmtwt + t.gsdly +
                         (divided ? t.gsdly : 0);

  const float line_us = d.SensorLinePeriod.value;
  const uint32_t lines = ExposureLines(zones.long_us, error_us, line_us);
  const bool short_interval = d.ShortIntervalShutterMode.value == 1;
  const bool burst = InBurstOperation(ctx);
  uint32_t count = short_interval ? 1 : lines;
  uint32_t frame_lines = 0;
  uint32_t lines_after = 0;
  if (burst) {
    count = BurstExposureCount(requested, error_us, line_us, t.gmrwt);
    frame_lines = d.Height.value + t.gmrwt + t.gmtwt + t.gsdly + kBurstFrameExtra;
    lines_after = t.gmrwt + t.gmtwt + 1;
  } else {
    frame_lines = count + t.gmtwt > frame ? count + t.gmtwt : frame;
    lines_after = frame_lines - count > after_min ? frame_lines - count : after_min;
  }

  r = WriteCamera(kFile, ctx, SAL_IMX542_REG_LINES_AFTER, lines_after, kFn, kLineSetExposureWrite);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteCamera(kFile, ctx, SAL_IMX542_REG_EXPOSURE_COUNT, count + 1, kFn, kLineSetExposureWrite);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteCamera(kFile, ctx, SAL_IMX542_REG_FRAME_LINES, frame_lines, kFn, kLineSetExposureWrite);
  if (r != GC_ERR_SUCCESS) return r;

  uint32_t zone_word = 0;
  if (divided) {
    // The second exposure; without zone times (selector 0) it is one line.
    const uint32_t second = ExposureLines(zones.short_us, error_us, line_us);
    // Which zone is exposed longer, as the sensor reads the rows.
    const bool long_bit = d.ReverseY.value != 0 ? zones.zone1_long : !zones.zone1_long;
    zone_word = kZoneWordOn | (long_bit ? 1u << kZoneWordLongShift : 0) |
                ((count - second) & kZoneWordLinesMask);
    zones.short_us = LinesToMicroseconds(second, line_us, error_us);
  }
  r = WriteCamera(kFile, ctx, SAL_IMX542_REG_ZONE_WORD, zone_word, kFn, kLineSetExposureWrite);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_IMX542_REG_UPDATE, SAL_IMX542_UPDATE_EXPOSURE,
                                   SAL_IMX542_UPDATE_EXPOSURE, kFn, kLineSetExposureWrite,
                                   kLineSetExposureWrite);
  if (r != GC_ERR_SUCCESS) return r;
  zone_times.keep = true;

  // The time achieved; under the short-interval shutter the lines asked
  // for, not the one-line shutter.
  const uint32_t reported = short_interval ? lines : count;
  if (burst) {
    d.ExposureTime.value =
        static_cast<float>(static_cast<double>(reported) / kBurstStepsPerUsD) + error_us +
        static_cast<float>(t.gmrwt) * line_us;
  } else {
    d.ExposureTime.value = LinesToMicroseconds(reported, line_us, error_us);
  }
  const uint32_t selector = d.ExposureTimeSelector.value;
  if (selector != IMX5XX_EXPOSURE_TIME_SELECTOR_COMMON) {
    float* zone = ctx->zone_exposure_time;
    zone[0] = zones.zone1_long ? d.ExposureTime.value : zones.short_us;
    zone[1] = zones.zone1_long ? zones.short_us : d.ExposureTime.value;
    d.ExposureTime.value =
        zone[selector == IMX5XX_EXPOSURE_TIME_SELECTOR_DUAL_TRG_EXP_ZONE_1 ? 0 : 1];
  }
  d.LinesPerFrame.value = frame_lines;
  d.PreciseFOT.value = -(line_us * static_cast<float>(t.gmtwt));
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX542_GetExposureTime(SAL_Context* ctx, float* exposure_us) {
  static constexpr const char* kFn = "SAL_IMX542_GetExposureTime";
  KV_LOG(KV_DL_TRACE, "SAL_IMX542_GetExposureTime\n");
  // The output is checked before the context.
  if (exposure_us == nullptr) {
    return SAL_Kit_ArgumentZero(kFile, "exposure_us", kFn, kLineGetExposureOut);
  }
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineGetExposureCtx);
  return sal_imx5xx::SelectedExposureTime(ctx, kFn, exposure_us);
}

// ---- exposure burst ----

int32_t SAL_IMX542_SetExposureBurstCount(SAL_Context* ctx, uint32_t count) {
  static constexpr const char* kFn = "SAL_IMX542_SetExposureBurstCount";
  KV_LOG(KV_DL_TRACE, "SAL_IMX542_SetExposureBurstCount: %d\n", static_cast<int>(count));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineBurstCtx);
  SAL_CameraDefinition& d = ctx->definition;
  int32_t r = Expect(SAL_Kit_CallSlot(ctx->handlers.IsExposureBurstCount_Settable, ctx, count),
                     kFn, kLineBurstSettable);
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t unit = 0;
  r = SAL_Kit_WaitBurstUnit(kFile, ctx, count, &unit, kFn, kLineBurstWait);
  if (r != GC_ERR_SUCCESS) return r;

  if (count != 1) {
    // Bursts are set up only while the camera is idle.
    if (ctx->acquisition_running != 0) {
      KV_LOG(KV_DL_FATAL, "SAL_IMX542_SetExposureBurstCount ERROR: acquisition is running\n");
      return GC_ERR_ACCESS_DENIED;
    }
    r = Expect(SAL_IMX542_SetExposureBurstCountSwitchMode(ctx, 0), kFn, kLineBurstSwitch);
    if (r != GC_ERR_SUCCESS) return r;
    r = Expect(SAL_IMX542_SetFastTrigger(ctx, 1), kFn, kLineBurstSwitch);
    if (r != GC_ERR_SUCCESS) return r;
    r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetExposureTime, ctx, d.ExposureTime.value), kFn,
               kLineBurstSwitch);
    if (r != GC_ERR_SUCCESS) return r;

    r = WriteSensor(kFile, ctx, kSensorBurstHold, 1, kFn, kLineBurstRegisters);
    if (r != GC_ERR_SUCCESS) return r;
    r = [&]() -> int32_t {
      int32_t step = Expect(SAL_IMX5xx_SetSensorStandby(ctx, 1), kFn, kLineBurstRegisters);
      if (step != GC_ERR_SUCCESS) return step;
      const uint32_t burst_registers[][2] = {
          {kSensorBurstRestart, 0},
          {kSensorBurstCountLow, count & 0xFFu},
          {kSensorBurstCountHigh, (count >> 8) & 0x0Fu},
          {kSensorBurst0234, 0},
      };
      for (const auto& w : burst_registers) {
        step = WriteSensor(kFile, ctx, w[0], w[1], kFn, kLineBurstRegisters);
        if (step != GC_ERR_SUCCESS) return step;
      }
      return WriteCamera(kFile, ctx, SAL_IMX542_REG_BURST, SAL_Kit_BurstUnitWord(count), kFn,
                         kLineBurstRegisters);
    }();
    if (r != GC_ERR_SUCCESS) {
      // The sensor leaves standby and its burst hold is released; the
      // step's code is returned and the count stays as it was.
      (void)Expect(SAL_IMX5xx_SetSensorStandby(ctx, 0), kFn, kLineBurstRegisters);
      (void)WriteSensor(kFile, ctx, kSensorBurstHold, 0, kFn, kLineBurstRegisters);
      return r;
    }
    r = Expect(SAL_IMX5xx_SetSensorStandby(ctx, 0), kFn, kLineBurstRegisters);
    if (r != GC_ERR_SUCCESS) return r;
    r = WriteSensor(kFile, ctx, kSensorBurstHold, 0, kFn, kLineBurstRegisters);
    if (r != GC_ERR_SUCCESS) return r;
    d.ExposureBurstCount.value = count;
    return GC_ERR_SUCCESS;
  }

  // A count of 1 ends the bursts that run.
  if (d.ExposureBurstCount.value <= 1 || (unit & SAL_KIT_BURST_UNIT_ON) == 0) {
    d.ExposureBurstCount.value = 1;
    return GC_ERR_SUCCESS;
  }
  if (ctx->acquisition_running != 0) {
    // During acquisition only the unit stops; the start-up stays.
    r = WriteSensor(kFile, ctx, kSensorBurstRestart, 1, kFn, kLineBurstEnd);
    if (r != GC_ERR_SUCCESS) return r;
    r = WriteCamera(kFile, ctx, SAL_IMX542_REG_BURST, SAL_KIT_BURST_UNIT_END, kFn, kLineBurstEnd);
    if (r != GC_ERR_SUCCESS) return r;
    d.ExposureBurstCount.value = 1;
    return GC_ERR_SUCCESS;
  }
  r = Expect(SAL_IMX542_SetFastTrigger(ctx, 0), kFn, kLineBurstEnd);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX542_SetExposureBurstCountSwitchMode(ctx, 1), kFn, kLineBurstEnd);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetExposureTime, ctx, d.ExposureTime.value), kFn,
             kLineBurstEnd);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteCamera(kFile, ctx, SAL_IMX542_REG_BURST, SAL_KIT_BURST_UNIT_END, kFn, kLineBurstEnd);
  if (r != GC_ERR_SUCCESS) return r;
  d.ExposureBurstCount.value = 1;
  return GC_ERR_SUCCESS;
}

int32_t SAL_IMX542_SetExposureBurstCountSwitchMode(SAL_Context* ctx, uint32_t normal) {
  static constexpr const char* kFn = "SAL_IMX542_SetExposureBurstCountSwitchMode";
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineSwitchCtx);
  std::array<uint32_t, kKeptReadOrder.size()> kept{};
  for (uint32_t i = 0; i < kKeptReadOrder.size(); ++i) {
    const int32_t r =
        Expect(SAL_Kit_ReadSensorRegister(ctx, kKeptReadOrder[i], &kept[i]), kFn, kLineSwitchRead);
    if (r != GC_ERR_SUCCESS) return r;
  }
  int32_t r = SAL_Kit_ModifyCameraRegister(
      kFile, ctx, SAL_IMX542_REG_CONTROL, SAL_IMX542_CONTROL_RUNNING | SAL_IMX542_CONTROL_BIT8, 0,
      kFn, kLineSwitchControl, kLineSwitchControl);
  if (r != GC_ERR_SUCCESS) return r;
  r = Expect(SAL_IMX542_InitSensor(ctx, normal), kFn, kLineSwitchStartUp);
  if (r != GC_ERR_SUCCESS) return r;
  r = SAL_Kit_Reapply(kFile, ctx, kSwitchSteps, kSwitchStepCount, kFn, kLineSwitchReapply);
  if (r != GC_ERR_SUCCESS) return r;
  for (const uint32_t address : kKeptWriteOrder) {
    r = WriteSensor(kFile, ctx, address, kept[IndexOfKept(address)], kFn, kLineSwitchWriteBack);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

// ---- fast trigger ----

int32_t SAL_IMX542_SetFastTrigger(SAL_Context* ctx, uint32_t fast_trigger) {
  static constexpr const char* kFn = "SAL_IMX542_SetFastTrigger";
  KV_LOG(KV_DL_TRACE, "SAL_IMX542_SetFastTrigger: %d\n", static_cast<int>(fast_trigger));
  int32_t r = SAL_Kit_GuardIdle(kFile, ctx, kFn, kLineFastCtx,
                                "SAL_IMX542_SetFastTrigger ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  const bool on = fast_trigger == 1;
  constexpr uint32_t kMask = SAL_IMX542_CONTROL_FAST_TRIGGER | SAL_IMX542_CONTROL_NO_FAST_TRIGGER;
  uint32_t control = 0;
  r = Expect(SAL_Kit_ReadCameraRegister(ctx, SAL_IMX542_REG_CONTROL, &control), kFn,
             kLineFastControl);
  if (r != GC_ERR_SUCCESS) return r;
  r = WriteCamera(kFile, ctx, SAL_IMX542_REG_CONTROL,
                  (control & ~kMask) |
                      (on ? SAL_IMX542_CONTROL_FAST_TRIGGER : SAL_IMX542_CONTROL_NO_FAST_TRIGGER),
                  kFn, kLineFastControl);
  if (r != GC_ERR_SUCCESS) return r;
  r = [&]() -> int32_t {
    int32_t step = Expect(SAL_IMX5xx_SetSensorStandby(ctx, 1), kFn, kLineFastSensor);
    if (step != GC_ERR_SUCCESS) return step;
    step = WriteSensor(kFile, ctx, kSensorTriggerMode, on ? kTriggerModeFast : kTriggerModeNormal,
                       kFn, kLineFastSensor);
    if (step != GC_ERR_SUCCESS || !on) return step;
    // The sensor's fast trigger takes no overlapping trigger.
    return Expect(SAL_Kit_CallSlot(ctx->handlers.SetTriggerOverlap, ctx, 0u), kFn,
                  kLineFastSensor);
  }();
  if (r == GC_ERR_SUCCESS) {
    return Expect(SAL_IMX5xx_SetSensorStandby(ctx, 0), kFn, kLineFastSensor);
  }
  // A failed step: the trigger bits go back to what they were and the
  // sensor leaves standby; the step's code is returned.
  (void)SAL_Kit_ModifyCameraRegister(kFile, ctx, SAL_IMX542_REG_CONTROL, kMask, control & kMask,
                                     kFn, kLineFastControl, kLineFastControl);
  (void)Expect(SAL_IMX5xx_SetSensorStandby(ctx, 0), kFn, kLineFastSensor);
  return r;
}
