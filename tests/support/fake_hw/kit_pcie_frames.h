// How the kit's PCIe cameras make a frame of what the host programmed: the
// camera logic's crop (register 42) and packing (register 44) applied to the
// lines the sensor sends, in whole words of the logic's data path. Each
// sensor family's kit code says how many lines its sensor sends, and when.
#pragma once

#include <cstdint>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/pcie_driver_model.h"

namespace fakehw {

// The frame the camera makes of `lines` sensor lines through the logic's
// crop and packing as the host programmed them; a crop, packing or window
// that makes no frame is the shape's fault. A logic that depads drops
// `dropped` pixels of each line's crop (its family's code says how many).
PcieDriverModel::Camera::FrameShape CroppedFrame(const Board& board, const PcieModelData& d,
                                                 uint32_t lines, uint32_t dropped = 0);

}  // namespace fakehw
