// The handlers of legacy SAL sensor type 5: the CMV2000 and CMV4000 image
// sensors behind the camera FPGA of legacy USB 3.0 cameras (sensor
// registers of 8 bits behind 7-bit addresses).
//
// The sensor clock follows the requested data rate; the output channel
// count (8, 4 or 2) may be lowered to keep the clock above 24 MHz. Enabling
// the sensor locks the FPGA's DLL and then trains the LVDS data path, up to
// ten times; the black level and the ADC range come from the per-clock
// calibration table when the camera has one. Exposure and frame timing are
// counted in line times of 129 clock periods. The fixed register uploads of
// the enable are project data (USB30/sensors/programs/CMV2000_*.csv).
#pragma once

#include <cstdint>

#include "legacy/w5api.h"

// FPGA registers.
constexpr uint32_t kCmvFpgaDataPath = 2;
constexpr uint32_t kCmvFpgaTrigger = 3;
constexpr uint32_t kCmvFpgaAcquisition = 4;
constexpr uint32_t kCmvFpgaOutputFormat = 9;
constexpr uint32_t kCmvFpgaStart = 10;
constexpr uint32_t kCmvFpgaClockGenerator = 32;
constexpr uint32_t kCmvFpgaClockGenerator2 = 33;
constexpr uint32_t kCmvFpgaDllStatus = 34;
constexpr uint32_t kCmvFpgaFirstColumn = 50;
constexpr uint32_t kCmvFpgaLastColumn = 51;
constexpr uint32_t kCmvFpgaFeatures = 63;
constexpr uint32_t kCmvFpgaSensorReset = 96;
constexpr uint32_t kCmvFpgaSequencer = 98;
constexpr uint32_t kCmvFpgaChannelControl = 104;
constexpr uint32_t kCmvFpgaTrainingStart = 105;
constexpr uint32_t kCmvFpgaTrainingStatus = 106;
constexpr uint32_t kCmvFpgaTrainingWordB = 109;
constexpr uint32_t kCmvFpgaTrainingWordA = 110;

// Sensor registers outside the enable uploads.
constexpr uint32_t kCmvTotalLines = 1;         // 1-2
constexpr uint32_t kCmvWindowStart = 3;        // 3 + 2k, two bytes
constexpr uint32_t kCmvWindowLines = 19;       // 19 + 2k, two bytes
constexpr uint32_t kCmvFlip = 40;
constexpr uint32_t kCmvExposureMode = 41;
constexpr uint32_t kCmvExposureCount = 42;     // 42-44
constexpr uint32_t kCmvKnee1Count = 48;        // 48-50
constexpr uint32_t kCmvKnee2Count = 51;        // 51-53
constexpr uint32_t kCmvSlopes = 54;
constexpr uint32_t kCmvTrainingDone1 = 70;
constexpr uint32_t kCmvTrainingDone2 = 71;
constexpr uint32_t kCmvFrameOverhead = 73;
constexpr uint32_t kCmvKneeLevel2 = 89;
constexpr uint32_t kCmvKneeLevel1 = 90;
constexpr uint32_t kCmvBlackLevelLow = 100;
constexpr uint32_t kCmvBlackLevelHigh = 101;
constexpr uint32_t kCmvGainA = 102;
constexpr uint32_t kCmvAdcRange = 103;
constexpr uint32_t kCmvShortExposure = 118;
constexpr uint32_t kCmvGainB = 121;
constexpr uint32_t kCmvChipId = 125;

// Training attempts of one enable and DLL polls.
constexpr uint32_t kCmvTrainingAttempts = 10;
constexpr uint32_t kCmvDllPolls = 100;
// Longest exposure (µs), clock periods of a line time.
constexpr uint32_t kCmvMaxExposureUs = 1000000;
constexpr uint32_t kCmvLineClocks = 129;

// The fixed uploads of the enable (project data): the head block, registers
// 114 and 116 by clock band (a column per band), the channel set-up (a
// column per channel mode) and the tail block after the ADC range.
struct SAL_KitProgram;
const SAL_KitProgram* SAL_ZK_CMV4000_EnableHeadProgram();
const SAL_KitProgram* SAL_ZK_CMV4000_ClockBandProgram();
const SAL_KitProgram* SAL_ZK_CMV4000_ChannelModeProgram();
const SAL_KitProgram* SAL_ZK_CMV4000_EnableTailProgram();
// The column of the clock band program for a clock of clock MHz.
[[nodiscard]] uint32_t SAL_ZK_CMV4000_ClockBand(uint32_t clock);
// Errors E of a training result (words A and B from FPGA 110 and 109) in
// channel mode 0 (eight), 1 (four) or 2 (two channels), with the last
// training status word.
[[nodiscard]] uint32_t SAL_ZK_CMV4000_TrainingErrors(uint32_t channel_mode, uint16_t word_a, uint16_t word_b,
                                       uint16_t status);

extern "C" {

// Writes the type-5 handlers over the common handlers of the table.
void SAL_w5API_InitCMV4000Handlers(SAL_w5API_Handlers* handlers);

[[nodiscard]] int32_t SAL_ZK_CMV4000_Reserved(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV4000_EnableSensor(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV4000_DisableDevice(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV4000_DisableSensor(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV4000_StartStream(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV4000_StopStream(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV4000_StartSensor(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV4000_StopSensor(SAL_w5API_Sensor* sensor, int32_t flag);
[[nodiscard]] int32_t SAL_ZK_CMV4000_SetExposure(SAL_w5API_Sensor* sensor, uint32_t exposure_us);
[[nodiscard]] int32_t SAL_ZK_CMV4000_SetGain(SAL_w5API_Sensor* sensor, float linear_gain);
[[nodiscard]] int32_t SAL_ZK_CMV4000_SetDataRate(SAL_w5API_Sensor* sensor, int32_t limit_on,
                                   uint32_t bytes_per_second);
[[nodiscard]] int32_t SAL_ZK_CMV4000_SetSoftwareTrigger(SAL_w5API_Sensor* sensor, int32_t flag);
[[nodiscard]] int32_t SAL_ZK_CMV4000_SetOffsetX(SAL_w5API_Sensor* sensor, uint32_t offset, uint32_t ring);
[[nodiscard]] int32_t SAL_ZK_CMV4000_SetOffsetY(SAL_w5API_Sensor* sensor, uint32_t offset, uint32_t ring);
[[nodiscard]] int32_t SAL_ZK_CMV4000_SetWidth(SAL_w5API_Sensor* sensor, uint32_t width);
[[nodiscard]] int32_t SAL_ZK_CMV4000_SetHeight(SAL_w5API_Sensor* sensor, uint32_t height, uint32_t ring);
[[nodiscard]] int32_t SAL_ZK_CMV4000_SetMultiROI(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV4000_GetMaxROIIndex(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV4000_ApplyCalibration(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV4000_ApplyMirror(SAL_w5API_Sensor* sensor);
// factors: horizontal and vertical binning, horizontal and vertical
// skipping.
[[nodiscard]] int32_t SAL_ZK_CMV4000_SetBinning(SAL_w5API_Sensor* sensor, const uint8_t* factors);
[[nodiscard]] int32_t SAL_ZK_CMV4000_SetBitDepth(SAL_w5API_Sensor* sensor, uint32_t bits);
[[nodiscard]] int32_t SAL_ZK_CMV4000_GetFrameRateLimits(SAL_w5API_Sensor* sensor, float* rate,
                                          float* max_rate);

// Height, offset Y, exposure and gain again from the stored settings (after
// a clock change), stopping at the first failure.
[[nodiscard]] int32_t SAL_ZK_CMV4000_ReapplySettings(SAL_w5API_Sensor* sensor);
// The highest data rate (Mbit/s) of the current window at bits_per_pixel.
[[nodiscard]] uint32_t SAL_ZK_CMV4000_GetMaxDataRate(SAL_w5API_Sensor* sensor, uint32_t bits_per_pixel);
// One flip direction each (ApplyMirror runs both).
[[nodiscard]] int32_t SAL_ZK_CMV4000_SetHorizontalFlip(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV4000_SetVerticalFlip(SAL_w5API_Sensor* sensor);

}  // extern "C"
