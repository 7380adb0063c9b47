// The DAL context of a kit PCIe camera as the PCIe enumerator builds it, over
// the camera's device node: the kit tests reach the camera's registers
// through the PCIe back end's own register slots.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <cstdlib>

#include "Layers/DAL/DAL_PCIe.h"
#include "Layers/DAL/DAL_PCIe_Driver.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"

namespace fakehw_kit_tests {

class KitDal {
 public:
  explicit KitDal(fakehw::PcieKitCamera& camera) {
    fd_ = DAL_PCIe_GetDriver()->open(camera.camera().node.c_str(),
                                     O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ctx_ = static_cast<DAL_Context*>(std::calloc(1, sizeof(DAL_Context)));
    dev_ = static_cast<DAL_PCIe_Device*>(std::calloc(1, sizeof(DAL_PCIe_Device)));
    ctx_->device_ctx = &dev_->common;
    ctx_->os_driver_handle = reinterpret_cast<void*>(static_cast<intptr_t>(fd_));
    DAL_PCIe_Fill_Handlers(ctx_);
  }
  ~KitDal() {
    PCIe_ReleaseDevice(ctx_);
    if (fd_ >= 0) DAL_PCIe_GetDriver()->close(fd_);
    std::free(dev_);
    std::free(ctx_);
  }
  KitDal(const KitDal&) = delete;
  KitDal& operator=(const KitDal&) = delete;
  DAL_Context* ctx() { return ctx_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  DAL_Context* ctx_ = nullptr;
  DAL_PCIe_Device* dev_ = nullptr;
};

}  // namespace fakehw_kit_tests
