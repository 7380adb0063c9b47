// The handlers of the PCIe cameras with the COMPIS sensor (sensor type 11):
// 8-bit sensor registers in four banks behind the CMV serial interface,
// written as bit fields; the camera logic's timing generator, programmed
// line by line through camera registers 82 (data word) and 81 (control
// word), which also carries 36-bit SPI words to the sensor; the line period
// in sensor register 51; exposure time and mode kept in the context only;
// analog gain without a register; the FPGA's digital gain; the fill,
// Initialize and the model select.
//
// Every handler takes the sensor-layer context first and answers a GenTL
// code. Banked sensor registers are reached through the SetSensorRegister
// and GetSensorRegister slots (the composite-address access of SAL_CMV.h),
// camera registers through SAL_Common_WriteReg.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// Camera registers of the timing generator.
inline constexpr uint32_t SAL_COMPIS_REG_TG_CONTROL = 81;
inline constexpr uint32_t SAL_COMPIS_REG_TG_DATA = 82;
inline constexpr uint32_t SAL_COMPIS_TG_LINE_COUNT = 2048;

// Composite sensor addresses of the SetSensorRegister and GetSensorRegister
// slots: register, bank (bits 8-11), byte count (12-15), index selector
// (16-19).
inline constexpr uint32_t SAL_COMPIS_ADDR_LINE_PERIOD = 0x12033;  // register 51, two bytes
inline constexpr uint32_t SAL_COMPIS_ADDR_TRAINING = 0x21008;     // register 8, one byte
inline constexpr uint32_t SAL_COMPIS_ADDR_TRAINING_WORD = 0x22006; // register 6, two bytes
inline constexpr uint32_t SAL_COMPIS_TRAINING_WORD = 512;
inline constexpr uint32_t SAL_COMPIS_ADDR_SPI_LOW = 0x14037;   // registers 55..58
inline constexpr uint32_t SAL_COMPIS_ADDR_SPI_HIGH = 0x1103B;  // register 59

// The SPI path test word and the word of the working program's SPI line.
inline constexpr uint64_t SAL_COMPIS_SPI_TEST_WORD = 0x123456789ull;
inline constexpr uint64_t SAL_COMPIS_SPI_PROGRAM_WORD = 0xFFFFFFFFFull;

// The line period counter: 600 / SensorBitDepth counts per microsecond,
// doubled, held to 300..16383.
inline constexpr uint32_t SAL_COMPIS_LINE_COUNT_MIN = 300;
inline constexpr uint32_t SAL_COMPIS_LINE_COUNT_MAX = 16383;

inline constexpr float SAL_COMPIS_EXPOSURE_MIN_US = 100.0f;
inline constexpr float SAL_COMPIS_EXPOSURE_MAX_US = 17000000.0f;
inline constexpr float SAL_COMPIS_EXPOSURE_DEFAULT_US = 1000000.0f;
inline constexpr uint32_t SAL_COMPIS_BIT_DEPTH_DEFAULT = 10;
inline constexpr uint32_t SAL_COMPIS_BANK_MAX = 3;
inline constexpr uint32_t SAL_COMPIS_TRAINING_ATTEMPTS = 19;

// Sizes of what Initialize puts in the context: the bit-field init table
// (597 rows in all; data in sal_compis_init.csv), the sensor mode list and
// the power stage table.
inline constexpr uint32_t SAL_COMPIS_INIT_TABLE_ROWS = 597;
inline constexpr uint32_t SAL_COMPIS_SENSOR_MODE_COUNT = 4;
inline constexpr uint32_t SAL_COMPIS_POWER_STAGE_STEPS = 13;

// Timing generator lines. TG_Add_Line packs its fourteen arguments (line
// address 11 bits, last-line flag, then fields 3 to 14) into the data word
// of register 82 (3-7 bits 0-4, 8 bits 5-7, 9 bit 8, 10 bits 9-16, 11's bits
// 0-14 into bits 17-31) and the control word of register 81 (line address
// bits 0-10, 11's bit 15 into bit 11, 12-14 bits 12-14, last bit 15), and
// writes register 82, then 81. A failed data write leaves the control word
// unwritten.
[[nodiscard]] int32_t TG_Add_Line(SAL_Context* ctx, uint32_t line, uint32_t last, uint32_t a3, uint32_t a4,
                    uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9,
                    uint32_t a10, uint32_t a11, uint32_t a12, uint32_t a13, uint32_t a14);
// A line carrying 36 bits of SPI data: register 82 := data bits 0-31, then
// register 81 := line address, data bits 32-35 in bits 11-14, last in bit 15.
[[nodiscard]] int32_t TG_Add_SPI_Dat(SAL_Context* ctx, uint32_t line, uint32_t last, uint64_t data);

// A bit field of a bank: bank select (register 0), then the registers from
// start that the field covers, least significant byte first. Fields of whole
// bytes are written without a read; others are read, merged and written
// back. Bank above 3: -1009.
[[nodiscard]] int32_t SAL_COMPIS_SetSensorRegister(SAL_Context* ctx, uint32_t bank, uint32_t start,
                                     uint32_t bit_offset, uint32_t bit_count, uint32_t value);
// Writes the rows of the context's bit-field table whose mode is 1001 or
// the current sensor mode (SensorBitDepth 8: 0, 10: 1, other: 2).
[[nodiscard]] int32_t SAL_COMPIS_InitRegisters(SAL_Context* ctx);

// The handlers of the slots.
[[nodiscard]] int32_t SAL_COMPIS_Initialize(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_COMPIS_SetBlackLevelOffset(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_COMPIS_GetSensorBlackLevelOffsetRaw(SAL_Context* ctx, uint32_t* value);
[[nodiscard]] int32_t SAL_COMPIS_SetHeight(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_COMPIS_IsHeight_Settable(SAL_Context* ctx, uint32_t height);
[[nodiscard]] int32_t SAL_COMPIS_SetOffsetY(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_COMPIS_IsOffsetY_Settable(SAL_Context* ctx, uint32_t offset_y);
[[nodiscard]] int32_t SAL_COMPIS_SetSensorBitDepth(SAL_Context* ctx, uint32_t bits);
[[nodiscard]] int32_t SAL_COMPIS_SetExposureMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_COMPIS_SetExposureTime(SAL_Context* ctx, float exposure_us);
[[nodiscard]] int32_t SAL_COMPIS_GetExposureTime(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_COMPIS_GetExposureTime_Min(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_COMPIS_GetExposureTime_Max(SAL_Context* ctx, float* exposure_us);
[[nodiscard]] int32_t SAL_COMPIS_SetSensorLinePeriod(SAL_Context* ctx, float period_us);
[[nodiscard]] int32_t SAL_COMPIS_GetSensorLinePeriod(SAL_Context* ctx, float* period_us);
[[nodiscard]] int32_t SAL_COMPIS_GetSensorLinePeriod_Min(SAL_Context* ctx, float* period_us);
[[nodiscard]] int32_t SAL_COMPIS_GetSensorLinePeriod_Max(SAL_Context* ctx, float* period_us);
[[nodiscard]] int32_t SAL_COMPIS_SetGainSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_COMPIS_SetGain(SAL_Context* ctx, float gain_db);
[[nodiscard]] int32_t SAL_COMPIS_GetGain(SAL_Context* ctx, float* gain_db);

// Writes the COMPIS slots over the default, common and PCIe fills.
void SAL_COMPIS_Fill_Handlers(SAL_Context* ctx);
