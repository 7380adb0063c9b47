// The cross-layer feature set of the maker's USB 3.0 cameras: the link
// throughput limit applied through the USB sensor files' frame-rate
// operations, the absolute offsets of the sensor files, the device units
// (with the microcontroller unit 7, the calibration-data unit 9 and the
// microcontroller unit-value unit 32 on the USB ZV family) and the print of
// the ZV camera's status record.
//
// R below is the stored register selector (unit_register_selector).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/CHF/CHF_Context.h"

// Units of this set.
enum : uint32_t {
  CHF_USB_UNIT_SENSOR_REGISTERS = 0,
  CHF_USB_UNIT_CAMERA_REGISTERS = 1,  // device-access unit 4
  CHF_USB_UNIT_SWITCHES = 2,          // 4097 sensor initialisation disabled
  CHF_USB_UNIT_FEATURES = 5,          // any feature by its address
  CHF_USB_UNIT_CPU_VALUES = 6,        // register 0: 4 bytes at address 104 of unit 1
  CHF_USB_UNIT_MCU = 7,               // ZV family: microcontroller versions 0 to 2
  CHF_USB_UNIT_TIMING = 8,            // timing values
  CHF_USB_UNIT_CALIBRATION = 9,       // ZV family: the camera modes page
  CHF_USB_UNIT_MCU_VALUES = 32,       // ZV family: microcontroller unit values (write only)
};

// Link throughput limits in bytes per second.
inline constexpr uint64_t CHF_USB_THROUGHPUT_MIN_ZV = 160000000;
inline constexpr uint64_t CHF_USB_THROUGHPUT_MIN = 80000000;
inline constexpr uint64_t CHF_USB_THROUGHPUT_MAX = 396000000;

// Size of the ZV camera status record and its number of 16-bit words.
inline constexpr uint32_t CHF_USB_STATUS_RECORD_SIZE = 44;
inline constexpr uint32_t CHF_USB_STATUS_WORDS = 22;

// Stores the set into slots 1 to 5, 8 to 11, 13, 16, 17, 20 to 28, 31, 34
// to 38, 40, 41, 43, 44, 47 to 50, 52, 55 and 56.
void CHF_USB_Fill_Handlers(CHF_Context* ctx);

// The limit with the given mode: ImageSizeBytes from the current geometry,
// then the sensor type's frame-rate operation when the mode is on; the
// limit is stored (also with the mode off) unless that operation fails.
// Not clamped to the minimum or maximum.
[[nodiscard]] GC_ERROR CHF_USB_SetDeviceLinkThroughputLimitLocal(CHF_Context* ctx, uint64_t value,
                                                   uint8_t mode);

[[nodiscard]] GC_ERROR CHF_USB_SetDeviceLinkThroughputLimitMode(CHF_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR CHF_USB_IsDeviceLinkThroughputLimitMode_Settable(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_USB_GetDeviceLinkThroughputLimitMode_Capab(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_USB_GetDeviceLinkThroughputLimitMode(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_USB_SetDeviceLinkThroughputLimit(CHF_Context* ctx, uint64_t value);
[[nodiscard]] GC_ERROR CHF_USB_GetDeviceLinkThroughputLimit(CHF_Context* ctx, uint64_t* value);
[[nodiscard]] GC_ERROR CHF_USB_GetDeviceLinkThroughputLimit_Min(CHF_Context* ctx, uint64_t* value);
[[nodiscard]] GC_ERROR CHF_USB_GetDeviceLinkThroughputLimit_Max(CHF_Context* ctx, uint64_t* value);
[[nodiscard]] GC_ERROR CHF_USB_GetDeviceLinkThroughputLimit_Inc(CHF_Context* ctx, uint64_t* value);
[[nodiscard]] GC_ERROR CHF_USB_GetImageAbsoluteOffsetX(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_USB_GetImageAbsoluteOffsetY(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_USB_EventParameterUpdated(CHF_Context* ctx, uint32_t address);
[[nodiscard]] GC_ERROR CHF_USB_DeviceInitToDefaults(CHF_Context* ctx);
[[nodiscard]] GC_ERROR CHF_USB_Initialize(CHF_Context* ctx);
[[nodiscard]] GC_ERROR CHF_USB_SetTransportDataTarget(CHF_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR CHF_USB_GetTransportDataTarget(CHF_Context* ctx, uint32_t* value);

[[nodiscard]] GC_ERROR CHF_USB_SetDeviceUnitSelector(CHF_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR CHF_USB_GetDeviceUnitSelector(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_USB_SetDeviceUnitRegisterSelector(CHF_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR CHF_USB_GetDeviceUnitRegisterSelector(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_USB_GetDeviceUnitRegisterSelector_Min(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_USB_GetDeviceUnitRegisterSelector_Max(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_USB_GetDeviceUnitRegisterSelector_Inc(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_USB_SetDeviceUnitRegisterSelectorName(CHF_Context* ctx, const char* text,
                                                   size_t size);
[[nodiscard]] GC_ERROR CHF_USB_GetDeviceUnitRegisterSelectorName(CHF_Context* ctx, char* buffer, size_t size);
[[nodiscard]] GC_ERROR CHF_USB_GetDeviceUnitRegisterSelectorDescription(CHF_Context* ctx, char* buffer,
                                                          size_t size);
[[nodiscard]] GC_ERROR CHF_USB_GetDeviceUnitRegisterType(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_USB_SetDeviceUnitRegisterType(CHF_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR CHF_USB_SetDeviceUnitRegisterEnumValueIndex(CHF_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR CHF_USB_GetDeviceUnitRegisterEnumValueIndex(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_USB_GetDeviceUnitRegisterEnumValueCount(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_USB_GetDeviceUnitRegisterEnumValue(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_USB_SetDeviceUnitRegister(CHF_Context* ctx, uint32_t value);
// A unit without a read path (32, and any unit this set does not read)
// succeeds with 0.
[[nodiscard]] GC_ERROR CHF_USB_GetDeviceUnitRegister(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_USB_GetDeviceUnitRegister_Min(CHF_Context* ctx, int32_t* value);
[[nodiscard]] GC_ERROR CHF_USB_GetDeviceUnitRegister_Max(CHF_Context* ctx, int32_t* value);
[[nodiscard]] GC_ERROR CHF_USB_GetDeviceUnitRegister_Inc(CHF_Context* ctx, int32_t* value);

// Logs the ZV camera's status record (a line of its scaled words, then a
// hex dump of its 44 bytes); other models log "Nothing to print".
[[nodiscard]] GC_ERROR CHF_USB_SetPrintCameraStatus(CHF_Context* ctx, uint32_t value);

