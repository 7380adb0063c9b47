// The common sensor handlers of the USB cameras whose sensor is attached
// over MIPI to the CX3 bridge: the bridge firmware, not camera logic,
// implements triggers, timestamps, the frame FIFO and the frame layout, so
// these handlers talk to bridge values (device-access unit 1, the request
// number as the address) and to the camera flash.
//
// Every function takes the sensor-layer context first and answers a GenTL
// code: -1009 for a null context or output, -1003 for a camera without the
// device-access SetReg and GetReg (except the setters that only store a
// value, the device version and id getters, the ROI checks and the flash
// read).
#pragma once

#include <cstddef>
#include <cstdint>

#include "API/kvProc/buffers/PixelFormats.h"
#include "Layers/SAL/B/SAL_Context.h"

// Bridge addresses.
inline constexpr uint32_t CX3_BRIDGE_FEATURE_FLAGS = 85;
inline constexpr uint32_t CX3_BRIDGE_TRIGGER_OVERLAP = 89;
inline constexpr uint32_t CX3_BRIDGE_XHS_FIRST = 96;
inline constexpr uint32_t CX3_BRIDGE_XHS_PRODUCT = 97;
inline constexpr uint32_t CX3_BRIDGE_XHS_SECOND = 98;
inline constexpr uint32_t CX3_BRIDGE_XHS_PERIOD = 99;
inline constexpr uint32_t CX3_BRIDGE_TRIGGER_DELAY = 115;
inline constexpr uint32_t CX3_BRIDGE_BURST_FRAME_COUNT = 116;
inline constexpr uint32_t CX3_BRIDGE_SOFTWARE_TRIGGER = 121;
inline constexpr uint32_t CX3_BRIDGE_FIFO_DELAY = 128;
inline constexpr uint32_t CX3_BRIDGE_ROW_LENGTH = 129;
inline constexpr uint32_t CX3_BRIDGE_TIMING_COUNT = 134;
inline constexpr uint32_t CX3_BRIDGE_DMA_BUFFER_SIZE = 135;
inline constexpr uint32_t CX3_BRIDGE_METADATA_LENGTH = 136;
inline constexpr uint32_t CX3_BRIDGE_METADATA_OFFSET = 137;
inline constexpr uint32_t CX3_BRIDGE_METADATA_SAMPLING = 138;
inline constexpr uint32_t CX3_BRIDGE_IMAGE_USER_DATA = 139;
inline constexpr uint32_t CX3_BRIDGE_FIRMWARE_VERSION = 192;

// Feature flags (address 85).
inline constexpr uint32_t CX3_FLAG_VERSION_ABOVE_309 = 1u << 0;
inline constexpr uint32_t CX3_FLAG_TRIGGER_OVERLAP = 1u << 1;
inline constexpr uint32_t CX3_FLAG_DMA_BUFFER_MODE = 1u << 2;

// Camera flash.
inline constexpr uint32_t CX3_FLASH_DESCRIPTOR = 0x40000;
inline constexpr uint32_t CX3_FLASH_DESCRIPTOR_SIZE = 96;
inline constexpr uint32_t CX3_FLASH_VERSION_BLOCK = 0x50000;
inline constexpr uint32_t CX3_FLASH_VERSION_BLOCK_SIZE = 432;
inline constexpr uint32_t CX3_USER_ID_MAX = 250;

inline constexpr uint32_t CX3_TIMESTAMP_RESET_SOURCE_SOFTWARE = 19;
inline constexpr uint32_t CX3_DEVICE_MODE_ID_MAX = 0xEFFFFFFFu;

// Writes the 25 slots of the bridge's common handlers.
void SAL_MIPI_CX3_Fill_Handlers(SAL_Context* ctx);

// ---- slots ----

[[nodiscard]] int32_t SAL_MIPI_CX3_SetDeviceFirmwareVersionSelector(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_MIPI_CX3_GetDeviceFirmwareVersion(SAL_Context* ctx, char* text, size_t length);
[[nodiscard]] int32_t SAL_MIPI_CX3_GetDeviceVersion(SAL_Context* ctx, char* text, size_t length);
[[nodiscard]] int32_t SAL_MIPI_CX3_GetDeviceID(SAL_Context* ctx, char* text, size_t length);
[[nodiscard]] int32_t SAL_MIPI_CX3_SetDeviceUserID(SAL_Context* ctx, const char* text, size_t size);
[[nodiscard]] int32_t SAL_MIPI_CX3_GetDeviceUserID(SAL_Context* ctx, char* buffer, size_t size);
[[nodiscard]] int32_t SAL_MIPI_CX3_SetAcquisitionBurstFrameCount(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_MIPI_CX3_SetTriggerDelay(SAL_Context* ctx, float delay_us);
[[nodiscard]] int32_t SAL_MIPI_CX3_SetTriggerOverlap(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_MIPI_CX3_TriggerSoftware(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_MIPI_CX3_SetLineSelector(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_MIPI_CX3_SetLineInverter(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_MIPI_CX3_SetTestPatternGeneratorSelector(SAL_Context* ctx, uint32_t selector);
[[nodiscard]] int32_t SAL_MAPI_CX3_SetImageUserData(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_MIPI_CX3_SetTimestampResetSource(SAL_Context* ctx, uint32_t source);
[[nodiscard]] int32_t SAL_MIPI_CX3_SetTimestampResetMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] int32_t SAL_MIPI_CX3_SetTimestampResetSourceInvert(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_MIPI_CX3_TimestampReset(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_MIPI_CX3_IncrementDeviceModeID(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_MIPI_CX3_IsWidth_Settable(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_MIPI_CX3_IsHeight_Settable(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_MIPI_CX3_IsOffsetX_Settable(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_MIPI_CX3_IsOffsetY_Settable(SAL_Context* ctx, uint32_t value);
[[nodiscard]] int32_t SAL_MIPI_CX3_SetMetadataSamplingModeDefault(SAL_Context* ctx, uint32_t mode);

// ---- called by the sensor files ----

[[nodiscard]] int32_t SAL_MIPI_CX3_InitializeCommon(SAL_Context* ctx);
[[nodiscard]] int32_t SAL_MIPI_CX3_Configuration(SAL_Context* ctx, uint32_t clock_hz, uint32_t lanes,
                                   float row_time_cpi_cx3_mipi_us, float longest_row_time_us,
                                   float t_a_us, float t_b_us);
[[nodiscard]] int32_t SAL_MIPI_CX3_SetXHSsequence(SAL_Context* ctx, uint16_t first, uint32_t multiplier,
                                    uint16_t second, float period);
[[nodiscard]] int32_t SAL_MIPI_CX3_FindImageResolution(SAL_Context* ctx, uint32_t width, uint32_t height,
                                         uint32_t extra_lines, uint32_t extra_columns);
// 1 when a frame of that size suits the bridge, else 0.
[[nodiscard]] int32_t SAL_IsImageSizeCorrectForDmaBuffers(SAL_Context* ctx, uint32_t width, uint32_t height,
                                            uint32_t extra_lines, uint32_t extra_columns,
                                            const pixel_format_info_t* format);
[[nodiscard]] int32_t SAL_MIPI_CX3_IsROIValid(SAL_Context* ctx, uint32_t width, uint32_t height,
                                uint32_t offset_x, uint32_t offset_y);
[[nodiscard]] int32_t SAL_MIPI_CX3_SetMetadataSamplingMode(SAL_Context* ctx, uint32_t mode);
[[nodiscard]] bool SAL_MIPI_CX3_IsMetadataSamplingModeValid(uint32_t mode);
[[nodiscard]] int32_t SAL_MIPI_CX3_Flash_Read32(SAL_Context* ctx, uint32_t address, uint32_t* value);
