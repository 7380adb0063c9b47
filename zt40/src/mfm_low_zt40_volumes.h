// Volumes of a flash file system instance: setting up the two volume
// contexts, mounting, unmounting, measuring, formatting and closing. These
// calls are the public management interface of the file system; the file
// calls of ffs_api.h then work on a mounted volume.
//
// Each call with an instance also exists without it, working on the default
// instance.
#pragma once

#include <cstdint>

#include "zt40/src/ffs_api.h"

// Mount parameters that every caller passes: three open streams.
constexpr uint16_t FFS_MOUNT_MAX_OPEN_FILES = 3;
constexpr uint32_t FFS_MOUNT_WORD = 0x40000;

// Names both volumes "mmf1" and "mmf2" (partitions too), gives them the
// driver and a zeroed context each, sets the owner and starts the file
// system. 0; 4 when a context cannot be allocated (nothing left allocated);
// 1 when the start fails (the contexts stay until mmfsClose).
[[nodiscard]] uint32_t mmfsInitVolumes(void* owner, FFS_Instance* instance);
// Frees both volume contexts (those there are) and empties their slots.
void FFS_FreeVolumeContexts(FFS_Instance* instance);

// 0; 1 when the mount fails.
[[nodiscard]] uint32_t mmfsMount(const char* volume, FFS_Instance* instance);
[[nodiscard]] uint32_t mmfsMount(const char* volume);
// 0; 5 without an instance; 1 on failure.
[[nodiscard]] uint32_t mfsMount(FFS_Instance* instance, const char* volume);

// 0 (also for a volume not mounted); 3 on failure.
[[nodiscard]] uint32_t mmfsUnmount(const char* volume, FFS_Instance* instance);
[[nodiscard]] uint32_t mmfsUnmount(const char* volume);
[[nodiscard]] uint32_t mfsUnmount(FFS_Instance* instance, const char* volume);

// Free, dirty and used bytes: three u32 (size 12) or three u64 (size 24).
// 0; 11 on failure.
[[nodiscard]] uint32_t mmfsStat(const char* volume, void* out, uint32_t size, FFS_Instance* instance);
[[nodiscard]] uint32_t mmfsStat(const char* volume, void* out, uint32_t size);
[[nodiscard]] uint32_t mfsStat(FFS_Instance* instance, const char* volume, void* out, uint32_t size);

// Shuts the volume down, formats it and mounts it again: 0; 3 the shutdown
// failed; 2 the format failed; 1 formatted but the mount failed.
[[nodiscard]] uint32_t mmfsFormat(const char* volume, FFS_Instance* instance);
[[nodiscard]] uint32_t mmfsFormat(const char* volume);
[[nodiscard]] uint32_t mfsFormat(FFS_Instance* instance, const char* volume);

// Shuts both volumes down and frees both contexts (also when a shutdown
// failed): 0; 3 when a volume could not be shut down.
[[nodiscard]] uint32_t mmfsClose(FFS_Instance* instance);
[[nodiscard]] uint32_t mmfsClose();
// mmfsClose, then frees the instance whatever the result. 5 without an instance.
[[nodiscard]] uint32_t mfsClose(FFS_Instance* instance);
