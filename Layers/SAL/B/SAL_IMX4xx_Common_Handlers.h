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

#include <array>
#include <cstdint>

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"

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
// pattern, bit depth, shutter mode and the bring-up members (Initialize,
// EnableSensor, DisableSensor).
void SAL_IMX4xx_Fill_Handlers(SAL_Context* ctx);

// ---- sensor register access (camera register 66) ----

// 0x01000000 + address * 256 + value after the port is idle, no wait after;
// an address above the type's limit -1009 before any access.
[[nodiscard]] int32_t SAL_IMX4xx_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value);
// address * 256, wait, the port's low byte.
[[nodiscard]] int32_t SAL_IMX4xx_GetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value);

// ---- mode register, mode index, register programs ----

// Bits 0-4 of the sensor's mode register (768 on the IMX811, else 1); 0
// while sensor_init_disabled is set.
[[nodiscard]] int32_t SAL_IMX4xx_GetSensorModeRegister(SAL_Context* ctx, uint32_t* value);
// A sensor's mode register at `address` through the kit's sensor access,
// masked with `mask`; 0 while sensor_init_disabled is set (nothing is
// read). The guard's failure forms are the getter's, a failed read logs the
// Expected form at line_read, all in `file`.
[[nodiscard]] int32_t SAL_IMX4xx_ReadModeRegister(const SAL_SensorFile& file, SAL_Context* ctx,
                                    uint32_t address, uint32_t mask, uint32_t* value,
                                    const SAL_KitGetter& getter, int line_read);
// The mode index of the current sensor mode (rows of the XHS, XVS and
// program tables). The IMX811 derives it from its features without a
// register read.
[[nodiscard]] int32_t SAL_IMX4xx_GetSelectedSensorMode(SAL_Context* ctx, uint32_t* mode_index);
// The mode index's part of the sensor's register program in the bit
// depth's column (16, 14, 12, 11).
[[nodiscard]] int32_t SAL_IMX4xx_InitRegisters(SAL_Context* ctx, uint32_t mode_index, uint32_t bit_depth);

// ---- line and frame timing ----

// SensorLinePeriod minimum from the XHS table; line period and register 71.
[[nodiscard]] int32_t SAL_IMX4xx_SetXHSPeriod(SAL_Context* ctx, uint32_t mode_index, uint32_t bit_depth);
// Minimal frame length in lines: the XVS table, the height below the
// maximum taken away and, in rolling shutter with the frame-rate limit
// (not triggered, frame rate not 0), the frame rate's length.
[[nodiscard]] int32_t SAL_IMX4xx_GetMinimalXVSPeriod(SAL_Context* ctx, uint32_t mode_index, uint32_t bit_depth,
                                       uint32_t* lines);
// Register 72 := (minimal frame length & 0xFFFFFF) - 1.
[[nodiscard]] int32_t SAL_IMX4xx_SetXVSPeriod(SAL_Context* ctx, uint32_t mode_index, uint32_t bit_depth);

// ---- handlers of the common fill ----

[[nodiscard]] int32_t SAL_IMX4xx_SetTriggerMode(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX4xx_SetSensorOutputChannelCount(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX4xx_GetSensorLinePeriod(SAL_Context* ctx, float* period_us);
[[nodiscard]] int32_t SAL_IMX4xx_GetSensorLinePeriod_Min(SAL_Context* ctx, float* period_us);
[[nodiscard]] int32_t SAL_IMX4xx_GetSensorLinePeriod_Max(SAL_Context* ctx, float* period_us);
[[nodiscard]] int32_t SAL_IMX4xx_SetExposureMode(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX4xx_IsHeight_Settable(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_IMX4xx_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_IMX4xx_SetSensorLinePeriod(SAL_Context* ctx, float period_us);
[[nodiscard]] int32_t SAL_IMX4xx_SetGainSelector(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX4xx_SetGain(SAL_Context* ctx, float gain_db);
[[nodiscard]] int32_t SAL_IMX4xx_SetBinningSelector(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX4xx_IsBinningHorizontalPattern_Settable(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX4xx_IsBinningVerticalPattern_Settable(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX4xx_IsBinningMode_Settable(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX4xx_UpdateFPGABinMode(SAL_Context* ctx);

// ---- handlers of SAL_IMX4xx_Fill_Handlers ----

[[nodiscard]] int32_t SAL_IMX4xx_SetHeight(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_IMX4xx_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);
// What follows a new height on the sensor: the dimensions with their
// increments and ranges, the stream's image size, the exposure re-applied
// through its slot and the API header, in that order up to the first that
// fails, whose Expected form of `file` is logged at function and line.
[[nodiscard]] int32_t SAL_IMX4xx_FollowHeight(const SAL_SensorFile& file, SAL_Context* ctx,
                                const char* function, int line);
[[nodiscard]] int32_t SAL_IMX4xx_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us_min);
[[nodiscard]] int32_t SAL_IMX4xx_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us_max);
[[nodiscard]] int32_t SAL_IMX4xx_SetExposureTime(SAL_Context* ctx, float exposure_us);
[[nodiscard]] int32_t SAL_IMX4xx_GetGain(SAL_Context* ctx, float* gain_db);
[[nodiscard]] int32_t SAL_IMX4xx_SetParallelADC(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX4xx_SetBlackLevelOffset(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX4xx_GetBlackLevelOffset(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_IMX4xx_SetTestPattern(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX4xx_SetSensorBitDepth(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_IMX4xx_SetSensorShutterMode(SAL_Context* ctx, uint32_t value);

// ---- gains ----

// Analog gain of selector 7 (bits 0-11) or 0, 1, 8 (bits 12-23) in dB;
// 2.5 dB less on the IMX455 while register 68 bit 29 is set.
[[nodiscard]] int32_t SAL_IMX4xx_GetSensorGain(SAL_Context* ctx, float* gain_db);
// Both PGA codes with the sensor's flag bits (selectors 0 and 1).
[[nodiscard]] int32_t SAL_IMX4xx_SetSensorGain(SAL_Context* ctx, float gain_db);
// The S code (bits 12-23) or the N code (bits 0-11) alone.
[[nodiscard]] int32_t SAL_IMX4xx_SetSensorGainS(SAL_Context* ctx, float gain_db);
[[nodiscard]] int32_t SAL_IMX4xx_SetSensorGainN(SAL_Context* ctx, float gain_db);
// Gain range of the analog selectors (0 to 36 dB; from -2.5 dB on the
// IMX455 in global reset release, single ADC, no horizontal binning); a
// current gain below the new minimum is set to it.
[[nodiscard]] int32_t SAL_IMX455_UpdateSensorGainRanges(SAL_Context* ctx);

// ---- binning ranges and mode changes ----

[[nodiscard]] int32_t SAL_IMX4xx_UpdateBinningRanges(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX455_UpdateBinningRanges(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX461_UpdateBinningRanges(SAL_Context* ctx);
// The UpdateSensorMode members of the QRL-board cameras.
[[nodiscard]] int32_t SAL_IMX411_UpdateSensorMode(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_IMX455_UpdateSensorMode(SAL_Context* ctx);

// ---- link training (SAL_IMX4xx_Train.cpp) ----

// SLVS-EC link training of the IMX4xx sensors: 0, -1011 when the link
// never locks, or a failing step's code.
[[nodiscard]] int32_t SAL_IMX4xx_Train(SAL_Context* ctx);

// ---- power control ----
//
// The sensor boards switch their supplies through a power-sequence
// controller (an 8-bit I/O port expander behind camera register 84) and set
// their adjustable supplies through a power DAC on camera register 75; the
// power-stage tables below go through SAL_CMV_PowerStageInit (register 76).
// SAL_IMX4xx_Power.cpp.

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
[[nodiscard]] int32_t SAL_IMX4xx_PowerSequenceSendData(SAL_Context* ctx, uint32_t reg, uint32_t value);
// Reads one controller register into *value (0 to 255): register 84 :=
// 0x80000071 | (reg & 0xFF) << 8, 1 ms, then the same wait; the answer is
// bits 16-23 of the word that ended it. A null value gives -1009 before any
// access.
[[nodiscard]] int32_t SAL_IMX4xx_PowerSequenceReadData(SAL_Context* ctx, uint32_t reg, uint32_t* value);
// One controller register read, `clear` bits cleared and `set` bits set,
// written back (low byte); a failed read (nothing is written) or write logs
// the Expected form of `file` at function and line.
[[nodiscard]] int32_t SAL_IMX4xx_PowerSequenceModifyData(const SAL_SensorFile& file, SAL_Context* ctx,
                                           uint32_t reg, uint32_t clear, uint32_t set,
                                           const char* function, int line);
// The power DAC on register 75. LDAC 0 writes power_enable << 27 alone (the
// other arguments are ignored, no wait). LDAC 1 needs calculator 4, select
// 1, channel 1, 2, 4 or 8 and address 0 to 3 and writes power_enable << 27
// + channel << 17 + address << 21 + 0x01010000 + the code of the voltage
// (floor(V x 1024 / 5) << 6, at most 0xFFFF; a negative voltage as 0), then
// reads register 75 until bit 0 clears (-1011 when op_timer expires). Every
// refusal logs its message and answers -1009 before any access.
[[nodiscard]] int32_t SAL_IMX455_PowerSeqDACSet(SAL_Context* ctx, uint32_t dac_select, uint32_t dac_addr,
                                  uint32_t dac_channel, uint32_t voltage_calculator,
                                  uint32_t ldac, uint32_t power_enable, double volts);

// The four ADS1115 voltages of the X4G3 board (camera registers 83 and 90):
// VCC_ADJ1, VCC_ADJ2, VCC5V0 and VCC3V3 in volts.
[[nodiscard]] int32_t SAL_IMX4xx_X4G3_Read_ADS1115Voltages(SAL_Context* ctx, float* voltage_ch1,
                                             float* voltage_ch2, float* voltage_ch3,
                                             float* voltage_ch4);

// Measures the cable drop of the adjustable supply (VCC_ADJ2 without and
// with the measurement load, bit 4 of the output port) and applies the
// sensor's power-up table again with its DAC voltages raised by the cable
// resistance times the sensor's coefficients (IMX411, IMX455, IMX461 with
// the IMX455 table, IMX811). Another sensor type: -1019 after the load was
// switched on and off.
[[nodiscard]] int32_t SAL_IMX4xx_Measurement_VoltageDropCompensation(SAL_Context* ctx);

// Power-stage tables (sal_imx4xx_power.def).
inline constexpr size_t SAL_IMX4XX_POWER_UP_STEPS = 6;
using SAL_IMX4xx_PowerUpTable = std::array<PowerStageStep, SAL_IMX4XX_POWER_UP_STEPS>;
// Each ends by setting the power-enable mask 3.
extern const SAL_IMX4xx_PowerUpTable SAL_IMX411_PowerUp;
extern const SAL_IMX4xx_PowerUpTable SAL_IMX455_PowerUp;  // IMX455 and IMX461
extern const SAL_IMX4xx_PowerUpTable SAL_IMX811_PowerUp;  // the compensation only
// One item of all zeros: power-enable mask 0.
extern const std::array<PowerStageStep, 1> SAL_IMX4xx_SuppliesOff;

// ---- bring-up ----
//
// Initialize, EnableSensor and DisableSensor of the IMX411, IMX455 and
// IMX461 cameras on the X4G3 board (and the USB cameras of the same sensor
// boards) and the QRL board; the IMX811 files call SAL_IMX4xx_Initialize
// too. SAL_IMX4xx_BringUp.cpp, data in sal_imx4xx_bringup.def.

// Camera registers of the bring-up.
inline constexpr uint32_t SAL_IMX4XX_REG_FIRMWARE = 11;       // above 8725: retrying training
inline constexpr uint32_t SAL_IMX4XX_REG_LINK_SETUP = 77;     // := 100
inline constexpr uint32_t SAL_IMX4XX_REG_QRL_SETUP = 85;      // := 11 on the QRL board
inline constexpr uint32_t SAL_IMX4XX_REG_PIPELINE = 91;       // := 16, then 17
inline constexpr uint32_t SAL_IMX4XX_REG_BOARD_SELECT = 120;  // the sensor board's code
// Register 84 bit 30: on the QRL board the IMX411 and IMX811 look at the
// controller's registers only while it reads 1.
inline constexpr uint32_t SAL_IMX4XX_PS_PRESENT = 1u << 30;
// Register 64 while the sensor starts: 1 (bit 0 reads 1 when it may go
// on), then 5.
inline constexpr uint32_t SAL_IMX4XX_CONTROL_START = 0x1;
inline constexpr uint32_t SAL_IMX4XX_CONTROL_RUN = 0x5;
// fpga_features bit 24: set by Initialize when register 11 reads above
// 8725; the sensor enable goes through the controller and the training
// retries on the X4G3 board.
inline constexpr uint32_t SAL_IMX4XX_FEATURE_CONTROLLER_ENABLE = 1u << 24;
inline constexpr uint32_t SAL_IMX4XX_FIRMWARE_CONTROLLER_ENABLE_ABOVE = 8725;
// Frame-buffer size words: the QRL board's and every other board's.
inline constexpr uint32_t SAL_IMX4XX_FRAME_BUFFER_QRL = 6553600;
inline constexpr uint32_t SAL_IMX4XX_FRAME_BUFFER_OTHER = 32768000;
// Starts of the sensor EnableSensor makes before it gives up (QRL board).
inline constexpr uint32_t SAL_IMX4XX_ENABLE_ATTEMPTS = 100;
// The rows of the sensor's and the camera's binning/decimation tables.
inline constexpr uint32_t SAL_IMX4XX_SENSOR_BIN_DEC_ROWS = 3;
inline constexpr uint32_t SAL_IMX811_BIN_DEC_ROWS = 8;
inline constexpr uint32_t SAL_IMX4XX_FPGA_BIN_DEC_ROWS = 16;

// Defaults, the sensor's binning table, the board code (register 120), the
// supplies a previous run left on taken down (DisableSensor), the supplies
// off, the common initialisation, the sensor enabled and every stored
// feature written once, the frame buffer and, on the X4G3 board, the
// camera's binning table. With sensor_init_disabled the sensor is neither
// enabled nor written. The first failing step ends it with its code; an
// unsupported sensor type -1019.
[[nodiscard]] int32_t SAL_IMX4xx_Initialize(SAL_Context* ctx);
// The supplies switched on (power stage, power-on sequence; on the X4G3
// board with the cable's voltage drop made up for), then the sensor
// started and programmed; on the QRL board the link is trained, and a
// training that fails restarts the sensor, up to 100 starts, bounded by
// op_timer: -1011 when none trains. Sensor types 40, 45, 49 only (-1019).
[[nodiscard]] int32_t SAL_IMX4xx_EnableSensor(SAL_Context* ctx);
// The sensor into standby, the line timing stopped, the sensor's enable
// bit cleared on the X4G3 board, the power-off sequence and the supplies
// off. Sensor types 40, 45, 49, 70 (-1019 for another).
[[nodiscard]] int32_t SAL_IMX4xx_DisableSensor(SAL_Context* ctx);

// ---- lens ----
//
// The driver of the electronically controlled lens on the IMX4xx boards
// (SAL_IMX4xx_Lens.cpp): a self-contained library that a lens feature
// calls; nothing installs it in a handler slot. The lens is reached through
// a byte channel (camera register 89) and its supplies through a second
// port expander, the lens power port on camera register 69, which takes the
// power-sequence controller's words. Every operation answers 0, -1009 (null
// context or output), -1011 (a channel or port that stays busy, a response
// that never comes), -1019 (a read of more than 127 bytes) or a failing
// step's code; the first failure ends the operation and no frame is
// repeated.

inline constexpr uint32_t SAL_IMX4XX_REG_LENS_POWER = 69;
inline constexpr uint32_t SAL_IMX4XX_REG_LENS_CHANNEL = 89;

// Channel command codes (register 89 bits 8-15).
inline constexpr uint32_t SAL_IMX4XX_LENS_CMD_FRAME_START = 1;
inline constexpr uint32_t SAL_IMX4XX_LENS_CMD_FRAME_BYTE = 2;
inline constexpr uint32_t SAL_IMX4XX_LENS_CMD_FRAME_END = 3;
inline constexpr uint32_t SAL_IMX4XX_LENS_CMD_AWAIT = 5;
inline constexpr uint32_t SAL_IMX4XX_LENS_CMD_RESPONSE_LENGTH = 6;
inline constexpr uint32_t SAL_IMX4XX_LENS_CMD_PAUSE = 7;
inline constexpr uint32_t SAL_IMX4XX_LENS_CMD_RECEIVE = 9;
inline constexpr uint32_t SAL_IMX4XX_LENS_CMD_SETUP = 10;

// The receive buffer, and the most a read may ask for.
inline constexpr uint32_t SAL_IMX4XX_LENS_BUFFER_SIZE = 128;
inline constexpr uint32_t SAL_IMX4XX_LENS_READ_MAX = 127;

// Lens power port registers: 0 input (bit 2 reads 0 once the lens is up),
// 1 output (bits 0 and 1 the lens supplies), 3 direction.
inline constexpr uint32_t SAL_IMX4XX_LENS_PORT_INPUT = 0;
inline constexpr uint32_t SAL_IMX4XX_LENS_PORT_OUTPUT = 1;
inline constexpr uint32_t SAL_IMX4XX_LENS_PORT_DIRECTION = 3;
inline constexpr uint32_t SAL_IMX4XX_LENS_UP_BIT = 0x04;

// One lens power port register: the controller write and read of the
// power-sequence controller on register 69 (the read with its 1 ms pause;
// null value -1009 before any access).
[[nodiscard]] int32_t SAL_IMX4xx_HasselbladPowerSendData(SAL_Context* ctx, uint32_t reg, uint32_t value);
[[nodiscard]] int32_t SAL_IMX4xx_HasselbladPowerReadData(SAL_Context* ctx, uint32_t reg, uint32_t* value);
// One channel command with its data byte, then reads of register 89 until
// bit 31 clears (no pause, under op_timer). Command 1 writes 0x80000000
// alone first.
[[nodiscard]] int32_t SAL_IMX4xx_HasselbladLensSendData(SAL_Context* ctx, uint32_t command, uint32_t data);
// The command, then the pause command (7, data 0).
[[nodiscard]] int32_t SAL_IMX4xx_HasselbladLensSendDataDelay(SAL_Context* ctx, uint32_t command, uint32_t data);
// Receive enable: register 89 := 0x80000900 | (on & 1) << 16.
[[nodiscard]] int32_t SAL_IMX4xx_HasselbladLensReadDataEnable(SAL_Context* ctx, uint32_t on);
// One read of register 89: the next received byte (bits 16-23) and the
// number waiting (bits 24-30).
[[nodiscard]] int32_t SAL_IMX4xx_HasselbladLensReadData(SAL_Context* ctx, uint8_t* byte, uint32_t* count);
// Drains the received bytes into a zeroed 128-byte buffer and copies
// length (at most 127, else -1019) of them to buffer. Bytes past the
// buffer's end are read and dropped; a lens that never stops reporting
// bytes ends the drain after 5000 ms with -1011.
[[nodiscard]] int32_t SAL_IMX4xx_HasselbladLensReadDataAll(SAL_Context* ctx, uint8_t* buffer, uint32_t length);
// Commands 5 (0) and 6 (length); for a length above 0 a wait (1 ms steps,
// op_timer) until length bytes are waiting, then the drain above. A length
// of 0 reads nothing.
[[nodiscard]] int32_t SAL_IMX4xx_HasselbladLensWaitForResponse(SAL_Context* ctx, uint8_t* buffer,
                                                 uint32_t length);
// Lens supply on, channel set-up, lens power port power-up, the wait for
// the lens (input bit 2 low, 10 ms steps, op_timer), then the twelve set-up
// frames; flag selects the variant of the end bytes of frames 1 to 4.
[[nodiscard]] int32_t SAL_IMX4xx_HasselbladLensInit(SAL_Context* ctx, uint32_t flag);
// Focus to position (low 8 bits) with its check byte position ^ 0x29.
[[nodiscard]] int32_t SAL_IMX4xx_HasselbladLensFocus(SAL_Context* ctx, uint32_t position);
// Aperture and lens-shutter frames: selection 1 or any other value.
[[nodiscard]] int32_t SAL_IMX4xx_HasselbladLensAperture(SAL_Context* ctx, uint32_t selection);
[[nodiscard]] int32_t SAL_IMX4xx_HasselbladLensLS(SAL_Context* ctx, uint32_t selection);
// The three automatic lens-shutter frames in a row (3.5 s of pauses).
[[nodiscard]] int32_t SAL_IMX4xx_HasselbladLensLS_auto(SAL_Context* ctx);
