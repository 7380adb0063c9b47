// The flash file system of one camera (FFS_Instance) and its flash partition
// device: an offset inside partition 0 ("mmf1") or 1 ("mmf2") becomes a
// bounded, locked call of the instance's flash callbacks. Reads and writes of
// a partition hold its read/write lock, erases its erase lock, so a read or
// write may run while the same partition is being erased.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/os_layer.h"

struct FFS_Driver;
struct MFM_Context;

// ---- statuses of the partition device ----

constexpr uint32_t FLASH_DEV_OK = 0;
// Out of range, misaligned or overlapping request (never reaches the flash).
constexpr uint32_t FLASH_DEV_ERR_RANGE = 2;
// The NAND-only operations on this NOR device.
constexpr uint32_t FLASH_DEV_ERR_NAND_ONLY = 4;
// Partition closed, or a partition number above 1.
constexpr uint32_t FLASH_DEV_ERR_NOT_OPEN = 0x8903;
// A name that is neither partition's, or a partition the device cannot
// address (see FlashDevOpen).
constexpr uint32_t FLASH_DEV_ERR_BAD_PARTITION = 0x8909;
// A partition mutex could not be created.
constexpr uint32_t FLASH_DEV_ERR_MUTEX = 0xF014;
// FLASH_Copy without a buffer or with a zero buffer size.
constexpr uint32_t FLASH_DEV_ERR_NO_BUFFER = 0xFF01;

constexpr uint32_t FFS_PARTITION_COUNT = 2;
constexpr uint32_t FFS_VOLUME_COUNT = 2;
// Write and alignment unit that this device reports.
constexpr uint32_t FLASH_DEV_PAGE_SIZE = 256;
// The callbacks take a 64-bit address, but the device forms it from the low
// 32 bits of the partition base: every partition must end within 4 GiB.
constexpr uint64_t FLASH_DEV_ADDRESS_LIMIT = 0x100000000ull;

// Source file named by the device's error-log lines.
inline constexpr const char* MFM_LOW_SOURCE = "zt40/src/mfm_low_zt40";

// ---- flash callbacks (owner first; 0 = success) ----

typedef uint32_t (*FFS_FlashWrite_fn)(void* owner, uint64_t address, uint32_t length,
                                      const uint8_t* source) __attribute__((warn_unused_result));
typedef uint32_t (*FFS_FlashRead_fn)(void* owner, uint64_t address, uint32_t length,
                                     uint8_t* destination) __attribute__((warn_unused_result));
typedef uint32_t (*FFS_FlashErase_fn)(void* owner, uint64_t address, uint32_t length) __attribute__((warn_unused_result));

// ---- instance ----

struct FFS_Volume {
  const char* name;
  FFS_Driver* driver;
  MFM_Context* context;
};

struct FFS_Partition {
  const char* name;          // equal to the volume name
  uint32_t reserved_word_1;  // 0; not read
  uint64_t base;             // flash address of the partition's first byte
  uint64_t size;             // bytes
  uint32_t reserved_word_2;  // 0; not read
  uint8_t reserved_byte_1;   // 8; not read
  uint8_t reserved_byte_2;   // 0; not read
};

// One per partition: zeroed with the instance and again at file-system start.
struct FFS_Device {
  HANDLE rw_lock;     // held around every read and write
  HANDLE erase_lock;  // held around every erase
  uint8_t open;       // 1 while a volume has the partition open
};

struct FFS_Instance {
  void* owner;                                    // first argument of every flash callback
  uint32_t block_size;                            // erase block size, bytes
  FFS_Volume volumes[FFS_VOLUME_COUNT];           // "mmf1", "mmf2"
  FFS_Partition partitions[FFS_PARTITION_COUNT];  // "mmf1", "mmf2"
  FFS_Device devices[FFS_PARTITION_COUNT];
  FFS_FlashWrite_fn flash_write;
  FFS_FlashRead_fn flash_read;
  FFS_FlashErase_fn flash_erase;
  uint32_t mounted;  // set by the file-access layer; not read here
};
static_assert(std::is_standard_layout_v<FFS_Instance>);
static_assert(std::is_trivially_copyable_v<FFS_Instance>);
static_assert(offsetof(FFS_Instance, owner) == 0);
static_assert(offsetof(FFS_Instance, block_size) < offsetof(FFS_Instance, volumes));
static_assert(offsetof(FFS_Instance, volumes) < offsetof(FFS_Instance, partitions));
static_assert(offsetof(FFS_Instance, partitions) < offsetof(FFS_Instance, devices));
static_assert(offsetof(FFS_Instance, devices) < offsetof(FFS_Instance, flash_write));
static_assert(offsetof(FFS_Instance, flash_write) < offsetof(FFS_Instance, flash_read));
static_assert(offsetof(FFS_Instance, flash_read) < offsetof(FFS_Instance, flash_erase));
static_assert(offsetof(FFS_Instance, flash_erase) < offsetof(FFS_Instance, mounted));
static_assert(offsetof(FFS_Partition, reserved_word_1) < offsetof(FFS_Partition, base));
static_assert(offsetof(FFS_Partition, size) < offsetof(FFS_Partition, reserved_word_2));
static_assert(offsetof(FFS_Partition, reserved_byte_1) + 1 ==
              offsetof(FFS_Partition, reserved_byte_2));

// ---- device geometry handed to the engine ----

struct FlashDeviceInfo {
  uint32_t page_size;            // 256
  uint32_t extra_header_size_1;  // 0: the engine uses its defaults
  uint32_t extra_header_size_2;  // 0
  uint32_t block_size;           // the instance's erase block size
  uint16_t block_count;          // partition size / block size; 0 for a block size of 0
  uint8_t nand;                  // 0: NOR
};

// ---- device operations (instance first; 0 = success) ----

// File-system start: empties both partitions' mutex slots and open flags.
[[nodiscard]] uint32_t FlashDevInit(FFS_Instance* instance);

// Opens the partition whose name equals name (partition 0 is tried first):
// creates its two mutexes, fills info when given and stores the number when
// an out pointer is given. An open partition is closed and opened again.
// 0x8909 for a name of neither partition, and for a partition the device
// cannot address exactly: one that ends beyond 4 GiB, or whose base is not a
// multiple of the block size (an erase would reach outside it); 0xF014 when
// a mutex cannot be created.
[[nodiscard]] uint32_t FlashDevOpen(FFS_Instance* instance, const char* name, uint32_t* number,
                      FlashDeviceInfo* info);
// Destroys the partition's mutexes and clears its open flag. 0 also for a
// partition that is not open; 0x8903 for a number above 1.
[[nodiscard]] uint32_t FlashDevClose(FFS_Instance* instance, uint32_t number);

// Offsets are counted from the partition's start. offset + length beyond the
// partition prints "FlashDevRead attempted to access %u bytes of data at
// %06llX\n" (or "FlashDevWrite attempted to access %u bytes of data at
// 0x%llx\n") to standard error and answers 2; otherwise the callback's status.
[[nodiscard]] uint32_t FlashDevRead(FFS_Instance* instance, uint32_t number, uint8_t* destination,
                      uint64_t offset, uint32_t length);
[[nodiscard]] uint32_t FlashDevWrite(FFS_Instance* instance, uint32_t number, const uint8_t* source,
                       uint64_t offset, uint32_t length);
// Erases the block at offset (a multiple of the block size, else "FlashDevEraseBlock
// address was not block aligned: %06llX\n" and 2; a block beyond the partition: 2).
[[nodiscard]] uint32_t FlashDevEraseBlock(FFS_Instance* instance, uint32_t number, uint64_t offset);

// Copies length bytes inside one partition through buffer, buffer_size bytes
// at a time (a read then a write per chunk). 0xFF01 without a buffer or with
// size 0; 2 when either range leaves the partition or the ranges overlap.
[[nodiscard]] uint32_t FLASH_Copy(FFS_Instance* instance, uint32_t number, uint64_t destination, uint64_t source,
                    uint32_t length, uint8_t* buffer, uint16_t buffer_size);

// Page and spare-area access of NAND flash: this NOR device answers 4.
[[nodiscard]] uint32_t FlashDevReadPage(FFS_Instance* instance, uint32_t number, uint32_t page,
                          uint8_t* destination);
[[nodiscard]] uint32_t FlashDevWritePage(FFS_Instance* instance, uint32_t number, uint32_t page,
                           const uint8_t* source);
[[nodiscard]] uint32_t FlashDevReadSpare(FFS_Instance* instance, uint32_t number, uint32_t page,
                           uint8_t* destination);
[[nodiscard]] uint32_t FlashDevWriteSpare(FFS_Instance* instance, uint32_t number, uint32_t page,
                            const uint8_t* source);
