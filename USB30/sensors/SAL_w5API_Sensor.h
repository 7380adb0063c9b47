// The operations of the legacy sensor object (SAL_w5API_Sensor, w5api.h):
// the settings in the camera context that the sensor handlers read and
// publish, and the context call that tells the FPGA which settings record
// the next frames belong to. The register operations are the register
// adapter's (USB30/transport/Usb30RegisterAdapter.h, Usb30Mcu.h).
//
// The settings are places of the camera context named in
// legacy/ztFamilyContext.def; nothing here keeps state of its own.
#pragma once

#include <cstdint>

#include "USB30/transport/Usb30Mcu.h"
#include "USB30/transport/Usb30RegisterAdapter.h"
#include "legacy/w5api.h"

// Trigger kinds of GetTriggerKind.
constexpr int32_t kSalTriggerFreeRun = 0;
constexpr int32_t kSalTriggerHardware = 1;
constexpr int32_t kSalTriggerSoftware = 3;
// ROI windows and staged look-up table entries.
constexpr uint32_t kSalRoiWindowCount = 8;
constexpr uint32_t kSalLutEntries = 4096;
// One 2^32 count of 10 ns ticks, in seconds.
constexpr double kSalTickWrapSeconds = 42.94967296;
// The device-information item GetHardwareInfoWord reads.
constexpr uint32_t kSalHardwareInfoItem = 14;
// Vendor requests of the stream start and stop.
constexpr uint8_t kSalStreamStartRequest = 0xD0;
constexpr uint8_t kSalStreamStopRequest = 0xD1;
// FPGA registers of the context call.
constexpr uint32_t kSalContextWordARegister = 8;
constexpr uint32_t kSalContextWordBRegister = 9;

using SalSensor = SAL_w5API_Sensor;

// Sensor clock (MHz for types 0-6, Hz for type 7), output channels, row
// extension and the auxiliary word of type 1.
[[nodiscard]] uint32_t GetSensorClock(SalSensor* sensor);
void SetSensorClock(SalSensor* sensor, uint32_t clock);
[[nodiscard]] uint16_t GetOutputChannels(SalSensor* sensor);
void SetOutputChannels(SalSensor* sensor, uint16_t channels);
[[nodiscard]] uint16_t GetRowExtension(SalSensor* sensor);
void SetRowExtension(SalSensor* sensor, uint16_t extension);
[[nodiscard]] uint16_t GetAuxWord(SalSensor* sensor);
void SetAuxWord(SalSensor* sensor, uint16_t word);
[[nodiscard]] int32_t IsStreaming(SalSensor* sensor);

// Trigger: kind 0 free run, 1 hardware (raw 1 or 2), 3 software (raw 4);
// selector 1-4, else 0.
[[nodiscard]] int32_t GetTriggerKind(SalSensor* sensor);
[[nodiscard]] int32_t IsTriggerInverted(SalSensor* sensor);
[[nodiscard]] int32_t GetTriggerModeBit4(SalSensor* sensor);
[[nodiscard]] int32_t GetTriggerSelector(SalSensor* sensor);
[[nodiscard]] uint32_t GetTriggerDelay(SalSensor* sensor);
[[nodiscard]] int32_t IsFrameRateMode(SalSensor* sensor);
[[nodiscard]] uint32_t GetBurstCount(SalSensor* sensor);

// Frame period of the requested frame rate: nanoseconds (single
// precision), and 10 ns ticks with a high word (double precision; *high is
// written only when the period exceeds 2^32 ticks).
[[nodiscard]] uint32_t GetFramePeriodNs(SalSensor* sensor);
void GetFramePeriodTicks(SalSensor* sensor, uint32_t* high, uint32_t* low);

// Published exposure and timing unit.
void SetExposureInfo(SalSensor* sensor, uint32_t applied_us, uint32_t min_us, uint32_t max_us);
void SetRowTime(SalSensor* sensor, uint32_t row_time);

[[nodiscard]] uint32_t GetSensorBitDepth(SalSensor* sensor);
[[nodiscard]] int32_t GetTransportBits(SalSensor* sensor);
// Bandwidth limit x 125000 with the low three bits cleared (bytes/s).
[[nodiscard]] uint32_t GetDataRate(SalSensor* sensor);
[[nodiscard]] int32_t IsDataPacking(SalSensor* sensor);

// The current settings record's image window, mode geometry, exposure and
// gain.
[[nodiscard]] uint32_t GetOffsetX(SalSensor* sensor);
void StoreOffsetX(SalSensor* sensor, uint32_t value);
[[nodiscard]] uint32_t GetWidth(SalSensor* sensor);
void StoreWidth(SalSensor* sensor, uint32_t value);
[[nodiscard]] uint32_t GetOffsetY(SalSensor* sensor);
void StoreOffsetY(SalSensor* sensor, uint32_t value);
[[nodiscard]] uint32_t GetHeight(SalSensor* sensor);
void StoreHeight(SalSensor* sensor, uint32_t value);
[[nodiscard]] uint32_t GetMaxWidth(SalSensor* sensor);
[[nodiscard]] uint32_t GetMaxHeight(SalSensor* sensor);
[[nodiscard]] uint32_t GetHStart(SalSensor* sensor);
[[nodiscard]] uint32_t GetVStart(SalSensor* sensor);
[[nodiscard]] uint32_t GetHUnit(SalSensor* sensor);
[[nodiscard]] uint32_t GetVUnit(SalSensor* sensor);
[[nodiscard]] uint32_t GetExposureUs(SalSensor* sensor);
// 10^(dB / 20).
float GetGainLinear(SalSensor* sensor);

// ROI windows: the cursor (0-7; 1 for a larger index, nothing changed) and
// the window under it.
[[nodiscard]] int32_t SelectROIWindow(SalSensor* sensor, uint32_t index);
void GetROIWindow(SalSensor* sensor, uint64_t values[4]);
void SetROIWindow(SalSensor* sensor, const uint64_t values[4]);
[[nodiscard]] int32_t IsROIWindowEnabled(SalSensor* sensor);
void SetROIWindowEnabled(SalSensor* sensor, int32_t enabled);
[[nodiscard]] uint16_t GetSelectedROI(SalSensor* sensor);
[[nodiscard]] uint16_t GetCursorROI(SalSensor* sensor);
[[nodiscard]] uint16_t IsMultiROI(SalSensor* sensor);
void SetWidthChanged(SalSensor* sensor, uint16_t changed);

[[nodiscard]] int32_t IsColor(SalSensor* sensor);
[[nodiscard]] int32_t IsHorizontalFlip(SalSensor* sensor);
[[nodiscard]] int32_t IsVerticalFlip(SalSensor* sensor);
void SetHorizontalFlip(SalSensor* sensor, int32_t flag);
void SetVerticalFlip(SalSensor* sensor, int32_t flag);
[[nodiscard]] uint16_t GetReadoutOption(SalSensor* sensor);

// Multi-slope: enabled, and the five settings (slopes = stored knee count
// + 1, hdr_t1, hdr_t2, hdr_kneepoint1, hdr_kneepoint2).
[[nodiscard]] int32_t IsHDR(SalSensor* sensor);
// Number of slopes, hdr_t1, hdr_kneepoint1, hdr_t2, hdr_kneepoint2.
void GetHDRSettings(SalSensor* sensor, uint32_t values[5]);

[[nodiscard]] uint32_t GetBlackLevelBase(SalSensor* sensor);
[[nodiscard]] int32_t IsSensorVariant72(SalSensor* sensor);
// Extensions 1088, 1089, 1094 all nonzero; any of 1088, 1089, 1094, 1099
// nonzero.
[[nodiscard]] int32_t AllCalibValuesSet(SalSensor* sensor);
[[nodiscard]] int32_t AnyCalibValueSet(SalSensor* sensor);
// Calibration of types 5 and 6: the header's four words and the row tables.
const uint16_t* GetCalibHeader(SalSensor* sensor);
const uint16_t* GetCalibTable(SalSensor* sensor);
const uint8_t* GetCalibTable2(SalSensor* sensor);

// Capability bits (bit & 31 of the mask).
[[nodiscard]] int32_t TestCapability(SalSensor* sensor, uint32_t bit);
void SetCapability(SalSensor* sensor, uint32_t bit);
void ClearCapabilities(SalSensor* sensor);

// Staged look-up table: set answers 1 for an index above 4095, get answers
// 0 there; a size above 4095 is stored as 4096; dirty stores
// (value & 0xFFFF) != 0.
[[nodiscard]] int32_t SetLUTStaged(SalSensor* sensor, uint32_t index, uint16_t value);
[[nodiscard]] uint16_t GetLUTStaged(SalSensor* sensor, uint32_t index);
void SetLUTSize(SalSensor* sensor, uint32_t size);
[[nodiscard]] uint16_t GetLUTSize(SalSensor* sensor);
void SetLUTDirty(SalSensor* sensor, int32_t value);
[[nodiscard]] uint16_t IsLUTDirty(SalSensor* sensor);

// The transport's device-information item 14 (0 when the query fails).
[[nodiscard]] uint32_t GetHardwareInfoWord(SalSensor* sensor);
// Vendor requests 0xD0 and 0xD1 (value 0, index 0, no data): 0, or 3.
[[nodiscard]] int32_t RequestStreamStart(SalSensor* sensor);
[[nodiscard]] int32_t RequestStreamStop(SalSensor* sensor);
[[nodiscard]] int32_t AlwaysOne(SalSensor* sensor);

extern "C" {

// Writes the record's context words to FPGA registers 8 and 9 (results
// ignored) and advances the context's settings ring index: always 0.
[[nodiscard]] int32_t SAL_w5API_ContextCall(ZTDEVICEHANDLE* handle, _CAMERA* camera,
                              const SAL_SettingsRecord* record);

}  // extern "C"
