// The frames of the kit's PCIe LUX and GLT5009BSI cameras: what their
// sensors send, and when, through the logic's crop and packing
// (kit_pcie_frames.h).
#pragma once

#include <memory>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/glt_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/lux_chip.h"
#include "tests/support/fake_hw/pcie_driver_model.h"

namespace fakehw {

// Gives the camera its frame shape when the model is one of these:
//   LUX13HS, LUX19HS, LUX160: the sensor rows the timing generator's
//     program walks (each program row b sensor rows: 2 on the LUX13HS and
//     LUX19HS, 1 on the LUX160), while the sensor is powered (power stage
//     enables 0 and 1) and sends images (LuxChip::SendsImages);
//   LUX330: the model's own height (the sensor has no window the host
//     programs), once the sensor runs (Lux330Bus::Started);
//   GLT5009BSI: the model's own height (the sensor's window is its
//     register table's, which the host never changes), while the sensor is
//     powered (power stage enables 0-3), configured (register 81 = 1) and
//     started (bit 0 of sensor registers 382 and 0).
// The LUX330 and GLT5009BSI cameras' logic powers up cropping the model's
// whole line (their Initialize never programs the crop). Other models keep
// the shape they have.
void ShapeLuxAndGltFrames(PcieDriverModel::Camera* camera, const PcieModelData& data,
                          const std::shared_ptr<LuxChip>& lux,
                          const std::shared_ptr<Lux330Bus>& lux330,
                          const std::shared_ptr<GltChip>& glt,
                          const std::shared_ptr<PowerStageDac>& power);

}  // namespace fakehw
