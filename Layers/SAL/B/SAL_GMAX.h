// The common base of the Gpixel GMAX sensor files (GMAX0505, GMAX3265; the
// GSPRINT and GCINE files borrow parts of it):
//  - one sensor register through the camera FPGA's command register 64 and
//    data register 65 (value bytes reversed, 8- or 16-bit transfers);
//  - the FPGA's sensor configuration word (register 81);
//  - the family's start-up: reset, register table load, link training and
//    word alignment (status in register 66) with retries, then the running
//    word and the cached settings pushed into the started sensor;
//  - three feature handlers: the vertical decimation change, reverse Y and
//    the test pattern generator selector.
//
// The family is told apart by the device's sensor type: 37 the GMAX0505, 38
// the GMAX3265. Every operation takes the sensor-layer context first and
// answers a GenTL code.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"  // GCINE4349: SAL_SensorFile

// Sensor types of the family.
inline constexpr uint32_t SAL_GMAX_SENSOR_TYPE_0505 = 37;
inline constexpr uint32_t SAL_GMAX_SENSOR_TYPE_3265 = 38;

// Camera FPGA registers of the sensor interface.
inline constexpr uint32_t SAL_GMAX_REG_COMMAND = 64;   // non-zero while an access runs
inline constexpr uint32_t SAL_GMAX_REG_DATA = 65;      // write data, then read data
inline constexpr uint32_t SAL_GMAX_REG_TRAINING = 66;  // link training status
inline constexpr uint32_t SAL_GMAX_REG_CONFIG = 81;    // sensor configuration word

// Register 66: bits 0 to 2 all set, every channel locked; bit 3 word
// alignment good.
inline constexpr uint32_t SAL_GMAX_TRAINING_LOCKED = 0x7;
inline constexpr uint32_t SAL_GMAX_TRAINING_ALIGNED = 0x8;

// Attempts of the start-up's link training.
inline constexpr uint32_t SAL_GMAX_TRAINING_ATTEMPTS = 39;

// Sensor registers written by the family code.
inline constexpr uint32_t SAL_GMAX_SREG_CONTROL = 1;            // bit 1: Bayer vertical decimation
inline constexpr uint32_t SAL_GMAX_SREG_DECIMATION = 18;        // vertical decimation code
inline constexpr uint32_t SAL_GMAX_SREG_3265_RESET = 208;       // written 0 at start-up
inline constexpr uint32_t SAL_GMAX_SREG_ORIENTATION_0505 = 223;  // bit 6: normal row order
inline constexpr uint32_t SAL_GMAX_SREG_ORIENTATION_3265 = 222;

// The register-64 command words: address + data bits x 2^17 + base.
inline constexpr uint32_t SAL_GMAX_COMMAND_WRITE = 0x130000;
inline constexpr uint32_t SAL_GMAX_COMMAND_READ = 0x140000;

// The fields of the configuration word, each added at its bit position
// (not masked): enable 0, start 1, train 2, trained 3, bit-depth code 4-6,
// run 7, align 8-9, channel mode 10-12, bit13 13, bit14 14, reverse Y 15.
struct SAL_GMAX_ConfigWord {
  int enable;
  int start;
  int train;
  int trained;
  int bit_depth_code;
  int run;
  int align;
  int channel_mode;
  int bit13;
  int bit14;
  int reverse_y;
};
// The word of those fields: their sum, each shifted.
[[nodiscard]] uint32_t SAL_GMAX_ConfigWordValue(const SAL_GMAX_ConfigWord& word);

// The line length of a period read back from the sensor, given as the period
// over one tick: a whole number of ticks, so the nearest one, held to the
// sensor's range [min, max] (not a number: min).
[[nodiscard]] uint32_t SAL_GMAX_ReadBackLineTicks(double ticks, uint32_t min, uint32_t max);

// The SetSensorRegister and GetSensorRegister slots. A write outside the
// context's address or value window, or a read outside its address window,
// answers -1009 and touches nothing. The wait for register 64 to read 0 is
// bounded by the operation timer (-1011); a write is not awaited.
[[nodiscard]] int32_t SAL_GMAX_SetSensorRegister(SAL_Context* ctx, uint32_t reg, uint32_t value);
[[nodiscard]] int32_t SAL_GMAX_GetSensorRegister(SAL_Context* ctx, uint32_t reg, uint32_t* value);

// Writes register 81 once with the sum of the shifted fields.
[[nodiscard]] int32_t SAL_GMAX_SensorConfigure(SAL_Context* ctx, int enable, int start, int train, int trained,
                                 int bit_depth_code, int run, int align, int channel_mode,
                                 int bit13, int bit14, int reverse_y);

// Re-writes the cached analog gain through the gain slots (analog selector),
// restoring the selector in force.
[[nodiscard]] int32_t SAL_GMAX_Update_Gain(SAL_Context* ctx);

// Calls slot set with value while the selector slot set_selector holds
// selected: the selector in force (slot get_selector) is saved first and set
// again afterwards, also when the value was refused (whose code is the answer
// then). A failed slot answers its code with the Expected form of file,
// function and line.
template <typename GetSelector, typename SetSelector, typename Set, typename Value>
[[nodiscard]] int32_t SAL_GMAX_SetUnderSelector(const SAL_SensorFile& file, SAL_Context* ctx,
                                  GetSelector get_selector, SetSelector set_selector,
                                  uint32_t selected, Set set, Value value, const char* function,
                                  int line) {
  const auto call = [&](auto slot, auto argument) {
    return SAL_Kit_Expect(file, SAL_Kit_CallSlot(slot, ctx, argument), function, line);
  };
  uint32_t saved = 0;
  int32_t r = call(get_selector, &saved);
  if (r != GC_ERR_SUCCESS) return r;
  r = call(set_selector, selected);
  if (r != GC_ERR_SUCCESS) return r;
  r = call(set, value);
  const int32_t restored = call(set_selector, saved);
  return r != GC_ERR_SUCCESS ? r : restored;
}

// The SetTestPatternGeneratorSelector slot: the sensor's generator (0)
// shows the sensor's last pattern; another goes to the common selector.
[[nodiscard]] int32_t SAL_GMAX_SetTestPatternGeneratorSelector(SAL_Context* ctx, uint32_t selector);

// Pushes the cached settings into a started sensor: the vertical
// decimation code, register 1 bit 1, the orientation register, the gain,
// the region through its slots and the sensor's test pattern.
[[nodiscard]] int32_t SAL_GMAX_UpdateSensorRegisters(SAL_Context* ctx);

// Resets, loads, trains and starts the sensor (up to 39 training attempts,
// -1001 when none locks), then pushes the cached settings. With
// choose_default_channels a GMAX0505 takes its default channel count for
// the bit depth. Answers 0 at once while sensor initialisation is disabled.
[[nodiscard]] int32_t SAL_GMAX_Sensor_Initialize(SAL_Context* ctx, int choose_default_channels);

// The UpdateSensorMode slot: a new vertical decimation (1, 2 or 4, else
// -1019) resets the region to the full sensor and restarts the sensor.
[[nodiscard]] int32_t SAL_GMAX_UpdateSensorMode(SAL_Context* ctx);

// The SetReverseY slot: refused with -1005 while acquisition runs; stores
// ReverseY, restarts the sensor (a restart that fails gives the ReverseY in
// force back) and sets the pixel format of the new orientation.
[[nodiscard]] int32_t SAL_GMAX_SetReverseY(SAL_Context* ctx, uint32_t value);

// The lock-and-align half of one training attempt, shared by the family's
// start-ups (GMAX, GCINE4349, GSPRINT4521).
// The step bits of one configuration word; the caller's configure step adds
// the fields every word of its start-up carries and writes register 81.
struct SAL_GMAX_StepBits {
  int enable;
  int start;
  int train;
  int trained;
  int run;
  int align;
};
typedef int32_t (*SAL_GMAX_ConfigureStepFn)(SAL_Context* ctx, void* user,
                                            const SAL_GMAX_StepBits& step) __attribute__((warn_unused_result));
// After the sensor was started: the train word; register 66 read up to 10
// times, 1 ms after each read whose bit 0 is clear; unless bits 0 to 2 are
// all set the attempt failed. Then the trained word and 1 ms; the Height
// saved (slot GetHeight) and set to align_height (slot SetHeight); the align
// word (align 1), 10 ms; the enable word, 10 ms; the saved Height set again,
// also when the align height or a word after it failed (whose code is the
// answer then); register 66 read once more: bit 3 set, the words are
// aligned. Answers SAL_KIT_CHECK_TRAINED, SAL_KIT_CHECK_NOT_TRAINED or the
// code of a failed step, at once (a failed read or slot with the Expected
// form of the caller's file, function and line).
[[nodiscard]] int32_t SAL_GMAX_LockAndAlign(const SAL_SensorFile& file, SAL_Context* ctx,
                              SAL_GMAX_ConfigureStepFn configure, void* user,
                              uint32_t align_height, const char* function, int line);
