// The common base of the IMX411, IMX455 and IMX461 cameras (and, for
// several operations, of the IMX661 and IMX811 sensor files): sensor
// register access through the camera's mailbox in the IMX4xx dialect, the
// sensor mode register and the mode index, the register programs, the line
// (XHS) and frame (XVS) timing that the camera FPGA drives, exposure, bit
// depth, shutter mode, parallel ADC, the IMX411 and IMX455 mode changes,
// binning ranges and the FPGA binning state, gains, black level, test
// pattern, lane count, height and vertical offset, and the two fills.
//
// Sensor types: 40 IMX411, 45 IMX455, 49 IMX461, 69 IMX661, 70 IMX811.
// Interface types: 8 the X4G3 board (6 is handled like 8), 7 the QRL board.
//
// Camera registers go through SAL_Common_WriteReg and SAL_Common_ReadReg
// (unit 4); sensor registers only through the context's SetSensorRegister
// and GetSensorRegister members. Every handler answers a GenTL code; a
// failing step's code is returned unchanged and nothing is rolled back.
// While sensor_init_disabled is set the handlers that say so store their
// value without touching the sensor.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// ---- sensor and interface types ----

inline constexpr uint32_t SAL_IMX4XX_TYPE_IMX411 = 40;
inline constexpr uint32_t SAL_IMX4XX_TYPE_IMX455 = 45;
inline constexpr uint32_t SAL_IMX4XX_TYPE_IMX461 = 49;
inline constexpr uint32_t SAL_IMX4XX_TYPE_IMX661 = 69;
inline constexpr uint32_t SAL_IMX4XX_TYPE_IMX811 = 70;

inline constexpr uint32_t SAL_IMX4XX_INTERFACE_USB = 6;   // handled like the X4G3 board
inline constexpr uint32_t SAL_IMX4XX_INTERFACE_QRL = 7;
inline constexpr uint32_t SAL_IMX4XX_INTERFACE_X4G3 = 8;

// ---- camera registers ----

inline constexpr uint32_t SAL_IMX4XX_REG_EXPOSURE_MODE = 23;  // bits 1-3
inline constexpr uint32_t SAL_IMX4XX_REG_CONTROL = 64;
inline constexpr uint32_t SAL_IMX4XX_REG_UPDATE = 65;         // 2 applies exposure and gain
inline constexpr uint32_t SAL_IMX4XX_REG_SENSOR_PORT = 66;
inline constexpr uint32_t SAL_IMX4XX_REG_ROLLING = 67;        // L << 12 | whole frames
inline constexpr uint32_t SAL_IMX4XX_REG_GAIN = 68;
inline constexpr uint32_t SAL_IMX4XX_REG_HEIGHT = 69;
inline constexpr uint32_t SAL_IMX4XX_REG_DURATION = 70;       // units of 4 ns
inline constexpr uint32_t SAL_IMX4XX_REG_XHS = 71;            // count - 1, 1/72 us
inline constexpr uint32_t SAL_IMX4XX_REG_XVS = 72;            // lines - 1, 24 bits
inline constexpr uint32_t SAL_IMX4XX_REG_EXTRA_FRAMES = 73;   // bits 0-11

// Register 64 bits.
inline constexpr uint32_t SAL_IMX4XX_CONTROL_EXPOSURE_CLEAR = 0x2;  // bit 1
inline constexpr uint32_t SAL_IMX4XX_CONTROL_MODE_BIT = 0x4;        // bit 2
inline constexpr uint32_t SAL_IMX4XX_CONTROL_GRR = 0x8;             // bit 3
inline constexpr uint32_t SAL_IMX4XX_CONTROL_DURATION = 0x10;       // bit 4

// Register 68 flag bits of the IMX455 negative gain (bits 29 and 30).
inline constexpr uint32_t SAL_IMX4XX_GAIN_NEGATIVE_FLAGS = 0x60000000u;
// The gain the negative flags take away, in dB.
inline constexpr float SAL_IMX4XX_NEGATIVE_GAIN_DB = 2.5f;

// ---- sensor registers ----

inline constexpr uint32_t SAL_IMX4XX_SENSOR_MODE = 1;          // 768 on the IMX811
inline constexpr uint32_t SAL_IMX811_SENSOR_MODE = 768;
inline constexpr uint32_t SAL_IMX4XX_SENSOR_SHUTTER = 2;       // bit 0 global reset release
inline constexpr uint32_t SAL_IMX4XX_SENSOR_HEIGHT_LATCH = 5;
inline constexpr uint32_t SAL_IMX4XX_SENSOR_OFFSET_LOW = 6;
inline constexpr uint32_t SAL_IMX4XX_SENSOR_OFFSET_HIGH = 7;
inline constexpr uint32_t SAL_IMX4XX_SENSOR_HEIGHT_LOW = 8;
inline constexpr uint32_t SAL_IMX4XX_SENSOR_HEIGHT_HIGH = 9;
inline constexpr uint32_t SAL_IMX4XX_SENSOR_BLACK_LOW = 64;    // copies at 64/65 and 66/67
inline constexpr uint32_t SAL_IMX4XX_SENSOR_TEST_PATTERN = 196;

// Highest sensor register address accepted per sensor type.
inline constexpr uint32_t SAL_IMX4XX_ADDR_MAX = 2815;
inline constexpr uint32_t SAL_IMX661_ADDR_MAX = 8191;
inline constexpr uint32_t SAL_IMX811_ADDR_MAX = 47103;

// The XHS count register 71 is limited to (before the minus one).
inline constexpr uint32_t SAL_IMX4XX_XHS_COUNT_MAX = 16368;
// XHS counts per microsecond.
inline constexpr uint32_t SAL_IMX4XX_XHS_PER_US = 72;

// ---- the fills ----

// Writes the base's members (trigger mode, lanes, line period, exposure
// mode, ROI checks, gain and selector, binning selector, patterns and
// modes, register access, FPGA binning, the common binning, decimation
// and test-pattern-selector handlers); other members keep what earlier
// fills wrote. Also used by the IMX661 and IMX811 fills.
void SAL_IMX4xx_Common_Fill_Handlers(SAL_Context* ctx);
// SAL_IMX4xx_Common_Fill_Handlers, then height, vertical offset, the
// exposure limits and setter, gain getter, parallel ADC, black level, test
// pattern, bit depth, shutter mode and the bring-up members (stand-ins).
void SAL_IMX4xx_Fill_Handlers(SAL_Context* ctx);

// Stand-ins of the bring-up handlers until the bring-up of the IMX4xx
// boards is written: each answers -1003 (not implemented) and touches
// nothing.
int32_t SAL_StandIn_IMX4xx_Initialize(SAL_Context* ctx);
int32_t SAL_StandIn_IMX4xx_EnableSensor(SAL_Context* ctx);
int32_t SAL_StandIn_IMX4xx_DisableSensor(SAL_Context* ctx);

// ---- sensor register access (camera register 66) ----

// 0x01000000 + address * 256 + value after the port is idle, no wait after;
// an address above the type's limit -1009 before any access.
int32_t SAL_IMX4xx_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value);
// address * 256, wait, the port's low byte.
int32_t SAL_IMX4xx_GetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value);

// ---- mode register, mode index, register programs ----

// Bits 0-4 of the sensor's mode register (768 on the IMX811, else 1); 0
// while sensor_init_disabled is set.
int32_t SAL_IMX4xx_GetSensorModeRegister(SAL_Context* ctx, uint32_t* value);
// The mode index of the current sensor mode (rows of the XHS, XVS and
// program tables). The IMX811 derives it from its features without a
// register read.
int32_t SAL_IMX4xx_GetSelectedSensorMode(SAL_Context* ctx, uint32_t* mode_index);
// The mode index's part of the sensor's register program in the bit
// depth's column (16, 14, 12, 11).
int32_t SAL_IMX4xx_InitRegisters(SAL_Context* ctx, uint32_t mode_index, uint32_t bit_depth);

// ---- line and frame timing ----

// SensorLinePeriod minimum from the XHS table; line period and register 71.
int32_t SAL_IMX4xx_SetXHSPeriod(SAL_Context* ctx, uint32_t mode_index, uint32_t bit_depth);
// Minimal frame length in lines: the XVS table, the height below the
// maximum taken away and, in rolling shutter with the frame-rate limit
// (not triggered, frame rate not 0), the frame rate's length.
int32_t SAL_IMX4xx_GetMinimalXVSPeriod(SAL_Context* ctx, uint32_t mode_index, uint32_t bit_depth,
                                       uint32_t* lines);
// Register 72 := (minimal frame length & 0xFFFFFF) - 1.
int32_t SAL_IMX4xx_SetXVSPeriod(SAL_Context* ctx, uint32_t mode_index, uint32_t bit_depth);

// ---- handlers of the common fill ----

int32_t SAL_IMX4xx_SetTriggerMode(SAL_Context* ctx, uint32_t value);
int32_t SAL_IMX4xx_SetSensorOutputChannelCount(SAL_Context* ctx, uint32_t value);
int32_t SAL_IMX4xx_GetSensorLinePeriod(SAL_Context* ctx, float* period_us);
int32_t SAL_IMX4xx_GetSensorLinePeriod_Min(SAL_Context* ctx, float* period_us);
int32_t SAL_IMX4xx_GetSensorLinePeriod_Max(SAL_Context* ctx, float* period_us);
int32_t SAL_IMX4xx_SetExposureMode(SAL_Context* ctx, uint32_t value);
int32_t SAL_IMX4xx_IsHeight_Settable(SAL_Context* ctx, uint32_t height);
int32_t SAL_IMX4xx_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y);
int32_t SAL_IMX4xx_SetSensorLinePeriod(SAL_Context* ctx, float period_us);
int32_t SAL_IMX4xx_SetGainSelector(SAL_Context* ctx, uint32_t value);
int32_t SAL_IMX4xx_SetGain(SAL_Context* ctx, float gain_db);
int32_t SAL_IMX4xx_SetBinningSelector(SAL_Context* ctx, uint32_t value);
int32_t SAL_IMX4xx_IsBinningHorizontalPattern_Settable(SAL_Context* ctx, uint32_t value);
int32_t SAL_IMX4xx_IsBinningVerticalPattern_Settable(SAL_Context* ctx, uint32_t value);
int32_t SAL_IMX4xx_IsBinningMode_Settable(SAL_Context* ctx, uint32_t value);
int32_t SAL_IMX4xx_UpdateFPGABinMode(SAL_Context* ctx);

// ---- handlers of SAL_IMX4xx_Fill_Handlers ----

int32_t SAL_IMX4xx_SetHeight(SAL_Context* ctx, uint32_t height);
int32_t SAL_IMX4xx_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);
int32_t SAL_IMX4xx_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us_min);
int32_t SAL_IMX4xx_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us_max);
int32_t SAL_IMX4xx_SetExposureTime(SAL_Context* ctx, float exposure_us);
int32_t SAL_IMX4xx_GetGain(SAL_Context* ctx, float* gain_db);
int32_t SAL_IMX4xx_SetParallelADC(SAL_Context* ctx, uint32_t value);
int32_t SAL_IMX4xx_SetBlackLevelOffset(SAL_Context* ctx, uint32_t value);
int32_t SAL_IMX4xx_GetBlackLevelOffset(SAL_Context* ctx, uint32_t* value);
int32_t SAL_IMX4xx_SetTestPattern(SAL_Context* ctx, uint32_t value);
int32_t SAL_IMX4xx_SetSensorBitDepth(SAL_Context* ctx, uint32_t value);
int32_t SAL_IMX4xx_SetSensorShutterMode(SAL_Context* ctx, uint32_t value);

// ---- gains ----

// Analog gain of selector 7 (bits 0-11) or 0, 1, 8 (bits 12-23) in dB;
// 2.5 dB less on the IMX455 while register 68 bit 29 is set.
int32_t SAL_IMX4xx_GetSensorGain(SAL_Context* ctx, float* gain_db);
// Both PGA codes with the sensor's flag bits (selectors 0 and 1).
int32_t SAL_IMX4xx_SetSensorGain(SAL_Context* ctx, float gain_db);
// The S code (bits 12-23) or the N code (bits 0-11) alone.
int32_t SAL_IMX4xx_SetSensorGainS(SAL_Context* ctx, float gain_db);
int32_t SAL_IMX4xx_SetSensorGainN(SAL_Context* ctx, float gain_db);
// Gain range of the analog selectors (0 to 36 dB; from -2.5 dB on the
// IMX455 in global reset release, single ADC, no horizontal binning); a
// current gain below the new minimum is set to it.
int32_t SAL_IMX455_UpdateSensorGainRanges(SAL_Context* ctx);

// ---- binning ranges and mode changes ----

int32_t SAL_IMX4xx_UpdateBinningRanges(SAL_Context* ctx);
int32_t SAL_IMX455_UpdateBinningRanges(SAL_Context* ctx);
int32_t SAL_IMX461_UpdateBinningRanges(SAL_Context* ctx);
// The UpdateSensorMode members of the QRL-board cameras.
int32_t SAL_IMX411_UpdateSensorMode(SAL_Context* ctx);
int32_t SAL_IMX455_UpdateSensorMode(SAL_Context* ctx);

// ---- link training (SAL_IMX4xx_Train.cpp) ----

// SLVS-EC link training of the IMX4xx sensors: 0, -1011 when the link
// never locks, or a failing step's code.
int32_t SAL_IMX4xx_Train(SAL_Context* ctx);

// ---- power control ----
//
// The sensor boards switch their supplies through a power-sequence
// controller (an 8-bit I/O port expander behind camera register 84) and set
// their adjustable supplies through a power DAC on camera register 75; the
// power-stage tables below go through SAL_CMV_PowerStageInit (register 76).
// SAL_IMX4xx_Power.cpp.

#include <array>

#include "Layers/SAL/B/SAL_Common_Handlers.h"

// Controller registers: 1 the output port (one bit per supply switch), 3
// the direction register (a 1 bit makes the pin an input).
inline constexpr uint32_t SAL_IMX4XX_PS_OUTPUT = 1;
inline constexpr uint32_t SAL_IMX4XX_PS_DIRECTION = 3;
// Output-port bits named by the base.
inline constexpr uint32_t SAL_IMX4XX_PS_SENSOR_ENABLE = 0x01;         // IMX411, IMX461
inline constexpr uint32_t SAL_IMX4XX_PS_SENSOR_ENABLE_IMX455 = 0x08;
inline constexpr uint32_t SAL_IMX4XX_PS_MEASUREMENT_LOAD = 0x10;
inline constexpr uint32_t SAL_IMX4XX_PS_LENS_SUPPLY = 0x80;

// Writes one controller register: register 84 := 0x80000070 | (reg & 0xFF)
// << 8 | (value & 0xFF) << 16, then reads register 84 until bit 31 clears
// (read first, no pause), bounded by op_timer: 0, -1009 (null context),
// -1011 (time-out) or the register-access code.
int32_t SAL_IMX4xx_PowerSequenceSendData(SAL_Context* ctx, uint32_t reg, uint32_t value);
// Reads one controller register into *value (0 to 255): register 84 :=
// 0x80000071 | (reg & 0xFF) << 8, 1 ms, then the same wait; the answer is
// bits 16-23 of the word that ended it. A null value gives -1009 before any
// access.
int32_t SAL_IMX4xx_PowerSequenceReadData(SAL_Context* ctx, uint32_t reg, uint32_t* value);
// The power DAC on register 75. LDAC 0 writes power_enable << 27 alone (the
// other arguments are ignored, no wait). LDAC 1 needs calculator 4, select
// 1, channel 1, 2, 4 or 8 and address 0 to 3 and writes power_enable << 27
// + channel << 17 + address << 21 + 0x01010000 + the code of the voltage
// (floor(V x 1024 / 5) << 6, at most 0xFFFF; a negative voltage as 0), then
// reads register 75 until bit 0 clears (-1011 when op_timer expires). Every
// refusal logs its message and answers -1009 before any access.
int32_t SAL_IMX455_PowerSeqDACSet(SAL_Context* ctx, uint32_t dac_select, uint32_t dac_addr,
                                  uint32_t dac_channel, uint32_t voltage_calculator,
                                  uint32_t ldac, uint32_t power_enable, double volts);

// The four ADS1115 voltages of the X4G3 board (camera registers 83 and 90):
// VCC_ADJ1, VCC_ADJ2, VCC5V0 and VCC3V3 in volts.
int32_t SAL_IMX4xx_X4G3_Read_ADS1115Voltages(SAL_Context* ctx, float* voltage_ch1,
                                             float* voltage_ch2, float* voltage_ch3,
                                             float* voltage_ch4);

// Measures the cable drop of the adjustable supply (VCC_ADJ2 without and
// with the measurement load, bit 4 of the output port) and applies the
// sensor's power-up table again with its DAC voltages raised by the cable
// resistance times the sensor's coefficients (IMX411, IMX455, IMX461 with
// the IMX455 table, IMX811). Another sensor type: -1019 after the load was
// switched on and off.
int32_t SAL_IMX4xx_Measurement_VoltageDropCompensation(SAL_Context* ctx);

// Power-stage tables (sal_imx4xx_power.def).
inline constexpr size_t SAL_IMX4XX_POWER_UP_STEPS = 6;
using SAL_IMX4xx_PowerUpTable = std::array<PowerStageStep, SAL_IMX4XX_POWER_UP_STEPS>;
// Each ends by setting the power-enable mask 3.
extern const SAL_IMX4xx_PowerUpTable SAL_IMX411_PowerUp;
extern const SAL_IMX4xx_PowerUpTable SAL_IMX455_PowerUp;  // IMX455 and IMX461
extern const SAL_IMX4xx_PowerUpTable SAL_IMX811_PowerUp;  // the compensation only
// One item of all zeros: power-enable mask 0.
extern const std::array<PowerStageStep, 1> SAL_IMX4xx_SuppliesOff;
