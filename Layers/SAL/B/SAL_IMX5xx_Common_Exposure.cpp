// IMX5xx family base, exposure sequencing: the short-interval shutter with
// its exposure gap, the dual-trigger exposure zones with their divider row,
// and the exposure time selector that goes with the zones.
#include "Layers/SAL/B/SAL_IMX5xx_Common_Exposure.h"

#include <cstdint>
#include <cstdlib>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"
#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_IMX5xx_Common.h"
#include "Layers/SAL/B/SAL_IMX5xx_Internal.h"
#include "Layers/SAL/B/SAL_IMX_Common.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_SensorKit_Registers.h"
#include "platform/kv_log.h"

const IMX5xx_DualTriggerZoneRow IMX5xx_DualTriggerZoneTable[IMX5XX_ZONE_TABLE_ROWS] = {
#define IMX5XX_ZONE_ROW(type, one, width, code, first, last) {type, one, width, code, first, last},
#include "Layers/SAL/B/sal_imx5xx_zones.def"
#undef IMX5XX_ZONE_ROW
};

namespace {

using sal_imx5xx::Expect;
using sal_imx5xx::kFile;
using sal_imx5xx::kHmaxPeriodUs;
using sal_imx5xx::OnX4G3;
using sal_imx5xx::SensorType;
using sal_imx5xx::WriteSensor;

#define IMX5XX_ZONE_ROW(...) +1
constexpr uint32_t kZoneDataRows = 0
#include "Layers/SAL/B/sal_imx5xx_zones.def"
    ;
#undef IMX5XX_ZONE_ROW
static_assert(kZoneDataRows == IMX5XX_ZONE_TABLE_ROWS,
              "sal_imx5xx_zones.def must hold the 40 rows of the table");

// Source lines quoted by the failure forms, one per check.
constexpr int kLineShutterCtx = 2712;
constexpr int kLineShutterSettable = 2716;
constexpr int kLineShutterBracket = 2738;
constexpr int kLineShutterSequencing = 2745;
constexpr int kLineShutterTiming = 2751;
constexpr int kLineShutterRegions = 2779;
constexpr int kLineShutterGap = 2785;
constexpr int kLineShutterControl = 2803;
constexpr int kLineShutterUpdate = 2810;
constexpr int kLineShutterExposure = 2828;
constexpr int kLineDividerCtx = 2846;
constexpr int kLineDividerSettable = 2851;
constexpr int kLineDividerBracket = 2860;
constexpr int kLineDividerSequencing = 2866;
constexpr int kLineDividerZone = 2905;
constexpr int kLineDividerSelector = 2921;
constexpr int kLineSelectorCtx = 2943;

// Camera registers.
constexpr uint32_t kRegControl = 64;
constexpr uint32_t kRegUpdate = 65;
constexpr uint32_t kShutterControlBits = 0x3400;  // 64 bits 10, 12 and 13
constexpr uint32_t kShutterOnControl = 0x1000;
constexpr uint32_t kShutterOffControl = 0x400;
constexpr uint32_t kLinkEnableBit = 0x1;  // 65 bit 0

// Sensor registers.
constexpr uint32_t kSensorSequencing = 0x600;  // 9 normal, 4 short interval, 17 zones
constexpr uint32_t kSensorZoneCode = 0x450;
constexpr uint32_t kSensorSis636 = 0x636;
constexpr uint32_t kSensorSis5A4 = 0x5A4;
constexpr uint32_t kSensorGapLow = 0x5A8;
constexpr uint32_t kSensorGapHigh = 0x5A9;
constexpr uint32_t kSensorSis5AE = 0x5AE;
constexpr uint32_t kSensorSis716 = 0x716;
constexpr uint32_t kSensorSis717 = 0x717;
// Cleared after the gap, in this order.
constexpr uint32_t kSensorGapCleared[] = {0x5AF, 0x5B0, 0x5B1, 0x5B6, 0x5B7, 0x5B8, 0x5B9,
                                          0x5BE, 0x5BF, 0x5C0, 0x5C1, 0x5C6, 0x5C7};

constexpr uint32_t kSequencingNormal = 9;
constexpr uint32_t kSequencingShortInterval = 4;
constexpr uint32_t kSequencingZones = 17;

constexpr uint32_t kShortIntervalMaxRegions = 4;
// The smallest gap between the two exposures that the sensor can make.
constexpr float kMinimalGapUs = 2.0f;
constexpr uint32_t kGapOffset = 144;
constexpr uint32_t kGapLargest = 0x3FF0;
// With the gap limited, the warning reports the gap that is left as the
// GMRWT lines less this.
constexpr float kGapLargestUs = 218.24f;
constexpr int32_t kZoneSpan = 64;  // rows from a zone start to its divider

// The entry checks of a handler that reprograms the sensor: the slot's own
// settable check, then the acquisition.
template <typename Settable>
[[nodiscard]] int32_t CheckSettableAndIdle(SAL_Context* ctx, Settable settable, uint32_t value,
                             const char* function, int line, const char* acquiring_message) {
  const int32_t r = Expect(SAL_Kit_CallSlot(settable, ctx, value), function, line);
  if (r != GC_ERR_SUCCESS) return r;
  if (ctx->acquisition_running != 0) {
    KV_LOG(KV_DL_FATAL, "%s", acquiring_message);
    return GC_ERR_ACCESS_DENIED;
  }
  return GC_ERR_SUCCESS;
}

// The gap between the two exposures in units of 1/75 us: the minimal 2 us
// past the GMRWT lines, in single precision as the sensor's tables are, then
// rounded up to a multiple of 4 and limited to the register's largest code.
[[nodiscard]] uint32_t ShortIntervalGap(float t_us) {
  const float quotient = (t_us - kMinimalGapUs) / kHmaxPeriodUs;
  // A negative quotient counts as 0; anything past the largest code ends at
  // the limit below.
  uint32_t units = 0;
  if (quotient >= static_cast<float>(kGapLargest)) {
    units = kGapLargest;
  } else if (quotient > 0.0f) {
    units = static_cast<uint32_t>(quotient);
  }
  uint32_t gap = (units + kGapOffset + 3u) & ~3u;
  if (gap > kGapLargest) {
    KV_LOG(KV_DL_WARNING,
           "SAL_IMX5xx_SetShortIntervalShutterMode Warning: Due to bandwidth limit setting, it is "
           "not possible to achieve the minimal gap between exposures (2.00us) but only %.2fus\n",
           static_cast<double>(t_us - kGapLargestUs));
    gap = kGapLargest;
  }
  return gap;
}

[[nodiscard]] int32_t WriteSensorList(SAL_Context* ctx, const uint32_t (*writes)[2], size_t count,
                        const char* function, int line) {
  for (size_t i = 0; i < count; ++i) {
    const int32_t r = WriteSensor(ctx, writes[i][0], writes[i][1], function, line);
    if (r != GC_ERR_SUCCESS) return r;
  }
  return GC_ERR_SUCCESS;
}

}  // namespace

// ---- short-interval shutter ----

int32_t SAL_IMX5xx_SetShortIntervalShutterMode(SAL_Context* ctx, uint32_t mode) {
  static constexpr const char* kFn = "SAL_IMX5xx_SetShortIntervalShutterMode";
  KV_LOG(KV_DL_TRACE, "SAL_IMX5xx_SetShortIntervalShutterMode: %d\n", static_cast<int>(mode));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineShutterCtx);
  int32_t r = CheckSettableAndIdle(
      ctx, ctx->handlers.IsShortIntervalShutterMode_Settable, mode, kFn, kLineShutterSettable,
      "SAL_IMX5xx_SetShortIntervalShutterMode ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;
  uint32_t active = 0;
  for (uint32_t k = 0; k < SAL_REGIONS_IN_USE; ++k) active += ctx->regions[k].mode != 0 ? 1 : 0;
  if (active > kShortIntervalMaxRegions) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX5xx_SetShortIntervalShutterMode ERROR: Short Interval Shutter mode supports "
           "maximum %d active regions (currently there are %d active regions)\n",
           static_cast<int>(kShortIntervalMaxRegions), static_cast<int>(active));
    return GC_ERR_ACCESS_DENIED;
  }

  SAL_CameraDefinition& d = ctx->definition;
  // The region and exposure steps read the new mode; a failed step puts the
  // old one back, takes the sensor out of standby and gives register 65 its
  // value, so that the stored mode is the one the sensor runs.
  const uint32_t previous = d.ShortIntervalShutterMode.value;
  d.ShortIntervalShutterMode.value = mode;
  uint32_t saved65 = 0;
  r = Expect(SAL_IMX5xx_OpenStandbyBracket(ctx, &saved65), kFn, kLineShutterBracket);
  if (r != GC_ERR_SUCCESS) {
    d.ShortIntervalShutterMode.value = previous;
    return r;
  }
  const uint32_t opened65 = saved65;
  r = [&]() -> int32_t {
    const bool on = mode == 1;
    const uint32_t sequencing[][2] = {
        {kSensorSequencing, on ? kSequencingShortInterval : kSequencingNormal},
        {kSensorSis636, on ? 224u : 0u},
        {kSensorSis5A4, on ? 34u : 0u},
    };
    r = WriteSensorList(ctx, sequencing, 3, kFn, kLineShutterSequencing);
    if (r != GC_ERR_SUCCESS) return r;
    uint32_t gap = kGapOffset;
    if (on) {
      uint32_t gmrwt = 0;
      uint32_t gmtwt = 0;
      uint32_t gsdly = 0;
      r = Expect(ctx->handlers.GetSensorSpecificValues != nullptr
                     ? ctx->handlers.GetSensorSpecificValues(ctx, 0, &gmrwt, &gmtwt, &gsdly)
                     : GC_ERR_NOT_IMPLEMENTED,
                 kFn, kLineShutterTiming);
      if (r != GC_ERR_SUCCESS) return r;
      gap = ShortIntervalGap(static_cast<float>(gmrwt) * d.SensorLinePeriod.value);
    }

    // The region registers of the short-interval shutter and their enables.
    r = Expect(SAL_IMX_Common_UpdateROIs(ctx), kFn, kLineShutterRegions);
    if (r != GC_ERR_SUCCESS) return r;

    const uint32_t gap_writes[][2] = {
        {kSensorGapLow, gap & 0xFFu},
        {kSensorGapHigh, gap >> 8},
        {kSensorSis5AE, 192},
    };
    r = WriteSensorList(ctx, gap_writes, 3, kFn, kLineShutterGap);
    if (r != GC_ERR_SUCCESS) return r;
    for (const uint32_t address : kSensorGapCleared) {
      r = WriteSensor(ctx, address, 0, kFn, kLineShutterGap);
      if (r != GC_ERR_SUCCESS) return r;
    }

    r = SAL_Kit_ModifyCameraRegister(kFile, ctx, kRegControl, kShutterControlBits,
                                     on ? kShutterOnControl : kShutterOffControl, kFn,
                                     kLineShutterControl, kLineShutterControl);
    if (r != GC_ERR_SUCCESS) return r;

    uint32_t update = 0;
    r = Expect(SAL_Common_ReadReg(ctx, kRegUpdate, &update), kFn, kLineShutterUpdate);
    if (r != GC_ERR_SUCCESS) return r;
    if (on) {
      update &= ~kLinkEnableBit;
    } else {
      update |= kLinkEnableBit;
      const uint32_t cleared[][2] = {{kSensorSis716, 0}, {kSensorSis717, 0}};
      r = WriteSensorList(ctx, cleared, 2, kFn, kLineShutterUpdate);
      if (r != GC_ERR_SUCCESS) return r;
    }
    if (OnX4G3(ctx)) {
      // The bracket writes it back after the link is trained again.
      saved65 = update;
    } else {
      r = Expect(SAL_Common_WriteReg(ctx, kRegUpdate, update), kFn, kLineShutterUpdate);
      if (r != GC_ERR_SUCCESS) return r;
    }

    return Expect(SAL_Kit_CallSlot(ctx->handlers.SetExposureTime, ctx, d.ExposureTime.value), kFn,
                  kLineShutterExposure);
  }();
  if (r != GC_ERR_SUCCESS) {
    d.ShortIntervalShutterMode.value = previous;
    (void)SAL_IMX5xx_CloseStandbyBracket(ctx, opened65);
    return r;
  }
  return Expect(SAL_IMX5xx_CloseStandbyBracket(ctx, saved65), kFn, kLineShutterBracket);
}

// ---- dual-trigger exposure zones ----

uint32_t SAL_IMX5xx_ZoneTableType(uint32_t sensor_type) {
  switch (sensor_type) {
    case 41:
    case 46:
      return 46;
    case 42:
    case 47:
      return 47;
    case 43:
    case 48:
      return 48;
    case 63:
    case 66:
      return 63;
    case 64:
    case 67:
      return 64;
    case 65:
    case 68:
      return 65;
    default:
      return 0;
  }
}

IMX5xx_ZoneChoice SAL_IMX5xx_ChooseExposureZone(SAL_Context* ctx, uint32_t position) {
  IMX5xx_ZoneChoice choice{0, 0};
  if (ctx == nullptr) return choice;
  const uint32_t type = SensorType(ctx);
  const int32_t table_type = static_cast<int32_t>(SAL_IMX5xx_ZoneTableType(type));
  if (table_type == 0) {
    KV_LOG(KV_DL_FATAL,
           "SAL_IMX5xx_SetDualTriggerExposureZoneDividerPosition Error: invalid sensor_type:%d\n",
           static_cast<int>(type));
    return choice;
  }
  const SAL_CameraDefinition& d = ctx->definition;
  const int64_t factor = d.BinningVertical.value == 2 || d.DecimationVertical.value == 2 ? 2 : 1;
  const int64_t height_max = d.HeightMax.max;
  const bool reverse_y = d.ReverseY.value != 0;
  const int64_t wanted = position;
  bool found = false;
  int64_t best = 0;
  for (const IMX5xx_DualTriggerZoneRow& row : IMX5xx_DualTriggerZoneTable) {
    if (row.sensor_type != table_type) continue;
    const int64_t start = row.first_row / factor + (factor - 1);
    const int64_t span = kZoneSpan / factor;
    // Rows count from the bottom of the image unless it is read reversed.
    const int64_t distance =
        reverse_y ? std::llabs(wanted - start) : std::llabs(wanted - (height_max - start));
    const int64_t divider = reverse_y ? start - span : span - start + height_max + 2;
    if (!found || distance < best) {
      found = true;
      best = distance;
      choice = {static_cast<uint32_t>(row.zone_code), static_cast<uint32_t>(divider)};
    }
  }
  return choice;
}

int32_t SAL_IMX5xx_SetDualTriggerExposureZoneDividerPosition(SAL_Context* ctx, uint32_t position) {
  static constexpr const char* kFn = "SAL_IMX5xx_SetDualTriggerExposureZoneDividerPosition";
  KV_LOG(KV_DL_TRACE, "SAL_IMX5xx_SetDualTriggerExposureZoneDividerPosition: %d\n",
         static_cast<int>(position));
  if (ctx == nullptr) return SAL_Kit_CtxZero(kFile, kFn, kLineDividerCtx);
  SAL_CameraDefinition& d = ctx->definition;
  d.DualTriggerExposureZoneDividerPosition.max = d.HeightMax.max;
  int32_t r = CheckSettableAndIdle(
      ctx, ctx->handlers.IsDualTriggerExposureZoneDividerPosition_Settable, position, kFn,
      kLineDividerSettable,
      "SAL_IMX5xx_SetDualTriggerExposureZoneDividerPosition ERROR: acquisition is running\n");
  if (r != GC_ERR_SUCCESS) return r;

  uint32_t saved65 = 0;
  r = Expect(SAL_IMX5xx_OpenStandbyBracket(ctx, &saved65), kFn, kLineDividerBracket);
  if (r != GC_ERR_SUCCESS) return r;
  IMX5xx_ZoneChoice choice{0, 0};
  if (position == 0) {
    r = WriteSensor(ctx, kSensorSequencing, kSequencingNormal, kFn, kLineDividerSequencing);
  } else {
    r = WriteSensor(ctx, kSensorSequencing, kSequencingZones, kFn, kLineDividerSequencing);
    if (r == GC_ERR_SUCCESS) {
      choice = SAL_IMX5xx_ChooseExposureZone(ctx, position);
      // Without a matching row the zone code is 0: the register gets 9.
      r = WriteSensor(ctx, kSensorZoneCode, 9 - choice.zone_code, kFn, kLineDividerZone);
    }
  }
  if (r != GC_ERR_SUCCESS) {
    // The sensor leaves standby and register 65 gets its value back; the
    // divider stays as it was.
    (void)SAL_IMX5xx_CloseStandbyBracket(ctx, saved65);
    return r;
  }
  r = Expect(SAL_IMX5xx_CloseStandbyBracket(ctx, saved65), kFn, kLineDividerBracket);
  if (r != GC_ERR_SUCCESS) return r;
  // The selector steps below need the new divider in place; when one of
  // them fails, the divider and the selector are given back, so that the
  // same position asked for again runs every step again.
  const uint32_t divider_before = d.DualTriggerExposureZoneDividerPosition.value;
  d.DualTriggerExposureZoneDividerPosition.value = choice.divider;

  // The selector follows the divider: with zones both get the current
  // exposure and zone 1 stays selected; without them zone 1's exposure
  // becomes the common one.
  const uint32_t selector = d.ExposureTimeSelector.value;
  const auto give_back = [&](int32_t failure) {
    d.DualTriggerExposureZoneDividerPosition.value = divider_before;
    d.ExposureTimeSelector.value = selector;
    return failure;
  };
  struct Step {
    uint32_t selector;
    bool zone1;  // the exposure is zone 1's rather than the current one
  };
  Step steps[2] = {};
  size_t count = 0;
  if (choice.divider != 0 && selector == IMX5XX_EXPOSURE_TIME_SELECTOR_COMMON) {
    steps[0] = {IMX5XX_EXPOSURE_TIME_SELECTOR_DUAL_TRG_EXP_ZONE_2, false};
    steps[1] = {IMX5XX_EXPOSURE_TIME_SELECTOR_DUAL_TRG_EXP_ZONE_1, false};
    count = 2;
  } else if (choice.divider == 0 && selector != IMX5XX_EXPOSURE_TIME_SELECTOR_COMMON) {
    steps[0] = {IMX5XX_EXPOSURE_TIME_SELECTOR_COMMON, true};
    count = 1;
  }
  for (size_t i = 0; i < count; ++i) {
    r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetExposureTimeSelector, ctx, steps[i].selector), kFn,
               kLineDividerSelector);
    if (r != GC_ERR_SUCCESS) return give_back(r);
    const float us = steps[i].zone1 ? ctx->zone_exposure_time[0] : d.ExposureTime.value;
    r = Expect(SAL_Kit_CallSlot(ctx->handlers.SetExposureTime, ctx, us), kFn, kLineDividerSelector);
    if (r != GC_ERR_SUCCESS) return give_back(r);
  }
  return GC_ERR_SUCCESS;
}

// ---- exposure time selector ----

int32_t SAL_IMX5xx_SetExposureTimeSelector(SAL_Context* ctx, uint32_t selector) {
  KV_LOG(KV_DL_TRACE, "SAL_IMX5xx_SetExposureTimeSelector: %d\n", static_cast<int>(selector));
  if (ctx == nullptr) {
    return SAL_Kit_CtxZero(kFile, "SAL_IMX5xx_SetExposureTimeSelector", kLineSelectorCtx);
  }
  SAL_CameraDefinition& d = ctx->definition;
  const bool zones = d.DualTriggerExposureZoneDividerPosition.value != 0;
  switch (selector) {
    case IMX5XX_EXPOSURE_TIME_SELECTOR_COMMON:
      if (zones) {
        KV_LOG(KV_DL_ERROR, "SAL_IMX5xx_SetExposureTimeSelector not available:%d\n",
               static_cast<int>(selector));
        return KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE;
      }
      break;
    case IMX5XX_EXPOSURE_TIME_SELECTOR_DUAL_TRG_EXP_ZONE_1:
    case IMX5XX_EXPOSURE_TIME_SELECTOR_DUAL_TRG_EXP_ZONE_2:
      if (!zones) {
        KV_LOG(KV_DL_ERROR, "SAL_IMX5xx_SetExposureTimeSelector not implemented:%d\n",
               static_cast<int>(selector));
        return KVGC_ERR_CONDITIONALLY_NOT_AVAILABLE;
      }
      break;
    default:
      KV_LOG(KV_DL_ERROR, "SAL_IMX5xx_SetExposureTimeSelector not implemented:%d\n",
             static_cast<int>(selector));
      return GC_ERR_NOT_IMPLEMENTED;
  }
  d.ExposureTimeSelector.value = selector;
  return GC_ERR_SUCCESS;
}
