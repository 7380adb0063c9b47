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

}  // namespace fakehw
