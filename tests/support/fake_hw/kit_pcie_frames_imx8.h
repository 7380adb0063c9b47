// How the kit's PCIe IMX811 and IMX927 cameras make a frame of what the host
// programmed, and when their sensor sends one.
//
// IMX811 (X4G3 and QRL boards): the logic reads out of each frame the image
// height of register 69 in sensor lines, which the logic's vertical binning
// (the bin module word of register 106: bit 26, bit 0 binning on, factor in
// bits 5-8) joins into fewer; the sensor sends while it is powered (X4G3:
// the power-sequence controller's outputs 0x6F on), started (register 64
// bit 0 reads 1), out of standby (sensor register 0x00F0 bit 0 clear) and
// its link locked.
//
// IMX927: the logic takes the image height of register 121 (bits 0-15) out
// of each frame; the sensor sends while it is powered (the power-sequence
// controller's outputs 0 and 2 on), started (register 64 bit 0), operating
// (sensor register 0x0200 bit 0 clear) and its link locked.
//
// Both through the crop (register 42) and packing (register 44) of
// kit_pcie_frames.h.
#pragma once

#include <functional>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/imx811_board.h"
#include "tests/support/fake_hw/imx927_board.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/pcie_driver_model.h"

namespace fakehw {

// The frame shape of a camera's board with the IMX811 board's parts.
std::function<PcieDriverModel::Camera::FrameShape()> Imx811FrameShape(
    const Board* board, const PcieModelData& data, const Imx811BoardParts& parts);

// The frame shape of a camera's board with the IMX927 board's parts.
std::function<PcieDriverModel::Camera::FrameShape()> Imx927FrameShape(
    const Board* board, const PcieModelData& data, const Imx927BoardParts& parts);

}  // namespace fakehw
