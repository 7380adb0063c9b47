// Memory access layer: one context per non-volatile memory of a camera
// (firmware flash, microcontroller flash, microcontroller EEPROM, eMMC),
// each with a table of five operations that a back end fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "Include/kvFGenTL/GenTL_codes.h"

struct DAL_Context;
struct MAL_Context;

// Geometry of one memory.
struct MAL_MemoryInfo {
  // Where the file access layer finds the partition-table text (PCIe firmware
  // flash), the flash-file-system partition (USB firmware flash) or the eMMC
  // partition base.
  uint64_t data_area_offset;
  uint64_t data_area_size;
  uint64_t flash_size_bytes;   // addressable bytes; back ends refuse beyond
  uint64_t sector_size_bytes;  // erase-sector size (a 32-bit value)
};
static_assert(sizeof(MAL_MemoryInfo) == 32);

typedef int32_t (*MAL_Initialize_fn)(MAL_Context* ctx) __attribute__((warn_unused_result));
typedef int32_t (*MAL_Flash_Write_fn)(MAL_Context* ctx, uint64_t address, const uint8_t* data,
                                      uint64_t length) __attribute__((warn_unused_result));
typedef int32_t (*MAL_Flash_Read_fn)(MAL_Context* ctx, uint64_t address, uint8_t* data,
                                     uint64_t length) __attribute__((warn_unused_result));
typedef int32_t (*MAL_Flash_Sector_Erase_fn)(MAL_Context* ctx, uint64_t address) __attribute__((warn_unused_result));
typedef int32_t (*MAL_GetFlashInfo_fn)(MAL_Context* ctx, MAL_MemoryInfo* info) __attribute__((warn_unused_result));

// Slots in their fixed order; a slot that no fill wrote is null.
struct MAL_Handlers {
  MAL_Initialize_fn Initialize;  // optional
  MAL_Flash_Write_fn Flash_Write;
  MAL_Flash_Read_fn Flash_Read;
  MAL_Flash_Sector_Erase_fn Flash_Sector_Erase;
  MAL_GetFlashInfo_fn GetFlashInfo;
};
constexpr uint32_t MAL_HANDLER_COUNT = 5;
static_assert(sizeof(MAL_Handlers) == MAL_HANDLER_COUNT * sizeof(void*));

struct MAL_Context {
  DAL_Context* DAL_context;  // the camera; never owned
  MAL_MemoryInfo memory_info;
  // Capability bits of the FPGA-register flash back end: bit 0 bulk write,
  // bit 2 high address register. 0 for every other back end.
  uint32_t flash_caps;
  MAL_Handlers handlers;
};
static_assert(std::is_standard_layout_v<MAL_Context>);
static_assert(offsetof(MAL_Context, DAL_context) == 0);
static_assert(offsetof(MAL_Context, memory_info) < offsetof(MAL_Context, flash_caps));
static_assert(offsetof(MAL_Context, flash_caps) < offsetof(MAL_Context, handlers));

// The GetFlashInfo behaviour that every back end shares: copies the four
// geometry fields. A null context or output answers -1009 after the fatal
// line "kvFGenTL Fatal error: ctx is zero in:../Layers/MAL/<source> %s/Line:%d"
// (or "memory_info is zero"), with the handler's name and line.
[[nodiscard]] int32_t MAL_Common_GetFlashInfo(MAL_Context* ctx, MAL_MemoryInfo* info, const char* source,
                                const char* function, int line);

// A back end's fatal line: "kvFGenTL Fatal error: <what> in:../Layers/MAL/
// <source> <function>/Line:<line>".
void MAL_Common_LogFatal(const char* source, const char* what, const char* function, int line);

// The camera check every back-end handler makes first: -1009 with the fatal
// line "ctx is zero" or "ctx->DAL_context is zero" when the context or its
// device-access context is missing, else 0.
[[nodiscard]] int32_t MAL_Common_CheckCamera(MAL_Context* ctx, const char* source, const char* function,
                               int line);
