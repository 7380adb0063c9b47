// How the kit's PCIe IMX811 and IMX927 cameras make a frame of what the host
// programmed.
#include "tests/support/fake_hw/kit_pcie_frames_imx8.h"

#include <string>

#include "tests/support/fake_hw/kit_pcie_frames.h"

namespace fakehw {

namespace {

using FrameShape = PcieDriverModel::Camera::FrameShape;

// IMX811: the image height in sensor lines, the logic's bin module word and
// the outputs of the X4G3 board's
// power-sequence controller that power the sensor (its power-on sequence
// ends with them on; the disable clears them).
constexpr uint32_t kRegImx811Height = 69;
constexpr uint32_t kRegBinModule = 106;
constexpr uint32_t kBinModuleWord = 1u << 26;
constexpr uint32_t kBinModuleActive = 1u << 0;
constexpr uint32_t kBinModuleVerticalShift = 5;
constexpr uint32_t kBinModuleFactorMask = 0xFu;
constexpr uint16_t kImx811X4G3Rails = 0x6F;
constexpr uint32_t kInterfaceTypeX4G3 = 8;
// IMX927: the image height (register 121, bits 0-15) and the outputs its
// power-on sequence switches on (port 1: 0x04, then 0x05).
constexpr uint32_t kRegImx927Height = 121;
constexpr uint32_t kImx927HeightMask = 0xFFFFu;
constexpr uint16_t kImx927Rails = 0x05;

bool RailsOn(const LensPowerController& controller, uint16_t rails) {
  return (controller.Rails() & rails) == rails;
}

// The vertical factor of the logic's binning in force: 1 unless the last
// bin module word (register 106 takes the black-level word too) has
// binning on with another.
uint32_t LogicVerticalBinning(const Board& board) {
  uint32_t word = 0;
  for (uint32_t written : board.WritesTo(0, kRegBinModule)) {
    if ((written & kBinModuleWord) != 0) word = written;
  }
  if ((word & kBinModuleActive) == 0) return 1;
  const uint32_t factor = (word >> kBinModuleVerticalShift) & kBinModuleFactorMask;
  return factor == 0 ? 1 : factor;
}

}  // namespace

std::function<FrameShape()> Imx811FrameShape(const Board* board, const PcieModelData& data,
                                              const Imx811BoardParts& parts) {
  const bool x4g3 = data.interface_type == kInterfaceTypeX4G3;
  return [board, data, x4g3, chip = parts.chip, link = parts.link, start = parts.start,
          controller = parts.power_controller] {
    if ((x4g3 && !RailsOn(*controller, kImx811X4G3Rails)) || !start->up() ||
        chip->InStandby() || !link->locked()) {
      return FrameShape{};
    }
    const uint32_t height = board->Get(0, kRegImx811Height);
    const uint32_t binning = LogicVerticalBinning(*board);
    FrameShape shape = CroppedFrame(*board, data, height / binning);
    shape.made_of += " (image height, register 69, " + std::to_string(height) +
                     " sensor lines, vertical binning " + std::to_string(binning) + ")";
    return shape;
  };
}

std::function<FrameShape()> Imx927FrameShape(const Board* board, const PcieModelData& data,
                                              const Imx927BoardParts& parts) {
  return [board, data, chip = parts.chip, link = parts.link,
          controller = parts.power_controller] {
    if (!RailsOn(*controller, kImx927Rails) ||
        (board->Get(0, kRegSensorInterface) & kImx927SensorStartedBit) == 0 ||
        chip->InStandby() || !link->locked()) {
      return FrameShape{};
    }
    FrameShape shape =
        CroppedFrame(*board, data, board->Get(0, kRegImx927Height) & kImx927HeightMask);
    shape.made_of += " (image height, register 121)";
    return shape;
  };
}

}  // namespace fakehw
