// The sensor file of the PCIe cameras with the Luxima LUX330 sensor (sensor
// type 13). Their camera logic has none of the LUX family's registers: it
// has an I2C master in camera register 64 through which Initialize sets the
// sensor's eight power rails on a 12-bit DAC.
//
// Camera register 64, written one word per I2C step (read: bit 0 busy):
//   start word  0x9C4500 + (7-bit address << 1 | read flag)
//   data word   0x9C4400 + byte + 0x200 on the last byte (stop)
//               + 0x800 for a read (byte 0)
// Every step waits until bit 0 reads 0: read first, a yield between reads,
// bounded by the operation timer (5000 ms while it is disarmed), -1011.
//
// The DAC (I2C address 0x57) has a 2.5 V full scale; rails 0 and 2 to 6
// sit 1.2 V above their DAC output, rails 1 and 7 equal it.
//
// Every handler takes the sensor-layer context first and answers a GenTL
// code: the first failing access answers its code after the Expected form.
// The two model selects are generated from camera_models/
// camera_model_selects.csv (SAL_LUX330_<id>_FillSalHandlers); they leave the
// FillSalHandlers slot at its default.
#pragma once

#include <cstdint>

#include "Layers/SAL/B/SAL_Context.h"

// Camera registers.
inline constexpr uint32_t SAL_LUX330_REG_I2C = 64;
inline constexpr uint32_t SAL_LUX330_REG_CONTROL = 65;

// Register 64 words and status.
inline constexpr uint32_t SAL_LUX330_I2C_START = 0x9C4500u;
inline constexpr uint32_t SAL_LUX330_I2C_DATA = 0x9C4400u;
inline constexpr uint32_t SAL_LUX330_I2C_STOP = 0x200u;
inline constexpr uint32_t SAL_LUX330_I2C_READ = 0x800u;
inline constexpr uint32_t SAL_LUX330_I2C_BUSY = 0x1u;
// The longest transfer.
inline constexpr uint32_t SAL_LUX330_I2C_MAX_BYTES = 100;

// The power-rail DAC.
inline constexpr uint32_t SAL_LUX330_DAC_ADDRESS = 0x57;
inline constexpr uint32_t SAL_LUX330_RAIL_COUNT = 8;
inline constexpr double SAL_LUX330_DAC_FULL_SCALE_V = 2.5;
inline constexpr double SAL_LUX330_RAIL_OFFSET_V = 1.2;
inline constexpr uint32_t SAL_LUX330_DAC_MAX_CODE = 4095;
inline constexpr uint8_t SAL_LUX330_DAC_SETUP[3] = {0x80, 0x00, 0x01};
inline constexpr uint8_t SAL_LUX330_DAC_RAIL_COMMAND = 0x30;

// The register 65 words around the power-up.
inline constexpr uint32_t SAL_LUX330_CONTROL_POWER_UP = 1;
inline constexpr uint32_t SAL_LUX330_CONTROL_RUNNING = 7;

// One I2C transfer of count bytes (at most 100) to or from the device at
// the 7-bit address: the start word, then a data word per byte, each
// waited for. A read sends 0 bytes and leaves the buffer as it was. Null
// context or buffer: -1009 with its form; more than 100 bytes: -1009
// without a log and without an access.
[[nodiscard]] int32_t SAL_I2CTransfer(SAL_Context* ctx, uint32_t address, uint32_t read, uint8_t* buffer,
                        uint32_t count);

// The DAC code of a rail's voltage, or -1 when the rail is above 7 or the
// DAC output (the voltage less the rail's offset) lies outside 0..2.5 V.
[[nodiscard]] int32_t SAL_LUX330_RailCode(uint32_t rail, double volts);

// Sets one rail (0-7): the DAC's set-up bytes 0x80, 0x00, 0x01, then
// 0x30 + rail, code >> 4, (code << 4) & 0xFF. A rail above 7 or a voltage
// outside the rail's range logs its message and answers -1009 before any
// access.
[[nodiscard]] int32_t SAL_LUX330_SetPowerRail(SAL_Context* ctx, uint32_t rail, double volts);

// Register 65 := 1, the clocks at 40, 200 and 40 MHz, the eight rails in
// their power-up order (7, 1, 0, 6, 3, 2, 5, 4), register 65 := 7.
[[nodiscard]] int32_t SAL_LUX330_Initialize(SAL_Context* ctx);

// Initialize, and the bit depth accepted and stored without a register
// (the family's SAL_LUX_SetSensorBitDepth): the camera API sets the depth
// the definition offers when it opens the camera, and the camera logic has
// no word for it.
void SAL_LUX330_Fill_Handlers(SAL_Context* ctx);
