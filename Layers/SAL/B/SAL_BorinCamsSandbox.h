// Configuration (calibration) pages and the version text of the camera
// microcontroller, over the data mailbox of the device-access layer.
#pragma once

#include <cstdint>

#include "Include/kvFGenTL/GenTL_codes.h"

struct SAL_Context;

// Size of one configuration page: the packed page size of the camera's
// calibration data structure.
using SL_PackedPageSizeFn = uint32_t (*)(SAL_Context* sal);
// Installs the page-size source (null restores the default) and answers the
// previous one. The default asks the calibration data converter of the
// camera's cross-layer context (GetPackedPageSize); it answers 0 while there
// is none or it knows no layout yet, so every configuration page is then
// refused with GC_ERR_INVALID_BUFFER.
SL_PackedPageSizeFn SL_SetPackedPageSizeSource(SL_PackedPageSizeFn source);
[[nodiscard]] uint32_t SL_GetPackedPageSize(SAL_Context* sal);

// A negative page reads the configuration header.
[[nodiscard]] GC_ERROR SL_ReadPage(SAL_Context* sal, void* destination, uint32_t length, int32_t page);
[[nodiscard]] GC_ERROR SL_ReadConfig(SAL_Context* sal, void* destination, uint32_t length);
[[nodiscard]] GC_ERROR SL_ReadConfigByte(SAL_Context* sal, void* destination);
[[nodiscard]] GC_ERROR SL_WriteConfig(SAL_Context* sal, const void* page, uint32_t length);

[[nodiscard]] GC_ERROR SL_ZV_GetMCUverString(SAL_Context* sal, void* destination, uint32_t capacity);
// type 0 bootloader, 1 auxiliary bootloader, 2 firmware; the version in
// packed decimal, one byte per number (1.12.3 -> 0x011203).
[[nodiscard]] GC_ERROR SL_ZV_GetMCUverInt(SAL_Context* sal, uint32_t type, uint32_t* version);
