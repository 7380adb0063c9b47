/*
 * Builds flash file system instances for legacy cameras. The block size and both partitions are
 * taken from the camera context, three callbacks route flash access to the device handle's EEPROM
 * slots, and mmfsInitVolumes then adds the volumes. mfsCreate does this on a newly allocated
 * instance, mfsCreateDefault on the shared default one, and both leave mounting to the caller. The
 * device handle is stored as the instance's owner and the callbacks cast it back, so it must stay
 * valid as long as the instance is used.
 */
#include "zt40/w5api/mfm_low_zt40_dev.h"

#include <cstring>

#include "platform/kv_log.h"
#include "zt40/src/os_api.h"

namespace {

// The legacy family without a flash file system.
constexpr uint32_t kFamilyWithoutFlashFiles = 2;

// Lines reported by the camera-context trace.
constexpr unsigned kLineGetContext = 41;
constexpr unsigned kLineFreeContextFamily = 49;
constexpr unsigned kLineFreeContext = 87;
constexpr const char* kFunction = "w5api_mmfsInit";

void Trace(unsigned line, const char* tag, ZTDEVICEHANDLE* handle, _CAMERA* camera) {
  TraceCameraContext(MFM_LOW_DEV_SOURCE, line, kFunction, tag, handle, camera);
}

// Each exit of w5api_mmfsInit after a successful acquire goes through here, which pairs the
// acquire with one release. The trace comes first, while the context is still held.
[[nodiscard]] uint32_t Release(ZTDEVICEHANDLE* handle, _CAMERA* camera, unsigned line, uint32_t result) {
  Trace(line, "FREECAMCONTEXT", handle, camera);
  ztReleaseCameraContext(handle, camera, 0);
  return result;
}

// Subtracting 1 and masking clears the lowest set bit: 4096 & 4095 is 0, but 6144 & 6143 leaves
// 4096. Zero would pass the mask, so it is excluded separately.
[[nodiscard]] bool PowerOfTwo(uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// The partition name is not touched; mmfsInitVolumes sets it later.
void SetPartition(FFS_Partition* partition, uint32_t base, uint32_t size) {
  partition->reserved_word_1 = 0;
  partition->base = base;
  partition->size = size;
  partition->reserved_word_2 = 0;
  partition->reserved_byte_1 = 8;
  partition->reserved_byte_2 = 0;
}

ZTDEVICEHANDLE* HandleOf(void* owner) { return static_cast<ZTDEVICEHANDLE*>(owner); }

}  // namespace

uint32_t w5api_mmfsInit(ZTDEVICEHANDLE* handle, FFS_Instance* instance) {
  Trace(kLineGetContext, "GETCAMCONTEXT", handle, nullptr);
  _CAMERA* camera = ztAcquireCameraContext(handle, 0);
  // Nothing was acquired, so this exit bypasses Release.
  if (camera == nullptr) return 20;
  if (camera->model_family == kFamilyWithoutFlashFiles) {
    return Release(handle, camera, kLineFreeContextFamily, 1);
  }
  // Word 0 serves as the already-read flag; while it is 0 the device is asked to detect its size.
  // An empty slot is tested before the call and counts as a failed detection.
  if (camera->flash_geometry[0] == 0) {
    if (handle->transport.DetectEEPROMsize == nullptr ||
        handle->transport.DetectEEPROMsize(handle) != 0) {
      return Release(handle, camera, kLineFreeContext, 1);
    }
  }
  // The size detection writes the partition words but neither the read
  // flag nor the block-size word: the flash's erase sector is the block.
  const uint32_t block_size =
      camera->flash_geometry[1] != 0 ? camera->flash_geometry[1] : camera->flash_sector_size;
  const uint32_t* g = camera->flash_geometry;
  // PowerOfTwo must stay first: it rejects 0, which would otherwise be a divisor in the
  // remainders. With a block of 65536, a size of 196608 passes as three blocks and 100000 is
  // refused.
  if (!PowerOfTwo(block_size) || g[3] % block_size != 0 || g[5] % block_size != 0) {
    return Release(handle, camera, kLineFreeContext, 1);
  }
  // The instance is written only after all checks, so a failed call leaves it unchanged. The
  // values are copied before Release because g points into the camera context.
  instance->block_size = block_size;
  SetPartition(&instance->partitions[0], g[2], g[3]);
  SetPartition(&instance->partitions[1], g[4], g[5]);
  instance->flash_write = w5api_FlashWrite;
  instance->flash_read = w5api_FlashRead;
  instance->flash_erase = w5api_FlashErase;
  return Release(handle, camera, kLineFreeContext, 0);
}

uint32_t w5api_FlashWrite(void* owner, uint64_t address, uint32_t length, const uint8_t* source) {
  ZTDEVICEHANDLE* handle = HandleOf(owner);
  // The slots take 32-bit addresses, so the upper half is dropped; addresses must stay below 4 GiB
  // to reach the intended place.
  const DWORD at = static_cast<DWORD>(address);
  if (handle->transport.WriteEEPROM == nullptr ||
      handle->transport.WriteEEPROM(handle, at, length, source) != 0) {
    return FFS_W5API_FLASH_FAILED;
  }
  if (TraceLevel <= 1) kvAPI_Log("FFS w5api_Write Addr %08X S %d\n", at, length);
  return 0;
}

uint32_t w5api_FlashRead(void* owner, uint64_t address, uint32_t length, uint8_t* destination) {
  ZTDEVICEHANDLE* handle = HandleOf(owner);
  const DWORD at = static_cast<DWORD>(address);
  // An empty slot and a failing read give the same status, so the caller cannot tell them apart.
  if (handle->transport.ReadEEPROM == nullptr ||
      handle->transport.ReadEEPROM(handle, at, length, destination) != 0) {
    return FFS_W5API_FLASH_FAILED;
  }
  if (TraceLevel <= 1) kvAPI_Log("FFS w5api_Read Addr %08X S %d\n", at, length);
  return 0;
}

uint32_t w5api_FlashErase(void* owner, uint64_t address, uint32_t length) {
  ZTDEVICEHANDLE* handle = HandleOf(owner);
  const DWORD at = static_cast<DWORD>(address);
  // Address and length go to the slot as given; nothing here rounds them to whole blocks.
  if (handle->transport.EraseEEPROM == nullptr ||
      handle->transport.EraseEEPROM(handle, at, length) != 0) {
    return FFS_W5API_FLASH_FAILED;
  }
  if (TraceLevel <= 1) kvAPI_Log("FFS w5api_Erase Addr %08X S %d\n", at, length);
  return 0;
}

FFS_Instance* mfsCreate(ZTDEVICEHANDLE* handle) {
  auto* instance = static_cast<FFS_Instance*>(OS_Malloc(sizeof(FFS_Instance)));
  if (instance == nullptr) return nullptr;
  // The zeroing also protects the failure path: if w5api_mmfsInit fails, FFS_FreeVolumeContexts
  // reads context slots that nobody has set yet.
  std::memset(static_cast<void*>(instance), 0, sizeof(FFS_Instance));
  // Volumes are set up only once the layout is known. The caller gets null for either failure,
  // without the status that mfsCreateDefault would return.
  if (w5api_mmfsInit(handle, instance) != 0 || mmfsInitVolumes(handle, instance) != 0) {
    // A failed start leaves both contexts behind: they go with the instance.
    FFS_FreeVolumeContexts(instance);
    OS_MemFree(instance);
    return nullptr;
  }
  return instance;
}

uint32_t mfsCreateDefault(ZTDEVICEHANDLE* handle) {
  FFS_Instance* instance = FFS_DefaultInstance();
  // This wipes the context pointers as well, so a default instance already in use has to be closed
  // with mmfsClose first or its contexts are lost.
  std::memset(static_cast<void*>(instance), 0, sizeof(FFS_Instance));
  uint32_t result = w5api_mmfsInit(handle, instance);
  if (result != 0) return result;
  result = mmfsInitVolumes(handle, instance);
  // After status 4 the slots are already empty and this does nothing; after status 1 it frees both
  // contexts.
  if (result != 0) FFS_FreeVolumeContexts(instance);
  return result;
}
