// Bootloader images of two camera families, carried so that a camera's
// bootloader could be brought up to date before its CPU firmware is
// programmed. This system never writes them: IsBootloaderUpdateNeeded always
// answers false.
//
// The image bytes are product data listed in data/firmware/bootloaders.txt;
// a row whose image is not installed carries a placeholder made at build
// time with the row's size and stored checksum.
#pragma once

#include <cstddef>
#include <cstdint>

struct FirmwareBinary {
  uint32_t type;
  uint32_t version;
  uint16_t checksum;
  uint32_t flash_offset;  // where the image goes in the CPU firmware's flash file
  const uint8_t* image;
  uint64_t size;
};

constexpr size_t kFirmwareBinaryCount = 8;
extern const FirmwareBinary firmware_binaries[kFirmwareBinaryCount];

// What the step before programming hands to the bootloader decision.
struct BootloaderState {
  uint32_t current_version = 0;    // register 0 of the bootloader device unit
  uint32_t auxiliary_version = 0;  // register 1, read only when register 0 is 0
  uint32_t required_type = 1;
  uint32_t model_id = 0;
};

// The first row with the bootloader type; throws FW_Exception "Firmware
// binary not found for given type" when none has it.
const FirmwareBinary& FindFirmwareBinary(uint32_t type);

// 16-bit checksum of an image: c = ((c << 1) ^ byte) for every byte, kept to
// 16 bits.
[[nodiscard]] uint16_t FirmwareBinaryChecksum(const uint8_t* image, uint64_t size);

// Checks every row's checksum in order (by default the table above). Prints
// "Checksum of all %d firmwares are OK\n" when all match; prints the first
// mismatch and throws FW_Exception otherwise.
void CheckFirmwareBinaries(const FirmwareBinary* rows = firmware_binaries,
                           size_t count = kFirmwareBinaryCount);

// Prints "Bootloader updating is disabled. Not needed." and answers false.
[[nodiscard]] bool IsBootloaderUpdateNeeded(const BootloaderState& state);
