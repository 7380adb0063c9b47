// The two exposure sequencings of the IMX5xx family beside the normal one:
// the short-interval shutter, where a second exposure follows the first
// after a minimal gap, and the dual-trigger exposure zones, where a divider
// row splits the image into an upper and a lower zone with exposure times
// of their own (kept in the context's zone_exposure_time[0] and [1] by the
// board file's exposure handlers). The exposure time selector chooses which
// exposure the board's SetExposureTime and GetExposureTime address.
//
// Handlers of the source file SAL_IMX5xx_Common (messages quote
// "../Layers/SAL/B/SAL_IMX5xx_Common"), installed by
// SAL_IMX5xx_Common_Fill_Handlers. Sensor registers go through the
// context's SetSensorRegister member, camera registers through
// SAL_Common_WriteReg and SAL_Common_ReadReg; the sensor is reprogrammed
// inside the standby bracket. Every handler answers 0 or a GenTL code;
// nothing already written is rolled back.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// ExposureTimeSelector values of the family.
inline constexpr uint32_t IMX5XX_EXPOSURE_TIME_SELECTOR_COMMON = 0;
inline constexpr uint32_t IMX5XX_EXPOSURE_TIME_SELECTOR_DUAL_TRG_EXP_ZONE_1 = 3;
inline constexpr uint32_t IMX5XX_EXPOSURE_TIME_SELECTOR_DUAL_TRG_EXP_ZONE_2 = 4;

// One row of IMX5xx_DualTriggerZoneTable: a zone of a table sensor type
// with its zone code and first row. one, width and last_row are not read.
struct IMX5xx_DualTriggerZoneRow {
  int32_t sensor_type;
  int32_t one;    // 1 in every row
  int32_t width;  // 8 in every row
  int32_t zone_code;
  int32_t first_row;
  int32_t last_row;  // the next zone's first row less one
};

inline constexpr uint32_t IMX5XX_ZONE_TABLE_ROWS = 40;
extern const IMX5xx_DualTriggerZoneRow IMX5xx_DualTriggerZoneTable[IMX5XX_ZONE_TABLE_ROWS];

// The divider a position leads to: the zone code w of the chosen row (0
// when no row matched) and the divider row d actually programmed (0 when no
// row matched).
struct IMX5xx_ZoneChoice {
  uint32_t zone_code;
  uint32_t divider;
};

// The zone table's sensor type for a family member (41 and 46 -> 46, 42 and
// 47 -> 47, 43 and 48 -> 48, 63 and 66 -> 63, 64 and 67 -> 64, 65 and 68 ->
// 65); 0 for any other type.
[[nodiscard]] uint32_t SAL_IMX5xx_ZoneTableType(uint32_t sensor_type);

// The row of the table type nearest to position under the current vertical
// binning or decimation, ReverseY and HeightMax maximum; an equal distance
// keeps the earlier row. Reads the context only; logs the invalid type.
IMX5xx_ZoneChoice SAL_IMX5xx_ChooseExposureZone(SAL_Context* ctx, uint32_t position);

// ---- handlers installed by the family fill ----

// Mode 1 switches the short-interval shutter on (at most four active
// regions, -1005 with more), any other value off; refused with -1005 while
// acquisition runs.
[[nodiscard]] int32_t SAL_IMX5xx_SetShortIntervalShutterMode(SAL_Context* ctx, uint32_t mode);
// Position 0 switches the exposure zones off; another position sets the
// divider at the nearest zone start of the sensor. Refused with -1005 while
// acquisition runs.
[[nodiscard]] int32_t SAL_IMX5xx_SetDualTriggerExposureZoneDividerPosition(SAL_Context* ctx, uint32_t position);
// 0 (common) only without a divider, 3 and 4 (zones 1 and 2) only with one:
// -10010; any other selector -1003.
[[nodiscard]] int32_t SAL_IMX5xx_SetExposureTimeSelector(SAL_Context* ctx, uint32_t selector);
