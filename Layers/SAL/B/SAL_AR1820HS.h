// The AR1820HS USB camera's sensor handlers: the camera's handler table,
// register access, the sensor's init lists and the Initialize sequence,
// with the camera's FPGA register map that the file's handlers share (the
// clocking, exposure and trigger handlers are in SAL_AR1820HS_Timing.h).
//
// The camera is a USB controller, an FPGA and the AR1820HS rolling-shutter
// sensor. Every access goes through the device-access SetReg and GetReg
// slots: unit 4 the FPGA's 32-bit registers (1..113), unit 6 the sensor's
// 16-bit registers by their sensor address. Every access answers -1003
// without writing anything when either slot is missing.
//
// SAL_AR1820HS_Own_Fill_Handlers writes the camera's 106 slots; the USB
// entry (SAL_AR1820HS_Fill_Handlers, camera_models/SAL_USB_Route_Fills.h)
// runs it after the USB interface handlers, so its IncrementDeviceModeID,
// GetAcquisitionStatus and SetAcquisitionStatusSelector replace the USB
// common ones. It only stores function addresses.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/SAL/B/SAL_Context.h"
#include "Layers/SAL/B/SAL_SensorKit_Access.h"
#include "Layers/SAL/B/SAL_USB_SensorBits.h"  // bit fields of units 4 and 6

// The source path that the file's failure forms quote.
inline constexpr SAL_SensorFile SAL_AR1820HS_FILE = {"../Layers/SAL/B/SAL_AR1820HS"};

// ---- FPGA registers (unit 4) of this file; the clocking, exposure and
// trigger registers are in SAL_AR1820HS_Timing.h ----

inline constexpr uint32_t SAL_AR1820HS_REG_VERSION = 1;  // bits 0-3 non-zero: the logic answers
inline constexpr uint32_t SAL_AR1820HS_STREAM_CONTROL_INIT = 16;  // register 2 at start
inline constexpr uint32_t SAL_AR1820HS_REG_DEVICE_MODE_ID = 38;
inline constexpr uint32_t SAL_AR1820HS_DEVICE_MODE_ID_LAST = 0xEFFFFFFFu;  // then 0
// Sensor control: bit 0 out of reset, bit 1 disabled, bit 2 enabled.
inline constexpr uint32_t SAL_AR1820HS_REG_SENSOR_CONTROL = 64;
inline constexpr uint32_t SAL_AR1820HS_SENSOR_CONTROL_RESET_BIT = 0;
inline constexpr uint32_t SAL_AR1820HS_SENSOR_CONTROL_DISABLE_BIT = 1;
inline constexpr uint32_t SAL_AR1820HS_SENSOR_CONTROL_ENABLE_BIT = 2;

// The sensor register whose read tells that the sensor answers.
inline constexpr uint32_t SAL_AR1820HS_SENSOR_MODEL_ID = 0x0000;

// Widths from which a bit-field access takes the whole register.
inline constexpr uint32_t SAL_AR1820HS_WHOLE_SENSOR_REGISTER = 16;
inline constexpr uint32_t SAL_AR1820HS_WHOLE_FPGA_REGISTER = 32;

// ---- register access ----

// Bit-field access to the FPGA registers (unit 4):
// SAL_AR1820HS_Set/GetFPGARegisterBits of SAL_USB_SensorBits.h, as the
// sensor's with 32 bits as the whole register.

// One whole FPGA register (the bit-field access with 32 bits).
[[nodiscard]] GC_ERROR SAL_AR1820HS_WriteFPGARegister(SAL_Context* ctx, uint32_t reg, uint32_t value);
[[nodiscard]] GC_ERROR SAL_AR1820HS_ReadFPGARegister(SAL_Context* ctx, uint32_t reg, uint32_t* value);

// The SetSensorRegister and GetSensorRegister slots: one whole sensor
// register (unit 6); the read stores the value only on success.
[[nodiscard]] GC_ERROR SAL_AR1820HS_SetSensorRegisterF(SAL_Context* ctx, uint32_t address, uint32_t value);
[[nodiscard]] GC_ERROR SAL_AR1820HS_GetSensorRegisterF(SAL_Context* ctx, uint32_t address, uint32_t* value);

// ---- sensor init lists ----

// One row of an init list: the field (bits from shift) of a sensor register
// and the value it must hold.
struct AR1820HS_RegisterField {
  uint32_t address;
  uint32_t value;
  uint32_t bits;
  uint32_t shift;
};

// Reads the row's field and writes the row's value only when the field
// holds another one; answers the failing read's or write's code.
[[nodiscard]] GC_ERROR SAL_AR1820HS_ApplyRegisterField(SAL_Context* ctx, const AR1820HS_RegisterField& row);

// The sensor's three init lists (AR1820HS_InitRegs1, 2 and 3), the keys 1,
// 2 and 3 of the register program AR1820HS_InitRegs
// (Layers/SAL/B/sal_ar1820hs_init.csv); every row sets a whole register.
// Applies the rows of one list in order as above; the first failing row
// ends the list with its code. A list the program lacks applies nothing.
[[nodiscard]] GC_ERROR SAL_AR1820HS_ApplyInitList(SAL_Context* ctx, uint32_t list);

// ---- commands and the table ----

// The handler table's AR1820HS slots (106 stores).
void SAL_AR1820HS_Own_Fill_Handlers(SAL_Context* ctx);

[[nodiscard]] GC_ERROR SAL_AR1820HS_Initialize(SAL_Context* ctx);
// The FillSalHandlers slot (result ignored), then Initialize's answer.
[[nodiscard]] GC_ERROR SAL_AR1820HS_DeviceInitToDefaults(SAL_Context* ctx);
// Sensor control disable (bit 1 set, bits 0 and 2 clear), 1 ms, stream
// control 0.
[[nodiscard]] GC_ERROR SAL_AR1820HS_DisableSensor(SAL_Context* ctx);
// The device mode id counter + 1 (0 past 0xEFFFFFFF), kept in the context
// and written to FPGA register 38; on success the device-access context's
// mode id follows.
[[nodiscard]] GC_ERROR SAL_AR1820HS_IncrementDeviceModeID(SAL_Context* ctx);
// The ten direct sensor writes that end Initialize.
[[nodiscard]] GC_ERROR SAL_AR1820HS_RegistersPatch(SAL_Context* ctx);
