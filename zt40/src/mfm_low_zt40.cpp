// Flash partition device of the flash file system.
#include "zt40/src/mfm_low_zt40.h"

#include <cstdio>
#include <cstring>

#include "platform/discard.h"
#include "zt40/src/os_api.h"

namespace {

// Lines named by the device's error-log messages.
constexpr int kLineOpenBeyondLimit = 142;
constexpr int kLineOpenMisaligned = 148;
constexpr int kLineCopyNoBuffer = 231;
constexpr int kLineCopyZeroBuffer = 236;

// Whether [offset, offset + length) lies inside a partition of size bytes,
// computed without wrapping.
[[nodiscard]] bool InPartition(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

FFS_Device* OpenDevice(FFS_Instance* instance, uint32_t number) {
  if (instance == nullptr || number >= FFS_PARTITION_COUNT) return nullptr;
  FFS_Device* device = &instance->devices[number];
  return device->open != 0 ? device : nullptr;
}

// The flash address of an offset: the partition's base (which FlashDevOpen
// keeps below 4 GiB together with the partition's end) plus the offset.
[[nodiscard]] uint64_t FlashAddress(const FFS_Instance* instance, uint32_t number, uint64_t offset) {
  return static_cast<uint32_t>(instance->partitions[number].base) + offset;
}

// Formats one device message into a 256-byte buffer and prints it.
void PrintDeviceMessage(const char* format, uint32_t length, uint64_t offset) {
  char text[256];
  std::snprintf(text, sizeof(text), format, length, static_cast<unsigned long long>(offset));
  std::fputs(text, stderr);
}

[[nodiscard]] bool SameName(const char* a, const char* b) {
  return a != nullptr && b != nullptr && OS_StrCmp(a, b) == 0;
}

}  // namespace

uint32_t FlashDevInit(FFS_Instance* instance) {
  if (instance == nullptr) return FLASH_DEV_ERR_NOT_OPEN;
  for (FFS_Device& device : instance->devices) {
    device.rw_lock = nullptr;
    device.erase_lock = nullptr;
    device.open = 0;
  }
  return FLASH_DEV_OK;
}

uint32_t FlashDevOpen(FFS_Instance* instance, const char* name, uint32_t* number,
                      FlashDeviceInfo* info) {
  if (instance == nullptr) return FLASH_DEV_ERR_BAD_PARTITION;
  uint32_t index = 0;
  if (SameName(name, instance->partitions[0].name)) {
    index = 0;
  } else if (SameName(name, instance->partitions[1].name)) {
    index = 1;
  } else {
    return FLASH_DEV_ERR_BAD_PARTITION;
  }
  const FFS_Partition& partition = instance->partitions[index];
  // The device adds offsets to the low 32 bits of the base: a partition that
  // reaches beyond 4 GiB would be addressed somewhere else.
  if (partition.base >= FLASH_DEV_ADDRESS_LIMIT ||
      partition.size > FLASH_DEV_ADDRESS_LIMIT - partition.base) {
    ffs_log_error(MFM_LOW_SOURCE, kLineOpenBeyondLimit, "FlashDevOpen",
                  "partition lies beyond the 32-bit flash address range");
    return FLASH_DEV_ERR_BAD_PARTITION;
  }
  // Erases work on whole blocks counted from the partition's start: with a
  // misaligned base they would erase bytes of the neighbouring area.
  if (instance->block_size != 0 && partition.base % instance->block_size != 0) {
    ffs_log_error(MFM_LOW_SOURCE, kLineOpenMisaligned, "FlashDevOpen",
                  "partition base is not block aligned");
    return FLASH_DEV_ERR_BAD_PARTITION;
  }

  FFS_Device& device = instance->devices[index];
  // Closing an open device of a checked instance and index always answers OK.
  if (device.open != 0) (void)FlashDevClose(instance, index);
  if (device.rw_lock == nullptr &&
      g_OS_Hooks.mutex_create(&device.rw_lock, 0, nullptr) != OS_HOOK_SUCCESS) {
    return FLASH_DEV_ERR_MUTEX;
  }
  if (device.erase_lock == nullptr &&
      g_OS_Hooks.mutex_create(&device.erase_lock, 0, nullptr) != OS_HOOK_SUCCESS) {
    // Clean-up after the failure already answered.
    kv_discard(g_OS_Hooks.mutex_destroy(&device.rw_lock));
    return FLASH_DEV_ERR_MUTEX;
  }
  if (info != nullptr) {
    info->page_size = FLASH_DEV_PAGE_SIZE;
    info->extra_header_size_1 = 0;
    info->extra_header_size_2 = 0;
    info->block_size = instance->block_size;
    info->block_count = instance->block_size == 0
                            ? 0
                            : static_cast<uint16_t>(partition.size / instance->block_size);
    info->nand = 0;
  }
  if (number != nullptr) *number = index;
  device.open = 1;
  return FLASH_DEV_OK;
}

uint32_t FlashDevClose(FFS_Instance* instance, uint32_t number) {
  if (instance == nullptr || number >= FFS_PARTITION_COUNT) return FLASH_DEV_ERR_NOT_OPEN;
  FFS_Device& device = instance->devices[number];
  if (device.open == 0) return FLASH_DEV_OK;
  // The device is closed either way: a lock the OS cannot destroy is lost
  // with it, and the next open makes new ones.
  if (device.rw_lock != nullptr) kv_discard(g_OS_Hooks.mutex_destroy(&device.rw_lock));
  if (device.erase_lock != nullptr) kv_discard(g_OS_Hooks.mutex_destroy(&device.erase_lock));
  device.open = 0;
  return FLASH_DEV_OK;
}

uint32_t FlashDevRead(FFS_Instance* instance, uint32_t number, uint8_t* destination,
                      uint64_t offset, uint32_t length) {
  FFS_Device* device = OpenDevice(instance, number);
  if (device == nullptr) return FLASH_DEV_ERR_NOT_OPEN;
  if (!InPartition(offset, length, instance->partitions[number].size)) {
    PrintDeviceMessage("FlashDevRead attempted to access %u bytes of data at %06llX\n", length,
                       offset);
    return FLASH_DEV_ERR_RANGE;
  }
  // A lock that cannot be taken means the partition is being closed.
  if (g_OS_Hooks.mutex_pend(&device->rw_lock, OS_WAIT_FOREVER) != OS_HOOK_SUCCESS) {
    return FLASH_DEV_ERR_NOT_OPEN;
  }
  const uint32_t status = instance->flash_read(
      instance->owner, FlashAddress(instance, number, offset), length, destination);
  kv_discard(g_OS_Hooks.mutex_release(&device->rw_lock));  // held by this thread since the pend
  return status;
}

uint32_t FlashDevWrite(FFS_Instance* instance, uint32_t number, const uint8_t* source,
                       uint64_t offset, uint32_t length) {
  FFS_Device* device = OpenDevice(instance, number);
  if (device == nullptr) return FLASH_DEV_ERR_NOT_OPEN;
  if (!InPartition(offset, length, instance->partitions[number].size)) {
    PrintDeviceMessage("FlashDevWrite attempted to access %u bytes of data at 0x%llx\n", length,
                       offset);
    return FLASH_DEV_ERR_RANGE;
  }
  if (g_OS_Hooks.mutex_pend(&device->rw_lock, OS_WAIT_FOREVER) != OS_HOOK_SUCCESS) {
    return FLASH_DEV_ERR_NOT_OPEN;
  }
  const uint32_t status = instance->flash_write(
      instance->owner, FlashAddress(instance, number, offset), length, source);
  kv_discard(g_OS_Hooks.mutex_release(&device->rw_lock));  // held by this thread since the pend
  return status;
}

uint32_t FlashDevEraseBlock(FFS_Instance* instance, uint32_t number, uint64_t offset) {
  FFS_Device* device = OpenDevice(instance, number);
  if (device == nullptr) return FLASH_DEV_ERR_NOT_OPEN;
  const uint32_t block_size = instance->block_size;
  // Without a block size there is no block to erase.
  if (block_size == 0) return FLASH_DEV_ERR_RANGE;
  if (offset % block_size != 0) {
    char text[256];
    std::snprintf(text, sizeof(text), "FlashDevEraseBlock address was not block aligned: %06llX\n",
                  static_cast<unsigned long long>(offset));
    std::fputs(text, stderr);
    return FLASH_DEV_ERR_RANGE;
  }
  if (!InPartition(offset, block_size, instance->partitions[number].size)) {
    return FLASH_DEV_ERR_RANGE;
  }
  if (g_OS_Hooks.mutex_pend(&device->erase_lock, OS_WAIT_FOREVER) != OS_HOOK_SUCCESS) {
    return FLASH_DEV_ERR_NOT_OPEN;
  }
  const uint32_t status =
      instance->flash_erase(instance->owner, FlashAddress(instance, number, offset), block_size);
  kv_discard(g_OS_Hooks.mutex_release(&device->erase_lock));  // held by this thread since the pend
  return status;
}

uint32_t FLASH_Copy(FFS_Instance* instance, uint32_t number, uint64_t destination, uint64_t source,
                    uint32_t length, uint8_t* buffer, uint16_t buffer_size) {
  if (OpenDevice(instance, number) == nullptr) return FLASH_DEV_ERR_NOT_OPEN;
  if (buffer == nullptr) {
    ffs_log_error(MFM_LOW_SOURCE, kLineCopyNoBuffer, "FLASH_Copy", "buff is NULL");
    return FLASH_DEV_ERR_NO_BUFFER;
  }
  if (buffer_size == 0) {
    ffs_log_error(MFM_LOW_SOURCE, kLineCopyZeroBuffer, "FLASH_Copy", "buf_size is zero");
    return FLASH_DEV_ERR_NO_BUFFER;
  }
  if (length == 0) return FLASH_DEV_OK;
  const uint64_t size = instance->partitions[number].size;
  const uint64_t distance = destination > source ? destination - source : source - destination;
  if (!InPartition(destination, length, size) || !InPartition(source, length, size) ||
      distance < length) {
    PrintDeviceMessage("FlashDevCopy attempted to modify %u bytes of data at 0x%llx\n", length,
                       destination);
    PrintDeviceMessage("FlashDevCopy attempted to access %u bytes of data at 0x%llx\n", length,
                       source);
    return FLASH_DEV_ERR_RANGE;
  }
  uint32_t remaining = length;
  while (remaining != 0) {
    const uint32_t chunk = remaining < buffer_size ? remaining : buffer_size;
    uint32_t status = FlashDevRead(instance, number, buffer, source, chunk);
    if (status != FLASH_DEV_OK) return status;
    status = FlashDevWrite(instance, number, buffer, destination, chunk);
    if (status != FLASH_DEV_OK) return status;
    source += chunk;
    destination += chunk;
    remaining -= chunk;
  }
  return FLASH_DEV_OK;
}

uint32_t FlashDevReadPage(FFS_Instance*, uint32_t, uint32_t, uint8_t*) {
  return FLASH_DEV_ERR_NAND_ONLY;
}

uint32_t FlashDevWritePage(FFS_Instance*, uint32_t, uint32_t, const uint8_t*) {
  return FLASH_DEV_ERR_NAND_ONLY;
}

uint32_t FlashDevReadSpare(FFS_Instance*, uint32_t, uint32_t, uint8_t*) {
  return FLASH_DEV_ERR_NAND_ONLY;
}

uint32_t FlashDevWriteSpare(FFS_Instance*, uint32_t, uint32_t, const uint8_t*) {
  return FLASH_DEV_ERR_NAND_ONLY;
}
