// How the kit's PCIe cameras with Sony sensors make a frame of what the host
// programmed: the lines of the sensor's readout regions, and on the X4G3
// board of the IMX53x sensors the logic's depadding (register 104), which
// drops the pixels a crop of whole 32-pixel words holds beyond the width;
// the rows an IMX411, IMX455 or IMX461 sends and what the logic of its
// board keeps of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/pcie_driver_model.h"
#include "tests/support/fake_hw/sensor_chip.h"
#include "tests/support/fake_hw/slvs_ec_link.h"

namespace fakehw {

// The Sony sensors' readout regions: eight slots, slot k's height in the
// registers low + 8k (low 8 bits) and high + 8k (high 5 bits); a slot reads
// out while its enable bit (1 << (2k + 1) mod 8) is set in the first enable
// register (slots 0-3) or the second (slots 4-7). The lines of a frame are
// the heights of the enabled slots.
//   IMX5xx and IMX42x: heights 0x326 / 0x327, enable bits 0x304 / 0x305;
//   IMX25x:            heights 0x516 / 0x517, enable bits 0x500 / 0x501.
struct SonyRegions {
  uint32_t height_low, height_high, enable_low, enable_high;
};
inline constexpr SonyRegions kImx5xxRegions = {0x326, 0x327, 0x304, 0x305};
inline constexpr SonyRegions kImx250Regions = {0x516, 0x517, 0x500, 0x501};
uint32_t SonyRegionLines(const SensorChip& chip, const SonyRegions& regions);

// The X4G3 board's depadding of the IMX53x cameras, register 104: three
// words, the sub-command in bits 16-23 with bit 24 set and the value in bits
// 0-15 (0: depadding on in bit 0; 1: the pixels of the line's last 32-pixel
// word that are image, 1 to 31; 2: the line's 32-pixel words). While it is
// on, the logic keeps of each line's crop, which must be those words, all
// but the last word's padding: words x 32 - (32 - pixels).
inline constexpr uint32_t kX4G3RegDepadding = 104;
inline constexpr uint32_t kX4G3DepaddingWordPixels = 32;

// The frame shape of an X4G3 IMX53x camera: the lines of the sensor's
// enabled regions through the crop, the depadding and the packing, made
// only while the sensor operates (out of standby) on a trained link, with
// its interface running (register 64 bit 0) and its data taken (register 65
// bit 0, which the host clears while it reprograms the sensor). Installs
// the depadding on register 104 of the board.
std::function<PcieDriverModel::Camera::FrameShape()> InstallImx53xX4G3Frames(
    Board& board, const PcieModelData& data, std::shared_ptr<SensorChip> chip,
    std::shared_ptr<SlvsEcLink> link);

// The IMX411, IMX455 and IMX461 sensors send, in each frame, the masked rows
// their readout mode reads above the window (by the mode number in bits 0-4
// of sensor register 1: IMX411 and IMX461 modes 0 and 1 (full resolution)
// 92 rows, 4 (binning 2x2) 46, 5 (3x3) 29; IMX455 modes 0 and 1 34, 5 16,
// 6 14, 9 (3x3) 10), then the window of
// sensor registers 8 (low 8 bits) and 9 (high 6 bits); and only while the
// logic drives their line timing (register 71, the XHS period less one,
// not 0), their interface is enabled (register 64 bit 0) and the link is
// trained.
//   QRL board: the frame holds those rows.
//   X4G3 board: the logic reads the rows of register 85, which must be
//     those the sensor sends; its SLVS-EC cropper skips the rows of
//     register 94 bits 20-27 and keeps those of register 121, which must
//     lie within them; with the logic's binning on (register 106's
//     bin-module word, bit 26: bit 0 on, bits 5-8 the vertical factor) the
//     kept rows make one line per factor.
// The lines go through the crop and packing (CroppedFrame).
std::function<PcieDriverModel::Camera::FrameShape()> InstallImx4xxFrames(
    Board& board, const PcieModelData& data, std::shared_ptr<SensorChip> chip,
    std::shared_ptr<SlvsEcLink> link, bool qrl_board);

}  // namespace fakehw
