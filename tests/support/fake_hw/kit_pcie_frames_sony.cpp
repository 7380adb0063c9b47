// How the kit's PCIe cameras with Sony sensors make a frame of what the host
// programmed.
#include "tests/support/fake_hw/kit_pcie_frames_sony.h"

#include <atomic>
#include <string>

#include "tests/support/fake_hw/kit_pcie_frames.h"

namespace fakehw {

namespace {

constexpr uint32_t kRegionStride = 8;
constexpr uint32_t kRegionSlots = 8;
constexpr uint32_t kRegionHeightHighMask = 0x1F;

// Register 104's words.
constexpr uint32_t kDepaddingMarker = 1u << 24;
constexpr uint32_t kDepaddingValueMask = 0xFFFFu;
constexpr uint32_t kDepaddingOn = 0;
constexpr uint32_t kDepaddingPixels = 1;
constexpr uint32_t kDepaddingWords = 2;
// The crop register (42): end in the high half, first in the low half, in
// units of 8 pixels.
constexpr uint32_t kRegCrop = 42;
constexpr uint32_t kCropUnitPixels = 8;
// Camera register 64 (kRegSensorInterface) bit 0: the sensor interface
// runs; register 65 bit 0: the logic takes the sensor's data.
constexpr uint32_t kInterfaceRunning = 0x1;
constexpr uint32_t kRegDataControl = 65;
constexpr uint32_t kDataTaken = 0x1;

// What the host set the depadding to; the logic reads it with every line.
struct Depadding {
  std::atomic<uint32_t> on{0};
  std::atomic<uint32_t> pixels{0};
  std::atomic<uint32_t> words{0};
};

// The pixels the depadding drops from each line's crop, or why the words
// make no line.
uint32_t DepaddedPixels(const Board& board, const Depadding& depadding, std::string* fault) {
  if ((depadding.on.load() & 1u) == 0) return 0;
  const uint32_t crop = board.Get(0, kRegCrop);
  const uint32_t first = crop & 0xFFFFu;
  const uint32_t end = crop >> 16;
  const uint64_t crop_pixels = end > first ? uint64_t{end - first} * kCropUnitPixels : 0;
  const uint32_t pixels = depadding.pixels.load();
  const uint32_t words = depadding.words.load();
  if (pixels == 0 || pixels >= kX4G3DepaddingWordPixels) {
    *fault = "the depadding (register 104) keeps " + std::to_string(pixels) +
             " pixels of a line's last 32-pixel word";
    return 0;
  }
  if (uint64_t{words} * kX4G3DepaddingWordPixels != crop_pixels) {
    *fault = "the depadding's " + std::to_string(words) +
             " words a line (register 104) are not the crop's " + std::to_string(crop_pixels) +
             " pixels (register 42)";
    return 0;
  }
  return kX4G3DepaddingWordPixels - pixels;
}

// The IMX4xx sensors' masked rows above the window, by sensor type and
// the mode number of their mode register.
struct TopRows {
  uint32_t sensor_type;
  uint32_t mode;
  uint32_t rows;
};
constexpr TopRows kImx4xxTopRows[] = {
    {40, 0, 92}, {40, 1, 92}, {40, 4, 46}, {40, 5, 29},               // IMX411
    {45, 0, 34}, {45, 1, 34}, {45, 5, 16}, {45, 6, 14}, {45, 9, 10},  // IMX455
    {49, 0, 92}, {49, 1, 92}, {49, 4, 46}, {49, 5, 29},               // IMX461
};
constexpr uint32_t kImx4xxRegMode = 1;
constexpr uint32_t kImx4xxModeMask = 0x1F;
constexpr uint32_t kImx4xxRegWindowLow = 8;
constexpr uint32_t kImx4xxRegWindowHigh = 9;
constexpr uint32_t kImx4xxWindowHighMask = 0x3F;
// Camera registers of the IMX4xx boards.
constexpr uint32_t kRegLineTiming = 71;      // XHS period less one; 0: stopped
constexpr uint32_t kRegReadoutRows = 85;     // X4G3
constexpr uint32_t kRegCropper = 94;         // X4G3: rows skipped in bits 20-27
constexpr uint32_t kCropperSkipShift = 20;
constexpr uint32_t kCropperSkipMask = 0xFF;
constexpr uint32_t kRegCropperRows = 121;    // X4G3
constexpr uint32_t kRegBinModule = 106;      // X4G3
constexpr uint32_t kBinModuleWord = 1u << 26;
constexpr uint32_t kBlackLevelWord = 1u << 30;
constexpr uint32_t kBinningOn = 0x1;
constexpr uint32_t kBinVerticalShift = 5;
constexpr uint32_t kBinFactorMask = 0xF;

// The rows the sensor sends in a frame, or why none.
uint32_t Imx4xxSensorRows(const SensorChip& chip, uint32_t sensor_type, std::string* fault) {
  const uint32_t mode = chip.Reg(kImx4xxRegMode) & kImx4xxModeMask;
  const uint32_t window = chip.Reg(kImx4xxRegWindowLow) |
                          ((chip.Reg(kImx4xxRegWindowHigh) & kImx4xxWindowHighMask) << 8);
  for (const TopRows& t : kImx4xxTopRows) {
    if (t.sensor_type == sensor_type && t.mode == mode) return t.rows + window;
  }
  *fault = "the sensor's mode register (1) names no readout mode: mode " + std::to_string(mode);
  return 0;
}

// The lines the X4G3 board's logic keeps of the sensor's rows, or why none.
uint32_t X4G3KeptLines(const Board& board, uint32_t rows, uint32_t bin_module,
                       std::string* fault) {
  const uint32_t read = board.Get(0, kRegReadoutRows);
  if (read != rows) {
    *fault = "the readout height (register 85) of " + std::to_string(read) +
             " rows is not the " + std::to_string(rows) + " rows the sensor sends";
    return 0;
  }
  const uint32_t skipped = (board.Get(0, kRegCropper) >> kCropperSkipShift) & kCropperSkipMask;
  const uint32_t kept = board.Get(0, kRegCropperRows);
  if (uint64_t{skipped} + kept > rows) {
    *fault = "the cropper skips " + std::to_string(skipped) + " rows (register 94) and keeps " +
             std::to_string(kept) + " (register 121) of the " + std::to_string(rows) +
             " rows the sensor sends";
    return 0;
  }
  const uint32_t factor =
      (bin_module & kBinningOn) != 0 ? (bin_module >> kBinVerticalShift) & kBinFactorMask : 1;
  if (factor == 0) {
    *fault = "the logic's binning (register 106) has a vertical factor of 0";
    return 0;
  }
  return kept / factor;
}

}  // namespace

uint32_t SonyRegionLines(const SensorChip& chip, const SonyRegions& r) {
  uint32_t lines = 0;
  for (uint32_t k = 0; k < kRegionSlots; ++k) {
    const uint32_t enable = chip.Reg(k < 4 ? r.enable_low : r.enable_high);
    if ((enable & (1u << ((2 * k + 1) & 7u))) == 0) continue;
    const uint32_t at = k * kRegionStride;
    lines += chip.Reg(r.height_low + at) |
             ((chip.Reg(r.height_high + at) & kRegionHeightHighMask) << 8);
  }
  return lines;
}

std::function<PcieDriverModel::Camera::FrameShape()> InstallImx53xX4G3Frames(
    Board& board, const PcieModelData& data, std::shared_ptr<SensorChip> chip,
    std::shared_ptr<SlvsEcLink> link) {
  auto depadding = std::make_shared<Depadding>();
  board.OnWrite(0, kX4G3RegDepadding, [depadding](Board&, uint32_t value) {
    if ((value & kDepaddingMarker) == 0) return;
    const uint32_t field = value & kDepaddingValueMask;
    switch ((value >> 16) & 0xFFu) {
      case kDepaddingOn:
        depadding->on = field;
        break;
      case kDepaddingPixels:
        depadding->pixels = field;
        break;
      case kDepaddingWords:
        depadding->words = field;
        break;
      default:
        break;
    }
  });
  return [board = &board, data, chip, link, depadding] {
    if (chip->InStandby() || !link->locked() ||
        (board->Get(0, kRegSensorInterface) & kInterfaceRunning) == 0 ||
        (board->Get(0, kRegDataControl) & kDataTaken) == 0) {
      return PcieDriverModel::Camera::FrameShape{};
    }
    std::string fault;
    const uint32_t dropped = DepaddedPixels(*board, *depadding, &fault);
    PcieDriverModel::Camera::FrameShape shape =
        CroppedFrame(*board, data, SonyRegionLines(*chip, kImx5xxRegions), dropped);
    if (!fault.empty()) shape.fault = fault + ": " + shape.made_of;
    return shape;
  };
}

std::function<PcieDriverModel::Camera::FrameShape()> InstallImx4xxFrames(
    Board& board, const PcieModelData& data, std::shared_ptr<SensorChip> chip,
    std::shared_ptr<SlvsEcLink> link, bool qrl_board) {
  auto bin_module = std::make_shared<std::atomic<uint32_t>>(0);
  if (!qrl_board) {
    board.OnWrite(0, kRegBinModule, [bin_module](Board&, uint32_t value) {
      if ((value & kBinModuleWord) != 0 && (value & kBlackLevelWord) == 0) *bin_module = value;
    });
  }
  return [board = &board, data, chip, link, qrl_board, bin_module] {
    if (!link->locked() || (board->Get(0, kRegSensorInterface) & kInterfaceRunning) == 0 ||
        board->Get(0, kRegLineTiming) == 0) {
      return PcieDriverModel::Camera::FrameShape{};
    }
    std::string fault;
    const uint32_t rows = Imx4xxSensorRows(*chip, data.sensor_type, &fault);
    uint32_t lines = rows;
    if (fault.empty() && !qrl_board) lines = X4G3KeptLines(*board, rows, bin_module->load(), &fault);
    PcieDriverModel::Camera::FrameShape shape = CroppedFrame(*board, data, lines);
    if (!fault.empty()) shape.fault = fault + ": " + shape.made_of;
    return shape;
  };
}

}  // namespace fakehw
