// The frames of the kit's PCIe LUX and GLT5009BSI cameras.
#include "tests/support/fake_hw/kit_pcie_frames_lux.h"

#include <set>
#include <string>
#include <vector>

#include "tests/support/fake_hw/kit_pcie_frames.h"

namespace fakehw {

namespace {

using FrameShape = PcieDriverModel::Camera::FrameShape;

// The sensor rows of one row of the LUX timing generator's program.
struct RowsPerProgramRow {
  uint32_t sensor_type;
  uint32_t rows;
};
constexpr RowsPerProgramRow kLuxRows[] = {{14, 2}, {15, 2}, {16, 1}};
// The supplies the LUX power-up switches on (power stage enables 0 and 1).
constexpr uint32_t kLuxSupplies = 0x3;

// GLT5009BSI: the supplies of its power-up (enables 0-3), its configuration
// word (register 81) once powered, and the start bits: bit 0 of sensor
// registers 382 and 0.
constexpr uint32_t kGltSupplies = 0xF;
constexpr uint32_t kGltRegConfig = 81;
constexpr uint32_t kGltConfigured = 1;
constexpr uint32_t kGltRegStart = 382;
constexpr uint32_t kGltRegRun = 0;
constexpr uint32_t kGltStartBit = 0x1;

// The logic's crop (register 42: end column in the high half, first column
// in the low half, units of 8 pixels). The LUX330 and GLT5009BSI cameras'
// Initialize never programs it: their logic powers up cropping the model's
// whole line.
constexpr uint32_t kRegCrop = 42;
constexpr uint32_t kCropUnitPixels = 8;
constexpr uint32_t kCropEndShift = 16;
void PowerUpCropOfWholeLine(Board* board, const PcieModelData& d) {
  board->Set(0, kRegCrop, (d.width / kCropUnitPixels) << kCropEndShift);
}

bool Powered(const PowerStageDac* power, uint32_t supplies) {
  return power != nullptr && (power->power_enable() & supplies) == supplies;
}

// The lines the LUX sensor sends: the distinct sensor rows of the program's
// rows, each of rows_per sensor rows; a program row of no known form is a
// fault.
FrameShape LuxFrame(const Board& board, const PcieModelData& d, const LuxChip& chip,
                    uint32_t rows_per) {
  const std::vector<LuxChip::ProgramLine> program = chip.ProgramLines();
  std::set<uint32_t> rows;
  size_t malformed = program.size();
  for (size_t i = 0; i < program.size(); ++i) {
    if (!program[i].well_formed) {
      malformed = i;
      break;
    }
    rows.insert(program[i].row);
  }
  FrameShape shape = CroppedFrame(board, d, static_cast<uint32_t>(rows.size()) * rows_per);
  if (malformed < program.size() && shape.fault.empty()) {
    shape.fault = "the timing generator's program row " + std::to_string(malformed) +
                  " (memory rows " + std::to_string(3 * malformed) + "-" +
                  std::to_string(3 * malformed + 2) + ") has no form the sensor reads: " +
                  shape.made_of;
  }
  return shape;
}

}  // namespace

void ShapeLuxAndGltFrames(PcieDriverModel::Camera* camera, const PcieModelData& data,
                          const std::shared_ptr<LuxChip>& lux,
                          const std::shared_ptr<Lux330Bus>& lux330,
                          const std::shared_ptr<GltChip>& glt,
                          const std::shared_ptr<PowerStageDac>& power) {
  Board* board = &camera->board;
  if (lux330 != nullptr || glt != nullptr) PowerUpCropOfWholeLine(board, data);
  if (lux != nullptr) {
    uint32_t rows_per = 0;
    for (const RowsPerProgramRow& r : kLuxRows) {
      if (r.sensor_type == data.sensor_type) rows_per = r.rows;
    }
    if (rows_per == 0) return;
    camera->frame_shape = [board, data, lux, power, rows_per] {
      if (!Powered(power.get(), kLuxSupplies) || !lux->SendsImages()) return FrameShape{};
      return LuxFrame(*board, data, *lux, rows_per);
    };
  }
  if (lux330 != nullptr) {
    camera->frame_shape = [board, data, lux330] {
      if (!lux330->Started()) return FrameShape{};
      return CroppedFrame(*board, data, data.height);
    };
  }
  if (glt != nullptr) {
    camera->frame_shape = [board, data, glt, power] {
      const bool started = (glt->Reg(kGltRegStart) & kGltStartBit) != 0 &&
                           (glt->Reg(kGltRegRun) & kGltStartBit) != 0;
      if (!Powered(power.get(), kGltSupplies) ||
          board->Get(0, kGltRegConfig) != kGltConfigured || !started) {
        return FrameShape{};
      }
      return CroppedFrame(*board, data, data.height);
    };
  }
}

}  // namespace fakehw
