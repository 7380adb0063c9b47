// A NOR flash chip behind a flash file system instance: the chip becomes the
// instance's owner and its three flash callbacks. Failures answer the codes
// of the file-access layer's callbacks (0x8901 write, 0x8900 read and erase).
#pragma once

#include <cstdint>

#include "tests/support/fake_hw/nor_flash.h"
#include "zt40/src/mfm_low_zt40.h"

namespace kvtest {

constexpr uint32_t kNorFfsWriteFailed = 0x8901;
constexpr uint32_t kNorFfsReadFailed = 0x8900;
constexpr uint32_t kNorFfsEraseFailed = 0x8900;

inline uint32_t NorFfsWrite(void* owner, uint64_t address, uint32_t length, const uint8_t* source) {
  return static_cast<NorFlash*>(owner)->Program(address, source, length) ? 0 : kNorFfsWriteFailed;
}

inline uint32_t NorFfsRead(void* owner, uint64_t address, uint32_t length, uint8_t* destination) {
  return static_cast<NorFlash*>(owner)->Read(address, destination, length) ? 0 : kNorFfsReadFailed;
}

inline uint32_t NorFfsErase(void* owner, uint64_t address, uint32_t length) {
  return static_cast<NorFlash*>(owner)->Erase(address, length) ? 0 : kNorFfsEraseFailed;
}

// Sets the instance's owner, block size and callbacks to the chip's.
inline void AttachNorFlash(FFS_Instance* instance, NorFlash* flash) {
  instance->owner = flash;
  instance->block_size = flash->block_size();
  instance->flash_write = NorFfsWrite;
  instance->flash_read = NorFfsRead;
  instance->flash_erase = NorFfsErase;
}

}  // namespace kvtest
