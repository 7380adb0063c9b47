// The device-unit registers of the scientific PCIe cameras (the ZL377 set):
// units 1, 2, 3, 5, 6 and 8 as a narrower form of the units-access set, the
// calibration-data unit 9 (the camera modes page, see
// CHF_CalibDataStructure.h) and the microcontroller unit 32; and the
// after-write event that reloads the modes page when a write of Gain,
// ImageCorrectionValue or DPParamValue may have changed it in the camera.
//
// R below is the stored register selector (unit_register_selector).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/CHF/CHF_Context.h"

// Units of this set.
enum : uint32_t {
  CHF_ZL377_UNIT_SENSOR_REGISTERS = 0,  // read only: the sensor's registers
  CHF_ZL377_UNIT_CAMERA_REGISTERS = 1,  // device-access unit 4
  CHF_ZL377_UNIT_SWITCHES = 2,          // 4097 sensor init disabled, 4113 gain mode
  CHF_ZL377_UNIT_STREAMING = 3,         // 4096 the open flag (write only)
  CHF_ZL377_UNIT_FEATURES = 5,          // any feature by its address
  CHF_ZL377_UNIT_CPU = 6,               // microcontroller versions 0 to 2; 1003 ignored
  CHF_ZL377_UNIT_TIMING = 8,            // 4096 / 4097: link throughput in MB/s, kB/s
  CHF_ZL377_UNIT_CALIBRATION = 9,       // the camera modes page
  CHF_ZL377_UNIT_MCU = 32,              // microcontroller unit values (write only)
};

// Feature addresses whose writes reload the modes page.
inline constexpr uint32_t CHF_ZL377_FID_Gain = 0x200540;
inline constexpr uint32_t CHF_ZL377_FID_ImageCorrectionValue = 0x201830;
inline constexpr uint32_t CHF_ZL377_FID_DPParamValue = 0x273200;

// Stores the set into slots 13, 16, 17, 20 to 28, 31, 34 to 38, 40, 41, 43
// and 51, over what an earlier fill stored there.
void CHF_ZL377_Fill_Handlers(CHF_Context* ctx);

// Unit 0 cannot be selected; unit 9 only while sensor initialisation is
// enabled and the modes page loads (else GC_ERR_ERROR, the unit kept); unit
// 32 only on the scientific PCIe models. Other units: GC_ERR_INVALID_VALUE.
[[nodiscard]] GC_ERROR CHF_ZL377_SetDeviceUnitSelector(CHF_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR CHF_ZL377_GetDeviceUnitSelector(CHF_Context* ctx, uint32_t* value);
// With unit 9 the field selection of the modes page, else the stored
// register selector (0 to 0xFFFFFFFF).
[[nodiscard]] GC_ERROR CHF_ZL377_SetDeviceUnitRegisterSelector(CHF_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR CHF_ZL377_GetDeviceUnitRegisterSelector(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_ZL377_GetDeviceUnitRegisterSelector_Min(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_ZL377_GetDeviceUnitRegisterSelector_Max(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_ZL377_GetDeviceUnitRegisterSelector_Inc(CHF_Context* ctx, uint32_t* value);
// Named, typed and enumerated registers: unit 9 only, else
// GC_ERR_NOT_IMPLEMENTED.
[[nodiscard]] GC_ERROR CHF_ZL377_SetDeviceUnitRegisterSelectorName(CHF_Context* ctx, const char* text,
                                                     size_t size);
[[nodiscard]] GC_ERROR CHF_ZL377_GetDeviceUnitRegisterSelectorName(CHF_Context* ctx, char* buffer, size_t size);
[[nodiscard]] GC_ERROR CHF_ZL377_GetDeviceUnitRegisterSelectorDescription(CHF_Context* ctx, char* buffer,
                                                            size_t size);
[[nodiscard]] GC_ERROR CHF_ZL377_GetDeviceUnitRegisterType(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_ZL377_SetDeviceUnitRegisterType(CHF_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR CHF_ZL377_SetDeviceUnitRegisterEnumValueIndex(CHF_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR CHF_ZL377_GetDeviceUnitRegisterEnumValueCount(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_ZL377_GetDeviceUnitRegisterEnumValueIndex(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_ZL377_GetDeviceUnitRegisterEnumValue(CHF_Context* ctx, uint32_t* value);
// The selected unit's register R. A read of unit 3, or of a unit this set
// does not read, succeeds with 0.
[[nodiscard]] GC_ERROR CHF_ZL377_SetDeviceUnitRegister(CHF_Context* ctx, uint32_t value);
[[nodiscard]] GC_ERROR CHF_ZL377_GetDeviceUnitRegister(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CHF_ZL377_GetDeviceUnitRegister_Min(CHF_Context* ctx, int32_t* value);
[[nodiscard]] GC_ERROR CHF_ZL377_GetDeviceUnitRegister_Max(CHF_Context* ctx, int32_t* value);
[[nodiscard]] GC_ERROR CHF_ZL377_GetDeviceUnitRegister_Inc(CHF_Context* ctx, int32_t* value);
// Reached through the common EventParameterUpdated for the addresses it
// does not handle itself.
[[nodiscard]] GC_ERROR CHF_ZL377_EventParameterUpdatedSpecific(CHF_Context* ctx, uint32_t address);
