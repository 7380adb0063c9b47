// The common cross-layer feature set of cameras whose sensor layer keeps
// its own timing model (PCIe, simulated and some USB cameras): link
// throughput limit, link throughput, precise frame rate, absolute image
// offsets, the after-write event and the layer's initialisation.
#pragma once

#include <cstdint>

#include "Layers/CHF/CHF_Context.h"

// How the throughput operations treat a sensor type.
enum class CHF_SensorClass : uint8_t {
  ClockFrequency,     // 6 to 9: timing follows the sensor clock
  BandwidthBased,     // 16, 37, 38: a bandwidth-based frame-rate limit
  OwnCalculators,     // 61: the sensor layer converts line period and bandwidth
  OwnLinePeriodCalc,  // 32, 59, 60: line period from the sensor layer's calculator
                      // when the limit is set; line-period sensors otherwise
  LinePeriod,         // every other type from 4 to 74
  Unsupported,
};
[[nodiscard]] CHF_SensorClass CHF_ClassifySensor(uint32_t sensor_type);

// Link throughput maximum in bytes per second of an interface type, doubled
// for the models whose link carries twice the rate; 0 for an unknown type.
[[nodiscard]] uint64_t CHF_LinkThroughputMaximum(uint32_t interface_type, uint32_t model_id);

// Storing every handler of the common set (the units-access set first).
void CHF_Common_Fill_Handlers(CHF_Context* ctx);

// ---- handlers of the common set ----

[[nodiscard]] GC_ERROR CHF_SetDeviceLinkThroughputLimitMode(CHF_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR CHF_IsDeviceLinkThroughputLimitMode_Settable(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_GetDeviceLinkThroughputLimitMode_Capab(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_GetDeviceLinkThroughputLimitMode(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_SetDeviceLinkThroughputLimit(CHF_Context* ctx, uint64_t value);
[[nodiscard]] GC_ERROR CHF_IsDeviceLinkThroughputLimit_Settable(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_GetDeviceLinkThroughputLimit_Capab(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_GetDeviceLinkThroughputLimit(CHF_Context* ctx, uint64_t* value);
[[nodiscard]] GC_ERROR CHF_GetDeviceLinkThroughputLimit_Min(CHF_Context* ctx, uint64_t* value);
[[nodiscard]] GC_ERROR CHF_GetDeviceLinkThroughputLimit_Max(CHF_Context* ctx, uint64_t* value);
[[nodiscard]] GC_ERROR CHF_GetDeviceLinkThroughputLimit_Inc(CHF_Context* ctx, uint64_t* value);
// Also the unit-register reads of the throughput (unit 8).
[[nodiscard]] GC_ERROR CHF_GetDeviceLinkThroughput(CHF_Context* ctx, float* value);
[[nodiscard]] GC_ERROR CHF_GetImageAbsoluteOffsetX(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_GetImageAbsoluteOffsetY(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_EventParameterUpdated(CHF_Context* ctx, uint32_t address);
[[nodiscard]] GC_ERROR CHF_Initialize(CHF_Context* ctx);
[[nodiscard]] GC_ERROR CHF_DeviceInitToDefaults(CHF_Context* ctx);

// ---- operations also used by other handler sets ----

// Applies a limit in bytes per second with the given mode (0 off, 1 on) to
// the sensor timing and stores it on success.
[[nodiscard]] GC_ERROR CHF_SetDeviceLinkThroughputLimitLocal(CHF_Context* ctx, uint64_t value, uint8_t mode);

// The achievable frame rate from the sensor layer's maximum theoretical
// frame rate, the throughput limit and the sensor's timing constants;
// updates the calculated timing values of the sensor layer.
[[nodiscard]] GC_ERROR CHF_GetPreciseFrameRateFromMaxFPS(CHF_Context* ctx, float* value);

// Frame rate of a clock-frequency sensor at frequency f (Hz); also sets
// PreciseFOT.
[[nodiscard]] GC_ERROR CHF_CalculateFramerate_From_Frequency(CHF_Context* ctx, float frequency, float* fps);
// Frame rate of a line-period sensor at line period p (microseconds); also
// sets TransportValuesPerPixel.
[[nodiscard]] GC_ERROR CHF_CalculateFramerate_From_LinePeriod(CHF_Context* ctx, float line_period,
                                                float* fps);

// Feature addresses of the after-write event and of the bridge writes.
inline constexpr uint32_t CHF_FID_Width = 0x200210;
inline constexpr uint32_t CHF_FID_Height = 0x200220;
inline constexpr uint32_t CHF_FID_PixelFormat = 0x200230;
inline constexpr uint32_t CHF_FID_BinningHorizontal = 0x200240;
inline constexpr uint32_t CHF_FID_BinningVertical = 0x200250;
inline constexpr uint32_t CHF_FID_DecimationHorizontal = 0x200260;
inline constexpr uint32_t CHF_FID_DecimationVertical = 0x200270;
inline constexpr uint32_t CHF_FID_SensorBitDepth = 0x201740;
inline constexpr uint32_t CHF_FID_DeviceClockFrequency = 0x201800;
inline constexpr uint32_t CHF_FID_ParallelADC = 0x273450;
inline constexpr uint32_t CHF_FID_DualADCMode = 0x273830;
inline constexpr uint32_t CHF_FID_TofReadoutMode = 0x274490;
inline constexpr uint32_t CHF_FID_TofPhasesCount = 0x274510;

// Limit of cameras behind the CX3 USB bridge (controller type 3).
inline constexpr uint64_t CHF_CX3_THROUGHPUT_LIMIT = 298800000;
// Margin added to the minimum limit of most sensors.
inline constexpr float CHF_THROUGHPUT_MIN_MARGIN = 10000000.0f;
