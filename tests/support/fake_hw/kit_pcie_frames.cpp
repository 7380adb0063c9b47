// How the kit's PCIe cameras make a frame of what the host programmed.
#include "tests/support/fake_hw/kit_pcie_frames.h"

#include <cstdio>
#include <string>

namespace fakehw {

namespace {

// The camera logic's image path: the crop of register 42 (end column in
// the high half, first column in the low half, in units of 8 pixels) and
// the packing code of register 44, whose storage bits per pixel follow
// (unpacked: 8 or 16; packed: 9, 10, 11, 12, 14).
constexpr uint32_t kRegCrop = 42;
constexpr uint32_t kRegPacking = 44;
constexpr uint32_t kCropUnitPixels = 8;
struct Packing {
  uint32_t code;
  uint32_t bits;
};
constexpr Packing kPackings[] = {{0, 8},  {1, 16}, {2, 16},  {3, 16},  {12, 16},
                                 {8, 10}, {9, 12}, {10, 9}, {11, 11}, {14, 14}};
// The width of the logic's data path in bits; a frame ends on a whole word
// of it. The models with the widest path, then by interface type.
constexpr uint32_t kWidePathModels[] = {701,  703,  900,  901,  1050, 1119,
                                        1290, 1291, 1298, 1438, 1975, 1980};
constexpr uint32_t kWidePathBits = 512;
constexpr uint32_t kMiddlePathBits = 256;
constexpr uint32_t kNarrowPathBits = 64;
uint32_t DataPathBits(const PcieModelData& d) {
  for (uint32_t id : kWidePathModels) {
    if (d.model_id == id) return kWidePathBits;
  }
  if (d.interface_type == 2 || d.interface_type == 8 || d.interface_type == 9) {
    return kMiddlePathBits;
  }
  return kNarrowPathBits;
}

}  // namespace

// The frame the camera makes of `lines` sensor lines through the logic's
// crop and packing as the host programmed them.
PcieDriverModel::Camera::FrameShape CroppedFrame(const Board& board, const PcieModelData& d,
                                                 uint32_t lines, uint32_t dropped) {
  PcieDriverModel::Camera::FrameShape shape;
  shape.sending = true;
  const uint32_t crop = board.Get(0, kRegCrop);
  const uint32_t first = crop & 0xFFFFu;
  const uint32_t end = crop >> 16;
  const uint32_t packing = board.Get(0, kRegPacking);
  uint32_t bits = 0;
  for (const Packing& p : kPackings) {
    if (p.code == packing) bits = p.bits;
  }
  const uint64_t crop_width = end > first ? uint64_t{end - first} * kCropUnitPixels : 0;
  const uint64_t width = crop_width > dropped ? crop_width - dropped : 0;
  const uint64_t path = DataPathBits(d);
  const uint64_t words = (width * lines * bits + path - 1) / path;
  shape.bytes = words * path / 8;
  shape.made_of = std::to_string(width) + " x " + std::to_string(lines) + " pixels at " +
                  std::to_string(bits) + " bits: crop (register 42) 0x" + [crop] {
                    char hex[16];
                    std::snprintf(hex, sizeof(hex), "%X", crop);
                    return std::string(hex);
                  }() + ", packing (register 44) " + std::to_string(packing) +
                  ", sensor lines " + std::to_string(lines) +
                  (dropped != 0 ? ", depadding drops " + std::to_string(dropped) + " pixels a line"
                                : std::string());
  if (width == 0) {
    shape.fault = "the crop (register 42) holds no column: " + shape.made_of;
  } else if (bits == 0) {
    shape.fault = "the packing code (register 44) is none the logic has: " + shape.made_of;
  } else if (lines == 0) {
    shape.fault = "the sensor window holds no line: " + shape.made_of;
  }
  return shape;
}

}  // namespace fakehw
