// The sensor handlers of legacy SAL sensor type 1: the PYTHON1300 image
// sensor behind the camera FPGA of legacy USB 3.0 cameras.
//
// The FPGA protocol is the VITA1300's, but this sensor is powered down at
// every acquisition stop and powered up again, with a data-path training,
// at every start. The sensor keeps two variants of its sequencer program
// (normal and multi-slope exposure) and two of its line-timing program
// (normal, and zero row-overhead time, "zero-ROT"); which ones are loaded is
// remembered in a signature in sensor register 510, so a program is only
// uploaded when it is missing. The frame timing (line time, frame overhead,
// frame time) follows from the clock, the line delay L, the width and the
// skipping factor, and drives the clock choice, the frame-rate limits and
// the exposure overlap.
#pragma once

#include <cstdint>

#include "legacy/w5api.h"

struct SAL_KitProgram;

// Sensor register 510: the loaded programs.
constexpr uint16_t kPython1300SignatureBase = 0x1200;
constexpr uint16_t kPython1300SignatureHdr = 0x80;
constexpr uint16_t kPython1300SignatureNormal = 0x40;
constexpr uint16_t kPython1300SignatureZeroRot = 0x20;
constexpr uint16_t kPython1300SignatureNormalLine = 0x10;
// The clock range of the clock search and the highest data rate (Mbit/s).
constexpr uint32_t kPython1300MinClock = 25;
constexpr uint32_t kPython1300MaxClock = 72;
constexpr uint32_t kPython1300MaxRateMbps = 3180;
// Polls of the DLL lock (20 ms apart) and of the training status (1 ms).
constexpr uint32_t kPython1300DllPolls = 50;
constexpr uint32_t kPython1300DllPollMs = 20;
constexpr uint32_t kPython1300TrainingReads = 10;

// The fixed register programs (data under USB30/sensors/programs): the
// enable upload (columns: normal, zero-ROT), the two sequencer programs and
// the two line programs.
enum class Python1300Program { kEnableUpload, kSequencerNormal, kSequencerHdr, kLineNormal,
                               kLineZeroRot };
const SAL_KitProgram& SAL_ZK_PYTHON1300_Program(Python1300Program which);

// The frame timing model (microseconds, single precision). clock is F in
// MHz, delay the line delay L in clock periods, skip the skipping factor d.
float SAL_ZK_PYTHON1300_LineTime(uint32_t columns, float clock, uint32_t delay, bool zero_rot);
float SAL_ZK_PYTHON1300_FrameOverhead(uint32_t width, uint32_t skip, float clock, uint32_t delay,
                                      bool zero_rot);
float SAL_ZK_PYTHON1300_FrameTime(uint32_t width, uint32_t height, uint32_t skip, float clock,
                                  uint32_t delay, bool zero_rot);

extern "C" {

// Writes the type's handlers over the common ones (slots 0, 3-18, 20-24
// and 26; slot 10 replaces the common ApplyTriggerMode).
void SAL_w5API_InitPYTHON1300Handlers(SAL_w5API_Handlers* handlers);

[[nodiscard]] int32_t SAL_ZK_PYTHON1300_Reserved(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_EnableSensor(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_DisableDevice(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_DisableSensor(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_StartStream(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_StopStream(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_StartSensor(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_StopSensor(SAL_w5API_Sensor* sensor, int32_t flag);
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_ApplyTriggerMode(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_SetExposure(SAL_w5API_Sensor* sensor, uint32_t exposure_us);
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_SetGain(SAL_w5API_Sensor* sensor, float linear_gain);
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_SetDataRate(SAL_w5API_Sensor* sensor, int32_t enable,
                                      uint32_t bytes_per_second);
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_SetSoftwareTrigger(SAL_w5API_Sensor* sensor, int32_t flag);
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_SetOffsetX(SAL_w5API_Sensor* sensor, uint32_t offset,
                                     uint32_t ring_index);
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_SetOffsetY(SAL_w5API_Sensor* sensor, uint32_t offset,
                                     uint32_t ring_index);
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_SetWidth(SAL_w5API_Sensor* sensor, uint32_t width);
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_SetHeight(SAL_w5API_Sensor* sensor, uint32_t height,
                                    uint32_t ring_index);
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_GetMaxROIIndex(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_ApplyCalibration(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_ApplyMirror(SAL_w5API_Sensor* sensor);
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_SetBinning(SAL_w5API_Sensor* sensor, const uint8_t* factors);
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_SetBitDepth(SAL_w5API_Sensor* sensor, uint32_t bits_per_pixel);
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_GetFrameRateLimits(SAL_w5API_Sensor* sensor, float* rate,
                                             float* max_rate);

// Internal operations, open for the tests.
// Loads the sequencer and line programs the signature in register 510 does
// not show, writes the fixed registers around them and the new signature.
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_LoadSequencer(SAL_w5API_Sensor* sensor, int32_t hdr_on,
                                        int32_t zero_rot_on);
// Sensor power-up, sequencer and data-path training (part of StartSensor).
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_PowerUp(SAL_w5API_Sensor* sensor);
// Sensor standby (part of StopSensor).
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_Standby(SAL_w5API_Sensor* sensor);
// The FPGA frame timing of ApplyTriggerMode (frame period, burst count).
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_ApplyFrameTiming(SAL_w5API_Sensor* sensor);
// Mbit/s of a width x height window at clock (limited to 25-72 MHz) and
// line delay, with bits per pixel.
[[nodiscard]] uint32_t SAL_ZK_PYTHON1300_GetMaxDataRate(SAL_w5API_Sensor* sensor, uint32_t width,
                                          uint32_t height, uint32_t skip, uint32_t clock,
                                          uint32_t delay, uint32_t bits);
// Binning, width, height, exposure and gain from the stored settings; the
// first failure is returned.
[[nodiscard]] int32_t SAL_ZK_PYTHON1300_ReapplySettings(SAL_w5API_Sensor* sensor);

}  // extern "C"
