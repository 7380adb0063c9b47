// The frames of the kit's GMAX3265, GCINE4349 and COMPIS cameras: what the
// sensor sends as its registers hold it and the host brought it up, through
// the logic's crop and packing (kit_pcie_frames.h).
//
// GMAX3265: the lines of the sensor's 16 region slots (the 16-bit heights
// of sensor registers 21 + 4k; an unused slot holds 0), while the sensor's
// supply is on (power stage enable bit 0) and it runs started, locked and
// word-aligned (GmaxChip::SendsImages). The logic's line count, FPGA
// register 70, must hold the slots' lines + kGmax3265ExtraLines, or the
// frame is the shape's fault.
//
// GCINE4349: the lines the logic takes of each frame, FPGA register 70 + 1
// (register 70 holds the height - 1), while its five power stages are on
// (enable bits 0-4) and the sensor runs started, locked and word-aligned.
// In dual-ADC mode the host doubles the crop itself.
//
// COMPIS: the sensor reads its rows as the FPGA's timing generator program
// drives it, whose line fields tell no window; so the frame's lines are
// what register 45 makes of whole lines of the crop at the packing, and a
// register 45 that is no whole number of cropped lines, or more lines than
// the sensor's kCompisSensorRows, is the shape's fault. Frames only while
// the sensor runs trained with its image data on (CmvChip::SendsImages) and
// the timing generator holds a program (a line with the last-line flag).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "tests/support/fake_hw/board.h"
#include "tests/support/fake_hw/cmv_chip.h"
#include "tests/support/fake_hw/gmax_chip.h"
#include "tests/support/fake_hw/kit_pcie_camera.h"
#include "tests/support/fake_hw/pcie_driver_model.h"

namespace fakehw {

inline constexpr uint32_t kGmax3265ExtraLines = 14;
inline constexpr uint32_t kGmax3265PowerEnable = 0x1;
inline constexpr uint32_t kGcinePowerEnable = 0x1F;
inline constexpr uint32_t kCompisSensorRows = 2400;

// The parts of a camera its frames follow.
struct GmaxFamilyParts {
  const Board* board = nullptr;
  std::shared_ptr<GmaxChip> gmax;
  std::shared_ptr<PowerStageDac> power;
  std::shared_ptr<CmvChip> cmv;
};

// The frame shape of a GMAX3265, GCINE4349 or COMPIS camera (above); empty
// for any other model, or where the camera lacks the parts it needs.
std::function<PcieDriverModel::Camera::FrameShape()> GmaxFamilyFrameShape(
    const PcieModelData& data, const GmaxFamilyParts& parts);

}  // namespace fakehw
