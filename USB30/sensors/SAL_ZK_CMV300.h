// The handlers of legacy SAL sensor type 6: the CMV300 image sensor behind
// the camera FPGA of legacy USB 3.0 cameras. Sensor registers take 8-bit
// values (serial format 3). Enabling the sensor sets the clock generator
// (the clock kept to 34-42 MHz and to the calibrated range), waits for the
// FPGA's DLL and has the FPGA train the LVDS data path, checking its skip
// counters, up to six times; the ADC value and the two calibration values
// A and B come from the camera's second calibration row table. Exposure
// and frame timing count in line pairs of 325 clock periods with a frame
// overhead of 4225 clock periods. The window, column, flip and trigger
// logic is the CMV2000/CMV4000's: eight ROI windows, the first and last
// column in FPGA registers 50/51, the vertical flip in sensor register 40
// and FPGA register 104.
#pragma once

#include <cstdint>

#include "legacy/w5api.h"

// FPGA registers.
constexpr uint32_t kCmv300FpgaDataPath = 2;
constexpr uint32_t kCmv300FpgaTrigger = 3;
constexpr uint32_t kCmv300FpgaAcquisition = 4;
constexpr uint32_t kCmv300FpgaOutputFormat = 9;
constexpr uint32_t kCmv300FpgaStart = 10;
constexpr uint32_t kCmv300FpgaClockGenerator = 32;
constexpr uint32_t kCmv300FpgaClockGenerator2 = 33;
constexpr uint32_t kCmv300FpgaDllStatus = 34;
constexpr uint32_t kCmv300FpgaFirstColumn = 50;
constexpr uint32_t kCmv300FpgaLastColumn = 51;
constexpr uint32_t kCmv300FpgaFeatures = 63;
constexpr uint32_t kCmv300FpgaSensorReset = 96;
constexpr uint32_t kCmv300FpgaSequencer = 98;
constexpr uint32_t kCmv300FpgaOutputControl = 104;
constexpr uint32_t kCmv300FpgaTrainingStart = 105;
constexpr uint32_t kCmv300FpgaTrainingStatus = 106;
constexpr uint32_t kCmv300FpgaTrainingPattern = 108;
// Written with the training set-up; read back as the skip counters.
constexpr uint32_t kCmv300FpgaSkipCounters = 109;
constexpr uint32_t kCmv300FpgaTrainingWindow = 110;
constexpr uint32_t kCmv300FpgaTrainingControl = 111;

// Sensor registers outside the fixed programs.
constexpr uint32_t kCmv300TotalLines = 1;
constexpr uint32_t kCmv300WindowStart = 3;    // window k at 3 + 2k
constexpr uint32_t kCmv300WindowLines = 19;   // window k at 19 + 2k
constexpr uint32_t kCmv300Flip = 40;
constexpr uint32_t kCmv300ExposureMode = 41;
constexpr uint32_t kCmv300ExposureCount = 42;  // 42-44, low byte first
constexpr uint32_t kCmv300Knee1Count = 48;     // 48-50
constexpr uint32_t kCmv300Knee2Count = 51;     // 51-53
constexpr uint32_t kCmv300Slopes = 54;
constexpr uint32_t kCmv300ValueA = 59;         // 59-60
constexpr uint32_t kCmv300Gain = 80;
constexpr uint32_t kCmv300PllValue = 83;
constexpr uint32_t kCmv300ValueB = 97;         // 97-98
constexpr uint32_t kCmv300AdcValue = 100;
constexpr uint32_t kCmv300Knee2Level = 113;
constexpr uint32_t kCmv300Knee1Level = 114;

// The clock range (MHz) and the clock without a calibrated range.
constexpr uint32_t kCmv300MinClock = 34;
constexpr uint32_t kCmv300MaxClock = 42;
constexpr uint32_t kCmv300DefaultClock = 40;
// Timing in clock periods: a line pair, the frame overhead and the clocks
// of it that lie before the exposure count starts.
constexpr uint32_t kCmv300LinePairClocks = 325;
constexpr uint32_t kCmv300FrameOverheadClocks = 4225;
constexpr uint32_t kCmv300ExposureOffsetClocks = 2275;
constexpr uint32_t kCmv300MaxExposureUs = 1000000;
// DLL polls (5 ms apart) and training attempts of one enable.
constexpr uint32_t kCmv300DllPolls = 300;
constexpr uint32_t kCmv300TrainingAttempts = 6;
// The ADC value without a calibration table, and with a table that does
// not cover the clock; calibration values A and B without a row.
constexpr uint16_t kCmv300AdcDefault = 0x76;
constexpr uint16_t kCmv300AdcOutOfRange = 0x7B;
constexpr uint16_t kCmv300CalibDefault = 0x0A43;
// Writes of the fixed programs: the sensor writes of each training attempt
// and the set-up after the training.
constexpr uint32_t kCmv300TrainingProgramWrites = 4;
constexpr uint32_t kCmv300EnableProgramWrites = 14;

// The fixed register programs (project data, USB30/sensors/programs/
// CMV300_Training.csv and CMV300_Enable.csv): one key 0, one column, rows
// in write order (Layers/SAL/B/SAL_SensorKit_Program.h describes the
// record).
struct SAL_KitProgram;
const SAL_KitProgram* SAL_ZK_CMV300_TrainingProgram();
const SAL_KitProgram* SAL_ZK_CMV300_EnableProgram();

extern "C" {

// Writes the type-6 handlers over the common handlers of the table (slots
// 0, 3-9 and 11-24 and 26; the common ApplyTriggerMode stays).
void SAL_w5API_InitCMV300Handlers(SAL_w5API_Handlers* handlers);

[[nodiscard]] int32_t SAL_ZK_CMV300_Reserved(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV300_EnableSensor(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV300_DisableDevice(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV300_DisableSensor(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV300_StartStream(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV300_StopStream(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV300_StartSensor(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV300_StopSensor(SAL_w5API_Sensor* sensor, int32_t flag);
[[nodiscard]] int32_t SAL_ZK_CMV300_SetExposure(SAL_w5API_Sensor* sensor, uint32_t exposure_us);
[[nodiscard]] int32_t SAL_ZK_CMV300_SetGain(SAL_w5API_Sensor* sensor, float linear_gain);
[[nodiscard]] int32_t SAL_ZK_CMV300_SetDataRate(SAL_w5API_Sensor* sensor, int32_t limit_on,
                                  uint32_t bytes_per_second);
[[nodiscard]] int32_t SAL_ZK_CMV300_SetSoftwareTrigger(SAL_w5API_Sensor* sensor, int32_t flag);
[[nodiscard]] int32_t SAL_ZK_CMV300_SetOffsetX(SAL_w5API_Sensor* sensor, uint32_t offset, uint32_t ring);
[[nodiscard]] int32_t SAL_ZK_CMV300_SetOffsetY(SAL_w5API_Sensor* sensor, uint32_t offset, uint32_t ring);
[[nodiscard]] int32_t SAL_ZK_CMV300_SetWidth(SAL_w5API_Sensor* sensor, uint32_t width);
[[nodiscard]] int32_t SAL_ZK_CMV300_SetHeight(SAL_w5API_Sensor* sensor, uint32_t height, uint32_t ring);
[[nodiscard]] int32_t SAL_ZK_CMV300_SetMultiROI(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV300_GetMaxROIIndex(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV300_ApplyCalibration(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_CMV300_ApplyMirror(SAL_w5API_Sensor* sensor);
// factors: horizontal and vertical binning, horizontal and vertical
// skipping.
[[nodiscard]] int32_t SAL_ZK_CMV300_SetBinning(SAL_w5API_Sensor* sensor, const uint8_t* factors);
[[nodiscard]] int32_t SAL_ZK_CMV300_SetBitDepth(SAL_w5API_Sensor* sensor, uint32_t bits);
[[nodiscard]] int32_t SAL_ZK_CMV300_GetFrameRateLimits(SAL_w5API_Sensor* sensor, float* rate,
                                         float* max_rate);
// Calibration, height, offset Y, exposure and gain again from the stored
// settings (after a clock change), stopping at the first failure.
[[nodiscard]] int32_t SAL_ZK_CMV300_ReapplySettings(SAL_w5API_Sensor* sensor);

}  // extern "C"
