// A camera whose firmware flash is the NOR chip of the fake hardware kit,
// with a flash-file-system partition on it: the flash-file-system context
// and the universal context in front of it, opened and closed as the device
// open and close do.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Layers/FAL/FAL_Common.h"
#include "Layers/FAL/FAL_KV_Flash_FFS.h"
#include "Layers/FAL/FAL_KV_Flash_Universal.h"
#include "Layers/FAL/fal_high_level_functions.h"
#include "tests/support/fake_hw/nor_flash.h"
#include "tests/support/fake_hw/nor_flash_mal.h"
#include "zt40/src/ffs_api.h"
#include "zt40/src/mfm_low_zt40.h"

namespace kvtest {

// A 1 MiB chip of 64 KiB sectors; the file system takes 8 sectors at
// 0x40000, between other data.
constexpr uint32_t kFfsSector = 0x10000;
constexpr uint64_t kFfsChipSize = 0x100000;
constexpr uint64_t kFfsBase = 0x40000;
constexpr uint64_t kFfsSize = 0x80000;

class FfsCamera {
 public:
  explicit FfsCamera(uint64_t base = kFfsBase, uint64_t size = kFfsSize)
      : chip(kFfsChipSize, kFfsSector), base_(base), size_(size) {
    AttachNorFlash(&memory, &chip);
  }
  ~FfsCamera() { Close(); }
  FfsCamera(const FfsCamera&) = delete;
  FfsCamera& operator=(const FfsCamera&) = delete;

  // The device open: the context (its instance mounts "mmf1") and the
  // universal context routing to it.
  int32_t Open() {
    Close();
    int32_t rc = FAL_KV_Flash_Files_FFS_Init(&ffs, &memory, base_, size_);
    universal = FAL_Context{};
    universal.ffs_ctx = &ffs;
    FAL_KV_Flash_Files_Univ_Init(&universal);
    open_ = true;
    return rc;
  }
  void Close() {
    if (open_) FAL_KV_Flash_Files_FFS_Deinit(&ffs);
    open_ = false;
  }
  bool mounted() const {
    return ffs.FFS_handle != nullptr && static_cast<FFS_Instance*>(ffs.FFS_handle)->mounted != 0;
  }

  // A blank partition formatted through file 1001 (level 2), then the camera
  // opened again so that the mount finds it.
  void OpenFormatted() {
    Open();
    ASSERT_EQ(Key(FAL_ACCESS_LEVEL_2), GC_ERR_SUCCESS);
    ASSERT_EQ(Select(FAL_FILE_FFS_PARTITION), GC_ERR_SUCCESS);
    ASSERT_EQ(FAL_WriteBufferToSelectedFile(&universal, nullptr, 0), GC_ERR_SUCCESS);
    Open();
    ASSERT_TRUE(mounted());
  }

  int32_t Key(uint32_t level) {
    return universal.handlers.SetFileAccessKey(&universal, FAL_GetFileAccessKeyForLevel(level));
  }
  int32_t Select(uint32_t id) { return universal.handlers.SetFileSelector(&universal, id); }
  int32_t Write(const std::vector<uint8_t>& data) {
    return FAL_WriteBufferToSelectedFile(&universal, data.data(),
                                         static_cast<uint32_t>(data.size()));
  }
  int32_t SelectAndWrite(uint32_t id, const std::vector<uint8_t>& data) {
    int32_t rc = Select(id);
    return rc != GC_ERR_SUCCESS ? rc : Write(data);
  }
  // Reads the selected file with room for `room` bytes; the bytes read are
  // left in out.
  int32_t Read(std::vector<uint8_t>* out, uint32_t room = kFfsSize) {
    out->assign(room, 0);
    uint32_t size = room;
    uint32_t bytes_read = 0;
    int32_t rc = FAL_ReadSelectedFileToBuffer(&universal, out->data(), &size, &bytes_read);
    out->resize(bytes_read);
    return rc;
  }
  // The whole file by id, or the failing code.
  int32_t ReadFile(uint32_t id, std::vector<uint8_t>* out) {
    int32_t rc = Select(id);
    return rc != GC_ERR_SUCCESS ? rc : Read(out);
  }

  // Direct file-system access under the context (fixtures of interrupted
  // rewrites).
  FFS_Instance* instance() { return static_cast<FFS_Instance*>(ffs.FFS_handle); }
  bool PutRawFile(const char* path, const std::vector<uint8_t>& data) {
    FFS_File* file = ffs_open(instance(), path, FFS_O_WRITE | FFS_O_CREATE | FFS_O_TRUNCATE, 0);
    if (file == nullptr) return false;
    bool ok = data.empty() ||
              ffs_write(instance(), file, data.data(), static_cast<uint32_t>(data.size())) ==
                  static_cast<int32_t>(data.size());
    return ffs_close(instance(), file) == 0 && ok;
  }
  bool RawFileExists(const char* path) {
    FFS_Stat status{};
    return ffs_stat(instance(), path, &status) == 0;
  }

  NorFlash chip;
  NorMalContext memory{};
  FAL_Context ffs{};
  FAL_Context universal{};

 private:
  uint64_t base_;
  uint64_t size_;
  bool open_ = false;
};

inline std::vector<uint8_t> Bytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> data(size);
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    data[i] = static_cast<uint8_t>(x >> 24);
  }
  return data;
}

}  // namespace kvtest
