// The IMX handler set of the sensor correction layer: it creates no
// correctors and only reacts to parameter writes. It copies the sensor's raw
// black level into the image header, passes the dual-ADC merge values (gain
// ratio, black levels and ranges of the low-gain and high-gain channels) to
// the image processing through the buffer information, and sets the
// sensor's synchronisation frequency register for the current mode.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/SCM/SCM_Context.h"

// Writes the UpdatedParameterEvent slot only; every other slot stays as it
// is (empty in a zero-filled context), so the image-correction features of
// these cameras answer "not implemented".
void ScmSensorIMX_Fill_Handlers(SCM_Context* ctx);

// PixelFormat, SensorBitDepth and DualADCMode run the full update;
// SensorBlackLevelOffsetRaw and DualADCGainRatio the update without the
// synchronisation frequency; any other address returns 0. On a USB3 Vision
// camera the black level and the synchronisation frequency are skipped.
[[nodiscard]] int32_t ScmSensorIMX_UpdatedParameterEvent(SCM_Context* ctx, uint32_t feature_address);
[[nodiscard]] int32_t ScmSensorIMX_UpdateBlackLevelReport(SCM_Context* ctx);
[[nodiscard]] int32_t ScmSensorIMX_UpdateMergeCoeffs(SCM_Context* ctx);
[[nodiscard]] int32_t ScmSensorIMX_SyncFreq(SCM_Context* ctx);

// Feature addresses the set reacts to beyond those of SCM_Context.h.
constexpr uint32_t SCM_FID_SensorBlackLevelOffsetRaw = 0x273760;
constexpr uint32_t SCM_FID_DualADCMode = 0x273830;
constexpr uint32_t SCM_FID_DualADCGainRatio = 0x273850;

// Camera register that holds the synchronisation frequency.
constexpr uint32_t SCM_IMX_SYNC_FREQ_REGISTER = 83;

// Buffer-information ids of the merge values.
constexpr uint32_t SCM_INFO_GAIN_RATIO = 1004;
constexpr uint32_t SCM_INFO_LG_BLACK = 1041;
constexpr uint32_t SCM_INFO_HG_BLACK = 1042;
constexpr uint32_t SCM_INFO_HG_RANGE = 1043;
constexpr uint32_t SCM_INFO_LG_RANGE = 1044;

// One row of the synchronisation frequency table.
struct ScmImxSyncFreqRow {
  uint32_t sensor_type;
  uint32_t dual_adc_mode;
  uint32_t bit_depth;
  uint32_t register_value;
};
constexpr uint32_t SCM_IMX_SYNC_FREQ_ROW_COUNT = 66;
// The table in its search order (SCM_IMX_SYNC_FREQ_ROW_COUNT rows).
const ScmImxSyncFreqRow* ScmSensorIMX_SyncFreqTable();
// The register value of the first row matching the three keys; false when
// no row matches.
[[nodiscard]] bool ScmSensorIMX_FindSyncFreq(uint32_t sensor_type, uint32_t dual_adc_mode, uint32_t bit_depth,
                               uint32_t* register_value);
