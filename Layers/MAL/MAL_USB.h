// Firmware flash of USB cameras reached through requests to the camera's USB
// controller, which relays SPI traffic to the NOR flash: the SPI sequences
// shared by the USB3 Vision and the bulk-command back ends, the bulk-command
// back end itself (every request through USB_SendRequest) and the partition
// descriptor that gives such a flash its geometry and fixed partitions.
#pragma once

#include <cstdint>

#include "Layers/MAL/MAL_Context.h"

struct FAL_Context;

// Requests the camera's controller executes on the flash.
constexpr uint16_t MAL_USB_REQ_SELECT = 0xBA;
constexpr uint16_t MAL_USB_REQ_SEND = 0xB0;
constexpr uint16_t MAL_USB_REQ_RECEIVE = 0xB1;
constexpr uint16_t MAL_USB_REQ_DESELECT = 0xB9;
constexpr uint16_t MAL_USB_REQ_READ_SETUP = 0xE4;
constexpr uint16_t MAL_USB_REQ_READ_DATA = 0xE6;

// SPI NOR commands.
constexpr uint8_t MAL_SPI_WRITE_ENABLE = 0x06;
constexpr uint8_t MAL_SPI_WRITE_DISABLE = 0x04;
constexpr uint8_t MAL_SPI_READ_STATUS = 0x05;
constexpr uint8_t MAL_SPI_PAGE_PROGRAM = 0x02;
constexpr uint8_t MAL_SPI_READ = 0x03;
constexpr uint8_t MAL_SPI_SECTOR_ERASE = 0xD8;
constexpr uint8_t MAL_SPI_SECTOR_ERASE_4K = 0x20;
constexpr uint8_t MAL_SPI_STATUS_BUSY = 0x01;

constexpr uint32_t MAL_USB_WRITE_PIECE = 64;
constexpr uint32_t MAL_USB_READ_PIECE = 256;
constexpr uint32_t MAL_USB_READ_SETUP_WORD = 32;
// Status reads before a page program counts as failed.
constexpr uint32_t MAL_USB_PROGRAM_STATUS_READS = 300;
// The status wait of a sector erase: the first reads follow one another,
// later ones come every 10 ms; after 5000 ms the erase counts as failed.
constexpr uint32_t MAL_USB_ERASE_FAST_READS = 100;
constexpr uint32_t MAL_USB_ERASE_POLL_MS = 10;
constexpr uint32_t MAL_USB_ERASE_WAIT_MS = 5000;

// The partition descriptor.
constexpr uint64_t MAL_USB_DESCRIPTOR_ADDRESS = 0x40000;
constexpr uint32_t MAL_USB_DESCRIPTOR_SIZE = 96;
constexpr uint64_t MAL_USB_SECTOR_SIZE = 0x10000;
constexpr uint64_t MAL_USB_MANIFEST_HEADER = 72;

// One SPI relay request: with out set the data are sent, otherwise length
// bytes are received into data. Answers 0 on success.
typedef int32_t (*MAL_USB_Request_fn)(MAL_Context* ctx, uint16_t request, uint8_t* data,
                                      uint32_t length, bool out) __attribute__((warn_unused_result));

// The sequences over a request function; each answers 0 or -1001.
[[nodiscard]] int32_t MAL_USB_SPI_Write(MAL_Context* ctx, MAL_USB_Request_fn req, uint64_t address,
                          const uint8_t* data, uint64_t count);
[[nodiscard]] int32_t MAL_USB_SPI_Read(MAL_Context* ctx, MAL_USB_Request_fn req, uint64_t address, uint8_t* data,
                         uint64_t count);
[[nodiscard]] int32_t MAL_USB_SPI_Erase(MAL_Context* ctx, MAL_USB_Request_fn req, uint64_t address);

void MAL_USB_Fill_Handlers(MAL_Context* ctx);

[[nodiscard]] int32_t MAL_USB_Flash_Write(MAL_Context* ctx, uint64_t address, const uint8_t* data,
                            uint64_t count);
[[nodiscard]] int32_t MAL_USB_Flash_Read(MAL_Context* ctx, uint64_t address, uint8_t* data, uint64_t count);
[[nodiscard]] int32_t MAL_USB_Flash_Sector_Erase(MAL_Context* ctx, uint64_t address);
[[nodiscard]] int32_t MAL_USB_GetFlashInfo(MAL_Context* ctx, MAL_MemoryInfo* info);

// Reads the 96-byte partition descriptor at 0x40000 through the context's own
// Flash_Read, sets the memory geometry from it and fills the fixed partition
// records: FactoryInfo into file_info (when given), the FPGA and CPU firmware
// and the USB3 Vision manifest into fixed_partitions (when given); both
// tables are marked external. A descriptor shorter than 96 bytes, or with an
// area beyond the 16 MiB that the flash commands address, answers -1019 and
// changes nothing.
[[nodiscard]] int32_t USB_GetDevice_Partitions(MAL_Context* ctx, FAL_Context* file_info,
                                 FAL_Context* fixed_partitions);
