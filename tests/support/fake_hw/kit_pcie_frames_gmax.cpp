// The frames of the kit's GMAX3265, GCINE4349 and COMPIS cameras.
#include "tests/support/fake_hw/kit_pcie_frames_gmax.h"

#include <string>

#include "tests/support/fake_hw/kit_pcie_frames.h"

namespace fakehw {

namespace {

using FrameShape = PcieDriverModel::Camera::FrameShape;

constexpr uint32_t kSensorTypeGmax3265 = 38;
// FPGA register 70: the GMAX3265 logic's lines per frame; on the GCINE4349
// the lines it takes of each frame, less one.
constexpr uint32_t kRegLines = 70;

// GMAX3265: the lines of the sensor's region slots, whose heights the
// logic's line count must follow.
FrameShape Gmax3265Frame(const Board& board, const PcieModelData& data, const GmaxChip& chip) {
  uint32_t lines = 0;
  for (uint32_t slot = 0; slot < kGmax3265RegionSlots; ++slot) {
    lines += chip.Wide(Gmax3265RegionHeight(slot));
  }
  FrameShape shape = CroppedFrame(board, data, lines);
  const uint32_t logic = board.Get(0, kRegLines);
  if (shape.fault.empty() && uint64_t{logic} != uint64_t{lines} + kGmax3265ExtraLines) {
    shape.fault = "the logic's line count (register 70) of " + std::to_string(logic) +
                  " is not the sensor's " + std::to_string(lines) + " region lines + " +
                  std::to_string(kGmax3265ExtraLines) + ": " + shape.made_of;
  }
  return shape;
}

// GCINE4349: register 70 + 1 lines (none when it holds all ones).
FrameShape GcineFrame(const Board& board, const PcieModelData& data) {
  const uint32_t height_less_one = board.Get(0, kRegLines);
  const uint32_t lines = height_less_one == UINT32_MAX ? 0 : height_less_one + 1;
  return CroppedFrame(board, data, lines);
}

// COMPIS: the most whole cropped lines register 45 holds, one more than the
// sensor's rows at the most.
FrameShape CompisFrame(const Board& board, const PcieModelData& data) {
  const FrameShape one = CroppedFrame(board, data, 1);
  if (!one.fault.empty()) return one;  // a crop or packing that makes no line
  const uint64_t programmed =
      uint64_t{board.Get(0, pcie::kRegFrameWords)} * pcie::kFrameWordBytes;
  uint32_t low = 0, high = kCompisSensorRows + 1;  // bytes(low) <= programmed
  while (low < high) {
    const uint32_t middle = low + (high - low + 1) / 2;
    if (CroppedFrame(board, data, middle).bytes <= programmed) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  FrameShape shape = CroppedFrame(board, data, low);
  if (shape.fault.empty() && low > kCompisSensorRows) {
    shape.fault = "the frame size (register 45) holds more lines than the sensor's " +
                  std::to_string(kCompisSensorRows) + " rows: " + shape.made_of;
  }
  return shape;
}

}  // namespace

std::function<FrameShape()> GmaxFamilyFrameShape(const PcieModelData& data,
                                                 const GmaxFamilyParts& parts) {
  const Board* board = parts.board;
  if (board == nullptr) return {};
  if (data.sensor_type == kSensorTypeGmax3265 && parts.gmax && parts.power) {
    return [board, data, chip = parts.gmax, power = parts.power] {
      if ((power->power_enable() & kGmax3265PowerEnable) == 0 || !chip->SendsImages()) {
        return FrameShape{};
      }
      return Gmax3265Frame(*board, data, *chip);
    };
  }
  if (IsPcieGcineModel(data) && parts.gmax && parts.power) {
    return [board, data, chip = parts.gmax, power = parts.power] {
      if ((power->power_enable() & kGcinePowerEnable) != kGcinePowerEnable ||
          !chip->SendsImages()) {
        return FrameShape{};
      }
      return GcineFrame(*board, data);
    };
  }
  if (IsPcieCompisModel(data) && parts.cmv) {
    return [board, data, chip = parts.cmv] {
      if (!chip->SendsImages() || !chip->tg_program_end()) return FrameShape{};
      return CompisFrame(*board, data);
    };
  }
  return {};
}

}  // namespace fakehw
