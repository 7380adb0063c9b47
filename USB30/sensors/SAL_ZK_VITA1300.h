// The handlers of legacy SAL sensor type 0: the VITA1300 image sensor behind
// the camera FPGA of legacy USB 3.0 cameras. Enabling the sensor brings up
// the FPGA clock generator, the FPGA DLL and the sensor PLL, uploads the
// sensor's fixed register program (its sequencer table included) and trains
// the data path; the sensor clock follows the requested data rate (25 to
// 62 MHz) with the rest of the bandwidth taken up by the line overhead (the
// XSM delay); exposure is counted in prescaled clock periods; the FPGA
// times triggered and fixed-rate frames from the frame period.
#pragma once

#include <cstdint>

#include "legacy/w5api.h"

// FPGA registers.
constexpr uint32_t kVitaFpgaDataPath = 2;
constexpr uint32_t kVitaFpgaTrigger = 3;
constexpr uint32_t kVitaFpgaAcquisition = 4;
constexpr uint32_t kVitaFpgaOutputFormat = 9;
constexpr uint32_t kVitaFpgaStart = 10;
constexpr uint32_t kVitaFpgaClockGenerator = 32;
constexpr uint32_t kVitaFpgaClockGenerator2 = 33;
constexpr uint32_t kVitaFpgaDllStatus = 34;
constexpr uint32_t kVitaFpgaFeatures = 63;
constexpr uint32_t kVitaFpgaSensorReset = 96;
constexpr uint32_t kVitaFpgaSequencer = 98;
constexpr uint32_t kVitaFpgaPeriodTimer = 99;
constexpr uint32_t kVitaFpgaPeriodLow = 100;
constexpr uint32_t kVitaFpgaPeriodHigh = 101;
constexpr uint32_t kVitaFpgaBurst = 102;
constexpr uint32_t kVitaFpgaTriggerPath = 104;
constexpr uint32_t kVitaFpgaTrainingStart = 105;
constexpr uint32_t kVitaFpgaTrainingStatus = 106;

// Sensor registers outside the enable program.
constexpr uint32_t kVitaPllLock = 24;
constexpr uint32_t kVitaSequencerControl = 192;
constexpr uint32_t kVitaXsmDelay = 193;
constexpr uint32_t kVitaHdrMode = 194;
constexpr uint32_t kVitaPrescaler = 199;
constexpr uint32_t kVitaExtension = 200;
constexpr uint32_t kVitaExposureCount = 201;
constexpr uint32_t kVitaKnee2Count = 202;
constexpr uint32_t kVitaKnee1Count = 203;
constexpr uint32_t kVitaAnalogGain = 204;
constexpr uint32_t kVitaDigitalGain = 205;
constexpr uint32_t kVitaUpdateControl = 206;
constexpr uint32_t kVitaColumnWindow = 256;
constexpr uint32_t kVitaFirstRow = 257;
constexpr uint32_t kVitaLastRow = 258;

// Writes of the fixed register program EnableSensor uploads.
constexpr uint32_t kVitaEnableProgramWrites = 86;
// DLL and training polls of one enable together.
constexpr uint32_t kVitaPollBudget = 50;
// The data rate without a limit (Mbit/s) and the clock range (MHz).
constexpr uint32_t kVitaMaxDataRateMbps = 3180;
constexpr uint32_t kVitaMinClock = 25;
constexpr uint32_t kVitaMaxClock = 62;
// Longest exposure (µs).
constexpr uint32_t kVitaMaxExposureUs = 0xFFFF0;

// The enable program (project data, USB30/sensors/programs/
// VITA1300_Enable.csv): one key 0, one column of 16-bit values, rows in
// write order (Layers/SAL/B/SAL_SensorKit_Program.h describes the record).
struct SAL_KitProgram;
const SAL_KitProgram* SAL_ZK_VITA1300_EnableProgram();

extern "C" {

// Writes the type-0 handlers over the common handlers of the table.
void SAL_w5API_InitVITA1300Handlers(SAL_w5API_Handlers* handlers);

[[nodiscard]] int32_t SAL_ZK_VITA1300_Reserved(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_VITA1300_EnableSensor(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_VITA1300_DisableDevice(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_VITA1300_DisableSensor(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_VITA1300_StartStream(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_VITA1300_StopStream(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_VITA1300_StartSensor(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_VITA1300_StopSensor(SAL_w5API_Sensor* sensor, int32_t flag);
[[nodiscard]] int32_t SAL_ZK_VITA1300_ApplyTriggerMode(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_VITA1300_ApplyFrameTiming(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_VITA1300_SetExposure(SAL_w5API_Sensor* sensor, uint32_t exposure_us);
[[nodiscard]] int32_t SAL_ZK_VITA1300_SetGain(SAL_w5API_Sensor* sensor, float linear_gain);
[[nodiscard]] int32_t SAL_ZK_VITA1300_SetDataRate(SAL_w5API_Sensor* sensor, int32_t limit_on,
                                    uint32_t bytes_per_second);
[[nodiscard]] int32_t SAL_ZK_VITA1300_SetSoftwareTrigger(SAL_w5API_Sensor* sensor, int32_t flag);
[[nodiscard]] int32_t SAL_ZK_VITA1300_SetOffsetX(SAL_w5API_Sensor* sensor, uint32_t offset, uint32_t ring);
[[nodiscard]] int32_t SAL_ZK_VITA1300_SetOffsetY(SAL_w5API_Sensor* sensor, uint32_t offset, uint32_t ring);
[[nodiscard]] int32_t SAL_ZK_VITA1300_SetWidth(SAL_w5API_Sensor* sensor, uint32_t width);
[[nodiscard]] int32_t SAL_ZK_VITA1300_SetHeight(SAL_w5API_Sensor* sensor, uint32_t height, uint32_t ring);
[[nodiscard]] int32_t SAL_ZK_VITA1300_GetMaxROIIndex(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_VITA1300_ApplyCalibration(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_VITA1300_ApplyMirror(SAL_w5API_Sensor* sensor);
// factors: horizontal and vertical binning, horizontal and vertical
// skipping.
[[nodiscard]] int32_t SAL_ZK_VITA1300_SetBinning(SAL_w5API_Sensor* sensor, const uint8_t* factors);
[[nodiscard]] int32_t SAL_ZK_VITA1300_SetBitDepth(SAL_w5API_Sensor* sensor, uint32_t bits);
[[nodiscard]] int32_t SAL_ZK_VITA1300_GetFrameRateLimits(SAL_w5API_Sensor* sensor, float* rate,
                                           float* max_rate);
// Binning, width, height, exposure and gain again from the stored settings
// (after a clock change), stopping at the first failure.
[[nodiscard]] int32_t SAL_ZK_VITA1300_ReapplySettings(SAL_w5API_Sensor* sensor);

}  // extern "C"
