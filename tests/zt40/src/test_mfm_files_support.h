// A mounted volume driven only through the file manager's interface
// (format, mount, the stream and name calls, unmount), with the helpers
// the file and directory tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ffsroot/ffscore/mfm/external/src/mfm_fm_api.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_layout.h"
#include "ffsroot/ffscore/mfm/internal/src/mfm_int_ost.h"
#include "tests/zt40/src/ffs_test_support.h"
#include "tests/zt40/src/ffs_volume_support.h"

namespace kvtest {

using FileBytes = std::vector<uint8_t>;

constexpr uint32_t kOpenRead = 0x01;
constexpr uint32_t kOpenWrite = 0x02;
constexpr uint32_t kOpenUpdate = 0x04;
constexpr uint32_t kOpenAppend = 0x0A;
constexpr uint32_t kOpenCreate = 0x12;
constexpr uint32_t kOpenCreateUpdate = 0x14;
constexpr uint32_t kOpenCreateExclusive = 0x32;
constexpr uint32_t kOpenCreateTruncate = 0x52;

// A volume on a chip of `blocks` blocks of 64 KiB ("mmf1" spans the chip),
// formatted and mounted with `streams` open stream records.
class MountedVolume {
 public:
  explicit MountedVolume(uint16_t blocks = 4, uint16_t streams = 3)
      : MountedVolume(kBlock, blocks, streams, kUnmounted) {
    format_status_ = Format();
    mount_status_ = Mount();
  }
  // The same on a chip of `blocks` blocks of `block_size` bytes, neither
  // formatted nor mounted: for a chip image loaded first.
  struct Unmounted {};
  static constexpr Unmounted kUnmounted{};
  MountedVolume(uint32_t block_size, uint16_t blocks, uint16_t streams, Unmounted)
      : device_(block_size, block_size, blocks), context_(std::make_unique<MFM_Context>()) {
    params_.max_open_files = streams;
    params_.option = 0;
  }
  ~MountedVolume() { MFM_Terminate(instance(), context_.get()); }
  MountedVolume(const MountedVolume&) = delete;
  MountedVolume& operator=(const MountedVolume&) = delete;

  // Both 0 for a usable volume.
  uint32_t format_status() const { return format_status_; }
  uint32_t mount_status() const { return mount_status_; }

  MFM_Context* get() const { return context_.get(); }
  MFM_Context* operator->() const { return context_.get(); }
  FFS_Instance* instance() { return &device_.instance; }
  NorFlash& flash() { return *device_.flash; }

  uint32_t Format() { return MFM_Format(instance(), context_.get(), "mmf1"); }
  // Mounts a zeroed context (as the driver's volume init leaves it).
  uint32_t Mount() {
    *context_ = MFM_Context{};
    const MFM_MountRecord record{"mmf1", &params_};
    return MFM_Init(instance(), context_.get(), &record);
  }
  // Unmounts (open streams are closed, new files committed) and mounts
  // again.
  uint32_t Remount() {
    MFM_Terminate(instance(), context_.get());
    return Mount();
  }
  // The context is dropped as at a power loss: the flash keeps only what
  // was written, then the volume is mounted afresh. (The old context is
  // shut down for its memory after the flash image is taken; what that
  // writes is thrown away.)
  uint32_t DropAndMount() {
    const std::vector<uint8_t> image = flash().Bytes(0, flash().size());
    MFM_Terminate(instance(), context_.get());
    flash().Put(0, image.data(), image.size());
    return Mount();
  }

  uint16_t Open(const std::string& path, uint32_t flags, uint16_t mode = 0) {
    return MFM_Open(instance(), context_.get(), path.c_str(), flags, mode);
  }
  uint32_t last_status() const { return context_->last_status; }
  uint32_t Close(uint16_t stream) { return MFM_Close(instance(), context_.get(), stream); }
  uint32_t Write(uint16_t stream, const FileBytes& data, uint32_t* written = nullptr) {
    uint32_t n = 0;
    const uint32_t status = MFM_Write(instance(), context_.get(), data.data(), &n,
                                      static_cast<uint32_t>(data.size()), stream);
    if (written != nullptr) *written = n;
    return status;
  }
  // Reads up to `length` bytes; `status_out` receives the last status.
  FileBytes Read(uint16_t stream, uint32_t length, uint32_t* status_out = nullptr) {
    FileBytes out(length);
    uint32_t count = 0;
    const uint32_t status =
        MFM_Read(instance(), context_.get(), out.data(), &count, length, stream);
    if (status_out != nullptr) *status_out = status;
    out.resize(count);
    return out;
  }
  int32_t Seek(uint16_t stream, int32_t offset, uint32_t whence) {
    return MFM_Seek(context_.get(), stream, offset, whence);
  }

  // A whole file read through a stream of its own; `status_out` receives
  // the open's or the reads' failure.
  FileBytes Slurp(const std::string& path, uint32_t* status_out = nullptr) {
    uint32_t status = 0;
    FileBytes all;
    const uint16_t s = Open(path, kOpenRead);
    if (s == 0) {
      status = last_status();
    } else {
      for (;;) {
        FileBytes part = Read(s, 700, &status);
        if (status != 0 || part.empty()) break;
        all.insert(all.end(), part.begin(), part.end());
      }
      Close(s);
    }
    if (status_out != nullptr) *status_out = status;
    return all;
  }
  // Creates a file with `data` and closes it; 0 or the first failure.
  uint32_t MakeFile(const std::string& path, const FileBytes& data) {
    const uint16_t s = Open(path, kOpenCreate);
    if (s == 0) return last_status();
    uint32_t status = data.empty() ? 0 : Write(s, data);
    const uint32_t closed = Close(s);
    return status != 0 ? status : closed;
  }
  uint32_t MakeDir(const std::string& path) {
    const uint16_t s = Open(path, MFM_OPEN_DIRECTORY);
    return s == 1 ? 0 : last_status();
  }

  uint32_t Stat(const std::string& path, MFM_FileStatus* out) {
    return MFM_Stat(instance(), context_.get(), path.c_str(), out);
  }
  uint32_t Delete(const std::string& path, uint8_t directory) {
    return MFM_Delete(instance(), context_.get(), path.c_str(), directory);
  }
  uint32_t Move(const std::string& from, const std::string& to) {
    return MFM_Move(instance(), context_.get(), from.c_str(), to.c_str());
  }

  struct Listed {
    std::string name;
    uint32_t size;
    bool directory;
    bool operator<(const Listed& o) const { return name < o.name; }
    bool operator==(const Listed& o) const = default;
  };
  // Every match of the path's pattern, in the order found; `status_out`
  // receives the status that ended the listing (0xEF02 at the end).
  std::vector<Listed> List(const std::string& path, uint32_t* status_out = nullptr) {
    std::vector<Listed> out;
    uint8_t info[MFM_FILE_INFO_SIZE];
    MFM_SearchRecord search{};
    uint32_t size = 0;
    uint32_t status =
        MFM_FindFirst(instance(), context_.get(), path.c_str(), info, &search, &size);
    while (status == 0 && out.size() < 10000) {
      MFM_FileInfo fi;
      MFM_DecodeFileInfo(info, &fi);
      out.push_back({std::string(fi.name, strnlen(fi.name, sizeof(fi.name))), size,
                     (fi.attributes & MFM_ATTR_DIRECTORY) != 0});
      // The driver may copy the record whole between calls.
      MFM_SearchRecord copy;
      std::memcpy(&copy, &search, sizeof(copy));
      status = MFM_FindNext(instance(), context_.get(), info, &copy, &size);
      std::memcpy(&search, &copy, sizeof(copy));
    }
    if (status_out != nullptr) *status_out = status;
    return out;
  }

  // Whether every stream record is free.
  bool AllStreamsFree() const {
    for (uint16_t i = 0; i < context_->max_streams; ++i) {
      if (context_->ost[i].mode != 0) return false;
    }
    return true;
  }

 private:
  PartitionDevice device_;
  std::unique_ptr<MFM_Context> context_;
  MFM_MountParams params_{};
  uint32_t format_status_ = 0;
  uint32_t mount_status_ = 0;
};

inline FileBytes Pattern(uint32_t size, uint32_t seed) {
  FileBytes b(size);
  for (uint32_t i = 0; i < size; ++i) {
    b[i] = static_cast<uint8_t>((i * 7 + seed * 31 + (i >> 8)) & 0xFF);
  }
  return b;
}

}  // namespace kvtest
