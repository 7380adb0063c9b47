// The calibration-data unit (device unit 9): the camera modes page that the
// camera microcontroller keeps, held unpacked in the cross-layer context's
// calibration data converter. Each field of page 0 is a named, typed
// register selected by index or name; a write packs the whole page and
// writes it back to the camera.
//
// Every function takes the camera's CHF_Context. A null context, owning CAL
// context, sensor or device-access context, or a null output answers
// GC_ERR_INVALID_PARAMETER. A text the converter throws is logged as
// "<function> ERROR: <text>", anything else it throws as
// "<function> ERROR: unknown exception", and the answer is GC_ERR_ERROR.
// The converter itself is made on first use (GC_ERR_OUT_OF_MEMORY when that
// fails) and freed by CHF_ReleaseContext.
//
// Besides the unit-register handler sets, the sensor files call
// CDS_CheckPageSync, CDS_SetDeviceUnitRegisterSelectorName,
// CDS_GetDeviceUnitRegister, CDS_SetDeviceUnitRegister and
// CDS_InitUnitAccess directly to read-modify-write single fields. All callers
// hold the camera's CAL transaction lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/CHF/CHF_Context.h"

// Data type of the camera modes table in the converter's raw data.
inline constexpr uint32_t CDS_DATA_TYPE_MODES_TABLE = 4;

// Bytes of the page buffer of a read or write: one packed page is read into
// it and the whole modes table is copied out of the converter into it, so it
// holds whichever of the two is larger.
[[nodiscard]] uint32_t CDS_PageBufferSize(uint32_t modes_table_size, uint32_t packed_page_size);

// Once per context: selects the firmware version to read (1 on scientific
// PCIe models, 2 on the USB models of sensor types 26, 33, 34 and 39), reads
// the model name and firmware version from the sensor layer and gives them
// to the converter. Answers 0 at once when it ran before.
[[nodiscard]] GC_ERROR CDS_Init(CHF_Context* ctx);
// (Re)loads the camera modes page from the camera into the converter and
// selects page 0. Acquisition that runs is stopped around the read and
// started again; a failed read leaves it stopped and the converter holding
// its previous page.
[[nodiscard]] GC_ERROR CDS_InitUnitAccess(CHF_Context* ctx);
// Reloads the page when the first byte of the camera's page differs from the
// first byte of the converter's packed page (one 1-byte read otherwise).
// Before the converter holds a page, it loads one and answers how that went:
// a caller never writes back a page that could not be read.
[[nodiscard]] GC_ERROR CDS_CheckPageSync(CHF_Context* ctx);

// Field selection by index: 0 to the field count - 1, step 1.
[[nodiscard]] GC_ERROR CDS_SetDeviceUnitRegisterSelector(CHF_Context* ctx, uint32_t index);
[[nodiscard]] GC_ERROR CDS_GetDeviceUnitRegisterSelector(CHF_Context* ctx, uint32_t* index);
[[nodiscard]] GC_ERROR CDS_GetDeviceUnitRegisterSelector_Min(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CDS_GetDeviceUnitRegisterSelector_Max(CHF_Context* ctx, uint32_t* value);
[[nodiscard]] GC_ERROR CDS_GetDeviceUnitRegisterSelector_Inc(CHF_Context* ctx, uint32_t* value);
// Field selection by its register name (a terminated text).
[[nodiscard]] GC_ERROR CDS_SetDeviceUnitRegisterSelectorName(CHF_Context* ctx, const char* name);
// The selected field's name or description into the buffer of *size bytes;
// a null size answers GC_ERR_INVALID_PARAMETER.
[[nodiscard]] GC_ERROR CDS_GetDeviceUnitRegisterSelectorName(CHF_Context* ctx, char* buffer, size_t* size);
[[nodiscard]] GC_ERROR CDS_GetDeviceUnitRegisterSelectorDescription(CHF_Context* ctx, char* buffer,
                                                      size_t* size);
// The selected field's value type, 0 to 6; type 0 cannot be set.
[[nodiscard]] GC_ERROR CDS_GetDeviceUnitRegisterType(CHF_Context* ctx, uint32_t* type);
[[nodiscard]] GC_ERROR CDS_SetDeviceUnitRegisterType(CHF_Context* ctx, uint32_t type);
// The selected field's enumeration.
[[nodiscard]] GC_ERROR CDS_GetDeviceUnitRegisterEnumValueCount(CHF_Context* ctx, uint32_t* count);
[[nodiscard]] GC_ERROR CDS_SetDeviceUnitRegisterEnumValueIndex(CHF_Context* ctx, uint32_t index);
[[nodiscard]] GC_ERROR CDS_GetDeviceUnitRegisterEnumValueIndex(CHF_Context* ctx, uint32_t* index);
[[nodiscard]] GC_ERROR CDS_GetDeviceUnitRegisterEnumValue(CHF_Context* ctx, uint32_t* value);
// The selected field's value (a signed 32-bit number as its bits).
[[nodiscard]] GC_ERROR CDS_GetDeviceUnitRegister(CHF_Context* ctx, uint32_t* value);
// Sets the selected field, packs the page and writes it to the camera
// (acquisition that runs is stopped around the write and started again).
// When the page does not reach the camera, the field takes its old value
// again, so the converter keeps holding what the camera holds.
[[nodiscard]] GC_ERROR CDS_SetDeviceUnitRegister(CHF_Context* ctx, uint32_t value);
