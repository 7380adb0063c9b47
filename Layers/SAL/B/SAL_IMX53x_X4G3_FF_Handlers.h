// The board file of the IMX53x sensors (IMX530, IMX531, IMX532; sensor
// types 48, 47, 46) on the X4G3 PCIe sensor board (interface type 8), whose
// image reaches the camera FPGA over SLVS-EC: the board fill, Initialize,
// sensor power-up and power-down with the supply voltage-drop compensation,
// the sensor register program, SLVS-EC link training and the device
// identifier of the models 1857, 1858, 1863 and 1864. The timing and window
// handlers of the board are in SAL_IMX53x_X4G3_FF_Exposure.h.
//
// Sensor registers go through the context's SetSensorRegister and
// GetSensorRegister members (the IMX5xx mailbox), camera registers through
// SAL_Common_WriteReg and SAL_Common_ReadReg. Messages quote the source path
// "../Layers/SAL/B/SAL_IMX53x_X4G3_FF_Handlers". Every handler answers 0 or
// a GenTL code; the first failing step ends it with its code and nothing
// already written is rolled back.
//
// Camera registers of the board used here:
//   12, 13, 84, 85  device identifier words; 12 := 1 latches them
//   64  sensor interface control: 0x4C02 at power-up, then 0xC82 and 0xC83;
//       bit 13 starts the link training and reads back 1 once trained
//   65  bit 0 the link enable, cleared while the sensor is reprogrammed
//   76  power stage (SAL_CMV_PowerStageInit)
//   80  SLVS-EC link; bit 6 reads 1 when the transceivers are ready
//   89, 90  ADS1115 supply readings (two 16-bit counts each)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "Layers/SAL/B/SAL_Common_Handlers.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_IMX53x_X4G3_FF_Exposure.h"

// ---- camera registers ----

inline constexpr uint32_t SAL_IMX53X_X4G3_REG_ID_LATCH = 12;
inline constexpr uint32_t SAL_IMX53X_X4G3_REG_ID_WORD_1 = 13;
inline constexpr uint32_t SAL_IMX53X_X4G3_REG_ID_WORD_2 = 84;
inline constexpr uint32_t SAL_IMX53X_X4G3_REG_ID_WORD_3 = 85;
inline constexpr uint32_t SAL_IMX53X_X4G3_REG_CONTROL = 64;
inline constexpr uint32_t SAL_IMX53X_X4G3_REG_LINK_ENABLE = 65;
inline constexpr uint32_t SAL_IMX53X_X4G3_REG_SLVS_EC = 80;
inline constexpr uint32_t SAL_IMX53X_X4G3_REG_ADS_LOW = 89;
inline constexpr uint32_t SAL_IMX53X_X4G3_REG_ADS_HIGH = 90;

// Bits of register 64.
inline constexpr uint32_t SAL_IMX53X_X4G3_CONTROL_ENABLE = 1u << 0;
inline constexpr uint32_t SAL_IMX53X_X4G3_CONTROL_BIT7 = 1u << 7;
inline constexpr uint32_t SAL_IMX53X_X4G3_CONTROL_BIT12 = 1u << 12;
inline constexpr uint32_t SAL_IMX53X_X4G3_CONTROL_TRAIN = 1u << 13;
inline constexpr uint32_t SAL_IMX53X_X4G3_CONTROL_BIT14 = 1u << 14;
// The control words of the power-up.
inline constexpr uint32_t SAL_IMX53X_X4G3_CONTROL_POWER_UP = 0x4C02;
inline constexpr uint32_t SAL_IMX53X_X4G3_CONTROL_RUN_A = 0xC82;
inline constexpr uint32_t SAL_IMX53X_X4G3_CONTROL_RUN_B = 0xC83;
// Register 65 bit 0 and register 80 bit 6.
inline constexpr uint32_t SAL_IMX53X_X4G3_LINK_ENABLE = 1u << 0;
inline constexpr uint32_t SAL_IMX53X_X4G3_GTP_READY = 1u << 6;

// Link training: attempts and the window of each of its two polls (ms).
inline constexpr uint32_t SAL_IMX53X_X4G3_TRAIN_ATTEMPTS = 10;
inline constexpr uint32_t SAL_IMX53X_X4G3_TRAIN_WINDOW_MS = 50;

// The probe that EnableSensor reads on the models 1863 and 1864, and the
// reading (V) below which their supplement table runs.
inline constexpr uint32_t SAL_IMX53X_X4G3_SUPPLY_PROBE = 3;
inline constexpr float SAL_IMX53X_X4G3_SUPPLEMENT_BELOW_V = 1.35f;
// Volts per ADS1115 count as the FPGA reports it.
inline constexpr double SAL_IMX53X_X4G3_ADS_VOLTS_PER_COUNT = 2 * 0.000125;
// The cable-drop factors of the DAC channels 2 and 4, and 1 and 8.
inline constexpr float SAL_IMX53X_X4G3_DROP_FACTOR_2_4 = 0.45f;
inline constexpr float SAL_IMX53X_X4G3_DROP_FACTOR_1_8 = 0.65f;

// ---- power-stage tables (sal_imx53x_x4g3_power.def) ----

inline constexpr size_t SAL_IMX53X_X4G3_POWER_UP_STEPS = 6;
inline constexpr size_t SAL_IMX53X_X4G3_POWER_UP_1863_STEPS = 4;
inline constexpr size_t SAL_IMX53X_X4G3_SUPPLEMENT_STEPS = 3;
using SAL_IMX53x_X4G3_PowerUp = std::array<PowerStageStep, SAL_IMX53X_X4G3_POWER_UP_STEPS>;
using SAL_IMX53x_X4G3_PowerStep = std::array<PowerStageStep, 1>;
// Every model not named below.
extern const SAL_IMX53x_X4G3_PowerUp SAL_IMX53x_X4G3_PowerUpDefault;
// Models 1857 and 1858.
extern const SAL_IMX53x_X4G3_PowerUp SAL_IMX53x_X4G3_PowerUp1857;
// Models 1863 and 1864, and their supplement when the probe reads low.
extern const std::array<PowerStageStep, SAL_IMX53X_X4G3_POWER_UP_1863_STEPS>
    SAL_IMX53x_X4G3_PowerUp1863;
extern const std::array<PowerStageStep, SAL_IMX53X_X4G3_SUPPLEMENT_STEPS>
    SAL_IMX53x_X4G3_Supplement1863;
// Single steps: the final power-up step, the two measurement steps, the
// first power-down step and the zero step.
extern const SAL_IMX53x_X4G3_PowerStep SAL_IMX53x_X4G3_PowerUpFinal;
extern const SAL_IMX53x_X4G3_PowerStep SAL_IMX53x_X4G3_MeasureA;
extern const SAL_IMX53x_X4G3_PowerStep SAL_IMX53x_X4G3_MeasureB;
extern const SAL_IMX53x_X4G3_PowerStep SAL_IMX53x_X4G3_PowerDownFirst;
extern const SAL_IMX53x_X4G3_PowerStep SAL_IMX53x_X4G3_PowerZero;

// ---- the fill ----

// The IMX5xx family fill and the dual-ADC fill, then this board's members
// (Initialize, sensor power, training, sensor mode and transport, GMRWT
// values, exposure, width and offset X, gain, the board probes).
void SAL_IMX53x_X4G3_FF_Fill_Handlers(SAL_Context* ctx);
// The per-model override of the models 1857, 1858, 1863 and 1864:
// GetDeviceID := SAL_IMX53x_X4G3_FF_GetDeviceID.
void SAL_IMX53x_X4G3_FF_Override_GetDeviceID(SAL_Context* ctx);

// ---- handlers ----

// Powers and programs the sensor, trains the link and re-applies the
// stored features; with sensor_init_disabled set only the exposure mode
// and the pixel format are re-applied.
[[nodiscard]] int32_t SAL_IMX53x_X4G3_FF_Initialize(SAL_Context* ctx);
// Power-up by the model's power-stage table (with the voltage-drop
// compensation or the probe-driven supplement), the sensor program, four
// lanes' worth of link set-up and the link check; a link that is not up
// falls back to one call of the ExecuteSensorTraining member.
[[nodiscard]] int32_t SAL_IMX53x_X4G3_FF_EnableSensor(SAL_Context* ctx);
// Standby, the interface control word cleared, the power stages off.
[[nodiscard]] int32_t SAL_IMX53x_X4G3_FF_DisableSensor(SAL_Context* ctx);
// SLVS-EC training: up to ten attempts with a standby toggle between them;
// -1011 after "SAL_IMX53x_X4G3_FF_Train Error: Train timeout\n" when none
// locks. Register 65 bit 0 comes back as it was. A no-op with
// sensor_init_disabled set.
[[nodiscard]] int32_t SAL_IMX53x_X4G3_FF_Train(SAL_Context* ctx);
// The device identifier: "%08X" of registers 85, 84, 13 and 12 after the
// latch, cut to size - 1 characters and always terminated.
[[nodiscard]] int32_t SAL_IMX53x_X4G3_FF_GetDeviceID(SAL_Context* ctx, char* text, size_t size);

// ---- operations of the board file ----

// The family programs, the type's geometry and analog blocks and the
// board's fixed sensor register writes, then the line period again.
[[nodiscard]] int32_t SAL_IMX53x_X4G3_FF_InitSensorRegisters(SAL_Context* ctx);
// The four ADS1115 channels in volts (count x 2 x 0.000125): registers 89
// (channels 1, 2) and 90 (3, 4), low 16 bits first.
[[nodiscard]] int32_t SAL_IMX53x_X4G3_Read_ADS1115Voltages(SAL_Context* ctx, float* ch1, float* ch2,
                                              float* ch3, float* ch4);
// Measures channel 2 without and with the measurement load and runs the
// sensor type's power-up table again with the cable drop compensated; an
// unlisted sensor type ends with 0 without compensating.
[[nodiscard]] int32_t SAL_IMX53x_Measurement_VoltageDropCompensation(SAL_Context* ctx);
