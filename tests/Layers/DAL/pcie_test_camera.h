// A PCIe camera context over the kit's driver model, built the way the PCIe
// enumerator builds one: the device node opened through the driver seam
// (read-write, non-blocking, close-on-exec), a zeroed PCIe device record and
// the PCIe table fill. Tests call the table's slots directly.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Layers/DAL/DAL_PCIe.h"
#include "Layers/DAL/DAL_PCIe_Driver.h"
#include "platform/os_layer.h"
#include "tests/support/fake_hw/pcie_driver_model.h"

namespace pcietest {

// Page-aligned memory of a test, released at the end.
struct PcieMemory {
  explicit PcieMemory(size_t size) : size(size), data(static_cast<uint8_t*>(PageAlloc(size))) {}
  ~PcieMemory() { PageFree(data, size); }
  PcieMemory(const PcieMemory&) = delete;
  PcieMemory& operator=(const PcieMemory&) = delete;
  size_t size;
  uint8_t* data;
};

// Entries of /proc/self/fd.
inline size_t OpenFdCount() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The page-granular memory the back end maps (PageAlloc marks it
// do-not-copy-on-fork): the entries of /proc/self/maps that carry that flag
// in /proc/self/smaps, and their bytes. The sanitizers' own mappings never
// carry it, so the figures do not move with the allocator.
struct DontForkMappings {
  size_t entries = 0;
  size_t bytes = 0;
  bool operator==(const DontForkMappings&) const = default;
};
inline DontForkMappings CountDontForkMappings() {
  DontForkMappings result;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  size_t size_kb = 0;
  while (std::getline(smaps, line)) {
    if (line.rfind("Size:", 0) == 0) {
      std::istringstream(line.substr(5)) >> size_kb;
    } else if (line.rfind("VmFlags:", 0) == 0) {
      std::istringstream flags(line.substr(8));
      std::string flag;
      while (flags >> flag) {
        if (flag == "dc") {
          ++result.entries;
          result.bytes += size_kb * 1024;
          break;
        }
      }
    }
  }
  return result;
}

class PcieCamera {
 public:
  explicit PcieCamera(fakehw::PcieDriverModel* model, uint32_t firmware = 0x2301)
      : model_(model) {
    camera_ = model->AddCamera(firmware);
    const DAL_PCIe_Driver* driver = DAL_PCIe_GetDriver();
    fd_ = driver->open(camera_->node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ctx_ = static_cast<DAL_Context*>(std::calloc(1, sizeof(DAL_Context)));
    dev_ = static_cast<DAL_PCIe_Device*>(std::calloc(1, sizeof(DAL_PCIe_Device)));
    ctx_->device_ctx = &dev_->common;
    ctx_->os_driver_handle = reinterpret_cast<void*>(static_cast<intptr_t>(fd_));
    ctx_->attributes = {700, 30, 3, 1, 0, 0};
    DAL_PCIe_Fill_Handlers(ctx_);
  }
  ~PcieCamera() {
    PCIe_ReleaseDevice(ctx_);
    if (fd_ >= 0) DAL_PCIe_GetDriver()->close(fd_);
    std::free(dev_);
    std::free(ctx_);
  }
  PcieCamera(const PcieCamera&) = delete;
  PcieCamera& operator=(const PcieCamera&) = delete;

  DAL_Context* ctx() { return ctx_; }
  DAL_PCIe_Device* dev() { return dev_; }
  DAL_Handlers& h() { return ctx_->handlers; }
  fakehw::Board& board() { return camera_->board; }
  fakehw::PcieDriverModel::Camera* camera() { return camera_; }
  int fd() const { return fd_; }

  // Opens the stream (capabilities, interrupts, streaming on).
  GC_ERROR Open() {
    DS_HANDLE stream = nullptr;
    return h().DevOpenDataStream(ctx_, "Stream0", &stream);
  }

 private:
  fakehw::PcieDriverModel* model_;
  fakehw::PcieDriverModel::Camera* camera_ = nullptr;
  int fd_ = -1;
  DAL_Context* ctx_ = nullptr;
  DAL_PCIe_Device* dev_ = nullptr;
};

}  // namespace pcietest
