// The zk line's sensor windows from the camera's registers
// (legacy_sensor_windows.h).
#include "tests/support/fake_hw/legacy_sensor_windows.h"

#include <map>

namespace fakehw {
namespace {

using Fpga = std::map<uint8_t, uint32_t>;
using Bank = std::map<uint16_t, uint16_t>;

// A missing register returns false and leaves the output untouched, so a register never written
// stays distinct from one holding zero.
bool Read(const Bank& bank, uint16_t reg, uint32_t* value) {
  const auto it = bank.find(reg);
  if (it == bank.end()) return false;
  *value = it->second;
  return true;
}

bool Read(const Fpga& fpga, uint8_t reg, uint32_t* value) {
  const auto it = fpga.find(reg);
  if (it == fpga.end()) return false;
  *value = it->second & 0xFFFF;
  return true;
}

constexpr uint16_t kVitaColumns = 256;
constexpr uint16_t kVitaFirstRow = 257;
constexpr uint16_t kVitaLastRow = 258;
constexpr uint16_t kVitaSequencer = 192;
constexpr uint32_t kVitaSubsample = 0x80;

constexpr uint16_t kEv76Rows = 19;
constexpr uint16_t kEv76Columns = 21;

constexpr uint16_t kCmvLinesLow = 1;
constexpr uint16_t kCmvLinesHigh = 2;
constexpr uint8_t kCmvFirstColumn = 50;
constexpr uint8_t kCmvLastColumn = 51;
constexpr uint32_t kCmvColumnMask = 0x7FF;
constexpr uint32_t kCmvColumnSet = 0x8000;

}  // namespace

LegacyUsb3Camera::WindowDecoder VitaSensorWindow() {
  return [](const Fpga&, const Bank& bank, LegacyUsb3Camera::SensorWindow* window) {
    uint32_t columns = 0, first = 0, last = 0, sequencer = 0;
    if (!Read(bank, kVitaColumns, &columns) || !Read(bank, kVitaFirstRow, &first) ||
        !Read(bank, kVitaLastRow, &last)) {
      return false;
    }
    // For example 0x9F00 gives blocks 0 to 159, which is (159 + 1 - 0) * 8 = 1280 columns before
    // subsampling.
    const uint32_t first_block = columns & 0xFF;
    const uint32_t last_block = columns >> 8;
    // Reversed ranges are refused before the unsigned subtractions below, which would otherwise
    // wrap to huge sizes.
    if (last_block < first_block || last < first) return false;
    // The sequencer register is optional, unlike the three above: if the host never wrote it, the
    // window counts as not subsampled.
    const uint32_t skip = Read(bank, kVitaSequencer, &sequencer) && (sequencer & kVitaSubsample) != 0 ? 2 : 1;
    window->width = (last_block + 1 - first_block) * 8 / skip;
    window->height = (last + 1 - first) / skip;
    return true;
  };
}

LegacyUsb3Camera::WindowDecoder Ev76SensorWindow() {
  return [](const Fpga&, const Bank& bank, LegacyUsb3Camera::SensorWindow* window) {
    uint32_t columns = 0, rows = 0;
    // A register written as zero still counts as written, so it gives a window with a zero
    // dimension and not a failure.
    if (!Read(bank, kEv76Columns, &columns) || !Read(bank, kEv76Rows, &rows)) return false;
    window->width = columns;
    window->height = rows;
    return true;
  };
}

LegacyUsb3Camera::WindowDecoder CmvSensorWindow(uint32_t whole_width) {
  return [whole_width](const Fpga& fpga, const Bank& bank, LegacyUsb3Camera::SensorWindow* window) {
    uint32_t low = 0, high = 0;
    if (!Read(bank, kCmvLinesLow, &low) || !Read(bank, kCmvLinesHigh, &high)) return false;
    // Just the low byte of each register counts: high 4 and low 0 make 1024 lines.
    window->height = (high & 0xFF) << 8 | (low & 0xFF);
    uint32_t first = 0, last = 0;
    // The set bit has to be tested here, because the column mask further down clears it.
    if (Read(fpga, kCmvLastColumn, &last) && (last & kCmvColumnSet) != 0) {
      // With a last column set, a first column never written counts as 0.
      if (!Read(fpga, kCmvFirstColumn, &first)) first = 0;
      first &= kCmvColumnMask;
      last &= kCmvColumnMask;
      // This keeps the unsigned widths below from wrapping. With a whole width of 2048 and first
      // column 0, a last column of 1023 gives 1024 columns and 2046 gives 2048.
      if (last < first) return false;
      // The host writes the last column x + w - 1, and x + w - 2 for a
      // window that reaches the row's end (its widths and offsets are
      // multiples of 4, so that value stands for no other window): the
      // camera then reads through the row's last column.
      window->width = last + 2 == whole_width ? whole_width - first : last + 1 - first;
    } else {
      window->width = whole_width;
    }
    return true;
  };
}

}  // namespace fakehw
