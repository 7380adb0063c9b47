// The simulated cameras' flash file "flash_content.bin" of any size, loaded
// into the flash image and read back word by word and in ranges.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Layers/DAL/simulator/DAL_SimulatedFlash.h"
#include "Layers/MAL/MAL_Context.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = kvfuzz::WriteScratchFile(SIMUL_FLASH_DEFAULT_FILE, data, size);
  Simul_File_SetPath(path);
  if (Simul_File_Read() != 0) return 0;
  MAL_Context mal{};
  uint32_t word = 0;
  Simul_File_Flash_Read32(&mal, 0, &word);
  Simul_File_Flash_Read32(&mal, SIMUL_FLASH_MAX_WORD_ADDRESS, &word);
  const uint64_t at = size >= 4 ? (uint64_t{data[0]} << 16 | uint64_t{data[1]} << 8 | data[2]) : 0;
  Simul_File_Flash_Read32(&mal, at, &word);
  std::vector<uint8_t> range(4096);
  if (Simul_File_Flash_Read(&mal, at, range.data(), range.size()) == 0) {
    // The bytes read are the file's, erased flash after its end.
    for (size_t i = 0; i < range.size(); ++i) {
      const uint64_t address = at + i;
      if (range[i] != (address < size ? data[address] : 0xFF)) __builtin_trap();
    }
  }
  return 0;
}
