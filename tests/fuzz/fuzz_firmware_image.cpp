// Firmware image files: the first input byte chooses the format the updater
// was told (Intel HEX, scrambled binary, plain binary), the rest is the file.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "Libs/firmware/update/fw_update_lib/firmware_image_file.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  const std::string path = kvfuzz::WriteScratchFile("image.fw", data + 1, size - 1);
  FirmwareImageFile image;
  image.Init();
  if (mode == 0) image.SetHexFile();
  if (mode == 2) image.SetNotScrambled();
  try {
    image.LoadFile(path.c_str());
    image.VerifyChecksum();
    // The bytes a programming run would take, read whole.
    const uint8_t* buffer = image.GetBuffer();
    uint32_t sum = 0;
    for (uint32_t i = 0; i < image.GetDataSize(); ++i) sum += buffer[i];
    (void)sum;
  } catch (const std::exception&) {
  }
  image.Release();
  return 0;
}
