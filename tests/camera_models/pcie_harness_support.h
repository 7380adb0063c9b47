// The kit's PCIe camera of a model opened in the kit's CAL harness as the
// PCIe enumerator builds it: the attributes of the model's device-table
// row, the row's select as the sensor layer, the PCIe device access over
// the camera's driver node. The programs that reset such a camera through
// FGTL share it.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <memory>

#include "Include/kvFGenTL/FGenTL_FeatureIds.h"
#include "Include/kvFGenTL/kvgentl_client.h"
#include "Layers/CAL/CAL_Context.h"
#include "Layers/DAL/DAL_PCIe_Driver.h"
#include "camera_models/CameraDeviceDefinitionTable.h"
#include "tests/Layers/SAL/sal_common_pcie_camera.h"
#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/cal_harness.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"

namespace pcie_harness_test {

class HarnessCamera {
 public:
  // The part of the kit camera a family's tests drive (its sensor chip, its
  // link): without it the camera is not opened and ready() is false.
  using KitPart = bool (*)(fakehw::PcieKitCamera& kit);

  HarnessCamera(uint32_t model_id, KitPart needed, const fakehw::PcieKitOptions& options = {})
      : row_(FindCameraDeviceDefinition(model_id)),
        kit_(fakehw::PresentPcieKitCamera(model_id, fakehw::PcieFlashFiles{}, options)) {
    if (row_ == nullptr || kit_ == nullptr || !needed(*kit_)) return;
    fd_ = DAL_PCIe_GetDriver()->open(kit_->camera().node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    fakehw::CalSetup setup = sal_common_pcie::PcieCalSetup(fd_, row_->FillSalHandlers);
    setup.attributes = row_->attributes;
    open_ = harness_.Open(setup);
  }
  ~HarnessCamera() {
    harness_.Close();
    if (fd_ >= 0) DAL_PCIe_GetDriver()->close(fd_);
  }
  HarnessCamera(const HarnessCamera&) = delete;
  HarnessCamera& operator=(const HarnessCamera&) = delete;

  bool ready() const { return fd_ >= 0 && open_ == GC_ERR_SUCCESS; }
  const CameraDeviceDefinition& row() const { return *row_; }
  SAL_Context& sal() { return harness_.cal()->SAL_ctx; }
  fakehw::Board& board() { return kit_->camera().board; }
  fakehw::PcieKitCamera& kit() { return *kit_; }

  // The camera-wide reset as a GenTL consumer sends it.
  int32_t DeviceInitToDefaults() {
    return FGTL_WritePort(harness_.handle(), FGenTL_FID_DeviceInitToDefaults, nullptr, nullptr);
  }

 private:
  const CameraDeviceDefinition* row_;
  std::unique_ptr<fakehw::PcieKitCamera> kit_;
  int fd_ = -1;
  int32_t open_ = GC_ERR_ERROR;
  fakehw::CalHarness harness_;
};

}  // namespace pcie_harness_test
