// The common base of the CMV sensor files: one sensor register through the
// FPGA's serial command register 64 (and its banked multi-byte form), the
// register initialisation table for the current bit depth, output-channel
// count and sensor mode, the sensor-interface configuration word (register
// 65), LVDS channel training with its status report, the enable sequence
// (clock, register restore, training with retries) and the
// DeviceClockFrequency setter.
//
// Every operation takes the sensor-layer context first and answers a GenTL
// code. FPGA registers are reached with SAL_Common_WriteReg and
// SAL_Common_ReadReg; the sensor register window (address and value bounds,
// data width) lives in the context and is set by the sensor file's
// Initialize.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_Handlers.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"

// The FPGA registers of the serial sensor interface.
inline constexpr uint32_t SAL_CMV_REG_COMMAND = 64;  // serial command and status
inline constexpr uint32_t SAL_CMV_REG_CONFIG = 65;   // sensor-interface configuration
inline constexpr uint32_t SAL_CMV_REG_STATUS_A = 66; // training status words
inline constexpr uint32_t SAL_CMV_REG_STATUS_B = 67;

// Wildcard of the init table's depth and mode keys.
inline constexpr uint32_t SAL_CMV_ANY_KEY = 1001;

// Bit-depth code of SensorBitDepth: 8 -> 0, 10 -> 1, any other -> 2.
[[nodiscard]] uint32_t SAL_CMV_BitDepthCode(uint32_t bit_depth);
// Init-table column of SensorOutputChannelCount: 48 or 64 -> 0, 24 or 32 ->
// 1, 16 -> 2, 8 -> 3, 4 -> 4, any other -> 5.
[[nodiscard]] uint32_t SAL_CMV_ChannelColumn(uint32_t channels);
// Training channel code: 64 -> 0, 32 -> 1, 16 -> 2, 8 -> 3, 4 -> 4, 22 ->
// 6, any other -> 5.
[[nodiscard]] uint32_t SAL_CMV_ChannelCode(uint32_t channels);

// The SetSensorRegister and GetSensorRegister slots of the CMV files.
[[nodiscard]] int32_t SAL_CMV_SetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t value);
[[nodiscard]] int32_t SAL_CMV_GetSensorRegister(SAL_Context* ctx, uint32_t address, uint32_t* value);
// Banked access of 1 to 4 registers: word bits 0-7 first address, 8-11
// bank (0 to 3), 12-15 length, 16-19 selector; the value is little endian
// across the registers.
[[nodiscard]] int32_t SAL_CMV_SetSensorRegister_Multi(SAL_Context* ctx, uint32_t word, uint32_t value);
[[nodiscard]] int32_t SAL_CMV_GetSensorRegister_Multi(SAL_Context* ctx, uint32_t word, uint32_t* value);

// Writes the rows of the context's init table that match the current bit
// depth and sensor mode, with the value of the current channel column,
// through the SetSensorRegister slot.
[[nodiscard]] int32_t SAL_CMV_InitRegisters(SAL_Context* ctx);
// Register 65 := a + 2b + 4 x bit-depth code + 16c.
[[nodiscard]] int32_t SAL_CMV_CFG(SAL_Context* ctx, int a, int b, int c);
// One training run and its check: 0 trained, -1001 not trained (or the
// done bit never came), -1003 without the firmware's enhanced training.
[[nodiscard]] int32_t SAL_CMV_ChannelTrain(SAL_Context* ctx);
// Clock programming, register restore and training with up to 9 attempts.
[[nodiscard]] int32_t SAL_CMV_Enable(SAL_Context* ctx);
// The SetDeviceClockFrequency slot (Hz).
[[nodiscard]] int32_t SAL_CMV_SetDeviceClockFrequency(SAL_Context* ctx, float frequency);

// ---------------------------------------------------------------------------
// What the CMV handler files share. The helpers that log take the calling
// file and handler, and quote the caller's lines.

// Camera register 23: the exposure mode in bits 1 to 3.
inline constexpr uint32_t SAL_CMV_REG_EXPOSURE_MODE = 23;
inline constexpr uint32_t SAL_CMV_EXPOSURE_MODE_MASK = 0xE;

// Register 23 bits 1 to 3 := mode & 7 (read, then write; a failed read
// writes nothing), then the stored ExposureMode.
[[nodiscard]] int32_t SAL_CMV_WriteExposureMode(const SAL_SensorFile& file, SAL_Context* ctx, uint32_t mode,
                                  const char* function, int line_read, int line_write);
// The sensor's exposure source of an exposure mode: Timed (1) 0,
// TriggerWidth (2) 1; false for any other mode.
[[nodiscard]] bool SAL_CMV_ExposureSource(uint32_t mode, uint32_t* source);
// The sensor's exposure source register := source, then register 23 and the
// stored ExposureMode as SAL_CMV_WriteExposureMode. The source register is
// read first; when the mode cannot be written it gets that value back, so
// that the sensor does not take another source than the camera's mode. The
// first failure is the answer (a failed read or source write changes
// nothing; their failures are logged at line_source).
[[nodiscard]] int32_t SAL_CMV_WriteExposureSourceAndMode(const SAL_SensorFile& file, SAL_Context* ctx,
                                           uint32_t mode, uint32_t source_register,
                                           uint32_t source, const char* function,
                                           int line_source, int line_read, int line_write);

// The ExposureTime getters of a CMV file whose bounds are fixed: its
// bounds and the lines its guard quotes.
struct SAL_CMV_ExposureBounds {
  float min;
  float max;
  int line_ctx;
  int line_value;
};
enum SAL_CMV_ExposureAnswer : uint32_t {
  SAL_CMV_EXPOSURE_VALUE = 0,  // the stored ExposureTime
  SAL_CMV_EXPOSURE_MIN = 1,
  SAL_CMV_EXPOSURE_MAX = 2,
};
// The guard of context and output, then the answer asked for.
[[nodiscard]] int32_t SAL_CMV_GetExposureTime(const SAL_SensorFile& file, SAL_Context* ctx, float* exposure_us,
                                const char* function, const SAL_CMV_ExposureBounds& bounds,
                                SAL_CMV_ExposureAnswer answer);

// Gain selectors: 0 and 1 the sensor's analog gain, 2 the FPGA's digital
// gain.
inline constexpr uint32_t SAL_CMV_DIGITAL_GAIN_SELECTOR = 2;
[[nodiscard]] bool SAL_CMV_IsAnalogGainSelector(uint32_t selector);
// The Gain range of the digital selector: 2^-19 to 32 (linear), in dB.
void SAL_CMV_SetDigitalGainLimits(SAL_Context* ctx);
// gain_db held to the Gain range, as a linear gain times analog_gain_base.
float SAL_CMV_ClampedAnalogGain(const SAL_Context* ctx, float gain_db);

// The GetGain and SetGain of one CMV file: its sensor's analog gain, and
// the names and lines the failure forms quote. The analog functions log
// their own failures.
struct SAL_CMV_Gain {
  SAL_GetF32Fn read_analog;
  SAL_SetF32Fn write_analog;
  SAL_GetF32Fn get_gain;  // the file's GetGain, read back by SetGain
  const char* get_function;
  int line_get_ctx;
  int line_get_value;
  int line_get_digital;
  const char* set_function;
  int line_set_ctx;
  int line_digital_read;   // the digital gain's offset
  int line_digital_write;  // the digital gain
  int line_read_back;
};
// The guard of context and output, then by GainSelector: 2 the digital
// gain at the current bit depth, 0 and 1 read_analog, any other -1003.
[[nodiscard]] int32_t SAL_CMV_GetGain(const SAL_SensorFile& file, SAL_Context* ctx, float* gain_db,
                        const SAL_CMV_Gain& gain);
// By GainSelector: 2 the digital gain (its offset read, then the gain
// written with it), 0 and 1 write_analog, any other -1003; then Gain.value
// := what get_gain answers.
[[nodiscard]] int32_t SAL_CMV_SetGain(const SAL_SensorFile& file, SAL_Context* ctx, float gain_db,
                        const SAL_CMV_Gain& gain);
// Gain.value := what get_gain answers now.
[[nodiscard]] int32_t SAL_CMV_ReadBackGain(const SAL_SensorFile& file, SAL_Context* ctx, SAL_GetF32Fn get_gain,
                             const char* function, int line);

// A black-level offset kept as a two's complement field across two sensor
// registers: the low byte, then the bits above.
struct SAL_CMV_BlackLevelPair {
  uint32_t low_register;
  uint32_t high_register;
  uint32_t zero;         // the raw value of offset 0
  uint32_t modulus;      // 2 to the field's width; the sign bit is half of it
  int32_t out_of_range;  // the code of a value the field cannot hold
};
// (value - zero) into the field, low register first. A value from
// zero + modulus / 2 up is out of range (its offset would set the field's
// sign bit and come back from the sensor below zero): nothing is written.
[[nodiscard]] int32_t SAL_CMV_WriteBlackLevel(const SAL_SensorFile& file, SAL_Context* ctx,
                                const SAL_CMV_BlackLevelPair& pair, uint32_t value,
                                const char* function, int line_low, int line_high);
// The field read back (low register first) as a raw value; *value is
// written only on success.
[[nodiscard]] int32_t SAL_CMV_ReadBlackLevel(const SAL_SensorFile& file, SAL_Context* ctx,
                               const SAL_CMV_BlackLevelPair& pair, uint32_t* value,
                               const char* function, int line_low, int line_high);

// The IsHeight_Settable and IsOffsetY_Settable checks: the region of
// interest with the one value changed.
[[nodiscard]] int32_t SAL_CMV_IsHeight_Settable(const SAL_SensorFile& file, SAL_Context* ctx, uint32_t height,
                                  const char* function, int line_ctx);
[[nodiscard]] int32_t SAL_CMV_IsOffsetY_Settable(const SAL_SensorFile& file, SAL_Context* ctx, uint32_t offset_y,
                                   const char* function, int line_ctx);

// The sensor's own test patterns, behind generator 0: Off (0) and the ramp
// (3), each a word of the sensor's pattern register. Another generator is
// the camera logic's, through the common handlers.
inline constexpr uint32_t SAL_CMV_SENSOR_GENERATOR = 0;
inline constexpr uint32_t SAL_CMV_PATTERN_OFF = 0;
inline constexpr uint32_t SAL_CMV_PATTERN_RAMP = 3;

// The test pattern handlers of one CMV file: its pattern register and
// words, and the names and lines the failure forms quote.
struct SAL_CMV_SensorPattern {
  uint32_t sensor_register;  // a word of SAL_Kit_WriteSensorRegister
  uint32_t off_word;
  uint32_t ramp_word;
  const char* generator_function;
  int line_generator_ctx;
  int line_generator_common;
  const char* pattern_function;
  const char* acquiring_message;  // logged as given
  int line_pattern_ctx;
  int line_pattern_common;
  int line_pattern_write;
};
// The sensor's generator shows the pattern last written to the sensor;
// another is handed to the common selector first. Then the stored selector.
[[nodiscard]] int32_t SAL_CMV_SetTestPatternGeneratorSelector(const SAL_SensorFile& file, SAL_Context* ctx,
                                                uint32_t selector,
                                                const SAL_CMV_SensorPattern& pattern);
// Refused while acquisition runs. With the sensor's generator: Off or the
// ramp into the sensor (any other pattern -1003, nothing written), kept as
// the sensor's pattern; else the common handler. Then the stored pattern.
[[nodiscard]] int32_t SAL_CMV_SetTestPattern(const SAL_SensorFile& file, SAL_Context* ctx, uint32_t pattern,
                               const SAL_CMV_SensorPattern& sensor_pattern);

// The sensor register window of Initialize: addresses 0 to 127, values of
// value_bits bits.
void SAL_CMV_SetRegisterWindow(SAL_Context* ctx, uint32_t value_bits);
// The last steps of Initialize: AcquisitionFrameCount 0, then
// AcquisitionBurstFrameCount 1, through their slots.
[[nodiscard]] int32_t SAL_CMV_ResetFrameCounts(const SAL_SensorFile& file, SAL_Context* ctx, const char* function,
                                 int line_frame, int line_burst);
