// The handlers of the cameras with the Sony IMX174 sensor (sensor type 12):
// the PCIe models 149 and 189 (monochrome) and 148 and 188 (colour), and the
// USB model 1982.
//
// The sensor's 8-bit registers (0x200 to 0x9FF) are reached through the
// SetSensorRegister and GetSensorRegister slots, which the IMX common fill
// points at the register-66 mailbox; the camera FPGA's registers through the
// context's camera-register members (unit 4). The file keeps no state of its
// own: everything lives in the feature records of the context.
//
// Camera registers:
//   23  bits 1-3 the exposure mode
//   64  control: bit 0 sensor enable, bit 1 12-bit data, bits 2-3 output
//       channel code (0 = 8, 1 = 4, 2 = 2 channels), bit 4 set at power-up,
//       bit 5 receiver out of reset, bit 6 exposure mode 1, bit 7 set at
//       enable
//   65  bit 0 trigger mode programmed, bit 1 exposure update strobe
//   67-69, 71, 72, 74  receiver set-up (values below)
//   70  vertical window word (0xFFFF000B, or 0xFFFF0009 with vertical
//       decimation 2)
//   75  HMAX, the line period in counts of 1/75 us (16 bits); read back as
//       the programmed line period
//   76  exposure lines + 1
//   77  frame lines - exposure lines, never below 13
//
// Every handler takes the sensor-layer context first and answers a GenTL
// code; the first failing step ends it with its code and nothing already
// written is undone (a sensor put into standby stays there). The four PCIe
// model selects are generated from camera_models/camera_model_selects.csv
// (SAL_IMX174_<model>_FillSalHandlers); the USB model's select,
// SAL_IMX174_USB_Fill_Handlers, sits with the USB route fills
// (camera_models/SAL_USB_Route_Fills.h).
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// ---- camera registers ----

inline constexpr uint32_t SAL_IMX174_REG_EXPOSURE_MODE = 23;
inline constexpr uint32_t SAL_IMX174_REG_CONTROL = 64;
inline constexpr uint32_t SAL_IMX174_REG_STROBES = 65;
inline constexpr uint32_t SAL_IMX174_REG_DATA_MASK = 67;
inline constexpr uint32_t SAL_IMX174_REG_RX_SETUP_A = 68;
inline constexpr uint32_t SAL_IMX174_REG_RX_SETUP_B = 69;
inline constexpr uint32_t SAL_IMX174_REG_VERTICAL = 70;
inline constexpr uint32_t SAL_IMX174_REG_RX_SETUP_C = 71;
inline constexpr uint32_t SAL_IMX174_REG_RX_SETUP_D = 72;
inline constexpr uint32_t SAL_IMX174_REG_FRAME_SETUP = 74;
inline constexpr uint32_t SAL_IMX174_REG_HMAX = 75;
inline constexpr uint32_t SAL_IMX174_REG_EXPOSURE_LINES = 76;
inline constexpr uint32_t SAL_IMX174_REG_FRAME_REST = 77;

// Bits of register 64.
inline constexpr uint32_t SAL_IMX174_CONTROL_ENABLE = 0x01u;
inline constexpr uint32_t SAL_IMX174_CONTROL_12BIT = 0x02u;
inline constexpr uint32_t SAL_IMX174_CONTROL_CHANNELS = 0x0Cu;
inline constexpr uint32_t SAL_IMX174_CONTROL_POWER_UP = 0x10u;
inline constexpr uint32_t SAL_IMX174_CONTROL_SERDES = 0x20u;
inline constexpr uint32_t SAL_IMX174_CONTROL_EXPOSURE_MODE_1 = 0x40u;
// Bits of register 65.
inline constexpr uint32_t SAL_IMX174_STROBE_TRIGGER = 0x01u;
inline constexpr uint32_t SAL_IMX174_STROBE_EXPOSURE = 0x02u;

// The word of register 70 without and with vertical decimation 2.
inline constexpr uint32_t SAL_IMX174_VERTICAL_FULL = 0xFFFF000Bu;
inline constexpr uint32_t SAL_IMX174_VERTICAL_DECIMATED = 0xFFFF0009u;
// Register 77 never goes below this.
inline constexpr uint32_t SAL_IMX174_FRAME_REST_MIN = 13;

// ---- sensor registers ----

inline constexpr uint32_t SAL_IMX174_SREG_STANDBY = 0x200;
inline constexpr uint32_t SAL_IMX174_SREG_CHANNELS = 0x205;
inline constexpr uint32_t SAL_IMX174_SREG_HOLD = 0x20C;
inline constexpr uint32_t SAL_IMX174_SREG_TRIGGER = 0x213;
inline constexpr uint32_t SAL_IMX174_SREG_ADBIT = 0x214;
inline constexpr uint32_t SAL_IMX174_SREG_DECIMATION = 0x215;
inline constexpr uint32_t SAL_IMX174_SREG_VMAX_LOW = 0x217;
inline constexpr uint32_t SAL_IMX174_SREG_VMAX_HIGH = 0x218;
inline constexpr uint32_t SAL_IMX174_SREG_HMAX_LOW = 0x21A;
inline constexpr uint32_t SAL_IMX174_SREG_HMAX_HIGH = 0x21B;
inline constexpr uint32_t SAL_IMX174_SREG_OUTPUT = 0x21C;
inline constexpr uint32_t SAL_IMX174_SREG_FREQUENCY = 0x221;
inline constexpr uint32_t SAL_IMX174_SREG_POWER_UP = 0x22E;
inline constexpr uint32_t SAL_IMX174_SREG_INCK_A = 0x293;
inline constexpr uint32_t SAL_IMX174_SREG_INCK_B = 0x295;
inline constexpr uint32_t SAL_IMX174_SREG_CHANNEL_TIMING = 0x2A9;

// Writes of the power-up program (sal_imx174_power_up.csv).
inline constexpr uint32_t SAL_IMX174_POWER_UP_WRITES = 66;

// ---- timing ----

// One HMAX count in us, single precision where the minimum is computed.
inline constexpr float SAL_IMX174_HMAX_COUNT_US = 0.013333334f;
// The offset of every exposure (us).
inline constexpr double SAL_IMX174_EXPOSURE_OFFSET_US = 13.73;
// The minimal HMAX at 8 channels and 594 MHz, by bit depth.
inline constexpr uint32_t SAL_IMX174_HMAX_BASE_10BIT = 360;
inline constexpr uint32_t SAL_IMX174_HMAX_BASE_12BIT = 462;
// The largest line period the 16 bits of HMAX hold (65535 counts).
inline constexpr float SAL_IMX174_LINE_PERIOD_MAX_US = 873.8f;
// Frame lines above the image height (without and with vertical
// decimation 2).
inline constexpr uint32_t SAL_IMX174_FRAME_LINES_EXTRA = 38;
inline constexpr uint32_t SAL_IMX174_FRAME_LINES_EXTRA_DECIMATED = 36;

// ---- binning and decimation ----

// Monochrome models (PixelColorFilter 1): no binning, decimation 1 or 2 in
// each direction. Every other model: one row, no decimation.
inline constexpr uint32_t SAL_IMX174_MONO_MODES = 4;
inline constexpr uint32_t SAL_IMX174_COLOUR_MODES = 1;
extern const BinDecEntry SAL_IMX174_MonoModes[SAL_IMX174_MONO_MODES];
extern const BinDecEntry SAL_IMX174_ColourModes[SAL_IMX174_COLOUR_MODES];

// ---- sensor power, standby and receiver ----

// Register 64 bit 5 low, 1 ms, high again.
[[nodiscard]] int32_t SAL_IMX174_ResetSerdes(SAL_Context* ctx);
// standby 1: sensor 0x200 := 1. Anything else: 0x200 := 0, then the
// receiver reset.
[[nodiscard]] int32_t SAL_IMX174_SetSensorStandby(SAL_Context* ctx, uint32_t standby);
// The power-up program: register 64 bits 4 then 0, 0x22E := 0, the 66
// program writes, the receiver reset.
[[nodiscard]] int32_t SAL_IMX174_InitSensor(SAL_Context* ctx);
// The nine receiver words, then the power-up program.
[[nodiscard]] int32_t SAL_IMX174_EnableSensor(SAL_Context* ctx);
// Standby, then register 64 bits 0 and 5 cleared.
[[nodiscard]] int32_t SAL_IMX174_DisableSensor(SAL_Context* ctx);
// selector 0: 37.5 MHz, 1: 75 MHz (-1019 for any other, before any step).
// Disables the sensor, programs the clock outputs, enables it again (so the
// power-up program runs) and writes the input-clock code.
[[nodiscard]] int32_t SAL_IMX174_SetSensorInputClock(SAL_Context* ctx, uint32_t selector);

// ---- line period and exposure ----

// The frequency code of the DeviceClockFrequency value: 2 below 225 MHz,
// 1 below 450 MHz, else 0.
[[nodiscard]] int32_t SAL_IMX174_GetSensorFreqFramerate(SAL_Context* ctx, uint32_t* freq_framerate);
// The programmed line period: register 75 / 75 us.
[[nodiscard]] int32_t SAL_IMX174_GetHPeriod(SAL_Context* ctx, float* h_period_us);
// Sensor 0x21B and 0x21A, then register 75.
[[nodiscard]] int32_t SAL_IMX174_SetHmax(SAL_Context* ctx, uint32_t hmax);
// The minimal line period for bit depth, channels and clock into the
// SensorLinePeriod minimum, and HMAX for the larger of it and the request.
[[nodiscard]] int32_t SAL_IMX174_UpdateSensorHmaxRegister(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX174_SetExposureTime(SAL_Context* ctx, float exposure_us);
[[nodiscard]] int32_t SAL_IMX174_GetExposureTime(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_IMX174_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us);
// A period above the SensorLinePeriod maximum (at most 873.8 us) is
// refused with -1019 before anything is stored or written.
[[nodiscard]] int32_t SAL_IMX174_SetSensorLinePeriod(SAL_Context* ctx, float period_us);
[[nodiscard]] int32_t SAL_IMX174_GetSensorLinePeriod(SAL_Context* ctx, float* period_us);

// ---- readout modes ----

// The four setters below are refused with -1005 while acquisition runs. An
// unsupported value is refused with -1019 before standby is entered (and,
// for the bit depth, before it is stored).
[[nodiscard]] int32_t SAL_IMX174_SetDeviceClockFrequency(SAL_Context* ctx, float frequency_hz);
[[nodiscard]] int32_t SAL_IMX174_SetSensorBitDepth(SAL_Context* ctx, uint32_t bit_depth);
[[nodiscard]] int32_t SAL_IMX174_SetSensorOutputChannelCount(SAL_Context* ctx, uint32_t channels);
[[nodiscard]] int32_t SAL_IMX174_SetExposureMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_IMX174_SetTriggerMode(SAL_Context* ctx, uint32_t mode);
// The window and frame length after a binning or decimation change.
[[nodiscard]] int32_t SAL_IMX174_UpdateSensorMode(SAL_Context* ctx);

[[nodiscard]] int32_t SAL_IMX174_Initialize(SAL_Context* ctx);

// ---- fills ----

// The IMX common fill, then the fifteen IMX174 slots.
void SAL_IMX174_Fill_Handlers(SAL_Context* ctx);
