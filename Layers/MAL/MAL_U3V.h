// Firmware flash of USB3 Vision cameras: the SPI relay requests of the USB
// back end, each sent as one vendor bulk command (command 63) on the
// camera's USB3 Vision control endpoints under the camera's GenCP request
// mutex, so that they never interleave with register access.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Layers/MAL/MAL_Context.h"

constexpr uint32_t MAL_U3V_PREFIX = 0x55335670u;
constexpr uint16_t MAL_U3V_COMMAND = 63;
constexpr uint16_t MAL_U3V_ACK_PENDING = 136;
constexpr uint16_t MAL_U3V_ACK_FAILED = 138;
constexpr uint32_t MAL_U3V_MAX_DATA = 1014;
constexpr uint32_t MAL_U3V_ACK_BUFFER = 1024;
constexpr uint32_t MAL_U3V_ACK_READS = 9;
constexpr uint32_t MAL_U3V_ACK_TIMEOUT_MS = 258;
constexpr uint32_t MAL_U3V_MUTEX_TIMEOUT_MS = 5000;

#pragma pack(push, 1)
struct MAL_U3V_CommandHeader {
  uint32_t prefix;
  uint16_t flags;
  uint16_t command;
  uint16_t length;  // data length + 10, for reads too
  uint16_t request_id;
  uint16_t direction;  // 0 host to device, 1 device to host
  uint16_t request;
  uint16_t value;
  uint16_t index;
  uint16_t data_length;
};
struct MAL_U3V_AckHeader {
  uint32_t prefix;
  uint16_t status;
  uint16_t command;
  uint16_t length;  // data bytes, or the ms a pending answer asks for
  uint16_t request_id;
};
#pragma pack(pop)
static_assert(sizeof(MAL_U3V_CommandHeader) == 22);
static_assert(offsetof(MAL_U3V_CommandHeader, request_id) == 10);
static_assert(offsetof(MAL_U3V_CommandHeader, data_length) == 20);
static_assert(sizeof(MAL_U3V_AckHeader) == 12);
static_assert(sizeof(MAL_U3V_CommandHeader) + MAL_U3V_MAX_DATA == 1036);
// The acknowledge's data bytes that fit the acknowledge buffer.
constexpr uint32_t MAL_U3V_ACK_MAX_DATA = MAL_U3V_ACK_BUFFER - sizeof(MAL_U3V_AckHeader);

// One request: 0 success, 1 failure. With out set the data are sent;
// otherwise up to length bytes of the answer are copied into data.
[[nodiscard]] int32_t MAL_U3V_VrReqBulk(MAL_Context* ctx, uint16_t request, uint16_t value, uint16_t index,
                          uint8_t* data, uint32_t length, bool out);
// The id the next request carries (process-wide).
[[nodiscard]] uint16_t MAL_U3V_NextRequestId();

void MAL_U3V_Fill_Handlers(MAL_Context* ctx);

[[nodiscard]] int32_t MAL_U3V_Flash_Write(MAL_Context* ctx, uint64_t address, const uint8_t* data,
                            uint64_t count);
[[nodiscard]] int32_t MAL_U3V_Flash_Read(MAL_Context* ctx, uint64_t address, uint8_t* data, uint64_t count);
[[nodiscard]] int32_t MAL_U3V_Flash_Sector_Erase(MAL_Context* ctx, uint64_t address);
[[nodiscard]] int32_t MAL_U3V_GetFlashInfo(MAL_Context* ctx, MAL_MemoryInfo* info);
