/*
 * Turns a pixel format and image size into register values and works the image back out of them.
 * PresetPowerUp writes crop, line length and packing code to the board and the row window to the
 * sensor chip. Image decodes the crop, the packing code and the row window afresh on each call, so
 * later register writes show up in its result. PayloadBytes then sizes that image.
 */
#include "tests/support/fake_hw/zw_sensor_window.h"

namespace fakehw {

namespace {

// BitsOfPacking gives 0 bits for this code, so an unlisted format ends as an empty payload. It
// fits the low byte that Image keeps.
constexpr uint32_t kNoPacking = 0xFF;

// The sensor's vertical window registers: low byte, high byte and the bits
// the high byte holds.
struct RowRegisters {
  uint32_t low;
  uint32_t high;
  uint32_t high_mask;
};
RowRegisters RowsOf(ZwSensor sensor) {
  switch (sensor) {
    case ZwSensor::kImx174: return {0x307, 0x308, 0x1F};
    case ZwSensor::kImx811: return {0x1889, 0x188A, 0x3F};
    case ZwSensor::kImx927: return {0x0326, 0x0327, 0x7F};
  }
  return {0, 0, 0};
}

}  // namespace

uint32_t ZwImage::PayloadBytes() const {
  // Widened to 64 bits first, as the bit count of a large image can pass 32 bits.
  const uint64_t bits = uint64_t{width} * height * bits_per_pixel;
  // Rounds up to whole words: 8 x 1 pixels at 10 bits are 80 bits, so two words, 16 bytes.
  return static_cast<uint32_t>((bits + 63) / 64 * 8);
}

uint32_t ZwSensorWindow::PackingCode(uint32_t pixel_format) {
  // The standard formats of the packing table by their codes.
  struct Range {
    uint32_t first, last, code;
  };
  // Both ends of a range are inclusive and no ranges overlap, so their order does not matter.
  static const Range kRanges[] = {
      {0x01080001, 0x01080001, 0}, {0x01080008, 0x0108000B, 0},  // 8 bits
      {0x01100007, 0x01100007, 1}, {0x0110002E, 0x01100031, 1},  // 16 bits
      {0x01100005, 0x01100005, 2}, {0x01100010, 0x01100013, 2},  // 12 bits
      {0x01100003, 0x01100003, 3}, {0x0110000C, 0x0110000F, 3},  // 10 bits
      {0x01100025, 0x01100025, 12}, {0x01100109, 0x0110010C, 12},  // 14 bits
      {0x010A0046, 0x010A0046, 8},  {0x010A0052, 0x010A0058, 8},   // 10 bits packed
      {0x010C0047, 0x010C0047, 9},  {0x010C0053, 0x010C0059, 9},   // 12 bits packed
      {0x010E0104, 0x010E0108, 14}};                               // 14 bits packed
  for (const Range& r : kRanges) {
    if (pixel_format >= r.first && pixel_format <= r.last) return r.code;
  }
  return kNoPacking;
}

uint32_t ZwSensorWindow::BitsOfPacking(uint32_t code) {
  switch (code) {
    case 0: return 8;
    case 1:
    case 2:
    case 3:
    case 12: return 16;
    case 8: return 10;
    case 9: return 12;
    case 10: return 9;
    case 11: return 11;
    case 14: return 14;
    default: return 0;
  }
}

uint32_t ZwSensorWindow::Rows() const {
  const RowRegisters r = RowsOf(sensor_);
  const uint32_t window = chip_->Reg(r.low) | ((chip_->Reg(r.high) & r.high_mask) << 8);
  // A window of 32 rows or fewer gives 0 instead of wrapping below zero.
  if (sensor_ == ZwSensor::kImx927) return window > kImx927LeadRows ? window - kImx927LeadRows : 0;
  return window;
}

void ZwSensorWindow::SetRows(uint32_t rows) {
  const RowRegisters r = RowsOf(sensor_);
  // The inverse of Rows: 1080 rows become 1112 (0x458), written as 0x58 low and 0x04 high.
  const uint32_t window = sensor_ == ZwSensor::kImx927 ? rows + kImx927LeadRows : rows;
  chip_->SetReg(r.low, static_cast<uint8_t>(window & 0xFF));
  chip_->SetReg(r.high, static_cast<uint8_t>((window >> 8) & r.high_mask));
}

void ZwSensorWindow::PresetPowerUp(uint32_t width, uint32_t height, uint32_t pixel_format) {
  // The start column stays 0; a width that is not a multiple of 8 is rounded down.
  board_->Set(unit_, kFpgaCrop, (width / 8) << 16);
  board_->Set(unit_, kFpgaLineLength, (width / 8) & 0xFFFF);
  board_->Set(unit_, kFpgaPacking, PackingCode(pixel_format));
  SetRows(height);
}

ZwImage ZwSensorWindow::Image() const {
  ZwImage image;
  const uint32_t crop = board_->Get(unit_, kFpgaCrop);
  const uint32_t start = crop & 0xFFFF;
  const uint32_t end = crop >> 16;
  // A crop of 0x00F00000 gives (240 - 0) * 8 = 1920 pixels; an end at or before the start gives 0.
  image.width = end > start ? (end - start) * 8 : 0;
  image.height = Rows();
  image.bits_per_pixel = BitsOfPacking(board_->Get(unit_, kFpgaPacking) & 0xFF);
  return image;
}

}  // namespace fakehw
