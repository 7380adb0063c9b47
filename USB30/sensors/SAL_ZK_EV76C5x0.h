// The handlers of legacy SAL sensor types 2 and 4: the EV76C560 (type 2) and
// EV76C570 (type 4) image sensors behind the camera FPGA of legacy USB 3.0
// cameras. Timing is counted in lines of a line time kept in sixteenths of a
// microsecond, computed from the sensor clock and the (type 2: maximum,
// type 4: current) width; the exposure register counts lines; the sensor
// clock is found by bisection over the data rate the window needs, and the
// FPGA clock generator is calibrated by a DLL lock (type 2 retries it after
// a generator reset). A setting change is bracketed by stopping and
// restarting the sensor's readout (sensor register 11, with the busy bit of
// register 62), and the frame-rate query also programs the frame length.
// Both sets keep the common ApplyTriggerMode handler.
#pragma once

#include <cstdint>

#include "legacy/w5api.h"

// FPGA registers.
constexpr uint32_t kEv76FpgaDataPath = 2;
constexpr uint32_t kEv76FpgaTrigger = 3;
constexpr uint32_t kEv76FpgaAcquisition = 4;
constexpr uint32_t kEv76FpgaOutputFormat = 9;
constexpr uint32_t kEv76FpgaStart = 10;
constexpr uint32_t kEv76FpgaClockGenerator = 32;
constexpr uint32_t kEv76FpgaDllControl = 33;
constexpr uint32_t kEv76FpgaDllStatus = 34;
constexpr uint32_t kEv76FpgaFeatures = 63;
constexpr uint32_t kEv76FpgaSensorReset = 96;

// Sensor registers outside the enable uploads.
constexpr uint32_t kEv76LineLength = 4;
constexpr uint32_t kEv76ReadoutMode = 7;
constexpr uint32_t kEv76ClockMode = 8;
constexpr uint32_t kEv76Control = 9;
constexpr uint32_t kEv76Subsampling = 10;
constexpr uint32_t kEv76Sequencer = 11;
constexpr uint32_t kEv76FrameLength = 12;
constexpr uint32_t kEv76Exposure = 14;
constexpr uint32_t kEv76Gain = 17;
constexpr uint32_t kEv76FirstRow = 18;
constexpr uint32_t kEv76RowCount = 19;
constexpr uint32_t kEv76FirstColumn = 20;
constexpr uint32_t kEv76ColumnCount = 21;
constexpr uint32_t kEv76BlackOffset = 56;
constexpr uint32_t kEv76Status = 62;

// The enable uploads (project data, USB30/sensors/programs/
// EV76C5x0_*.csv): EV76C560 in three blocks (keys 0-2) with a standard and
// a variant-72 column, EV76C570 in two blocks (keys 0-1), one column.
constexpr uint32_t kEv76C560EnableWrites = 26;
constexpr uint32_t kEv76C560EnableBlockWrites[] = {1, 20, 5};
constexpr uint32_t kEv76C560StandardColumn = 0;
constexpr uint32_t kEv76C560Variant72Column = 1;
constexpr uint32_t kEv76C570EnableWrites = 52;
constexpr uint32_t kEv76C570EnableBlockWrites[] = {47, 5};

// Longest exposure (µs) and most exposure lines.
constexpr uint32_t kEv76MaxExposureUs = 2000000;
constexpr uint32_t kEv76MaxExposureLines = 65534;
// Clock ranges (MHz): the generator's, and the bisection's of FindClock.
constexpr uint32_t kEv76C560MinClock = 10;
constexpr uint32_t kEv76C560MaxClock = 114;
constexpr uint32_t kEv76C560SearchTop = 110;
constexpr uint32_t kEv76C570MinClock = 16;
constexpr uint32_t kEv76C570MaxClock = 122;
// DLL and busy polls.
constexpr uint32_t kEv76DllPolls = 100;
constexpr uint32_t kEv76C560DllAttempts = 3;
constexpr uint32_t kEv76BusyPolls = 300;

struct SAL_KitProgram;
const SAL_KitProgram* SAL_ZK_EV76C560_EnableProgram();
const SAL_KitProgram* SAL_ZK_EV76C570_EnableProgram();

extern "C" {

// Write the type-2 and type-4 handlers over the common handlers of the
// table.
void SAL_w5API_InitEV76C560Handlers(SAL_w5API_Handlers* handlers);
void SAL_w5API_InitEV76C570Handlers(SAL_w5API_Handlers* handlers);

// ---- type 2 (EV76C560) ----
[[nodiscard]] int32_t SAL_ZK_EV76C560_Reserved(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_EV76C560_EnableSensor(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_EV76C560_DisableDevice(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_EV76C560_DisableSensor(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_EV76C560_StartStream(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_EV76C560_StopStream(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_EV76C560_StartSensor(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_EV76C560_StopSensor(SAL_w5API_Sensor* sensor, int32_t flag);
[[nodiscard]] int32_t SAL_ZK_EV76C560_SetExposure(SAL_w5API_Sensor* sensor, uint32_t exposure_us);
[[nodiscard]] int32_t SAL_ZK_EV76C560_SetGain(SAL_w5API_Sensor* sensor, float linear_gain);
[[nodiscard]] int32_t SAL_ZK_EV76C560_SetDataRate(SAL_w5API_Sensor* sensor, int32_t limit_on,
                                    uint32_t bytes_per_second);
[[nodiscard]] int32_t SAL_ZK_EV76C560_SetSoftwareTrigger(SAL_w5API_Sensor* sensor, int32_t flag);
[[nodiscard]] int32_t SAL_ZK_EV76C560_SetOffsetX(SAL_w5API_Sensor* sensor, uint32_t offset, uint32_t ring);
[[nodiscard]] int32_t SAL_ZK_EV76C560_SetOffsetY(SAL_w5API_Sensor* sensor, uint32_t offset, uint32_t ring);
[[nodiscard]] int32_t SAL_ZK_EV76C560_SetWidth(SAL_w5API_Sensor* sensor, uint32_t width);
[[nodiscard]] int32_t SAL_ZK_EV76C560_SetHeight(SAL_w5API_Sensor* sensor, uint32_t height, uint32_t ring);
[[nodiscard]] int32_t SAL_ZK_EV76C560_GetMaxROIIndex(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_EV76C560_ApplyCalibration(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_EV76C560_ApplyMirror(SAL_w5API_Sensor* sensor);
// factors: horizontal and vertical binning, horizontal and vertical
// skipping.
[[nodiscard]] int32_t SAL_ZK_EV76C560_SetBinning(SAL_w5API_Sensor* sensor, const uint8_t* factors);
[[nodiscard]] int32_t SAL_ZK_EV76C560_SetBitDepth(SAL_w5API_Sensor* sensor, uint32_t bits);
[[nodiscard]] int32_t SAL_ZK_EV76C560_GetFrameRateLimits(SAL_w5API_Sensor* sensor, float* rate, float* max_rate);
// The line time in sixteenths of a microsecond at the sensor clock (from
// the maximum width); with write set also sensor 4 <- the line length.
[[nodiscard]] uint32_t SAL_ZK_EV76C560_GetLineTime(SAL_w5API_Sensor* sensor, int32_t write);
// Exposure lines for t µs at the current line time, and the published
// exposure values and row time.
[[nodiscard]] int32_t SAL_ZK_EV76C560_WriteExposure(SAL_w5API_Sensor* sensor, uint32_t exposure_us);
// Clock generator and DLL for a clock of clock MHz (nothing when on is 0).
[[nodiscard]] int32_t SAL_ZK_EV76C560_SetClock(SAL_w5API_Sensor* sensor, int32_t on, uint32_t clock);
// Mbit/s a window of columns x rows sensor pixels of bits bits needs at
// clock MHz.
[[nodiscard]] uint32_t SAL_ZK_EV76C560_GetDataRate(SAL_w5API_Sensor* sensor, uint32_t clock, uint32_t columns,
                                     uint32_t rows, uint32_t bits);
// The clock (MHz) whose data rate for the current window fits mbps Mbit/s.
[[nodiscard]] uint32_t SAL_ZK_EV76C560_FindClock(SAL_w5API_Sensor* sensor, uint32_t mbps, uint32_t bits);

// ---- type 4 (EV76C570) ----
[[nodiscard]] int32_t SAL_ZK_EV76C570_Reserved(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_EV76C570_EnableSensor(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_EV76C570_DisableDevice(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_EV76C570_DisableSensor(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_EV76C570_StartStream(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_EV76C570_StopStream(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_EV76C570_StartSensor(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_EV76C570_StopSensor(SAL_w5API_Sensor* sensor, int32_t flag);
[[nodiscard]] int32_t SAL_ZK_EV76C570_SetExposure(SAL_w5API_Sensor* sensor, uint32_t exposure_us);
[[nodiscard]] int32_t SAL_ZK_EV76C570_SetGain(SAL_w5API_Sensor* sensor, float linear_gain);
[[nodiscard]] int32_t SAL_ZK_EV76C570_SetDataRate(SAL_w5API_Sensor* sensor, int32_t limit_on,
                                    uint32_t bytes_per_second);
[[nodiscard]] int32_t SAL_ZK_EV76C570_SetSoftwareTrigger(SAL_w5API_Sensor* sensor, int32_t flag);
[[nodiscard]] int32_t SAL_ZK_EV76C570_SetOffsetX(SAL_w5API_Sensor* sensor, uint32_t offset, uint32_t ring);
[[nodiscard]] int32_t SAL_ZK_EV76C570_SetOffsetY(SAL_w5API_Sensor* sensor, uint32_t offset, uint32_t ring);
[[nodiscard]] int32_t SAL_ZK_EV76C570_SetWidth(SAL_w5API_Sensor* sensor, uint32_t width);
[[nodiscard]] int32_t SAL_ZK_EV76C570_SetHeight(SAL_w5API_Sensor* sensor, uint32_t height, uint32_t ring);
[[nodiscard]] int32_t SAL_ZK_EV76C570_GetMaxROIIndex(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_EV76C570_ApplyCalibration(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_EV76C570_ApplyMirror(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_EV76C570_SetBinning(SAL_w5API_Sensor* sensor, const uint8_t* factors);
[[nodiscard]] int32_t SAL_ZK_EV76C570_SetBitDepth(SAL_w5API_Sensor* sensor, uint32_t bits);
[[nodiscard]] int32_t SAL_ZK_EV76C570_GetFrameRateLimits(SAL_w5API_Sensor* sensor, float* rate, float* max_rate);
// The line time at the sensor clock from the current width; with write set
// also sensor 4 <- the line length.
[[nodiscard]] uint32_t SAL_ZK_EV76C570_GetLineTime(SAL_w5API_Sensor* sensor, int32_t write);
[[nodiscard]] int32_t SAL_ZK_EV76C570_WriteExposure(SAL_w5API_Sensor* sensor, uint32_t exposure_us);
[[nodiscard]] int32_t SAL_ZK_EV76C570_SetClock(SAL_w5API_Sensor* sensor, int32_t on, uint32_t clock);
[[nodiscard]] uint32_t SAL_ZK_EV76C570_GetDataRate(SAL_w5API_Sensor* sensor, uint32_t clock, uint32_t columns,
                                     uint32_t rows, uint32_t bits);
[[nodiscard]] uint32_t SAL_ZK_EV76C570_FindClock(SAL_w5API_Sensor* sensor, uint32_t mbps, uint32_t bits);

}  // extern "C"
