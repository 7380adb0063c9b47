// Back end of the USB camera with the AR1820HS sensor, on top of the
// generic USB back end: register and data access by unit over USB requests
// (camera CPU, FPGA registers, the sensor and a second device on the
// camera's I2C bus, the I2C EEPROM that holds the user id), stream start
// and stop through FPGA registers and the streaming requests, and the
// recovery of a stalled stream.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"
#include "Layers/DAL/DAL_Context.h"

constexpr uint16_t AR1820HS_FPGA_WRITE_REQUEST = 227;
constexpr uint16_t AR1820HS_FPGA_SELECT_REQUEST = 228;
constexpr uint16_t AR1820HS_FPGA_READ_REQUEST = 231;
constexpr uint16_t AR1820HS_I2C_WRITE_REQUEST = 180;
constexpr uint16_t AR1820HS_I2C_READ_REQUEST = 181;
constexpr uint16_t AR1820HS_START_STREAMING_REQUEST = 208;
constexpr uint16_t AR1820HS_STOP_STREAMING_REQUEST = 209;
// I2C request value: the device's bus address times 256, plus 2.
constexpr uint16_t AR1820HS_I2C_SENSOR = 0x6E02;
constexpr uint16_t AR1820HS_I2C_SECOND = 0x9202;
constexpr uint16_t AR1820HS_I2C_EEPROM = 0xA002;
constexpr uint32_t AR1820HS_USER_ID_ADDRESS = 64;
constexpr uint32_t AR1820HS_USER_ID_SIZE = 32;
// FPGA registers.
constexpr uint32_t AR1820HS_REG_STREAM_CONTROL = 2;
constexpr uint32_t AR1820HS_REG_STREAM_STATUS = 113;
constexpr uint32_t AR1820HS_STREAM_ON = 0x33;
constexpr uint32_t AR1820HS_STREAM_OFF = 0x10;

void DAL_USB_ZA_AR1820HS_Fill_Handlers(DAL_Context* ctx);

[[nodiscard]] GC_ERROR DAL_USB_ZA_AR1820HS_Initialize(DAL_Context* ctx);
[[nodiscard]] GC_ERROR DAL_USB_ZA_AR1820HS_WriteData(DAL_Context* ctx, uint32_t unit, uint32_t address,
                                       const void* data, uint32_t size);
[[nodiscard]] GC_ERROR DAL_USB_ZA_AR1820HS_ReadData(DAL_Context* ctx, uint32_t unit, uint32_t address,
                                      void* buffer, uint32_t size);
[[nodiscard]] GC_ERROR AR1820HS_SetReg(DAL_Context* ctx, uint32_t unit, uint32_t reg, uint32_t value);
[[nodiscard]] GC_ERROR AR1820HS_GetReg(DAL_Context* ctx, uint32_t unit, uint32_t reg, uint32_t* value);
[[nodiscard]] GC_ERROR DAL_USB_ZA_AR1820HS_DataStreamStartAcquisition(DAL_Context* ctx, uint32_t iStartFlags,
                                                        uint64_t iNumToAcquire);
[[nodiscard]] GC_ERROR DAL_USB_ZA_AR1820HS_DataStreamStopAcquisition(DAL_Context* ctx, uint32_t iStopFlags);
[[nodiscard]] GC_ERROR DAL_USB_ZA_AR1820HS_CheckTimeout(DAL_Context* ctx);
// Slot 24: the generic wait; when the blocks of a frame stopped matching the
// layout (one lost on the way) the camera's stream is restarted at once, as
// after a stall, and the cut frame counts as incomplete.
[[nodiscard]] GC_ERROR DAL_USB_ZA_AR1820HS_WaitForEvent(DAL_Context* ctx, uint32_t timeout_ms);

// Called directly by the camera's sensor handlers.
[[nodiscard]] GC_ERROR DAL_USB_ZA_AR1820HS_ReadUserId(DAL_Context* ctx, void* buffer, uint32_t length);
[[nodiscard]] GC_ERROR DAL_USB_ZA_AR1820HS_WriteUserId(DAL_Context* ctx, const char* text);
