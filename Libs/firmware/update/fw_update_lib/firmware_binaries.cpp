/*
 * Builds the table of bootloader images from the rows of firmware_binaries.def and the generated
 * image arrays, finds a row by its type and verifies stored checksums. Compile-time checks tie the
 * rows to the images, so a mismatch in count, order or size breaks the build. Checksums are
 * compared only at run time, when CheckFirmwareBinaries is called.
 */
#include "Libs/firmware/update/fw_update_lib/firmware_binaries.h"

#include <cstdio>
#include <iterator>

#include "Libs/firmware/update/fw_update_lib/firmware_binary_images.gen.h"
#include "Libs/firmware/update/fw_update_lib/fw_exception.h"

namespace {

// The .def file is expanded once per use with a different FW_BINARY, here keeping only the row
// number and below only the size.
constexpr size_t kRowNumbers[] = {
#define FW_BINARY(row, type, version, checksum, flash_offset, size) row,
#include "Libs/firmware/update/fw_update_lib/firmware_binaries.def"
#undef FW_BINARY
};
constexpr uint64_t kRowSizes[] = {
#define FW_BINARY(row, type, version, checksum, flash_offset, size) size,
#include "Libs/firmware/update/fw_update_lib/firmware_binaries.def"
#undef FW_BINARY
};
static_assert(std::size(kRowNumbers) == kFirmwareBinaryCount,
              "firmware_binaries.def must have 8 rows");
static_assert(kBootloaderImageCount == kFirmwareBinaryCount,
              "one bootloader image per firmware_binaries row");

// The row number picks the image, while the order in the file sets the table position; both must
// agree.
[[nodiscard]] constexpr bool RowsAreNumberedInOrder() {
  for (size_t i = 0; i < kFirmwareBinaryCount; ++i) {
    if (kRowNumbers[i] != i) return false;
  }
  return true;
}
static_assert(RowsAreNumberedInOrder(), "firmware_binaries.def rows must be numbered 0 to 7");

// The checksum loop runs over the row's size, so a size larger than the image would read past its
// end.
[[nodiscard]] constexpr bool ImageSizesMatchRows() {
  for (size_t i = 0; i < kFirmwareBinaryCount; ++i) {
    if (kBootloaderImageSizes[i] != kRowSizes[i]) return false;
  }
  return true;
}
static_assert(ImageSizesMatchRows(), "a bootloader image does not have its row's size");

constexpr const char* kNotFound = "Firmware binary not found for given type";
constexpr const char* kChecksumMismatch =
    "Checksum of firmware type %d, version 0x%04x calculated 0x%04x is different than real "
    "binary\n";
constexpr const char* kChecksumError =
    "Firmware checksum error. Please update version and cheksum in structure firmware_binaries";
constexpr const char* kAllChecksumsOk = "Checksum of all %d firmwares are OK\n";
constexpr const char* kBootloaderUpdateDisabled = "Bootloader updating is disabled. Not needed.";

}  // namespace

const FirmwareBinary firmware_binaries[kFirmwareBinaryCount] = {
#define FW_BINARY(row, type, version, checksum, flash_offset, size) \
  {type, version, checksum, flash_offset, kBootloaderImages[row], size},
#include "Libs/firmware/update/fw_update_lib/firmware_binaries.def"
#undef FW_BINARY
};

// Returns the first row of that type as a reference into the static table. An unknown type throws,
// so callers never get an empty result.
const FirmwareBinary& FindFirmwareBinary(uint32_t type) {
  for (const FirmwareBinary& row : firmware_binaries) {
    if (row.type == type) return row;
  }
  throw FW_Exception(kNotFound);
}

// Shifts the sum left by one bit and XORs in the next byte, keeping 16 bits. Bytes 1, 2, 3 give 1,
// then 2 ^ 2 = 0, then 0 ^ 3 = 3. Size 0 gives 0.
uint16_t FirmwareBinaryChecksum(const uint8_t* image, uint64_t size) {
  uint16_t checksum = 0;
  for (uint64_t i = 0; i < size; ++i) {
    checksum = static_cast<uint16_t>((checksum << 1) ^ image[i]);
  }
  return checksum;
}

void CheckFirmwareBinaries(const FirmwareBinary* rows, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const FirmwareBinary& row = rows[i];
    const uint16_t computed = FirmwareBinaryChecksum(row.image, row.size);
    // The first mismatch prints its details and throws, so later rows are not checked and the OK
    // line is not printed.
    if (computed != row.checksum) {
      std::printf(kChecksumMismatch, static_cast<int>(row.type), static_cast<unsigned>(row.version),
                  static_cast<unsigned>(computed));
      throw FW_Exception(kChecksumError);
    }
  }
  std::printf(kAllChecksumsOk, static_cast<int>(count));
}

// The state is ignored: the answer is false for each bootloader.
bool IsBootloaderUpdateNeeded(const BootloaderState&) {
  std::printf("%s\n", kBootloaderUpdateDisabled);
  return false;
}
